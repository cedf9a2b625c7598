// Fuzz target: the MPEG-TS reader with a callback registered on every track.
// The first byte picks how the rest is used:
// - 0: the input as it is;
// - 1: PES of arbitrary payloads and timestamps on one track of each codec,
//   written by the muxer behind a valid PAT and PMT, so that every codec's
//   splitting is reached;
// - 2: the same valid start, then the input as it is.
// Every byte handed to a callback is read, so that a view into freed memory
// shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/io.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/formats/mpegts/muxer.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace mpegts = pelkora::mpegts;
namespace codecs = pelkora::mpegts::codecs;
using common::Bytes;
using common::ByteView;
using common::SharedBytes;

namespace {

struct StreamDef {
  uint8_t type;
  std::vector<mpegts::Descriptor> descriptors;
  uint8_t stream_id;
};

const std::vector<StreamDef>& Streams() {
  static const std::vector<StreamDef> streams = {
      {mpegts::StreamTypeH264Video, {}, mpegts::StreamIDVideo},
      {mpegts::StreamTypeH265Video, {}, mpegts::StreamIDVideo},
      {mpegts::StreamTypeMPEG4Video, {}, mpegts::StreamIDVideo},
      {mpegts::StreamTypeMPEG2Video, {}, mpegts::StreamIDVideo},
      {mpegts::StreamTypePrivateData,
       {{mpegts::DescriptorRegistration{0x4F707573, {}}}, {mpegts::DescriptorExtension{0x80, {0x02}}}},
       mpegts::StreamIDAudio},
      {mpegts::StreamTypeAACAudio, {}, mpegts::StreamIDAudio},
      {mpegts::StreamTypeAACLATMAudio, {}, mpegts::StreamIDAudio},
      {mpegts::StreamTypeMPEG1Audio, {}, mpegts::StreamIDAudio},
      {mpegts::StreamTypeAC3Audio, {}, mpegts::StreamIDAudio},
      {mpegts::StreamTypeEAC3Audio, {}, mpegts::StreamIDAudio},
      {mpegts::StreamTypeMetadata,
       {{mpegts::DescriptorUnknown{mpegts::DescriptorTagMetadata,
                                   {0x01, 0x00, 0xFF, 0x4B, 0x4C, 0x56, 0x41, 0x00, 0x0F}}}},
       mpegts::StreamIDMetadata},
      {mpegts::StreamTypePrivateData, {{mpegts::DescriptorRegistration{0x4B4C5641, {}}}},
       mpegts::StreamIDPrivateStream1},
      {mpegts::StreamTypePrivateData, {{mpegts::DescriptorSubtitling{{{"eng", 0x10, 1, 2}}}}},
       mpegts::StreamIDPrivateStream1},
  };
  return streams;
}

void WritePES(mpegts::Muxer& mux, uint16_t pid, uint8_t stream_id, bool has_pts, bool has_dts, int64_t pts,
              ByteView payload) {
  mpegts::MuxerData d;
  d.PID = pid;
  mpegts::PESOptionalHeader o;
  if (has_pts) {
    o.PTSDTSIndicator = has_dts ? mpegts::PTSDTSIndicatorBoth : mpegts::PTSDTSIndicatorOnlyPTS;
    o.PTS = pts;
    o.DTS = pts - 3000;
  }
  d.Header = mpegts::PESHeader{stream_id, 0, o};
  d.Payload = payload;
  (void)mux.WriteData(d);
}

// Tables and a valid first PES on each track whose parameters are read
// from its first PES (AAC, AC-3, E-AC-3); then the caller's PES.
Bytes ValidStart(mpegts::Muxer& mux, common::BytesWriter& sink) {
  const auto& streams = Streams();
  for (size_t i = 0; i < streams.size(); ++i) {
    (void)mux.AddElementaryStream({streams[i].type, static_cast<uint16_t>(256 + i), streams[i].descriptors});
  }
  mux.SetPCRPID(256);
  pelkora::mpeg4audio::ADTSPackets adts;
  const uint8_t au[] = {0x21, 0x10, 0x05};
  adts.push_back({pelkora::mpeg4audio::ObjectType::AACLC, 48000, 2, 2, au});
  WritePES(mux, 261, mpegts::StreamIDAudio, true, false, 90000, *adts.Marshal());
  Bytes ac3 = {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1};
  ac3.resize(128, 0);
  WritePES(mux, 264, mpegts::StreamIDAudio, true, false, 90000, ac3);
  Bytes eac3 = {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0x00, 0x00};
  eac3.resize(64, 0);
  WritePES(mux, 265, mpegts::StreamIDAudio, true, false, 90000, eac3);
  return sink.Buffer;
}

Bytes Structured(ByteView in) {
  common::BytesWriter sink;
  mpegts::Muxer mux(sink);
  ValidStart(mux, sink);
  const auto& streams = Streams();
  int64_t pts = 90000;
  while (in.size() >= 3) {
    const size_t track = in[0] % streams.size();
    const uint8_t flags = in[1];
    const size_t len = std::min<size_t>(in[2] * 4 + (flags >> 4), in.size() - 3);
    const ByteView payload = in.subspan(3, len);
    in = in.subspan(3 + len);
    // Flags: 1 PTS, 2 DTS, 4 another stream id, 8 a timestamp step back.
    const uint8_t stream_id = (flags & 4) != 0 ? mpegts::StreamIDPrivateStream1 : streams[track].stream_id;
    pts += (flags & 8) != 0 ? -1000 : 3000;
    WritePES(mux, static_cast<uint16_t>(256 + track), stream_id, (flags & 1) != 0, (flags & 2) != 0, pts, payload);
  }
  return sink.Buffer;
}

uint32_t Touch(ByteView b) {
  uint32_t sum = 0;
  for (uint8_t c : b) sum += c;
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  Bytes ts;
  switch (data[0] % 3) {
    case 0:
      ts.assign(rest.begin(), rest.end());
      break;
    case 1:
      ts = Structured(rest);
      break;
    default: {
      common::BytesWriter sink;
      mpegts::Muxer mux(sink);
      ts = ValidStart(mux, sink);
      ts.insert(ts.end(), rest.begin(), rest.end());
    }
  }

  common::BytesReader input(ts);
  mpegts::Reader r;
  r.R = &input;
  if (!r.Initialize()) return 0;
  volatile uint32_t sink = 0;
  r.OnDecodeError([&](const common::Error& err) { sink = sink + static_cast<uint32_t>(err.Message().size()); });
  auto list = [&](int64_t, int64_t, std::span<const SharedBytes> units) {
    for (const auto& u : units) sink = sink + Touch(u);
    return common::Ok();
  };
  auto audio = [&](int64_t pts, std::span<const SharedBytes> units) { return list(pts, pts, units); };
  auto one = [&](int64_t, const SharedBytes& unit) {
    sink = sink + Touch(unit);
    return common::Ok();
  };
  for (const auto& t : r.Tracks()) {
    const codecs::Codec* c = t->Codec.get();
    if (dynamic_cast<const codecs::H264*>(c) != nullptr) r.OnDataH264(*t, list);
    if (dynamic_cast<const codecs::H265*>(c) != nullptr) r.OnDataH265(*t, list);
    if (dynamic_cast<const codecs::MPEG4Video*>(c) != nullptr) r.OnDataMPEG4Video(*t, one);
    if (dynamic_cast<const codecs::MPEG1Video*>(c) != nullptr) r.OnDataMPEG1Video(*t, one);
    if (dynamic_cast<const codecs::Opus*>(c) != nullptr) r.OnDataOpus(*t, audio);
    if (dynamic_cast<const codecs::MPEG4Audio*>(c) != nullptr) r.OnDataMPEG4Audio(*t, audio);
    if (dynamic_cast<const codecs::MPEG4AudioLATM*>(c) != nullptr) r.OnDataMPEG4AudioLATM(*t, audio);
    if (dynamic_cast<const codecs::MPEG1Audio*>(c) != nullptr) r.OnDataMPEG1Audio(*t, audio);
    if (dynamic_cast<const codecs::AC3*>(c) != nullptr) r.OnDataAC3(*t, one);
    if (dynamic_cast<const codecs::EAC3*>(c) != nullptr) r.OnDataEAC3(*t, one);
    if (dynamic_cast<const codecs::KLV*>(c) != nullptr) r.OnDataKLV(*t, one);
    if (dynamic_cast<const codecs::DVBSubtitle*>(c) != nullptr) r.OnDataDVBSubtitle(*t, one);
  }
  // Each Read takes at least one packet or ends; the bound only guards
  // against a reader that stops making progress.
  for (size_t i = 0; i < ts.size() + 16; ++i) {
    if (!r.Read()) return 0;
  }
  __builtin_trap();
}
