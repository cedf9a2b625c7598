#include "internal/stream/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/test_util.hpp"
#include "internal/stream/stream_format.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::stream {
namespace {
// The fixture and parameter sets below have the names of other tests' own, which differ.
namespace stream_test {

namespace fmt = rivelka::format;
using common::testing::Collected;
using common::testing::ErrorOf;
using rivelka::rtp::Packet;
using testing::B;
using testing::Desc;
using testing::LogCapture;

const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00};
const std::vector<uint8_t> kSPS2 = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
const std::vector<uint8_t> kPPS = {0x68, 0xCE, 0x3C, 0x80};

std::shared_ptr<fmt::H264> H264Format(int mode = 1) {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = mode;
  f->SafeSetParams(B(kSPS), B(kPPS));
  return f;
}

// A stream of the given description with one reader of every format, and
// its writer.
class Fixture {
 public:
  explicit Fixture(std::shared_ptr<rivelka::description::Session> desc, bool use_rtp, int max_payload = 1460,
                   bool replace_ntp = false) {
    s.OrigDesc = std::move(desc);
    s.WriteQueueSize = 512;
    s.RTPMaxPayloadSize = max_payload;
    s.ReplaceNTP = replace_ntp;
    s.Parent = &log;
    s.Runtime = &runtime;
    s.WallClock = &clock;
    init_error = ErrorOf(s.Initialize());
    if (!init_error.empty()) return;
    sub.Stream = &s;
    sub.UseRTPPackets = use_rtp;
    init_error = ErrorOf(sub.Initialize());
    if (!init_error.empty()) return;
    for (const auto& m : s.OrigDesc->Medias) {
      for (const auto& f : m->Formats) {
        reader.OnData(m, f, [this](const unit::Unit& u) {
          got.Add(u);
          return common::Status();
        });
      }
    }
    EXPECT_TRUE(s.AddReader(reader));
  }
  ~Fixture() {
    s.RemoveReader(reader);
    s.Close();
  }

  void Write(size_t media, unit::Unit u) {
    const auto& m = s.OrigDesc->Medias[media];
    sub.WriteUnit(*m, *m->Formats[0], std::move(u));
  }
  void WritePacket(size_t media, Packet p, int64_t pts) {
    unit::Unit u;
    u.PTS = pts;
    u.RTPPackets.push_back(std::move(p));
    Write(media, std::move(u));
  }

  common::Runtime runtime{4};
  common::ManualClock clock;  // the wall clock of NTP estimates
  LogCapture log;
  Stream s;
  SubStream sub;
  Reader reader;
  Collected<unit::Unit> got;
  std::string init_error;
};

std::vector<std::vector<uint8_t>> NALUs(const unit::Unit& u) {
  std::vector<std::vector<uint8_t>> out;
  if (const auto* p = std::get_if<unit::PayloadH264>(&u.Payload); p != nullptr && p->Value) {
    for (const auto& n : *p->Value) out.emplace_back(n.begin(), n.end());
  }
  return out;
}

// Received packets within the size limit pass unchanged; from the first one
// that is larger, the format is packetised again, continuing that packet's
// SSRC, numbering and timing.
// A writer that takes over an always-available stream at once continues from
// the last PTS written, which went through a duration: rounded up on the way
// back it is that PTS again, not the tick before it.
TEST(Stream, PTSThroughADurationAndBack) {
  for (const int64_t rate : {8000, 44100, 48000, 90000}) {
    for (const int64_t pts : {int64_t{0}, int64_t{1}, int64_t{3000}, rate - 1, rate + 1, int64_t{123'456'789}}) {
      EXPECT_EQ(DurationToTicksRoundedUp(TicksToDuration(pts, rate), rate), pts) << rate << " " << pts;
    }
  }
  EXPECT_EQ(DurationToTicks(TicksToDuration(3000, 90000), 90000), 2999);  // truncated both ways
  EXPECT_EQ(DurationToTicksRoundedUp(std::chrono::milliseconds(1500), 90000), 135000);
  EXPECT_EQ(DurationToTicksRoundedUp(std::chrono::nanoseconds(1), 90000), 1);
}

TEST(Stream, OversizedPacketsAreRemuxed) {
  Fixture f(Desc({{"video", H264Format()}}), true, 100);
  ASSERT_EQ(f.init_error, "");
  const uint32_t base = 5000;
  f.WritePacket(0, testing::Packet(96, 10, base, true, {0x65, 1, 2, 3}), 0);
  std::vector<uint8_t> big = {0x65};
  big.resize(101, 7);  // 101 bytes: one more than allowed
  f.WritePacket(0, testing::Packet(96, 11, base + 3000, true, big), 3000);
  f.WritePacket(0, testing::Packet(96, 12, base + 6000, true, big), 6000);
  const auto got = f.got.WaitFor(3);
  ASSERT_EQ(got.size(), 3U);

  ASSERT_EQ(got[0].RTPPackets.size(), 1U);
  EXPECT_EQ(got[0].RTPPackets[0].SequenceNumber, 10);
  EXPECT_EQ(got[0].RTPPackets[0].Timestamp, base);

  // The IDR gets SPS and PPS in front, then FU-A fragments of at most 100 bytes.
  uint16_t seq = 11;
  for (size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(got[i].RTPPackets.size(), 2U);
    for (const auto& p : got[i].RTPPackets) {
      EXPECT_EQ(p.SSRC, 0x11223344U);
      EXPECT_EQ(p.SequenceNumber, seq++);
      EXPECT_EQ(p.Timestamp, base + 3000 * i);
      EXPECT_LE(p.Payload.size(), 100U);
    }
    EXPECT_TRUE(got[i].RTPPackets.back().Marker);
    EXPECT_EQ(NALUs(got[i]), (std::vector<std::vector<uint8_t>>{kSPS, kPPS, big}));
  }
  EXPECT_EQ(f.log.Count("RTP packets are too big (101 > 100), remuxing them into smaller ones"), 1U);
  EXPECT_EQ(f.s.InboundFramesInError(), 0U);
}

// A stream made for a writer whose packets pass unchanged takes on offline
// content: from then on the writer's units are packetised again, continuing
// their SSRC, numbering and timing, with NTP times that run on from the
// writer's own; the offline content then continues the same numbering.
TEST(Stream, TakesOnOfflineContentWithoutABreak) {
  Fixture f(Desc({{"video", H264Format()}}), true);
  ASSERT_EQ(f.init_error, "");
  const uint32_t base = 5000;
  const auto ntp0 = f.clock.WallNow() - std::chrono::seconds(1);
  unit::Unit u;
  u.NTP = ntp0;
  u.RTPPackets.push_back(testing::Packet(96, 10, base, true, {0x65, 1, 2, 3}));
  f.Write(0, std::move(u));
  ASSERT_EQ(f.got.WaitFor(1).size(), 1U);

  conf::AlwaysAvailableTrack track;
  track.Codec = "H264";
  ASSERT_TRUE(f.s.SetOfflineContent({track}, ""));
  u = unit::Unit();
  u.PTS = 3000;
  u.RTPPackets.push_back(testing::Packet(96, 11, base + 3000, true, {0x41, 4, 5, 6}));
  f.Write(0, std::move(u));
  auto got = f.got.WaitFor(2);
  ASSERT_EQ(got.size(), 2U);
  ASSERT_EQ(got[1].RTPPackets.size(), 1U);
  EXPECT_EQ(got[1].RTPPackets[0].SSRC, 0x11223344U);
  EXPECT_EQ(got[1].RTPPackets[0].SequenceNumber, 11);
  EXPECT_EQ(got[1].RTPPackets[0].Timestamp, base + 3000);
  EXPECT_EQ(got[1].NTP, ntp0 + std::chrono::nanoseconds(33'333'333));

  ASSERT_TRUE(f.s.StartOfflineSubStream());
  got = f.got.WaitFor(4);
  ASSERT_GE(got.size(), 4U);
  uint16_t seq = 12;
  for (size_t i = 2; i < got.size(); ++i) {
    for (const auto& p : got[i].RTPPackets) {
      EXPECT_EQ(p.SSRC, 0x11223344U);
      EXPECT_EQ(p.SequenceNumber, seq++);
      EXPECT_GE(p.Timestamp, base + 3000);
    }
  }
  EXPECT_GT(seq, 12);
  EXPECT_EQ(f.s.InboundFramesInError(), 0U);
}

// A stream made always available while its writer is live: whatever the
// writer's units did against the wall clock, the offline content that
// follows it runs on from the writer's timestamps, track by track, even
// when the writer wrote nothing after the change.
TEST(Stream, TimesOfEachTrackNeverGoBack) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    // The wall time that passes before each 40 ms of units of both tracks.
    std::vector<int> advance_ms;
  };
  const Case cases[] = {
      {"a late first unit, then on time", {0, 10, 40, 40, 40}},
      {"lags, then catches up in a burst", {0, 100, 100, 0, 0, 0}},
      {"ahead of real time", {0, 0, 0, 0}},
  };
  auto g711 = std::make_shared<fmt::G711>();
  g711->MULaw = true;
  g711->SampleRate = 8000;
  g711->ChannelCount = 1;
  conf::AlwaysAvailableTrack video_track;
  video_track.Codec = "H264";
  conf::AlwaysAvailableTrack audio_track;
  audio_track.Codec = "G711";
  audio_track.SampleRate = 8000;
  audio_track.ChannelCount = 1;
  audio_track.MULaw = true;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Desc({{"video", H264Format()}, {"audio", g711}}), false, 1460, true);
    ASSERT_EQ(f.init_error, "");
    for (size_t i = 0; i < c.advance_ms.size(); ++i) {
      f.clock.Advance(milliseconds(c.advance_ms[i]));
      unit::Unit v;
      v.PTS = 3600 * static_cast<int64_t>(i);
      v.Payload = unit::PayloadH264({B({static_cast<uint8_t>(i == 0 ? 0x65 : 0x41), 1, 2})});
      f.Write(0, std::move(v));
      unit::Unit a;
      a.PTS = 320 * static_cast<int64_t>(i);
      a.Payload = unit::PayloadG711(B(std::vector<uint8_t>(320, 0xFF)));
      f.Write(1, std::move(a));
    }
    const size_t live = 2 * c.advance_ms.size();
    ASSERT_EQ(f.got.WaitFor(live).size(), live);

    ASSERT_TRUE(f.s.SetOfflineContent({video_track, audio_track}, ""));
    ASSERT_TRUE(f.s.StartOfflineSubStream());
    // The units of each track, by the kind of their payload.
    struct Track {
      int64_t rate;
      std::vector<unit::Unit> units;
    };
    Track tracks[2] = {{90000, {}}, {8000, {}}};
    for (size_t n = live + 1;; ++n) {
      const auto got = f.got.WaitFor(n);
      for (auto& t : tracks) t.units.clear();
      for (const auto& u : got) tracks[std::holds_alternative<unit::PayloadG711>(u.Payload) ? 1 : 0].units.push_back(u);
      if (got.size() < n || (tracks[0].units.size() >= live / 2 + 3 && tracks[1].units.size() >= live / 2 + 3)) break;
    }
    for (const auto& t : tracks) {
      SCOPED_TRACE(t.rate);
      ASSERT_GE(t.units.size(), live / 2 + 3);
      // The first unit after the switch is not earlier than the last before
      // it, and none of the others is.
      for (size_t i = 1; i < t.units.size(); ++i) EXPECT_GE(t.units[i].PTS, t.units[i - 1].PTS) << "unit " << i;
    }
  }
}

// A format that has no packetiser cannot be remuxed: every oversized packet
// is a processing error.
TEST(Stream, OversizedPacketsWithoutEncoder) {
  auto ts = std::make_shared<fmt::MPEGTS>();
  Fixture f(Desc({{"video", ts}}), true, 100);
  ASSERT_EQ(f.init_error, "");
  f.WritePacket(0, testing::Packet(33, 1, 0, true, std::vector<uint8_t>(188, 0x47)), 0);
  f.WritePacket(0, testing::Packet(33, 2, 0, true, std::vector<uint8_t>(94, 0x47)), 0);
  f.WritePacket(0, testing::Packet(33, 3, 0, true, std::vector<uint8_t>(188, 0x47)), 0);
  EXPECT_EQ(f.got.WaitFor(1).size(), 1U);
  EXPECT_EQ(f.s.InboundFramesInError(), 2U);
  EXPECT_NE(f.log.WaitFor("processing errors, last was: RTP payload size (188) is greater than maximum allowed (100)"),
            "");
}

// A writer without RTP needs an encoder for each format.
TEST(Stream, EncoderNotAvailable) {
  Fixture f(Desc({{"audio", std::make_shared<fmt::G722>()}}), false);
  EXPECT_EQ(f.init_error, "RTP encoder not available for format *format.G722");
}

// Packetization mode 0 is described as 1 and always packetised again.
TEST(Stream, PacketizationModeZero) {
  Fixture f(Desc({{"video", H264Format(0)}}), true);
  ASSERT_EQ(f.init_error, "");
  EXPECT_EQ(f.log.Count("INF remuxing in order to change H264 packetization-mode from 0 to 1"), 1U);
  auto out = f.s.OutDescCopy();
  EXPECT_EQ(std::static_pointer_cast<fmt::H264>(out->Medias[0]->Formats[0])->PacketizationMode, 1);
  EXPECT_EQ(std::static_pointer_cast<fmt::H264>(f.s.OrigDesc->Medias[0]->Formats[0])->PacketizationMode, 0);
  f.WritePacket(0, testing::Packet(96, 77, 1000, true, {0x41, 9}), 0);
  const auto got = f.got.WaitFor(1);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_EQ(got[0].RTPPackets.size(), 1U);
  EXPECT_NE(got[0].RTPPackets[0].SSRC, 0x11223344U);
}

// Senders that never set the marker: the access unit that a packet of a new
// timestamp completes keeps its own PTS, while the packet passes as it is.
TEST(Stream, UnitCompletedByTheNextTimestampKeepsItsPTS) {
  Fixture f(Desc({{"video", H264Format()}}), true);
  ASSERT_EQ(f.init_error, "");
  for (int i = 0; i < 4; ++i) {
    f.WritePacket(0, testing::Packet(96, static_cast<uint16_t>(i), 90000 + 3000 * i, false, {0x41, uint8_t(i)}),
                  3000 * i);
  }
  const auto got = f.got.WaitFor(4);
  ASSERT_EQ(got.size(), 4U);
  EXPECT_TRUE(got[0].NilPayload());
  EXPECT_EQ(got[0].RTPPackets.size(), 1U);  // still passed on
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(NALUs(got[i]), (std::vector<std::vector<uint8_t>>{{0x41, uint8_t(i - 1)}}));
    EXPECT_EQ(got[i].PTS, 3000 * (i - 1));
    EXPECT_EQ(got[i].RTPPackets[0].Timestamp, 90000U + 3000 * i);
  }
}

// An SPS that arrives in band changes the outgoing description, not OrigDesc,
// and counts as a change of it.
TEST(Stream, InBandParameterSets) {
  Fixture f(Desc({{"video", H264Format()}}), false);
  ASSERT_EQ(f.init_error, "");
  const uint64_t generation = f.s.OutDescGeneration();
  unit::Unit u;
  u.Payload = unit::PayloadH264({B({0x09, 0xF0}), B(kSPS2), B(kPPS), B({0x65, 1})});
  f.Write(0, std::move(u));
  const auto got = f.got.WaitFor(1);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(NALUs(got[0]), (std::vector<std::vector<uint8_t>>{kSPS2, kPPS, {0x65, 1}}));
  auto out = std::static_pointer_cast<fmt::H264>(f.s.OutDescCopy()->Medias[0]->Formats[0]);
  EXPECT_EQ(out->SafeParams().first, B(kSPS2));
  EXPECT_NE(f.s.OutDescGeneration(), generation);
  auto orig = std::static_pointer_cast<fmt::H264>(f.s.OrigDesc->Medias[0]->Formats[0]);
  EXPECT_EQ(orig->SafeParams().first, B(kSPS));
}

// Every reader gets, with each unit, whether decoding can start there and
// its decode time, from the first random-access unit after it was added:
// the times an extractor of its own started there would give.
TEST(Stream, DecodeTimesOfEachReader) {
  const auto aus = testing::H264WithBFrames(3, 10);
  Fixture f(Desc({{"video", H264Format()}}), false);
  ASSERT_EQ(f.init_error, "");
  using Got = std::tuple<int64_t, std::optional<int64_t>, bool>;
  Collected<Got> first;
  Collected<Got> late;
  Reader r1;
  Reader r2;
  const auto& media = f.s.OrigDesc->Medias[0];
  for (auto [r, collected] : {std::pair{&r1, &first}, std::pair{&r2, &late}}) {
    r->OnData(media, media->Formats[0], [got = collected](const unit::Unit& u, const UnitInfo& info) {
      got->Add({u.PTS, info.DTS, info.RandomAccess});
      return common::Ok();
    });
  }
  ASSERT_TRUE(f.s.AddReader(r1));
  for (size_t i = 0; i < aus.size(); ++i) {
    if (i == 14) {
      ASSERT_TRUE(f.s.AddReader(r2));  // it starts at unit 20
    }
    unit::Unit u;
    u.PTS = aus[i].pts;
    std::vector<common::SharedBytes> nalus;
    for (const auto& n : aus[i].nalus) nalus.push_back(B(n));
    u.Payload = unit::PayloadH264(std::move(nalus));
    f.Write(0, std::move(u));
  }
  auto own = [&aus](size_t start) {
    std::vector<Got> out;
    pelkora::h264::DTSExtractor x;
    x.Initialize();
    for (size_t i = start; i < aus.size(); ++i) {
      std::vector<common::ByteView> views(aus[i].nalus.begin(), aus[i].nalus.end());
      auto d = x.Extract(pelkora::h264::NALUs(views.begin(), views.end()), aus[i].pts);
      out.emplace_back(aus[i].pts, d ? std::optional<int64_t>(*d) : std::nullopt, aus[i].idr);
    }
    return out;
  };
  EXPECT_EQ(first.WaitFor(aus.size()), own(0));
  auto got = late.WaitFor(aus.size() - 14);
  ASSERT_EQ(got.size(), aus.size() - 14);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(std::get<1>(got[i]), std::nullopt) << i;
  EXPECT_EQ(std::vector<Got>(got.begin() + 6, got.end()), own(20));
  f.s.RemoveReader(r1);
  f.s.RemoveReader(r2);
}

// Opus packets of one unit leave as one RTP packet each, stamped by their
// durations.
TEST(Stream, OpusPackets) {
  auto opus = std::make_shared<fmt::Opus>();
  opus->PayloadTyp = 111;
  opus->ChannelCount = 2;
  Fixture f(Desc({{"audio", opus}}), false);
  ASSERT_EQ(f.init_error, "");
  unit::Unit u;
  u.PTS = 4800;
  u.Payload = unit::PayloadOpus(std::vector<common::SharedBytes>(5, B({0xF8, 0xFF, 0xFE})));
  f.Write(0, std::move(u));
  const auto got = f.got.WaitFor(1);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_EQ(got[0].RTPPackets.size(), 5U);
  const uint32_t first = got[0].RTPPackets[0].Timestamp;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[0].RTPPackets[i].Timestamp - first, 960 * i);
    EXPECT_EQ(got[0].RTPPackets[i].PayloadType, 111);
    EXPECT_EQ(uint16_t(got[0].RTPPackets[i].SequenceNumber - got[0].RTPPackets[0].SequenceNumber), i);
  }
}

// VP9 streams always start their picture IDs at 13743.
TEST(Stream, VP9PictureID) {
  auto vp9 = std::make_shared<fmt::VP9>();
  vp9->PayloadTyp = 98;
  Fixture f(Desc({{"video", vp9}}), false);
  ASSERT_EQ(f.init_error, "");
  unit::Unit u;
  // A key frame header: frame marker 2, profile 0, show_existing 0, key frame.
  u.Payload = unit::PayloadVP9(B({0x82, 0x49, 0x83, 0x42, 0x00, 0x13, 0xF0, 0x0E, 0xF6, 0x00}));
  f.Write(0, std::move(u));
  const auto got = f.got.WaitFor(1);
  ASSERT_EQ(got.size(), 1U);
  ASSERT_FALSE(got[0].RTPPackets.empty());
  rivelka::format::rtpvp9::PayloadDescriptor d;
  ASSERT_TRUE(d.Unmarshal(got[0].RTPPackets[0].Payload));
  EXPECT_EQ(d.PictureID, 13743);
}

// A KLV unit split over three packets: the first two pass with no payload,
// the third completes it; nothing is an error.
TEST(Stream, KLVOverThreePackets) {
  auto klv = std::make_shared<fmt::KLV>();
  klv->PayloadTyp = 97;
  Fixture f(Desc({{"application", klv}}), true);
  ASSERT_EQ(f.init_error, "");
  // Universal key (16 bytes), BER length 6, value.
  std::vector<uint8_t> whole = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5, 6};
  f.WritePacket(0, testing::Packet(97, 1, 0, false, {whole.begin(), whole.begin() + 10}), 0);
  f.WritePacket(0, testing::Packet(97, 2, 0, false, {whole.begin() + 10, whole.begin() + 19}), 0);
  f.WritePacket(0, testing::Packet(97, 3, 0, true, {whole.begin() + 19, whole.end()}), 0);
  const auto got = f.got.WaitFor(3);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_TRUE(got[0].NilPayload());
  EXPECT_TRUE(got[1].NilPayload());
  const auto* k = std::get_if<unit::PayloadKLV>(&got[2].Payload);
  ASSERT_TRUE(k != nullptr && k->Value);
  EXPECT_EQ(*k->Value, B(whole));
  EXPECT_EQ(f.s.InboundFramesInError(), 0U);
}

// NTP times come from the estimator over the stream's clock when asked.
TEST(Stream, ReplaceNTP) {
  Fixture f(Desc({{"video", H264Format()}}), false, 1460, true);
  ASSERT_EQ(f.init_error, "");
  // Set before the first write: the writer is this thread.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  f.clock.SetWall(now);
  for (int i = 0; i < 2; ++i) {
    unit::Unit u;
    u.PTS = -9000 * i;  // 100 ms before the first
    u.Payload = unit::PayloadH264({B({0x41, 1})});
    f.Write(0, std::move(u));
  }
  const auto got = f.got.WaitFor(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].NTP, now);
  EXPECT_EQ(got[1].NTP, now - std::chrono::milliseconds(100));
}

// Byte counts: what readers get, unless they skip counting.
TEST(Stream, ByteCounts) {
  Fixture f(Desc({{"video", H264Format()}}), true);
  ASSERT_EQ(f.init_error, "");
  Reader skipping;
  skipping.SkipOutboundBytes = true;
  Collected<int> skipped;
  const auto& m = f.s.OrigDesc->Medias[0];
  skipping.OnData(m, m->Formats[0], [&](const unit::Unit&) {
    skipped.Add(1);
    return common::Status();
  });
  ASSERT_TRUE(f.s.AddReader(skipping));
  const Packet p = testing::Packet(96, 1, 0, true, {0x41, 1, 2, 3});
  f.WritePacket(0, p, 0);
  ASSERT_EQ(f.got.WaitFor(1).size(), 1U);
  ASSERT_EQ(skipped.WaitFor(1).size(), 1U);
  f.s.RemoveReader(skipping);
  EXPECT_EQ(f.s.InboundBytes(), p.MarshalSize());
  EXPECT_EQ(f.s.OutboundBytes(), p.MarshalSize());
}

// The packet consumers (an RTSP server's fan-out): made once per maker, fed
// every unit's packets before the readers, told of new parameter sets,
// counted, closed with the stream.
class FakeConsumer final : public PacketConsumer {
 public:
  std::string_view name;
  std::atomic<int>* closed;
  std::atomic<int>* reloads;
  std::vector<Packet>* packets;
  bool fail = false;
  [[nodiscard]] std::string_view Name() const override { return name; }
  common::Status WritePackets(const rivelka::description::Media&, const std::vector<Packet>& pkts,
                              std::chrono::system_clock::time_point) override {
    if (fail) return common::Fail("stream is closed");
    packets->insert(packets->end(), pkts.begin(), pkts.end());
    return common::Status();
  }
  void ReloadDesc() override { ++*reloads; }
  uint64_t OutboundBytes() const override { return 1000; }
  void Close() override { ++*closed; }
};

class FakeMaker final : public PacketConsumerMaker {
 public:
  explicit FakeMaker(std::string_view n) : name(n) {}
  std::string_view name;
  int created = 0;
  bool fail_writes = false;
  std::atomic<int> closed{0};
  std::atomic<int> reloads{0};
  std::vector<Packet> packets;
  std::shared_ptr<const rivelka::description::Session> desc;
  common::Result<std::unique_ptr<PacketConsumer>> NewPacketConsumer(
      std::shared_ptr<const rivelka::description::Session> d) override {
    if (created++ == 0) return common::Fail("server not present or not initialized");
    desc = d;
    auto c = std::make_unique<FakeConsumer>();
    c->name = name;
    c->closed = &closed;
    c->reloads = &reloads;
    c->packets = &packets;
    c->fail = fail_writes;
    return std::unique_ptr<PacketConsumer>(std::move(c));
  }
};

TEST(Stream, PacketConsumers) {
  FakeMaker rtsp("RTSP stream"), rtsps("RTSPS stream");
  rtsps.fail_writes = true;
  {
    Fixture f(Desc({{"video", H264Format()}}), false);
    ASSERT_EQ(f.init_error, "");
    EXPECT_EQ(ErrorOf(f.s.PacketConsumerOf(rtsp)), "server not present or not initialized");
    auto first = f.s.PacketConsumerOf(rtsp);
    ASSERT_TRUE(first);
    EXPECT_EQ(*f.s.PacketConsumerOf(rtsp), *first);
    EXPECT_EQ(rtsp.created, 2);
    EXPECT_FALSE(f.s.PacketConsumerOf(rtsps));
    ASSERT_TRUE(f.s.PacketConsumerOf(rtsps));
    EXPECT_NE(*f.s.PacketConsumerOf(rtsps), *first);
    unit::Unit u;
    u.Payload = unit::PayloadH264({B(kSPS2), B({0x65, 1})});
    f.Write(0, std::move(u));
    // The consumers had the packets before the reader saw the unit.
    ASSERT_EQ(f.got.WaitFor(1).size(), 1U);
    EXPECT_EQ(rtsp.packets.size(), 1U);  // one STAP-A of SPS, PPS and the IDR
    EXPECT_EQ(rtsp.reloads.load(), 1);
    EXPECT_EQ(rtsps.reloads.load(), 1);
    EXPECT_GE(f.log.Count("ERR error writing packet to RTSPS stream: stream is closed"), 1U);
    EXPECT_EQ(f.log.Count("ERR error writing packet to RTSP stream: stream is closed"), 0U);
    EXPECT_EQ(f.s.OutboundBytes(), 2000U + f.s.InboundBytes());
  }
  EXPECT_EQ(rtsp.closed.load(), 1);
  EXPECT_EQ(rtsps.closed.load(), 1);
}

}  // namespace stream_test
}  // namespace
}  // namespace velm::stream
