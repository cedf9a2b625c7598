// The RAND payload of MIKEY (RFC 3830 section 6.11): random bytes that the
// key derivation of the crypto sessions takes in.
//
// Wire form, 2 + L bytes: next payload (1), RAND length L (1; at least 16
// bytes, RFC 3830 section 4.1.1), RAND (L).
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::mikey {

struct PayloadRAND {
  common::Bytes Data;

  friend bool operator==(const PayloadRAND&, const PayloadRAND&) = default;

  // Used by `Message`: reads the payload at the start of `buf`; returns the
  // bytes consumed. Fails with "buffer too short" or "invalid data len: %v".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  [[nodiscard]] size_t MarshalSize() const { return 2 + Data.size(); }
  // Writes everything but the next-payload byte. Fails when the data is
  // longer than 255 bytes.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace rivelka::mikey
