#include "platform/socket_send.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace velm::platform {

size_t SendNoWait(int socket, std::span<const common::ByteView> bufs) {
  // Only the first n entries are filled and handed to the kernel; the rest
  // is not cleared, as this runs for every send.
  std::array<iovec, 256> iov;
  size_t n = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    if (n == iov.size()) break;
    iov[n].iov_base = const_cast<uint8_t*>(b.data());
    iov[n].iov_len = b.size();
    ++n;
  }
  if (n == 0) return 0;
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = n;
  while (true) {
    const ssize_t r = ::sendmsg(socket, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return 0;
  }
}

}  // namespace velm::platform
