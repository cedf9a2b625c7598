// The end of a child program's output: a byte buffer that keeps only the
// last bytes written, so that a run's error can quote what the program said
// last however much it said.
//
//   tailBuffer tail(16 * 1024);
//   while (auto line = co_await child->ReadLine()) { tail.Write(*line); tail.Write("\n"); }
//   std::string said = tail.String();
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace velm::dashboard {

// Keeps the last `max` bytes written; safe from any thread.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  // Keeps the end of `data`; always takes all of it.
  size_t Write(std::string_view data);
  [[nodiscard]] std::string String() const;

 private:
  mutable std::mutex mutex_;
  size_t max_;
  std::string buf_;
};

}  // namespace velm::dashboard
