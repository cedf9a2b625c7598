// The program's icon in the desktop's notification area (the tray), with a
// small menu.
//
//   auto tray = platform::NewTrayIcon("VELM Live");
//   auto quit = tray->AddItem("Quit", "Stop VELM Live", [&] { stop.Set(); });
//   std::thread([&] { stop.WaitBlocking(); tray->Quit(); }).detach();
//   if (auto st = tray->Run([&] { tray->SetIcon(images); }); !st) ...   // no tray: nothing was shown
//
// On Linux the icon is a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus ($DBUS_SESSION_BUS_ADDRESS, else the user's), made
// known to the desktop's StatusNotifierWatcher, and again whenever a watcher
// appears on the bus (a tray started after the program). A left click on
// the icon (the item's Activate) runs the activate action; a menu item's
// "clicked" event runs its action. The setters may be called from any
// thread, before Run too; the actions run on the thread that called Run
// and must return quickly.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/window_system.hpp"

namespace velm::platform {

class TrayIcon {
 public:
  using Action = std::function<void()>;

  virtual ~TrayIcon() = default;

  // Runs `ready` (which fills in the icon and the menu), shows the icon,
  // and serves the desktop until Quit; then the icon goes. Fails at once, showing nothing, when
  // there is no session bus ("unable to reach the session bus: %s") or the
  // icon cannot be offered on it ("unable to show the tray icon: %s"). At
  // most one Run per object.
  virtual common::Status Run(const Action& ready) = 0;
  // Makes Run return; before Run, the next Run returns at once. Any thread.
  virtual void Quit() = 0;

  // The icon's pictures (any sizes; the desktop picks).
  virtual void SetIcon(const std::vector<IconImage>& images) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  // What a left click on the icon does; none: nothing.
  virtual void SetActivate(Action action) = 0;
  // Adds a menu item at the end of the menu; returns its id for Disable.
  virtual int AddItem(std::string_view title, std::string_view tooltip, Action clicked) = 0;
  virtual void AddSeparator() = 0;
  // Greys the item out: its clicks are ignored.
  virtual void Disable(int item) = 0;
};

// The tray icon of the program called `name` (the icon's title and id).
[[nodiscard]] std::unique_ptr<TrayIcon> NewTrayIcon(std::string_view name);

}  // namespace velm::platform
