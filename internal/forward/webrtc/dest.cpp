/*
 * Publishes a stream to a WHIP endpoint, one coroutine per run, and lets other threads read the
 * state of that run. Run picks the tracks, connects the client, attaches a reader to the stream
 * and then waits until the client or the reader ends or the run is stopped. Info works from
 * `info_` and `reader_`, which are set once the client is connected and cleared under the same
 * mutex during the teardown. Register supplies the factory that fills a destination from its
 * parameters.
 */
#include "internal/forward/webrtc/dest.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/httpclient/client.hpp"
#include "internal/protocols/webrtc/from_stream.hpp"
#include "internal/protocols/whip/client/client.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "internal/tls/tls.hpp"

namespace velm::forward::webrtc {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

defs::ForwardDestInfo Dest::Info() const {
  std::shared_lock lock(mutex_);
  if (!info_) return {};
  auto record = *info_;
  // Read live from the reader, while the other figures are as old as the last refresh. The pointer
  // refers to a local of Run, which resets it under the exclusive lock before that local dies.
  if (reader_ != nullptr) record.OutboundFramesDiscarded = reader_->OutboundFramesDiscarded();
  return {.OutboundBytes = record.OutboundBytes, .TypeSpecific = std::move(record)};
}

common::Task<common::Error> Dest::Run() {
  auto u = common::ParseURL(URL);
  if (!u) co_return u.error();
  // "whip" reads as "http", "whips" as "https".
  if (const size_t at = u->Scheme.find("whip"); at != std::string::npos) u->Scheme.replace(at, 4, "http");

  stream::Reader reader;
  reader.Parent = this;
  // The tracks only hand packets to the connection, which never waits.
  reader.NeverBlocks = true;
  std::vector<std::shared_ptr<protocols::webrtc::OutboundTrack>> tracks;
  std::vector<std::shared_ptr<protocols::webrtc::OutboundDataChannel>> channels;
  // Done before any request, so an error here leaves nothing to close.
  if (auto st = protocols::webrtc::FromStream(*Stream->OrigDesc, reader, tracks, channels); !st) co_return st.error();

  auto http = std::make_shared<httpclient::Client>();
  http->Timeout = ReadTimeout;
  http->TLSConfig = tls::MakeConfig(DestFingerprint);

  protocols::whip::Client client;
  client.URL = *u;
  client.Publish = true;
  client.OutboundTracks = std::move(tracks);
  client.OutboundDataChannels = std::move(channels);
  // A raw pointer: `http` is declared before `client` and so outlives it.
  client.HTTPClient = http.get();
  client.BearerToken = BearerToken;
  client.Runtime = Runtime;
  client.Log = this;
  client.Net = Net;

  if (auto st = co_await client.Initialize(); !st) {
    http->CloseIdleConnections();
    co_return st.error();
  }
  {
    std::unique_lock lock(mutex_);
    info_.emplace();
    // Fills the record with empty figures, so Info has one before the first refresh.
    protocols::whip::FillAPIRecord(*info_, client.URL, {});
    reader_ = &reader;
  }

  // The result of a stopped run: the catch blocks below leave it as it is.
  common::Error err(common::ErrTerminated);
  bool added = false;
  try {
    if (auto st = Stream->AddReader(reader); !st) {
      err = st.error();
    } else {
      added = true;
      // The API's record, read on the connection's strand once a second.
      auto refresh_info = [this, &client]() -> common::Task<void> {
        common::Timer timer(co_await asio::this_coro::executor);
        while (true) {
          auto info = co_await client.ReadInfo();
          {
            std::unique_lock lock(mutex_);
            if (info_) protocols::whip::FillAPIRecord(*info_, client.URL, info);
          }
          timer.Reset(std::chrono::seconds(1));
          co_await timer.Wait();
        }
      };
      // The first of the three to finish cancels the others. The refresh loop has no normal end,
      // so only indexes 0 and 1 carry a result.
      auto which = co_await (client.Wait() || reader.Error() || refresh_info());
      if (which.index() == 0) err = std::get<0>(std::move(which));
      if (which.index() == 1) err = std::get<1>(std::move(which));
    }
  } catch (const boost::system::system_error&) {
    // Stopped by the handler.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped by the handler.
  }
  // After a stop the coroutine still counts as cancelled, and the next co_await would throw; the
  // reset lets the teardown below run.
  co_await asio::this_coro::reset_cancellation_state();
  // Removed before `reader_` is cleared and the local reader goes out of scope.
  if (added) co_await Stream->AsyncRemoveReader(reader);
  {
    std::unique_lock lock(mutex_);
    info_.reset();
    reader_ = nullptr;
  }
  // Deletes the remote session and ends the connection.
  (void)co_await client.Close();
  http->CloseIdleConnections();
  co_return err;
}

void Register(DestFactories& factories, common::Runtime& runtime) {
  factories["webRTC"] = [&runtime](const DestParams& p) {
    auto d = std::make_unique<Dest>();
    d->Stream = p.Stream;
    d->URL = p.Dest;
    d->DestFingerprint = p.DestFingerprint;
    d->ReadTimeout = p.ReadTimeout;
    d->BearerToken = p.BearerToken;
    d->Parent = p.Parent;
    // A runtime in the parameters wins over the registered one, which is held by reference and
    // must outlive the factory.
    d->Runtime = p.Runtime != nullptr ? p.Runtime : &runtime;
    return d;
  };
}

}  // namespace velm::forward::webrtc
