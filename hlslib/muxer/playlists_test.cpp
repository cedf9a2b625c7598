#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/test_util.hpp"
#include "hlslib/muxer/handlers.hpp"
#include "hlslib/muxer/test_util.hpp"
#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"

namespace sundrel {
namespace {

using common::testing::ErrorOf;
using namespace testing;
namespace fs = std::filesystem;

playlist::Media ReadMedia(const common::Bytes& body) {
  playlist::Media m;
  auto ok = m.Unmarshal(body);
  EXPECT_TRUE(ok) << ErrorOf(ok) << "\n" << std::string(body.begin(), body.end());
  return m;
}

playlist::Multivariant ReadMultivariant(const common::Bytes& body) {
  playlist::Multivariant m;
  auto ok = m.Unmarshal(body);
  EXPECT_TRUE(ok) << ErrorOf(ok) << "\n" << std::string(body.begin(), body.end());
  return m;
}

// A kept segment with a chosen size and duration.
class FakeSegment final : public MuxerSegment {
 public:
  FakeSegment(uint64_t size, Duration d, bool gap = false) : size_(size) {
    EndDTS = d;
    if (!gap) Path = "s.mp4";
  }
  common::Status Finalize(Duration) override { return common::Ok(); }
  uint64_t Size() const override { return size_; }

 private:
  uint64_t size_;
};

TEST(MuxerPlaylists, Bandwidth) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<std::tuple<uint64_t, Duration, bool>> segments;  // size, duration, gap
    int64_t bandwidth, average;
  };
  const Case cases[] = {
      {"one", {{125000, seconds(1), false}}, 1000000, 1000000},
      {"peak and average", {{1000, seconds(1), false}, {3000, seconds(2), false}}, 12000, 10666},
      {"gaps left out", {{0, seconds(1), true}, {5000, milliseconds(500), false}}, 80000, 80000},
      {"truncated", {{1, seconds(3), false}}, 2, 2},
      // 1000 segments of 50 MiB in 1 s each: sums beyond 64 bits in between.
      {"large", std::vector<std::tuple<uint64_t, Duration, bool>>(1000, {52428800, seconds(1), false}), 419430400,
       419430400},
  };
  for (const auto& c : cases) {
    Muxer mux;
    mux.Variant = MuxerVariant::FMP4;
    Muxer::State st;
    st.Owner = &mux;
    MuxerTrack track;
    track.Track = H264Track();
    std::get<codecs::H264>(track.Track->Codec).SPS = H264SPS();
    auto stream = std::make_unique<MuxerStream>();
    stream->ID = "video1";
    stream->IsLeading = true;
    stream->Tracks = {&track};
    for (const auto& [size, d, gap] : c.segments)
      stream->Segments.push_back(std::make_shared<FakeSegment>(size, d, gap));
    st.Streams.push_back(std::move(stream));
    auto text = GenerateMultivariantPlaylist(st, "");
    ASSERT_TRUE(text) << c.name;
    const auto pl = ReadMultivariant(common::Bytes(text->begin(), text->end()));
    EXPECT_EQ(pl.Variants[0].Bandwidth, c.bandwidth) << c.name;
    EXPECT_EQ(pl.Variants[0].AverageBandwidth, c.average) << c.name;
    EXPECT_EQ(pl.Variants[0].Resolution, "320x240") << c.name;
  }
}

TEST(MuxerPlaylists, QueryPropagation) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"b=2&a=1&_HLS_msn=3&_HLS_part=1", "a=1&b=2"},
      {"_HLS_skip=YES", ""},
      {"z=1&a=b+c&a=0", "a=b+c&a=0&z=1"},
      {"key=va%20lue", "key=va+lue"},
      {"a=%zz&_HLS_msn=1", "a=%zz&_HLS_msn=1"},  // unreadable: unchanged
      {"a=1;_HLS_msn=1", "a=1;_HLS_msn=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterOutHLSParams(c.in), c.out) << c.in;
}

// fMP4 with video and audio: the multivariant playlist lists the video
// variant with both codecs and the audio rendition, each URI with the query
// as it came; the media playlists keep the query without "_HLS_" keys.
TEST(MuxerPlaylists, MultivariantAndMediaPlaylists) {
  Muxer m;
  auto v = H264Track();
  auto a = AACTrack();
  m.Tracks = {v, a};
  m.Variant = MuxerVariant::FMP4;
  ASSERT_TRUE(m.Start());
  for (int i = 0; i < 4 * 25; ++i) {
    ASSERT_TRUE(WriteVideo(m, *v, i, i + 1, 25, 25));
    ASSERT_TRUE(WriteAudio(m, *a, i * 48000 / 25 / 1024, (i + 1) * 48000 / 25 / 1024));
  }
  auto r = Get(m, "/path/index.m3u8", "token=x%20y&b=1");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.at("Cache-Control"), "public, max-age=30");
  EXPECT_EQ(r.Headers.at("Content-Type"), "application/vnd.apple.mpegurl");
  const auto mv = ReadMultivariant(r.Body);
  EXPECT_EQ(mv.Version, 10);
  ASSERT_EQ(mv.Variants.size(), 1U);
  EXPECT_EQ(mv.Variants[0].URI, "video1_stream.m3u8?token=x%20y&b=1");
  EXPECT_EQ(mv.Variants[0].Codecs, (std::vector<std::string>{"avc1.42c01e", "mp4a.40.2"}));
  EXPECT_EQ(mv.Variants[0].Audio, "audio");
  ASSERT_EQ(mv.Renditions.size(), 1U);
  EXPECT_EQ(mv.Renditions[0], (playlist::MultivariantRendition{"AUDIO", "audio", "audio2", "", true, true, false,
                                                                std::nullopt, "audio2_stream.m3u8?token=x%20y&b=1",
                                                                std::nullopt}));

  auto media = Get(m, "video1_stream.m3u8", "token=x%20y&_HLS_msn=5&b=1");
  ASSERT_EQ(media.Status, 200);
  EXPECT_EQ(media.Headers.at("Cache-Control"), "public, max-age=1");
  const auto pl = ReadMedia(media.Body);
  EXPECT_EQ(pl.Version, 10);
  EXPECT_EQ(pl.Map->URI.substr(pl.Map->URI.find("_video1_init.mp4")), "_video1_init.mp4?b=1&token=x+y");
  ASSERT_FALSE(pl.Segments.empty());
  for (const auto& s : pl.Segments) EXPECT_TRUE(s.URI.ends_with(".mp4?b=1&token=x+y")) << s.URI;
  EXPECT_FALSE(pl.ServerControl);
  EXPECT_FALSE(pl.PreloadHint);
  // Only the two newest segments carry their date.
  for (size_t i = 0; i < pl.Segments.size(); ++i) EXPECT_EQ(pl.Segments[i].DateTime.has_value(), i + 2 >= pl.Segments.size());
  m.Close();
}

TEST(MuxerPlaylists, CacheControl) {
  struct Case {
    MuxerVariant variant;
    int gop;  // frames at 25 fps
    std::string want;
  };
  const Case cases[] = {
      {MuxerVariant::LowLatency, 25, "no-cache"},
      {MuxerVariant::FMP4, 62, "public, max-age=2"},  // 2.48 s segments
      {MuxerVariant::MPEGTS, 25, "public, max-age=1"},
  };
  for (const auto& c : cases) {
    Muxer m;
    auto v = H264Track();
    m.Tracks = {v};
    m.Variant = c.variant;
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(WriteVideo(m, *v, 0, c.gop * 3 + 1, 25, c.gop));
    const std::string name = c.variant == MuxerVariant::MPEGTS ? "main_stream.m3u8" : "video1_stream.m3u8";
    const auto r = Get(m, name);
    ASSERT_EQ(r.Status, 200);
    EXPECT_EQ(r.Headers.at("Cache-Control"), c.want);
    m.Close();
  }
}

TEST(MuxerPlaylists, MPEGTSPlaylist) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  m.Variant = MuxerVariant::MPEGTS;
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WriteVideo(m, *v, 0, 76, 25, 25));
  const auto pl = ReadMedia(Get(m, "main_stream.m3u8", "_HLS_msn=x&a=1").Body);
  EXPECT_EQ(pl.Version, 3);
  EXPECT_EQ(pl.AllowCache, false);
  EXPECT_EQ(pl.TargetDuration, 1);
  ASSERT_EQ(pl.Segments.size(), 3U);
  EXPECT_TRUE(pl.Segments[0].URI.ends_with("_main_seg0.ts?_HLS_msn=x&a=1"));  // the query as it came
  EXPECT_EQ(MarshalTime(*pl.Segments[1].DateTime), "2023-11-14T22:13:21Z");
  const auto mv = ReadMultivariant(Get(m, "index.m3u8").Body);
  EXPECT_EQ(mv.Version, 3);
  EXPECT_EQ(mv.Variants[0].URI, "main_stream.m3u8");
  m.Close();
}

// With 20 kept segments of 1 s and a target of 1 s, a delta update shows 5
// segments and reports 15 skipped.
TEST(MuxerPlaylists, DeltaUpdate) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  m.SegmentCount = 20;
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WriteVideo(m, *v, 0, 30 * 25 + 1, 25, 25));
  const auto full = ReadMedia(Get(m, "video1_stream.m3u8").Body);
  EXPECT_EQ(full.Segments.size(), 20U);
  EXPECT_FALSE(full.Skip);
  EXPECT_EQ(full.ServerControl->CanSkipUntil, seconds(6));
  EXPECT_EQ(full.ServerControl->PartHoldBack, milliseconds(500));
  EXPECT_EQ(full.PartInf->PartTarget, milliseconds(200));
  const auto delta = ReadMedia(Get(m, "video1_stream.m3u8", "_HLS_skip=YES").Body);
  EXPECT_EQ(delta.Segments.size(), 5U);
  EXPECT_EQ(delta.Skip, playlist::MediaSkip{15});
  EXPECT_EQ(delta.MediaSequence, full.MediaSequence);
  EXPECT_EQ(delta.Segments.front().URI, full.Segments[15].URI);
  m.Close();
}

TEST(MuxerPlaylists, OnDiskPlaylists) {
  const mode_t old_mask = ::umask(022);
  for (auto variant : {MuxerVariant::MPEGTS, MuxerVariant::FMP4, MuxerVariant::LowLatency}) {
    char tmpl[] = "/tmp/velm-hls-playlists-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    Muxer m;
    auto v = H264Track();
    m.Tracks = {v};
    m.Variant = variant;
    m.Directory = dir.string();
    ASSERT_TRUE(m.Start());
    ASSERT_TRUE(WriteVideo(m, *v, 0, 76, 25, 25));
    const std::string stream = variant == MuxerVariant::MPEGTS ? "main_stream.m3u8" : "video1_stream.m3u8";
    if (variant == MuxerVariant::LowLatency) {
      EXPECT_FALSE(fs::exists(dir / "index.m3u8"));
      EXPECT_FALSE(fs::exists(dir / stream));
    } else {
      for (const auto* name : {"index.m3u8", stream.c_str()}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0644U) << name;
      }
      std::ifstream in(dir / stream);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(ReadMedia(common::Bytes(text.begin(), text.end())).Segments.size(), 3U);
    }
    m.Close();
    // Close leaves the folder as it found it.
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
  }
  ::umask(old_mask);
}

// Low latency: blocking reloads, the announced next part, and the answers
// for values out of range.
TEST(MuxerPlaylists, BlockingReloads) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  ASSERT_TRUE(m.Start());
  // 30 fps, key frames every second: parts of 200 ms (six frames).
  ASSERT_TRUE(WriteVideo(m, *v, 0, 31, 30, 30));  // first segment (ID 7) done, segment 8 in progress
  auto& s = *MuxerTestAccess::State(m).Streams[0];
  ASSERT_EQ(s.NextSegmentID, 8U);

  struct Case {
    std::string query;
    int status;
  };
  const Case immediate[] = {
      {"_HLS_msn=10", 400},                // two beyond the segment in progress
      {"_HLS_part=1", 400},                // part alone
      {"_HLS_msn=abc", 400},               // not a number
      {"_HLS_msn=8&_HLS_part=-1", 400},
      {"_HLS_msn=0", 400},                 // slid out (the gap of MSN 0)
      {"_HLS_msn=1", 200},                 // the oldest listed entry, a gap
      {"_HLS_msn=7&_HLS_part=4", 200},     // the last part of segment 7
  };
  for (const auto& c : immediate) {
    EXPECT_EQ(Get(m, "video1_stream.m3u8", c.query).Status, c.status) << c.query;
  }

  // MSN 8 (in progress), part 2: answered once the segment has three parts.
  Exchange reload(m, "video1_stream.m3u8", "_HLS_msn=8&_HLS_part=2&x=1");
  Settle(m, reload);
  EXPECT_FALSE(reload.Done());
  ASSERT_TRUE(WriteVideo(m, *v, 31, 43, 30, 30));  // two parts finished
  Settle(m, reload);
  EXPECT_FALSE(reload.Done());
  // The announced next part, asked for before it exists.
  const auto before = ReadMedia(Get(m, "video1_stream.m3u8").Body);
  ASSERT_TRUE(before.PreloadHint);
  Exchange hinted(m, before.PreloadHint->URI);
  Settle(m, hinted);
  EXPECT_FALSE(hinted.Done());
  ASSERT_TRUE(WriteVideo(m, *v, 43, 49, 30, 30));  // the third
  reload.Join();
  hinted.Join();
  EXPECT_EQ(reload.response.Status, 200);
  const auto pl = ReadMedia(reload.response.Body);
  ASSERT_EQ(pl.Parts.size(), 3U);
  // "_HLS_" keys are not repeated in the URIs; other keys are.
  EXPECT_EQ(pl.Parts[2].URI, before.PreloadHint->URI + "?x=1");
  EXPECT_TRUE(pl.PreloadHint->URI.ends_with(".mp4?x=1"));
  EXPECT_EQ(hinted.response.Status, 200);
  ASSERT_GT(hinted.response.Body.size(), 8U);
  EXPECT_EQ(std::string(hinted.response.Body.begin() + 4, hinted.response.Body.begin() + 8), "moof");
  EXPECT_EQ(hinted.response.Headers.at("Content-Type"), "video/mp4");
  m.Close();
}

TEST(MuxerPlaylists, WaitsEnd) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  m.FirstPlaylistTimeout = milliseconds(50);
  ASSERT_TRUE(m.Start());
  // No content yet: the first playlist is answered 503 after the bound.
  EXPECT_EQ(Get(m, "index.m3u8").Status, 503);
  EXPECT_EQ(Get(m, "video1_stream.m3u8").Status, 503);

  ASSERT_TRUE(WriteVideo(m, *v, 0, 31, 30, 30));
  // A client that goes while waiting leaves no waiter behind and gets nothing.
  {
    Exchange gone(m, "video1_stream.m3u8", "_HLS_msn=9");
    Settle(m, gone);
    ASSERT_FALSE(gone.Done());
    gone.request.Hangup();
    gone.Join();
    EXPECT_EQ(gone.response.Status, 0);
    EXPECT_EQ(MuxerTestAccess::State(m).Changed.Waiting(), 0U);
  }
  // A blocking reload not satisfied within three target durations: 503.
  EXPECT_EQ(Get(m, "video1_stream.m3u8", "_HLS_msn=9").Status, 503);
  // Closing answers waiting requests 404.
  Exchange reload(m, "video1_stream.m3u8", "_HLS_msn=9");
  Exchange next(m, PartPath(MuxerTestAccess::State(m).Prefix, "video1", 99));
  Settle(m, reload);
  m.Close();
  reload.Join();
  next.Join();
  EXPECT_EQ(reload.response.Status, 404);
  EXPECT_EQ(next.response.Status, 0);  // a name never announced: nothing
  EXPECT_EQ(Get(m, "index.m3u8").Status, 404);
}

}  // namespace
}  // namespace sundrel
