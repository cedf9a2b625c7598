/*
 * Converts between the wire bytes of a DCEP message and the `Message` variant, with no state kept
 * between calls. `Parse` picks the message by its first byte and checks sizes before it reads
 * further; `Marshal` writes the same layout back, numbers in big-endian order. Parsed strings are
 * copies, so a result outlives its input buffer.
 */
#include "webrtclib/sctp/dcep.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace webrtclib::sctp::dcep {
namespace {

// Message type, channel type, priority (2), reliability parameter (4) and two lengths (2 each):
// the label starts at offset 12.
constexpr size_t kOpenHeader = 12;
constexpr size_t kMaxString = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The enum has a fixed underlying type, so casting an arbitrary byte is well defined and unlisted
// values fall through to false.
bool KnownType(uint8_t t) {
  switch (static_cast<ChannelType>(t)) {
    case ChannelType::Reliable:
    case ChannelType::PartialReliableRexmit:
    case ChannelType::PartialReliableTimed:
    case ChannelType::ReliableUnordered:
    case ChannelType::PartialReliableRexmitUnordered:
    case ChannelType::PartialReliableTimedUnordered: return true;
  }
  return false;
}

}  // namespace

common::Result<Message> Parse(common::ByteView data) {
  if (data.empty()) return common::Fail("empty DCEP message");
  switch (data[0]) {
    case MessageTypeAck:
      if (data.size() != 1) return common::Fail(common::Sprintf("DATA_CHANNEL_ACK of %d bytes", data.size()));
      return Ack{};
    case MessageTypeOpen: {
      if (data.size() < kOpenHeader) return common::Fail("DATA_CHANNEL_OPEN too short");
      const uint8_t* p = data.data();
      if (!KnownType(p[1])) return common::Fail(common::Sprintf("unknown channel type %d", p[1]));
      const size_t label = Get16(p + 8);
      const size_t protocol = Get16(p + 10);
      // Must precede the copies below, which trust both lengths. The sum is a size_t and cannot
      // wrap at 16 bits: a 3-byte label without protocol needs exactly 15 bytes.
      if (kOpenHeader + label + protocol != data.size()) {
        return common::Fail("DATA_CHANNEL_OPEN lengths do not match its size");
      }
      Open o;
      o.Type = static_cast<ChannelType>(p[1]);
      o.Priority = Get16(p + 2);
      o.ReliabilityParameter = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                               static_cast<uint32_t>(p[6]) << 8 | p[7];
      // Copied by length, so zero bytes inside a label or protocol are kept.
      o.Label.assign(reinterpret_cast<const char*>(p + kOpenHeader), label);
      o.Protocol.assign(reinterpret_cast<const char*>(p + kOpenHeader + label), protocol);
      return o;
    }
    default: return common::Fail(common::Sprintf("unknown DCEP message type %d", data[0]));
  }
}

common::Bytes Marshal(const Message& m) {
  if (std::holds_alternative<Ack>(m)) return {MessageTypeAck};
  const Open& o = std::get<Open>(m);
  // The cut length serves both the header field and the copy below, which must agree: a 70000-byte
  // label uncut would be announced as 4464.
  const size_t label = std::min(o.Label.size(), kMaxString);
  const size_t protocol = std::min(o.Protocol.size(), kMaxString);
  common::Bytes b = {MessageTypeOpen,
                     static_cast<uint8_t>(o.Type),
                     static_cast<uint8_t>(o.Priority >> 8),
                     static_cast<uint8_t>(o.Priority),
                     static_cast<uint8_t>(o.ReliabilityParameter >> 24),
                     static_cast<uint8_t>(o.ReliabilityParameter >> 16),
                     static_cast<uint8_t>(o.ReliabilityParameter >> 8),
                     static_cast<uint8_t>(o.ReliabilityParameter),
                     static_cast<uint8_t>(label >> 8),
                     static_cast<uint8_t>(label),
                     static_cast<uint8_t>(protocol >> 8),
                     static_cast<uint8_t>(protocol)};
  b.insert(b.end(), o.Label.begin(), o.Label.begin() + static_cast<ptrdiff_t>(label));
  b.insert(b.end(), o.Protocol.begin(), o.Protocol.begin() + static_cast<ptrdiff_t>(protocol));
  return b;
}

}  // namespace webrtclib::sctp::dcep
