// A path's stream as a Media over QUIC broadcast: the catalog, and per
// catalog track a setup function that hooks the track onto a stream reader
// and turns each unit into object payloads with their presentation time.
//
//   auto b = moq::FromStream(*s->OrigDesc);
//   if (!b) return b.error();
//   publish b->Catalog (its JSON as the one object of the track "catalog");
//   stream::Reader r;
//   for each track i the peer subscribes to:
//     b->Setups[i](r, [&](moq::ObjectPayload p, int64_t pts, bool) -> common::Status {
//       return WriteSubGroup(alias_i, group_i++, pts, std::move(p));   // one object each
//     });
//   s->AddReader(r);
//
// Tracks: one per format of a kind below, in description order, named by
// their index ("0", "1", ...), packaging "loc", live; other formats are
// skipped without error (a description of none gives a catalog without
// tracks).
//
//   H.264 "avc3.640028"       length-prefixed NAL units (4 bytes, big-endian)
//   H.265 "hev1.1.6.L93.B0"   the same
//   AV1   "av01.0.04M.08"     the low-overhead bitstream (every OBU with its size)
//   VP9   "vp09.00.10.08"     the frame
//   VP8   "vp8"               the frame
//   Opus  "opus"              one object per packet, each after the durations of those
//                             before it (from their TOC); 48000 Hz
//   MPEG-4 audio "mp4a.40.2"  one object per access unit, each 1024 samples after the one
//                             before; rate, channel configuration and the configuration
//                             in base64 (a format without configuration is skipped)
//   FLAC  "flac"              the frame; rate, channels and STREAMINFO in base64
//                             (a generic format whose rtpmap begins with "flac/")
//   LPCM  "pcm-u8", "pcm-s16", "pcm-s24", "pcm-s32" by bit depth: samples little-endian
//   G.711 "pcm-s16"           samples expanded to 16 bits, little-endian
//
// Codec strings are fixed, whatever the stream's profile or level. Video
// tracks start at their first key frame (H.264: a random-access unit;
// H.265: an IDR or CRA picture; AV1: a sequence header; VP9: a key frame;
// VP8: a key frame), once; units without payload are dropped.
//
// An object payload is a list of pieces over the unit's own buffers (the
// NAL units between their length prefixes, the OBU bodies after rewritten
// headers and sizes, the frames and packets themselves): nothing is copied
// per reader, and only LPCM and G.711 make new sample bytes. A payload that
// would be empty is not written (an empty object is an end-of-group
// marker on the wire).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/protocols/moq/catalog/catalog.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::stream {
class Reader;
}

namespace velm::protocols::moq {

// A stream of which no format can be sent: for a sender that refuses to
// publish a catalog without tracks.
inline constexpr common::ErrorKind ErrNoSupportedCodecs{
    "the stream doesn't contain any supported codec, which are currently H264, H265, AV1, VP9, VP8, Opus, "
    "MPEG-4 Audio, FLAC, LPCM, G711"};

// The payload of one object, in pieces to be sent in order.
using ObjectPayload = std::vector<common::SharedBytes>;

// Writes one object: its payload, presentation time (in the clock rate of
// the track's format: 90000 for video, 48000 for Opus, the sample rate for
// other audio) and whether decoding can start at it (a video key frame as
// the stream found it; every audio object). Called in the reader's task; an
// error ends the reader.
using WriteDataFunc = std::function<common::Status(ObjectPayload payload, int64_t pts, bool random_access)>;

// Registers the unit callback of one catalog track on a reader (before the
// reader is added to its stream). Each call makes a callback of its own,
// with its own key-frame wait.
using SetupTrackFunc = std::function<void(stream::Reader& r, WriteDataFunc write)>;

struct Broadcast {
  catalog::Catalog Catalog;
  // Setups[i] belongs to Catalog.Tracks[i].
  std::vector<SetupTrackFunc> Setups;
};

// The broadcast of a stream, given the description its publisher declared
// (the stream's OrigDesc), which must outlive the setup functions' readers.
// Fails on a FLAC format whose "streaminfo" parameter is missing or does
// not read, and on an MPEG-4 audio configuration that cannot be written.
[[nodiscard]] common::Result<Broadcast> FromStream(const rivelka::description::Session& desc);

}  // namespace velm::protocols::moq
