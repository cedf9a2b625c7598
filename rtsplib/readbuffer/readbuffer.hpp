// The receive buffer of UDP sockets.
//
// Every UDP socket that the system opens with a configured read-buffer size
// goes through `SetReadBuffer` right after opening and before any read; the
// caller closes the socket when it fails:
//
//   if (auto ok = readbuffer::SetReadBuffer(socket, conf.UDPReadBufferSize); !ok) ...
//
// The size is checked, not just requested: an operating system that grants
// less (Linux caps it at net.core.rmem_max) fails the call, so that a
// setting that cannot take effect is reported instead of silently losing
// packets.
#pragma once

#include "common/error.hpp"

namespace rivelka::readbuffer {

// Sets SO_RCVBUF of the socket with this handle to `size` bytes and reads it
// back. Linux reports twice the size it was given (the other half is its
// bookkeeping, socket(7)), so a read-back of at least `size` is success.
// Fails with the socket layer's error, or "unable to set UDP read buffer
// size to %d, got %d, check that the operating system allows that" with the
// requested and the read-back size.
[[nodiscard]] common::Status SetReadBufferRaw(int fd, int size);

// The same for any socket that gives its handle: an Asio socket
// (native_handle) or a multicast::Conn (NativeHandle).
template <typename Socket>
[[nodiscard]] common::Status SetReadBuffer(Socket& socket, int size) {
  if constexpr (requires { socket.NativeHandle(); }) {
    return SetReadBufferRaw(socket.NativeHandle(), size);
  } else {
    return SetReadBufferRaw(socket.native_handle(), size);
  }
}

}  // namespace rivelka::readbuffer
