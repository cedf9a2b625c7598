// The initialization segment of fragmented MP4 (ISO/IEC 14496-12 with movie
// fragments): ftyp and a moov that describes the tracks and announces the
// fragments (mvex), with the sample descriptions of the codecs and optional
// user-data boxes.
//
//   fmp4::InitTrack video;
//   video.ID = 1;
//   video.TimeScale = 90000;
//   video.Codec = mp4::codecs::H264{sps, pps};
//   fmp4::Init init;
//   init.Tracks.push_back(video);
//   seekablebuffer::Buffer buf;
//   if (auto ok = init.Marshal(buf); !ok) { ... }
//
//   fmp4::Init read;
//   mp4::BytesReader src(segment);
//   if (auto ok = read.Unmarshal(src); !ok) { ... }
//
// The boxes of `UserData` travel in moov/udta. An application box (such as a
// recorder's own) is written as any box record; to read it back as its record
// rather than as raw bytes, its type is registered first with
// mp4::RegisterBoxType.
//
// Not safe for concurrent use; the codec records are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "medialib/formats/mp4/box.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::fmp4 {

struct InitTrack {
  int ID = 0;               // tkhd and trex track_ID, ES_ID of an esds
  uint32_t TimeScale = 0;   // ticks per second of the track's media time
  uint32_t AvgBitrate = 0;  // bit/s for btrt and esds; 0 selects the default
  uint32_t MaxBitrate = 0;  // bit/s for btrt and esds; 0 selects the default
  mp4::codecs::Codec Codec;
};

struct Init {
  std::vector<InitTrack> Tracks;
  // Boxes of moov/udta, in order.
  std::vector<std::shared_ptr<mp4::Box>> UserData;

  // Writes ftyp and moov from the sink's current position. The sink must let
  // the writer seek back into what it wrote (box sizes are patched). Errors
  // of the codec checks (mp4::CodecInfo::Fill), of the sample-entry writer
  // and of the sink; after an error the sink holds a partial segment, to be
  // discarded.
  [[nodiscard]] common::Status Marshal(mp4::WriteSeeker& w) const;

  // Reads one initialization segment from the start of the source and
  // appends its tracks and user-data boxes. A track whose only sample entry
  // is a closed-caption one ("c608") is left out; bitrates are not read
  // back. Errors: "unexpected box '%v'", "invalid timescale", "no tracks
  // found", "parse error", the sample-entry reader's errors and the box
  // walker's. After an error the record is to be discarded.
  [[nodiscard]] common::Status Unmarshal(mp4::ReadSeeker& r);
};

}  // namespace pelkora::fmp4
