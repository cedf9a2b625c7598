#include "internal/staticsources/moq/source.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/protocols/moq/catalog/catalog.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/inbound_tracks.hpp"
#include "internal/protocols/moq/to_stream.hpp"
#include "internal/protocols/tls/tls.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::staticsources::moq {

namespace asio = boost::asio;
namespace pmoq = protocols::moq;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string_view transportName(const conf::MoQTransport& t) {
  return t.String() == "webtransport" ? "webtransport" : "quic";
}

// New settings of the path change nothing in a running source: they are
// taken and dropped, for as long as the run lasts.
common::Task<void> ignoreReloads(std::shared_ptr<defs::ReloadConfChannel> reload) {
  while (reload != nullptr && co_await reload->Receive()) {
  }
  common::Signal never;
  co_await never.Wait();
}

}  // namespace

struct Source::runState {
  // The sub-stream, once the path took the description.
  std::shared_ptr<pmoq::SubStreamCell> cell = std::make_shared<pmoq::SubStreamCell>();
  std::unique_ptr<pmoq::InboundTracks> tracks;
  // The first catalog object goes to the run; later ones are counted and
  // set aside without waiting, since the client's close waits for every
  // running callback.
  std::atomic<bool> catalog_taken{false};
  common::Channel<pmoq::subgroup::SubGroup> catalog{1};
  bool ready = false;
};

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[MoQ source] ";
  line += text;
  Parent->LogText(level, line);
}

defs::StaticSourceInfo Source::Info() const {
  std::shared_lock lock(mutex_);
  if (!info_) return {};
  auto record = *info_;
  record.InboundBytes = inbound_bytes_.load(std::memory_order_relaxed);
  return {std::move(record)};
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return u.error();
  const conf::Path& conf = *params.Conf;

  pmoq::Client client;
  client.URL = *u;
  client.Transport = conf.MoQTransport;
  client.TLSConfig = protocols::tls::MakeConfig(conf.SourceFingerprint);
  client.Log = this;
  client.Runtime = Runtime;
  inbound_bytes_.store(0, std::memory_order_relaxed);
  if (auto st = co_await client.Initialize(); !st) co_return st.error();
  const std::string remote = client.RemoteAddr().String();
  {
    std::unique_lock lock(mutex_);
    info_.emplace();
    info_->RemoteAddr = remote;
    info_->Transport = std::string(transportName(conf.MoQTransport));
  }
  Log(logger::Level::Debug, "connected to %s with %s", remote, client.Version());

  runState rs;
  common::Error err(common::ErrTerminated);
  try {
    err = co_await runConnected(client, params, rs);
  } catch (const boost::system::system_error&) {
    // Stopped by the handler.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped by the handler.
  }
  co_await asio::this_coro::reset_cancellation_state();
  {
    std::unique_lock lock(mutex_);
    info_.reset();
  }
  // Waits for the callbacks: nothing writes into the sub-stream after this.
  co_await client.AsyncClose();
  inbound_bytes_.store(0, std::memory_order_relaxed);
  if (rs.ready) co_await Parent->SetNotReady();
  co_return err;
}

common::Task<common::Error> Source::runConnected(pmoq::Client& client, const defs::StaticSourceRunParams& params,
                                                 runState& rs) {
  pmoq::SubGroupFunc take_catalog = [this, &rs](const pmoq::subgroup::SubGroup& sg) {
    inbound_bytes_.fetch_add(pmoq::PayloadBytes(sg), std::memory_order_relaxed);
    if (!rs.catalog_taken.exchange(true)) (void)rs.catalog.TrySend(sg);
    return common::Ok();
  };
  auto subscribed = co_await client.Subscribe("catalog", std::move(take_catalog));
  if (!subscribed) co_return subscribed.error();

  auto first = co_await (client.Wait() || rs.catalog.Receive());
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  auto sg = std::get<1>(std::move(first));
  if (!sg) co_return common::Error(common::ErrTerminated);
  if (sg->Objects.empty()) co_return common::Error("received empty catalog");
  pmoq::catalog::Catalog c;
  if (auto st = c.Unmarshal(sg->Objects.front().Payload.View()); !st) {
    co_return common::Errorf("failed to parse catalog JSON: %w", st.error());
  }

  auto b = pmoq::ToStream(c, rs.cell);
  if (!b) co_return b.error();
  defs::PathSourceStaticSetReadyReq req;
  req.Desc = std::make_shared<rivelka::description::Session>();
  req.Desc->Medias = b->Medias;
  req.UseRTPPackets = false;
  req.ReplaceNTP = !params.Conf->UseAbsoluteTimestamp;
  auto res = co_await Parent->SetReady(std::move(req));
  if (!res) co_return res.error();
  rs.ready = true;
  rs.cell->SubStream = *res;

  rs.tracks = std::make_unique<pmoq::InboundTracks>(this, b->Writes);
  for (size_t i = 0; i < c.Tracks.size(); ++i) {
    const uint64_t key = i + 1;
    if (!rs.tracks->Has(key)) co_return common::Error(common::Sprintf("missing writer for track %s", c.Tracks[i].Name));
    pmoq::SubGroupFunc push = [this, &rs, key](const pmoq::subgroup::SubGroup& sg) {
      // Late and dropped subgroups count too.
      inbound_bytes_.fetch_add(pmoq::PayloadBytes(sg), std::memory_order_relaxed);
      return rs.tracks->Push(key, sg);
    };
    auto st = co_await client.Subscribe(c.Tracks[i].Name, std::move(push));
    if (!st) co_return st.error();
  }

  auto which = co_await (client.Wait() || ignoreReloads(params.ReloadConf));
  if (which.index() == 0) co_return std::get<0>(std::move(which));
  co_return common::Error(common::ErrTerminated);
}

void Register(SourceFactories& factories, common::Runtime& runtime) {
  factories[Kind::MoQ] = [&runtime](const SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    auto s = std::make_unique<Source>();
    s->ReadTimeout = p.ReadTimeout;
    s->Parent = p.Parent;
    s->Runtime = &runtime;
    return s;
  };
}

}  // namespace velm::staticsources::moq
