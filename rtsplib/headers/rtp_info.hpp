// The RTSP "RTP-Info" header (RFC 2326 section 12.33), written by a server
// in its PLAY response: for each stream, its URL and the sequence number and
// RTP timestamp of its first packet.
//
//   url=rtsp://h/p/trackID=0;seq=1;rtptime=2,url=rtsp://h/p/trackID=1
//
// Only written: the library never reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

struct RTPInfoEntry {
  std::string URL;
  std::optional<uint16_t> SequenceNumber;
  std::optional<uint32_t> Timestamp;

  friend bool operator==(const RTPInfoEntry&, const RTPInfoEntry&) = default;
};

struct RTPInfo : std::vector<RTPInfoEntry> {
  using std::vector<RTPInfoEntry>::vector;

  [[nodiscard]] base::HeaderValue Marshal() const;
};

}  // namespace rivelka::headers
