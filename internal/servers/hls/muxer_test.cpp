#include "internal/servers/hls/muxer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/protocols/hls/from_stream.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/servers/hls/server_test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::servers::hls {
namespace {

using namespace hlstest;  // NOLINT
namespace fmt = rivelka::format;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stream::testing::B;

// A path name that leads outside the base folder is refused.
TEST(InstanceFolder, StaysBelowBase) {
  struct Case {
    const char* base;
    const char* name;
    const char* folder;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/srv/hls", "cam1", "/srv/hls/cam1"},
      {"/srv/hls/", "live/cam", "/srv/hls/live/cam"},
      {"/srv/hls", "a/./b/../c", "/srv/hls/a/c"},
      {"/srv/hls", "/abs", "/srv/hls/abs"},
      {"/srv/hls", ".", "/srv/hls"},
      {"/srv/hls", "..", ""},
      {"/srv/hls", "../etc", ""},
      {"/srv/hls", "../hls2/cam", ""},       // a sibling whose name begins with the base's
      {"/srv/hls", "a/../../hls-x", ""},
      {"/srv/./hls/../hls", "cam", "/srv/hls/cam"},
      {"/", "cam", "/cam"},
  };
  for (const auto& c : cases) {
    auto r = InstanceFolder(c.base, c.name);
    if (c.folder[0] == '\0') {
      ASSERT_FALSE(r) << c.base << " " << c.name;
      EXPECT_EQ(r.error().Message(), "path escapes base directory");
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, c.folder);
    }
  }
  // A relative base is taken from the working folder.
  auto rel = InstanceFolder("hls", "cam");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, (fs::current_path() / "hls" / "cam").string());
}

// An ffmpeg-made H.264 and AAC file, published unit by unit: with
// "hlsAlwaysRemux" the muxer starts with the stream, ffprobe reads the
// on-disk playlists and segments, and the muxer and its folder go with the
// publisher.
TEST(Muxer, AutomaticMuxerOnDisk) {
  const fs::path dir = fs::path(::testing::TempDir()) / "velm-hls-server-disk";
  fs::remove_all(dir);
  fs::create_directories(dir);
  TSFeed feed((dir / "feed.ts").string());
  ASSERT_EQ(feed.error, "");
  auto desc = feed.desc;

  Fixture f({"live/cam"});
  f.server.AlwaysRemux = true;
  f.server.Directory = (dir / "hls").string();
  f.server.SegmentDuration = 1s;
  f.Start();
  EXPECT_TRUE(f.Muxers().empty());

  auto pub = f.Publish("live/cam", desc);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_NE(f.log.WaitFor("[HLS] [muxer live/cam] created automatically"), "");
  EXPECT_NE(f.log.WaitFor("[HLS] [muxer live/cam] is converting into HLS, 2 tracks (H264, MPEG-4 Audio)"), "");
  EXPECT_EQ(f.Muxers(), std::vector<std::string>{"live/cam"});
  // The muxer is a hidden reader of the path.
  auto api_path = Sync(f.rt, f.pm.APIPathsGet("live/cam"));
  ASSERT_TRUE(api_path);
  EXPECT_TRUE(api_path->Readers.empty());

  feed.Feed(*pub->SubStream);

  // Playlists on disk once three segments are finished.
  const fs::path folder = dir / "hls" / "live" / "cam";
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    size_t segments = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) segments += e.path().extension() == ".mp4" ? 1 : 0;
    return fs::exists(folder / "index.m3u8") && segments >= 5;
  }));
  int status = 0;
  const std::string probe =
      RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + (folder / "index.m3u8").string() + "'",
          &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

  // The publisher goes: the muxer leaves the list, its folder is removed.
  f.Unpublish(*pub);
  EXPECT_NE(f.log.WaitFor("[HLS] [muxer live/cam] destroyed: terminated"), "");
  EXPECT_NE(f.log.WaitFor("[HLS] [muxer live/cam] instance destroyed: terminated"), "");
  EXPECT_TRUE(Eventually([&] { return f.Muxers().empty() && !fs::exists(folder); }));
  EXPECT_TRUE(fs::exists(dir / "hls" / "live"));
  EXPECT_EQ(Err(f.server.getOrCreateMuxer("live/cam", nullptr, false)), "muxer is waiting to be created");
  fs::remove_all(dir);
}

// A muxer with an author closes between closeAfter and 4/3 of it after its
// last use: the idleness test runs every max(closeAfter / 3, 1 s).
TEST(Muxer, IdleClose) {
  struct Case {
    std::chrono::nanoseconds close_after;
    std::chrono::nanoseconds period;
  };
  for (const Case c : {Case{60s, 20s}, Case{2s, 1s}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.close_after).count());
    common::ManualClock clock;
    Fixture f({"cam"}, &clock);
    f.server.MuxerCloseAfter = c.close_after;
    f.Start();
    auto pub = f.Publish("cam", stream::testing::Desc({{"video", H264()}}));
    ASSERT_TRUE(pub);
    Author author;
    auto m = f.server.getOrCreateMuxer("cam", &author, false);
    ASSERT_TRUE(m) << Err(m);
    EXPECT_NE(f.log.WaitFor("[HLS] [muxer cam] created (requested by 127.0.0.1:5000)"), "");
    // A second request gets the same muxer.
    EXPECT_EQ(*f.server.getOrCreateMuxer("cam", nullptr, false), *m);
    ASSERT_EQ(clock.AwaitArmed(1), 1u);

    // Last use half a period after the start.
    EXPECT_EQ(clock.Advance(c.period / 2), 0u);
    ASSERT_NE(f.Instance(*m), nullptr);
    const auto last_use = c.period / 2;
    std::chrono::nanoseconds t = c.period / 2;
    while (true) {
      ASSERT_EQ(clock.Advance(c.period - (t % c.period)), 1u);
      t += c.period - (t % c.period);
      bool ended = false;
      ASSERT_TRUE(Eventually([&] {
        ended = f.log.Count("destroyed: not used anymore") > 0;
        return ended || clock.Armed() == 1;
      }));
      if (ended) break;
      ASSERT_LT(t, 3 * c.close_after);
    }
    EXPECT_GE(t - last_use, c.close_after);
    EXPECT_LE(t - last_use, c.close_after + c.period);
    EXPECT_TRUE(Eventually([&] { return f.Muxers().empty(); }));
    f.Unpublish(*pub);
  }
}

// An instance that fails: without author a new one follows 10 s later (and
// a late report about the old one changes nothing); with an author the
// muxer ends with the instance's error.
TEST(Muxer, FailedInstance) {
  for (const bool with_author : {false, true}) {
    SCOPED_TRACE(with_author);
    common::ManualClock clock;
    Fixture f({"cam"}, &clock);
    f.server.AlwaysRemux = !with_author;
    f.Start();
    auto video = H264();
    auto audio = LATM();
    auto desc = stream::testing::Desc({{"video", video}, {"audio", audio}});
    auto pub = f.Publish("cam", desc);
    ASSERT_TRUE(pub);
    Author author;
    common::Result<std::shared_ptr<Muxer>> m = common::Fail("none");
    ASSERT_TRUE(Eventually([&] {
      m = f.server.getOrCreateMuxer("cam", with_author ? &author : nullptr, false);
      return m.has_value();
    }));
    auto first = f.Instance(*m);
    ASSERT_NE(first, nullptr);

    // An LATM element that is none.
    unit::Unit u;
    u.PTS = 48000;
    u.Payload = unit::PayloadMPEG4AudioLATM(B({0xff}));
    pub->SubStream->WriteUnit(*desc->Medias[1], *audio, std::move(u));

    if (with_author) {
      EXPECT_NE(f.log.WaitFor("[HLS] [muxer cam] destroyed: "), "");
      EXPECT_EQ(f.log.Count("muxer instance crashed"), 0u);
      EXPECT_TRUE(Eventually([&] { return f.Muxers().empty(); }));
      f.Unpublish(*pub);
      continue;
    }
    EXPECT_NE(f.log.WaitFor("[HLS] [muxer cam] muxer instance crashed: "), "");
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    EXPECT_EQ(f.Instance(*m), nullptr);
    EXPECT_EQ(clock.Advance(recreateInstancePause - 1ms), 0u);
    EXPECT_EQ(clock.Advance(1ms), 1u);
    std::shared_ptr<MuxerInstance> second;
    ASSERT_TRUE(Eventually([&] {
      second = f.Instance(*m);
      return second != nullptr;
    }));
    EXPECT_NE(second, first);

    // Late reports about the first instance: the third send waits until the
    // first two were taken.
    for (int i = 0; i < 3; ++i) Sync(f.rt, (*m)->closeInstance(first, common::Error("late")));
    EXPECT_EQ(f.Instance(*m), second);
    EXPECT_EQ(f.log.Count("muxer instance crashed"), 1u);
    EXPECT_EQ(clock.Armed(), 0u);
    EXPECT_EQ(f.Muxers(), std::vector<std::string>{"cam"});
    f.Unpublish(*pub);
    EXPECT_TRUE(Eventually([&] { return f.Muxers().empty(); }));
  }
}

// A stream without any codec of HLS ends the automatic muxer at once;
// requests are told that the muxer is waiting to be created.
TEST(Muxer, NoSupportedCodecs) {
  Fixture f({"cam"});
  f.server.AlwaysRemux = true;
  f.Start();
  auto pub = f.Publish("cam", stream::testing::Desc({{"audio", G711()}}));
  ASSERT_TRUE(pub);
  EXPECT_NE(f.log.WaitFor(std::string("[HLS] [muxer cam] destroyed: ") +
                          std::string(protocols::hls::ErrNoSupportedCodecs.message)),
            "");
  EXPECT_TRUE(Eventually([&] { return f.Muxers().empty(); }));
  EXPECT_EQ(Err(f.server.getOrCreateMuxer("cam", nullptr, false)), "muxer is waiting to be created");
  EXPECT_EQ(f.log.Count("muxer instance crashed"), 0u);
  f.Unpublish(*pub);

  // After Close every operation answers "terminated".
  f.server.Close();
  f.closed = true;
  EXPECT_EQ(Err(f.server.getOrCreateMuxer("cam", nullptr, true)), "terminated");
  EXPECT_EQ(Err(Sync(f.rt, f.server.APIMuxersGet("cam"))), "terminated");
  EXPECT_EQ(Err(Sync(f.rt, f.server.APIMuxersList())), "terminated");
}

// The answers of a viewer are not cached and their bytes are counted.
TEST(Muxer, ResponseWriters) {
  struct Recorder final : sundrel::Response {
    void SetHeader(std::string_view n, std::string_view v) override { headers += std::string(n) + ": " + std::string(v) + "\n"; }
    void WriteHeader(int s) override { status = s; }
    common::Task<common::Status> Write(common::SharedBytes) override { co_return common::Ok(); }
    std::string headers;
    int status = 0;
  };
  common::Runtime rt(1);
  struct Case {
    int status;  // 0: a body without status
    const char* headers;
  };
  for (const Case c : {Case{200, "Cache-Control: max-age=30\nCache-Control: private, no-cache\n"},
                       Case{404, "Cache-Control: max-age=30\n"},
                       Case{0, "Cache-Control: max-age=30\nCache-Control: private, no-cache\n"}}) {
    Recorder rec;
    std::atomic<uint64_t> bytes{0};
    ResponseWriterNoCache nc(rec);
    ResponseWriterCounter counter(nc, bytes);
    counter.SetHeader("Cache-Control", "max-age=30");
    if (c.status != 0) counter.WriteHeader(c.status);
    ASSERT_TRUE(Sync(rt, counter.Write(B({1, 2, 3}))));
    ASSERT_TRUE(Sync(rt, counter.Write(B({4, 5}))));
    EXPECT_EQ(rec.headers, c.headers);
    EXPECT_EQ(rec.status, c.status == 0 ? 200 : c.status);
    EXPECT_EQ(bytes.load(), 5u);
  }
}

}  // namespace
}  // namespace velm::servers::hls
