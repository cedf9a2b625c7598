// Helpers of the playback tests: recorded segments built in the layout the
// recorder writes (ftyp, moov with the recording info box and the duration
// patched into mvhd, then moof and mdat pairs whose track runs count from the
// segment's start).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

namespace velm::playback::testing {

namespace fmp4 = pelkora::fmp4;
namespace codecs = pelkora::mp4::codecs;

// x264 Constrained Baseline 1920x1080.
inline const common::Bytes kSPS = {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x97, 0x01, 0x10, 0x00,
                                   0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x2a};
inline const common::Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};

inline fmp4::InitTrack VideoTrack(int id = 1) {
  fmp4::InitTrack t;
  t.ID = id;
  t.TimeScale = 90000;
  t.Codec = codecs::H264{kSPS, kPPS};
  return t;
}

inline fmp4::InitTrack AudioTrack(int id = 2) {
  fmp4::InitTrack t;
  t.ID = id;
  t.TimeScale = 48000;
  codecs::MPEG4Audio a;
  (void)a.Config.Unmarshal(common::Bytes{0x11, 0x90});  // AAC-LC, 48 kHz, stereo
  t.Codec = a;
  return t;
}

// n samples of a track from base (ticks), each dur long; sample k is a key
// frame when (first + k) % gop == 0; composition offsets cycle through
// ptsOffsets. Payloads are distinct bytes.
inline fmp4::PartTrack Samples(int id, uint64_t base, int n, uint32_t dur = 3000, int gop = 1, int first = 0,
                           std::vector<int32_t> ptsOffsets = {0}) {
  fmp4::PartTrack pt;
  pt.ID = id;
  pt.BaseTime = base;
  for (int k = 0; k < n; ++k) {
    fmp4::Sample s;
    s.Duration = dur;
    s.IsNonSyncSample = (first + k) % gop != 0;
    s.PTSOffset = ptsOffsets[static_cast<size_t>(first + k) % ptsOffsets.size()];
    common::Bytes payload(8, static_cast<uint8_t>(id));
    payload[1] = static_cast<uint8_t>((first + k) >> 8);
    payload[2] = static_cast<uint8_t>(first + k);
    s.Payload = common::SharedBytes(std::move(payload));
    pt.Samples.push_back(std::move(s));
  }
  return pt;
}

struct SegmentSpec {
  std::vector<fmp4::InitTrack> tracks = {VideoTrack()};
  // The recording info box, when the segment has one.
  std::optional<std::array<uint8_t, 16>> streamID;
  uint64_t number = 0;
  int64_t dtsNs = 0;
  int64_t durationMs = 0;  // written into mvhd; 0: as while recording
  std::vector<std::vector<fmp4::PartTrack>> parts;
};

inline common::Bytes BuildSegment(const SegmentSpec& spec) {
  recordstore::RegisterBoxes();
  fmp4::Init init;
  init.Tracks = spec.tracks;
  if (spec.streamID) {
    auto box = std::make_shared<recordstore::Rlxi>();
    box->StreamID = *spec.streamID;
    box->SegmentNumber = spec.number;
    box->DTS = spec.dtsNs;
    init.UserData.push_back(box);
  }
  pelkora::seekablebuffer::Buffer buf;
  (void)init.Marshal(buf);
  common::Bytes out(buf.Bytes().begin(), buf.Bytes().end());
  // The movie header's duration (version 0): ftyp, moov header, mvhd header,
  // version and flags, two times and the timescale come first.
  const size_t ftyp = (size_t{out[0]} << 24) | (size_t{out[1]} << 16) | (size_t{out[2]} << 8) | out[3];
  const size_t at = ftyp + 8 + 8 + 4 + 4 + 4 + 4;
  const auto ms = static_cast<uint32_t>(spec.durationMs);
  out[at] = static_cast<uint8_t>(ms >> 24);
  out[at + 1] = static_cast<uint8_t>(ms >> 16);
  out[at + 2] = static_cast<uint8_t>(ms >> 8);
  out[at + 3] = static_cast<uint8_t>(ms);
  uint32_t seq = 0;
  for (const auto& tracks : spec.parts) {
    fmp4::Part part;
    part.SequenceNumber = seq++;
    part.Tracks = tracks;
    pelkora::seekablebuffer::Buffer pb;
    (void)part.Marshal(pb);
    out.insert(out.end(), pb.Bytes().begin(), pb.Bytes().end());
  }
  return out;
}

inline void WriteFile(const std::string& path, const common::Bytes& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
}

}  // namespace velm::playback::testing
