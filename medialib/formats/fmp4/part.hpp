// Fragments of fragmented MP4 (ISO/IEC 14496-12 section 8.8): one movie
// fragment box (moof) and its media data box (mdat) holding the samples of
// one or more tracks.
//
// `Part::Marshal` writes one fragment; `Parts::Unmarshal` reads every fragment
// of a byte string (an fMP4 segment, or the whole of a file after its init
// segment) into a list of parts.
//
//   fmp4::Part part;
//   part.SequenceNumber = n;
//   part.Tracks.resize(1);
//   part.Tracks[0].ID = 1;
//   part.Tracks[0].BaseTime = first_dts;      // in the track's timescale
//   part.Tracks[0].Samples = samples;
//   seekablebuffer::Buffer buf;
//   if (auto ok = part.Marshal(buf); !ok) { ... }
//
//   fmp4::Parts parts;
//   if (auto ok = parts.Unmarshal(common::SharedBytes(std::move(segment))); !ok) { ... }
//
// Data offsets are written and read relative to the first byte of the moof
// (default-base-is-moof); a tfhd's base_data_offset is not used. A sample's
// fields come from its trun entry, else from the tfhd's defaults, and a
// trun's first_sample_flags stands for the flags of its first sample when
// the entries carry none. Reading copies no sample data: the payloads share
// the segment's buffer.
//
// Hostile input: a track run may announce at most `MaxSamplesPerTrun`
// samples; every sample must lie inside the segment, and all samples together
// may not claim more bytes than the segment has, so that samples cannot
// multiply by pointing many runs at the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/formats/fmp4/sample.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::fmp4 {

// The most samples that one track run may announce.
inline constexpr uint32_t MaxSamplesPerTrun = 19200;

// The samples of one track in one fragment (a traf).
struct PartTrack {
  int ID = 0;             // track ID of the init segment's track
  uint64_t BaseTime = 0;  // decode time of the first sample, in the track's timescale
  std::vector<Sample> Samples;  // in decode order
};

struct Part {
  uint32_t SequenceNumber = 0;
  // One traf each, in order; their samples share the fragment's mdat in the
  // same order.
  std::vector<PartTrack> Tracks;

  // Writes the moof and the mdat from the sink's current position. The sink
  // must let the writer seek back into what it wrote (box sizes and data
  // offsets are patched). Each payload is copied once, into the sink. Errors
  // of the sink and of the box writer, and "part is too big" when the data
  // offsets would not fit their 32-bit fields; after an error the sink holds
  // a partial fragment, to be discarded.
  [[nodiscard]] common::Status Marshal(mp4::WriteSeeker& w) const;
};

// A list of fragments.
class Parts : public std::vector<Part> {
 public:
  using std::vector<Part>::vector;

  // Reads every fragment of byts and appends one part per moof; boxes around
  // them (ftyp, moov, styp, sidx, ...) are skipped. Errors: "unexpected
  // moof", "unexpected mfhd", "unexpected traf", "unexpected tfhd",
  // "unexpected tfdt", "unexpected trun", "unexpected mdat", "parse error"
  // (a traf without tfhd or tfdt), "sample count (%d) exceeds maximum (%d)",
  // "unsupported flags" (a run without data offset), "invalid data_offset /
  // moof_offset", "invalid sample size", "decode error" (a moof without its
  // mdat) and the box walker's. After an error the parts read so far stay
  // in the list, and the caller drops the whole segment.
  [[nodiscard]] common::Status Unmarshal(const common::SharedBytes& byts);
};

}  // namespace pelkora::fmp4
