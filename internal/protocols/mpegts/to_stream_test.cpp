#include "internal/protocols/mpegts/to_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "common/wake_batch.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::protocols::mpegts {
namespace {

namespace fmt = rivelka::format;
namespace ts = pelkora::mpegts;
namespace tsc = pelkora::mpegts::codecs;
using common::testing::ErrorOf;
using stream::testing::LogCapture;
using ByteList = std::vector<common::ByteView>;

constexpr int64_t kWrap = int64_t{1} << 33;

std::shared_ptr<ts::Track> Track(std::shared_ptr<tsc::Codec> c) {
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::move(c);
  return t;
}

std::shared_ptr<tsc::KLV> SyncKLV() {
  auto k = std::make_shared<tsc::KLV>();
  k->Synchronous = true;
  return k;
}

pelkora::mpeg4audio::AudioSpecificConfig LC(int rate) {
  pelkora::mpeg4audio::AudioSpecificConfig c;
  c.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c.SampleRate = rate;
  c.ChannelCount = 2;
  c.ChannelConfig = 2;
  return c;
}

// A transport stream made by the MPEG-TS writer.
class TS {
 public:
  explicit TS(std::vector<std::shared_ptr<ts::Track>> tracks) {
    w_.W = &sink_;
    w_.Tracks = std::move(tracks);
    EXPECT_TRUE(w_.Initialize());
  }
  ts::Writer& W() { return w_; }
  ts::Track& T(size_t i) { return *w_.Tracks[i]; }
  const common::Bytes& Bytes() const { return sink_.Buffer; }

 private:
  common::BytesWriter sink_;
  ts::Writer w_;
};

// An input that, once it has handed out `gate` bytes (0: never), waits as
// a network read would: it first wakes what the thread's batch gathered,
// then runs `at_gate` before it goes on.
class GatedInput final : public common::Reader {
 public:
  explicit GatedInput(common::ByteView bytes) : bytes_(bytes) {}
  size_t gate = 0;
  std::function<void()> at_gate;

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) return common::Fail(common::ErrEOF);
    size_t end = bytes_.size();
    if (pos_ < gate) {
      end = gate;
    } else if (pos_ == gate && at_gate) {
      common::WakeBatch::Flush();
      std::exchange(at_gate, nullptr)();
    }
    const size_t n = std::min(buf.size(), end - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  common::ByteView bytes_;
  size_t pos_ = 0;
};

// How the conversion reads its input: item by item, or in bursts (with the
// input waiting once after `gate` bytes).
struct Reading {
  bool bursts = false;
  size_t gate = 0;
};

// A byte stream through EnhancedReader and ToStream into a stream, with a
// reader that collects every unit the stream delivers.
class Conversion {
 public:
  explicit Conversion(common::ByteView bytes, size_t want_units = 0, Reading how = {}) : input_(bytes) {
    er.R = &input_;
    init_error = ErrorOf(er.Initialize());
    if (!init_error.empty()) return;
    er.Reader->OnDecodeError([this](const common::Error& e) { decode_errors.emplace_back(e.Message()); });
    auto cell = std::make_shared<SubStreamCell>();
    auto m = ToStream(er, cell, log);
    to_stream_error = ErrorOf(m);
    if (!m) return;
    medias = *m;
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias = medias;
    s.OrigDesc = desc;
    s.WriteQueueSize = 1024;
    s.RTPMaxPayloadSize = 1450;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (auto st = s.Initialize(); !st) ADD_FAILURE() << st.error().Message();
    sub.Stream = &s;
    if (auto st = sub.Initialize(); !st) ADD_FAILURE() << st.error().Message();
    for (size_t i = 0; i < medias.size(); ++i) {
      reader.OnData(medias[i], medias[i]->Formats[0], [this, i](const unit::Unit& u) {
        got.Add({i, u});
        return common::Ok();
      });
    }
    added = static_cast<bool>(s.AddReader(reader));
    cell->SubStream = &sub;
    if (how.bursts) {
      input_.gate = how.gate;
      input_.at_gate = [this] {
        burst_open_at_gate = common::WakeBatch::Open();
        units_at_gate = got.WaitFor(2).size();
      };
      read_error = std::string(ReadInBursts(*er.Reader, *cell, [this] { ++before_reads; }).Message());
    } else {
      while (true) {
        if (auto st = er.Reader->Read(); !st) {
          read_error = std::string(st.error().Message());
          break;
        }
      }
    }
    units = got.WaitFor(want_units);
  }
  ~Conversion() {
    if (added) s.RemoveReader(reader);
    s.Close();
  }

  // The PTS of the units of one media.
  std::vector<int64_t> PTS(size_t media) const {
    std::vector<int64_t> out;
    for (const auto& [i, u] : units) {
      if (i == media) out.push_back(u.PTS);
    }
    return out;
  }

  EnhancedReader er;
  LogCapture log;
  std::vector<std::shared_ptr<rivelka::description::Media>> medias;
  std::string init_error, to_stream_error, read_error;
  std::vector<std::string> decode_errors;
  std::vector<std::pair<size_t, unit::Unit>> units;
  // Of a read in bursts: the reads, and what the input saw when it waited.
  int before_reads = 0;
  bool burst_open_at_gate = false;
  size_t units_at_gate = 0;

 private:
  GatedInput input_;
  common::Runtime runtime{2};
  stream::Stream s;
  stream::SubStream sub;
  stream::Reader reader;
  common::testing::Collected<std::pair<size_t, unit::Unit>> got;
  bool added = false;
};

// One media per supported track, with the fields of its format; the other
// tracks are logged once, numbered in track order.
TEST(ToStream, MediasAndSkippedTracks) {
  const auto ac3 = testing::AC3Frame();
  common::Bytes eac3 = {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0x00, 0x00};
  eac3.resize(64, 0);
  {
    TS t({Track(std::make_shared<tsc::H264>()), Track(std::make_shared<tsc::EAC3>())});
    ASSERT_TRUE(t.W().WriteEAC3(t.T(1), 0, eac3));
    Conversion r(t.Bytes());
    ASSERT_EQ(r.to_stream_error, "");
    ASSERT_EQ(r.medias.size(), 1u);
    EXPECT_EQ(r.medias[0]->Type, "video");
    EXPECT_EQ(r.log.Lines(), std::vector<std::string>{"WAR skipping track 2 (unsupported codec)"});
  }
  {
    auto sub = std::make_shared<tsc::DVBSubtitle>();
    sub->Items = {{"eng", 0x10, 1, 2}};
    TS t({Track(sub)});
    ASSERT_TRUE(t.W().WriteDVBSubtitle(t.T(0), 0, common::Bytes{0x20, 0x00, 0xFF}));
    Conversion r(t.Bytes());
    EXPECT_EQ(r.to_stream_error, errNoSupportedCodecs.message);
    EXPECT_TRUE(r.log.Lines().empty());
  }
  {
    auto opus = std::make_shared<tsc::Opus>();
    opus->ChannelCount = 2;
    auto aac = std::make_shared<tsc::MPEG4Audio>();
    aac->Config = LC(44100);
    auto klv = std::make_shared<tsc::KLV>();
    klv->Synchronous = true;
    TS t({Track(std::make_shared<tsc::H265>()), Track(std::make_shared<tsc::H264>()),
          Track(std::make_shared<tsc::MPEG4Video>()), Track(std::make_shared<tsc::MPEG1Video>()), Track(opus),
          Track(aac), Track(std::make_shared<tsc::MPEG4AudioLATM>()), Track(std::make_shared<tsc::MPEG1Audio>()),
          Track(std::make_shared<tsc::AC3>()), Track(klv)});
    const common::Bytes au = {0x21, 0x10, 0x05};
    ASSERT_TRUE(t.W().WriteMPEG4Audio(t.T(5), 0, ByteList{au}));
    const auto smc = testing::LATMConfig(32000);
    const auto el = testing::LATMElement(smc, true);
    ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(6), 0, ByteList{el}));
    ASSERT_TRUE(t.W().WriteAC3(t.T(8), 0, ac3));
    Conversion r(t.Bytes(), 3);
    ASSERT_EQ(r.init_error, "");
    ASSERT_EQ(r.to_stream_error, "");
    EXPECT_TRUE(r.log.Lines().empty());
    std::vector<std::string> types, labels;
    for (const auto& m : r.medias) {
      types.push_back(m->Type);
      ASSERT_EQ(m->Formats.size(), 1u);
      labels.emplace_back(m->Formats[0]->Codec());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"video", "video", "video", "video", "audio", "audio", "audio",
                                               "audio", "audio", "application"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"H265", "H264", "MPEG-4 Video", "MPEG-1/2 Video", "Opus",
                                                "MPEG-4 Audio", "MPEG-4 Audio LATM", "MPEG-1/2 Audio", "AC-3",
                                                "KLV"}));
    for (size_t i : {0, 1, 2, 4, 5, 6, 8, 9}) EXPECT_EQ(r.medias[i]->Formats[0]->PayloadType(), 96) << i;
    EXPECT_EQ(std::static_pointer_cast<fmt::H264>(r.medias[1]->Formats[0])->PacketizationMode, 1);
    EXPECT_EQ(std::static_pointer_cast<fmt::Opus>(r.medias[4]->Formats[0])->ChannelCount, 2);
    const auto aac_f = std::static_pointer_cast<fmt::MPEG4Audio>(r.medias[5]->Formats[0]);
    EXPECT_EQ(aac_f->SizeLength, 13);
    EXPECT_EQ(aac_f->IndexLength, 3);
    EXPECT_EQ(aac_f->IndexDeltaLength, 3);
    EXPECT_EQ(aac_f->Config->SampleRate, 44100);
    const auto latm_f = std::static_pointer_cast<fmt::MPEG4AudioLATM>(r.medias[6]->Formats[0]);
    EXPECT_EQ(latm_f->ProfileLevelID, 30);
    EXPECT_FALSE(latm_f->CPresent);
    ASSERT_NE(latm_f->StreamMuxConfig, nullptr);
    EXPECT_EQ(*latm_f->StreamMuxConfig, *smc);
    EXPECT_EQ(latm_f->ClockRate(), 32000);
    const auto ac3_f = std::static_pointer_cast<fmt::AC3>(r.medias[8]->Formats[0]);
    EXPECT_EQ(ac3_f->SampleRate, 48000);
    EXPECT_GT(ac3_f->ChannelCount, 0);
  }
}

// One time decoder for all tracks: the first timestamp of any track is 0,
// the 33-bit wrap is followed, and audio is rescaled to its clock rate.
TEST(ToStream, Timestamps) {
  // KLV (timed, 90 kHz) rather than video, whose PES end only with the
  // next one.
  struct Case {
    std::string name;
    std::vector<int64_t> video;  // raw PTS of KLV units, written first
    std::vector<int64_t> audio;  // raw PTS of Opus packets (48 kHz), written after
    std::vector<int64_t> want_video;
    std::vector<int64_t> want_audio;
  } cases[] = {
      {"wrap on one track", {kWrap - 1000, 2000}, {}, {0, 3000}, {}},
      {"wrap across tracks", {kWrap - 1000}, {2000}, {0}, {1600}},
      {"first timestamp of any track is 0", {900000}, {897000}, {0}, {-1600}},
      {"opus rescaled", {0}, {90000}, {0}, {48000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opus = std::make_shared<tsc::Opus>();
    opus->ChannelCount = 2;
    TS t({Track(SyncKLV()), Track(opus)});
    for (int64_t pts : c.video) ASSERT_TRUE(t.W().WriteKLV(t.T(0), pts, testing::kKLV));
    const common::Bytes packet = {0xF8, 0xFF, 0xFE};
    for (int64_t pts : c.audio) ASSERT_TRUE(t.W().WriteOpus(t.T(1), pts, ByteList{packet}));
    Conversion r(t.Bytes(), c.video.size() + c.audio.size());
    ASSERT_EQ(r.to_stream_error, "");
    EXPECT_EQ(r.PTS(0), c.want_video);
    EXPECT_EQ(r.PTS(1), c.want_audio);
  }
}

// A LATM PES of three elements gives three units 1024 samples apart, each
// without its in-band configuration; AAC in ADTS and AC-3 are rescaled too.
TEST(ToStream, AudioUnits) {
  const auto smc = testing::LATMConfig(48000);
  auto aac = std::make_shared<tsc::MPEG4Audio>();
  aac->Config = LC(44100);
  TS t({Track(SyncKLV()), Track(std::make_shared<tsc::MPEG4AudioLATM>()), Track(aac),
        Track(std::make_shared<tsc::AC3>())});
  ASSERT_TRUE(t.W().WriteKLV(t.T(0), 0, testing::kKLV));
  const auto in_band = testing::LATMElement(smc, true, {1, 2, 3});
  const auto same = [&](uint8_t v) {
    pelkora::mpeg4audio::AudioMuxElement el;
    el.MuxConfigPresent = true;
    el.UseSameStreamMux = true;
    el.StreamMuxConfig = smc;
    el.Payloads = {{{common::Bytes{v, v}}}};
    return *el.Marshal();
  };
  const auto second = same(4), third = same(5);
  ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(1), 90000, ByteList{in_band, second, third}));
  ASSERT_TRUE(t.W().WriteMPEG4Audio(t.T(2), 90000, ByteList{common::Bytes{0x21, 0x10, 0x05}}));
  ASSERT_TRUE(t.W().WriteAC3(t.T(3), 90000, testing::AC3Frame()));
  Conversion r(t.Bytes(), 6);
  ASSERT_EQ(r.init_error, "");
  ASSERT_EQ(r.to_stream_error, "");
  EXPECT_EQ(r.PTS(1), (std::vector<int64_t>{48000, 49024, 50048}));
  EXPECT_EQ(r.PTS(2), std::vector<int64_t>{44100});
  EXPECT_EQ(r.PTS(3), std::vector<int64_t>{48000});
  std::vector<common::Bytes> elements;
  for (const auto& [i, u] : r.units) {
    if (i != 1) continue;
    const auto& p = std::get<unit::PayloadMPEG4AudioLATM>(u.Payload);
    elements.emplace_back(p.Value->begin(), p.Value->end());
  }
  EXPECT_EQ(elements, (std::vector<common::Bytes>{testing::LATMElement(smc, false, {1, 2, 3}),
                                                  testing::LATMElement(smc, false, {4, 4}),
                                                  testing::LATMElement(smc, false, {5, 5})}));
}

// What ends the pre-reading or the read loop of a LATM track.
TEST(ToStream, LATMConfiguration) {
  const auto smc = testing::LATMConfig(48000);
  const auto without_config = [&] {
    pelkora::mpeg4audio::AudioMuxElement el;
    el.MuxConfigPresent = true;
    el.UseSameStreamMux = true;
    el.StreamMuxConfig = smc;
    el.Payloads = {{{common::Bytes{7, 7, 7}}}};
    return *el.Marshal();
  }();
  {
    // The configuration changes.
    TS t({Track(std::make_shared<tsc::MPEG4AudioLATM>())});
    ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(0), 0, ByteList{testing::LATMElement(smc, true)}));
    ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(0), 1920,
                                          ByteList{testing::LATMElement(testing::LATMConfig(44100), true)}));
    Conversion r(t.Bytes(), 1);
    ASSERT_EQ(r.init_error, "");
    EXPECT_EQ(r.read_error, "dynamic stream mux config is not supported");
    EXPECT_EQ(r.PTS(0), std::vector<int64_t>{0});
  }
  {
    // No configuration within the first MiB.
    TS t({Track(std::make_shared<tsc::MPEG4AudioLATM>())});
    while (t.Bytes().size() <= 1100 * 1024) {
      ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(0), 0, ByteList{without_config}));
    }
    Conversion r(t.Bytes());
    EXPECT_EQ(r.init_error, "max recorded size exceeded");
  }
  {
    // The input ends first.
    TS t({Track(std::make_shared<tsc::MPEG4AudioLATM>())});
    ASSERT_TRUE(t.W().WriteMPEG4AudioLATM(t.T(0), 0, ByteList{without_config}));
    Conversion r(t.Bytes());
    EXPECT_EQ(r.init_error, "EOF");
  }
}

// Without LATM tracks nothing is read ahead beyond the tables, and the
// first PES is delivered too; junk bytes and a cut packet are decode errors
// and the stream goes on.
TEST(ToStream, ReadsFromTheFirstByteAndSurvivesDamage) {
  const common::Bytes frame = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
  TS t({Track(std::make_shared<tsc::MPEG1Video>())});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.W().WriteMPEG1Video(t.T(0), 3000 * i, frame));
  common::Bytes damaged = t.Bytes();
  const size_t clean = damaged.size();
  damaged.insert(damaged.end(), {0x01, 0x02, 0x47, 0x00});  // junk, one byte looking like a sync byte
  common::Bytes cut(t.Bytes().end() - 188, t.Bytes().end());
  damaged.insert(damaged.end(), cut.begin(), cut.begin() + 100);  // a cut packet
  TS more({Track(std::make_shared<tsc::MPEG1Video>())});
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(more.W().WriteMPEG1Video(more.T(0), 3000 * i, frame));
  damaged.insert(damaged.end(), more.Bytes().begin(), more.Bytes().end());

  {
    Conversion r(common::ByteView(t.Bytes()).first(clean), 3);
    EXPECT_EQ(r.read_error, "EOF");
    EXPECT_EQ(r.PTS(0), (std::vector<int64_t>{0, 3000, 6000}));
    EXPECT_TRUE(r.decode_errors.empty());
  }
  {
    Conversion r(damaged, 5);
    EXPECT_EQ(r.read_error, "EOF");
    EXPECT_FALSE(r.decode_errors.empty());
    const auto pts = r.PTS(0);
    ASSERT_GE(pts.size(), 5u);
    EXPECT_EQ(pts.back(), 15000);
  }
}

// Read in bursts, the stream's readers get the same units; what the burst
// pushed before the input waits reaches them before the wait ends.
TEST(ToStream, ReadInBurstsDeliversTheSameUnits) {
  TS t({Track(SyncKLV())});
  const size_t want = 3 + 2 * readBurst;
  size_t gate = 0;
  for (size_t i = 0; i < want; ++i) {
    if (i == 3) gate = t.Bytes().size();
    ASSERT_TRUE(t.W().WriteKLV(t.T(0), 3000 * static_cast<int64_t>(i), testing::kKLV));
  }

  Conversion plain(t.Bytes(), want);
  ASSERT_EQ(plain.to_stream_error, "");
  ASSERT_EQ(plain.PTS(0).size(), want);
  Conversion bursts(t.Bytes(), want, {.bursts = true, .gate = gate});
  EXPECT_EQ(bursts.read_error, "EOF");
  EXPECT_EQ(bursts.PTS(0), plain.PTS(0));
  EXPECT_TRUE(bursts.burst_open_at_gate);
  EXPECT_GE(bursts.units_at_gate, 2u);
  // Once per read, the one that met the end included.
  EXPECT_GT(bursts.before_reads, static_cast<int>(want));
}

}  // namespace
}  // namespace velm::protocols::mpegts
