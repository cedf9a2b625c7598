// RTCP goodbye, BYE (RFC 3550 section 6.6): sources that leave the session,
// with an optional reason.
//
//    0                   1                   2                   3
//   |V=2|P|    SC   |   PT=BYE=203  |             length            |
//   |                           SSRC/CSRC                           |
//   :                              ...                              :
//   |     length    |               reason for leaving            ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

struct Goodbye {
  std::vector<uint32_t> Sources;  // at most 31
  std::string Reason;             // at most 255 bytes; empty means none

  // Reads exactly one whole packet (header included).
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

}  // namespace rivelka::rtcp
