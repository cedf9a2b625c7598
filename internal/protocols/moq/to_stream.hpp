// A received Media over QUIC broadcast as a path's stream: the medias of
// its catalog's tracks, and per track a write function that turns a
// received subgroup into a unit of the path's sub-stream.
//
//   auto cell = std::make_shared<moq::SubStreamCell>();
//   auto r = moq::ToStream(remote_catalog, cell);
//   if (!r) return r.error();                      // the catalog is refused whole
//   ... offer a description of r->Medias to the path ...
//   cell->SubStream = answer.SubStream;           // before the first write
//   for each received subgroup, in group order (moq::reorderer):
//     if (auto st = r->Writes.at(sg.Header.TrackAlias)(sg); !st) ...
//
// Tracks, by their "codec" (compared exactly, in this order):
//
//   "av01..."  video AV1        "avc3..."  video H.264 (packetization mode 1)
//   "vp09..."  video VP9        "hev1..."  video H.265
//   "vp8"      video VP8        "opus"     audio Opus with "channels" (0 meaning 2, up to 8)
//   "mp4a..."  audio MPEG-4 audio, AAC LC at "samplerate" (above 0) with "channels" as
//              channel configuration (1 to 7)
//
// Any other codec (avc1, hvc1, flac, the pcm codecs, none) fails with
// "unsupported codec: %s", and a rate or channel count out of range with
// "invalid samplerate: %d" or "invalid channels: %d": a catalog is taken
// whole or not at all. Every format has payload type 96. Track i has the
// alias i + 1, the catalog itself 0.
//
// A write function takes the first object of a subgroup, its Timestamp
// property as the unit's PTS ("timestamp property is required" without
// one), and its payload as the unit's content: the NAL units of a
// length-prefixed H.264 or H.265 access unit and the frames of VP8 and VP9
// as slices of the payload, without a copy; the OBUs of an AV1 bitstream
// (their size fields removed); one Opus packet or MPEG-4 audio access unit.
// Write functions keep no state and may run in several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "internal/protocols/moq/catalog/catalog.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "rtsplib/description/media.hpp"

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::moq {

// Where the write functions find the sub-stream: filled by the caller once
// the path has accepted the description, before any write function runs
// (a subgroup that meets an empty cell is dropped).
struct SubStreamCell {
  stream::SubStream* SubStream = nullptr;  // not owned
};

// Writes the unit of one received subgroup; the subgroup is not kept.
using TrackWriteFunc = std::function<common::Status(const subgroup::SubGroup& sg)>;

struct ReceivedBroadcast {
  // One media of one format per catalog track, in catalog order.
  std::vector<std::shared_ptr<rivelka::description::Media>> Medias;
  // By track alias: track i under i + 1.
  std::unordered_map<uint64_t, TrackWriteFunc> Writes;
};

[[nodiscard]] common::Result<ReceivedBroadcast> ToStream(const catalog::Catalog& c,
                                                         std::shared_ptr<SubStreamCell> cell);

}  // namespace velm::protocols::moq
