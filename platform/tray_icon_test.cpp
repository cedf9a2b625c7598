/*
 * These tests check the tray icon from the outside, as a desktop would see it over D-Bus. One test
 * points the environment at a bus that does not exist; the others start a private dbus-daemon, run
 * the tray on its own thread and query it from the test thread through a separate client
 * connection. The order matters: the bus address must be in the environment before the tray runs,
 * and the tray's name must be on the bus before its menu is called. Menu actions run on the tray's
 * thread, so what they count is atomic, while the result of `Run` is read after the join.
 */
#include "platform/tray_icon.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/test_util.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"
#include "platform/sd_bus_handles.hpp"
#include "tests/support/virtual_display.hpp"

namespace velm::platform {
namespace {

// $DBUS_SESSION_BUS_ADDRESS for the life of the scope.
class busScope {
 public:
  // Remembers whether the variable was set at all, so the destructor can tell "restore the old
  // value" from "remove it". It changes the environment of the whole process, so build it before
  // starting threads that read it.
  explicit busScope(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~busScope() {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  busScope(const busScope&) = delete;
  busScope& operator=(const busScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(TrayIcon, WithoutASessionBusNothingIsShown) {
  const busScope scope("unix:path=/nonexistent/velm-tray-test/bus");
  auto tray = NewTrayIcon("VELM Live");
  bool ready = false;
  // `Run` must come back with an error instead of waiting, and without calling the ready callback.
  // `rfind(prefix, 0) == 0` tests that the message starts with the prefix; what follows it is left
  // open.
  const auto st = tray->Run([&] { ready = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("unable to reach the session bus: ", 0), 0U) << st.error().Message();
  EXPECT_FALSE(ready);

  // Told to quit first, a later Run returns at once.
  auto quitted = NewTrayIcon("VELM Live");
  quitted->Quit();
  EXPECT_TRUE(quitted->Run([&] { ready = true; }));
  EXPECT_FALSE(ready);
}

// A session bus of the test's own, and a client on it that plays the
// desktop: it asks the item and its menu, and can be the watcher.
class TrayIconBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here skips the test body, but `TearDown` still runs, with no
    // thread started.
    if (!LookPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ProcessGroup::StartOptions o;
    o.Stdout = fds[1];
    auto g = ProcessGroup::Start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                 testsupport::ThisEnvironment(), o);
    ::close(fds[1]);
    ASSERT_TRUE(g) << g.error().Message();
    daemon_ = std::move(*g);
    std::string address;
    // Reads byte by byte up to the newline, since the daemon keeps its end of the pipe open. Our
    // copy of the write end is already closed, so a daemon that dies early gives end of file and
    // an empty address, not a hang.
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') address += ch;
    ::close(fds[0]);
    ASSERT_FALSE(address.empty());
    scope_.emplace(address);
    sd_bus* raw = nullptr;
    ASSERT_GE(sd_bus_new(&raw), 0);
    // Takes ownership at once, so a failing assertion below does not leak the connection; `raw` is
    // only borrowed from here on.
    client_.reset(raw);
    ASSERT_GE(sd_bus_set_address(raw, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
    ASSERT_GE(sd_bus_start(raw), 0);
  }

  void TearDown() override {
    // A test that stops at a failed assertion leaves the tray running, and destroying a joinable
    // thread would end the process. A test that has already joined skips this.
    if (running_.joinable()) {
      tray_->Quit();
      running_.join();
    }
  }

  // Runs the tray on a thread of its own with the menu of the app shell,
  // its second item disabled.
  void runTray() {
    tray_ = NewTrayIcon("VELM Live");
    running_ = std::thread([this] {
      result_ = tray_->Run([this] {
        tray_->SetTooltip("VELM Live");
        tray_->SetActivate([this] { activated_++; });
        tray_->AddItem("Open VELM Live", "Open the app window", [this] { opened_++; });
        // Ids count from 1 in the order of adding, and the separator takes one too: open is 1,
        // browser 2, separator 3, quit 4. The tests rely on these numbers.
        const int browser =
            tray_->AddItem("Open in browser", "Open the dashboard in the browser", [this] { opened_++; });
        tray_->Disable(browser);
        tray_->AddSeparator();
        tray_->AddItem("Quit", "Stop VELM Live", [this] { quit_++; });
        // Set last, so a true value means the whole menu has been built.
        ready_ = true;
      });
    });
  }

  // The tray's name on the bus, once it has one.
  std::string itemName() {
    // Polls until a name with the prefix shows up. On a timeout it records a failure and returns
    // "", so callers assert on the result before using it.
    std::string found;
    EXPECT_TRUE(common::testing::Eventually([&] {
      char** names = nullptr;
      if (sd_bus_list_names(client_.get(), &names, nullptr) < 0) return false;
      for (char** n = names; n != nullptr && *n != nullptr; n++) {
        if (std::string(*n).rfind("org.kde.StatusNotifierItem-", 0) == 0) found = *n;
        // sd-bus hands over both the strings and the array that holds them, so each string is
        // freed here and the array after the loop.
        std::free(*n);
      }
      std::free(static_cast<void*>(names));
      return !found.empty();
    }));
    return found;
  }

  // Calls `method` of the menu with the arguments of `types`; the reply.
  template <typename... Args>
  sdbus::MessagePtr call(const std::string& name, const char* path, const char* interface, const char* method,
                         const char* types, Args... args) {
    // The arguments go through C varargs, so their types must match `types` exactly, such as an
    // `int` for "i" and an `unsigned` for "u". A failed call marks the test as failed but does not
    // stop it, and returns a null pointer that callers have to check.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(client_.get(), name.c_str(), path, interface, method, &error, &reply, types, args...);
    EXPECT_GE(r, 0) << method << ": " << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    return sdbus::MessagePtr(reply);
  }

  std::string label(const std::string& name, int id) {
    auto reply = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty", "is", id, "label");
    const char* text = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "v", "s", &text) < 0) return "?";
    // `text` points into the reply; the returned string copies it before the reply is released.
    return text;
  }

  bool enabled(const std::string& name, int id) {
    auto reply = call(name, "/MenuBar", "com.canonical.dbusmenu", "GetProperty", "is", id, "enabled");
    // sd-bus stores a D-Bus boolean as an `int`, so reading it into a `bool` would write past the
    // variable.
    int on = -1;
    if (!reply || sd_bus_message_read(reply.get(), "v", "b", &on) < 0) return false;
    return on != 0;
  }

  void click(const std::string& name, int id) {
    (void)call(name, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", id, "clicked", "i", 0, 0U);
  }

  // Members are destroyed from last to first: the tray goes before the client, the environment and
  // finally the daemon, so the bus outlives those who use it.
  std::unique_ptr<ProcessGroup> daemon_;
  std::optional<busScope> scope_;
  sdbus::BusPtr client_;
  std::unique_ptr<TrayIcon> tray_;
  std::thread running_;
  // Not atomic: the tray's thread writes it when `Run` returns, so read it only after joining
  // `running_`.
  common::Status result_ = common::Ok();
  std::atomic<bool> ready_{false};
  std::atomic<int> activated_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> quit_{0};
};

TEST_F(TrayIconBusTest, TheMenuItsClicksAndTheLeftClick) {
  runTray();
  const std::string name = itemName();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(ready_.load());
  EXPECT_EQ(label(name, 1), "Open VELM Live");
  EXPECT_EQ(label(name, 2), "Open in browser");
  EXPECT_EQ(label(name, 4), "Quit");
  EXPECT_TRUE(enabled(name, 1));
  EXPECT_FALSE(enabled(name, 2));

  // A call's action has run once its answer is there.
  click(name, 1);
  EXPECT_EQ(opened_.load(), 1);
  click(name, 2);  // disabled
  click(name, 3);  // the separator
  EXPECT_EQ(opened_.load(), 1);
  (void)call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 10, 10);
  EXPECT_EQ(activated_.load(), 1);
  click(name, 4);
  EXPECT_EQ(quit_.load(), 1);

  // An unknown item is an error of the call.
  sd_bus_error error{};
  // Calls sd-bus directly because `call` would count the expected error as a test failure.
  EXPECT_LT(sd_bus_call_method(client_.get(), name.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event", &error,
                               nullptr, "isvu", 99, "clicked", "i", 0, 0U),
            0);
  sd_bus_error_free(&error);

  auto title = call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get", "ss",
                    "org.kde.StatusNotifierItem", "Title");
  const char* text = nullptr;
  ASSERT_GE(sd_bus_message_read(title.get(), "v", "s", &text), 0);
  EXPECT_STREQ(text, "VELM Live");

  // `Quit` makes `Run` return, and the join makes `result_` readable and ensures the tray's thread
  // is over before the bus is asked about the name.
  tray_->Quit();
  running_.join();
  EXPECT_TRUE(result_);
  // The name goes with the icon.
  auto has =
      call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name.c_str());
  int owned = -1;
  ASSERT_GE(sd_bus_message_read(has.get(), "b", &owned), 0);
  EXPECT_EQ(owned, 0);
}

// The watcher of this test: it notes what registers.
int registerItem(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* service = nullptr;
  if (sd_bus_message_read(m, "s", &service) >= 0) *static_cast<std::string*>(userdata) = service;
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kWatcherVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, 0),
    SD_BUS_VTABLE_END,
};

TEST_F(TrayIconBusTest, RegistersWithAWatcherThatComesLater) {
  runTray();
  const std::string name = itemName();
  ASSERT_FALSE(name.empty());
  std::string registered;
  sd_bus_slot* slot = nullptr;
  // The object is in place before the name is requested, so a tray that reacts to the new name at
  // once finds the method it calls. `registered` reaches the handler as its userdata.
  ASSERT_GE(sd_bus_add_object_vtable(client_.get(), &slot, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     kWatcherVtable, &registered),
            0);
  ASSERT_GE(sd_bus_request_name(client_.get(), "org.kde.StatusNotifierWatcher", 0), 0);
  // Serves the bus until the item has registered.
  for (int i = 0; i < 1000 && registered.empty(); i++) {
    // The client has no thread of its own, so this loop is what answers the tray's call. A
    // positive result means a message was handled and more may be queued; otherwise it sleeps
    // until traffic arrives or the timeout, given in microseconds, runs out.
    if (sd_bus_process(client_.get(), nullptr) > 0) continue;
    (void)sd_bus_wait(client_.get(), 20'000'000);
  }
  EXPECT_EQ(registered, name);
  sd_bus_slot_unref(slot);
}

}  // namespace
}  // namespace velm::platform
