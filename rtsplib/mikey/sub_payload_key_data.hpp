// The key data sub-payload of a KEMAC payload (RFC 3830 section 6.13): one
// traffic-encrypting key, optionally with its SPI (the SRTP MKI).
//
// Wire form, 4 + K bytes, or 5 + K + S with an SPI:
//
//   0  next payload (20 when another key data sub-payload follows, else 0)
//   1  type (high 4 bits), KV (low 4 bits)
//   2  key data length K (2)     4  key data (K)
//   with KV = 1: SPI length S (1), SPI (S)
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::mikey {

enum SubPayloadKeyDataType : uint8_t {
  SubPayloadKeyDataTypeTEK = 2,  // traffic-encrypting key
};

enum SubPayloadKeyDataKV : uint8_t {
  SubPayloadKeyDataKVNull = 0,  // no key validity data
  SubPayloadKeyDataKVSPI = 1,   // key validity data is an SPI (MKI)
};

struct SubPayloadKeyData {
  SubPayloadKeyDataType Type = SubPayloadKeyDataTypeTEK;  // 4 bits on the wire
  SubPayloadKeyDataKV KV = SubPayloadKeyDataKVNull;       // 4 bits on the wire
  common::Bytes KeyData;
  common::Bytes SPI;  // written only with KV = 1

  friend bool operator==(const SubPayloadKeyData&, const SubPayloadKeyData&) = default;

  // Used by `PayloadKEMAC`. Reads the sub-payload at the start of `buf` (its
  // next-payload byte first); returns the bytes consumed. Fails with "buffer
  // too short", "unsupported key type: %v" or "unsupported KV: %v".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  [[nodiscard]] size_t MarshalSize() const;
  // Writes everything but the next-payload byte into `buf` of `MarshalSize()`
  // bytes. Fails when the key is longer than 65535 bytes or the SPI longer
  // than 255.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace rivelka::mikey
