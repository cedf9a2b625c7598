// The Data Channel Establishment Protocol (RFC 8832): the two messages that
// open a data channel on an SCTP stream, sent with the payload protocol
// identifier 50.
//
//   DATA_CHANNEL_OPEN (section 5.1)
//     0      1      2      3
//    +------+------+------+------+
//    | 0x03 | type | priority    |
//    +------+------+------+------+
//    | reliability parameter     |
//    +------+------+------+------+
//    | label length| proto length|
//    +------+------+------+------+
//    | label ... | protocol ...  |
//
//   DATA_CHANNEL_ACK (section 5.2): the single byte 0x02.
//
//   auto msg = dcep::Parse(payload);   // a peer's message: every length checked
//   common::Bytes open = dcep::Marshal(dcep::Open{...});
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace webrtclib::sctp::dcep {

inline constexpr uint8_t MessageTypeAck = 0x02;
inline constexpr uint8_t MessageTypeOpen = 0x03;

// Channel types (section 5.1); the high bit makes delivery unordered.
enum class ChannelType : uint8_t {
  Reliable = 0x00,
  PartialReliableRexmit = 0x01,
  PartialReliableTimed = 0x02,
  ReliableUnordered = 0x80,
  PartialReliableRexmitUnordered = 0x81,
  PartialReliableTimedUnordered = 0x82,
};

[[nodiscard]] constexpr bool Unordered(ChannelType t) { return (static_cast<uint8_t>(t) & 0x80) != 0; }

struct Open {
  ChannelType Type = ChannelType::Reliable;
  uint16_t Priority = 0;
  // Retransmissions (rexmit types) or milliseconds (timed types); 0 and
  // unused for reliable channels.
  uint32_t ReliabilityParameter = 0;
  std::string Label;
  std::string Protocol;

  friend bool operator==(const Open&, const Open&) = default;
};

struct Ack {
  friend bool operator==(const Ack&, const Ack&) = default;
};

using Message = std::variant<Open, Ack>;

// Reads one message. Fails with "empty DCEP message", "unknown DCEP message
// type %d", "DATA_CHANNEL_ACK of %d bytes", "DATA_CHANNEL_OPEN too short",
// "unknown channel type %d" or "DATA_CHANNEL_OPEN lengths do not match its
// size" (the label and protocol must fill the message exactly).
[[nodiscard]] common::Result<Message> Parse(common::ByteView data);

// The message's bytes. Label and protocol are cut to 65535 bytes each.
[[nodiscard]] common::Bytes Marshal(const Message& m);

}  // namespace webrtclib::sctp::dcep
