// Options of sockets that the socket library does not check.
#pragma once

#include "common/error.hpp"

namespace velm::platform {

// Sets the receive buffer (SO_RCVBUF) of the socket with this handle to
// `size` bytes and reads it back. Linux reports twice the size it was given
// (the other half is its bookkeeping, socket(7)), so a read-back of at least
// `size` is success. Fails with "setsockopt: %s" or "getsockopt: %s" (the
// system's text as it writes it), or "unable to set UDP read buffer size to
// %d, got %d, check that the operating system allows that" with the
// requested and the read-back size.
[[nodiscard]] common::Status SetReceiveBuffer(int socket, int size);

}  // namespace velm::platform
