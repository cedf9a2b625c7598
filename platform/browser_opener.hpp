// Opening a web address in the user's default browser, for the dashboard
// when no app window can show it (or the operator asks for the browser).
//
//   auto st = platform::DesktopBrowser().Open("http://localhost:9990/");
//
// On Linux the address goes to xdg-open, which hands it to the browser the
// desktop chose; nothing waits for it.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace velm::platform {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // Hands `address` to the default browser and returns once the opener
  // runs. Fails with StartDetached's errors (no xdg-open on PATH: `exec:
  // "xdg-open": executable file not found in $PATH`).
  virtual common::Status Open(std::string_view address) = 0;
};

// xdg-open, found on PATH, with this process's environment.
BrowserOpener& DesktopBrowser();

}  // namespace velm::platform
