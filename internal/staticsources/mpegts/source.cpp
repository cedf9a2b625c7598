#include "internal/staticsources/mpegts/source.hpp"

#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/url.hpp"
#include "internal/protocols/mpegts/decode_error_log.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/protocols/udp/listener.hpp"
#include "internal/protocols/unix/listener.hpp"

namespace velm::staticsources::mpegts {
namespace {

namespace mts = protocols::mpegts;

// The listener of a run, whichever kind: read on the reading thread,
// closed from the run's task.
struct Input {
  std::unique_ptr<common::Reader> reader;
  std::function<void(std::optional<common::SteadyTime>)> set_read_deadline;
  std::function<void()> close;
};

common::Result<Input> OpenInput(const common::URL& u, const conf::Path* path_conf, uint64_t udp_read_buffer_size,
                                bool dump_packets) {
  Input in;
  if (u.Scheme == "unix+mpegts") {
    auto l = std::make_unique<protocols::unix::Listener>();
    l->Path = u.Path.empty() ? u.Host : u.Path;
    if (dump_packets) l->CapturePrefix = "mpegts_source_unix_conn";
    if (auto st = l->Initialize(); !st) return common::Fail(st.error());
    auto* raw = l.get();
    in.set_read_deadline = [raw](std::optional<common::SteadyTime> at) { raw->SetReadDeadline(at); };
    in.close = [raw] { (void)raw->Close(); };
    in.reader = std::move(l);
    return in;
  }
  uint64_t size = udp_read_buffer_size;
  if (path_conf != nullptr && path_conf->MPEGTSUDPReadBufferSize) size = *path_conf->MPEGTSUDPReadBufferSize;
  const auto params = protocols::udp::URLToParams(u);
  auto l = std::make_unique<protocols::udp::Listener>();
  l->Address = params.Address;
  l->Source = params.Source;
  l->IntfName = params.IntfName;
  l->UDPReadBufferSize = static_cast<int>(size);
  if (dump_packets) l->CapturePrefix = "mpegts_source_packet_conn";
  if (auto st = l->Initialize(); !st) return common::Fail(st.error());
  auto* raw = l.get();
  in.set_read_deadline = [raw](std::optional<common::SteadyTime> at) { raw->SetReadDeadline(at); };
  in.close = [raw] { (void)raw->Close(); };
  in.reader = std::move(l);
  return in;
}

}  // namespace

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[MPEG-TS source] ";
  line += text;
  Parent->LogText(level, line);
}

// The reading thread: program tables, the path's answer, then units until
// a read fails.
static common::Status RunReader(Source& s, SourceParent& parent, Input& in, common::Runtime& runtime, common::Clock& clock,
                                std::chrono::steady_clock::duration read_timeout) {
  in.set_read_deadline(std::chrono::steady_clock::now() + read_timeout);
  mts::EnhancedReader er;
  er.R = in.reader.get();
  if (auto st = er.Initialize(); !st) return st;

  mts::DecodeErrorLog decode_errors(runtime, *er.Reader, s, clock);

  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, s);
  if (!medias) return common::Fail(medias.error());
  defs::PathSourceStaticSetReadyReq req;
  req.Desc = std::make_shared<rivelka::description::Session>();
  req.Desc->Medias = *medias;
  req.UseRTPPackets = false;
  req.ReplaceNTP = true;
  auto res = parent.SetReady(std::move(req));
  if (!res) return common::Fail(res.error());
  cell->SubStream = res->SubStream;

  common::Status err = common::Ok();
  while (true) {
    in.set_read_deadline(std::chrono::steady_clock::now() + read_timeout);
    if (auto st = er.Reader->Read(); !st) {
      err = st;
      break;
    }
  }
  parent.SetNotReady();
  return err;
}

common::Task<common::Status> Source::Run(RunParams params) {
  using namespace boost::asio::experimental::awaitable_operators;
  Log(logger::Level::Debug, "connecting");

  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return common::Fail(u.error());
  auto opened = OpenInput(*u, params.Conf.get(), UDPReadBufferSize, DumpPackets);
  if (!opened) co_return common::Fail(opened.error());
  auto in = std::make_shared<Input>(std::move(*opened));

  // The reading thread fills the result once, then sets `done`. Whatever
  // ends this task (the run's end, or the task's own cancellation), the
  // listener is closed and the thread joined before the frame goes.
  auto done = std::make_shared<common::Signal>();
  auto result = std::make_shared<common::Status>(common::Ok());
  struct Reading {
    std::shared_ptr<Input> in;
    std::thread thread;
    ~Reading() {
      in->close();
      if (thread.joinable()) thread.join();
    }
  } reading{in, std::thread([this, in, done, result, rt = Runtime, clock = Clock, timeout = ReadTimeout] {
              *result = RunReader(*this, *Parent, *in, *rt, *clock, timeout);
              done->Set();
            })};

  auto reload = params.ReloadConf;
  size_t which = 0;
  bool cancelled = false;
  try {
    while (true) {
      if (reload != nullptr) {
        auto w = co_await (params.Context->Wait() || done->Wait() || reload->Receive());
        which = w.index();
        if (which == 2 && !std::get<2>(w)) reload = nullptr;  // no more settings will come
      } else {
        which = (co_await (params.Context->Wait() || done->Wait())).index();
      }
      if (which != 2) break;  // new path settings change nothing here
    }
  } catch (const std::exception&) {
    // The task itself was cancelled: end as a stopped run.
    cancelled = true;
  }
  if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
  // The reading thread may still report the end to the path: wait for it
  // without holding a thread of the pool.
  in->close();
  co_await done->Wait();
  if (cancelled || which == 0) co_return common::Fail(ErrTerminated);
  co_return *result;
}

common::Result<defs::PathSourceStaticSetReadyRes> HandlerParent::SetReady(defs::PathSourceStaticSetReadyReq req) {
  auto res = boost::asio::co_spawn(runtime_.Context(), handler_.SetReady(std::move(req)), boost::asio::use_future).get();
  if (!res) return common::Fail(res.error());
  return defs::PathSourceStaticSetReadyRes{*res};
}

void HandlerParent::SetNotReady() {
  boost::asio::co_spawn(runtime_.Context(), handler_.SetNotReady(), boost::asio::use_future).get();
}

Client::Client(const staticsources::SourceParams& p, common::Runtime& runtime)
    : parent_(*p.Parent, runtime) {
  source_.DumpPackets = p.DumpPackets;
  source_.ReadTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(p.ReadTimeout);
  source_.UDPReadBufferSize = p.UDPReadBufferSize;
  source_.Parent = &parent_;
  source_.Runtime = &runtime;
}

common::Task<common::Error> Client::Run(defs::StaticSourceRunParams params) {
  RunParams rp;
  rp.Context = std::make_shared<common::Signal>();
  rp.ResolvedSource = std::move(params.ResolvedSource);
  rp.Conf = std::move(params.Conf);
  rp.ReloadConf = std::move(params.ReloadConf);
  auto st = co_await source_.Run(std::move(rp));
  if (st) co_return common::Error(ErrTerminated);
  co_return st.error();
}

staticsources::SourceFactory Factory(common::Runtime& runtime) {
  return [&runtime](const staticsources::SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    return std::make_unique<Client>(p, runtime);
  };
}

}  // namespace velm::staticsources::mpegts
