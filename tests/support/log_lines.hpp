// A log for tests: keeps every message as "<level> <text>" ("info [metrics]
// started ..."). Header only: tests that use it link the logger already.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/logger/writer.hpp"

namespace testsupport {

class LogLines final : public velm::logger::Writer {
 public:
  bool Enabled(velm::logger::Level) const override { return true; }
  void LogText(velm::logger::Level level, std::string_view text) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(velm::logger::String(level)) + " " + std::string(text));
    cv.notify_all();
  }
  // The messages so far, which are then forgotten.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  // How many messages hold `needle`.
  int Count(std::string_view needle) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Every message, each ended by a line feed.
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // Waits until a message holds `needle`.
  void WaitFor(std::string_view needle) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      for (const auto& l : lines) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

}  // namespace testsupport
