#include "internal/servers/rtmp/server.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "common/actor.hpp"
#include "common/local_time.hpp"
#include "common/sync.hpp"
#include "internal/auth/request.hpp"
#include "internal/certloader/certloader.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/netconn/tls_conn.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/protocols/proxy/listener.hpp"
#include "internal/protocols/rtmp/conn_stream.hpp"
#include "internal/protocols/rtmp/from_stream.hpp"
#include "internal/protocols/rtmp/to_stream.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/reader.hpp"
#include "rtmplib/server_conn.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::servers::rtmp {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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

// Accept errors after which accepting can go on.
bool Transient(const common::Error& e) {
  const auto text = e.Message();
  return text.find("Too many open files") != std::string_view::npos ||
         text.find("Software caused connection abort") != std::string_view::npos ||
         text.find("Connection aborted") != std::string_view::npos ||
         text.find("No buffer space") != std::string_view::npos ||
         text.find("Cannot allocate memory") != std::string_view::npos;
}

}  // namespace

struct Server::Impl {
  explicit Impl(common::Runtime& rt) : runtime(rt), accept_strand(rt.MakeStrand()) {}

  common::Runtime& runtime;
  common::Strand accept_strand;
  std::unique_ptr<netconn::Listener> listener;
  std::unique_ptr<certloader::CertLoader> loader;
  std::unique_ptr<asio::ssl::context> tls_ctx;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int tasks = 0;  // the accept loop and the connections
  std::map<const Conn*, std::shared_ptr<Conn>> conns;

  static int CertCallback(SSL* ssl, void* arg) {
    auto* loader = static_cast<certloader::CertLoader*>(arg);
    auto cert = loader->GetCertificate();
    if (!cert || !cert->Use(ssl)) return 0;
    return 1;
  }
};

// One accepted connection.
class Conn final : public defs::Publisher, public defs::Reader, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& s, std::unique_ptr<netconn::Conn> c, std::string remote)
      : server_(s),
        strand_(s.runtime_.MakeStrand()),
        stream_(std::make_shared<ConnStream>(std::move(c), strand_)),
        uuid_(common::UUID::New()),
        created_(common::LocalTime::Now()),
        remote_(std::move(remote)) {
    static std::atomic<uint64_t> next{0};
    seq_ = next.fetch_add(1);
  }

  // defs::Publisher and defs::Reader.
  void Close() override {
    terminated_ = true;
    stream_->Close();
    Wake();
  }
  [[nodiscard]] bool Enabled(logger::Level level) const override { return server_.Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override {
    server_.Log(level, "[conn %s] %s", remote_, text);
  }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {TypeWord(), uuid_.String()}; }
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return {TypeWord(), uuid_.String()}; }

  [[nodiscard]] const common::UUID& ID() const { return uuid_; }
  [[nodiscard]] uint64_t Seq() const { return seq_; }

  void Start() {
    Log(logger::Level::Info, "opened");
    asio::co_spawn(strand_, Run(shared_from_this()), asio::detached);
  }

  defs::APIRTMPConn APIItem() const {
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

 private:
  [[nodiscard]] std::string TypeWord() const { return server_.Encryption ? "rtmpsConn" : "rtmpConn"; }
  logger::Writer* Log() { return static_cast<defs::Reader*>(this); }
  template <typename... Args>
  void Log(logger::Level level, std::string_view format, const Args&... args) {
    Log()->Log(level, format, args...);
  }

  // What a player keeps until its end, once its frames have a writer: the
  // steps before it have ended by then, so that a player that reads waits
  // with no task (ReadPeer).
  struct Playing {
    std::shared_ptr<defs::Path> path;
    std::shared_ptr<stream::Stream> stream;
    stream::Reader reader;
    std::shared_ptr<marvoth::Writer> writer;
    hooks::Closer closer;
  };

  // Any thread; the first call counts. A player reads its peer until the
  // end of its flow: closing the connection ends that read.
  void Wake() {
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    stream_->Close();
  }

  hooks::Closer OnConnect() {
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

  static common::Task<void> Run(std::shared_ptr<Conn> self) {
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
  static common::Task<void> Finish(std::shared_ptr<Conn> self, common::Status peer) {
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

  void End(common::Error err, const hooks::Closer& closer) {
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
  common::Task<common::Status> RunReader(std::unique_ptr<Playing>& playing) {
    stream_->SetReadDeadline(Clock::now() + server_.ReadTimeout);
    stream_->SetWriteDeadline(Clock::now() + server_.WriteTimeout);

    // The layers that read from the peer before RTMP: a PROXY header, TLS.
    if (auto st = co_await stream_->Prepare(server_.impl_->tls_ctx.get()); !st) co_return st;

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

  defs::PathAccessRequest AccessRequest(const marvoth::ServerConn& c, bool publish) {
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

  static bool IsAuthError(const common::Error& e) {
    return e.Is(core::ErrAuthenticationFailed) || e.Is(core::ErrAskCredentials);
  }

  common::Task<common::Status> RunPublish(std::shared_ptr<marvoth::ServerConn> rconn) {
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

  common::Task<common::Status> RunRead(std::shared_ptr<marvoth::ServerConn> rconn, std::unique_ptr<Playing>& playing) {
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

  common::Task<common::Status> ReadAccepted(std::shared_ptr<marvoth::ServerConn> rconn,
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
    fp.KeepAlive = std::make_shared<std::pair<std::shared_ptr<marvoth::ServerConn>, std::shared_ptr<ConnStream>>>(
        rconn, stream_);
    fp.SetWriteDeadline = [s = stream_.get()](Clock::time_point t) { s->SetWriteDeadline(t); };
    fp.WriteTimeout = server_.WriteTimeout;
    fp.FourCCs = rconn->FourCcList;
    // The peer's messages are read by the connection itself (ReadPeer); a
    // failed callback ends that read as a kick does.
    fp.OwnerReads = true;
    // Players buffer a second or more: three video frames to a write make
    // a third of the writes, for two frame intervals more of latency.
    fp.VideoHold = protocols::rtmp::defaultVideoHold;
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
  common::Status StartPlay(Playing& p) {
    if (auto st = p.stream->AddReader(p.reader); !st) return st;
    std::unique_lock lock(mutex_);
    reader_ = &p.reader;
    return common::Ok();
  }

  // The peer's messages (acknowledgements, pings) are read without a task
  // while none comes, until the peer leaves, or a kick or a failed callback
  // (Wake) closes the connection; then Finish.
  void ReadPeer() {
    playing_->writer->StartReadPeer(strand_, [self = shared_from_this()](common::Status peer) {
      asio::co_spawn(self->strand_, Finish(self, std::move(peer)), asio::detached);
    });
  }

  // The end of a player: `peer` is what ended the reading of its peer when
  // it played (`added`), else why its reader could not join the stream.
  common::Task<common::Status> EndPlay(std::unique_ptr<Playing> p, common::Status peer, bool added) {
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

  Server& server_;
  common::Strand strand_;
  std::shared_ptr<ConnStream> stream_;
  const common::UUID uuid_;
  const common::LocalTime created_;
  const std::string remote_;
  uint64_t seq_ = 0;
  std::atomic<bool> terminated_{false};
  // The end of a player's flow by a kick or a failed callback, from any
  // thread: Wake sets it and closes the connection.
  std::atomic<bool> woken_{false};
  // While a player plays (on the strand).
  std::unique_ptr<Playing> playing_;
  hooks::Closer closer_;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<marvoth::ServerConn> rconn_;
  defs::APIRTMPConnState state_ = "idle";
  std::string path_name_;
  std::string query_;
  std::string user_;
  std::string user_agent_;
  stream::Reader* reader_ = nullptr;
};

// ---- Server ----

Server::Server(common::Runtime& runtime) : runtime_(runtime) {}

Server::~Server() { Close(); }

void Server::LogText(logger::Level level, std::string_view text) {
  Parent->Log(level, "[%s] %s", Encryption ? "RTMPS" : "RTMP", text);
}

int Server::Port() const { return impl_ ? impl_->port : 0; }

common::Status Server::Initialize() {
  auto impl = std::make_shared<Impl>(runtime_);
  if (Encryption) {
    impl->loader = std::make_unique<certloader::CertLoader>();
    impl->loader->Runtime = &runtime_;
    impl->loader->CertPath = ServerCert;
    impl->loader->KeyPath = ServerKey;
    impl->loader->Parent = Parent;
    if (auto st = impl->loader->Initialize(); !st) return st;
    impl->tls_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = impl->tls_ctx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, impl->loader.get());
    if (DumpPackets) packetdumper::InstallKeyLog(ctx);
  }

  const auto [network, address] = restrictnetwork::Restrict("tcp", Address);
  auto ln = netconn::ListenTCP(runtime_.Context().get_executor(), network, address);
  if (!ln) {
    if (impl->loader) impl->loader->Close();
    return common::Fail(std::move(ln.error()));
  }
  impl->listener = std::move(*ln);
  if (const auto a = impl->listener->Addr()) impl->port = a->port();
  if (DumpPackets) {
    impl->listener = std::make_unique<packetdumper::Listener>(
        std::move(impl->listener), std::string(Encryption ? "rtmps" : "rtmp") + "_server_conn");
  }
  if (!TrustedProxies.empty()) {
    impl->listener = std::make_unique<protocols::proxy::Listener>(std::move(impl->listener), TrustedProxies);
  }
  impl_ = impl;

  Log(logger::Level::Info, "started with listener on %s (TCP/%s)", Address, Encryption ? "RTMPS" : "RTMP");
  {
    std::lock_guard lock(impl->mutex);
    ++impl->tasks;
  }
  asio::co_spawn(impl->accept_strand, AcceptLoop(this), asio::detached);
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTMPSServer(this);
    } else {
      Metrics->SetRTMPServer(this);
    }
  }
  return common::Ok();
}

common::Task<void> Server::AcceptLoop(Server* self) {
  auto impl = self->impl_;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto c = co_await impl->listener->Accept();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->closed) {
        if (c) (*c)->Close();
        break;
      }
    }
    if (!c) {
      // Running out of descriptors or a connection aborted before it was
      // taken ends nothing: accepting goes on after a pause (a pause also
      // keeps a lasting failure from filling the log).
      self->Log(logger::Level::Error, "%s", c.error().String());
      pause.expires_after(Transient(c.error()) ? acceptRetryPause : acceptRetryPause * 10);
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    std::string remote;
    if (auto ep = (*c)->RemoteAddr()) remote = netconn::EndpointString(*ep);
    auto conn = std::make_shared<Conn>(*self, std::move(*c), remote);
    {
      std::lock_guard lock(impl->mutex);
      if (impl->closed) {
        conn->Close();
        break;
      }
      impl->conns[conn.get()] = conn;
      ++impl->tasks;
    }
    conn->Start();
  }
  self->TaskEnded();
}

void Server::TaskEnded() {
  std::lock_guard lock(impl_->mutex);
  --impl_->tasks;
  impl_->changed.notify_all();
}

void Server::Remove(const Conn* c) {
  std::lock_guard lock(impl_->mutex);
  impl_->conns.erase(c);
}

void Server::Close() {
  auto impl = impl_;
  if (!impl) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) return;
    impl->closed = true;
    for (auto& [k, c] : impl->conns) conns.push_back(c);
  }
  Log(logger::Level::Info, "closing");
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTMPSServer(nullptr);
    } else {
      Metrics->SetRTMPServer(nullptr);
    }
  }
  asio::post(impl->accept_strand, [impl] { impl->listener->Close(); });
  for (auto& c : conns) c->Close();
  conns.clear();
  {
    std::unique_lock lock(impl->mutex);
    impl->changed.wait(lock, [&] { return impl->tasks == 0; });
  }
  if (impl->loader) impl->loader->Close();
  Log(logger::Level::Debug, "closed");
}

defs::APIResult<defs::APIRTMPConnList> Server::APIConnsList() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return common::Fail(common::ErrTerminated);
    for (auto& [k, c] : impl_->conns) conns.push_back(c);
  }
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) { return a->Seq() < b->Seq(); });
  defs::APIRTMPConnList list;
  for (const auto& c : conns) list.Items.push_back(c->APIItem());
  co_return list;
}

defs::APIResult<defs::APIRTMPConn> Server::APIConnsGet(common::UUID id) {
  std::shared_ptr<Conn> found;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return common::Fail(common::ErrTerminated);
    for (auto& [k, c] : impl_->conns) {
      if (c->ID() == id) found = c;
    }
  }
  if (!found) co_return common::Fail(defs::ErrConnectionNotFound);
  co_return found->APIItem();
}

common::Status Server::Kick(common::UUID id) {
  std::shared_ptr<Conn> found;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return common::Fail(common::ErrTerminated);
    for (auto it = impl_->conns.begin(); it != impl_->conns.end(); ++it) {
      if (it->second->ID() == id) {
        found = it->second;
        impl_->conns.erase(it);
        break;
      }
    }
  }
  if (!found) return common::Fail(defs::ErrConnectionNotFound);
  found->Close();
  return common::Ok();
}

common::Task<common::Status> Server::APIConnsKick(common::UUID id) { co_return Kick(id); }

}  // namespace velm::servers::rtmp
