/*
 * Runs one SRT connection from its start to its removal from the server. The stream ID selects the
 * role: a publisher is read on a thread of its own with blocking calls, while a reader is served
 * from the coroutine and fed by the stream. Both end through ctx_, which Close and streamEnded
 * set; closed_ and stream_ended_ then tell which of them it was. mutex_ guards the fields that
 * apiItem reports, among them a pointer to a reader that lives inside runRead.
 */
#include "internal/servers/srt/conn.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/protocols/mpegts/buffered_writer.hpp"
#include "internal/protocols/mpegts/decode_error_log.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/servers/srt/server.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "platform/ip_address.hpp"

namespace velm::servers::srt {

namespace psrt = protocols::srt;
namespace mts = protocols::mpegts;

namespace {

// How long a reader whose stream ended waits for the peer to have the last
// packets: a peer with a longer latency loses what it still holds.
constexpr std::chrono::seconds flushTimeout{2};

// Runs a task of the path system from a thread outside the runtime's pool.
template <typename T>
T waitFor(common::Runtime& rt, common::Task<T> task) {
  // Blocks the calling thread until the task is done. On a pool thread it could occupy the thread
  // that the task needs.
  return common::RunBlocking(rt, std::move(task));
}

}  // namespace

// An empty configured passphrase accepts every client, even one that used a passphrase. Otherwise
// the two must be equal: with "abc" configured, an empty accepted_with reports "not provided" and
// "abd" reports "invalid".
common::Status srtCheckPassphrase(std::string_view accepted_with, std::string_view passphrase) {
  if (passphrase.empty()) return common::Ok();
  if (accepted_with.empty()) return common::Fail("passphrase not provided by client");
  if (accepted_with != passphrase) return common::Fail("invalid passphrase");
  return common::Ok();
}

// remote_addr_ must be declared ahead of sconn_: members initialise in declaration order, and
// moving sconn leaves it null.
conn::conn(Server& parent, std::unique_ptr<psrt::Conn> sconn, std::string accepted_with)
    : parent_(parent),
      runtime_(*parent.Runtime),
      remote_addr_(sconn->RemoteAddr().String()),
      accepted_with_(std::move(accepted_with)),
      sconn_(std::move(sconn)) {}

conn::~conn() = default;

bool conn::Enabled(logger::Level level) const { return parent_.Enabled(level); }

void conn::LogText(logger::Level level, std::string_view text) {
  parent_.LogText(level, common::Sprintf("[conn %v] %s", remote_addr_, text));
}

// Needs an object already owned by a shared_ptr, since shared_from_this throws otherwise; it
// therefore cannot be part of the constructor.
void conn::initialize() {
  created_ = common::LocalTime::Now();
  uuid_ = common::UUID::New();
  Log(logger::Level::Info, "opened");
  // Counted before the coroutine is spawned and released as the last step of run, so a wait on wg_
  // also covers the cleanup.
  parent_.wg_.Add();
  boost::asio::co_spawn(runtime_.MakeStrand(), [self = shared_from_this()]() -> common::Task<void> {
    co_await self->run();
  }, boost::asio::detached);
}

void conn::Close() {
  // closed_ is set first, so that code woken by ctx_ already sees that this is a close and skips
  // the final flush.
  closed_.Set();
  ctx_.Set();
}

// Ends a reader whose stream is gone. Unlike Close it leaves closed_ unset, which lets runRead
// flush the last packets. The flag is stored before ctx_ wakes the waiter.
void conn::streamEnded() {
  stream_ended_.store(true, std::memory_order_release);
  ctx_.Set();
}

// The lock is held throughout because reader_ points to a local of runRead, which clears it under
// the same mutex before that local is destroyed.
defs::APISRTConn conn::apiItem() const {
  std::shared_lock lock(mutex_);
  defs::APISRTConn item;
  item.ID = uuid_;
  item.Created = created_;
  item.RemoteAddr = remote_addr_;
  item.State = state_;
  item.Path = path_name_;
  item.Query = query_;
  item.User = user_;
  if (attached_) {
    const psrt::Statistics s = sconn_->Stats();
    defs::CopySRTStats(item.Stats, s);
  }
  if (reader_ != nullptr) item.OutboundFramesDiscarded = reader_->OutboundFramesDiscarded();
  return item;
}

defs::PathAccessRequest conn::accessRequest(const streamID& id, bool publish) const {
  defs::PathAccessRequest a;
  a.Name = id.path;
  a.Query = id.query;
  a.Publish = publish;
  a.Proto = std::string(auth::ProtocolSRT);
  a.ID = uuid_;
  a.Credentials = std::make_shared<const auth::Credentials>(auth::Credentials{.User = id.user, .Pass = id.pass, .Token = {}});
  a.IP = platform::ParseIPAddress(sconn_->RemoteAddr().IP);
  a.EnableAskCredentials = false;
  return a;
}

// Wraps the session with its connect and disconnect hooks. runInner reports failures as a returned
// error, so the cleanup below is shared by both roles.
common::Task<void> conn::run() {
  hooks::Closer on_disconnect = hooks::OnConnect({.Logger = this,
                                                  .ExternalCmdPool = parent_.ExternalCmdPool,
                                                  .RunOnConnect = parent_.RunOnConnect,
                                                  .RunOnConnectRestart = parent_.RunOnConnectRestart,
                                                  .RunOnDisconnect = parent_.RunOnDisconnect,
                                                  .RTSPAddress = parent_.RTSPAddress,
                                                  .Desc = APIReaderDescribe()});
  common::Error err = co_await runInner();
  ctx_.Set();
  // runPublish and runRead may have closed the connection already, so Close has to bear repeated
  // calls.
  sconn_->Close();
  auto self = shared_from_this();
  // The lambda in initialize holds its own reference, so the object outlives the one given away
  // here.
  co_await parent_.closeConn(std::move(self));
  Log(logger::Level::Info, "closed: %v", err.Message());
  on_disconnect();
  parent_.wg_.Done();
}

common::Task<common::Error> conn::runInner() {
  const std::string& raw = sconn_->StreamID();
  streamID id;
  if (auto st = id.unmarshal(raw); !st) {
    // Refused before the accept; only a stream id that changed under us
    // comes here.
    co_return common::Errorf("invalid stream ID '%s': %w", redactedStreamID(raw), st.error());
  }
  Log(logger::Level::Debug, "stream ID: %v", redactedStreamID(raw));
  if (id.mode == streamID::Mode::Publish) co_return co_await runPublish(id);
  co_return co_await runRead(id);
}

// Authorises the publisher, then leaves the blocking read loop to a thread while the coroutine
// waits for that thread or for ctx_.
common::Task<common::Error> conn::runPublish(const streamID& id) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Requests are named before they are awaited: g++ 12 destroys a temporary
  // of a co_await expression twice.
  defs::PathFindPathConfReq req{.Author = this, .AccessRequest = accessRequest(id, true)};
  auto found = co_await parent_.PathManager->FindPathConf(std::move(req));
  if (!found) co_return found.error();
  {
    std::unique_lock lock(mutex_);
    user_ = found->User;
  }
  // Checked after the lookup because the expected passphrase is part of the path's configuration.
  if (auto st = srtCheckPassphrase(accepted_with_, found->Conf->SRTPublishPassphrase); !st) co_return st.error();

  // The reader thread ends by itself once the connection is closed.
  auto done = std::make_shared<common::Signal>();
  auto result = std::make_shared<common::Error>(common::ErrTerminated);
  // The thread owns a reference to the connection and a copy of id, and shares done and result
  // with this coroutine.
  std::thread reading([self = shared_from_this(), id, conf = found->Conf, done, result] {
    *result = self->runPublishReader(id, conf);
    done->Set();
  });
  // Index 0 means that ctx_ ended the wait, index 1 that the reader thread finished by itself.
  const auto which = (co_await (ctx_.Wait() || done->Wait())).index();
  sconn_->Close();
  // Awaiting the signal first keeps the join short, so a runtime thread is not blocked while the
  // reader winds down. After the join, result can be read without a lock.
  co_await done->Wait();
  reading.join();
  // After a requested end, the thread's error merely reflects the closed connection, so it is
  // replaced.
  if (which == 0) co_return common::Error(common::ErrTerminated);
  co_return *result;
}

// Runs on the thread started by runPublish. It finds the tracks first, since the description
// passed to AddPublisher is built from them, and then reads until an error, which it returns.
common::Error conn::runPublishReader(const streamID& id, std::shared_ptr<const conf::Path> path_conf) {
  const auto read_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(parent_.ReadTimeout);
  // Set before Initialize, so a peer that connects and sends nothing cannot block the track
  // detection forever.
  sconn_->SetReadDeadline(common::SteadyClock().Now() + read_timeout);
  mts::EnhancedReader er;
  er.R = sconn_.get();
  if (auto st = er.Initialize(); !st) return st.error();

  mts::DecodeErrorLog decode_errors(runtime_, *er.Reader, *this);

  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, *this);
  if (!medias) return medias.error();

  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = *medias;
  defs::PathAccessRequest access;
  access.Name = id.path;
  access.Query = id.query;
  access.Publish = true;
  // runPublish has already had the client's credentials checked through FindPathConf.
  access.SkipAuth = true;
  auto res = waitFor(runtime_, parent_.PathManager->AddPublisher({.Author = &publisher_,
                                                                  .Desc = std::move(desc),
                                                                  .UseRTPPackets = false,
                                                                  .ReplaceNTP = true,
                                                                  .ConfToCompare = std::move(path_conf),
                                                                  .AccessRequest = std::move(access)}));
  if (!res) return res.error();
  // Removes the publisher on leaving the function. Being declared after res, it is destroyed
  // first, while the sub-stream is still held.
  struct Unpublish {
    conn& c;
    std::shared_ptr<defs::Path> path;
    ~Unpublish() { waitFor(c.runtime_, path->RemovePublisher({.Author = &c.publisher_})); }
  } unpublish{*this, res->Path};

  // The cell was given to ToStream empty, as no sub-stream existed yet. It must be filled before
  // ReadInBursts begins.
  cell->SubStream = res->SubStream.get();
  {
    std::unique_lock lock(mutex_);
    state_ = "publish";
    path_name_ = id.path;
    query_ = id.query;
    attached_ = true;
  }

  return mts::ReadInBursts(*er.Reader, *cell,
                           [&] { sconn_->SetReadDeadline(common::SteadyClock().Now() + read_timeout); });
}

// Serves a reader. The passphrase is known from the path that AddReader returns, so the reader is
// attached before the check. From there on, failures set err and fall through to the shared
// RemoveReader at the end instead of returning.
common::Task<common::Error> conn::runRead(const streamID& id) {
  using namespace boost::asio::experimental::awaitable_operators;
  defs::PathAddReaderReq req{.Author = &reader_view_, .AccessRequest = accessRequest(id, false)};
  auto added = co_await parent_.PathManager->AddReader(std::move(req));
  if (!added) co_return added.error();
  const auto path = added->Path;
  const auto strm = added->Stream;

  common::Error err = common::ErrTerminated;
  const auto path_conf = path->SafeConf();
  if (auto st = srtCheckPassphrase(accepted_with_, path_conf->SRTReadPassphrase); !st) {
    err = st.error();
  } else {
    int64_t size = psrt::MPEGTSPayloadSize(parent_.UDPMaxPayloadSize);
    // Without this fallback, a negative size would become a huge one in the cast to size_t.
    if (size <= 0) size = 4096;
    mts::BufferedWriter bw(*sconn_, static_cast<size_t>(size));
    mts::WriteDeadlinerOf<psrt::Conn> deadliner(*sconn_);
    stream::Reader reader;
    reader.Parent = this;
    // Must precede the log line and the attachment below, which use the formats it sets up in the
    // reader.
    if (auto st = mts::FromStream(*strm->OrigDesc, reader, bw, deadliner, parent_.WriteTimeout); !st) {
      err = st.error();
    } else {
      {
        std::unique_lock lock(mutex_);
        state_ = "read";
        path_name_ = id.path;
        query_ = id.query;
        user_ = added->User;
        attached_ = true;
      }
      Log(logger::Level::Info, "is reading from path '%s', %s", path->Name(), defs::FormatsInfo(reader.Formats()));
      hooks::Closer on_unread = hooks::OnRead({.Logger = this,
                                               .ExternalCmdPool = parent_.ExternalCmdPool,
                                               .Conf = path_conf.get(),
                                               .ExternalCmdEnv = path->ExternalCmdEnv(),
                                               .Reader = APIReaderDescribe(),
                                               .Query = id.query});
      if (auto st = strm->AddReader(reader); !st) {
        err = st.error();
      } else {
        {
          std::unique_lock lock(mutex_);
          reader_ = &reader;
        }
        auto which = co_await (ctx_.Wait() || reader.Error());
        if (which.index() == 1) err = std::get<1>(which);
        // Awaited before the scope ends, because the stream must let go of the reader while it, bw
        // and deadliner still exist.
        co_await strm->AsyncRemoveReader(reader);
        {
          std::unique_lock lock(mutex_);
          reader_ = nullptr;
        }
        // The stream ended: the peer holds the last packets until their
        // delivery time and loses them when the connection closes first, and
        // libsrt drops what it has not sent yet. A kick or a shutdown ends
        // the wait.
        if (which.index() == 0 && stream_ended_.load(std::memory_order_acquire) && !closed_.IsSet()) {
          const auto deadline = common::SteadyClock().Now() + flushTimeout;
          // ctx_ is already set here and would end the wait at once, so closed_ is awaited
          // instead. If the stream ends at second 10, this lasts until the flush completes, Close
          // is called, or second 12 is reached.
          co_await (sconn_->AsyncFlush(deadline) || closed_.Wait());
        }
      }
      // Also reached when attaching to the stream failed, since the hook was started before that.
      on_unread();
    }
  }
  sconn_->Close();
  co_await path->RemoveReader({.Author = &reader_view_});
  co_return err;
}

}  // namespace velm::servers::srt
