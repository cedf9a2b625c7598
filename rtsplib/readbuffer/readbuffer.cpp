#include "rtsplib/readbuffer/readbuffer.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"

namespace rivelka::readbuffer {

common::Status SetReadBufferRaw(int fd, int size) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
    return common::Fail(common::Sprintf("setsockopt: %s", std::strerror(errno)));
  }
  int got = 0;
  socklen_t len = sizeof(got);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) {
    return common::Fail(common::Sprintf("getsockopt: %s", std::strerror(errno)));
  }
  if (got < size) {
    return common::Fail(common::Sprintf(
        "unable to set UDP read buffer size to %d, got %d, check that the operating system allows that", size, got));
  }
  return common::Ok();
}

}  // namespace rivelka::readbuffer
