// One elementary stream of an MPEG-TS program: its PID, language and codec.
//
//   auto track = std::make_shared<Track>();
//   track->Codec = std::make_shared<codecs::H264>();   // PID 0: the writer assigns one
//   writer.Tracks.push_back(track);
//
// The writer turns a track into its PMT entry (stream type and descriptors
// by codec, plus an ISO 639 language descriptor when Language is set) and
// keeps per-track state in it; the reader makes tracks from the PMT entries,
// reading ahead to the first PES of the track for codecs whose parameters
// live in the bitstream (AAC in ADTS, AC-3, E-AC-3).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace pelkora::mpegts {

class Writer;
class Reader;
namespace detail {
class RobustDemuxer;
}

class Track {
 public:
  uint16_t PID = 0;
  std::string Language;  // ISO 639-2 three-letter code; empty means none
  std::shared_ptr<codecs::Codec> Codec;

 private:
  friend class Writer;
  friend class Reader;

  // The PMT entry. Errors: "unsupported codec" (no codec, or Unsupported),
  // "invalid language code %q", the metadata descriptor's.
  [[nodiscard]] common::Result<PMTElementaryStream> Marshal() const;

  // Fills PID, Language and Codec from a PMT entry; may read items from dem
  // up to the track's first PES. Errors: those of dem (ErrEOF included),
  // "unable to decode ADTS: %w", "invalid AC-3 frame: %w", "invalid E-AC-3
  // frame: %w", "invalid Opus audio descriptor: %w".
  [[nodiscard]] common::Status Unmarshal(detail::RobustDemuxer& dem, const PMTElementaryStream& es);

  bool isLeading_ = false;   // carries the PCR
  bool mp3Checked_ = false;  // the first MPEG-1 audio frame header was checked
};

}  // namespace pelkora::mpegts
