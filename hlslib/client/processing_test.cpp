/*
 * Plays small generated streams through the whole client from a fake HTTP table, and checks the
 * error each run ends with and the pts that reach the callbacks. The fixtures build segments and
 * playlists as strings; Play runs one table of them to its end and closes the client before it
 * hands back the results. The tests that need their own clock or an awaitable track callback set
 * up the client themselves, with the HTTP table, clock and runtime declared first so that they
 * outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/io.hpp"
#include "common/test_util.hpp"
#include "hlslib/client/client.hpp"
#include "hlslib/client/test_util.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mpegts/writer.hpp"

// Records in the tables name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sundrel {
namespace {

using common::testing::ErrorOf;
using testing::FakeHTTP;
using View = common::ByteView;
using Bytes = std::vector<uint8_t>;

const Bytes kIDR = {0x65, 0x88, 0x84};
const Bytes kAAC = {0x21, 0x10};
// x264 Constrained Baseline 1920x1080.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x97, 0x01, 0x10, 0x00,
                    0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x2a};
const Bytes kPPS = {0x68, 0xCE, 0x3C, 0x80};

// ---- MPEG-TS fixtures: one transport stream of an H.264 and an AAC track,
// cut into segments.

struct TS {
  common::BytesWriter sink;
  pelkora::mpegts::Writer w;
  std::shared_ptr<pelkora::mpegts::Track> video, audio;

  explicit TS(bool with_video = true) {
    auto aac = std::make_shared<pelkora::mpegts::codecs::MPEG4Audio>();
    aac->Config.Type = pelkora::mpeg4audio::ObjectType::AACLC;
    aac->Config.SampleRate = 48000;
    aac->Config.ChannelConfig = 2;
    aac->Config.ChannelCount = 2;
    audio = std::make_shared<pelkora::mpegts::Track>();
    audio->Codec = aac;
    if (with_video) {
      video = std::make_shared<pelkora::mpegts::Track>();
      video->Codec = std::make_shared<pelkora::mpegts::codecs::H264>();
      w.Tracks.push_back(video);
    }
    w.Tracks.push_back(audio);
    // The writer keeps the address of sink, so a TS has to stay where it was built; a copy would
    // go on writing into the first one's buffer.
    w.W = &sink;
    EXPECT_TRUE(w.Initialize());
    EXPECT_TRUE(w.WriteTables());
  }
  void Video(int64_t dts) {
    const std::vector<View> au = {kIDR};
    EXPECT_TRUE(w.WriteH264(*video, dts, dts, au));
  }
  void Audio(int64_t pts) {
    const std::vector<View> aus = {kAAC};
    EXPECT_TRUE(w.WriteMPEG4Audio(*audio, pts, aus));
  }
  // What was written since the last cut.
  std::string Cut() {
    std::string out(sink.Buffer.begin(), sink.Buffer.end());
    // Only the buffer is emptied; the writer carries on, so successive cuts are consecutive
    // segments of one stream.
    sink.Buffer.clear();
    return out;
  }
};

// ---- fMP4 fixtures

pelkora::fmp4::InitTrack VideoTrack() {
  pelkora::fmp4::InitTrack t;
  t.ID = 1;
  t.TimeScale = 90000;
  t.Codec = pelkora::mp4::codecs::H264{kSPS, kPPS};
  return t;
}

pelkora::fmp4::InitTrack AudioTrack(int id) {
  pelkora::fmp4::InitTrack t;
  t.ID = id;
  t.TimeScale = 48000;
  pelkora::mp4::codecs::MPEG4Audio a;
  EXPECT_TRUE(a.Config.Unmarshal(Bytes{0x11, 0x90}));  // AAC-LC, 48 kHz, stereo
  t.Codec = a;
  return t;
}

std::string FMP4Init(std::vector<pelkora::fmp4::InitTrack> tracks) {
  pelkora::fmp4::Init init;
  init.Tracks = std::move(tracks);
  pelkora::seekablebuffer::Buffer buf;
  EXPECT_TRUE(init.Marshal(buf));
  return std::string(buf.Bytes().begin(), buf.Bytes().end());
}

// One fragment with a sample per listed track ID (1: video, else audio)
// at base time base.
std::string FMP4Segment(std::vector<int> ids, uint64_t base) {
  pelkora::fmp4::Part part;
  for (int id : ids) {
    pelkora::fmp4::PartTrack pt;
    pt.ID = id;
    // base is in each track's own time scale: 3000 is 1/30 s for the video track at 90000 but 1/16
    // s for audio at 48000.
    pt.BaseTime = base;
    pelkora::fmp4::Sample s;
    s.Duration = 3000;
    if (id == 1) {
      const std::vector<View> au = {kIDR};
      EXPECT_TRUE(s.FillH264(0, au));
    } else {
      s.Payload = common::SharedBytes(Bytes(kAAC));
    }
    pt.Samples.push_back(std::move(s));
    part.Tracks.push_back(std::move(pt));
  }
  pelkora::seekablebuffer::Buffer buf;
  EXPECT_TRUE(part.Marshal(buf));
  return std::string(buf.Bytes().begin(), buf.Bytes().end());
}

// ---- playlists

// An on-demand playlist of the given segments; "hang" stands for a segment
// whose download never ends.
std::string VOD(int count, const std::string& ext, const std::string& map = "") {
  // The VOD type and the end tag make the client begin at seg0 and finish with "end of stream"
  // once the last segment is used up. VOD(2, ".mp4", "init.mp4") names init.mp4, seg0.mp4 and
  // seg1.mp4.
  std::string s = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  if (!map.empty()) s += "#EXT-X-MAP:URI=\"" + map + "\"\n";
  for (int i = 0; i < count; ++i) s += "#EXTINF:2,\nseg" + std::to_string(i) + ext + "\n";
  return s + "#EXT-X-ENDLIST\n";
}

std::string WithAudioRendition(const std::string& codecs) {
  // The single variant is picked only if every entry of codecs is supported; its group then brings
  // in a.m3u8 as a second stream next to v.m3u8.
  return "#EXTM3U\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"a.m3u8\"\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"" + codecs + "\",AUDIO=\"aud\"\n"
         "v.m3u8\n";
}

struct Delivered {
  std::string end;
  std::vector<int64_t> video, audio;  // pts of the delivered units
};

Delivered Play(const std::map<std::string, FakeHTTP::Entry>& table) {
  FakeHTTP http;
  for (const auto& [url, e] : table) http.Set("http://h/" + url, e);
  testing::InstantClock clock;
  common::Runtime rt(2);
  Delivered out;
  std::mutex mutex;
  {
    Client c(rt);
    c.URI = "http://h/i.m3u8";
    // http lives on this stack frame, so the shared_ptr gets a deleter that does nothing.
    c.HTTPClient = std::shared_ptr<ClientHTTP>(&http, [](ClientHTTP*) {});
    c.Clock = &clock;
    c.OnTracks = [&](const std::vector<const Track*>& tracks) {
      for (const auto* t : tracks) {
        if (std::holds_alternative<codecs::H264>(t->Codec)) {
          c.OnDataH26x(t, [&](int64_t pts, int64_t, const Client::Units&) {
            // The callbacks run on the runtime's threads, while out belongs to the calling one.
            std::lock_guard lock(mutex);
            out.video.push_back(pts);
          });
        } else if (std::holds_alternative<codecs::MPEG4Audio>(t->Codec)) {
          c.OnDataMPEG4Audio(t, [&](int64_t pts, const Client::Units&) {
            std::lock_guard lock(mutex);
            out.audio.push_back(pts);
          });
        }
      }
      return common::Ok();
    };
    testing::Quiet(c);
    // Assigned after Quiet so that it stays in force: a decode error in any of these streams fails
    // the test.
    c.OnDecodeError = [](const common::Error& err) { ADD_FAILURE() << err.String(); };
    EXPECT_TRUE(c.Start());
    out.end = ErrorOf(c.Wait2());
    // Closed inside the scope, so no callback can touch out by the time it is returned.
    c.Close();
  }
  return out;
}

// A first segment of n audio units ahead of its first video unit; the held
// units come out right after it, counted from it.
FakeHTTP::Entry HeldAudio(int n) {
  TS ts;
  for (int i = 0; i < n; ++i) ts.Audio(90000 + i);
  ts.Video(90000);
  ts.Video(93000);
  return {200, ts.Cut()};
}

TEST(ClientProcessing, Held) {
  // The 1000 audio units at 90000 to 90999 are counted from the first video unit at 90000, giving
  // 0 to 999; the video units at 90000 and 93000 give 0 and 3000.
  Delivered r = Play({{"i.m3u8", {200, VOD(1, ".ts")}}, {"seg0.ts", HeldAudio(1000)}});
  EXPECT_EQ(r.end, "end of stream");
  EXPECT_EQ(r.video, (std::vector<int64_t>{0, 3000}));
  ASSERT_EQ(r.audio.size(), 1000u);
  EXPECT_EQ(r.audio.front(), 0);
  EXPECT_EQ(r.audio.back(), 999);

  // One unit past the limit fails while the audio is still held, so nothing at all has been
  // delivered.
  r = Play({{"i.m3u8", {200, VOD(1, ".ts")}}, {"seg0.ts", HeldAudio(1001)}});
  EXPECT_EQ(r.end, "too many queued samples");
  EXPECT_TRUE(r.video.empty());
  EXPECT_TRUE(r.audio.empty());
}

TEST(ClientProcessing, Failures) {
  // One writer makes both segments: the first cut has both tracks, the second audio alone, so the
  // leading video track is known from seg0 and then missing in seg1.
  TS ts;
  ts.Video(0);
  ts.Audio(0);
  const std::string ts_both = ts.Cut();
  ts.Audio(3000);
  const std::string ts_audio = ts.Cut();
  TS audio_only(false);
  audio_only.Audio(0);

  const std::string init = FMP4Init({VideoTrack(), AudioTrack(2)});
  const std::string init_audio = FMP4Init({AudioTrack(1)});
  // Used as the leading stream's second segment: that stream can't reach its end while the
  // rendition is being compared with it.
  const FakeHTTP::Entry hang{200, "", "", true};

  struct Case {
    const char* name;
    std::map<std::string, FakeHTTP::Entry> table;
    std::string end;
  };
  // The expected ends are exact strings, and the two mixed cases differ in wording according to
  // which side is MPEG-TS. Both streams share one table and both have a seg0; the extension keeps
  // them apart.
  const Case cases[] = {
      {"MPEG-TS segment without the leading track",
       {{"i.m3u8", {200, VOD(2, ".ts")}}, {"seg0.ts", {200, ts_both}}, {"seg1.ts", {200, ts_audio}}},
       "could not find data of leading track"},
      {"fMP4 segment without the leading track",
       {{"i.m3u8", {200, VOD(2, ".mp4", "init.mp4")}},
        {"init.mp4", {200, init}},
        {"seg0.mp4", {200, FMP4Segment({1, 2}, 0)}},
        {"seg1.mp4", {200, FMP4Segment({2}, 3000)}}},
       "could not find data of leading track"},
      {"fMP4 rendition of an MPEG-TS stream",
       {{"i.m3u8", {200, WithAudioRendition("avc1.42c028,mp4a.40.2")}},
        {"v.m3u8", {200, VOD(2, ".ts")}},
        {"seg0.ts", {200, ts_both}},
        {"seg1.ts", hang},
        {"a.m3u8", {200, VOD(1, ".mp4", "init.mp4")}},
        {"init.mp4", {200, init_audio}},
        {"seg0.mp4", {200, FMP4Segment({1}, 0)}}},
       "stream playlists are mixed MPEG-TS/fMP4"},
      {"MPEG-TS rendition of an fMP4 stream",
       {{"i.m3u8", {200, WithAudioRendition("avc1.42c028,mp4a.40.2")}},
        {"v.m3u8", {200, VOD(2, ".mp4", "init.mp4")}},
        {"init.mp4", {200, FMP4Init({VideoTrack()})}},
        {"seg0.mp4", {200, FMP4Segment({1}, 0)}},
        {"seg1.mp4", hang},
        {"a.m3u8", {200, VOD(1, ".ts")}},
        {"seg0.ts", {200, audio_only.Cut()}}},
       "stream playlists are mixed MPEGTS/FMP4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Play(c.table).end, c.end) << c.name;
  }
}

// A clock whose wait ends as if it had run out just as its task was
// cancelled: the wait is over, the cancellation comes at the next one.
class LateCancelClock final : public ClientClock {
 public:
  // Real time, so the one-second gaps between samples below are really waited for.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  common::Task<void> Sleep(std::chrono::nanoseconds d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    // as_tuple returns the timer's error as a value, so a cancelled wait ends like one that ran
    // out instead of throwing.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
};

// A close while a track's processor waits to deliver the next sample of a
// segment: the stream's processor stops at once, and the track's, when its
// wait ends, still reads the segment's samples.
TEST(ClientProcessing, CloseWhileASampleWaitsForItsTime) {
  pelkora::fmp4::Part part;
  pelkora::fmp4::PartTrack pt;
  pt.ID = 1;
  for (int i = 0; i < 3; ++i) {
    pelkora::fmp4::Sample s;
    // At the track's time scale of 90000 the three samples fall at 0, 1 and 2 s: the first is due
    // at once, and the second is meant to be still waiting when Close is called.
    s.Duration = 90000;  // a second
    const std::vector<View> au = {kIDR};
    ASSERT_TRUE(s.FillH264(0, au));
    pt.Samples.push_back(std::move(s));
  }
  part.Tracks.push_back(std::move(pt));
  pelkora::seekablebuffer::Buffer buf;
  ASSERT_TRUE(part.Marshal(buf));

  FakeHTTP http;
  http.Set("http://h/i.m3u8", {200, VOD(1, ".mp4", "init.mp4")});
  http.Set("http://h/init.mp4", {200, FMP4Init({VideoTrack()})});
  http.Set("http://h/seg0.mp4", {200, std::string(buf.Bytes().begin(), buf.Bytes().end())});
  LateCancelClock clock;
  common::Runtime rt(2);
  std::promise<void> delivered;
  std::atomic<int> calls{0};
  Client c(rt);
  c.URI = "http://h/i.m3u8";
  c.HTTPClient = std::shared_ptr<ClientHTTP>(&http, [](ClientHTTP*) {});
  c.Clock = &clock;
  c.OnTracks = [&](const std::vector<const Track*>& tracks) {
    c.OnDataH26x(tracks.front(), [&](int64_t, int64_t, const Client::Units&) {
      // A promise can be set once only, and a later sample may still arrive, so just the first
      // call sets it.
      if (calls++ == 0) delivered.set_value();
    });
    return common::Ok();
  };
  testing::Quiet(c);
  ASSERT_TRUE(c.Start());
  // The time limit turns a client that never delivers into a failure instead of a hang.
  ASSERT_EQ(delivered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  c.Close();
  // At least one, not exactly one: a wait that ends late may still let a further sample through.
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace sundrel

namespace sundrel {
namespace {

// The awaitable OnTracks: the client waits for it (here, for a task on
// another strand) before delivering anything, every unit then reaches the
// callbacks it set, and its error ends the client.
TEST(ClientProcessing, OnTracksAsync) {
  TS ts;
  ts.Video(0);
  // The audio unit gets no callback below, so only the video pts 0 and 3000 are expected.
  ts.Audio(0);
  ts.Video(3000);
  const std::string seg = ts.Cut();
  struct Case {
    const char* name;
    bool fail;
    std::string end;
    std::vector<int64_t> video;
  };
  const Case cases[] = {
      {"accepted", false, "end of stream", {0, 3000}},
      {"refused", true, "refused", {}},
  };
  for (const auto& c : cases) {
    FakeHTTP http;
    http.Set("http://h/i.m3u8", {200, VOD(1, ".ts")});
    http.Set("http://h/seg0.ts", {200, seg});
    testing::InstantClock clock;
    common::Runtime rt(2);
    std::mutex mutex;
    std::vector<int64_t> video;
    Client cl(rt);
    cl.URI = "http://h/i.m3u8";
    cl.HTTPClient = std::shared_ptr<ClientHTTP>(&http, [](ClientHTTP*) {});
    cl.Clock = &clock;
    cl.OnTracksAsync = [&](const std::vector<const Track*>& tracks) -> common::Task<common::Status> {
      // An answer from another component.
      common::Signal answered;
      // The answer comes from a strand other than the pool's, so the callback has to await it;
      // answered lives in the coroutine's frame until then.
      boost::asio::post(rt.MakeStrand(), [&answered] { answered.Set(); });
      co_await answered.Wait();
      if (c.fail) co_return common::Fail("refused");
      for (const auto* t : tracks) {
        if (std::holds_alternative<codecs::H264>(t->Codec)) {
          cl.OnDataH26x(t, [&](int64_t pts, int64_t, const Client::Units&) {
            std::lock_guard lock(mutex);
            video.push_back(pts);
          });
        }
      }
      co_return common::Ok();
    };
    testing::Quiet(cl);
    ASSERT_TRUE(cl.Start());
    // Wait2 gives the error that ended the run: the one returned by the track callback when it
    // refuses, otherwise the end of the playlist.
    EXPECT_EQ(ErrorOf(cl.Wait2()), c.end) << c.name;
    cl.Close();
    cl.Close();  // idempotent
    std::lock_guard lock(mutex);
    EXPECT_EQ(video, c.video) << c.name;
  }
}

}  // namespace
}  // namespace sundrel
