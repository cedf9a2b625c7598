// A message connection: what the track reader and writer speak over, served
// by the server connection, the client connection and the track reader's
// rewindable connection.
#pragma once

#include <cstdint>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtmplib/message/message.hpp"

namespace marvoth {

class Conn {
 public:
  virtual ~Conn() = default;

  // Bytes received and sent on the socket so far, handshake included. Any
  // thread.
  [[nodiscard]] virtual uint64_t BytesReceived() const = 0;
  [[nodiscard]] virtual uint64_t BytesSent() const = 0;

  // The next message (acknowledgements applied, pings answered). One task at
  // a time, on the connection's strand.
  virtual common::Task<common::Result<message::Message>> Read() = 0;

  // Sends a message; returns once its bytes were handed to the socket. Any
  // task.
  virtual common::Task<common::Status> Write(message::Message m) = 0;
};

}  // namespace marvoth
