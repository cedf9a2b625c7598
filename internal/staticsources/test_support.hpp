// Helpers of the static-source tests (included by *_test.cpp files only):
// stand-ins for the path behind a source or behind the static-source
// handler.
//
//   testing::LogPath path;            // keeps the lines, answers with no stream
//   testing::StreamPath path(rt);     // makes a real stream at SetReady
//   EXPECT_NE(path.stream.log.WaitFor("ready video H264;"), "");
//
//   testing::TestHandler t(rt);       // a handler behind a LogPath
//   Register(t.factories, rt);
//   t.Initialize(conf, 2s);           // conf->Source names the source
//   t.h.Start(false, "");
//   ASSERT_EQ(t.clock.AwaitArmed(1), 1u);  // the run failed: waits to restart
//   t.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/staticsources/handler.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"

namespace velm::staticsources::testing {

// A path that keeps every line logged to it and answers SetReady with no
// sub-stream.
class LogPath final : public Parent {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { lines.Add(std::string(text)); }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq) override {
    co_return defs::PathSourceStaticSetReadyRes{};
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override { co_return; }
  common::testing::Collected<std::string> lines;
};

// The stream of a path: made at each SetReady (the one before closed) and
// closed with this. Both calls are logged on `log`: "INF ready video
// H264;audio Opus; replace NTP" (a medium's type and first format, and
// whether NTP times are replaced), "INF not ready".
class PathStream {
 public:
  explicit PathStream(common::Runtime& rt) : rt_(rt) {}
  ~PathStream() {
    if (stream_) stream_->Close();
  }
  PathStream(const PathStream&) = delete;
  PathStream& operator=(const PathStream&) = delete;

  common::Result<defs::PathSourceStaticSetReadyRes> SetReady(const defs::PathSourceStaticSetReadyReq& req) {
    if (stream_) stream_->Close();
    sub_.reset();
    stream_ = std::make_unique<stream::Stream>();
    stream_->OrigDesc = req.Desc;
    stream_->WriteQueueSize = 1024;
    stream_->RTPMaxPayloadSize = 1450;
    stream_->ReplaceNTP = req.ReplaceNTP;
    stream_->Parent = &log;
    stream_->Runtime = &rt_;
    if (auto st = stream_->Initialize(); !st) return common::Fail(st.error());
    sub_ = std::make_unique<stream::SubStream>();
    sub_->Stream = stream_.get();
    if (auto st = sub_->Initialize(); !st) return common::Fail(st.error());
    std::string labels;
    for (const auto& m : req.Desc->Medias) labels += m->Type + " " + formatlabel::FormatToLabel(*m->Formats[0]) + ";";
    log.LogText(logger::Level::Info, "ready " + labels + (req.ReplaceNTP ? " replace NTP" : ""));
    ready = true;
    return defs::PathSourceStaticSetReadyRes{sub_.get()};
  }
  void SetNotReady() { log.LogText(logger::Level::Info, "not ready"); }

  stream::testing::LogCapture log;
  std::atomic<bool> ready{false};  // set at the first SetReady that succeeded

 private:
  common::Runtime& rt_;
  std::unique_ptr<stream::Stream> stream_;
  std::unique_ptr<stream::SubStream> sub_;
};

// A path behind the static-source handler, with a real stream.
class StreamPath final : public Parent {
 public:
  explicit StreamPath(common::Runtime& rt) : stream(rt) {}
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override { stream.log.LogText(level, text); }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override {
    co_return stream.SetReady(req);
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override {
    stream.SetNotReady();
    co_return;
  }
  PathStream stream;
};

// A static-source handler of one path, behind a LogPath, whose restarts
// wait on a clock turned by hand. Register the kinds in `factories` before
// Initialize.
struct TestHandler {
  explicit TestHandler(common::Runtime& runtime) : rt(runtime) {}

  // Initializes `h` for the path settings `conf`, with `timeout` as its read
  // and write time-out.
  void Initialize(std::shared_ptr<conf::Path> conf, std::chrono::nanoseconds timeout) {
    h.Conf = std::move(conf);
    h.ReadTimeout = timeout;
    h.WriteTimeout = timeout;
    h.Parent = &path;
    h.Runtime = &rt;
    h.Factories = &factories;
    h.Clock = &clock;
    h.Initialize();
  }

  // Stops the handler ("done") and waits for it.
  void Stop() { boost::asio::co_spawn(rt.MakeStrand(), h.Stop("done"), boost::asio::use_future).get(); }

  common::Runtime& rt;
  SourceFactories factories;
  LogPath path;
  common::ManualClock clock;
  Handler h;
};

}  // namespace velm::staticsources::testing
