// The timestamp payload T of MIKEY (RFC 3830 section 6.6), against replays.
//
// Wire form, 10 bytes: next payload (1), timestamp type (1), timestamp
// value (8; type 0 is a 64-bit NTP-UTC timestamp, RFC 5905 section 6).
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::mikey {

struct PayloadT {
  uint8_t TSType = 0;  // only 0, NTP-UTC, is read
  uint64_t TSValue = 0;

  friend bool operator==(const PayloadT&, const PayloadT&) = default;

  // Used by `Message`: reads the payload at the start of `buf`; returns the
  // bytes consumed. Fails with "buffer too short" or "unsupported TSType: %v".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  [[nodiscard]] size_t MarshalSize() const { return 10; }
  // Writes everything but the next-payload byte.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace rivelka::mikey
