// The tolerant SDP reader.
//
// Cameras, encoders and RTSP peers write session descriptions (RFC 8866)
// with faults that a strict reader rejects. `Unmarshal` reads SDP text into
// an `sdp::SessionDescription` and accepts a fixed set of such faults as if
// the lines were correct:
//
//   - CR anywhere is dropped; lines end at LF; empty lines are skipped; "v="
//     is optional and no line is mandatory;
//   - o= with "IN IPV4", "IP IP4" or "IP IP6", a missing address type or
//     address, "-0" for "- 0", fractional or negative versions, hexadecimal
//     session ids, ids beyond 64 bits (taken modulo 2^64), a missing user or id;
//   - c= "IN" alone (no connection), "IN <address>" without address type, a
//     lower-case network type, "IN IPV4", a repeated "c=" prefix, and at media
//     level the "SM ..." values of some encoders (ignored);
//   - t= "now-"; m= ports up to 65536;
//
// Any other fault fails the whole reading with the first error; no record is
// returned half filled. The reader keeps no state between calls.
#pragma once

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace rivelka::sdpunmarshaler {

// Reads SDP text. Fails with "invalid line: (%s)", "invalid key: %c",
// "invalid version", the reader's "sdp: invalid syntax", "sdp: invalid
// numeric value", "sdp: invalid value" or "sdp: invalid port value" followed
// by the offending text in back-quotes, or the URL parser's error of a u=
// line.
[[nodiscard]] common::Result<sdp::SessionDescription> Unmarshal(common::ByteView text);

}  // namespace rivelka::sdpunmarshaler
