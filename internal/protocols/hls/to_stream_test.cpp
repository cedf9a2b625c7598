/*
 * Plays a short fMP4 stream through the HLS client into a real stream, then checks the medias and
 * the times that a reader gets. Init, Segment and Playlist build the files that a fake HTTP server
 * hands out. Play connects client, ToStream, stream and reader, waits for the units and returns
 * what it saw, which the tests sort by media index. The wall clock is fixed ten years after the
 * playlist's dates, so an estimated time and a dated one cannot be confused. The last test calls
 * ToStream directly with no tracks.
 */
#include "internal/protocols/hls/to_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/test_util.hpp"
#include "hlslib/client/test_util.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::protocols::hls {
namespace {

using Bytes = std::vector<uint8_t>;
using Time = std::chrono::system_clock::time_point;
using sundrel::testing::FakeHTTP;

const Bytes kIDR = {0x65, 0x88, 0x84};
// x264 Constrained Baseline 1920x1080.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x97, 0x01, 0x10, 0x00,
                    0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x2a};
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};

// An fMP4 stream as ffmpeg writes it with "-c:a flac -strict -2" beside
// H.264 with a video time scale of 12800: 1: H.264, 2: FLAC 48 kHz, 3: Opus,
// 4: AAC. Each segment holds 2 video samples of 1 s and one second of each
// audio track.
std::string Init() {
  pelkora::fmp4::Init init;
  pelkora::fmp4::InitTrack v;
  v.ID = 1;
  // Differs from the 90000 of the H.264 format, so the PTS check sees a real conversion.
  v.TimeScale = 12800;
  v.Codec = pelkora::mp4::codecs::H264{kSPS, kPPS};
  pelkora::fmp4::InitTrack flac;
  flac.ID = 2;
  flac.TimeScale = 48000;
  pelkora::mp4::codecs::FLAC f;
  // 4608 is 0x1200, and the block opens with the minimum and maximum sizes in 16 bits each. The
  // test therefore looks for "12001200" at the start of "streaminfo".
  f.StreamInfo.MinBlockSize = 4608;
  f.StreamInfo.MaxBlockSize = 4608;
  f.StreamInfo.SampleRate = 48000;
  f.StreamInfo.ChannelCount = 2;
  f.StreamInfo.BitDepth = 16;
  flac.Codec = f;
  pelkora::fmp4::InitTrack opus;
  opus.ID = 3;
  opus.TimeScale = 48000;
  opus.Codec = pelkora::mp4::codecs::Opus{2};
  pelkora::fmp4::InitTrack aac;
  aac.ID = 4;
  aac.TimeScale = 48000;
  pelkora::mp4::codecs::MPEG4Audio a;
  EXPECT_TRUE(a.Config.Unmarshal(Bytes{0x11, 0x90}));  // AAC-LC, 48 kHz, stereo
  aac.Codec = a;
  // This order becomes the media order in the tests: 0 video, 1 FLAC, 2 Opus, 3 AAC. The IDs must
  // agree with those that Segment writes.
  init.Tracks = {v, flac, opus, aac};
  pelkora::seekablebuffer::Buffer buf;
  EXPECT_TRUE(init.Marshal(buf));
  return std::string(buf.Bytes().begin(), buf.Bytes().end());
}

// Builds segment `n`, counted from 0, with base times that continue where the previous one ended.
// For n = 1 the video starts at 25600 / 12800 = 2 s and the audio at 96000 / 48000 = 2 s, so the
// tracks stay aligned.
std::string Segment(int n) {
  pelkora::fmp4::Part part;
  part.SequenceNumber = static_cast<uint32_t>(n + 1);
  pelkora::fmp4::PartTrack v;
  v.ID = 1;
  v.BaseTime = static_cast<uint64_t>(n) * 25600;
  for (int i = 0; i < 2; ++i) {
    pelkora::fmp4::Sample s;
    s.Duration = 12800;
    const std::vector<common::ByteView> au = {kIDR};
    EXPECT_TRUE(s.FillH264(0, au));
    v.Samples.push_back(std::move(s));
  }
  part.Tracks.push_back(std::move(v));
  for (int id = 2; id <= 4; ++id) {
    pelkora::fmp4::PartTrack a;
    a.ID = id;
    a.BaseTime = static_cast<uint64_t>(n) * 96000;
    pelkora::fmp4::Sample s;
    // One sample spans the whole segment: 96000 ticks at 48000 are 2 s, as long as the two video
    // samples together.
    s.Duration = 96000;
    // The same bytes serve all three audio codecs, because the tests compare times and formats and
    // never look at a payload.
    s.Payload = common::SharedBytes(Bytes{0xfc, 0xff, 0xfe});
    a.Samples.push_back(std::move(s));
    part.Tracks.push_back(std::move(a));
  }
  pelkora::seekablebuffer::Buffer buf;
  EXPECT_TRUE(part.Marshal(buf));
  return std::string(buf.Bytes().begin(), buf.Bytes().end());
}

// Two segments of 2 s; date-times on those listed.
std::string Playlist(bool dated0, bool dated1) {
  // The second date lies 2 s after the first, in step with the segment length, so dates and media
  // time agree when both are present. The end tag closes the list, and the client finishes with
  // "end of stream".
  std::string s =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n";
  if (dated0) s += "#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:00.000Z\n";
  s += "#EXTINF:2,\nseg0.mp4\n";
  if (dated1) s += "#EXT-X-PROGRAM-DATE-TIME:2020-01-01T00:00:02.000Z\n";
  return s + "#EXTINF:2,\nseg1.mp4\n#EXT-X-ENDLIST\n";
}

// The date-time that Playlist puts on segment 0; expected dates are counted from it.
const Time kDated = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
// The wall clock of the estimators: an estimate is always this time.
const Time kNow = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

struct Got {
  // Index into the medias that ToStream returned, which is also the track order of Init.
  size_t media = 0;
  int64_t pts = 0;
  Time ntp;
};

struct Played {
  // Text of the error with which the client ended.
  std::string end;
  std::vector<std::shared_ptr<rivelka::description::Media>> medias;
  std::vector<Got> units;  // in the order the reader took them

  // Picks one media's units and keeps their order. Units of different medias may interleave in any
  // way, so the tests compare them per media.
  std::vector<Got> Of(size_t media) const {
    std::vector<Got> out;
    for (const auto& u : units) {
      if (u.media == media) out.push_back(u);
    }
    return out;
  }
};

// Plays the stream through a client whose tracks go into a real stream,
// and collects what a reader of every media gets.
Played Play(const std::string& playlist, bool use_absolute_timestamp) {
  // Two segments, each with 2 video samples and one sample for each of 3 audio tracks, give 10
  // units.
  constexpr size_t kUnits = 2 * (2 + 3);
  FakeHTTP http;
  http.Set("http://h/i.m3u8", {200, playlist, ""});
  http.Set("http://h/init.mp4", {200, Init(), ""});
  http.Set("http://h/seg0.mp4", {200, Segment(0), ""});
  http.Set("http://h/seg1.mp4", {200, Segment(1), ""});
  sundrel::testing::InstantClock clock;
  common::ManualClock wall;
  wall.SetWall(kNow);
  common::Runtime rt(2);
  stream::testing::LogCapture log;
  conf::Path path_conf = conf::Path::WithDefaults();
  path_conf.UseAbsoluteTimestamp = use_absolute_timestamp;

  // This and the stream objects below are declared outside the client's block, because units may
  // still be on their way to the reader after the client is gone.
  Played out;
  std::mutex mutex;
  std::condition_variable cv;
  stream::Stream st;
  stream::SubStream sub;
  stream::Reader reader;
  auto holder = std::make_shared<SubStreamHolder>();
  {
    sundrel::Client c(rt);
    c.URI = "http://h/i.m3u8";
    // `http` lives on the stack, so the shared pointer gets a deleter that does nothing; the
    // default one would try to free it.
    c.HTTPClient = std::shared_ptr<sundrel::ClientHTTP>(&http, [](sundrel::ClientHTTP*) {});
    c.Clock = &clock;
    // The holder is filled last, when the stream runs and the reader is attached. Set earlier, it
    // could let units through before there was a reader to take them, and the count of 10 would
    // not be reached.
    c.OnTracks = [&](const std::vector<const sundrel::Track*>& tracks) -> common::Status {
      auto medias = ToStream(c, tracks, path_conf, holder, wall);
      if (!medias) return common::Fail(medias.error());
      out.medias = *medias;
      st.OrigDesc = std::make_shared<rivelka::description::Session>();
      // Must be the same media objects, not equal copies, as the callbacks write each unit under
      // the media and format that ToStream made.
      st.OrigDesc->Medias = *medias;
      // More than the 10 units of a whole run, so the queue has room for all of them even when the
      // reader lags behind.
      st.WriteQueueSize = 64;
      st.RTPMaxPayloadSize = 1450;
      st.Parent = &log;
      st.Runtime = &rt;
      COMMON_RETURN_IF_ERROR(st.Initialize());
      sub.Stream = &st;
      COMMON_RETURN_IF_ERROR(sub.Initialize());
      for (size_t i = 0; i < medias->size(); ++i) {
        const auto& m = (*medias)[i];
        // `i` is captured by value because it changes with each round and ends with the loop; the
        // other names belong to Play and outlive the reader's use of them.
        reader.OnData(m, m->Formats[0], [&, i](const unit::Unit& u) {
          // The callback runs while Play may be reading `out.units` in its wait, so both sides
          // take the mutex.
          std::lock_guard lock(mutex);
          out.units.push_back({i, u.PTS, u.NTP});
          cv.notify_all();
          return common::Ok();
        });
      }
      COMMON_RETURN_IF_ERROR(st.AddReader(reader));
      holder->Set(&sub);
      return common::Ok();
    };
    sundrel::testing::Quiet(c);
    EXPECT_TRUE(c.Start());
    out.end = common::testing::ErrorOf(c.Wait2());
    c.Close();
  }
  // Without medias the stream was never initialised, and there is nothing to wait for or to close.
  if (!out.medias.empty()) {
    {
      std::unique_lock lock(mutex);
      // The end of the client does not mean that the reader has taken everything, hence the wait.
      // After 10 s it gives up and returns what has arrived, and the tests then fail on the
      // missing units.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return out.units.size() >= kUnits; });
    }
    // The reader's callbacks refer to locals of Play, so it must be detached before they go out of
    // scope.
    st.RemoveReader(reader);
    st.Close();
  }
  return out;
}

TEST(ToStream, Medias) {
  Played p = Play(Playlist(false, false), false);
  EXPECT_EQ(p.end, "end of stream");
  ASSERT_EQ(p.medias.size(), 4u);

  const auto& video = *p.medias[0];
  EXPECT_EQ(video.Type, "video");
  ASSERT_EQ(video.Formats.size(), 1u);
  const auto* h264 = dynamic_cast<const rivelka::format::H264*>(video.Formats[0].get());
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->PayloadTyp, 96);
  EXPECT_EQ(h264->PacketizationMode, 1);
  auto [sps, pps] = h264->SafeParams();
  ASSERT_TRUE(sps.has_value());
  EXPECT_EQ(Bytes(sps->begin(), sps->end()), kSPS);

  const auto& flac = *p.medias[1];
  EXPECT_EQ(flac.Type, "application");
  const auto* g = dynamic_cast<const rivelka::format::Generic*>(flac.Formats[0].get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->PayloadTyp, 96);
  EXPECT_EQ(g->RTPMap(), "flac/48000");
  EXPECT_EQ(g->ClockRate(), 48000);
  const std::string info = g->FMTP().at("streaminfo");
  // 34 bytes of STREAMINFO, two digits each.
  EXPECT_EQ(info.size(), 68u);
  EXPECT_EQ(info.find_first_not_of("0123456789abcdef"), std::string::npos) << info;
  EXPECT_EQ(info.substr(0, 8), "12001200");  // block sizes of 4608

  const auto* opus = dynamic_cast<const rivelka::format::Opus*>(p.medias[2]->Formats[0].get());
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(p.medias[2]->Type, "audio");
  EXPECT_EQ(opus->ChannelCount, 2);
  const auto* aac = dynamic_cast<const rivelka::format::MPEG4Audio*>(p.medias[3]->Formats[0].get());
  ASSERT_NE(aac, nullptr);
  EXPECT_EQ(p.medias[3]->Type, "audio");
  EXPECT_EQ(aac->SizeLength, 13);
  EXPECT_EQ(aac->IndexLength, 3);
  EXPECT_EQ(aac->IndexDeltaLength, 3);
  ASSERT_NE(aac->Config, nullptr);
  EXPECT_EQ(aac->Config->SampleRate, 48000);

  // Video ticks of 1/12800 s become 90 kHz ticks; audio keeps its rate.
  std::vector<int64_t> pts;
  for (const auto& u : p.Of(0)) pts.push_back(u.pts);
  // Sample k starts at k * 12800 ticks, and 12800 * 90000 / 12800 is 90000, so each second adds
  // 90000. The last two values come from segment 1.
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 90000, 180000, 270000}));
  pts.clear();
  for (const auto& u : p.Of(1)) pts.push_back(u.pts);
  // Track and format both run at 48000, so the base time of segment 1, 96000, arrives unchanged.
  EXPECT_EQ(pts, (std::vector<int64_t>{0, 96000}));
}

TEST(ToStream, AbsoluteTimes) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    bool dated0, dated1, use_absolute;
    // Of the video units; kNow: estimated.
    std::vector<Time> video;
  };
  // In "dated later" the first unit delivered has no date, which fixes estimates for the whole
  // stream, so even the units of the dated segment 1 show kNow. In "dated from the start" each
  // video unit is 1 s after the one before.
  const Case cases[] = {
      {"setting off", true, true, false, {kNow, kNow, kNow, kNow}},
      {"dated from the start",
       true,
       true,
       true,
       {kDated, kDated + seconds(1), kDated + seconds(2), kDated + seconds(3)}},
      {"dated later", false, true, true, {kNow, kNow, kNow, kNow}},
      {"never dated", false, false, true, {kNow, kNow, kNow, kNow}},
  };
  for (const auto& c : cases) {
    Played p = Play(Playlist(c.dated0, c.dated1), c.use_absolute);
    EXPECT_EQ(p.end, "end of stream") << c.name;
    std::vector<Time> got;
    for (const auto& u : p.Of(0)) got.push_back(u.ntp);
    EXPECT_EQ(got, c.video) << c.name;
    // The audio tracks follow the same rule.
    for (size_t m = 1; m < 4; ++m) {
      auto units = p.Of(m);
      // Stops the test here if a unit is missing, since both elements are read below.
      ASSERT_EQ(units.size(), 2u) << c.name;
      // The source of the times is the same for a whole run, so the first video unit tells what to
      // expect of the audio.
      const bool dated = c.video[0] == kDated;
      EXPECT_EQ(units[0].ntp, dated ? kDated : kNow) << c.name << " media " << m;
      // The second audio unit opens segment 1, 2 s after the first.
      EXPECT_EQ(units[1].ntp, dated ? kDated + seconds(2) : kNow) << c.name << " media " << m;
    }
  }
}

TEST(ToStream, NoTracks) {
  common::Runtime rt(1);
  sundrel::Client c(rt);
  // The client is never started and the holder stays empty: with no tracks, no callback is
  // installed and neither is used.
  auto res = ToStream(c, {}, conf::Path::WithDefaults(), std::make_shared<SubStreamHolder>());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "the stream doesn't contain any supported codec, which are currently AV1, VP9, H265, H264, Opus, "
            "MPEG-4 Audio, KLV");
  // Checks the identity of the error besides its text, as callers can tell it apart by that.
  EXPECT_TRUE(res.error().Is(ErrNoSupportedCodecs));
}

}  // namespace
}  // namespace velm::protocols::hls
