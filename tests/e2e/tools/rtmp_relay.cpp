// The RTMP source and the RTMP forward destination with the server's own
// stream conversions, joined by a stream: pulls FROM into a stream and
// pushes that stream to TO.
//
//   rtmp_relay FROM TO
//
// Prints {"ready": [codecs]} once the source has its stream and
// {"forwardEnded": "<error>"} when a forwarding run ends (it is started
// again after 1 s); log lines go to standard error. Exits when its standard
// input ends.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "internal/forward/rtmp/dest.hpp"
#include "internal/staticsources/rtmp/source.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/session.hpp"
#include "tests/e2e/tools/source_handler_tool.hpp"

namespace e2e_tools::rtmp_relay {

namespace {

using namespace velm;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using e2e::out_mutex;
using e2e::Print;

class StderrLog final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(out_mutex);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
};

class Path final : public staticsources::Parent {
 public:
  Path(common::Runtime& rt, std::string to) : rt_(rt), to_(std::move(to)) {}

  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override { log_.LogText(level, text); }

  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override {
    nlohmann::json codecs = nlohmann::json::array();
    for (const auto& m : req.Desc->Medias) {
      for (const auto& f : m->Formats) codecs.push_back(std::string(f->Codec()));
    }
    auto s = std::make_shared<stream::Stream>();
    s->OrigDesc = req.Desc;
    s->WriteQueueSize = 512;
    s->RTPMaxPayloadSize = 1460;
    s->ReplaceNTP = req.ReplaceNTP;
    s->Parent = &log_;
    s->Runtime = &rt_;
    if (auto st = s->Initialize(); !st) co_return common::Fail(std::move(st.error()));
    auto sub = std::make_shared<stream::SubStream>();
    sub->Stream = s.get();
    if (auto st = co_await sub->AsyncInitialize(); !st) co_return common::Fail(std::move(st.error()));
    stream_ = s;
    sub_ = sub;
    Print({{"ready", codecs}});
    asio::co_spawn(rt_.MakeStrand(), Forward(this, s), asio::detached);
    defs::PathSourceStaticSetReadyRes res;
    res.SubStream = sub.get();
    co_return res;
  }

  common::Task<void> StaticSourceHandlerSetNotReady() override { co_return; }

  std::atomic<bool> stopping{false};

 private:
  static common::Task<void> Forward(Path* self, std::shared_ptr<stream::Stream> s) {
    forward::DestFactories factories;
    forward::rtmp::Register(factories);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!self->stopping) {
      forward::DestParams p;
      p.Stream = s;
      p.Dest = self->to_;
      p.WriteTimeout = 10s;
      p.Parent = &self->log_;
      p.Runtime = &self->rt_;
      auto d = factories.at("rtmp")(p);
      auto err = co_await d->Run();
      Print({{"forwardEnded", err.String()}});
      pause.expires_after(1s);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  common::Runtime& rt_;
  std::string to_;
  StderrLog log_;
  std::shared_ptr<stream::Stream> stream_;
  std::shared_ptr<stream::SubStream> sub_;
};

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rtmp_relay FROM TO\n");
    return 2;
  }
  common::Runtime rt(4);
  staticsources::SourceFactories factories;
  staticsources::rtmp::Register(factories);
  Path path(rt, argv[2]);
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = argv[1];
  e2e::RunHandlerUntilEndOfInput(
      rt, factories, path, conf,
      [](staticsources::Handler& h) {
        h.ReadTimeout = 10s;
        h.WriteTimeout = 10s;
      },
      [&] { path.stopping = true; });
  std::_Exit(0);  // the forwarding task may still be running against its server
}

}  // namespace e2e_tools::rtmp_relay
