// Helpers of the HLS server tests (test files only): a path manager with
// configured paths, a publisher and the server on one runtime.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::servers::hls::hlstest {

namespace fmt = rivelka::format;
using namespace std::chrono_literals;
using stream::testing::B;
using stream::testing::LogCapture;

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::RunBlocking(rt, std::move(task));
}

template <typename T>
std::string Err(const common::Result<T>& r) {
  return r ? std::string() : std::string(r.error().Message());
}

using common::testing::Eventually;

// The command goes through the shell, so callers must quote paths. Error output is merged into the
// returned text, and the pipe is drained before `pclose` waits for the process; `*status` is 0
// when the command exited with 0.
inline std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  *status = pclose(p);
  return out;
}

// Its address is the author given to both AddPublisher and RemovePublisher. Close does nothing, so
// a test ends the publication itself with `Unpublish`.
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

inline std::shared_ptr<fmt::H264> H264() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  return f;
}

// AAC-LC, 48 kHz stereo, as one program with one layer, described out of band. Payload type 97
// keeps it apart from the 96 of `H264()` in a shared description.
inline std::shared_ptr<fmt::MPEG4AudioLATM> LATM() {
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

inline std::shared_ptr<fmt::G711> G711() {
  auto f = std::make_shared<fmt::G711>();
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  return f;
}

// A path manager with configured paths, a publisher and the HLS server.
class Fixture {
 public:
  // Starts the path manager but only configures the server, so a test can still change settings
  // such as `AlwaysRemux` or `Metrics` before `Start`. Each name is both the map key and the
  // path's `Name`. A null clock leaves the server on the steady clock.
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
    server.PathManager = &pm;
    server.Parent = &log;
    server.Runtime = &rt;
    server.Clock = clock;
    server.Variant = sundrel::MuxerVariant::FMP4;
  }
  // The server goes first because its sessions still call the path manager while they end. A test
  // that closes the server itself sets `closed`, so that it is not closed twice here.
  ~Fixture() {
    if (!closed) server.Close();
    pm.Close();
  }

  void Start() { ASSERT_TRUE(Sync(rt, server.Initialize())); }

  common::Result<defs::PathAddPublisherRes> Publish(const std::string& name, std::shared_ptr<rivelka::description::Session> desc) {
    defs::PathAddPublisherReq req;
    req.Author = &publisher;
    req.Desc = std::move(desc);
    req.AccessRequest.Name = name;
    req.AccessRequest.Publish = true;
    req.AccessRequest.Proto = "rtmp";
    return Sync(rt, pm.AddPublisher(std::move(req)));
  }
  // Returns once the path has dropped the publisher; sessions notice the end of their instance in
  // their own tasks, possibly later, so tests wait for that with `Eventually` or the log.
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

  // Members are destroyed in reverse order, so the runtime and the log, declared first, outlive
  // the path manager and the server that hold pointers to them.
  common::Runtime rt{4};
  LogCapture log;
  core::PathManager pm;
  Server server;
  Publisher publisher;
  bool closed = false;
};


// 5 s of an ffmpeg-made H.264 (libx264) and AAC feed in MPEG-TS, as a
// publisher's description and its units. Empty `error` on success.
class TSFeed {
 public:
  explicit TSFeed(const std::string& ts_path) {
    int status = 0;
    // `-g 25` at 25 frames per second puts key frames at most 1 s apart, and `-bf 0` leaves out
    // B-frames, so frames are decoded in the order they are shown. The path sits in single quotes
    // and must not contain one.
    const std::string out = RunCommand(
        "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 5 -c:v libx264 -g 25 -pix_fmt yuv420p -bf 0 -c:a aac -b:a 64k -f mpegts '" + ts_path + "'",
        &status);
    if (status != 0) {
      error = out;
      return;
    }
    auto data = platform::ReadFile(ts_path, 64 * 1024 * 1024);
    if (!data) {
      error = "read failed";
      return;
    }
    // The bytes move into the member before the view is taken: `br_` reads from `data_` and
    // `reader_` points to `br_`, so neither may change while the feed is in use.
    data_ = std::move(*data);
    br_ = std::make_unique<common::BytesReader>(
        common::ByteView(reinterpret_cast<const uint8_t*>(data_.data()), data_.size()));
    reader_.R = br_.get();
    if (!reader_.Initialize()) {
      error = "no PMT";
      return;
    }
    video_ = H264();
    for (const auto& t : reader_.Tracks()) {
      namespace c = pelkora::mpegts::codecs;
      if (dynamic_cast<const c::H264*>(t->Codec.get()) != nullptr) vt_ = t.get();
      if (const auto* a = dynamic_cast<const c::MPEG4Audio*>(t->Codec.get())) {
        at_ = t.get();
        audio_ = std::make_shared<fmt::MPEG4Audio>();
        audio_->PayloadTyp = 97;
        // The AU header layout of RFC 3640's AAC-hbr mode: 13 bits of size and 3 of index make 16
        // bits, for units of up to 8191 bytes.
        audio_->SizeLength = 13;
        audio_->IndexLength = 3;
        audio_->IndexDeltaLength = 3;
        audio_->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
      }
    }
    if (vt_ == nullptr || at_ == nullptr) {
      error = "tracks missing";
      return;
    }
    // Video first, audio second: `Feed` picks the medias by these positions. After an error `desc`
    // stays null, so check `error` before feeding.
    desc = stream::testing::Desc({{"video", video_}, {"audio", audio_}});
  }

  // Writes every unit into the sub-stream.
  void Feed(stream::SubStream& sub) {
    const auto base = std::chrono::system_clock::now();
    const auto& vm = *desc->Medias[0];
    const auto& am = *desc->Medias[1];
    const int64_t rate = audio_->Config->SampleRate;
    reader_.OnDataH264(*vt_, [&](int64_t pts, int64_t, std::span<const common::SharedBytes> au) {
      unit::Unit u;
      u.PTS = pts;
      // Converts 90 kHz ticks to nanoseconds, since 10^9 / 90000 = 100000 / 9: one frame at 25 fps
      // is 3600 ticks, giving 40,000,000 ns.
      u.NTP = base + std::chrono::nanoseconds(pts * 100000 / 9);
      u.Payload = unit::PayloadH264(std::vector<common::SharedBytes>(au.begin(), au.end()));
      sub.WriteUnit(vm, *video_, std::move(u));
      return common::Ok();
    });
    reader_.OnDataMPEG4Audio(*at_, [&](int64_t pts, std::span<const common::SharedBytes> aus) {
      unit::Unit u;
      // Audio timestamps count samples, not 90 kHz ticks: at 48000 Hz, an AAC frame of 1920 ticks
      // becomes 1920 * 48000 / 90000 = 1024.
      u.PTS = pts * rate / 90000;
      u.NTP = base + std::chrono::nanoseconds(pts * 100000 / 9);
      u.Payload = unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(aus.begin(), aus.end()));
      sub.WriteUnit(am, *audio_, std::move(u));
      return common::Ok();
    });
    // Reading drives the two callbacks above, without pacing, until `Read` fails or the data ends.
    // The reader is not rewound, so a feed serves for one pass.
    while (reader_.Read()) {
    }
  }

  std::string error;
  std::shared_ptr<rivelka::description::Session> desc;

 private:
  std::string data_;
  std::unique_ptr<common::BytesReader> br_;
  pelkora::mpegts::Reader reader_;
  std::shared_ptr<fmt::H264> video_;
  std::shared_ptr<fmt::MPEG4Audio> audio_;
  const pelkora::mpegts::Track* vt_ = nullptr;
  const pelkora::mpegts::Track* at_ = nullptr;
};

}  // namespace velm::servers::hls::hlstest
