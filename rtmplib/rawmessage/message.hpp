// One RTMP message as the chunk layer carries it.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/bytes.hpp"

namespace marvoth::rawmessage {

// The largest message length, and the largest chunk size, accepted on
// reading.
inline constexpr uint32_t maxBodySize = 10 * 1024 * 1024;

struct Message {
  uint8_t ChunkStreamID = 0;  // 2 to 63
  // The wire carries whole milliseconds.
  std::chrono::nanoseconds Timestamp{0};
  uint8_t Type = 0;
  // Big-endian on the wire: message stream 1 is held as 0x01000000.
  uint32_t MessageStreamID = 0;
  // Shared, never changed once built: a received body is a buffer of its
  // own, and a body to send is sent as it is, without a copy.
  common::SharedBytes Body;
  // Bytes that precede Body when it is sent: the header of a record whose
  // payload travels by reference. Always empty on reading.
  common::SharedBytes Head;

  // The length of the message: Head and Body.
  [[nodiscard]] size_t Size() const { return Head.size() + Body.size(); }
  // Head and Body joined.
  [[nodiscard]] common::Bytes Joined() const {
    common::Bytes b(Head.begin(), Head.end());
    b.insert(b.end(), Body.begin(), Body.end());
    return b;
  }

  // Equal when every field but the split between Head and Body is equal.
  friend bool operator==(const Message& a, const Message& b) {
    return a.ChunkStreamID == b.ChunkStreamID && a.Timestamp == b.Timestamp && a.Type == b.Type &&
           a.MessageStreamID == b.MessageStreamID && a.Joined() == b.Joined();
  }
};

}  // namespace marvoth::rawmessage
