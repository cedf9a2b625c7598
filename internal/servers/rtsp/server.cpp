/*
 * Runs one library server and answers its callbacks from records of its own, one for each
 * connection and session. An open callback puts a record both in a map, which the control API and
 * kicks use under mutex_, and in the library object's user data, where the later callbacks find it
 * without the lock. DESCRIBE goes through CommonEntry to the path manager, and the answer comes
 * back through PathError or ServerStreamOf. Initialize must succeed before the rest works;
 * terminated_ then tells Run, the API and NewPacketConsumer that the server has ended, and Close
 * waits for Run.
 */
#include "internal/servers/rtsp/server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <any>

#include <boost/asio/ssl/context.hpp>

#include "internal/core/path_manager.hpp"
#include "internal/servers/rtsp/listen.hpp"
#include "internal/servers/rtsp/records.hpp"
#include "internal/stream/stream.hpp"
#include "internal/tls/cert_loader.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/stream.hpp"

namespace velm::servers::rtsp {

namespace {

// The user data must hold exactly a shared_ptr<T>: the pointer form of any_cast gives null for an
// empty or different content instead of throwing. The returned copy keeps the record alive after
// it has left its map.
template <typename T>
std::shared_ptr<T> RecordOf(const std::any& a) {
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(&a)) return *p;
  return nullptr;
}

std::string EndpointString(const rivelka::conn::TCPEndpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  // Brackets keep the port apart from the colons of an IPv6 address, as in [::1]:5000.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// The certificate callback of every TLS handshake.
int CertCallback(SSL* ssl, void* arg) {
  // The argument is the bare pointer that Initialize registers, so the loader must live for as
  // long as handshakes can happen.
  auto* loader = static_cast<tls::CertLoader*>(arg);
  auto cert = loader->GetCertificate();
  // Returning 0 makes OpenSSL end the handshake with an alert; 1 lets it go on.
  if (cert == nullptr || !cert->Use(ssl)) return 0;
  return 1;
}

}  // namespace

std::string TransportLabel(rivelka::Protocol p) {
  switch (p) {
    case rivelka::ProtocolUDP:
      return "UDP";
    case rivelka::ProtocolUDPMulticast:
      return "UDP-multicast";
    case rivelka::ProtocolTCP:
      return "TCP";
  }
  // Reached by values outside the three cases, such as a 7 cast to Protocol.
  return "unknown";
}

// ---- the server stream of a path's stream ----

common::Status StreamAdapter::WritePackets(const rivelka::description::Media& media,
                                           const std::vector<rivelka::rtp::Packet>& pkts,
                                           std::chrono::system_clock::time_point ntp) {
  for (const auto& m : st_->Desc->Medias) {
    // Media are matched by address, not by content. This works because NewPacketConsumer gives the
    // server stream the path's own description, not a copy; an equal media from another
    // description ends in "media not found".
    if (m.get() != &media) continue;
    // Most writes of a path have no reader here: they are only recorded,
    // without the copy that a write to readers needs (it sets the SSRCs).
    if (st_->WriteIfUntaken(m, pkts, ntp)) return common::Ok();
    std::vector<rivelka::rtp::Packet> copy = pkts;
    return st_->WritePacketsRTPWithNTP(m, copy, ntp);
  }
  return common::Fail("media not found");
}

void StreamAdapter::ReloadDesc() { st_->ReloadDesc(); }

uint64_t StreamAdapter::OutboundBytes() const { return st_->Stats().OutboundBytes; }

void StreamAdapter::Close() { st_->Close(); }

// Asks the stream for the consumer that belongs to this server. The cast below is unchecked and
// holds because NewPacketConsumer makes nothing but StreamAdapter.
common::Result<std::shared_ptr<rivelka::ServerStream>> ServerStreamOf(Server* s, stream::Stream& st) {
  auto r = st.PacketConsumerOf(*s);
  if (!r) return common::Fail(std::move(r.error()));
  // The consumer of this server is one that the server made.
  return static_cast<StreamAdapter*>(*r)->Inner();
}

// ---- common request entry ----

RequestEntry CommonEntry(Server* s, rivelka::ServerConn* rconn, const rivelka::base::Request& req,
                         const std::string& path, const std::string& query, bool publish) {
  // The caller must look at Refused first: when it is set, Access has not been filled. Otherwise
  // the caller still has to add its own ID to Access, as OnDescribe does.
  RequestEntry e;
  // The test for empty comes first, since the path manager's name is the path without its first
  // character: "/cam" gives "cam", and "/" passes with an empty name.
  if (path.empty() || path[0] != '/') {
    e.Refused = rivelka::ServerAnswer{Resp(rivelka::base::StatusBadRequest), common::Error("invalid path")};
    return e;
  }
  auto& a = e.Access;
  a.Name = path.substr(1);
  a.Query = query;
  a.Publish = publish;
  a.Proto = std::string(auth::ProtocolRTSP);
  a.Credentials = std::make_shared<const auth::Credentials>(protocols::rtsp::Credentials(req));
  auto addr = rconn->RemoteAddr().address();
  // Gives a mapped IPv4 client the same 4 bytes as on an IPv4 socket; without this it would take
  // the 16-byte branch below.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    a.IP.assign(b.begin(), b.end());
  } else {
    auto b = addr.to_v6().to_bytes();
    a.IP.assign(b.begin(), b.end());
  }
  // A digest answer holds no password to compare, so with Digest enabled the check is handed to
  // the connection, which verifies a user and password against the request.
  if (std::find(s->AuthMethods.begin(), s->AuthMethods.end(), rivelka::auth::VerifyMethodDigestMD5) !=
      s->AuthMethods.end()) {
    // The function keeps bare pointers to the connection and the request, so Access must not be
    // used after either is gone.
    const rivelka::base::Request* r = &req;
    a.CustomVerifyFunc = [rconn, r](std::string_view user, std::string_view pass) {
      return rconn->VerifyCredentials(*r, user, pass);
    };
  }
  a.EnableAskCredentials = true;
  return e;
}

// Picks the status from the kind of error, the first match winning. A missing stream gives 404 if
// not_found_404 is true and 400 if it is false; whatever matches no case is also 400.
rivelka::ServerAnswer PathError(const common::Error& err, bool not_found_404) {
  // Here the library's own authentication error replaces err, while a failed authentication below
  // is also 401 but keeps its error.
  if (err.Is(core::ErrAskCredentials)) {
    return {Resp(rivelka::base::StatusUnauthorized), common::Error(rivelka::liberrors::ErrServerAuth{})};
  }
  if (err.Is(core::ErrAuthenticationFailed)) return {Resp(rivelka::base::StatusUnauthorized), err};
  if (not_found_404 && err.Is(defs::ErrPathNoStreamAvailable)) return {Resp(rivelka::base::StatusNotFound), err};
  return {Resp(rivelka::base::StatusBadRequest), err};
}

// ---- connections ----

Conn::Conn(Server* s, rivelka::ServerConn* rconn)
    : s_(s), rconn_(rconn), prefix_("[conn " + EndpointString(rconn->RemoteAddr()) + "] ") {}

std::string Conn::RemoteAddr() const { return EndpointString(rconn_->RemoteAddr()); }

void Conn::LogText(logger::Level level, std::string_view text) {
  std::string line = prefix_;
  line += text;
  s_->LogText(level, line);
}

void Conn::Open() {
  Log(logger::Level::Info, "opened");
  // Without a pool no hook runs and on_disconnect_ stays empty, which OnClose checks. With one,
  // OnConnect returns the function to call at the end of the connection.
  if (s_->ExternalCmdPool != nullptr) {
    on_disconnect_ = hooks::OnConnect({.Logger = this,
                                       .ExternalCmdPool = s_->ExternalCmdPool,
                                       .RunOnConnect = s_->RunOnConnect,
                                       .RunOnConnectRestart = s_->RunOnConnectRestart,
                                       .RunOnDisconnect = s_->RunOnDisconnect,
                                       .RTSPAddress = s_->RTSPAddress,
                                       .Desc = {.Type = s_->Encryption ? "rtspsConn" : "rtspConn",
                                                .ID = uuid_.String()}});
  }
}

// Runs once for a connection, because OnConnClose takes the record out of the map before calling
// it.
void Conn::OnClose(const common::Error& reason) {
  Log(logger::Level::Info, "closed: %v", reason);
  if (on_disconnect_) on_disconnect_();
}

common::Task<rivelka::ServerStreamAnswer> Conn::OnDescribe(rivelka::ServerHandlerOnDescribeCtx ctx) {
  auto e = CommonEntry(s_, rconn_, *ctx.Request, ctx.Path, ctx.Query, false);
  if (e.Refused) co_return rivelka::ServerStreamAnswer{e.Refused->Response, nullptr, e.Refused->Error};
  // The access is tied to the connection's ID, whereas the session handlers work on a session
  // record.
  e.Access.ID = uuid_;
  defs::PathDescribeReq req{.Author = this, .AccessRequest = std::move(e.Access)};
  auto res = co_await s_->PathManager->Describe(std::move(req));
  if (!res) {
    // True makes a path without a stream answer 404.
    auto a = PathError(res.error(), true);
    co_return rivelka::ServerStreamAnswer{a.Response, nullptr, a.Error};
  }
  // A redirect is answered before the result's stream is touched, so that the stream is needed
  // only without one.
  if (!res->Redirect.empty()) {
    std::string location = res->Redirect;
    // A redirect to a path of this server, such as "/b", gets the scheme and host of the request
    // in front of it. Any other location goes out unchanged, as does a path when the request has
    // no URL.
    if (location.starts_with("/") && ctx.Request->URL) {
      const auto& u = *ctx.Request->URL;
      location = u.Scheme + "://" + u.Host + location;
    }
    rivelka::base::Response r = Resp(rivelka::base::StatusFound);
    r.Header["Location"] = {location};
    co_return rivelka::ServerStreamAnswer{std::move(r), nullptr, std::nullopt};
  }
  auto st = ServerStreamOf(s_, *res->Stream);
  // The path has a stream, but this server could not get its server stream for it: the client gets
  // 400 with that error.
  if (!st) co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusBadRequest), nullptr, st.error()};
  co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusOK), *st, std::nullopt};
}

// ---- the server ----

Server::Server() = default;

// Does nothing after an earlier Close or a failed Initialize, since initialized_ is false then.
Server::~Server() { Close(); }

void Server::LogText(logger::Level level, std::string_view text) {
  std::string line = Encryption ? "[RTSPS] " : "[RTSP] ";
  line += text;
  Parent->LogText(level, line);
}

// Gives null once OnConnClose has taken the connection out of the map.
std::shared_ptr<Conn> Server::ConnByRConnUnsafe(const rivelka::ServerConn* rc) const {
  auto it = conns_.find(rc);
  return it != conns_.end() ? it->second : nullptr;
}

// The callbacks that touch the maps capture this, so the server must outlive the library server's
// work; Close ensures it by waiting for Run.
void Server::InstallHandler(rivelka::ServerHandler& h) {
  h.OnConnOpen = [this](const rivelka::ServerHandlerOnConnOpenCtx& ctx) {
    auto c = std::make_shared<Conn>(this, ctx.Conn);
    // Opened before it is listed and outside the lock, because it logs and may start a hook
    // command.
    c->Open();
    {
      std::unique_lock lock(mutex_);
      conns_[ctx.Conn] = c;
    }
    ctx.Conn->SetUserData(c);
  };
  h.OnConnClose = [this](rivelka::ServerHandlerOnConnCloseCtx ctx) -> common::Task<void> {
    std::shared_ptr<Conn> c;
    {
      std::unique_lock lock(mutex_);
      // The record is unlisted under the lock and closed after it, so logging and the disconnect
      // hook do not hold up API calls.
      if (auto it = conns_.find(ctx.Conn); it != conns_.end()) {
        c = it->second;
        conns_.erase(it);
      }
    }
    if (c != nullptr) c->OnClose(ctx.Error);
    co_return;
  };
  h.OnRequest = [](rivelka::ServerConn* sc, const rivelka::base::Request& req) {
    auto c = RecordOf<Conn>(sc->UserData());
    // The level is tested first so that the request is not formatted for a line that would be
    // dropped.
    if (c != nullptr && c->Enabled(logger::Level::Debug)) {
      c->Log(logger::Level::Debug, "[c->s] %s", protocols::rtsp::RequestForLog(req));
    }
  };
  h.OnResponse = [](rivelka::ServerConn* sc, const rivelka::base::Response& res) {
    auto c = RecordOf<Conn>(sc->UserData());
    if (c != nullptr && c->Enabled(logger::Level::Debug)) {
      c->Log(logger::Level::Debug, "[s->c] %v", protocols::rtsp::ResponseForLog(res));
    }
  };
  h.OnSessionOpen = [this](const rivelka::ServerHandlerOnSessionOpenCtx& ctx) {
    auto s = std::make_shared<Session>(this, ctx.Session, ctx.Conn);
    s->Open();
    {
      std::unique_lock lock(mutex_);
      sessions_[ctx.Session] = s;
    }
    ctx.Session->SetUserData(s);
  };
  // The context is taken by value, as this coroutine may still need it after a suspension. The
  // lock ends before the wait: the coroutine could resume on another thread, and a mutex must be
  // unlocked by the thread that locked it.
  h.OnSessionClose = [this](rivelka::ServerHandlerOnSessionCloseCtx ctx) -> common::Task<void> {
    std::shared_ptr<Session> s;
    {
      std::unique_lock lock(mutex_);
      // A kicked session is no longer here, and APISessionsKick closes its record. Whoever erases
      // the entry closes the record, so that happens once.
      if (auto it = sessions_.find(ctx.Session); it != sessions_.end()) {
        s = it->second;
        sessions_.erase(it);
      }
    }
    if (s != nullptr) co_await s->OnClose(ctx.Error);
  };
  // Relies on OnConnOpen having set the user data; the session requests below rely on
  // OnSessionOpen in the same way. The local shared_ptr keeps the record alive while the request
  // is suspended, even if it is unlisted meanwhile.
  h.OnDescribe = [](rivelka::ServerHandlerOnDescribeCtx ctx) -> common::Task<rivelka::ServerStreamAnswer> {
    auto c = RecordOf<Conn>(ctx.Conn->UserData());
    co_return co_await c->OnDescribe(std::move(ctx));
  };
  h.OnAnnounce = [](rivelka::ServerHandlerOnAnnounceCtx ctx) -> common::Task<rivelka::ServerAnswer> {
    auto s = RecordOf<Session>(ctx.Session->UserData());
    co_return co_await s->OnAnnounce(std::move(ctx));
  };
  h.OnSetup = [](rivelka::ServerHandlerOnSetupCtx ctx) -> common::Task<rivelka::ServerStreamAnswer> {
    auto s = RecordOf<Session>(ctx.Session->UserData());
    co_return co_await s->OnSetup(std::move(ctx));
  };
  h.OnPlay = [](rivelka::ServerHandlerOnPlayCtx ctx) -> common::Task<rivelka::ServerAnswer> {
    auto s = RecordOf<Session>(ctx.Session->UserData());
    co_return co_await s->OnPlay(std::move(ctx));
  };
  h.OnRecord = [](rivelka::ServerHandlerOnRecordCtx ctx) -> common::Task<rivelka::ServerAnswer> {
    auto s = RecordOf<Session>(ctx.Session->UserData());
    co_return co_await s->OnRecord(std::move(ctx));
  };
  h.OnPause = [](rivelka::ServerHandlerOnPauseCtx ctx) -> common::Task<rivelka::ServerAnswer> {
    auto s = RecordOf<Session>(ctx.Session->UserData());
    co_return co_await s->OnPause(std::move(ctx));
  };
  // These three notifications are dropped quietly if the session has no record.
  h.OnPacketsLost = [](const rivelka::ServerHandlerOnPacketsLostCtx& ctx) {
    if (auto s = RecordOf<Session>(ctx.Session->UserData())) s->OnPacketsLost(ctx.Lost);
  };
  h.OnDecodeError = [](const rivelka::ServerHandlerOnDecodeErrorCtx& ctx) {
    if (auto s = RecordOf<Session>(ctx.Session->UserData())) s->OnDecodeError(ctx.Error);
  };
  h.OnStreamWriteError = [](const rivelka::ServerHandlerOnStreamWriteErrorCtx& ctx) {
    if (auto s = RecordOf<Session>(ctx.Session->UserData())) s->OnStreamWriteError();
  };
}

common::Status Server::Initialize() {
  if (Runtime == nullptr || Parent == nullptr || PathManager == nullptr) {
    return common::Fail("runtime, parent and path manager are required");
  }
  // Kept local until Start succeeds, so after a failure srv_ is null and Close has nothing to do.
  auto srv = std::make_shared<rivelka::Server>();
  srv->Runtime = Runtime;
  srv->ReadTimeout = ReadTimeout;
  srv->WriteTimeout = WriteTimeout;
  srv->UDPReadBufferSize = UDPReadBufferSize;
  srv->WriteQueueSize = WriteQueueSize;
  srv->AuthMethods = AuthMethods;
  srv->RTSPAddress = Address;
  // An address left empty here is also left out by PrintAddresses.
  if (RTSPTransports.contains(rivelka::ProtocolUDP)) {
    srv->UDPRTPAddress = RTPAddress;
    srv->UDPRTCPAddress = RTCPAddress;
  }
  if (RTSPTransports.contains(rivelka::ProtocolUDPMulticast)) {
    srv->MulticastIPRange = MulticastIPRange;
    srv->MulticastRTPPort = MulticastRTPPort;
    srv->MulticastRTCPPort = MulticastRTCPPort;
  }
  if (Encryption) {
    auto loader = std::make_unique<tls::CertLoader>();
    loader->Runtime = Runtime;
    loader->CertPath = ServerCert;
    loader->KeyPath = ServerKey;
    loader->Parent = Parent;
    // A certificate that cannot be loaded stops the start before any listener is opened.
    if (auto st = loader->Initialize(); !st) return st;
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // OpenSSL keeps the bare pointer. Moving the unique_ptr into loader_ below does not move the
    // loader itself, so the pointer stays valid.
    SSL_CTX_set_cert_cb(ctx->native_handle(), &CertCallback, loader.get());
    srv->TLSConfig = std::move(ctx);
    loader_ = std::move(loader);
  }
  // The library's own listener is replaced only for dumping or trusted proxies. With proxies alone
  // the dump prefix is empty.
  if (DumpPackets || !TrustedProxies.empty()) {
    srv->Listen = ListenTCP(Runtime->Context().get_executor(),
                            DumpPackets ? std::string(Encryption ? "rtsps" : "rtsp") + "_server_conn" : "",
                            TrustedProxies);
  }
  if (DumpPackets) {
    srv->ListenPacket = ListenPacket(Runtime->Context().get_executor(),
                                     std::string(Encryption ? "rtsps" : "rtsp") + "_server_packet_conn");
  }
  // Must come before Start, since clients can connect as soon as the listener is open.
  InstallHandler(srv->Handler);
  if (auto st = srv->Start(); !st) {
    // Close would return early here because initialized_ is still false, so the loader is closed
    // on the spot.
    if (loader_ != nullptr) {
      loader_->Close();
      loader_.reset();
    }
    return st;
  }
  // PrintAddresses and Run both read srv_, so it is set before them.
  srv_ = std::move(srv);
  initialized_ = true;
  Log(logger::Level::Info, "started with listeners on %s", PrintAddresses());
  common::asio::co_spawn(Runtime->Context(), Run(), common::asio::detached);
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTSPSServer(this);
    } else {
      Metrics->SetRTSPServer(this);
    }
  }
  return common::Ok();
}

// Prints the configured addresses, for example ":8554 (TCP/RTSP), :8000 (UDP/RTP), :8001
// (UDP/RTCP)". Port 0 is therefore shown as 0; ListenAddr gives the port really bound. Multicast
// is not listed.
std::string Server::PrintAddresses() const {
  std::string out = srv_->RTSPAddress + (srv_->TLSConfig ? " (TCP/RTSPS)" : " (TCP/RTSP)");
  if (!srv_->UDPRTPAddress.empty()) out += ", " + srv_->UDPRTPAddress + (Encryption ? " (UDP/SRTP)" : " (UDP/RTP)");
  if (!srv_->UDPRTCPAddress.empty()) {
    out += ", " + srv_->UDPRTCPAddress + (Encryption ? " (UDP/SRTCP)" : " (UDP/RTCP)");
  }
  return out;
}

std::string Server::ListenAddr() const {
  if (srv_ == nullptr || srv_->NetListener() == nullptr) return "";
  return EndpointString(srv_->NetListener()->Addr());
}

common::Task<void> Server::Run() {
  auto st = co_await srv_->AsyncWait();
  // The exchange tells who ended the server. If Close came first the flag is already true and
  // nothing is logged; otherwise the library server ended by itself, which is an error, and from
  // now on the API answers "terminated".
  if (!terminated_.exchange(true)) {
    Log(logger::Level::Error, "%s", st ? std::string("server ended") : st.error().String());
  }
  // Must stay last: Close may return after this, and the server may then be destroyed.
  run_done_.Set();
}

void Server::Close() {
  if (!initialized_) return;
  initialized_ = false;
  Log(logger::Level::Info, "closing");
  // Unregistered first, so that the metrics endpoint no longer holds a server that is closing.
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTSPSServer(nullptr);
    } else {
      Metrics->SetRTSPServer(nullptr);
    }
  }
  // Set before the library server is closed, or Run would log the wanted end as an error.
  terminated_ = true;
  srv_->Close();
  // Run needs a pool thread to finish, which is why blocking one here could hang.
  run_done_.WaitBlocking();
  // Closed only after the library server has ended, because handshakes ask the loader for the
  // certificate.
  if (loader_ != nullptr) loader_->Close();
  Log(logger::Level::Debug, "closed");
}

common::Result<std::unique_ptr<stream::PacketConsumer>> Server::NewPacketConsumer(
    std::shared_ptr<const rivelka::description::Session> desc) {
  // The adapter shares ownership of the library server, since the server stream itself gets only a
  // bare pointer to it.
  auto srv = srv_;
  if (srv == nullptr || terminated_) return common::Fail("server not present or not initialized");
  auto st = std::make_shared<rivelka::ServerStream>();
  st->Server = srv.get();
  // The cast drops const without copying, which keeps the media addresses that WritePackets
  // compares.
  st->Desc = std::const_pointer_cast<rivelka::description::Session>(std::move(desc));
  if (auto ok = st->Initialize(); !ok) return common::Fail(std::move(ok.error()));
  return std::unique_ptr<stream::PacketConsumer>(
      new StreamAdapter(std::move(srv), std::move(st), Encryption ? "RTSPS stream" : "RTSP stream"));
}

// ---- control API ----

defs::APIRTSPConn Server::ConnItem(const Conn& c) const {
  // The caller must hold mutex_, at least shared, because sessions_ is searched below.
  defs::APIRTSPConn item;
  item.ID = c.UUID();
  item.Created = c.Created();
  item.RemoteAddr = c.RemoteAddr();
  if (auto rs = c.RConn()->Session()) {
    // A session that was just kicked is no longer listed; the item then has no session ID.
    if (auto it = sessions_.find(rs.get()); it != sessions_.end()) item.Session = it->second->UUID();
  }
  switch (c.RConn()->Transport().Tunnel) {
    case rivelka::TunnelNone:
      item.Tunnel = "none";
      break;
    case rivelka::TunnelHTTP:
      item.Tunnel = "http";
      break;
    case rivelka::TunnelWebSocket:
      item.Tunnel = "websocket";
      break;
    default:
      item.Tunnel = "unknown";
  }
  auto stats = c.RConn()->Stats();
  item.InboundBytes = stats.InboundBytes;
  item.OutboundBytes = stats.OutboundBytes;
  return item;
}

defs::APIResult<defs::APIRTSPConnsList> Server::APIConnsList() {
  if (terminated_) co_return common::Fail(common::ErrTerminated);
  defs::APIRTSPConnsList list;
  {
    // The items are filled under the lock, and the sorting is done after it is released.
    std::shared_lock lock(mutex_);
    for (const auto& [rc, c] : conns_) list.Items.push_back(ConnItem(*c));
  }
  // The map is ordered by pointer, which means nothing to a client, so the list is put in order of
  // creation, oldest first.
  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const auto& a, const auto& b) { return a.Created.Time < b.Created.Time; });
  co_return list;
}

defs::APIResult<defs::APIRTSPConn> Server::APIConnsGet(common::UUID id) {
  if (terminated_) co_return common::Fail(common::ErrTerminated);
  // The maps are keyed by library pointers, so an ID needs a walk through all entries. Nothing
  // suspends while the lock is held.
  std::shared_lock lock(mutex_);
  for (const auto& [rc, c] : conns_) {
    if (c->UUID() == id) co_return ConnItem(*c);
  }
  co_return common::Fail(defs::ErrConnectionNotFound);
}

defs::APIResult<defs::APIRTSPSessionList> Server::APISessionsList() {
  if (terminated_) co_return common::Fail(common::ErrTerminated);
  defs::APIRTSPSessionList list;
  {
    std::shared_lock lock(mutex_);
    // Each session builds its own item while the shared lock keeps the map from changing.
    for (const auto& [rs, s] : sessions_) list.Items.push_back(s->APIItem());
  }
  std::stable_sort(list.Items.begin(), list.Items.end(),
                   [](const auto& a, const auto& b) { return a.Created.Time < b.Created.Time; });
  co_return list;
}

defs::APIResult<defs::APIRTSPSession> Server::APISessionsGet(common::UUID id) {
  if (terminated_) co_return common::Fail(common::ErrTerminated);
  std::shared_lock lock(mutex_);
  for (const auto& [rs, s] : sessions_) {
    if (s->UUID() == id) co_return s->APIItem();
  }
  co_return common::Fail(defs::ErrSessionNotFound);
}

common::Task<common::Status> Server::APISessionsKick(common::UUID id) {
  if (terminated_) co_return common::Fail(common::ErrTerminated);
  std::shared_ptr<Session> found;
  // The library session, kept until its record is closed: once the record
  // is no longer listed, the session may end on its own and be freed at any
  // time (its end no longer waits for the record), while the record's close
  // and its path (which may close its publisher or reader meanwhile) still
  // use it. A listed record's session is alive: its end unlists the record.
  std::shared_ptr<rivelka::ServerSession> keep;
  {
    // An exclusive lock, as the entry is erased: from then on this call, not OnSessionClose, has
    // to close the record.
    std::unique_lock lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second->UUID() == id) {
        found = it->second;
        keep = found->RSession()->shared_from_this();
        sessions_.erase(it);
        break;
      }
    }
  }
  // Also the answer for a session that ended by itself just before the kick.
  if (found == nullptr) co_return common::Fail(defs::ErrSessionNotFound);
  // The library session is closed first, then its record with the reason that the log shows. The
  // kick answers only when the record's close is done, which can take as long as the path manager
  // does.
  keep->Close();
  common::Error reason = rivelka::liberrors::ErrClientTerminated{};
  co_await found->OnClose(std::move(reason));
  co_return common::Ok();
}

}  // namespace velm::servers::rtsp
