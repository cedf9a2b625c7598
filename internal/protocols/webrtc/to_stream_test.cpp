/*
 * Checks the mapping from codecs to medias with a table, the failure for a connection without
 * tracks, and the packet path against a running stream. The fixture attaches a reader to a stream
 * with one mu-law media and collects the units it gets under a mutex, on which the tests wait.
 * Packets are made up and handed to the path directly, so no peers connect, and a manual clock
 * decides when the counter of skipped packets reports.
 */
#include "internal/protocols/webrtc/to_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/webrtc/to_stream_tracks.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::protocols::webrtc {
namespace {

namespace fmt = rivelka::format;
using rivelka::rtp::Packet;
using stream::testing::LogCapture;
using namespace std::chrono_literals;

// "video 96 VP8/90000", with the fields the rtpmap does not show.
std::string Describe(const rivelka::description::Media& m) {
  const auto& f = *m.Formats.at(0);
  std::string s = m.Type + " " + std::to_string(f.PayloadType()) + " " + f.RTPMap();
  // As gives null for any other format, so at most one of these suffixes is added; VP8, for one,
  // gets none.
  if (const auto* h264 = fmt::As<fmt::H264>(f)) s += " mode " + std::to_string(h264->PacketizationMode);
  if (const auto* opus = fmt::As<fmt::Opus>(f)) s += " channels " + std::to_string(opus->ChannelCount);
  if (const auto* g711 = fmt::As<fmt::G711>(f)) {
    s += std::string(g711->MULaw ? " mu-law " : " A-law ") + std::to_string(g711->ChannelCount);
  }
  if (const auto* lpcm = fmt::As<fmt::LPCM>(f)) s += " bits " + std::to_string(lpcm->BitDepth);
  return s;
}

TEST(WebRTCToStream, MediaOfCodec) {
  struct Case {
    webrtclib::jsep::Codec codec;
    std::string want;
  };
  // The last codec field is the peer's payload type, which the result must not take over: AV1
  // comes with 45 and gets 96. The lower-case "video/h264" and "audio/pcmu" check that case is
  // ignored.
  const std::vector<Case> cases = {
      {{"video/AV1", 90000, 0, "", 45}, "video 96 AV1/90000"},
      {{"video/VP9", 90000, 0, "profile-id=0", 98}, "video 96 VP9/90000"},
      {{"video/VP8", 90000, 0, "", 96}, "video 96 VP8/90000"},
      {{"video/H265", 90000, 0, "", 49}, "video 96 H265/90000"},
      {{"video/h264", 90000, 0, "packetization-mode=1", 102}, "video 96 H264/90000 mode 1"},
      {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", 111}, "audio 96 opus/48000/2 channels 2"},
      {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111}, "audio 96 opus/48000/2 channels 1"},
      {{"audio/multiopus", 48000, 6, "channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2", 112},
       "audio 96 multiopus/48000/6 channels 6"},
      {{"audio/G722", 8000, 0, "", 9}, "audio 9 G722/8000"},
      {{"audio/pcmu", 8000, 0, "", 0}, "audio 0 PCMU/8000 mu-law 1"},
      {{"audio/PCMA", 8000, 0, "", 8}, "audio 8 PCMA/8000 A-law 1"},
      {{"audio/PCMA", 8000, 2, "", 100}, "audio 96 PCMA/8000/2 A-law 2"},
      {{"audio/L16", 44100, 2, "", 101}, "audio 96 L16/44100/2 bits 16"},
  };
  for (const auto& c : cases) {
    auto m = tostream::mediaOfCodec(c.codec);
    ASSERT_TRUE(m) << c.codec.MimeType << ": " << m.error().Message();
    EXPECT_EQ(Describe(**m), c.want);
  }
  // The message shows the codec as a record, without its payload type 96.
  auto bad = tostream::mediaOfCodec({"video/foo", 90000, 0, "x=1", 96});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unsupported codec: {MimeType:video/foo ClockRate:90000 Channels:0 SDPFmtpLine:x=1 RTCPFeedback:[]}");
}

TEST(WebRTCToStream, NoTrack) {
  // No Runtime is set: ToStream has to return on the empty track list before it would need one.
  PeerConnection pc;
  conf::Path path;
  stream::SubStream* sub = nullptr;
  LogCapture log;
  auto medias = ToStream(pc, path, &sub, log);
  ASSERT_FALSE(medias);
  EXPECT_TRUE(medias.error().Is(errNoSupportedCodecsTo));
}

// A track of the time decoder at 8000 Hz.
class Track8000 final : public rivelka::rtptime::GlobalDecoderTrack {
 public:
  [[nodiscard]] int ClockRate() const override { return 8000; }
  [[nodiscard]] bool PTSEqualsDTS(const Packet&) const override { return true; }
};

// A µ-law track into a stream, and what a reader of the stream gets.
class WebRTCToStreamPacketPath : public ::testing::Test {
 protected:
  // The order matters: the sub-stream's mode is set before the stream starts, and the reader's
  // callback before the reader is added.
  void SetUp() override {
    auto m = tostream::mediaOfCodec({"audio/PCMU", 8000, 0, "", 0});
    ASSERT_TRUE(m);
    media = *m;
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias.push_back(media);
    sub.UseRTPPackets = true;  // as the publishers of WebRTC attach
    ASSERT_TRUE(stream::testing::StartStream(s, sub, desc, log, runtime));
    reader.OnData(media, media->Formats[0], [this](const unit::Unit& u) {
      std::lock_guard lock(mutex);
      units.push_back(u);
      changed.notify_all();
      return common::Ok();
    });
    ASSERT_TRUE(s.AddReader(reader));
  }
  // The callback uses members declared after the reader, which are destroyed before it, so the
  // reader is detached while they still exist.
  void TearDown() override {
    s.RemoveReader(reader);
    s.Close();
  }

  // Builds a path as ToStream does for one track, but with the test's own function as time lookup,
  // and with the counter set even when absolute times are off.
  tostream::PacketPath Path(bool absolute, std::function<std::optional<rivelka::ntp::Time>(const Packet&)> ntp) {
    decoder->Initialize();
    tostream::PacketPath::Settings st;
    st.Decoder = decoder;
    st.Track = &track;
    st.PacketNTP = std::move(ntp);
    st.UseAbsoluteTimestamp = absolute;
    st.Media = media;
    st.SubStream = &place;
    st.Skipped = skipped;
    return tostream::PacketPath(std::move(st));
  }

  std::vector<unit::Unit> WaitUnits(size_t n) {
    std::unique_lock lock(mutex);
    // On a time-out the units so far are returned, so callers check the size before they index.
    changed.wait_for(lock, 10s, [&] { return units.size() >= n; });
    return units;
  }

  common::Runtime runtime{2};
  common::ManualClock clock;
  LogCapture log;
  stream::Stream s;
  stream::SubStream sub;
  // The path takes the address of this pointer, not the sub-stream itself, as it does with the
  // caller's variable in ToStream.
  stream::SubStream* place = &sub;
  stream::Reader reader;
  std::shared_ptr<rivelka::description::Media> media;
  std::shared_ptr<rivelka::rtptime::GlobalDecoder> decoder = std::make_shared<rivelka::rtptime::GlobalDecoder>();
  // This initializer uses the runtime, the log and the clock, so all three must be declared above
  // it; they are then also destroyed after it.
  std::shared_ptr<counterdumper::Dumper> skipped = tostream::skippedCounter(runtime, log, clock);
  Track8000 track;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unit::Unit> units;
};

TEST_F(WebRTCToStreamPacketPath, EachPacketIsAUnitWithoutACopy) {
  // This lookup never finds a time, so the packets can arrive only if the path does not consult
  // it.
  auto path = Path(false, [](const Packet&) { return std::optional<rivelka::ntp::Time>(); });
  std::vector<common::SharedBytes> payloads;
  for (uint32_t i = 0; i < 3; ++i) {
    // The peer's dynamic payload type becomes the format's.
    Packet p = stream::testing::Packet(111, static_cast<uint16_t>(500 + i), 1000 + 160 * i, false,
                                       std::vector<uint8_t>(160, static_cast<uint8_t>(i)));
    // Kept before the call, which moves the packet away.
    payloads.push_back(p.Payload);
    path(p);
  }
  const auto got = WaitUnits(3);
  ASSERT_EQ(got.size(), 3U);
  for (size_t i = 0; i < got.size(); ++i) {
    // Times count in ticks from the first packet: timestamps 1000, 1160 and 1320 give 0, 160 and
    // 320.
    EXPECT_EQ(got[i].PTS, static_cast<int64_t>(160 * i));
    ASSERT_EQ(got[i].RTPPackets.size(), 1U);
    EXPECT_EQ(got[i].RTPPackets[0].PayloadType, 0);
    // Comparing addresses rather than bytes shows that the payload was shared at each step,
    // including the copy into the fixture's list.
    EXPECT_EQ(got[i].RTPPackets[0].Payload.data(), payloads[i].data());
  }
  EXPECT_EQ(path.State(), tostream::NTPState::NotUsed);
}

TEST_F(WebRTCToStreamPacketPath, AbsoluteTimesWaitForTheFirstSenderReportAndSkippedPacketsAreReportedOnceASecond) {
  const rivelka::ntp::Time report = rivelka::ntp::Time(std::chrono::seconds(1'700'000'000));
  std::atomic<int> calls{0};
  auto path = Path(true, [&](const Packet& p) -> std::optional<rivelka::ntp::Time> {
    // The path asks once per packet, so exactly the first three packets are skipped.
    if (++calls <= 3) return std::nullopt;  // no sender report yet
    // At 8000 Hz a millisecond is 8 ticks: the fourth packet, with timestamp 1480, lies 480 / 8 =
    // 60 ms after the report.
    return report + std::chrono::milliseconds((p.Timestamp - 1000) / 8);
  });
  for (uint32_t i = 0; i < 6; ++i) {
    Packet p =
        stream::testing::Packet(0, static_cast<uint16_t>(i), 1000 + 160 * i, false, std::vector<uint8_t>(160, 0xFF));
    path(p);
    EXPECT_EQ(path.State(), i < 3 ? tostream::NTPState::Waiting : tostream::NTPState::Found);
  }
  const auto got = WaitUnits(3);
  ASSERT_EQ(got.size(), 3U);
  for (size_t i = 0; i < got.size(); ++i) {
    // The first unit is the fourth packet, hence i + 3: 60, 80 and 100 ms.
    EXPECT_EQ(got[i].NTP, report + std::chrono::milliseconds(20 * (i + 3))) << i;
  }
  // The three skipped packets: one line at the next report, none before.
  EXPECT_EQ(log.Count("without absolute time"), 0U);
  // The counter's timer must be armed on the manual clock first; time advanced before that would
  // not fire it.
  ASSERT_EQ(clock.AwaitArmed(1), 1U);
  ASSERT_EQ(clock.Advance(1s), 1U);
  EXPECT_NE(log.WaitFor("3 RTP packets received without absolute time, skipped"), "");
  EXPECT_EQ(log.Count("without absolute time"), 1U);
  skipped->Stop();
}

}  // namespace
}  // namespace velm::protocols::webrtc
