/*
 * Waits in poll on two descriptors at once, the caller's and an eventfd that other threads write
 * to. The deadline is worked out anew on each round, so interrupted or shortened polls do not
 * lengthen the wait.
 */
#include "platform/readable_wait.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

common::Result<int> NewWakeFD() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return common::Fail(common::Error(common::Sprintf("eventfd: %s", ErrnoText(errno))));
  return fd;
}

void Wake(int wake) {
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof(one));
}

common::Result<WaitEnd> WaitReadable(int fd, int wake, std::optional<common::SteadyTime> deadline,
                                     const common::ErrorKind& on_deadline) {
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto now = common::SteadyClock().Now();
      if (now >= *deadline) return common::Fail(on_deadline);
      // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop
      // spin until the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int rc = poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Error(common::Sprintf("poll: %s", ErrnoText(errno))));
    }
    // Looked at before fd, so steady incoming data cannot hold back a wake. The read sets the
    // counter to 0, merging several signals into one.
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t v = 0;
      (void)!read(wake, &v, sizeof(v));
      return WaitEnd::Woken;
    }
    if (fds[0].revents != 0) return WaitEnd::Readable;
  }
}

}  // namespace velm::platform
