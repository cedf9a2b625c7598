// What a WebRTC peer sends, fed into a path: the WHIP session of a
// publisher and the WHEP source call it once the connection has gathered
// its inbound tracks, and before reading starts:
//
//   stream::SubStream* sub = nullptr;               // read by every packet
//   auto medias = webrtc::ToStream(pc, path_conf, &sub, *this);
//   if (!medias) return medias.error();
//   ... attach to the path with the medias (RTP packets in use, NTP replaced
//   ... unless useAbsoluteTimestamp), then:
//   sub = &path_sub_stream;
//   pc.StartReading();
//
// One media per track, in the connection's order, with the format its codec
// names (the MIME type without regard to case). Every received packet
// becomes a unit that carries it, unchanged but for the format's payload
// type, as its one RTP packet (the stream decodes the payload): the
// presentation time from one time decoder shared by the tracks, and with
// `useAbsoluteTimestamp` the absolute time from the peer's sender reports.
// Until a track's first report its packets are dropped, and counted: once a
// second the connection's count is logged at warning level.
#pragma once

#include <memory>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/path.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/description/media.hpp"

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::webrtc {

class PeerConnection;

// The connection has no track.
inline constexpr common::ErrorKind errNoSupportedCodecsTo{
    "the stream doesn't contain any supported codec, which are currently AV1, VP9, VP8, H265, H264, Opus, G722, "
    "G711, LPCM"};

// Maps the inbound tracks of `pc` to medias and sets their callbacks, which
// write into `*sub_stream` (not owned; set before pc.StartReading and kept
// while the connection reads). Fails with "unsupported codec: %+v" (the
// codec as a record) or errNoSupportedCodecsTo.
[[nodiscard]] common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(
    PeerConnection& pc, const conf::Path& path, stream::SubStream* const* sub_stream, logger::Writer& log);

}  // namespace velm::protocols::webrtc
