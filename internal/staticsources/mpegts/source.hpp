// The MPEG-TS source: a path fed from an MPEG-TS byte stream that a sender
// pushes to this computer, as datagrams on a UDP port ("udp://host:port",
// "udp+mpegts://...", a multicast group with "?interface=" and "?source=")
// or as a stream on a Unix socket ("unix+mpegts:///run/feed.sock").
//
//   mpegts::Source s;
//   s.ReadTimeout = 10s; s.UDPReadBufferSize = 0; s.Parent = &handler; s.Runtime = &runtime;
//   auto ctx = std::make_shared<common::Signal>();
//   auto err = co_await s.Run({ctx, "udp://0.0.0.0:1234", path_conf, reload});
//   // ... ctx->Set() ends the run with "terminated"
//
// `Run` opens the listener and reads on a thread of its own (the listeners
// and the MPEG-TS reader block): it waits for the program tables, offers
// the medias to the path with `SetReady` (NTP times replaced), writes units
// until a read fails, then reports `SetNotReady`. Decode errors are counted
// and logged at most once a second; they do not end the run. Every other
// failure ends it, and the static-source handler starts it again later.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::staticsources::mpegts {

// What a source needs of the static-source handler that runs it.
class SourceParent : public logger::Writer {
 public:
  // Offers the stream's description to the path; blocks until the path has
  // answered. Called from the source's reading thread.
  [[nodiscard]] virtual common::Result<defs::PathSourceStaticSetReadyRes> SetReady(
      defs::PathSourceStaticSetReadyReq req) = 0;
  // Tells the path that the stream ended; blocks until the path closed it.
  virtual void SetNotReady() = 0;
};

// What one run gets from the handler.
struct RunParams {
  // Set when the run must stop.
  std::shared_ptr<common::Signal> Context;
  std::string ResolvedSource;
  std::shared_ptr<const conf::Path> Conf;
  // Newer path settings; may be null.
  std::shared_ptr<common::Channel<std::shared_ptr<const conf::Path>>> ReloadConf;
};

// The error of a run that was stopped.
inline constexpr common::ErrorKind ErrTerminated{"terminated"};

class Source final : public logger::Writer {
 public:
  // Set by the handler before Run.
  bool DumpPackets = false;
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(10);
  uint64_t UDPReadBufferSize = 0;  // 0 keeps the system's default
  SourceParent* Parent = nullptr;  // not owned
  common::Runtime* Runtime = nullptr;  // runs the decode-error reports
  common::Clock* Clock = &common::SteadyClock();  // of the decode-error reports

  // Runs until the sender or the path ends it (that error) or
  // params.Context is set (ErrTerminated). Never from two tasks at once.
  [[nodiscard]] common::Task<common::Status> Run(RunParams params);

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const { return {"mpegtsSource", ""}; }

  // Lines go to the parent behind "[MPEG-TS source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;
};

// The static-source handler as the source's parent: its coroutines are
// waited for from the reading thread.
class HandlerParent final : public SourceParent {
 public:
  HandlerParent(staticsources::Handler& handler, common::Runtime& runtime) : handler_(handler), runtime_(runtime) {}
  [[nodiscard]] bool Enabled(logger::Level level) const override { return handler_.Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { handler_.LogText(level, text); }
  [[nodiscard]] common::Result<defs::PathSourceStaticSetReadyRes> SetReady(
      defs::PathSourceStaticSetReadyReq req) override;
  void SetNotReady() override;

 private:
  staticsources::Handler& handler_;
  common::Runtime& runtime_;
};

// A source of this family (this MPEG-TS source, the plain-RTP source) as a
// client of the static-source handler. S has the settings, Run and the log
// functions of Source below.
template <typename S>
class HandlerClient final : public staticsources::Source {
 public:
  HandlerClient(const staticsources::SourceParams& p, common::Runtime& runtime) : parent_(*p.Parent, runtime) {
    source_.DumpPackets = p.DumpPackets;
    source_.ReadTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(p.ReadTimeout);
    source_.UDPReadBufferSize = p.UDPReadBufferSize;
    source_.Parent = &parent_;
    source_.Runtime = &runtime;
  }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return source_.APISourceDescribe(); }
  [[nodiscard]] defs::StaticSourceInfo Info() const override { return {}; }
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override {
    RunParams rp;
    rp.Context = std::make_shared<common::Signal>();
    rp.ResolvedSource = std::move(params.ResolvedSource);
    rp.Conf = std::move(params.Conf);
    rp.ReloadConf = std::move(params.ReloadConf);
    auto st = co_await source_.Run(std::move(rp));
    if (st) co_return common::Error(ErrTerminated);
    co_return st.error();
  }
  [[nodiscard]] bool Enabled(logger::Level level) const override { return source_.Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { source_.LogText(level, text); }

 private:
  HandlerParent parent_;
  S source_;
};

// The factory of the handler's kind served by HandlerClient<S>.
template <typename S>
[[nodiscard]] staticsources::SourceFactory HandlerClientFactory(common::Runtime& runtime) {
  return [&runtime](const staticsources::SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    return std::make_unique<HandlerClient<S>>(p, runtime);
  };
}

// The source as a client of the static-source handler ("udp://",
// "udp+mpegts://", "unix+mpegts://").
using Client = HandlerClient<mpegts::Source>;

// The factory of the handler's MPEG-TS kind:
//   factories[staticsources::Kind::MPEGTS] = mpegts::Factory(runtime);
[[nodiscard]] staticsources::SourceFactory Factory(common::Runtime& runtime);

}  // namespace velm::staticsources::mpegts
