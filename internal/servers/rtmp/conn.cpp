#include "internal/servers/rtmp/conn.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include "internal/auth/request.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/protocols/rtmp/conn_stream.hpp"
#include "internal/protocols/rtmp/from_stream.hpp"
#include "internal/protocols/rtmp/to_stream.hpp"
#include "internal/servers/rtmp/server.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtmplib/reader.hpp"
#include "rtmplib/server_conn.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::servers::rtmp {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocols::rtmp::ConnStream;

// The query without the credentials it may carry ("pass", "jwt", "token").
std::string QueryWithoutPass(const std::string& raw) {
  std::string out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    const std::string part = raw.substr(start, end - start);
    const std::string key = part.substr(0, part.find('='));
    if (!part.empty() && key != "pass" && key != "jwt" && key != "token") {
      if (!out.empty()) out += '&';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

bool IsAuthError(const common::Error& e) {
  return e.Is(core::ErrAuthenticationFailed) || e.Is(core::ErrAskCredentials);
}

}  // namespace

Conn::Conn(Server& s, std::unique_ptr<netconn::Conn> c, std::string remote)
    : server_(s),
      strand_(s.runtime_.MakeStrand()),
      stream_(std::make_shared<ConnStream>(std::move(c), strand_)),
      uuid_(common::UUID::New()),
      created_(common::LocalTime::Now()),
      remote_(std::move(remote)) {
  static std::atomic<uint64_t> next{0};
  seq_ = next.fetch_add(1);
}

Conn::~Conn() = default;

bool Conn::Enabled(logger::Level level) const { return server_.Enabled(level); }

void Conn::LogText(logger::Level level, std::string_view text) { server_.Log(level, "[conn %s] %s", remote_, text); }

void Conn::Start() {
  Log(logger::Level::Info, "opened");
  asio::co_spawn(strand_, Run(shared_from_this()), asio::detached);
}

defs::APIRTMPConn Conn::APIItem() const {
  std::shared_lock lock(mutex_);
  defs::APIRTMPConn c;
  c.ID = uuid_;
  c.Created = created_;
  c.RemoteAddr = remote_;
  c.State = state_;
  c.Path = path_name_;
  c.Query = QueryWithoutPass(query_);
  c.User = user_;
  c.UserAgent = user_agent_;
  if (rconn_ != nullptr) {
    c.InboundBytes = rconn_->BytesReceived();
    c.OutboundBytes = rconn_->BytesSent();
  }
  if (reader_ != nullptr) c.OutboundFramesDiscarded = reader_->OutboundFramesDiscarded();
  return c;
}

std::string Conn::TypeWord() const { return server_.Encryption ? "rtmpsConn" : "rtmpConn"; }

// What a player keeps until its end, once its frames have a writer: the
// steps before it have ended by then, so that a player that reads waits
// with no task (ReadPeer).
struct Conn::Playing {
  std::shared_ptr<defs::Path> path;
  std::shared_ptr<stream::Stream> stream;
  stream::Reader reader;
  std::shared_ptr<marvoth::Writer> writer;
  std::shared_ptr<protocols::rtmp::PlayerQueue> queue;
  hooks::Closer closer;
};

void Conn::Close() {
  terminated_ = true;
  // A player's frames already on their way (held back for a gathered
  // write, or waiting for the socket) leave first: the end of its path's
  // stream reaches the player whole. Bounded by the write deadline.
  if (auto self = weak_from_this().lock()) {
    asio::dispatch(strand_, [self = std::move(self)] {
      auto end = [self] {
        self->stream_->Close();
        self->Wake();
      };
      if (self->playing_ != nullptr && self->playing_->queue != nullptr) {
        self->playing_->queue->Finish(std::move(end));
      } else {
        end();
      }
    });
    return;
  }
  stream_->Close();
  Wake();
}

// Any thread; the first call counts. A player reads its peer until the
// end of its flow: closing the connection ends that read.
void Conn::Wake() {
  if (woken_.exchange(true, std::memory_order_acq_rel)) return;
  stream_->Close();
}

hooks::Closer Conn::OnConnect() {
  if (server_.ExternalCmdPool == nullptr) return {};
  hooks::OnConnectParams hp;
  hp.Logger = Log();
  hp.ExternalCmdPool = server_.ExternalCmdPool;
  hp.RunOnConnect = server_.RunOnConnect;
  hp.RunOnConnectRestart = server_.RunOnConnectRestart;
  hp.RunOnDisconnect = server_.RunOnDisconnect;
  hp.RTSPAddress = server_.RTSPAddress;
  hp.Desc = APIReaderDescribe();
  return hooks::OnConnect(hp);
}

common::Task<void> Conn::Run(std::shared_ptr<Conn> self) {
  hooks::Closer closer = self->OnConnect();

  common::Error err("terminated");
  try {
    std::unique_ptr<Playing> playing;
    auto st = co_await self->RunReader(playing);
    if (st && playing) {
      st = self->StartPlay(*playing);
      if (st) {
        // From here the player waits for its peer without a task; its
        // end runs in Finish.
        self->playing_ = std::move(playing);
        self->closer_ = std::move(closer);
        self->ReadPeer();
        co_return;
      }
      st = co_await self->EndPlay(std::move(playing), std::move(st), false);
    }
    err = st ? common::Error(common::ErrTerminated) : st.error();
  } catch (const std::exception& e) {
    err = common::Error(e.what());
  }
  self->End(std::move(err), closer);
}

// The end of a player that has read its peer until `peer` ended it.
common::Task<void> Conn::Finish(std::shared_ptr<Conn> self, common::Status peer) {
  hooks::Closer closer = std::move(self->closer_);
  common::Error err("terminated");
  try {
    auto st = co_await self->EndPlay(std::move(self->playing_), std::move(peer), true);
    err = st ? common::Error(common::ErrTerminated) : st.error();
  } catch (const std::exception& e) {
    err = common::Error(e.what());
  }
  self->End(std::move(err), closer);
}

void Conn::End(common::Error err, const hooks::Closer& closer) {
  if (terminated_) err = common::Error(common::ErrTerminated);
  stream_->Close();
  Wake();
  server_.Remove(this);
  Log(logger::Level::Info, "closed: %s", err.String());
  if (closer) closer();
  server_.TaskEnded();
}

// Up to the end of a publisher, or up to the start of a player (`playing`
// is then set).
common::Task<common::Status> Conn::RunReader(std::unique_ptr<Playing>& playing) {
  stream_->SetReadDeadline(Clock::now() + server_.ReadTimeout);
  stream_->SetWriteDeadline(Clock::now() + server_.WriteTimeout);

  // The layers that read from the peer before RTMP: a PROXY header, TLS.
  if (auto st = co_await stream_->Prepare(server_.TLSContext()); !st) co_return st;

  auto rconn = std::make_shared<marvoth::ServerConn>(*stream_);
  if (auto st = co_await rconn->Initialize(); !st) co_return st;
  if (auto st = co_await rconn->AcceptConn(); !st) co_return st;
  {
    std::unique_lock lock(mutex_);
    rconn_ = rconn;
    user_agent_ = rconn->FlashVer;
  }
  if (rconn->Publish) co_return co_await RunPublish(rconn);
  co_return co_await RunRead(rconn, playing);
}

defs::PathAccessRequest Conn::AccessRequest(const marvoth::ServerConn& c, bool publish) {
  defs::PathAccessRequest r;
  std::string name = c.URL.Path;
  while (!name.empty() && name.front() == '/') name.erase(0, 1);
  r.Name = name;
  r.Query = c.URL.RawQuery;
  r.UserAgent = c.FlashVer;
  r.Publish = publish;
  r.Proto = std::string(auth::ProtocolRTMP);
  r.ID = uuid_;
  const auto q = marvoth::queryDecode(c.URL.RawQuery);
  auto creds = std::make_shared<auth::Credentials>();
  if (auto it = q.find("user"); it != q.end()) creds->User = it->second;
  if (auto it = q.find("pass"); it != q.end()) creds->Pass = it->second;
  r.Credentials = std::move(creds);
  if (auto ep = stream_->Inner().RemoteAddr()) {
    const auto a = ep->address();
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      r.IP.assign(b.begin(), b.end());
    } else {
      const auto b = a.to_v6().to_bytes();
      r.IP.assign(b.begin(), b.end());
    }
  }
  return r;
}

common::Task<common::Status> Conn::RunPublish(std::shared_ptr<marvoth::ServerConn> rconn) {
  auto& pm = *server_.PathManager;
  auto req = AccessRequest(*rconn, true);
  // Requests are built in statements of their own, not inside co_await
  // expressions (g++ 12 would destroy such temporaries twice).
  defs::PathFindPathConfReq fr;
  fr.Author = Log();
  fr.AccessRequest = req;
  auto found = co_await pm.FindPathConf(std::move(fr));
  if (!found) {
    if (IsAuthError(found.error())) {
      if (auto st = co_await rconn->RejectAction(); !st) co_return st;
    }
    co_return common::Fail(std::move(found.error()));
  }
  if (auto st = co_await rconn->AcceptAction(); !st) co_return st;

  marvoth::Reader reader;
  reader.Conn = rconn.get();
  if (auto st = co_await reader.Initialize(); !st) co_return st;

  stream::SubStream* sub = nullptr;
  auto medias = protocols::rtmp::ToStream(reader, &sub);
  if (!medias) co_return common::Fail(std::move(medias.error()));

  defs::PathAddPublisherReq pr;
  pr.Author = this;
  pr.Desc = std::make_shared<rivelka::description::Session>();
  pr.Desc->Medias = std::move(*medias);
  pr.UseRTPPackets = false;
  pr.ReplaceNTP = true;
  pr.ConfToCompare = found->Conf;
  pr.AccessRequest.Name = req.Name;
  pr.AccessRequest.Query = req.Query;
  pr.AccessRequest.Publish = true;
  pr.AccessRequest.SkipAuth = true;
  auto added = co_await pm.AddPublisher(std::move(pr));
  if (!added) co_return common::Fail(std::move(added.error()));

  sub = added->SubStream.get();
  {
    std::unique_lock lock(mutex_);
    state_ = "publish";
    path_name_ = req.Name;
    query_ = req.Query;
    user_ = found->User;
  }
  stream_->SetWriteDeadline(std::nullopt);

  common::Status result = common::Ok();
  while (true) {
    stream_->SetReadDeadline(Clock::now() + server_.ReadTimeout);
    if (auto st = co_await reader.Read(); !st) {
      result = st;
      break;
    }
  }
  co_await added->Path->RemovePublisher({.Author = this});
  co_return result;
}

common::Task<common::Status> Conn::RunRead(std::shared_ptr<marvoth::ServerConn> rconn,
                                           std::unique_ptr<Playing>& playing) {
  auto& pm = *server_.PathManager;
  auto req = AccessRequest(*rconn, false);
  defs::PathAddReaderReq rr;
  rr.Author = this;
  rr.AccessRequest = req;
  auto res = co_await pm.AddReader(std::move(rr));
  if (!res) {
    if (IsAuthError(res.error())) {
      if (auto st = co_await rconn->RejectAction(); !st) co_return st;
    }
    co_return common::Fail(std::move(res.error()));
  }
  auto path = res->Path;
  auto st = co_await ReadAccepted(rconn, *res, playing);
  // A player that reads leaves the path at its end.
  if (!playing) co_await path->RemoveReader({.Author = this});
  co_return st;
}

common::Task<common::Status> Conn::ReadAccepted(std::shared_ptr<marvoth::ServerConn> rconn,
                                                const defs::PathAddReaderRes& res, std::unique_ptr<Playing>& playing) {
  if (auto st = co_await rconn->AcceptAction(); !st) co_return st;
  {
    std::unique_lock lock(mutex_);
    state_ = "read";
    path_name_ = res.Path->Name();
    query_ = rconn->URL.RawQuery;
    user_ = res.User;
  }

  auto p = std::make_unique<Playing>();
  p->path = res.Path;
  p->stream = res.Stream;
  stream::Reader& reader = p->reader;
  reader.Parent = Log();
  protocols::rtmp::FromStreamParams fp;
  fp.OrigDesc = res.Stream->OrigDesc;
  fp.OutDesc = res.Stream->OutDescCopy();
  fp.Reader = &reader;
  fp.Conn = rconn.get();
  fp.KeepAlive =
      std::make_shared<std::pair<std::shared_ptr<marvoth::ServerConn>, std::shared_ptr<ConnStream>>>(rconn, stream_);
  fp.SetWriteDeadline = [s = stream_.get()](Clock::time_point t) { s->SetWriteDeadline(t); };
  fp.WriteTimeout = server_.WriteTimeout;
  fp.FourCCs = rconn->FourCcList;
  // The peer's messages are read by the connection itself (ReadPeer); a
  // failed callback ends that read as a kick does.
  fp.OwnerReads = true;
  // Players buffer a second or more: three video frames to a write make
  // a third of the writes, for two frame intervals more of latency.
  fp.VideoHold = protocols::rtmp::defaultVideoHold;
  fp.Queue = &p->queue;
  fp.OnEnd = [w = weak_from_this()] {
    if (auto c = w.lock()) c->Wake();
  };
  auto writer = co_await protocols::rtmp::FromStream(std::move(fp));
  if (!writer) co_return common::Fail(std::move(writer.error()));
  p->writer = *writer;

  Log(logger::Level::Info, "is reading from path '%s', %s", res.Path->Name(), defs::FormatsInfo(reader.Formats()));

  auto conf = res.Path->SafeConf();
  if (server_.ExternalCmdPool != nullptr && conf) {
    hooks::OnReadParams hp;
    hp.Logger = Log();
    hp.ExternalCmdPool = server_.ExternalCmdPool;
    hp.Conf = conf.get();
    hp.ExternalCmdEnv = res.Path->ExternalCmdEnv();
    hp.Reader = APIReaderDescribe();
    hp.Query = rconn->URL.RawQuery;
    p->closer = hooks::OnRead(hp);
  }

  stream_->SetReadDeadline(std::nullopt);
  playing = std::move(p);
  co_return common::Ok();
}

// A player's frames start to flow: its reader joins the stream.
common::Status Conn::StartPlay(Playing& p) {
  if (auto st = p.stream->AddReader(p.reader); !st) return st;
  std::unique_lock lock(mutex_);
  reader_ = &p.reader;
  return common::Ok();
}

// The peer's messages (acknowledgements, pings) are read without a task
// while none comes, until the peer leaves, or a kick or a failed callback
// (Wake) closes the connection; then Finish.
void Conn::ReadPeer() {
  playing_->writer->StartReadPeer(strand_, [self = shared_from_this()](common::Status peer) {
    asio::co_spawn(self->strand_, Finish(self, std::move(peer)), asio::detached);
  });
}

// The end of a player: `peer` is what ended the reading of its peer when
// it played (`added`), else why its reader could not join the stream.
common::Task<common::Status> Conn::EndPlay(std::unique_ptr<Playing> p, common::Status peer, bool added) {
  stream::Reader& reader = p->reader;
  const auto& writer = p->writer;
  common::Status result = common::Ok();
  if (!added) {
    result = std::move(peer);
  } else {
    if (!woken_.load(std::memory_order_acquire)) {
      result = peer ? common::Status(common::Fail(common::ErrEOF)) : peer;
    } else if (terminated_) {
      result = common::Fail(common::ErrTerminated);
    } else {
      result = common::Fail(co_await reader.Error());
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await p->stream->AsyncRemoveReader(reader);
    std::unique_lock lock(mutex_);
    reader_ = nullptr;
  }
  stream_->Close();
  // Ends at once on the closed connection when it has not run.
  if (!writer->Done()) (void)co_await writer->ReadPeer();
  (void)co_await writer->Wait();
  if (p->closer) p->closer();
  co_await p->path->RemoveReader({.Author = this});
  co_return result;
}

}  // namespace velm::servers::rtmp
