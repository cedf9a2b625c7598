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
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::servers::hls {
namespace {

namespace fmt = rivelka::format;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rivelka::description::Session;
using stream::testing::B;
using stream::testing::LogCapture;

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
}

template <typename T>
std::string Err(const common::Result<T>& r) {
  return r ? std::string() : std::string(r.error().Message());
}

// Waits (at most 10 s) for a condition that another thread makes true.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = pclose(p);
  return out;
}

class Publisher final : public defs::Publisher {
 public:
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "rtmpConn", .ID = "p"}; }
  void Close() override {}
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

class Author final : public MuxerAuthor {
 public:
  [[nodiscard]] std::string RemoteAddr() const override { return "127.0.0.1:5000"; }
  [[nodiscard]] std::string Query() const override { return "a=b"; }
};

std::shared_ptr<fmt::H264> H264() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  return f;
}

std::shared_ptr<fmt::MPEG4AudioLATM> LATM() {
  auto f = std::make_shared<fmt::MPEG4AudioLATM>();
  f->PayloadTyp = 97;
  auto smc = std::make_shared<pelkora::mpeg4audio::StreamMuxConfig>();
  smc->Programs.resize(1);
  smc->Programs[0].Layers.resize(1);
  pelkora::mpeg4audio::AudioSpecificConfig c;
  c.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c.SampleRate = 48000;
  c.ChannelConfig = 2;
  c.ChannelCount = 2;
  smc->Programs[0].Layers[0].AudioSpecificConfig = c;
  f->StreamMuxConfig = smc;
  return f;
}

std::shared_ptr<fmt::G711> G711() {
  auto f = std::make_shared<fmt::G711>();
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// A path manager with configured paths, a publisher and the HLS server.
class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& names, common::Clock* clock = nullptr) {
    conf::PathMap confs;
    for (const auto& n : names) {
      conf::Path p = conf::Path::WithDefaults();
      p.Name = n;
      confs[n] = p;
    }
    pm.PathConfs = std::move(confs);
    pm.Parent = &log;
    pm.Runtime = &rt;
    pm.Initialize();
    server.PathManager = &adapter;
    server.Parent = &log;
    server.Runtime = &rt;
    server.Clock = clock;
    server.Variant = sundrel::MuxerVariant::FMP4;
  }
  ~Fixture() {
    if (!closed) server.Close();
    pm.Close();
  }

  void Start() { ASSERT_TRUE(Sync(rt, server.Initialize())); }

  common::Result<defs::PathAddPublisherRes> Publish(const std::string& name, std::shared_ptr<Session> desc) {
    defs::PathAddPublisherReq req;
    req.Author = &publisher;
    req.Desc = std::move(desc);
    req.AccessRequest.Name = name;
    req.AccessRequest.Publish = true;
    req.AccessRequest.Proto = "rtmp";
    return Sync(rt, pm.AddPublisher(std::move(req)));
  }
  void Unpublish(const defs::PathAddPublisherRes& res) { Sync(rt, res.Path->RemovePublisher({.Author = &publisher})); }

  std::vector<std::string> Muxers() {
    auto list = Sync(rt, server.APIMuxersList());
    std::vector<std::string> names;
    if (list) {
      for (const auto& m : list->Items) names.push_back(m.Path);
    }
    return names;
  }

  std::shared_ptr<MuxerInstance> Instance(const std::shared_ptr<Muxer>& m) { return Sync(rt, m->getInstance()); }

  common::Runtime rt{4};
  LogCapture log;
  core::PathManager pm;
  PathManagerOf<core::PathManager> adapter{pm};
  Server server;
  Publisher publisher;
  bool closed = false;
};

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
  int status = 0;
  const std::string ts = (dir / "feed.ts").string();
  const std::string out =
      RunCommand("ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
          "-t 5 -c:v libx264 -g 25 -pix_fmt yuv420p -bf 0 -c:a aac -b:a 64k -f mpegts '" + ts + "'",
          &status);
  ASSERT_EQ(status, 0) << out;
  auto data = platform::ReadFile(ts, 64 * 1024 * 1024);
  ASSERT_TRUE(data);

  // The file's tracks as a publisher's description.
  common::BytesReader br(common::ByteView(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  pelkora::mpegts::Reader reader;
  reader.R = &br;
  ASSERT_TRUE(reader.Initialize());
  auto video = H264();
  std::shared_ptr<fmt::MPEG4Audio> audio;
  const pelkora::mpegts::Track* vt = nullptr;
  const pelkora::mpegts::Track* at = nullptr;
  for (const auto& t : reader.Tracks()) {
    namespace c = pelkora::mpegts::codecs;
    if (dynamic_cast<const c::H264*>(t->Codec.get()) != nullptr) vt = t.get();
    if (const auto* a = dynamic_cast<const c::MPEG4Audio*>(t->Codec.get())) {
      at = t.get();
      audio = std::make_shared<fmt::MPEG4Audio>();
      audio->PayloadTyp = 97;
      audio->SizeLength = 13;
      audio->IndexLength = 3;
      audio->IndexDeltaLength = 3;
      audio->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
    }
  }
  ASSERT_NE(vt, nullptr);
  ASSERT_NE(at, nullptr);
  auto desc = stream::testing::Desc({{"video", video}, {"audio", audio}});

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

  const auto base = std::chrono::system_clock::now();
  auto& sub = *pub->SubStream;
  const auto& vm = *desc->Medias[0];
  const auto& am = *desc->Medias[1];
  const int64_t rate = audio->Config->SampleRate;
  reader.OnDataH264(*vt, [&](int64_t pts, int64_t, std::span<const common::SharedBytes> au) {
    unit::Unit u;
    u.PTS = pts;
    u.NTP = base + std::chrono::nanoseconds(pts * 100000 / 9);
    u.Payload = unit::PayloadH264(std::vector<common::SharedBytes>(au.begin(), au.end()));
    sub.WriteUnit(vm, *video, std::move(u));
    return common::Ok();
  });
  reader.OnDataMPEG4Audio(*at, [&](int64_t pts, std::span<const common::SharedBytes> aus) {
    unit::Unit u;
    u.PTS = pts * rate / 90000;
    u.NTP = base + std::chrono::nanoseconds(pts * 100000 / 9);
    u.Payload = unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(aus.begin(), aus.end()));
    sub.WriteUnit(am, *audio, std::move(u));
    return common::Ok();
  });
  while (reader.Read()) {
  }

  // Playlists on disk once three segments are finished.
  const fs::path folder = dir / "hls" / "live" / "cam";
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    size_t segments = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) segments += e.path().extension() == ".mp4" ? 1 : 0;
    return fs::exists(folder / "index.m3u8") && segments >= 5;
  }));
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
