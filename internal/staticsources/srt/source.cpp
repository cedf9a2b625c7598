/*
 * Pulls an MPEG-TS stream over SRT by pairing a coroutine with a blocking thread. `Run` parses the
 * URL, dials and then waits, while `runReader` on its own thread offers the stream to the parent
 * and forwards units. The two meet through `done` and `result`: the thread writes the result
 * before it sets the signal, and `Run` reads it only after waiting, so it needs no lock. `conn_`
 * is shared with `Info` under `mutex_` and is set only from a successful dial to the end of the
 * run.
 */
#include "internal/staticsources/srt/source.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/sync.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/protocols/mpegts/decode_error_log.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/protocols/srt/srt.hpp"

namespace velm::staticsources::srt {

namespace psrt = protocols::srt;
namespace mts = protocols::mpegts;

Source::Source(const staticsources::SourceParams& p, common::Runtime& runtime)
    : parent_(*p.Parent),
      runtime_(runtime),
      read_timeout_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(p.ReadTimeout)) {}

Source::~Source() = default;

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[SRT source] ";
  line += text;
  parent_.LogText(level, line);
}

defs::StaticSourceInfo Source::Info() const {
  std::shared_lock lock(mutex_);
  if (conn_ == nullptr) return {};
  const psrt::Statistics s = conn_->Stats();
  defs::APIStaticSourceTypeSpecificSRT t;
  t.RemoteAddr = conn_->RemoteAddr().String();
  defs::CopySRTStats(t, s);
  return {.TypeSpecific = std::move(t)};
}

// The reading thread: program tables, the path's answer, then units until a
// read fails.
common::Error Source::runReader(psrt::Conn& conn) {
  // The deadline is an absolute time, so it has to be moved forward as data arrives. This first
  // one covers initialization: with a 10 s time-out, a peer that connects but stays silent fails
  // the run after 10 s.
  conn.SetReadDeadline(common::SteadyClock().Now() + read_timeout_);
  mts::EnhancedReader er;
  er.R = &conn;
  if (auto st = er.Initialize(); !st) return st.error();

  mts::DecodeErrorLog decode_errors(runtime_, *er.Reader, *this);

  // `ToStream` receives the cell while it is still empty, because the sub-stream exists only after
  // the path has answered. It is filled below, before `ReadInBursts` starts delivering units.
  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, *this);
  if (!medias) return medias.error();

  defs::PathSourceStaticSetReadyReq req;
  req.Desc = std::make_shared<rivelka::description::Session>();
  req.Desc->Medias = *medias;
  req.UseRTPPackets = false;
  req.ReplaceNTP = true;
  auto res = common::RunBlocking(runtime_, parent_.SetReady(std::move(req)));
  if (!res) return res.error();
  // Created only after `SetReady` succeeded, so the earlier error returns never send an unmatched
  // `SetNotReady`. It is destroyed before the cell and the reader, which therefore still exist
  // during that call.
  struct NotReady {
    Source& s;
    ~NotReady() { common::RunBlocking(s.runtime_, s.parent_.SetNotReady()); }
  } not_ready{*this};
  cell->SubStream = *res;

  return mts::ReadInBursts(*er.Reader, *cell,
                           [&] { conn.SetReadDeadline(common::SteadyClock().Now() + read_timeout_); });
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  using namespace boost::asio::experimental::awaitable_operators;
  Log(logger::Level::Debug, "connecting");

  psrt::Config config;
  auto address = config.UnmarshalURL(params.ResolvedSource);
  if (!address) co_return address.error();
  if (auto st = config.Validate(); !st) co_return st.error();
  // Cancelling the run's task ends the dial.
  auto dial = psrt::AsyncDial(std::move(*address), std::move(config));
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<psrt::Conn> conn = std::move(*dialed);
  {
    // The lock lives in its own block so that it is released before the next `co_await`: a
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it.
    std::unique_lock lock(mutex_);
    conn_ = conn;
  }

  // The reading thread fills the result once, then sets `done`. Whatever
  // ends this task, the connection is closed and the thread joined before
  // the frame goes.
  auto done = std::make_shared<common::Signal>();
  auto result = std::make_shared<common::Error>(common::ErrTerminated);
  struct Reading {
    std::shared_ptr<psrt::Conn> conn;
    std::thread thread;
    // Closing comes first because the thread may be blocked in a read, and joining it would then
    // wait for the deadline. The join also keeps `this` valid for the thread's lambda.
    ~Reading() {
      conn->Close();
      if (thread.joinable()) thread.join();
    }
  } reading{conn, std::thread([this, conn, done, result] {
              *result = runReader(*conn);
              done->Set();
            })};

  auto reload = params.ReloadConf;
  bool cancelled = false;
  try {
    while (true) {
      if (reload != nullptr) {
        auto w = co_await (done->Wait() || reload->Receive());
        if (w.index() == 0) break;
        // Dropping the pointer sends the next pass to the branch that waits on `done` alone,
        // instead of polling a finished channel.
        if (!std::get<1>(w)) reload = nullptr;  // no more settings will come
        // New path settings change nothing until the next run.
      } else {
        co_await done->Wait();
        break;
      }
    }
  } catch (const std::exception&) {
    // `co_await` is not allowed inside a catch handler, so only a flag is set here and the cleanup
    // happens below.
    cancelled = true;
  }
  // Without the reset, the wait on `done` below would throw at once, since the coroutine is still
  // marked as cancelled.
  if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
  conn->Close();
  co_await done->Wait();
  {
    std::unique_lock lock(mutex_);
    conn_.reset();
  }
  // After a cancellation the reader's own error merely reflects the close above, so the run
  // reports termination instead.
  if (cancelled) co_return common::Error(common::ErrTerminated);
  co_return *result;
}

staticsources::SourceFactory Factory(common::Runtime& runtime) {
  return [&runtime](const staticsources::SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    return std::make_unique<Source>(p, runtime);
  };
}

}  // namespace velm::staticsources::srt
