// Blocking waits for a descriptor to become readable that another thread can
// cut short, for readers that run on a thread of their own (the UDP and
// Unix-socket listeners): a wake descriptor carries the interruption.
//
//   auto wake = platform::NewWakeFD();               // once
//   // reading thread:
//   auto end = platform::WaitReadable(fd, *wake, deadline, ErrDeadlineExceeded);
//   if (end && *end == platform::WaitEnd::Woken) { /* look at the new state */ }
//   // any other thread:
//   platform::Wake(*wake);
#pragma once

#include <optional>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace velm::platform {

// A new wake descriptor (non-blocking, closed on exec); the caller closes
// it. Fails with "eventfd: <the system's text>".
[[nodiscard]] common::Result<int> NewWakeFD();

// Signals `wake`: the wait that uses it, or the next one, ends Woken.
void Wake(int wake);

enum class WaitEnd { Readable, Woken };

// Waits until `fd` is readable (or has an error or hang-up to report) or
// `wake` was signalled (the signal is then taken), at most until
// `deadline`. Fails with `on_deadline` once the deadline has passed, and
// with "poll: <the system's text>" when the wait itself fails.
[[nodiscard]] common::Result<WaitEnd> WaitReadable(int fd, int wake, std::optional<common::SteadyTime> deadline,
                                                   const common::ErrorKind& on_deadline);

}  // namespace velm::platform
