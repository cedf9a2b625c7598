// The sample entry of a track: from a codec record to the boxes of the
// track's sample description.
//
// `CodecInfo::Fill` checks a codec record and derives what the track header
// and the sample entry need (the frame size, and the parsed parameter set or
// sequence header of H.264, H.265 and AV1); it writes nothing.
// `WriteCodecBoxes` then writes, inside an stsd that the caller has started,
// the sample entry and its configuration box, and leaves the sample entry open
// so that the caller can add boxes (btrt) before ending the entry and the stsd.
//
//   mp4::CodecInfo info;
//   if (auto ok = info.Fill(codec); !ok) return ok;
//   ... w.WriteBoxStart(stsd) ...
//   if (auto ok = mp4::WriteCodecBoxes(w, codec, track_id, info, avg, max); !ok) return ok;
//   w.WriteBox(btrt); w.EndBox(); w.EndBox();
//
// An error after the sample entry was started leaves the output inside an
// unfinished box: callers abandon the whole output on any error.
#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"
#include "medialib/formats/mp4/writer.hpp"

namespace pelkora::mp4 {

struct CodecInfo {
  int frameWidth = 0;   // pixels; 0 for audio
  int frameHeight = 0;  // pixels; 0 for audio
  std::optional<av1::SequenceHeader> av1SeqHeader;  // AV1 only
  std::optional<h265::SPS> spsH265;                 // H265 only
  std::optional<h264::SPS> spsH264;                 // H264 only

  // Checks the record and fills the fields. Errors: "H265 parameters not
  // provided", "unable to parse H265 SPS: %w", "H264 parameters not
  // provided", "unable to parse H264 SPS: %w", "unable to parse AV1 sequence
  // header: %w", "VP9 parameters not provided", "M-JPEG parameters not
  // provided", "MPEG-4 Video config not provided", "MPEG-1/2 Video config not
  // provided". On error the record is left partly filled and is not to be
  // used.
  [[nodiscard]] common::Status Fill(const codecs::Codec& codec);
};

// Writes the sample entry of the codec and its configuration box. The
// preconditions: `info` was filled for the same codec, and the caller has
// started the stsd (entry_count 1). The bitrates go into the esds only; the
// ES_ID of an esds is the low 16 bits of trackID.
[[nodiscard]] common::Status WriteCodecBoxes(Writer& w, const codecs::Codec& codec, int trackID, const CodecInfo& info,
                                             uint32_t avgBitrate, uint32_t maxBitrate);

// The HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1) of the
// parameter sets: profile space, tier, profile, compatibility flags, level
// and the 48 constraint bits (taken from the RBSP) from the parsed SPS, one
// array each of VPS, SPS and PPS. Fails with "H265 SPS is too short".
[[nodiscard]] common::Result<HvcC> MakeHvcC(const codecs::H265& c, const h265::SPS& sps);

}  // namespace pelkora::mp4
