// Whether the desktop uses a light theme, for the choice between the
// program's light and dark icons.
//
//   const bool light = platform::DesktopTheme().Light();
//
// On Linux the answer is the desktop portal's "color-scheme" of
// "org.freedesktop.appearance" on the session bus: "prefer light" (2) is a
// light theme; "prefer dark", no preference, no portal and no bus are a
// dark one. Each call asks the portal afresh and waits for it at most
// kThemeTimeout. Any thread.
#pragma once

#include <chrono>

namespace velm::platform {

inline constexpr std::chrono::milliseconds kThemeTimeout{1000};

class ThemeSource {
 public:
  virtual ~ThemeSource() = default;
  [[nodiscard]] virtual bool Light() = 0;
};

ThemeSource& DesktopTheme();

}  // namespace velm::platform
