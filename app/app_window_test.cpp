#include "app/app_window.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <boost/asio/use_future.hpp>

#include "app/app_icon.hpp"
#include "app/ui.hpp"
#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "platform/environment.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace velm::app {
namespace {

using namespace std::chrono_literals;
using common::testing::Eventually;

// A browser that ends when the test says.
class FakeBrowser final : public BrowserProcess {
 public:
  FakeBrowser(int pid, std::shared_ptr<common::Signal> ended) : pid_(pid), ended_(std::move(ended)) {}
  int Pid() const override { return pid_; }
  common::Task<void> Wait() override { co_await ended_->Wait(); }

 private:
  int pid_;
  std::shared_ptr<common::Signal> ended_;
};

// The desktop of the tests: browsers numbered from 100, the windows the
// test chooses, every call recorded.
class FakeDesktop {
 public:
  explicit FakeDesktop(bool can_start = true) : can_start_(can_start) {}

  ChromeDesktop Desktop() {
    ChromeDesktop d;
    d.Start = [this](const std::string& address) -> common::Result<std::unique_ptr<BrowserProcess>> {
      std::lock_guard lock(mu_);
      starts.push_back(address);
      if (!can_start_) return common::Fail("fork/exec chromium: no such file or directory");
      ended_.push_back(std::make_shared<common::Signal>());
      return std::unique_ptr<BrowserProcess>(
          std::make_unique<FakeBrowser>(99 + static_cast<int>(ended_.size()), ended_.back()));
    };
    d.ProcessWindow = [this](int pid) {
      std::lock_guard lock(mu_);
      processLooks.push_back(pid);
      return processLooks.size() == processWindowAt ? uint64_t{42} : uint64_t{0};
    };
    d.FindAppWindow = [this] {
      std::lock_guard lock(mu_);
      return ++titleLooks == titleWindowAt ? uint64_t{7} : uint64_t{0};
    };
    d.SetWindowIcon = [this](uint64_t w) { Note("icon", w); };
    d.BringToFront = [this](uint64_t w) { Note("front", w); };
    d.OpenBrowser = [this](const std::string& address) { Note("browser " + address, 0); };
    return d;
  }

  // Ends browser number `n` (from 1).
  void End(size_t n) {
    std::shared_ptr<common::Signal> ended;
    {
      std::lock_guard lock(mu_);
      ended = ended_.at(n - 1);
    }
    ended->Set();
  }
  // Whether browser number `n` (from 1) is still held by its task.
  bool Held(size_t n) {
    std::lock_guard lock(mu_);
    return ended_.at(n - 1).use_count() > 1;
  }
  template <typename F>
  auto Locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // What the test sets before the run.
  size_t processWindowAt = 0;  // the look (from 1) that finds the process's window
  int titleWindowAt = 0;       // the look (from 1) that finds a window by title
  // What happened, under the lock.
  std::vector<std::string> starts;
  std::vector<int> processLooks;
  int titleLooks = 0;
  common::testing::Collected<std::string> done;  // "icon 42", "front 7", "browser <address>"

 private:
  void Note(const std::string& what, uint64_t w) { done.Add(w != 0 ? what + " " + std::to_string(w) : what); }

  bool can_start_;
  std::mutex mu_;
  std::vector<std::shared_ptr<common::Signal>> ended_;
};

class RunChromeTest : public ::testing::Test {
 protected:
  void Run(FakeDesktop& desktop) {
    desktop_ = desktop.Desktop();
    result_ = common::asio::co_spawn(rt_.MakeStrand(), RunChrome(window_, desktop_, clock_, kAddress),
                                     common::asio::use_future);
  }
  // Waits until the one timer armed is due in `d`, and lets `d` pass.
  void Step(std::chrono::steady_clock::duration d) {
    ASSERT_TRUE(Eventually([&] {
      const auto next = clock_.NextDeadline();
      return clock_.Armed() == 1 && next && *next - clock_.Now() == d;
    })) << "no timer due in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(d).count() << " ms";
    EXPECT_EQ(clock_.Advance(d), 1u);
  }
  void Finish() {
    ASSERT_EQ(result_.wait_for(20s), std::future_status::ready);
    result_.get();
    std::lock_guard lock(window_.Mu);
    EXPECT_FALSE(window_.Open);
    EXPECT_EQ(window_.Handle, 0u);
  }

  static constexpr const char* kAddress = "http://localhost:9990/?app=1";
  common::Runtime rt_{2};
  common::ManualClock clock_;
  AppWindow window_;
  ChromeDesktop desktop_;
  std::future<void> result_;
};

TEST_F(RunChromeTest, ABrowserThatEndsAtOnceIsTriedThreeTimesThenTheDefaultBrowserOpens) {
  FakeDesktop desktop;
  const auto begin = clock_.Now();
  Run(desktop);
  for (size_t n = 1; n <= 3; n++) {
    ASSERT_TRUE(Eventually([&] { return desktop.Locked([&] { return desktop.starts.size() == n; }); }));
    // It ends 0.1 s after its start, before the first look for its window.
    ASSERT_EQ(clock_.AwaitArmed(1), 1u);
    EXPECT_EQ(clock_.Advance(100ms), 0u);
    desktop.End(n);
    for (int look = 0; look < kTitleWindowLooks; look++) Step(200ms);
    Step(1s);
  }
  EXPECT_EQ(desktop.done.WaitFor(1), std::vector<std::string>{std::string("browser ") + kAddress});
  Finish();
  EXPECT_EQ(clock_.Now() - begin, 3 * (100ms + 5s + 1s));
  desktop.Locked([&] {
    EXPECT_EQ(desktop.starts, std::vector<std::string>(3, kAddress));
    EXPECT_TRUE(desktop.processLooks.empty());
    EXPECT_EQ(desktop.titleLooks, 3 * kTitleWindowLooks);
  });
}

TEST_F(RunChromeTest, AWindowHandedToAnotherProcessIsBroughtForward) {
  FakeDesktop desktop;
  desktop.titleWindowAt = 2;
  Run(desktop);
  ASSERT_EQ(clock_.AwaitArmed(1), 1u);
  EXPECT_EQ(clock_.Advance(100ms), 0u);
  desktop.End(1);
  Step(200ms);
  Step(200ms);
  EXPECT_EQ(desktop.done.WaitFor(2), (std::vector<std::string>{"icon 7", "front 7"}));
  Finish();
  desktop.Locked([&] { EXPECT_EQ(desktop.starts.size(), 1u); });
}

TEST_F(RunChromeTest, TheNewProcessWindowIsKeptUntilTheOperatorClosesIt) {
  for (const size_t found_at : {size_t{3}, size_t{0}}) {
    SCOPED_TRACE(found_at);
    FakeDesktop desktop;
    desktop.processWindowAt = found_at;
    Run(desktop);
    const size_t looks = found_at != 0 ? found_at : kProcessWindowLooks;
    for (size_t i = 0; i < looks; i++) Step(200ms);
    // Found, or the looks used up: no more timers while the browser runs.
    ASSERT_TRUE(Eventually([&] { return desktop.Locked([&] { return desktop.processLooks.size() == looks; }); }));
    EXPECT_EQ(clock_.Armed(), 0u);
    if (found_at != 0) {
      EXPECT_EQ(desktop.done.WaitFor(1), std::vector<std::string>{"icon 42"});
      // Kept once the icon is set.
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(window_.Mu);
        return window_.Handle == 42u;
      }));
    }
    // The operator closes it a minute later.
    clock_.Advance(1min);
    desktop.End(1);
    Finish();
    desktop.Locked([&] {
      EXPECT_EQ(desktop.processLooks, std::vector<int>(looks, 100));
      EXPECT_EQ(desktop.titleLooks, 0);
    });
    EXPECT_EQ(desktop.done.Now().size(), found_at != 0 ? 1u : 0u);
  }
}

TEST_F(RunChromeTest, ABrowserThatCannotStartLeavesItToTheDefaultBrowser) {
  FakeDesktop desktop(false);
  Run(desktop);
  Finish();
  EXPECT_EQ(desktop.done.Now(), std::vector<std::string>{std::string("browser ") + kAddress});
  desktop.Locked([&] { EXPECT_EQ(desktop.starts.size(), 1u); });
}

// The shell closes the opener before its runtime stops, also while the
// window's browser runs or is still ending: the task ends, letting go of the
// browser (which kills it), and no start follows.
TEST_F(RunChromeTest, TheOpenerEndsItsWindowTaskOnClose) {
  FakeDesktop desktop;
  desktop.processWindowAt = 1;
  desktop_ = desktop.Desktop();
  WindowOpener opener(window_, desktop_, clock_, rt_.MakeStrand());
  opener.Show(kAddress);
  Step(200ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(window_.Mu);
    return window_.Handle == 42u;
  }));
  EXPECT_TRUE(desktop.Held(1));
  opener.Close();
  EXPECT_FALSE(desktop.Held(1));
  {
    std::lock_guard lock(window_.Mu);
    EXPECT_FALSE(window_.Open);
    EXPECT_EQ(window_.Handle, 0u);
  }
  // The browser's end after the close reaches no task.
  desktop.End(1);
  opener.Show(kAddress);
  desktop.Locked([&] { EXPECT_EQ(desktop.starts.size(), 1u); });
  EXPECT_EQ(clock_.Armed(), 0u);
}

// The program's starter with stand-ins for the browsers on PATH, which note
// their arguments.
class BrowserStarterTest : public testsupport::InTempDir {
 protected:
  BrowserStarterTest() : InTempDir("browser") {}
};

TEST_F(BrowserStarterTest, ChromeBeforeChromiumWithTheAppWindowArguments) {
  struct restore {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ~restore() { ::setenv("PATH", path.c_str(), 1); }
  } restore_path;
  const auto bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(common::testing::ErrorOf(platform::WindowHost::Find()), "no Chrome or Chromium on PATH");

  common::Runtime rt(1);
  const std::string profile = (dir_ / "VELM Live" / "Chrome").string();
  for (const std::string name : {"chromium", "google-chrome"}) {
    SCOPED_TRACE(name);
    // A stand-in that notes its name and its arguments, one a line.
    std::ofstream(bin / name) << "#!/bin/sh\n{ echo " << name << "; for a; do echo \"$a\"; done; } > \""
                              << (dir_ / "ran").string() << "\"\n";
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    auto host = platform::WindowHost::Find();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Program(), (bin / name).string());
    auto browser = BrowserStarter(std::move(*host), profile)("http://localhost:9990/?app=1");
    ASSERT_TRUE(browser);
    EXPECT_GT((*browser)->Pid(), 0);
    common::RunBlocking(rt, (*browser)->Wait());
    std::ifstream in(dir_ / "ran");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines,
              (std::vector<std::string>{name, "--app=http://localhost:9990/?app=1", "--user-data-dir=" + profile,
                                        "--window-size=1280,820", "--no-first-run", "--no-default-browser-check"}));
  }
}

// The variables a test changes, put back at its end.
class SavedEnvironment {
 public:
  explicit SavedEnvironment(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace_back(std::move(n), v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BrowserStarterTest, TheDataFolderIsInTheUsersCacheFolder) {
  SavedEnvironment saved({"XDG_CACHE_HOME", "HOME", "XDG_RUNTIME_DIR"});
  const std::string d = dir_.string();
  struct Case {
    const char* cache;  // nullptr: unset
    const char* home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/CACHE", "/HOME", d + "/cache/VELM Live"},
      {"relative", "/HOME", d + "/home/.cache/VELM Live"},
      {nullptr, "/HOME", d + "/home/.cache/VELM Live"},
      {nullptr, nullptr, d + "/run/VELM Live"},
  };
  std::filesystem::create_directory(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
  for (const auto& c : cases) {
    const auto set = [&](const char* name, const char* value, const std::string& real) {
      if (value == nullptr) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value[0] == '/' ? real.c_str() : value, 1);
      }
    };
    set("XDG_CACHE_HOME", c.cache, d + "/cache");
    set("HOME", c.home, d + "/home");
    EXPECT_EQ(AppDataDir(), c.want);
    EXPECT_EQ(std::filesystem::status(c.want).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755))
        << c.want;
  }
}

// The desktop of the app window on a virtual display: a window titled
// "VELM Live" made by another program (xev) is found by its title and by its
// process, brought forward, and given the chosen icon, whose file lands in
// the data folder.
TEST_F(BrowserStarterTest, TheAppWindowOnAVirtualDisplay) {
  if (!platform::LookPath("Xvfb") || !platform::LookPath("xev") || !platform::LookPath("xprop")) {
    GTEST_SKIP() << "Xvfb, xev or xprop is not installed";
  }
  SavedEnvironment saved({"XDG_CACHE_HOME"});
  ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
  testsupport::VirtualDisplay x(1280, 800);
  ASSERT_TRUE(x.Ok());
  EXPECT_EQ(FindAppWindow(), 0u);

  auto xev = platform::ProcessGroup::Start({"xev", "-name", "VELM Live", "-event", "structure"},
                                           testsupport::ThisEnvironment());
  ASSERT_TRUE(xev) << xev.error().Message();
  uint64_t w = 0;
  ASSERT_TRUE(Eventually([&] { return (w = FindAppWindow()) != 0; }));
  EXPECT_EQ(ProcessWindow((*xev)->Pid()), w);
  BringToFront(w);
  EXPECT_EQ(testsupport::CommandOutput("xdotool getwindowfocus"), std::to_string(w) + "\n");

  for (const bool light : {false, true}) {
    SCOPED_TRACE(light);
    SetIconLight(light);
    SetWindowIcon(w);
    const auto file = dir_ / "VELM Live" / (light ? "velmlive-light.ico" : "velmlive.ico");
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, light ? IconLight() : IconDark());
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
    // xprop draws each picture of the icon under a line "Icon (w x h):".
    const std::string shown =
        testsupport::CommandOutput("xprop -len 1000000 -id " + std::to_string(w) + " _NET_WM_ICON");
    std::vector<std::string> sizes;
    for (size_t at = shown.find("Icon ("); at != std::string::npos; at = shown.find("Icon (", at + 1)) {
      sizes.push_back(shown.substr(at + 6, shown.find(')', at) - at - 6));
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"16 x 16", "24 x 24", "32 x 32", "48 x 48", "64 x 64", "128 x 128",
                                               "256 x 256"}));
  }
  SetIconLight(false);
}

}  // namespace
}  // namespace velm::app
