// MIKEY messages (RFC 3830) as SRTP key transport of RTSPS peers.
//
// The subset read and written is the pre-shared-key initiation message whose
// key travels in a KEMAC payload with NULL encryption and NULL MAC: a common
// header (header.hpp) followed by a chain of T, RAND, SP and KEMAC payloads.
// Messages travel as the SDP attribute "a=key-mgmt:mikey <base64>" (RFC 4567)
// and in the RTSP "KeyMgmt" header. What a sender puts into a message and what
// a receiver requires of it is decided where SRTP contexts are made; this is
// the wire format only.
//
//   mikey::Message m;
//   if (auto ok = m.Unmarshal(bytes); !ok) ...  // discard m
//   auto bytes = m.Marshal();                    // Result<Bytes>
//
// Read byte fields (keys, SPI, RAND, parameter values) are copies: the
// message does not refer to the input.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/mikey/header.hpp"
#include "rtsplib/mikey/payload_kemac.hpp"
#include "rtsplib/mikey/payload_rand.hpp"
#include "rtsplib/mikey/payload_sp.hpp"
#include "rtsplib/mikey/payload_t.hpp"

namespace rivelka::mikey {

using Payload = std::variant<PayloadKEMAC, PayloadT, PayloadSP, PayloadRAND>;

struct Message {
  mikey::Header Header;
  std::vector<Payload> Payloads;  // in wire order

  friend bool operator==(const Message&, const Message&) = default;

  // Reads a whole message. Fails with an error of the header, "unsupported
  // payload type: %d", "unable to parse payload %d: %w" (the payload's code
  // and error) or "detected %d unparsed bytes" (bytes after the last payload,
  // when more than one remains and the first is not 0). After a failure the
  // message holds what was read so far and is discarded by the caller.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const;
  // Writes the message into `buf` of at least `MarshalSize()` bytes; returns
  // the bytes written. Version, types and algorithms are written as they
  // stand; fails only when a count or length does not fit its field.
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;
};

}  // namespace rivelka::mikey
