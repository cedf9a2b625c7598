// Where validation sends its notices.
//
// Validation maps deprecated keys onto their successors and fills a few
// defaults; each such step is told to the operator as one warning. The
// receiver is a plain function that gets the finished message, so that any
// log can take it:
//
//   c.Validate([&](std::string_view msg) { log.Log(logger::Warn, "%s", msg); });
//   c.Validate(nullptr);   // the same checks, notices dropped
#pragma once

#include <functional>
#include <string_view>

namespace velm::conf {

// Receives one warning per call; an empty function drops them.
using WarnFunc = std::function<void(std::string_view message)>;

// Calls the receiver when there is one.
inline void Warn(const WarnFunc& w, std::string_view message) {
  if (w) w(message);
}

}  // namespace velm::conf
