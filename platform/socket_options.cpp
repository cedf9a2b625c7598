/*
 * Sets a socket's receive buffer, then reads the size back to learn what the kernel really
 * granted.
 */
#include "platform/socket_options.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

common::Status SetReceiveBuffer(int socket, int size) {
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    return common::Fail(common::Sprintf("setsockopt: %s", SystemText(errno)));
  }
  int got = 0;
  socklen_t len = sizeof(got);
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    return common::Fail(common::Sprintf("getsockopt: %s", SystemText(errno)));
  }
  // Linux cuts a too large request down without an error: with a limit of 212992, asking for
  // 1073741824 reads back 425984 and fails here.
  if (got < size) {
    return common::Fail(common::Sprintf(
        "unable to set UDP read buffer size to %d, got %d, check that the operating system allows that", size, got));
  }
  return common::Ok();
}

}  // namespace velm::platform
