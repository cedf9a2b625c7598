// Reading of RTCP compound packets from peers, tolerant of one common fault.
//
// Some peers end the single chunk of a source description (SDES) packet at
// the end of the packet, without the null item that must end its item list
// (RFC 3550 section 6.5). `Unmarshal` reads the input with the strict
// compound reader of rtcp and, when that fails, reads it again accepting such
// SDES packets; when both fail it returns the strict reader's error.
#pragma once

#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/packet.hpp"

namespace rivelka::rtcpunmarshaler {

[[nodiscard]] common::Result<std::vector<rtcp::Packet>> Unmarshal(common::ByteView buf);

}  // namespace rivelka::rtcpunmarshaler
