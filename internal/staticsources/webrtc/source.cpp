/*
 * Pulls a stream from a WHEP endpoint in a single coroutine. `Run` connects the client, turns the
 * remote tracks into medias, offers them to the parent and then waits until the connection ends or
 * the handler cancels it. Once connected, success, failure and cancellation all leave their
 * outcome in `err` and go through the same teardown at the end. `info_` is the state shared with
 * `Info`: it is filled after connecting, refreshed while running and cleared last, under `mutex_`.
 */
#include "internal/staticsources/webrtc/source.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/httpclient/client.hpp"
#include "internal/protocols/webrtc/to_stream.hpp"
#include "internal/protocols/whip/client/client.hpp"
#include "internal/tls/tls.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::staticsources::webrtc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string CapturePrefix(std::string_view scheme) { return std::string(scheme) + "_source_conn"; }

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[WebRTC source] ";
  line += text;
  Parent->LogText(level, line);
}

defs::StaticSourceInfo Source::Info() const {
  std::shared_lock lock(mutex_);
  if (!info_) return {};
  return {*info_};
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  Log(logger::Level::Debug, "connecting");
  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return u.error();
  // Copied before the rewrite below, since captures are named after the original scheme: for
  // "wheps" the client uses "https" while the prefix stays "wheps_source_conn".
  const std::string scheme = u->Scheme;
  // "whep" reads as "http", "wheps" as "https".
  if (const size_t at = u->Scheme.find("whep"); at != std::string::npos) u->Scheme.replace(at, 4, "http");

  const conf::Path& conf = *params.Conf;
  auto http = std::make_shared<httpclient::Client>();
  http->Timeout = ReadTimeout;
  http->TLSConfig = tls::MakeConfig(conf.SourceFingerprint);
  if (DumpPackets) http->Dial = httpclient::DialCaptured(CapturePrefix(scheme));

  protocols::whip::Client client;
  client.URL = *u;
  client.Publish = false;
  // A plain pointer: `http` is declared before `client`, so it is destroyed after it.
  client.HTTPClient = http.get();
  client.BearerToken = conf.WHEPBearerToken;
  client.UDPReadBufferSize = UDPReadBufferSize;
  client.SupportsIPv6 = SupportsIPv6;
  client.STUNGatherTimeout = conf.WHEPSTUNGatherTimeout;
  client.HandshakeTimeout = conf.WHEPHandshakeTimeout;
  client.TrackGatherTimeout = conf.WHEPTrackGatherTimeout;
  client.Runtime = Runtime;
  client.Log = this;
  client.Net = Net;

  // On failure the path has not been offered anything and `info_` is still empty, so only the idle
  // HTTP connections are left to drop.
  if (auto st = co_await client.Initialize(); !st) {
    http->CloseIdleConnections();
    co_return st.error();
  }
  {
    std::unique_lock lock(mutex_);
    info_.emplace();
    // Filled with empty connection data first, so that `Info` has a record before the first
    // refresh.
    protocols::whip::FillAPIRecord(*info_, client.URL, {});
  }

  // Read by every packet's callback: set once the path took the stream, and
  // kept until the connection is closed.
  stream::SubStream* sub = nullptr;
  bool ready = false;
  // This initial value is what a cancelled run returns, because the catch blocks below leave it
  // untouched.
  common::Error err(common::ErrTerminated);
  try {
    // The packet callbacks get the address of `sub`, not its value, because the sub-stream is
    // known only after `SetReady` has answered.
    auto medias = protocols::webrtc::ToStream(*client.PeerConnection(), conf, &sub, *this);
    if (!medias) {
      err = medias.error();
    } else {
      defs::PathSourceStaticSetReadyReq req;
      req.Desc = std::make_shared<rivelka::description::Session>();
      req.Desc->Medias = std::move(*medias);
      req.UseRTPPackets = true;
      req.ReplaceNTP = !conf.UseAbsoluteTimestamp;
      auto res = co_await Parent->SetReady(std::move(req));
      if (!res) {
        err = res.error();
      } else {
        ready = true;
        // Must be set before `StartReading`, or the first packets would find a null sub-stream.
        sub = *res;
        client.StartReading();
        // New settings of the path change nothing in a running source.
        auto ignore_reloads = [reload = params.ReloadConf]() -> common::Task<void> {
          while (reload != nullptr && co_await reload->Receive()) {
          }
          common::Signal never;
          co_await never.Wait();
        };
        // The API's record, read on the connection's strand once a second.
        auto refresh_info = [this, &client]() -> common::Task<void> {
          common::Timer timer(co_await asio::this_coro::executor);
          while (true) {
            auto info = co_await client.ReadInfo();
            {
              // Taken only after `ReadInfo` has completed, so the lock is never held across a
              // suspension.
              std::unique_lock lock(mutex_);
              if (info_) protocols::whip::FillAPIRecord(*info_, client.URL, info);
            }
            timer.Reset(std::chrono::seconds(1));
            co_await timer.Wait();
          }
        };
        // The first task to finish cancels the other two. The reload and refresh tasks loop or
        // wait without end, so a normal finish comes from `client.Wait()`, index 0, which carries
        // the reason the connection ended.
        auto which = co_await (client.Wait() || ignore_reloads() || refresh_info());
        if (which.index() == 0) err = std::get<0>(std::move(which));
      }
    }
  } catch (const boost::system::system_error&) {
    // Stopped by the handler.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped by the handler.
  }
  // After a cancellation each further `co_await` would throw at once, so the state is reset to let
  // the closing steps below run to their end. It stands here because a catch handler cannot
  // contain `co_await`.
  co_await asio::this_coro::reset_cancellation_state();
  // Deletes the remote session and ends the connection: nothing writes into
  // the sub-stream after this.
  (void)co_await client.Close();
  // Sent only if `SetReady` succeeded, so the parent sees matched pairs, and only after the close,
  // when no more packets can arrive.
  if (ready) co_await Parent->SetNotReady();
  {
    std::unique_lock lock(mutex_);
    info_.reset();
  }
  http->CloseIdleConnections();
  co_return err;
}

void Register(SourceFactories& factories, common::Runtime& runtime) {
  // The runtime is captured by reference and kept as a pointer in each source, so it must outlive
  // both the factory and the sources. `Net` is left null here.
  factories[Kind::WebRTC] = [&runtime](const SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    auto s = std::make_unique<Source>();
    s->DumpPackets = p.DumpPackets;
    s->ReadTimeout = p.ReadTimeout;
    s->UDPReadBufferSize = p.UDPReadBufferSize;
    s->SupportsIPv6 = p.SupportsIPv6;
    s->Parent = p.Parent;
    s->Runtime = &runtime;
    return s;
  };
}

}  // namespace velm::staticsources::webrtc
