/*
 * Pushes one stream to a MoQ relay. Run checks the URL and builds the broadcast before it
 * connects, shares the connection details with Info under the mutex, then lets runConnected
 * announce the tracks and attach a reader whose callbacks write the objects. The byte counter is
 * atomic because the track senders hold a pointer to it while Info may read it. Cleanup belongs to
 * Run, so runConnected may return or throw at any point: the reader is detached first, then the
 * details are cleared, then the client is closed.
 */
#include "internal/forward/moq/dest.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/from_stream.hpp"
#include "internal/protocols/moq/track_sender.hpp"
#include "internal/protocols/tls/tls.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"

namespace velm::forward::moq {

namespace asio = boost::asio;
namespace pmoq = protocols::moq;
using namespace boost::asio::experimental::awaitable_operators;

// Lives in Run's frame, not runConnected's: the reader's callbacks keep raw pointers to the
// senders, and Run still has to detach the reader after runConnected has returned or thrown.
struct Dest::runState {
  stream::Reader reader;
  bool added = false;
  pmoq::DropCounter drops;
  // One per track, used by the reader's callbacks.
  std::vector<std::unique_ptr<pmoq::TrackSender>> senders;
};

defs::ForwardDestInfo Dest::Info() const {
  std::shared_lock lock(mutex_);
  if (!info_) return {};
  auto record = *info_;
  record.OutboundBytes = outbound_bytes_.load(std::memory_order_relaxed);
  // A braced list is evaluated in order, so OutboundBytes is read before record is moved from.
  return {.OutboundBytes = record.OutboundBytes, .TypeSpecific = std::move(record)};
}

common::Task<common::Error> Dest::Run() {
  auto u = common::ParseURL(URL);
  if (!u) co_return u.error();
  auto b = pmoq::FromStream(*Stream->OrigDesc);
  if (!b) co_return b.error();
  // A catalog without tracks would show a forward that sends nothing.
  if (b->Catalog.Tracks.empty()) co_return common::Error(pmoq::ErrNoSupportedCodecs);

  pmoq::Client client;
  client.URL = *u;
  client.Transport = Transport;
  client.TLSConfig = protocols::tls::MakeConfig(DestFingerprint);
  client.Log = this;
  client.Runtime = Runtime;
  // Cleared before info_ is set, so Info cannot pair a new connection with the count of an earlier
  // run.
  outbound_bytes_.store(0, std::memory_order_relaxed);
  if (auto st = co_await client.Initialize(); !st) co_return st.error();
  const std::string remote = client.RemoteAddr().String();
  {
    std::unique_lock lock(mutex_);
    info_.emplace();
    info_->RemoteAddr = remote;
    info_->Transport = Transport.String() == "webtransport" ? "webtransport" : "quic";
  }
  Log(logger::Level::Debug, "connected to %s with %s", remote, client.Version());

  runState rs;
  rs.reader.Parent = this;
  // The callbacks hand each object to the connection and return.
  rs.reader.NeverBlocks = true;
  rs.drops.Log = this;
  // Keeps this value when runConnected throws, because the assignment below is then skipped.
  common::Error err(common::ErrTerminated);
  try {
    err = co_await runConnected(client, *b, rs);
  } catch (const boost::system::system_error&) {
    // Stopped by the handler.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped by the handler.
  }
  // A stopped coroutine stays marked as cancelled and its next co_await would throw; the reset
  // lets the awaits of the cleanup run.
  co_await asio::this_coro::reset_cancellation_state();
  if (rs.added) co_await Stream->AsyncRemoveReader(rs.reader);
  {
    std::unique_lock lock(mutex_);
    info_.reset();
  }
  co_await client.AsyncClose();
  outbound_bytes_.store(0, std::memory_order_relaxed);
  co_return err;
}

common::Task<common::Error> Dest::runConnected(pmoq::Client& client, pmoq::Broadcast& b, runState& rs) {
  // The relay may wait for the catalog object before it answers the
  // announcement: both go together.
  const std::string json = b.Catalog.Marshal();
  const pmoq::property::Properties none;
  std::vector<common::SharedBytes> payload = {common::SharedBytes(common::Bytes(json.begin(), json.end()))};
  auto publish = client.Publish("catalog", 0, none);
  auto write = client.WriteSubGroup(0, 0, none, std::move(payload));
  // A failed result is a value, not an exception, so it does not cancel the other operation: both
  // finish and both are checked.
  auto [published, written] = co_await (std::move(publish) && std::move(write));
  if (!published) co_return published.error();
  if (!written) co_return written.error();
  outbound_bytes_.fetch_add(json.size(), std::memory_order_relaxed);

  for (size_t i = 0; i < b.Catalog.Tracks.size(); ++i) {
    // Alias 0 belongs to the catalog, so three tracks get the aliases 1, 2 and 3.
    const uint64_t alias = i + 1;
    if (auto st = co_await client.Publish(b.Catalog.Tracks[i].Name, alias, none); !st) co_return st.error();
    auto sender = std::make_unique<pmoq::TrackSender>();
    sender->Alias = alias;
    sender->Drops = &rs.drops;
    sender->SentBytes = &outbound_bytes_;
    // The captured sender pointer survives growth of the vector, which moves the unique_ptrs and
    // not the senders.
    b.Setups[i](rs.reader,
                [conn = client.Connection(), t = sender.get()](pmoq::ObjectPayload p, int64_t pts, bool random_access) {
                  return t->Write(*conn, std::move(p), pts, random_access);
                });
    rs.senders.push_back(std::move(sender));
  }

  // Attached only after every track is published and has its callback.
  if (auto st = Stream->AddReader(rs.reader); !st) co_return st.error();
  rs.added = true;
  co_return co_await rs.reader.Error();
}

void Register(DestFactories& factories, common::Runtime& runtime) {
  factories["moq"] = [&runtime](const DestParams& p) {
    auto d = std::make_unique<Dest>();
    d->Stream = p.Stream;
    d->URL = p.Dest;
    d->DestFingerprint = p.DestFingerprint;
    d->Transport = p.Transport;
    d->Parent = p.Parent;
    // The fallback is captured by reference, so that runtime must outlive the factories.
    d->Runtime = p.Runtime != nullptr ? p.Runtime : &runtime;
    return d;
  };
}

}  // namespace velm::forward::moq
