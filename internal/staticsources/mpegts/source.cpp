/*
 * Feeds a path from an MPEG-TS byte stream. Run parses the URL, opens the socket and hands
 * RunReader to RunReading, which executes it on a separate thread because its reads block.
 * RunReader offers the medias through the parent, then reads until an error. On that same thread
 * HandlerParent turns the parent's blocking calls into waits for the handler's coroutines.
 */
#include "internal/staticsources/mpegts/source.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/url.hpp"
#include "internal/protocols/mpegts/decode_error_log.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/staticsources/mpegts/input.hpp"

namespace velm::staticsources::mpegts {
namespace {

namespace mts = protocols::mpegts;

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
  // Set before Initialize, which already reads from the socket: without it a silent sender would
  // hold the run here.
  in.set_read_deadline(common::SteadyClock().Now() + read_timeout);
  mts::EnhancedReader er;
  er.R = in.reader.get();
  if (auto st = er.Initialize(); !st) return st;

  mts::DecodeErrorLog decode_errors(runtime, *er.Reader, s, clock);

  // Breaks a circle: ToStream needs the sub-stream's place before SetReady, which needs the medias
  // from ToStream, can supply it. The cell is filled before the loop's first Read.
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
    // Renewed before each Read, so the timeout limits a single wait, not the run: with 10 s, a
    // stream may last for hours.
    in.set_read_deadline(common::SteadyClock().Now() + read_timeout);
    if (auto st = er.Reader->Read(); !st) {
      err = st;
      break;
    }
  }
  // Reached only after SetReady succeeded; the earlier returns skip it.
  parent.SetNotReady();
  return err;
}

common::Task<common::Status> Source::Run(RunParams params) {
  Log(logger::Level::Debug, "connecting");

  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return common::Fail(u.error());
  uint64_t size = UDPReadBufferSize;
  // Presence decides, not size: a path value of 0 still replaces a source value of 65536.
  if (params.Conf != nullptr && params.Conf->MPEGTSUDPReadBufferSize) size = *params.Conf->MPEGTSUDPReadBufferSize;
  Captures captures;
  if (DumpPackets) captures = {"mpegts_source_unix_conn", "mpegts_source_packet_conn"};
  auto opened = OpenInput(*u, "unix+mpegts", size, captures);
  if (!opened) co_return common::Fail(opened.error());
  // The captured `this` stays in use on the reading thread, which RunReading joins before it ends.
  auto read = [this, rt = Runtime, clock = Clock, timeout = ReadTimeout](Input& in) {
    return RunReader(*this, *Parent, in, *rt, *clock, timeout);
  };
  co_return co_await RunReading(std::move(params), std::make_shared<Input>(std::move(*opened)), std::move(read));
}

common::Result<defs::PathSourceStaticSetReadyRes> HandlerParent::SetReady(defs::PathSourceStaticSetReadyReq req) {
  // Holds the calling thread until the handler's coroutine finishes, so it belongs on the reading
  // thread, not on one the runtime needs.
  auto res = common::RunBlocking(runtime_, handler_.SetReady(std::move(req)));
  if (!res) return common::Fail(res.error());
  return defs::PathSourceStaticSetReadyRes{*res};
}

void HandlerParent::SetNotReady() {
  common::RunBlocking(runtime_, handler_.SetNotReady());
}

staticsources::SourceFactory Factory(common::Runtime& runtime) { return HandlerClientFactory<Source>(runtime); }

}  // namespace velm::staticsources::mpegts
