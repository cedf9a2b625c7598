// Fuzz target: an MPEG-TS byte stream through EnhancedReader and ToStream,
// read to its end (the units go to an empty sub-stream cell and are
// dropped after they were made). The first byte picks the input:
// - 0: the rest as it is;
// - 1: records (track, length, payload) written by the MPEG-TS writer on
//   tracks of every kind, the LATM track first showing its configuration,
//   so that the pre-reading ends and every callback is reached;
// - 2: the same valid start, then the rest as it is.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/io.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace ts = pelkora::mpegts;
namespace tsc = pelkora::mpegts::codecs;
using common::Bytes;
using common::ByteView;

namespace {

class NullLog final : public velm::logger::Writer {
 public:
  bool Enabled(velm::logger::Level) const override { return true; }
  void LogText(velm::logger::Level, std::string_view) override {}
};

std::shared_ptr<ts::Track> Track(std::shared_ptr<tsc::Codec> c) {
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::move(c);
  return t;
}

std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> Config() {
  pelkora::mpeg4audio::StreamMuxConfig c;
  pelkora::mpeg4audio::StreamMuxConfigLayer layer;
  pelkora::mpeg4audio::AudioSpecificConfig asc;
  asc.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  asc.SampleRate = 48000;
  asc.ChannelCount = 2;
  asc.ChannelConfig = 2;
  layer.AudioSpecificConfig = asc;
  c.Programs.push_back({{layer}});
  return std::make_shared<const pelkora::mpeg4audio::StreamMuxConfig>(std::move(c));
}

class Source {
 public:
  Source() {
    auto opus = std::make_shared<tsc::Opus>();
    opus->ChannelCount = 2;
    auto aac = std::make_shared<tsc::MPEG4Audio>();
    aac->Config.Type = pelkora::mpeg4audio::ObjectType::AACLC;
    aac->Config.SampleRate = 44100;
    aac->Config.ChannelCount = 2;
    aac->Config.ChannelConfig = 2;
    auto klv = std::make_shared<tsc::KLV>();
    klv->Synchronous = true;
    w_.W = &sink_;
    w_.Tracks = {Track(std::make_shared<tsc::H264>()), Track(std::make_shared<tsc::MPEG4AudioLATM>()),
                 Track(opus), Track(aac), Track(std::make_shared<tsc::AC3>()), Track(klv),
                 Track(std::make_shared<tsc::MPEG1Video>())};
    (void)w_.Initialize();
    // Tracks read ahead for their parameters get a valid first PES.
    pelkora::mpeg4audio::AudioMuxElement el;
    el.MuxConfigPresent = true;
    el.StreamMuxConfig = Config();
    el.Payloads = {{{Bytes{1, 2, 3}}}};
    const Bytes element = *el.Marshal();
    const ByteView elements[] = {element};
    (void)w_.WriteMPEG4AudioLATM(*w_.Tracks[1], 0, elements);
    const Bytes au = {0x21, 0x10, 0x05};
    const ByteView aus[] = {au};
    (void)w_.WriteMPEG4Audio(*w_.Tracks[3], 0, aus);
    Bytes ac3 = {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1};
    ac3.resize(128, 0);
    (void)w_.WriteAC3(*w_.Tracks[4], 0, ac3);
  }

  // One PES per record of the input.
  void Records(ByteView in) {
    int64_t pts = 0;
    while (in.size() >= 3) {
      const size_t track = in[0] % w_.Tracks.size();
      const size_t len = std::min<size_t>(in[1] * 4 + (in[2] & 3), in.size() - 3);
      pts += (in[2] & 4) != 0 ? -3000 : 1500;
      const ByteView p = in.subspan(3, len);
      in = in.subspan(3 + len);
      ts::Track& t = *w_.Tracks[track];
      const ByteView one[] = {p};
      switch (track) {
        case 0:
          if (!p.empty()) (void)w_.WriteH264(t, pts, pts, one);
          break;
        case 1:
          (void)w_.WriteMPEG4AudioLATM(t, pts, one);
          break;
        case 2:
          (void)w_.WriteOpus(t, pts, one);
          break;
        case 3:
          (void)w_.WriteMPEG4Audio(t, pts, one);
          break;
        case 4:
          (void)w_.WriteAC3(t, pts, p);
          break;
        case 5:
          (void)w_.WriteKLV(t, pts, p);
          break;
        default:
          (void)w_.WriteMPEG1Video(t, pts, p);
      }
    }
  }

  Bytes& Out() { return sink_.Buffer; }

 private:
  common::BytesWriter sink_;
  ts::Writer w_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  Bytes input;
  switch (data[0] % 3) {
    case 0:
      input.assign(rest.begin(), rest.end());
      break;
    case 1: {
      Source s;
      s.Records(rest);
      input = std::move(s.Out());
      break;
    }
    default: {
      Source s;
      input = std::move(s.Out());
      input.insert(input.end(), rest.begin(), rest.end());
    }
  }

  common::BytesReader in(input);
  velm::protocols::mpegts::EnhancedReader er;
  er.R = &in;
  if (!er.Initialize()) return 0;
  volatile size_t errors = 0;
  er.Reader->OnDecodeError([&](const common::Error& e) { errors = errors + e.Message().size(); });
  NullLog log;
  auto medias = velm::protocols::mpegts::ToStream(er, std::make_shared<velm::protocols::mpegts::SubStreamCell>(), log);
  if (!medias) return 0;
  for (const auto& m : *medias) {
    if (m->Formats.size() != 1) __builtin_trap();
  }
  // Each Read takes at least one packet or ends; the bound only guards
  // against a reader that stops making progress.
  for (size_t i = 0; i < input.size() + 16; ++i) {
    if (!er.Reader->Read()) return 0;
  }
  __builtin_trap();
}
