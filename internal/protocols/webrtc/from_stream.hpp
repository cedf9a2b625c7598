// A path's stream as the media a WebRTC peer receives: at most one video
// track, at most one audio track and a "KLV" data channel.
//
// The WHEP session that serves a reader and the WHIP destination call it
// before starting their publishing peer connection; it appends the records
// to the connection's lists and registers one callback per chosen format on
// the reader, which the caller adds to the stream once connected:
//
//   stream::Reader r;
//   r.Parent = this;                        // "skipping track %d (%s)" goes here
//   if (auto st = webrtc::FromStream(*s->OrigDesc, r, pc); !st) return st;
//   if (auto st = pc.Start(); !st) ...      // binds the records (setup)
//   ... connected ...
//   s->AddReader(r);
//
// What goes out:
//
//   video   the first kind found of AV1, VP9, VP8, H.265, H.264 (in this order,
//           each searched over all medias), packetised again at 1,188 payload
//           bytes; every packet leaves with the RTP timestamp the stream gave
//           the unit and an absolute time from the unit's. H.264 and H.265
//           streams with B-frames (a PTS lower than the one before) end the
//           reader; H.264 loses the user-data SEI messages that some drones
//           write (they upset browsers' decoders).
//   audio   the first kind found of Opus, G.722, G.711, LPCM: Opus and 8 kHz
//           G.711 go as the stream's own packets with running timestamps
//           (a jump beyond half a second, 24000 ticks for Opus, re-anchors
//           them); G.722 goes as it is; G.711 at 16, 32 or 48 kHz is expanded
//           to 16-bit linear, and 16-bit LPCM packetised again ("audio/L16").
//   KLV     each unit as one message on the data channel.
//
// The stream's packets keep their payload bytes: only headers are copied.
// Video is packetised once for all the WebRTC readers of a format (VP9 once
// per reader, whose picture IDs run per packetiser): the first reader that
// comes to a unit packetises it, the others send the same packets with
// their own sequence numbers, so that a reader's cost per unit is the
// packets' headers and its SRTP, which runs on the reader's own thread of
// the pool (readers are not `NeverBlocks`).
// Formats left out are logged at warning level through the reader's Parent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "internal/protocols/webrtc/outbound_track.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::stream {
class Reader;
}

namespace velm::protocols::webrtc {

class PeerConnection;

// Nothing of the stream can be sent.
inline constexpr common::ErrorKind errNoSupportedCodecsFrom{
    "the stream doesn't contain any supported codec, which are currently AV1, VP9, VP8, H265, H264, Opus, G722, "
    "G711, LPCM"};

// The fmtp line of multichannel Opus with 3 to 8 channels; empty for other
// counts.
[[nodiscard]] const std::string& multichannelOpusSDP(int channels);

// Chooses the tracks of `desc` (the stream's OrigDesc, which must outlive
// the reader), appends them to `pc.OutboundTracks` (video first) and
// `pc.OutboundDataChannels`, and registers their callbacks on `reader`
// (before AddReader, before pc.Start). Fails with errNoSupportedCodecsFrom,
// with "unsupported channel count: %d", "unsupported clock rate: %d" or
// "unsupported LPCM bit depth: %d" for an audio format it cannot carry (the
// video track already appended stays: the caller drops the connection), or
// with a packetiser's initialisation error.
[[nodiscard]] common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& reader,
                                        PeerConnection& pc);

// The same into two lists (the WHIP destination hands them to its client).
[[nodiscard]] common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& reader,
                                        std::vector<std::shared_ptr<OutboundTrack>>& tracks,
                                        std::vector<std::shared_ptr<OutboundDataChannel>>& channels);

}  // namespace velm::protocols::webrtc
