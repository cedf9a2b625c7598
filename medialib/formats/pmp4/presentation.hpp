// Progressive (non-fragmented) MP4 files: one ftyp, one moov that describes
// every sample of every track, and one mdat that holds all payloads
// (ISO/IEC 14496-12).
//
// A `Presentation` lists its tracks, and each track its samples in decode
// order. A sample carries no payload, only its size and a loader that yields
// the payload when asked, so that a file of any length is written or played
// with memory for one payload at a time.
//
// Writing: the playback server gathers the tracks with loaders that read its
// recorded segments and marshals the presentation straight into a response:
//
//   pmp4::Presentation p;
//   p.Tracks.push_back(pmp4::Track{1, 90000, 0, mp4::codecs::H264{sps, pps}, samples});
//   auto ok = p.Marshal(sink);   // ftyp, moov, then the mdat, loaders called in mdat order
//
// Reading: the samples of a file get loaders that seek the source and read
// the payload; nothing but the header is read by `Unmarshal`:
//
//   MyFile src(path);                // an mp4::ReadSeeker, kept open while loading
//   pmp4::Presentation p;
//   if (auto ok = p.Unmarshal(src); !ok) return ok;
//   for (auto& s : p.Tracks[0].Samples) auto payload = s.GetPayload();
//
// Time: every duration and offset of a track is in its `TimeScale`. The
// decode time of sample k is `TimeOffset` plus the durations of the samples
// before it; its presentation time adds its `PTSOffset`. The writer expresses
// this with the track's edit list: an empty edit up to the first presented
// sample when that comes after the start of the presentation, and the
// media from that sample on (or, for a track whose first samples precede
// the start, from media time -TimeOffset), until the last presented sample
// ends. A late track's delay is also counted into its media duration, where
// the reader finds it exactly; files of other writers give it by their
// empty edits.
//
// Neither a Presentation nor its loaders are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::pmp4 {

// Limits of the reader against hostile files: samples and chunks of one
// track, and samples of the whole presentation (every sample costs memory
// for its record and its loader).
inline constexpr uint32_t MaxSamples = 5184000;
inline constexpr uint32_t MaxChunks = 5184000;
inline constexpr uint64_t MaxPresentationSamples = 2 * uint64_t{MaxSamples};

// Yields the payload of a sample: exactly PayloadSize bytes, or an error.
using PayloadLoader = std::function<common::Result<common::SharedBytes>()>;

struct Sample {
  uint32_t Duration = 0;  // decode duration
  int32_t PTSOffset = 0;  // presentation time minus decode time
  bool IsNonSyncSample = false;
  uint32_t PayloadSize = 0;
  PayloadLoader GetPayload;
};

struct Track {
  int ID = 0;
  uint32_t TimeScale = 0;  // units per second; must not be 0
  // Decode time of the first sample relative to the start of the
  // presentation: positive when the track starts later, negative when its
  // first samples precede the start (encoder delay, audio priming).
  int32_t TimeOffset = 0;
  mp4::codecs::Codec Codec;
  std::vector<Sample> Samples;  // in decode order
};

struct Presentation {
  std::vector<Track> Tracks;  // in the order in which they are written

  // Writes ftyp, moov and mdat to the sink. The header is built in memory and
  // written in one piece, then every payload is loaded and written at once,
  // interleaving the tracks by decode time. Errors of the codec records, of
  // the sink and of the loaders are returned unchanged at the first
  // occurrence; a track with TimeScale 0 fails with "invalid timescale", a
  // sample without loader fails, and so does a loader that yields another
  // byte count than PayloadSize.
  // Nothing reaches the sink when the header fails; after a failing loader
  // the sink holds a truncated mdat. Chunk offsets and the mdat size switch
  // to their 64-bit forms (co64, a 64-bit box size) when the file needs them.
  [[nodiscard]] common::Status Marshal(common::Writer& w) const;

  // Reads the header of a progressive MP4 file (chunk offsets in stco or
  // co64, the mdat before or after the moov) and appends its tracks. Every
  // sample's loader reads from `r`, which must stay open, and whose position
  // is the loaders' to change, for as long as samples are loaded; a loader
  // fails with common::ErrEOF when its payload lies past the end of the
  // source, mp4::ErrUnexpectedEOF when the source ends inside it, or the
  // source's error. Tracks without a supported codec are left out. On error
  // the presentation is to be discarded.
  [[nodiscard]] common::Status Unmarshal(mp4::ReadSeeker& r);
};

}  // namespace pelkora::pmp4
