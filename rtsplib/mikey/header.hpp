// The common header of a MIKEY message (RFC 3830 section 6.1), restricted to
// what SRTP key transport with a pre-shared key uses: version 1, data type
// "initiator's pre-shared key message", no verification message, the MIKEY-1
// pseudo-random function and an SRTP-ID map of the streams' SSRCs with their
// rollover counters.
//
// Wire form, 10 + 9·N bytes, big-endian:
//
//   0  version            1  data type          2  next payload
//   3  V (bit 7), PRF function (bits 6..0)      4  CSB ID (4)
//   8  N, number of CS ID map entries           9  CS ID map type
//   10 + 9i: entry i: policy number (1), SSRC (4), ROC (4)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::mikey {

enum DataType : uint8_t {
  DataTypeInitiatorPSK = 0,  // pre-shared-key initiation
};

enum CSIDMapType : uint8_t {
  CSIDMapTypeSRTPID = 0,  // SRTP-ID map (RFC 3830 section 6.1.1)
};

// One entry of the SRTP-ID map: the crypto session of one SSRC.
struct SRTPIDEntry {
  uint8_t PolicyNo = 0;
  uint32_t SSRC = 0;
  uint32_t ROC = 0;

  friend bool operator==(const SRTPIDEntry&, const SRTPIDEntry&) = default;
};

struct Header {
  uint8_t Version = 0;
  mikey::DataType DataType = DataTypeInitiatorPSK;
  bool V = false;  // verification message requested
  uint8_t PRFFunc = 0;  // 7 bits on the wire
  uint32_t CSBID = 0;
  mikey::CSIDMapType CSIDMapType = CSIDMapTypeSRTPID;
  std::vector<SRTPIDEntry> CSIDMapInfo;

  friend bool operator==(const Header&, const Header&) = default;

  // Used by `Message`. Reads the header from the start of `buf`; returns its
  // length and sets `next_payload` to the code of the first payload. Fails
  // with "header too short", "unsupported version: %v", "unsupported data
  // type: %v", "unsupported V: %v", "unsupported PRFFunc: %v" or "unsupported
  // map type: %d".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf, uint8_t& next_payload);
  [[nodiscard]] size_t MarshalSize() const { return 10 + 9 * CSIDMapInfo.size(); }
  // Writes the header with `next_payload`; `buf` holds `MarshalSize()` bytes.
  // Fails when the map has more than 255 entries.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf, uint8_t next_payload) const;
};

}  // namespace rivelka::mikey
