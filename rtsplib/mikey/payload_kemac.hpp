// The key data transport payload KEMAC of MIKEY (RFC 3830 section 6.2). Only
// the NULL encryption and NULL MAC algorithms are read: the key travels in
// the clear inside a message that only TLS-protected connections carry.
//
// Wire form, 5 + E bytes (with the NULL MAC): next payload (1), encryption
// algorithm (1), encrypted data length E (2), E bytes holding a chain of key
// data sub-payloads, MAC algorithm (1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/mikey/sub_payload_key_data.hpp"

namespace rivelka::mikey {

enum PayloadKEMACEncrAlg : uint8_t {
  PayloadKEMACEncrAlgNULL = 0,
};

enum PayloadKEMACMacAlg : uint8_t {
  PayloadKEMACMacAlgNULL = 0,
};

struct PayloadKEMAC {
  PayloadKEMACEncrAlg EncrAlg = PayloadKEMACEncrAlgNULL;
  std::vector<SubPayloadKeyData> SubPayloads;
  PayloadKEMACMacAlg MacAlg = PayloadKEMACMacAlgNULL;

  friend bool operator==(const PayloadKEMAC&, const PayloadKEMAC&) = default;

  // Used by `Message`: reads the payload at the start of `buf`; returns the
  // bytes consumed. Fails with "buffer too short", "unsupported encr alg: %v",
  // "detected unread bytes", "unsupported payload type: %v", "unsupported mac
  // alg: %v" or an error of a key data sub-payload.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  [[nodiscard]] size_t MarshalSize() const;
  // Writes everything but the next-payload byte. Fails when the sub-payloads
  // take more than 65535 bytes, or as a sub-payload fails.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace rivelka::mikey
