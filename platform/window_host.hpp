// The browser that shows the dashboard as an app window of its own: Google
// Chrome when it is installed, else Chromium, found on PATH and started in
// app mode with a profile folder of the program's.
//
//   auto host = platform::WindowHost::Find();
//   if (!host) ...                      // neither: the default browser instead
//   auto browser = host->Open("http://localhost:9990/?app=1", profile_folder);
//   if (!browser) ...                   // ProcessGroup::Start's error
//   co_await (*browser)->Wait();        // the operator closed the window
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/process_group.hpp"

namespace velm::platform {

class WindowHost {
 public:
  // The browsers looked for, in order of preference.
  static constexpr std::string_view kPrograms[] = {"google-chrome", "chromium"};

  // The first of kPrograms on PATH; fails with "no Chrome or Chromium on
  // PATH" when neither is there.
  [[nodiscard]] static common::Result<WindowHost> Find();

  // The browser's path.
  [[nodiscard]] const std::string& Program() const noexcept { return program_; }

  // The arguments (after the program) of an app window showing `address`,
  // with its profile in the folder `profile`.
  [[nodiscard]] static std::vector<std::string> Arguments(std::string_view address, std::string_view profile);

  // Starts the browser with Arguments and this process's environment, in a
  // process group of its own that ends with this process (the window closes
  // with the program); its standard error is discarded. Fails with
  // ProcessGroup::Start's errors.
  [[nodiscard]] common::Result<std::unique_ptr<ProcessGroup>> Open(std::string_view address,
                                                                   std::string_view profile) const;

 private:
  explicit WindowHost(std::string program) : program_(std::move(program)) {}
  std::string program_;
};

}  // namespace velm::platform
