/*
 * Feeds hand-built stream descriptions and units to the track selection and to the per-format
 * callbacks, then checks the packets that come out. Small factories make formats and units.
 * Callback() picks a track and binds its output to a Sent, which records packets, times and write
 * calls for the assertions. Selection tests go through FromStream with a real reader and a
 * captured log, while packet tests skip the reader and call the callbacks directly. State such as
 * the last PTS or the running timestamp lives in a callback, so the order of units within a test
 * matters.
 */
#include "internal/protocols/webrtc/from_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/protocols/webrtc/from_stream_tracks.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::webrtc {
namespace {

namespace fmt = rivelka::format;
using rivelka::rtp::Packet;
using stream::testing::B;
using stream::testing::LogCapture;

// Packetization mode 1 allows fragmented NAL units (FU-A), which the tests with 3000 and 5000 byte
// slices need. No parameter sets are given, so the caps expected below don't depend on any.
std::shared_ptr<fmt::Format> H264() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  return f;
}
// These factories return the base pointer so that different formats fit in one media list; their
// fields keep the defaults.
std::shared_ptr<fmt::Format> H265() { return std::make_shared<fmt::H265>(); }
std::shared_ptr<fmt::Format> VP8() { return std::make_shared<fmt::VP8>(); }
std::shared_ptr<fmt::Format> VP9() { return std::make_shared<fmt::VP9>(); }
std::shared_ptr<fmt::Format> AV1() { return std::make_shared<fmt::AV1>(); }
std::shared_ptr<fmt::Format> KLV() { return std::make_shared<fmt::KLV>(); }
std::shared_ptr<fmt::Format> G722() { return std::make_shared<fmt::G722>(); }
std::shared_ptr<fmt::Format> AAC() { return std::make_shared<fmt::MPEG4Audio>(); }
std::shared_ptr<fmt::Format> Opus(int channels) {
  auto f = std::make_shared<fmt::Opus>();
  f->PayloadTyp = 111;
  f->ChannelCount = channels;
  return f;
}
// Types 0 and 8 are RTP's static numbers for PCMU and PCMA at 8 kHz mono. They are set here for
// other rates and channel counts too, so a test's rate is told by SampleRate and not by the
// payload type.
std::shared_ptr<fmt::Format> G711(bool mulaw, int rate, int channels) {
  auto f = std::make_shared<fmt::G711>();
  f->PayloadTyp = mulaw ? 0 : 8;
  f->MULaw = mulaw;
  f->SampleRate = rate;
  f->ChannelCount = channels;
  return f;
}
std::shared_ptr<fmt::Format> LPCM(int bits, int rate, int channels) {
  auto f = std::make_shared<fmt::LPCM>();
  f->PayloadTyp = 96;
  f->BitDepth = bits;
  f->SampleRate = rate;
  f->ChannelCount = channels;
  return f;
}

std::string Describe(const CodecCapability& c) { return c.String(); }

// Runs FromStream over a table of descriptions and compares the chosen caps, channel labels,
// warnings and number of registered callbacks. A new codec or a change of preference shows up here
// first.
TEST(WebRTCFromStream, ChoosesTracksInItsOrderAndReportsWhatItSkips) {
  // One description and its expected outcome. When error is set, the loop checks the message
  // alone, so tracks, channels and skipped have no effect in such a row.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::shared_ptr<fmt::Format>>> medias;
    std::vector<std::string> tracks;    // caps, in list order
    std::vector<std::string> channels;  // labels
    std::string error;
    std::vector<std::string> skipped;
  };
  // The caps are compared as whole strings, so even a reordered fmtp parameter fails the test.
  const std::string h264_caps =
      "{MimeType:video/H264 ClockRate:90000 Channels:0 "
      "SDPFmtpLine:level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f RTCPFeedback:[]}";
  // Mono Opus is also announced with Channels:2; what tells the two apart is
  // stereo=1;sprop-stereo=1, which the mono row lacks.
  const std::string opus_stereo =
      "{MimeType:audio/opus ClockRate:48000 Channels:2 SDPFmtpLine:minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1 "
      "RTCPFeedback:[]}";
  // The number in a warning is the media's position in the description counted from 1, not its
  // rank among the skipped ones: with H264, G711 and Opus the unused G711 is track 2. Rows list
  // the preferred format after the others where the choice must not follow the description's
  // order.
  const std::vector<Case> cases = {
      {"vp8 before h264",
       {{"video", H264()}, {"video", VP8()}},
       {"{MimeType:video/VP8 ClockRate:90000 Channels:0 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {"WAR skipping track 1 (H264)"}},
      {"av1 first of all",
       {{"video", H264()}, {"video", VP9()}, {"video", H265()}, {"video", AV1()}},
       {"{MimeType:video/AV1 ClockRate:90000 Channels:0 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {"WAR skipping track 1 (H264)", "WAR skipping track 2 (VP9)", "WAR skipping track 3 (H265)"}},
      {"vp9 and h265",
       {{"video", H265()}, {"video", VP9()}},
       {"{MimeType:video/VP9 ClockRate:90000 Channels:0 SDPFmtpLine:profile-id=0 RTCPFeedback:[]}"},
       {},
       "",
       {"WAR skipping track 1 (H265)"}},
      {"h265",
       {{"video", H265()}},
       {"{MimeType:video/H265 ClockRate:90000 Channels:0 "
        "SDPFmtpLine:level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"h264 with stereo opus and g711",
       {{"video", H264()}, {"audio", G711(true, 8000, 1)}, {"audio", Opus(2)}},
       {h264_caps, opus_stereo},
       {},
       "",
       {"WAR skipping track 2 (G711)"}},
      {"mono opus",
       {{"audio", Opus(1)}},
       {"{MimeType:audio/opus ClockRate:48000 Channels:2 SDPFmtpLine:minptime=10;useinbandfec=1 RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"opus 6 channels",
       {{"audio", Opus(6)}},
       {"{MimeType:audio/multiopus ClockRate:48000 Channels:6 "
        "SDPFmtpLine:channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2 RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"opus 9 channels", {{"audio", Opus(9)}}, {}, {}, "unsupported channel count: 9", {}},
      {"g722 before g711",
       {{"audio", G711(false, 8000, 1)}, {"audio", G722()}},
       {"{MimeType:audio/G722 ClockRate:8000 Channels:0 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {"WAR skipping track 1 (G711)"}},
      {"pcmu mono",
       {{"audio", G711(true, 8000, 1)}},
       {"{MimeType:audio/PCMU ClockRate:8000 Channels:0 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"pcma stereo",
       {{"audio", G711(false, 8000, 2)}},
       {"{MimeType:audio/PCMA ClockRate:8000 Channels:2 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"a-law 16 kHz stereo as L16",
       {{"audio", G711(false, 16000, 2)}},
       {"{MimeType:audio/L16 ClockRate:16000 Channels:2 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"g711 at 11025 Hz", {{"audio", G711(true, 11025, 1)}}, {}, {}, "unsupported clock rate: 11025", {}},
      {"g711 with 3 channels", {{"audio", G711(true, 8000, 3)}}, {}, {}, "unsupported channel count: 3", {}},
      {"lpcm 16 bits",
       {{"audio", LPCM(16, 48000, 2)}},
       {"{MimeType:audio/L16 ClockRate:48000 Channels:2 SDPFmtpLine: RTCPFeedback:[]}"},
       {},
       "",
       {}},
      {"lpcm 24 bits", {{"audio", LPCM(24, 48000, 2)}}, {}, {}, "unsupported LPCM bit depth: 24", {}},
      {"lpcm at 44100 Hz", {{"audio", LPCM(16, 44100, 2)}}, {}, {}, "unsupported clock rate: 44100", {}},
      {"klv alone", {{"application", KLV()}}, {}, {"KLV"}, "", {}},
      {"aac alone", {{"audio", AAC()}}, {}, {}, std::string(errNoSupportedCodecsFrom.message), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the reader, which holds a plain pointer to it as Parent, so the log is
    // destroyed after the reader.
    LogCapture log;
    stream::Reader r;
    r.Parent = &log;
    std::vector<std::shared_ptr<OutboundTrack>> tracks;
    std::vector<std::shared_ptr<OutboundDataChannel>> channels;
    const auto desc = stream::testing::Desc(c.medias);
    const auto st = FromStream(*desc, r, tracks, channels);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
      // Leaves the lists unchecked on failure, since they may already hold a video track; the next
      // test covers that.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    std::vector<std::string> got;
    for (const auto& t : tracks) got.push_back(Describe(t->Caps));
    EXPECT_EQ(got, c.tracks);
    std::vector<std::string> labels;
    for (const auto& ch : channels) labels.push_back(ch->Label);
    EXPECT_EQ(labels, c.channels);
    EXPECT_EQ(log.Lines(), c.skipped);
    // Every track or channel handed to the connection needs its own callback on the reader: a
    // missing one would be a silent track, an extra one would have nowhere to send.
    EXPECT_EQ(r.Formats().size(), tracks.size() + channels.size());
  }
}

// A failure in the audio step doesn't undo the video step, so a caller must go by the returned
// status and can't read a filled list as success.
TEST(WebRTCFromStream, UnusableAudioLeavesTheVideoTrackInTheList) {
  stream::Reader r;
  std::vector<std::shared_ptr<OutboundTrack>> tracks;
  std::vector<std::shared_ptr<OutboundDataChannel>> channels;
  const auto desc = stream::testing::Desc({{"video", VP8()}, {"audio", Opus(9)}});
  ASSERT_FALSE(FromStream(*desc, r, tracks, channels));
  ASSERT_EQ(tracks.size(), 1U);
  EXPECT_EQ(tracks[0]->Caps.MimeType, "video/VP8");
}

// Covers both ends of the table and the counts just outside it. Two channels use the plain
// audio/opus caps instead, and an empty string for 9 matches the "unsupported channel count: 9"
// row above.
TEST(WebRTCFromStream, MultichannelOpusTable) {
  EXPECT_EQ(multichannelOpusSDP(3), "channel_mapping=0,2,1;num_streams=2;coupled_streams=1");
  EXPECT_EQ(multichannelOpusSDP(8), "channel_mapping=0,6,1,4,5,2,3,7;num_streams=5;coupled_streams=4");
  EXPECT_EQ(multichannelOpusSDP(2), "");
  EXPECT_EQ(multichannelOpusSDP(9), "");
}

// What a callback wrote.
struct Sent {
  // Grows across calls, so tests with several units look at back() or remember the size before a
  // call.
  std::vector<Packet> packets;
  // Runs parallel to packets: ntps[i] is the time that came with packets[i].
  std::vector<rivelka::ntp::Time> ntps;
  size_t writes = 0;  // calls: one per unit of video

  // The returned function captures this, so the Sent must stay at its address for as long as the
  // callback is used. One call carries a single time for its whole span; packets with different
  // times therefore come in separate calls. Packets are copied because a span owns nothing, and
  // the copies still point to the same payload bytes, on which the data() comparisons below rely.
  fromstream::WritePacketFunc Func() {
    return [this](std::span<Packet> pkts, rivelka::ntp::Time ntp) {
      ++writes;
      for (const auto& p : pkts) {
        packets.push_back(p);
        ntps.push_back(ntp);
      }
    };
  }
  std::vector<uint32_t> Timestamps() const {
    std::vector<uint32_t> out;
    for (const auto& p : packets) out.push_back(p.Timestamp);
    return out;
  }
};

// A fixed time keeps the tests independent of the clock; they compare against it or take
// differences.
const rivelka::ntp::Time kNTP = rivelka::ntp::Time(std::chrono::seconds(1'700'000'000));

// Does what FromStream does for one track, without a reader. The description and the Choice are
// locals, gone by the time a test uses the result, so a callback that kept a bare reference into
// either would break these tests.
stream::OnDataFunc Callback(const std::vector<std::pair<std::string, std::shared_ptr<fmt::Format>>>& medias, Sent& sent,
                            bool audio = false) {
  const auto desc = stream::testing::Desc(medias);
  std::optional<fromstream::Choice> c;
  if (audio) {
    // Choosing audio can fail on an unusable format, so its result is checked and unwrapped first,
    // whereas the video choice is assigned as it is.
    auto a = fromstream::chooseAudio(*desc);
    EXPECT_TRUE(a);
    c = std::move(*a);
  } else {
    c = fromstream::chooseVideo(*desc);
  }
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and can't
  // be used in a function that returns one.
  EXPECT_TRUE(c);
  auto cb = c->MakeCallback(sent.Func());
  EXPECT_TRUE(cb);
  return std::move(*cb);
}

// Takes the timestamp first, since that is what most tests vary. The one-byte default payload is a
// placeholder for formats whose media is read from the unit's Payload.
Packet StreamPacket(uint32_t ts, std::vector<uint8_t> payload = {0}, uint16_t seq = 0) {
  return stream::testing::Packet(96, seq, ts, true, std::move(payload));
}

// The PTS and the RTP timestamp are independent here: the B-frame check goes by pts, the outgoing
// packets carry ts. The single stream packet is there to supply that timestamp.
unit::Unit H264Unit(int64_t pts, std::vector<std::vector<uint8_t>> nalus, uint32_t ts = 0) {
  unit::Unit u;
  u.PTS = pts;
  u.NTP = kNTP;
  u.RTPPackets.push_back(StreamPacket(ts));
  std::vector<common::SharedBytes> list;
  for (auto& n : nalus) list.push_back(B(std::move(n)));
  u.Payload = unit::PayloadH264(std::move(list));
  return u;
}

// Equal timestamps must pass, hence 3000 twice; 4500 after 6000 is the first step back. The count
// of 4 shows that the refused unit sent nothing, each earlier one having fitted in one packet.
TEST(WebRTCFromStream, H264BFramesEndTheReader) {
  Sent sent;
  auto cb = Callback({{"video", H264()}}, sent);
  const stream::UnitInfo info;
  for (int64_t pts : {0, 3000, 3000, 6000}) {
    EXPECT_TRUE(cb(H264Unit(pts, {{0x65, 0x88}}), info)) << pts;
  }
  const auto st = cb(H264Unit(4500, {{0x41, 0x9A}}), info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "WebRTC doesn't support H264 streams with B-frames");
  EXPECT_EQ(sent.packets.size(), 4U);
}

// The same unit is sent twice with its PTS moved from 3000 back to 0, so nothing but the PTS can
// cause the error.
TEST(WebRTCFromStream, H265BFramesEndTheReader) {
  Sent sent;
  auto cb = Callback({{"video", H265()}}, sent);
  const stream::UnitInfo info;
  unit::Unit u;
  u.RTPPackets.push_back(StreamPacket(0));
  u.PTS = 3000;
  u.Payload = unit::PayloadH265({B({0x26, 0x01, 0xAF})});
  EXPECT_TRUE(cb(u, info));
  u.PTS = 0;
  const auto st = cb(u, info);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "WebRTC doesn't support H265 streams with B-frames");
}

// Follows one callback through a unit with no payload, a unit that needs fragmenting and a unit
// without stream packets. The first and last must succeed and send nothing, as an error would end
// the reader.
TEST(WebRTCFromStream, VideoKeepsTheStreamTimestampsAndFitsWebRTCPackets) {
  Sent sent;
  auto cb = Callback({{"video", H264()}}, sent);
  // 0x65 makes it an IDR slice. With two bytes of FU-A header, 1186 of the 1188 are left for data,
  // so the 4999 bytes after the NAL header take 5 packets (4 x 1186 = 4744, then 255); the
  // parameter sets come on top.
  std::vector<uint8_t> big(5000, 0xAB);
  big[0] = 0x65;
  unit::Unit nil;
  nil.Payload = unit::PayloadH264();
  nil.RTPPackets.push_back(StreamPacket(1));
  ASSERT_TRUE(cb(nil, {}));
  EXPECT_TRUE(sent.packets.empty());

  // The timestamp lies 256 ticks below the 32-bit wrap and must come out unchanged on every
  // packet.
  ASSERT_TRUE(cb(H264Unit(0, {{0x67, 0x42, 0xC0, 0x1F}, {0x68, 0xCE}, big}, 0xFFFFFF00), {}));
  ASSERT_GE(sent.packets.size(), 5U);
  // All in one write: they leave together.
  EXPECT_EQ(sent.writes, 1U);
  for (size_t i = 0; i < sent.packets.size(); ++i) {
    const auto& p = sent.packets[i];
    EXPECT_EQ(p.Timestamp, 0xFFFFFF00U);
    EXPECT_LE(p.Payload.size(), 1188U);
    EXPECT_EQ(sent.ntps[i], kNTP);
    // Receivers take the marker as the end of the frame, so it belongs on the last packet alone,
    // even though the unit holds three NAL units.
    EXPECT_EQ(p.Marker, i + 1 == sent.packets.size());
    // The cast brings the sum back to 16 bits: after 65535 the next number is 0, while the plain
    // int sum would be 65536.
    if (i > 0) EXPECT_EQ(p.SequenceNumber, static_cast<uint16_t>(sent.packets[i - 1].SequenceNumber + 1));
  }
  // A unit without the stream's packets has no timestamp to keep.
  const size_t before = sent.packets.size();
  auto bare = H264Unit(3000, {{0x41, 0x01}});
  bare.RTPPackets.clear();
  ASSERT_TRUE(cb(bare, {}));
  EXPECT_EQ(sent.packets.size(), before);
}

// Readers of one format share its packets: a unit is packetised by the
// first reader that comes to it, and the others, sooner or later, send the
// same payloads with sequence numbers of their own.
TEST(WebRTCFromStream, ReadersOfAFormatShareItsPackets) {
  // Both readers choose from this one description and so from the same format object; separate
  // descriptions would give them nothing in common to share through.
  const auto desc = stream::testing::Desc({{"video", H264()}});
  Sent a;
  Sent b;
  std::vector<stream::OnDataFunc> cbs;
  for (Sent* sent : {&a, &b}) {
    auto c = fromstream::chooseVideo(*desc);
    ASSERT_TRUE(c);
    auto cb = c->MakeCallback(sent->Func());
    ASSERT_TRUE(cb);
    cbs.push_back(std::move(*cb));
  }
  std::vector<unit::Unit> units;
  for (uint16_t i = 0; i < 3; ++i) {
    // Filled with the unit's index, so packets of different units differ. Each slice takes 3
    // fragments (2999 bytes at 1186 each), which gives the minimum of 9 packets for three units.
    std::vector<uint8_t> big(3000, static_cast<uint8_t>(i));
    big[0] = 0x65;
    auto u = H264Unit(3000 * i, {{0x09, 0xF0}, big}, 9000 + 3000 * i);
    u.RTPPackets[0].SequenceNumber = i;
    units.push_back(std::move(u));
  }
  // The first reader finishes all three units before the second starts, so the second relies on
  // packets kept from earlier units and not just from the latest.
  for (const auto& u : units) ASSERT_TRUE(cbs[0](u, {}));
  for (const auto& u : units) ASSERT_TRUE(cbs[1](u, {}));
  ASSERT_EQ(a.packets.size(), b.packets.size());
  ASSERT_GE(a.packets.size(), 9U);
  for (size_t i = 0; i < a.packets.size(); ++i) {
    // Compares addresses, not contents: equal bytes in separate buffers would mean that the unit
    // was packetised twice.
    EXPECT_EQ(a.packets[i].Payload.data(), b.packets[i].Payload.data()) << i;
    EXPECT_EQ(a.packets[i].Timestamp, b.packets[i].Timestamp) << i;
    EXPECT_EQ(a.packets[i].Marker, b.packets[i].Marker) << i;
    if (i > 0) {
      EXPECT_EQ(a.packets[i].SequenceNumber, static_cast<uint16_t>(a.packets[i - 1].SequenceNumber + 1));
      EXPECT_EQ(b.packets[i].SequenceNumber, static_cast<uint16_t>(b.packets[i - 1].SequenceNumber + 1));
    }
  }
  // A later unit in the place of an earlier one is a unit of its own.
  const size_t before = a.packets.size();
  // The new unit takes the same place in memory as the first, so packets looked up by address
  // alone would be the old ones. Its PTS of 9000 stays above the last 6000 and so doesn't count as
  // a B-frame.
  units[0] = H264Unit(9000, {{0x41, 0x77}}, 18000);
  units[0].RTPPackets[0].SequenceNumber = 3;
  ASSERT_TRUE(cbs[0](units[0], {}));
  ASSERT_EQ(a.packets.size(), before + 1);
  EXPECT_EQ(a.packets.back().Timestamp, 18000U);
  EXPECT_EQ(std::vector<uint8_t>(a.packets.back().Payload.begin(), a.packets.back().Payload.end()),
            (std::vector<uint8_t>{0x41, 0x77}));
}

// Readers run their callbacks on threads of their own, at the same time, on
// the same units (as a stream delivers them): each still sends every packet
// of every unit, and they all send the same payloads (shared, or made again
// for a reader that fell behind the units kept).
TEST(WebRTCFromStream, ReadersShareOnParallelThreads) {
  const auto desc = stream::testing::Desc({{"video", VP8()}});
  constexpr size_t kReaders = 4;
  constexpr uint16_t kUnits = 200;
  std::vector<unit::Unit> units;
  for (uint16_t i = 0; i < kUnits; ++i) {
    // A VP8 frame of 3000 bytes: a key frame header, then filler.
    std::vector<uint8_t> frame(3000, static_cast<uint8_t>(i));
    frame[0] = 0x10;
    frame[1] = 0x02;
    frame[2] = 0x00;
    frame[3] = 0x9D;
    frame[4] = 0x01;
    frame[5] = 0x2A;
    unit::Unit u;
    u.PTS = 3000 * int64_t{i};
    u.RTPPackets.push_back(StreamPacket(3000U * i, {0}, i));
    u.Payload = unit::PayloadVP8(B(std::move(frame)));
    units.push_back(std::move(u));
  }
  // Sized once and not grown afterwards, because each Func() keeps a pointer to its element. Every
  // thread writes to its own Sent, so the recording needs no lock.
  std::vector<Sent> sent(kReaders);
  std::vector<stream::OnDataFunc> cbs;
  for (auto& s : sent) {
    auto c = fromstream::chooseVideo(*desc);
    ASSERT_TRUE(c);
    auto cb = c->MakeCallback(s.Func());
    ASSERT_TRUE(cb);
    cbs.push_back(std::move(*cb));
  }
  std::vector<std::thread> threads;
  for (size_t r = 0; r < kReaders; ++r) {
    // r is captured by value, since the loop variable changes while the thread runs; the rest is
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, r] {
      for (const auto& u : units) EXPECT_TRUE(cbs[r](u, {}));
    });
  }
  for (auto& t : threads) t.join();
  // A frame of 3000 bytes needs three packets at 1188 bytes less the VP8 payload descriptor. The
  // results are read after the joins.
  ASSERT_EQ(sent[0].packets.size(), kUnits * 3U);
  for (size_t r = 1; r < kReaders; ++r) {
    ASSERT_EQ(sent[r].packets.size(), sent[0].packets.size());
    for (size_t i = 0; i < sent[0].packets.size(); ++i) {
      const auto& a = sent[r].packets[i].Payload;
      const auto& b = sent[0].packets[i].Payload;
      // Contents are compared here and not addresses, because a reader that lags may get packets
      // made anew.
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << r << " " << i;
      ASSERT_EQ(sent[r].packets[i].Timestamp, sent[0].packets[i].Timestamp);
    }
  }
}

// VP9 readers number their pictures each from 8445 on, whenever they came.
TEST(WebRTCFromStream, VP9ReadersKeepTheirOwnPictureIDs) {
  const auto desc = stream::testing::Desc({{"video", VP9()}});
  std::vector<unit::Unit> units;
  for (uint16_t i = 0; i < 3; ++i) {
    unit::Unit u;
    u.PTS = 3000 * int64_t{i};
    u.RTPPackets.push_back(StreamPacket(3000U * i, {0}, i));
    // An inter frame: frame marker, profile 0, shown, not error resilient.
    u.Payload = unit::PayloadVP9(B({0x86, 0x00, 0x11, 0x22}));
    units.push_back(std::move(u));
  }
  // The second reader starts after the first has sent all the units, yet must begin at 8445 again:
  // with shared packets it would repeat the first one's IDs, and with a shared packetiser it would
  // go on from 8448.
  for (int reader = 0; reader < 2; ++reader) {
    auto c = fromstream::chooseVideo(*desc);
    ASSERT_TRUE(c);
    Sent sent;
    auto cb = c->MakeCallback(sent.Func());
    ASSERT_TRUE(cb);
    for (const auto& u : units) ASSERT_TRUE((*cb)(u, {}));
    ASSERT_EQ(sent.packets.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
      const auto& p = sent.packets[i].Payload;
      ASSERT_GE(p.size(), 3U);
      // The picture ID takes 15 bits after the first descriptor byte; the mask drops the flag that
      // marks the long form. 8445 is 0x20FD, so the low seven bits of p[1] are 0x20 and p[2] is
      // 0xFD.
      EXPECT_EQ(((p[1] & 0x7F) << 8) | p[2], 8445 + static_cast<int>(i)) << reader;
    }
  }
}

// An SEI NAL unit with one user-data-unregistered message.
std::vector<uint8_t> SEI(std::vector<uint8_t> uuid_and_data) {
  // The size goes into one byte, so the argument must stay below 255 bytes; longer messages need
  // SEI's extended size coding. The bare UUID gives 06 05 10, 16 bytes, then the closing 80. No
  // emulation prevention is added.
  std::vector<uint8_t> n = {0x06, 0x05, static_cast<uint8_t>(uuid_and_data.size())};
  n.insert(n.end(), uuid_and_data.begin(), uuid_and_data.end());
  n.push_back(0x80);
  return n;
}

std::vector<uint8_t> Drone() { return {fromstream::kDroneSEIUUID.begin(), fromstream::kDroneSEIUUID.end()}; }

// Tries the SEI reader alone on well-formed, escaped and truncated NAL units. Truncated input must
// yield false without reading past the end.
TEST(WebRTCFromStream, SEITest) {
  auto other = Drone();
  // Changes the last byte, so a comparison that stops early would wrongly match.
  other[15] ^= 1;
  auto with_data = Drone();
  with_data.insert(with_data.end(), {1, 2, 3});
  // The UUID with two zero bytes in it, and the encoder's emulation
  // prevention after them.
  std::array<uint8_t, 16> zeros = fromstream::kDroneSEIUUID;
  zeros[4] = 0;
  zeros[5] = 0;
  // Makes the bytes 00 00 01, which would read as a start code in the stream, so an encoder writes
  // 00 00 03 01.
  zeros[6] = 0x01;
  // The size remains 16 although 17 bytes follow, because it counts the message without the
  // inserted 03. The reader must remove that byte before it measures or compares.
  std::vector<uint8_t> escaped = {0x06, 0x05, 16};
  escaped.insert(escaped.end(), zeros.begin(), zeros.begin() + 6);
  escaped.push_back(0x03);
  escaped.insert(escaped.end(), zeros.begin() + 6, zeros.end());
  // A first message of another type (6 bytes), then the drone's.
  std::vector<uint8_t> second = {0x06, 0x01, 0x06, 1, 2, 3, 4, 5, 6, 0x05, 16};
  second.insert(second.end(), fromstream::kDroneSEIUUID.begin(), fromstream::kDroneSEIUUID.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> nalu;
    std::array<uint8_t, 16> uuid;
    bool want;
  };
  const std::vector<Case> cases = {
      {"drone", SEI(Drone()), fromstream::kDroneSEIUUID, true},
      {"drone with data", SEI(with_data), fromstream::kDroneSEIUUID, true},
      {"one byte differs", SEI(other), fromstream::kDroneSEIUUID, false},
      {"short payload", SEI({0x81, 0x6D, 0x38}), fromstream::kDroneSEIUUID, false},
      {"split by emulation prevention", escaped, zeros, true},
      {"second message", second, fromstream::kDroneSEIUUID, true},
      {"cut short", std::vector<uint8_t>(second.begin(), second.end() - 1), fromstream::kDroneSEIUUID, false},
      {"header only", {0x06}, fromstream::kDroneSEIUUID, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fromstream::h264SEIHasUserDataUnregisteredUUID(c.nalu, c.uuid), c.want) << c.name;
  }
}

// The PTS rises with each unit to keep clear of the B-frame check. The last unit is empty once
// filtered, which must count as success and not as an error that ends the reader.
TEST(WebRTCFromStream, H264LosesTheDroneSEIOnly) {
  Sent sent;
  auto cb = Callback({{"video", H264()}}, sent);
  const std::vector<uint8_t> slice = {0x65, 0x88, 0x84};
  // The drone's SEI and a slice: the slice alone, as a single NAL unit packet.
  ASSERT_TRUE(cb(H264Unit(0, {SEI(Drone()), slice}), {}));
  ASSERT_EQ(sent.packets.size(), 1U);
  EXPECT_EQ(std::vector<uint8_t>(sent.packets[0].Payload.begin(), sent.packets[0].Payload.end()), slice);
  // Another SEI stays: both go in one aggregation packet (type 24).
  auto other = Drone();
  other[0] ^= 1;
  ASSERT_TRUE(cb(H264Unit(3000, {SEI(other), slice}), {}));
  ASSERT_EQ(sent.packets.size(), 2U);
  EXPECT_EQ(sent.packets[1].Payload[0] & 0x1F, 24);
  // Nothing left: nothing sent.
  ASSERT_TRUE(cb(H264Unit(6000, {SEI(Drone())}), {}));
  EXPECT_EQ(sent.packets.size(), 2U);
}

// An Opus packet of one 20 ms SILK frame (configuration 1, code 0).
std::vector<uint8_t> Opus20ms() { return {0x08, 0xAA, 0xBB}; }

// Gives every packet the same timestamp, as a stream may do for a unit of several packets, so the
// callback has to space them itself. Sequence numbers run on from seq.
unit::Unit AudioUnit(uint32_t ts, int packets, std::vector<uint8_t> payload, uint16_t seq = 0) {
  unit::Unit u;
  u.NTP = kNTP;
  for (int i = 0; i < packets; ++i) {
    u.RTPPackets.push_back(StreamPacket(ts, payload, static_cast<uint16_t>(seq + i)));
  }
  return u;
}

// At 48 kHz a 20 ms packet lasts 960 ticks, so three packets stamped 1000 leave as 1000, 1960 and
// 2920, and the next is due at 3880, exactly the second unit's own timestamp.
TEST(WebRTCFromStream, OpusIsRestampedFromItsPacketsAndAnchoredAgainPastHalfASecond) {
  Sent sent;
  auto cb = Callback({{"audio", Opus(2)}}, sent, true);
  // Three 20 ms packets with one timestamp per unit.
  ASSERT_TRUE(cb(AudioUnit(1000, 3, Opus20ms(), 10), {}));
  ASSERT_TRUE(cb(AudioUnit(3880, 3, Opus20ms(), 13), {}));
  EXPECT_EQ(sent.Timestamps(), (std::vector<uint32_t>{1000, 1960, 2920, 3880, 4840, 5800}));
  EXPECT_EQ(sent.ntps[1] - sent.ntps[0], std::chrono::milliseconds(20));
  // The absolute time starts again from each unit's NTP; it isn't carried over from the previous
  // unit.
  EXPECT_EQ(sent.ntps[3], kNTP);
  // Headers copied with the stream's numbers, payloads shared.
  const auto unit = AudioUnit(6760, 1, Opus20ms(), 16);
  ASSERT_TRUE(cb(unit, {}));
  EXPECT_EQ(sent.packets.back().SequenceNumber, 16);
  EXPECT_EQ(sent.packets.back().Payload.data(), unit.RTPPackets[0].Payload.data());
  EXPECT_EQ(sent.packets.back().Timestamp, 6760U);
  // Within the tolerance the running timestamp goes on; beyond, it follows.
  ASSERT_TRUE(cb(AudioUnit(6760 + 960 + 24000, 1, Opus20ms()), {}));
  EXPECT_EQ(sent.packets.back().Timestamp, 6760U + 960U);
  ASSERT_TRUE(cb(AudioUnit(6760 + 1920 + 24001, 1, Opus20ms()), {}));
  EXPECT_EQ(sent.packets.back().Timestamp, 6760U + 1920U + 24001U);
  // No packets: nothing.
  const size_t n = sent.packets.size();
  ASSERT_TRUE(cb(AudioUnit(0, 0, {}), {}));
  EXPECT_EQ(sent.packets.size(), n);
}

// G.711 has one byte per sample: 320 bytes in stereo are 160 samples per channel, so the second
// packet moves on by 160 ticks, or 20 ms at 8 kHz. Counting bytes would double both.
TEST(WebRTCFromStream, G711At8000HzIsRestampedBySamplesPerChannel) {
  Sent sent;
  auto cb = Callback({{"audio", G711(false, 8000, 2)}}, sent, true);
  ASSERT_TRUE(cb(AudioUnit(500, 2, std::vector<uint8_t>(320, 0xD5)), {}));
  EXPECT_EQ(sent.Timestamps(), (std::vector<uint32_t>{500, 660}));
  EXPECT_EQ(sent.ntps[1] - sent.ntps[0], std::chrono::milliseconds(20));
}

// The payloads of 3 and 2 bytes say nothing of 20 ms: the time between the packets comes from
// their timestamps, 160 ticks at G.722's RTP clock of 8000.
TEST(WebRTCFromStream, G722PassesAsItIs) {
  Sent sent;
  auto cb = Callback({{"audio", G722()}}, sent, true);
  unit::Unit u = AudioUnit(8000, 1, {1, 2, 3});
  u.RTPPackets.push_back(StreamPacket(8160, {4, 5}));
  ASSERT_TRUE(cb(u, {}));
  EXPECT_EQ(sent.Timestamps(), (std::vector<uint32_t>{8000, 8160}));
  EXPECT_EQ(sent.ntps[1] - sent.ntps[0], std::chrono::milliseconds(20));
}

TEST(WebRTCFromStream, G711Above8000HzIsExpandedToBigEndianL16) {
  Sent sent;
  auto cb = Callback({{"audio", G711(false, 16000, 2)}}, sent, true);
  std::vector<uint8_t> codes(1000);
  // 7 has no factor in common with 256, so the first 256 entries run through every A-law code
  // once.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 7);
  unit::Unit u = AudioUnit(90000, 1, {0});
  u.Payload = unit::PayloadG711(B(codes));
  ASSERT_TRUE(cb(u, {}));
  // 2000 bytes in whole stereo frames of 4 bytes: 1188 and 812.
  ASSERT_EQ(sent.packets.size(), 2U);
  EXPECT_EQ(sent.packets[0].Payload.size(), 1188U);
  // The first packet holds 297 frames of 4 bytes, so the second starts 297 ticks later; its 812
  // bytes are 203 more, 500 in all.
  EXPECT_EQ(sent.Timestamps(), (std::vector<uint32_t>{90000, 90000 + 297}));
  std::vector<uint8_t> pcm;
  for (const auto& p : sent.packets) pcm.insert(pcm.end(), p.Payload.begin(), p.Payload.end());
  ASSERT_EQ(pcm.size(), 2 * codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    const auto v = static_cast<uint16_t>(pelkora::g711::AlawDecodeTable[codes[i]]);
    ASSERT_EQ(pcm[2 * i], v >> 8) << i;
    ASSERT_EQ(pcm[2 * i + 1], v & 0xFF) << i;
  }
  // The next unit goes on from the samples sent.
  unit::Unit next = AudioUnit(90000 + 250, 1, {0});
  next.Payload = unit::PayloadG711(B(std::vector<uint8_t>(8, 0xD5)));
  ASSERT_TRUE(cb(next, {}));
  EXPECT_EQ(sent.packets.back().Timestamp, 90000U + 500U);
}

// A mono sample takes 2 bytes, so 1188 bytes hold 594 samples and the last 12 bytes go in a second
// packet, stamped 7 + 594 = 601.
TEST(WebRTCFromStream, LPCMIsPacketisedAgain) {
  Sent sent;
  auto cb = Callback({{"audio", LPCM(16, 48000, 1)}}, sent, true);
  unit::Unit u = AudioUnit(7, 1, {0});
  u.Payload = unit::PayloadLPCM(B(std::vector<uint8_t>(1200, 1)));
  ASSERT_TRUE(cb(u, {}));
  EXPECT_EQ(sent.Timestamps(), (std::vector<uint32_t>{7, 7 + 594}));
  EXPECT_EQ(sent.ntps[1] - sent.ntps[0], fromstream::ticksToDuration(594, 48000));
}

// Checks a value with whole and partial seconds, a fraction that is cut and not rounded up
// (11111.1 ns), and the largest 32-bit count, which at 8 kHz is 536870.911875 s and must be exact
// to the nanosecond.
TEST(WebRTCFromStream, TicksToDuration) {
  EXPECT_EQ(fromstream::ticksToDuration(90000 * 3 + 45000, 90000), std::chrono::milliseconds(3500));
  EXPECT_EQ(fromstream::ticksToDuration(1, 90000), std::chrono::nanoseconds(11111));
  EXPECT_EQ(fromstream::ticksToDuration(0xFFFFFFFF, 8000), std::chrono::nanoseconds(536870911875000));
}

}  // namespace
}  // namespace velm::protocols::webrtc
