// RFC 4571 framing, as ICE over TCP uses it (RFC 6544 section 3): a 16-bit
// length before each datagram.
//
//   ice::Framer f;
//   f.Append(bytes_read);
//   while (auto frame = f.Next()) agent.HandlePacket(..., *frame, now);
//   auto wire = ice::Frame(datagram);        // to write
#pragma once

#include <cstddef>
#include <optional>

#include "common/bytes.hpp"

namespace webrtclib::ice {

// The largest datagram a frame carries.
inline constexpr size_t MaxFrame = 65535;

// The frame of a datagram (at most MaxFrame bytes).
[[nodiscard]] common::Bytes Frame(common::ByteView datagram);

class Framer {
 public:
  void Append(common::ByteView bytes);
  // The next whole frame's datagram; nothing while more bytes are needed.
  [[nodiscard]] std::optional<common::Bytes> Next();
  // Bytes received and not yet taken as frames.
  [[nodiscard]] size_t Buffered() const noexcept { return buf_.size() - start_; }

 private:
  common::Bytes buf_;
  size_t start_ = 0;
};

}  // namespace webrtclib::ice
