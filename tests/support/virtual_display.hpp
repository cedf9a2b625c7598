// A virtual X server (Xvfb) for the tests of window code, and $DISPLAY
// pointed at it (or anywhere) for the life of a scope. Header only: the
// tests that use it link platform/ for ProcessGroup.
//
//   if (!velm::platform::LookPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
//   testsupport::VirtualDisplay x(1920, 1080);
//   ASSERT_TRUE(x.Ok());                  // $DISPLAY is x.Name() until x ends
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/process_group.hpp"

namespace testsupport {

// This process's environment as a child's.
inline std::vector<std::string> ThisEnvironment() {
  std::vector<std::string> env;
  for (const auto& [k, v] : velm::platform::Environment()) env.push_back(k + "=" + v);
  return env;
}

// $DISPLAY for the life of the scope.
class DisplayScope {
 public:
  explicit DisplayScope(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~DisplayScope() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  DisplayScope(const DisplayScope&) = delete;
  DisplayScope& operator=(const DisplayScope&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Xvfb with one screen of width x height, on a display number it chooses
// itself; $DISPLAY names it while the object lives. -noreset: an X server
// resets when its last client leaves and refuses connections meanwhile, and
// the code under test opens a connection of its own for each call.
class VirtualDisplay {
 public:
  VirtualDisplay(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    velm::platform::ProcessGroup::StartOptions o;
    o.Stdout = fds[1];
    o.Stderr = velm::platform::ProcessGroup::StartOptions::StderrDiscard;
    auto g = velm::platform::ProcessGroup::Start(
        {"Xvfb", "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
         "-nolisten", "tcp", "-noreset"},
        ThisEnvironment(), o);
    ::close(fds[1]);
    if (!g) {
      ::close(fds[0]);
      return;
    }
    xvfb_ = std::move(*g);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    char ch = 0;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    if (number.empty()) return;
    name_ = ":" + number;
    scope_ = std::make_unique<DisplayScope>(name_);
  }

  [[nodiscard]] bool Ok() const { return scope_ != nullptr; }
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  std::unique_ptr<velm::platform::ProcessGroup> xvfb_;
  std::string name_;
  std::unique_ptr<DisplayScope> scope_;
};

}  // namespace testsupport
