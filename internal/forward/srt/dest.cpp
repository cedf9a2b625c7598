/*
 * Sends a stream as MPEG-TS over a dialed SRT connection and can keep that connection open for a
 * while after a stop. Run parses the URL, ends a connection still lingering under the same key,
 * dials, attaches a reader to the stream and waits for its error. After a stop it may hand the
 * connection to Lingering, where whoever takes an entry out of the map under the mutex closes it:
 * its timer, a newer connection, EndLingerOf or CloseAll. Info reads the live connection under the
 * lock Run uses to publish and clear it.
 */
#include "internal/forward/srt/dest.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/protocols/mpegts/buffered_writer.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"

namespace velm::forward::srt {

namespace psrt = protocols::srt;
namespace mts = protocols::mpegts;

// The largest of the three latencies decides: 2999 ms gives 0, 3000 ms gives 4000 ms, and from 119
// s on the cap of 120 s holds.
std::chrono::milliseconds lingerTime(const psrt::Config& c) {
  const auto largest = std::max({c.Latency, c.PeerLatency, c.ReceiverLatency});
  if (largest < std::chrono::seconds(3)) return std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(largest + std::chrono::seconds(1), std::chrono::seconds(120));
}

Lingering::Lingering(common::Runtime& runtime, common::Clock& clock) : runtime_(runtime), clock_(clock) {}

Lingering::~Lingering() { CloseAll(); }

void Lingering::Linger(const std::string& key, std::shared_ptr<psrt::Conn> conn, std::chrono::nanoseconds d) {
  auto cancel = std::make_shared<common::Signal>();
  Entry old;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) old = std::move(it->second);
    entries_[key] = Entry{conn, cancel};
  }
  if (old.conn) {
    old.cancel->Set();
    old.conn->Close();
  }
  // Counted before the coroutine is spawned, so CloseAll also waits for a timer that has not
  // started yet; the coroutine uses this object.
  timers_.Add();
  boost::asio::co_spawn(
      runtime_.MakeStrand(),
      [this, key, conn, cancel, d]() -> common::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        struct Done {
          common::WaitGroup& wg;
          ~Done() { wg.Done(); }
        } done{timers_};
        common::Timer timer(co_await boost::asio::this_coro::executor, clock_);
        timer.Reset(d);
        auto which = co_await (timer.Wait() || cancel->Wait());
        if (which.index() != 0) co_return;  // taken by EndLingerOf or CloseAll
        std::shared_ptr<psrt::Conn> mine;
        {
          std::lock_guard lock(mutex_);
          // Between the timer firing and this lock the entry may have been taken, or replaced by a
          // newer connection under the same key, which must stay open. Comparing conn tells them
          // apart.
          if (auto it = entries_.find(key); it != entries_.end() && it->second.conn == conn) {
            mine = std::move(it->second.conn);
            entries_.erase(it);
          }
        }
        if (mine) mine->Close();
      },
      boost::asio::detached);
}

void Lingering::EndLingerOf(const std::string& key) {
  Entry e;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    e = std::move(it->second);
    entries_.erase(it);
  }
  e.cancel->Set();
  e.conn->Close();
}

void Lingering::CloseAll() {
  std::map<std::string, Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(entries_);
  }
  for (auto& [key, e] : all) {
    e.cancel->Set();
    e.conn->Close();
  }
  // Blocks until every timer coroutine has ended, so the runtime must still be running and the
  // caller must not hold up its threads.
  timers_.WaitBlocking();
}

size_t Lingering::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

defs::ForwardDestInfo Dest::Info() const {
  std::shared_lock lock(mutex_);
  if (conn_ == nullptr) return {};
  const psrt::Statistics s = conn_->Stats();
  defs::APIForwardDestTypeSpecificSRT t;
  t.RemoteAddr = conn_->RemoteAddr().String();
  defs::CopySRTStats(t, s);
  if (reader_ != nullptr) t.OutboundFramesDiscarded = reader_->OutboundFramesDiscarded();
  return {.OutboundBytes = s.BytesSent, .TypeSpecific = std::move(t)};
}

common::Task<common::Error> Dest::Run() {
  psrt::Config config;
  auto address = config.UnmarshalURL(URL);
  if (!address) co_return address.error();
  // Whole MPEG-TS packets in one datagram, whatever the URL asks.
  const int64_t size = psrt::MPEGTSPayloadSize(UDPMaxPayloadSize == 0 ? 1472 : UDPMaxPayloadSize);
  // Set after the URL is parsed, to override its payloadsize, and before Validate, which then
  // checks the final value.
  config.PayloadSize = size > 0 ? static_cast<uint32_t>(size) : 0;
  if (auto st = config.Validate(); !st) co_return st.error();

  const std::string key = *address + " " + config.StreamId;
  Linger->EndLingerOf(key);
  const auto linger = lingerTime(config);
  auto dial = psrt::AsyncDial(*address, config);
  auto dialed = co_await std::move(dial);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<psrt::Conn> conn = std::move(*dialed);

  stream::Reader reader;
  reader.Parent = this;
  {
    std::unique_lock lock(mutex_);
    address_ = *address;
    conn_ = conn;
    reader_ = &reader;
  }
  mts::BufferedWriter bw(*conn, config.PayloadSize != 0 ? config.PayloadSize : 4096);
  mts::WriteDeadlinerOf<psrt::Conn> deadliner(*conn);
  common::Error err = common::ErrTerminated;
  bool clean = false;
  if (auto st = mts::FromStream(*Stream->OrigDesc, reader, bw, deadliner, WriteTimeout); !st) {
    err = st.error();
  } else if (auto added = Stream->AddReader(reader); !added) {
    err = added.error();
  } else {
    try {
      err = co_await reader.Error();
    } catch (const std::exception&) {
      clean = true;  // stopped by the handler
    }
    // A co_await is not allowed inside a catch block, hence the flag. Without the reset the
    // cancelled state would make the next co_await throw, and the reader would go out of scope
    // while still on the stream.
    if (clean) co_await boost::asio::this_coro::reset_cancellation_state();
    co_await Stream->AsyncRemoveReader(reader);
    // No callback writes any more: what is buffered goes out.
    if (clean) (void)bw.Flush();
  }
  {
    // Cleared while reader is still alive: reader_ points to a local of this coroutine, and Info
    // uses it under the shared lock.
    std::unique_lock lock(mutex_);
    address_.clear();
    conn_.reset();
    reader_ = nullptr;
  }
  if (clean && linger > std::chrono::milliseconds(0)) {
    Linger->Linger(key, conn, linger);
  } else {
    conn->Close();
  }
  co_return err;
}

void Register(DestFactories& factories, Lingering& lingering) {
  // Holds lingering by reference and gives each Dest a pointer to it, so it must outlive both the
  // factories and the destinations.
  factories["srt"] = [&lingering](const DestParams& p) {
    auto d = std::make_unique<Dest>();
    d->Stream = p.Stream;
    d->URL = p.Dest;
    d->WriteTimeout = p.WriteTimeout;
    d->UDPMaxPayloadSize = p.UDPMaxPayloadSize;
    d->Parent = p.Parent;
    d->Linger = &lingering;
    return d;
  };
}

}  // namespace velm::forward::srt
