// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu,
// on the session bus through sd-bus of libsystemd. The bus is touched only
// by the thread in Run; the setters change the model under the lock and
// wake that thread, which tells the desktop.
#include "platform/tray_icon.hpp"

#include "platform/sd_bus_handles.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

using sdbus::BusPtr;

// The item and the menu are two separate objects on one connection. The item's "Menu" property
// hands out kMenuPath, so the path used there and the path kMenuVtable is registered under must
// stay the same constant.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// A refused registration is tried again this often, at most this many times.
constexpr int kRegisterTries = 20;
// With 20 tries there are at most 19 pauses between them, so a watcher that keeps refusing is
// given up after roughly 19 * 250 ms = 4.75 s plus the time its replies take.
constexpr std::chrono::milliseconds kRegisterPause{250};
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The menu's root; the items are its children, numbered from 1.
constexpr int32_t kRootId = 0;

// What changed since the desktop was last told.
enum : unsigned {
  // These are bits of one mask, so changes made between two rounds of the loop merge: a new icon
  // and a new menu item give 1 | 4 = 5, and publish then sends one signal for each set bit,
  // however many setter calls there were.
  kIconChanged = 1,
  kTooltipChanged = 2,
  kLayoutChanged = 4,
};

// Id is the item's position in items_ plus one. Items are not removed or reordered, and find and
// Disable depend on that to turn an id straight into an index.
struct menuItem {
  int32_t Id = 0;
  std::string Label;
  std::string Tooltip;
  bool Separator = false;
  bool Enabled = true;
  // Empty for a separator, and possibly for an ordinary item too; clicked tests it before the
  // call, because calling an empty std::function throws.
  TrayIcon::Action Clicked;
};

// Shared by the whole process: it gives each Run its own bus name, so two trays with the same
// process id do not ask for the same one.
std::atomic<int> trayCount{0};

// State falls into two groups. Fields behind mu_ form the model that setters on other threads
// write and bus callbacks read; the registration fields belong to the thread in Run and are used
// without the lock.
class sniTray final : public TrayIcon {
 public:
  // The eventfd is created here and not in Run, so that setters and Quit can leave a wake-up
  // behind before Run starts. When creation fails, wake_ is negative: the setters still fill the
  // model, and Run reports the failure.
  explicit sniTray(std::string name) : name_(std::move(name)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~sniTray() override {
    if (wake_ >= 0) ::close(wake_);
  }
  // The object owns a file descriptor, and its address is the userdata of the bus callbacks, so it
  // must neither be copied nor change its place.
  sniTray(const sniTray&) = delete;
  sniTray& operator=(const sniTray&) = delete;

  common::Status Run(const Action& ready) override;

  // quit_ is set before the wake-up, so the loop that wakes finds it in publish. It is never
  // cleared, which is why a later Run returns at once.
  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake();
  }

  void SetIcon(const std::vector<IconImage>& images) override {
    // The pictures are checked and copied before the lock is taken, so a large copy does not hold
    // up a bus callback that needs the model.
    std::vector<IconImage> kept;
    for (const auto& im : images) {
      // A picture is kept only when its pixel count matches its size, since getIconPixmap sends
      // both: 16 x 16 needs exactly 256 pixels. The widening to size_t comes before the
      // multiplication. Pictures that fail are skipped silently, and if none passes, the icon list
      // becomes empty.
      if (im.Width > 0 && im.Height > 0 && im.Width <= 1024 && im.Height <= 1024 &&
          im.Pixels.size() == static_cast<size_t>(im.Width) * static_cast<size_t>(im.Height)) {
        kept.push_back(im);
      }
    }
    change(kIconChanged, [&] { icon_ = std::move(kept); });
  }

  void SetTooltip(std::string_view text) override {
    change(kTooltipChanged, [&] { tooltip_ = std::string(text); });
  }

  // Does not go through change: the desktop is not told what a click does, so there is nothing to
  // announce. onActivate reads the new action at the next click.
  void SetActivate(Action action) override {
    std::lock_guard lock(mu_);
    activate_ = std::move(action);
  }

  int AddItem(std::string_view title, std::string_view tooltip, Action clicked) override {
    int32_t id = 0;
    change(kLayoutChanged, [&] {
      // The id is worked out under the lock, together with the push, so two threads adding items
      // cannot get the same one. The first item gets 1, because 0 is the root.
      id = static_cast<int32_t>(items_.size()) + 1;
      items_.push_back(menuItem{id, std::string(title), std::string(tooltip), false, true, std::move(clicked)});
    });
    return id;
  }

  void AddSeparator() override {
    change(kLayoutChanged, [&] {
      // A separator uses up an id like any item: after "Open" (1) and a separator (2), the next
      // item is 3.
      const auto id = static_cast<int32_t>(items_.size()) + 1;
      items_.push_back(menuItem{id, "", "", true, true, nullptr});
    });
  }

  void Disable(int item) override {
    change(kLayoutChanged, [&] {
      // Ids outside 1..size are ignored, though change still marks the layout as changed and the
      // desktop is told to look again. The lower bound must be tested first, as the cast would
      // turn a negative id into a huge number.
      if (item >= 1 && static_cast<size_t>(item) <= items_.size())
        items_[static_cast<size_t>(item) - 1].Enabled = false;
    });
  }

  // The bus's callbacks (userdata is the tray).
  static int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*);
  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*);
  static int getName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*);
  static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*);

 private:
  // The common path of the setters that the desktop must hear about. `f` edits the model and the
  // dirty bit is set under the same lock, so publish never sees one without the other. `f` must
  // not call another setter, because mu_ is not recursive.
  template <typename F>
  void change(unsigned what, F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
      dirty_ |= what;
    }
    // Comes after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake();
  }

  // Adds one to the eventfd's counter, which makes poll in Run return. The descriptor does not
  // block; a write refused because the counter is full can be ignored, since the descriptor is
  // readable then anyway.
  void wake() const {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Offers the item to the watcher, when there is one (a watcher that
  // comes later is told then). A watcher may own its name a moment before
  // it serves its methods: a refusal other than "no such name" is tried
  // again a little later, a few times.
  void registerItem(sd_bus* bus, bool again = false) {
    // A first offer, at start or when a watcher appears, gets a full set of tries. A repeat from
    // registerAgainIfDue keeps the count, or the retries would never end.
    if (!again) registerTries_ = 0;
    // The due time is cleared before the call goes out; otherwise each round of the loop would
    // find it still due and send another registration. onRegistered sets it again if this try is
    // refused.
    registerAgainAt_.reset();
    (void)sd_bus_call_method_async(bus, nullptr, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                                   onRegistered, this, "s", busName_.c_str());
  }

  static int onRegistered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<sniTray*>(userdata);
    const sd_bus_error* e = sd_bus_message_get_error(m);
    // No error means registered. The two named errors mean that no watcher is there; retrying
    // would be pointless, as onWatcherOwner makes a new offer when one arrives.
    if (e == nullptr || sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
        sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return 0;
    }
    // The count goes up before the comparison: refusals 1 to 19 schedule another try, the 20th
    // makes 20 < 20 false and stops. The callback only notes the time; the loop in Run does the
    // sending.
    if (++self->registerTries_ < kRegisterTries) self->registerAgainAt_ = common::SteadyClock().Now() + kRegisterPause;
    return 0;
  }

  // The item's registration tried again, when it is due; the poll's
  // time-out in milliseconds shortened to it.
  int registerAgainIfDue(sd_bus* bus, int timeout) {
    if (!registerAgainAt_) return timeout;
    const auto left = *registerAgainAt_ - common::SteadyClock().Now();
    if (left <= std::chrono::nanoseconds::zero()) {
      registerItem(bus, true);
      // Zero makes poll return at once, so the next round runs sd_bus_process and moves the call
      // just queued along.
      return 0;
    }
    // Rounded up: 0.4 ms left becomes 1 ms. Rounding down would give 0 and make the loop spin
    // until the time is reached.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    // A negative time-out means no limit and must not win the minimum: -1 with 250 ms left gives
    // 250, while 100 with 250 left gives 100.
    return timeout < 0 ? ms : std::min(timeout, ms);
  }

  // Tells the desktop what changed; false once Quit was asked.
  bool publish(sd_bus* bus) {
    unsigned dirty = 0;
    uint32_t revision = 0;
    {
      // Takes the dirty bits and clears them in one locked step, then signals without the lock. A
      // change made after this step sets its bit again and wakes the loop, so it goes out in the
      // next round.
      std::lock_guard lock(mu_);
      if (quit_) return false;
      dirty = std::exchange(dirty_, 0U);
      // Several menu edits since the last round share one new revision. Counting starts at 1, so
      // the first announced layout is revision 2.
      if ((dirty & kLayoutChanged) != 0) revision = ++revision_;
    }
    // The signals carry no content: the desktop answers them by reading the properties again,
    // which leads to getIconPixmap and getToolTip. Failures to send are ignored here; a broken bus
    // shows up in sd_bus_process.
    if ((dirty & kIconChanged) != 0) (void)sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewIcon", "");
    if ((dirty & kTooltipChanged) != 0) (void)sd_bus_emit_signal(bus, kItemPath, kItemInterface, "NewToolTip", "");
    if ((dirty & kLayoutChanged) != 0) {
      (void)sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, kRootId);
    }
    return true;
  }

  // One item's properties into `m` as a{sv}, those named in `names` only
  // when it is not empty. Under the lock.
  static int appendProperties(sd_bus_message* m, const menuItem* item, const std::vector<std::string>& names);
  // An item (the root when `item` is none) as (ia{sv}av), its children
  // down to `depth` levels (-1: all). Under the lock.
  int appendLayout(sd_bus_message* m, const menuItem* item, int32_t depth, const std::vector<std::string>& names) const;
  // The item of `id`, none for the root or an unknown id. Under the lock.
  menuItem* find(int32_t id) {
    if (id < 1 || static_cast<size_t>(id) > items_.size()) return nullptr;
    // The pointer is good only while the lock is held, because AddItem on another thread may make
    // the vector move its elements.
    return &items_[static_cast<size_t>(id) - 1];
  }
  // Runs the action of a "clicked" on item `id`; false when there is no
  // such item.
  bool clicked(int32_t id, std::string_view event) {
    // The action is copied under the lock and run after it is released. Run under the lock, an
    // action that calls Disable, SetIcon or Quit would deadlock on mu_.
    Action action;
    {
      std::lock_guard lock(mu_);
      menuItem* item = find(id);
      // An event on the root counts as known and does nothing; any other id that find rejects is
      // reported to the caller as unknown.
      if (item == nullptr) return id == kRootId;
      // Other events, disabled items and separators leave the action empty, yet the result is
      // still true: the item exists, so the desktop gets no error.
      if (event == "clicked" && item->Enabled && !item->Separator) action = item->Clicked;
    }
    if (action) action();
    return true;
  }

  const std::string name_;
  // Written in Run before the first registerItem, which passes it to the watcher; later
  // registrations use the same name.
  std::string busName_;
  // The registration's tries since the watcher came (bus thread only).
  int registerTries_ = 0;
  // Set only while a refused registration waits for its next try; registerAgainIfDue turns it into
  // a poll time-out.
  std::optional<common::SteadyTime> registerAgainAt_;
  const int wake_;
  mutable std::mutex mu_;
  std::vector<IconImage> icon_;
  std::string tooltip_;
  Action activate_;
  std::vector<menuItem> items_;
  // Raised in publish, not in the setters. A GetLayout served between an edit and its publish
  // carries the new items under the old number; the LayoutUpdated that follows has a higher one
  // and makes the desktop ask again.
  uint32_t revision_ = 1;
  unsigned dirty_ = 0;
  bool quit_ = false;
};

int sniTray::getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                           sd_bus_error*) {
  auto* t = static_cast<sniTray*>(userdata);
  std::lock_guard lock(t->mu_);
  // An array is opened even with no pictures, so that the reply keeps the type a(iiay) that the
  // vtable promises. From here on a negative r skips the remaining steps and is returned to
  // sd-bus.
  int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(iiay)");
  std::vector<uint8_t> argb;
  for (const auto& im : t->icon_) {
    if (r < 0) break;
    // ARGB32 in network byte order.
    argb.resize(im.Pixels.size() * 4);
    // The bytes are taken out by shifts, highest first, so the result does not depend on the
    // machine's byte order: 0xFF102030 becomes FF 10 20 30.
    for (size_t i = 0; i < im.Pixels.size(); i++) {
      const uint32_t p = im.Pixels[i];
      argb[4 * i] = static_cast<uint8_t>(p >> 24);
      argb[4 * i + 1] = static_cast<uint8_t>(p >> 16);
      argb[4 * i + 2] = static_cast<uint8_t>(p >> 8);
      argb[4 * i + 3] = static_cast<uint8_t>(p);
    }
    r = sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", im.Width, im.Height);
    // The size is in bytes: a 16 x 16 picture sends 256 * 4 = 1024. The data is copied into the
    // message, which lets argb be reused for the next picture.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int sniTray::getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
  auto* t = static_cast<sniTray*>(userdata);
  std::lock_guard lock(t->mu_);
  // (icon name, icon pixmaps, title, description)
  int r = sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", "");
  // The 0 is the element count of an empty pixmap array; sd-bus takes the count as an argument
  // ahead of the elements.
  if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
  if (r >= 0) r = sd_bus_message_append(reply, "ss", t->tooltip_.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int sniTray::getName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
  // Needs no lock: name_ is const and set in the constructor.
  return sd_bus_message_append(reply, "s", static_cast<sniTray*>(userdata)->name_.c_str());
}

int sniTray::onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<sniTray*>(userdata);
  Action action;
  {
    std::lock_guard lock(t->mu_);
    // Copied for the same reason as in clicked: the action may call back into the tray. The reply
    // is sent after it has run, so a slow action keeps the desktop waiting.
    action = t->activate_;
  }
  if (action) action();
  return sd_bus_reply_method_return(m, "");
}

int sniTray::appendProperties(sd_bus_message* m, const menuItem* item, const std::vector<std::string>& names) {
  // An empty list of names asks for all properties, following the menu protocol.
  const auto wanted = [&](std::string_view n) {
    return names.empty() || std::find(names.begin(), names.end(), n) != names.end();
  };
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (item == nullptr) {
    // Tells the desktop that the root has a submenu to fetch; the root has no menuItem, so this is
    // the one property it offers.
    if (r >= 0 && wanted("children-display")) r = sd_bus_message_append(m, "{sv}", "children-display", "s", "submenu");
  } else if (item->Separator) {
    if (r >= 0 && wanted("type")) r = sd_bus_message_append(m, "{sv}", "type", "s", "separator");
  } else {
    if (r >= 0 && wanted("label")) r = sd_bus_message_append(m, "{sv}", "label", "s", item->Label.c_str());
    // sd-bus reads a "b" argument as an int, hence 1 and 0.
    if (r >= 0 && wanted("enabled")) r = sd_bus_message_append(m, "{sv}", "enabled", "b", item->Enabled ? 1 : 0);
    if (r >= 0 && wanted("visible")) r = sd_bus_message_append(m, "{sv}", "visible", "b", 1);
    // The item's tooltip, as the description that the menu has room for.
    if (r >= 0 && !item->Tooltip.empty() && wanted("accessible-desc")) {
      r = sd_bus_message_append(m, "{sv}", "accessible-desc", "s", item->Tooltip.c_str());
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Writes the parts in the order of the signature: id, properties, children. The recursion is at
// most one level deep, because only the root has children; a child is passed as a non-null item
// and writes an empty array.
int sniTray::appendLayout(sd_bus_message* m, const menuItem* item, int32_t depth,
                          const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", item == nullptr ? kRootId : item->Id);
  if (r >= 0) r = appendProperties(m, item, names);
  // Opened and closed for items without children too, as the signature requires the array.
  if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "v");
  if (item == nullptr && depth != 0) {
    for (const auto& child : items_) {
      if (r < 0) break;
      r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "(ia{sv}av)");
      // -1 stays -1 (no limit), a positive depth counts down: a request with depth 1 writes the
      // items with depth 0, and one with depth 0 writes the root alone.
      if (r >= 0) r = appendLayout(m, &child, depth < 0 ? -1 : depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads a list of property names ("as"); an error of the message's reader.
int readNames(sd_bus_message* m, std::vector<std::string>& names) {
  // The list read here is allocated by sd-bus and belongs to the caller: each string and then the
  // array itself must be freed. For an empty list the pointer may be null, which the loop tests.
  char** strv = nullptr;
  const int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; s++) {
    names.emplace_back(*s);
    std::free(*s);
  }
  std::free(static_cast<void*>(strv));
  return 0;
}

int sniTray::onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* t = static_cast<sniTray*>(userdata);
  int32_t parent = 0;
  int32_t depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  // Owns the half-built reply, so the early returns below drop it. A negative return then makes
  // sd-bus send an error to the caller instead.
  const sdbus::MessagePtr reply(raw);
  {
    std::lock_guard lock(t->mu_);
    const menuItem* item = t->find(parent);
    // find gives null for the root as well as for an unknown id, so the id must be compared to
    // tell them apart.
    if (item == nullptr && parent != kRootId) {
      return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
    }
    // Revision and items are read under one lock, so the reply describes a single state of the
    // menu.
    r = sd_bus_message_append(reply.get(), "u", t->revision_);
    if (r >= 0) r = t->appendLayout(reply.get(), item, depth, names);
  }
  if (r < 0) return r;
  // With a null bus, sd-bus sends the message on the connection it was created for. The lock is
  // already released here.
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int sniTray::onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<sniTray*>(userdata);
  const void* ids_raw = nullptr;
  size_t ids_size = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read_array(m, 'i', &ids_raw, &ids_size);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  // ids_size counts bytes, so 12 bytes are 3 ids. The array is copied because the original lies
  // inside the message `m` and the list may be extended below.
  std::vector<int32_t> ids(ids_size / sizeof(int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), ids_raw, ids.size() * sizeof(int32_t));
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  const sdbus::MessagePtr reply(raw);
  {
    std::lock_guard lock(t->mu_);
    // An empty request means all items. The root is not added then; it is described only when id 0
    // is asked for.
    if (ids.empty()) {
      for (const auto& item : t->items_) ids.push_back(item.Id);
    }
    r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_ARRAY, "(ia{sv})");
    for (const int32_t id : ids) {
      const menuItem* item = t->find(id);
      if (item == nullptr && id != kRootId) continue;  // unknown ids are left out
      if (r >= 0) r = sd_bus_message_open_container(reply.get(), SD_BUS_TYPE_STRUCT, "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply.get(), "i", id);
      if (r >= 0) r = appendProperties(reply.get(), item, names);
      if (r >= 0) r = sd_bus_message_close_container(reply.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.get());
  }
  if (r < 0) return r;
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int sniTray::onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* t = static_cast<sniTray*>(userdata);
  int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  const std::string prop = name;
  // Held until the reply is built, since the label and tooltip are passed as pointers into the
  // item.
  std::lock_guard lock(t->mu_);
  const menuItem* item = t->find(id);
  if (item == nullptr && id != kRootId) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
  if (item == nullptr) {
    if (prop == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
  } else if (item->Separator) {
    if (prop == "type") return sd_bus_reply_method_return(m, "v", "s", "separator");
  } else if (prop == "label") {
    return sd_bus_reply_method_return(m, "v", "s", item->Label.c_str());
  } else if (prop == "enabled") {
    return sd_bus_reply_method_return(m, "v", "b", item->Enabled ? 1 : 0);
  } else if (prop == "visible") {
    return sd_bus_reply_method_return(m, "v", "b", 1);
  } else if (prop == "accessible-desc" && !item->Tooltip.empty()) {
    return sd_bus_reply_method_return(m, "v", "s", item->Tooltip.c_str());
  }
  // Reached also for a known name that this kind of item lacks, such as "label" on a separator or
  // "accessible-desc" on an item with no tooltip.
  return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item property");
}

int sniTray::onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* t = static_cast<sniTray*>(userdata);
  int32_t id = 0;
  const char* event = nullptr;
  // Reads only the first two of the four arguments (isvu); the event's data and time stamp are not
  // used.
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  const std::string what = event;
  if (!t->clicked(id, what)) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "unknown menu item");
  return sd_bus_reply_method_return(m, "");
}

int sniTray::onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* t = static_cast<sniTray*>(userdata);
  // The whole message is read before any action runs, so a malformed group fails without having
  // run part of its clicks. The names are copied into strings, as the message owns the originals.
  std::vector<std::pair<int32_t, std::string>> events;
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(isvu)");
  while (r > 0) {
    r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "isvu");
    // Zero means the end of the array and is the normal way out, leaving r at 0; a negative value
    // is an error and is returned below.
    if (r <= 0) break;
    int32_t id = 0;
    const char* event = nullptr;
    uint32_t stamp = 0;
    r = sd_bus_message_read(m, "is", &id, &event);
    if (r >= 0) events.emplace_back(id, event);
    // The variant may hold any type, so it is skipped; it must still be passed over to reach the
    // time stamp, and the struct must be read to its end before it can be left.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &stamp);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    // Sets r back to 1 whatever the last call returned on success, so that the loop condition
    // holds for the next element.
    if (r >= 0) r = 1;
  }
  if (r < 0) return r;
  std::vector<int32_t> unknown;
  for (const auto& [id, event] : events) {
    // Unknown ids do not fail the call: the known items still run their actions, and the others
    // are listed in the reply.
    if (!t->clicked(id, event)) unknown.push_back(id);
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  const sdbus::MessagePtr reply(raw);
  r = sd_bus_message_append_array(reply.get(), 'i', unknown.data(), unknown.size() * sizeof(int32_t));
  if (r < 0) return r;
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int sniTray::onWatcherOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
  // The signal carries the name, its old owner and its new one. An empty new owner means the
  // watcher has gone, and there is nobody to register with.
  if (std::strcmp(name, kWatcherName) == 0 && after[0] != '\0') {
    static_cast<sniTray*>(userdata)->registerItem(sd_bus_message_get_bus(m));
  }
  return 0;
}

int replyEmpty(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
int replyFalse(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }
// The two zeros are the lengths of two empty arrays: no menus that need an update, and no unknown
// ids.
int replyNoUpdates(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "aiai", 0, 0); }

// One getter for several fixed string properties, told apart by name. A property not listed here
// reads as the empty string, so a new one added to a vtable with this getter needs its own line.
int constString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*, sd_bus_error*) {
  const char* value = "";
  if (std::strcmp(property, "Category") == 0) value = "ApplicationStatus";
  if (std::strcmp(property, "Status") == 0) value = "Active";
  if (std::strcmp(property, "TextDirection") == 0) value = "ltr";
  return sd_bus_message_append(reply, "s", value);
}
int menuStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", "normal");
}
int zero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}
// Not a pure menu: this lets the desktop send Activate for a left click instead of opening the
// menu.
int notMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);
}
int menuPath(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "o", kMenuPath);
}
int noPixmaps(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "a(iiay)", 0);
}
int menuVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3U);
}
int noPaths(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

// sd-bus keeps a pointer to this table for as long as its slot lives, hence the static storage.
// IconPixmap and ToolTip lack the CONST flag because the setters change them; the others keep
// their value, so the desktop may cache them.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", sniTray::getName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", sniTray::getName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", zero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", sniTray::getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", noPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", noPixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", sniTray::getToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", notMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", menuPath, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", replyEmpty, 0),
    SD_BUS_METHOD("Activate", "ii", "", sniTray::onActivate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", replyEmpty, 0),
    SD_BUS_METHOD("Scroll", "is", "", replyEmpty, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END,
};

// The signature strings must match what the handlers read and append, for example u(ia{sv}av) for
// the revision and the layout that onGetLayout writes.
const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menuVersion, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", constString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", noPaths, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", sniTray::onGetLayout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", sniTray::onGetGroupProperties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", sniTray::onGetProperty, 0),
    SD_BUS_METHOD("Event", "isvu", "", sniTray::onEvent, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", sniTray::onEventGroup, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", replyFalse, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", replyNoUpdates, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END,
};

// Milliseconds until the bus's next deadline (absolute, CLOCK_MONOTONIC
// microseconds; UINT64_MAX: none), -1 for none.
int pollTimeout(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  // The steady clock is CLOCK_MONOTONIC.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(common::SteadyClock().Now().time_since_epoch()).count());
  if (until <= now) return 0;
  // Rounded up to whole milliseconds: 1500 microseconds left gives 2499 / 1000 = 2, so poll does
  // not return before the deadline. The cap of one minute keeps the value within an int; waking
  // early only means another round.
  return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
}

common::Status sniTray::Run(const Action& ready) {
  {
    std::lock_guard lock(mu_);
    // A Quit that came first ends the call here, before the bus is opened and `ready` is run.
    if (quit_) return common::Ok();
  }
  if (wake_ < 0) return common::Fail(common::Sprintf("unable to show the tray icon: %s", ErrnoText(errno)));
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    return common::Fail(common::Sprintf("unable to reach the session bus: %s", ErrnoText(-r)));
  }
  const BusPtr bus(raw);
  // Process id 4321 and the first tray give "org.kde.StatusNotifierItem-4321-1".
  busName_ = common::Sprintf("org.kde.StatusNotifierItem-%d-%d", static_cast<int>(::getpid()), ++trayCount);
  sd_bus_slot* item_slot = nullptr;
  sd_bus_slot* menu_slot = nullptr;
  sd_bus_slot* watch_slot = nullptr;
  int r = sd_bus_add_object_vtable(bus.get(), &item_slot, kItemPath, kItemInterface, kItemVtable, this);
  if (r >= 0) r = sd_bus_add_object_vtable(bus.get(), &menu_slot, kMenuPath, kMenuInterface, kMenuVtable, this);
  if (r >= 0) {
    // The watch is in place before registerItem runs below; a watcher that appears between the two
    // is then still noticed.
    r = sd_bus_add_match(bus.get(), &watch_slot,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                         onWatcherOwner, this);
  }
  // Used on the error paths and at the end. The slots start as null and sd_bus_slot_unref accepts
  // null, so it also works when only some of them were made. It must run while `bus` is alive.
  const auto unref = [&] {
    sd_bus_slot_unref(watch_slot);
    sd_bus_slot_unref(menu_slot);
    sd_bus_slot_unref(item_slot);
  };
  if (r < 0) {
    unref();
    // sd_bus_open_user connects lazily: a bus that is not there shows up
    // at the first call.
    if (r == -ENOENT || r == -ECONNREFUSED || r == -ENOTCONN) {
      return common::Fail(common::Sprintf("unable to reach the session bus: %s", ErrnoText(-r)));
    }
    return common::Fail(common::Sprintf("unable to show the tray icon: %s", ErrnoText(-r)));
  }
  // The model is complete before the desktop can take its first look.
  if (ready) ready();
  // The objects are already attached at this point, so whoever sees the name can query the item at
  // once.
  if (r = sd_bus_request_name(bus.get(), busName_.c_str(), 0); r < 0) {
    unref();
    return common::Fail(common::Sprintf("unable to show the tray icon: %s", ErrnoText(-r)));
  }
  registerItem(bus.get());
  // The bus stays served until Quit; a bus that broke leaves the icon gone
  // and only Quit to wait for.
  bool connected = true;
  while (true) {
    if (connected) {
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) connected = false;
      // A positive result means that a message was handled and more may be waiting; the queue is
      // emptied before publishing and sleeping. Sleeping too early could leave messages already
      // read into sd-bus's own queue, which poll does not see.
      if (r > 0) continue;
    }
    // Also called when the bus has broken, because this is where Quit is noticed.
    if (!publish(bus.get())) break;
    // The second entry starts with descriptor -1 and is counted in only while the bus is
    // connected; without it the loop waits on the eventfd alone, with no time-out.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    int timeout = -1;
    if (connected) {
      // Asked anew each round, since the events wanted depend on whether sd-bus has output left to
      // write.
      fds[1] = {sd_bus_get_fd(bus.get()), static_cast<short>(sd_bus_get_events(bus.get())), 0};
      n = 2;
      timeout = registerAgainIfDue(bus.get(), pollTimeout(bus.get()));
    }
    // An interrupting signal is no reason to stop: revents is still zero then, and the loop goes
    // round again.
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) {
      // One read sets the counter back to zero, however many wake-ups came in. The model is looked
      // at only after this, in publish, so a change made in between is either seen there or makes
      // the descriptor readable again.
      uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
  }
  unref();
  // Giving up the name tells the watcher that the item is gone. On a broken connection there is
  // nobody to tell, so it is skipped.
  if (connected) (void)sd_bus_release_name(bus.get(), busName_.c_str());
  return common::Ok();
}

}  // namespace

std::unique_ptr<TrayIcon> NewTrayIcon(std::string_view name) { return std::make_unique<sniTray>(std::string(name)); }

}  // namespace velm::platform
