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

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/stream/test_support.hpp"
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

  common::Result<defs::PathAddPublisherRes> Publish(const std::string& name, std::shared_ptr<rivelka::description::Session> desc) {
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

}  // namespace velm::servers::hls::hlstest
