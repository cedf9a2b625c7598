// The program's icon: two built-in ICO files (app/icons/, made by
// scripts/make_app_icons.py), a dark mark for light surroundings and a light
// mark for dark ones; the process-wide choice between them; and the icon
// given to the app window.
//
//   SetIconLight(IconLightFor(core.AppIcon(), themeIsLight));
//   SetWindowIcon(window);   // the chosen icon, written to the data folder too
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "platform/window_system.hpp"

namespace velm::app {

// The built-in icons, and their file names in the per-user data folder.
[[nodiscard]] std::string_view IconDark();
[[nodiscard]] std::string_view IconLight();
inline constexpr std::string_view kIconDarkFile = "velmlive.ico";
inline constexpr std::string_view kIconLightFile = "velmlive-light.ico";

// An ICO file of at most this many pictures is read (the built-in ones have
// seven).
inline constexpr size_t kIconPicturesMax = 32;

// The pictures of an ICO file, in the file's order: its PNG pictures,
// decoded; others (bitmaps) are skipped. Errors: "icon: truncated header",
// "icon: not an icon file", "icon: too many pictures", "icon: picture %d
// outside the file", or the PNG decoder's message.
[[nodiscard]] common::Result<std::vector<platform::IconImage>> DecodeIcon(std::string_view ico);

// Whether the light icon is the one for the "appIcon" setting: "light"
// yes, "dark" no, anything else ("auto") when the desktop's theme is not
// light.
[[nodiscard]] bool IconLightFor(std::string_view setting, bool light_theme);

// The process-wide choice (dark at start), under a lock of its own.
[[nodiscard]] bool CurrentIconLight();
void SetIconLight(bool light);

// The chosen icon's bytes.
[[nodiscard]] std::string_view ChosenIcon();

// What the icon watcher reads and tells.
struct IconWatch {
  std::function<std::string()> Setting;  // "appIcon", read at each look
  std::function<bool()> LightTheme;      // whether the desktop's theme is light
  std::function<void()> Changed;         // the choice changed: the icons shown follow it
  std::function<void()> Look;            // at each look without a change; may be empty
};
inline constexpr std::chrono::seconds kIconLookEvery{2};

// Makes the choice at once (without calling Changed).
void ChooseIcon(const IconWatch& watch);
// Makes the choice again every kIconLookEvery until `stop`, calling Changed
// when it changed, Look when it did not. From a strand; timers on `clock`.
common::Task<void> WatchAppIcon(const IconWatch& watch, common::Clock& clock, common::Signal& stop);

// Writes the chosen icon into the per-user data folder (mode 0644) and
// gives its pictures to `window`. Silent on failure: the window works
// without.
void SetWindowIcon(uint64_t window);
// Whether `window` shows the chosen icon's pictures (by their size: a
// browser that gives the window an icon of its own replaces them).
[[nodiscard]] bool WindowHasIcon(uint64_t window);

}  // namespace velm::app
