/*
 * Dials a relay over native QUIC or WebTransport, settles the version, exchanges setup messages
 * and then carries requests and subgroups. Initialize chooses the dial, runs PerformSetup and
 * stores the connection that the other operations need. The first successful Subscribe starts the
 * acceptor, which gives each incoming stream a task that finds its callback in the shared track
 * table. AsyncClose waits on tasks_, which counts the acceptor and the discarding tasks; the
 * acceptor in turn waits for its stream tasks.
 */
#include "internal/protocols/moq/client.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "common/runtime.hpp"
#include "internal/protocols/moq/webtransport_httpp3.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::protocols::moq {

namespace {

constexpr std::string_view kMissingVersion = "missing negotiated MoQ version";

// Compares with the built-in list, not with what the caller offered, and only exact names match.
bool IsVersion(std::string_view v) {
  const auto& known = DefaultClientProtocols();
  return std::find(known.begin(), known.end(), v) != known.end();
}

// The server name of a dial: the URL's host when no TLS settings were
// given; pinned settings check no name.
std::string ServerName(const common::URL& u, const std::optional<tls::Config>& tls_config) {
  return tls_config ? std::string() : u.Hostname();
}

common::Task<common::Status> WriteMessage(Stream& s, const controlmessage::Message& m) {
  auto bytes = controlmessage::Marshal(m);
  // A message that can't be encoded fails before anything reaches the stream.
  if (!bytes) co_return common::Fail(std::move(bytes.error()));
  // The array lives in the coroutine's frame, so it stays valid while the write is suspended.
  const common::SharedBytes parts[] = {common::SharedBytes(std::move(*bytes))};
  co_return co_await s.Write(parts);
}

// Runs a task of the client to its end, turning an escaping exception (a
// programming error) into the client's asynchronous error.
template <typename F>
void Spawn(common::Runtime& runtime, F f, std::function<void(common::Error)> report) {
  common::asio::co_spawn(
      runtime.MakeStrand(),
      [f = std::move(f), report = std::move(report)]() mutable -> common::Task<void> {
        try {
          // report runs only when f throws. A caller that counts the task must therefore call Done
          // both at the end of f and in report.
          co_await f();
        } catch (const std::exception& e) {
          report(common::Error(e.what()));
        }
      },
      common::asio::detached);
}

}  // namespace

// There is no catch-all case, so a message type added to the variant stops this from compiling
// until it is named here.
std::string MessageTypeName(const controlmessage::Message& m) {
  return std::visit(common::Overloaded{
                        [](const controlmessage::Subscribe&) { return "controlmessage.Subscribe"; },
                        [](const controlmessage::SubscribeOk&) { return "controlmessage.SubscribeOk"; },
                        [](const controlmessage::RequestError&) { return "controlmessage.RequestError"; },
                        [](const controlmessage::RequestOk&) { return "controlmessage.RequestOk"; },
                        [](const controlmessage::Publish&) { return "controlmessage.Publish"; },
                        [](const controlmessage::PublishOk&) { return "controlmessage.PublishOk"; },
                        [](const controlmessage::ClientSetup&) { return "controlmessage.ClientSetup"; },
                        [](const controlmessage::ServerSetup&) { return "controlmessage.ServerSetup"; },
                        [](const controlmessage::Setup&) { return "controlmessage.Setup"; },
                    },
                    m);
}

std::optional<parameter::AuthorizationToken> EncodeAuthorization(const std::optional<common::Userinfo>& user) {
  // A password that is set but empty still counts: user "cam" then gives "Basic Y2FtOg==", the
  // base64 of "cam:". Without a set password there is no token.
  if (!user || user->Username.empty() || !user->PasswordSet) return std::nullopt;
  const std::string plain = user->Username + ":" + user->Password;
  const std::string value = "Basic " + common::Base64Encode(common::AsBytes(plain));
  parameter::AuthorizationToken t;
  t.AliasType = parameter::AuthorizationTokenAliasTypeUseValue;
  t.TokenType = 1;
  t.TokenValue.assign(value.begin(), value.end());
  return t;
}

std::string QUICAddress(const common::URL& u) {
  // "relay.example" becomes "relay.example:443", while "relay.example:4443" is returned as it is.
  if (u.Host.find(':') == std::string::npos) return u.Host + ":443";
  return u.Host;
}

// Until it returns, this function is responsible for the endpoint, so both failures after Listen
// close it. On success ConnQUIC receives it together with the connection.
common::Task<common::Result<Dialed>> DialQUIC(common::Runtime& runtime, const common::URL& u,
                                              const std::optional<tls::Config>& tls_config,
                                              const std::vector<std::string>& offer) {
  const std::string address = QUICAddress(u);

  // A socket of our own for the connection, of the family of the address
  // (a name resolves to addresses of that family).
  quic::EndpointConfig ec;
  ec.Runtime = &runtime;
  // A leading bracket marks an IPv6 literal: "[::1]:4443" gets an IPv6 socket, "relay.example:443"
  // an IPv4 one. Port 0 lets the system pick a free local port.
  ec.Address = address.starts_with('[') ? "[::]:0" : "0.0.0.0:0";
  auto listened = quic::Endpoint::Listen(ec);
  if (!listened) co_return common::Fail(std::move(listened.error()));
  std::shared_ptr<quic::Endpoint> endpoint = std::move(*listened);

  quic::DialConfig dc;
  dc.ServerName = ServerName(u, tls_config);
  dc.ALPN = offer;
  dc.Pin = tls_config;
  auto conn = co_await endpoint->Dial(address, std::move(dc));
  if (!conn) {
    co_await endpoint->AsyncClose();
    co_return common::Fail(std::move(conn.error()));
  }
  std::string version = (*conn)->ALPN();
  // Only the absence of a choice is tested here; the name itself is not compared with the known
  // versions, as DialWebTransport does.
  if (version.empty()) {
    (*conn)->CloseWithError(0, "");
    co_await endpoint->AsyncClose();
    co_return common::Fail(std::string(kMissingVersion));
  }
  co_return Dialed{std::make_shared<ConnQUIC>(std::move(*conn), std::move(endpoint)), std::move(version)};
}

// Both failures after the dialer exists stop it before returning. On success ConnWebTransport
// takes over the session, the dialer and the response body together.
common::Task<common::Result<Dialed>> DialWebTransport(const WebTransportDialerFactory& factory,
                                                      common::Runtime& runtime, const common::URL& u,
                                                      const std::optional<tls::Config>& tls_config,
                                                      const std::vector<std::string>& offer) {
  // The user information stays out of the request.
  std::string url = "https://" + u.Host + u.EscapedPath();
  if (!u.RawQuery.empty()) url += "?" + u.RawQuery;

  WebTransportDialerConfig dc;
  dc.Runtime = &runtime;
  dc.ServerName = ServerName(u, tls_config);
  dc.TLSConfig = tls_config;
  dc.ApplicationProtocols = offer;
  dc.EnableDatagrams = true;
  auto dialer = factory ? factory(std::move(dc)) : NewHTTP3WebTransportDialer(std::move(dc));
  if (!dialer) co_return common::Fail(std::move(dialer.error()));

  auto dialed = co_await (*dialer)->Dial(std::move(url));
  if (!dialed) {
    co_await (*dialer)->Stop();
    co_return common::Fail(std::move(dialed.error()));
  }
  auto& [response, session] = *dialed;
  // A view into the response, which must stay in place until the text is copied into Dialed. The
  // loops below strip quotes from both ends; a missing header or one of nothing but quotes ends up
  // empty and is refused as no known version.
  std::string_view version = response.Protocol ? std::string_view(*response.Protocol) : std::string_view();
  while (!version.empty() && version.front() == '"') version.remove_prefix(1);
  while (!version.empty() && version.back() == '"') version.remove_suffix(1);
  if (!IsVersion(version)) {
    // The body is optional, hence the test. Body and session are closed before the dialer they
    // came from is stopped.
    if (response.Body) response.Body->Close();
    session->CloseWithError(0, "");
    co_await (*dialer)->Stop();
    co_return common::Fail(std::string(kMissingVersion));
  }
  co_return Dialed{std::make_shared<ConnWebTransport>(std::move(session), std::move(*dialer), std::move(response.Body)),
                   std::string(version)};
}

namespace {

// Draft 16: CLIENT_SETUP out, SERVER_SETUP back, on one bidirectional stream.
common::Task<common::Status> ClientServerSetup(std::shared_ptr<Stream> s, const std::string& path) {
  controlmessage::ClientSetup setup;
  setup.Path = path;
  if (auto st = co_await WriteMessage(*s, setup); !st) co_return st;
  // The reader takes this function's share of the stream; PerformSetup keeps another and closes
  // the stream afterwards.
  StreamReader r(std::move(s));
  auto m = co_await r.ReadMessage();
  if (!m) co_return common::Fail(std::move(m.error()));
  if (!std::holds_alternative<controlmessage::ServerSetup>(*m)) {
    co_return common::Fail(common::Sprintf("unexpected setup response: %s", MessageTypeName(*m)));
  }
  co_return common::Ok();
}

}  // namespace

common::Task<common::Status> PerformSetup(Conn& conn, const std::string& version, const std::string& path) {
  // Any other version string takes the path below, so a draft added to the list follows the later
  // exchange unless it gets a branch here.
  if (version == "moqt-16") {
    auto s = co_await conn.OpenStreamSync();
    if (!s) co_return common::Fail(std::move(s.error()));
    // The outcome is kept so that the stream is closed after success and failure alike.
    auto st = co_await ClientServerSetup(*s, path);
    (void)(*s)->Close();
    co_return st;
  }

  // Later drafts: the server speaks first, each side on a unidirectional
  // stream of its own.
  auto in = co_await conn.AcceptUniStream();
  if (!in) co_return common::Fail(std::move(in.error()));
  StreamReader r(*in);
  auto m = co_await r.ReadMessage();
  if (!m) co_return common::Fail(std::move(m.error()));
  if (!std::holds_alternative<controlmessage::Setup>(*m)) {
    co_return common::Fail(common::Sprintf("unexpected setup response: %s", MessageTypeName(*m)));
  }
  // Our stream is opened only after the server's message was read and recognised, so an unexpected
  // answer ends the setup before we send anything.
  auto out = co_await conn.OpenUniStreamSync();
  if (!out) co_return common::Fail(std::move(out.error()));
  controlmessage::Setup setup;
  setup.Path = path;
  auto st = co_await WriteMessage(**out, setup);
  (void)(*out)->Close();
  co_return st;
}

// Client.

Client::~Client() = default;

common::Task<common::Status> Client::Initialize() {
  const std::vector<std::string>& offer = ClientProtocols.empty() ? DefaultClientProtocols() : ClientProtocols;
  // A placeholder that one of the two branches below overwrites.
  common::Result<Dialed> dialed = common::Fail("");
  const bool webtransport = Transport.String() == "webtransport";
  if (webtransport) {
    dialed = co_await DialWebTransport(NewWebTransportDialer, *Runtime, URL, TLSConfig, offer);
  } else {
    dialed = co_await DialQUIC(*Runtime, URL, TLSConfig, offer);
  }
  if (!dialed) co_return common::Fail(std::move(dialed.error()));

  // Natively the path travels in the setup; over WebTransport in the
  // request.
  const std::string path = webtransport ? std::string() : URL.RequestURI();
  if (auto st = co_await PerformSetup(*dialed->Conn, dialed->Version, path); !st) {
    dialed->Conn->CloseWithError(0, "");
    co_await dialed->Conn->Release();
    co_return st;
  }
  // The members change only once the setup has succeeded. After a failed first attempt conn_ is
  // still null, and AsyncClose has no connection to close.
  conn_ = std::move(dialed->Conn);
  version_ = std::move(dialed->Version);
  next_request_id_ = 1;
  co_return common::Ok();
}

// Held by Subscribe from before its request until its answer is handled.
class Client::TableHold {
 public:
  // Test and set happen in one Update, so two Subscribes can't both take the hold. The loop tests
  // again after each wait, because another task may have taken it in between.
  static common::Task<TableHold> Take(Client& c) {
    while (true) {
      bool taken = false;
      c.tracks_mu_.Update([&] {
        if (!c.tracks_held_) taken = c.tracks_held_ = true;
      });
      if (taken) co_return TableHold(c);
      std::function<bool()> free = [&c] { return !c.tracks_held_; };
      co_await c.tracks_mu_.WaitUntil(std::move(free));
    }
  }
  // The moved-from hold is left null, so the table is released once, by the last owner.
  TableHold(TableHold&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  TableHold& operator=(TableHold&&) = delete;
  ~TableHold() {
    if (c_ != nullptr) c_->tracks_mu_.Update([this] { c_->tracks_held_ = false; });
  }

 private:
  explicit TableHold(Client& c) : c_(&c) {}
  Client* c_;
};

common::Task<common::Status> Client::Subscribe(std::string track_name, SubGroupFunc cb) {
  // Taken before any wait and not given back, so a request that fails leaves a gap in the ids.
  const uint64_t request_id = next_request_id_++;
  // The peer may send subgroups before its answer has been handled here. Holding the table until
  // the callback is stored makes their tasks wait in ReadStream instead of reporting an unknown
  // alias. The destructor lets go on every return, and Subscribes running at once take turns.
  TableHold hold = co_await TableHold::Take(*this);

  auto s = co_await conn_->OpenStreamSync();
  if (!s) co_return common::Fail(std::move(s.error()));
  controlmessage::Subscribe req;
  req.RequestID = request_id;
  req.TrackName = std::move(track_name);
  if (auto auth = EncodeAuthorization(URL.User)) req.Parameters.emplace_back(std::move(*auth));
  if (auto st = co_await WriteMessage(**s, req); !st) {
    (void)(*s)->Close();
    co_return st;
  }
  StreamReader r(*s);
  auto m = co_await r.ReadMessage();
  if (!m) {
    (void)(*s)->Close();
    co_return common::Fail(std::move(m.error()));
  }
  if (const auto* e = std::get_if<controlmessage::RequestError>(&*m)) {
    (void)(*s)->Close();
    co_return common::Fail(common::Sprintf("subscribe failed: %s", e->Reason));
  }
  const auto* ok = std::get_if<controlmessage::SubscribeOk>(&*m);
  if (ok == nullptr) {
    (void)(*s)->Close();
    co_return common::Fail(common::Sprintf("unexpected subscribe response: %s", MessageTypeName(*m)));
  }
  // The alias comes from the peer's answer. If it is already in the table the new callback
  // replaces the old one, while tasks that hold the old pointer finish with it.
  tracks_mu_.Update([&] { tracks_[ok->TrackAlias] = std::make_shared<const SubGroupFunc>(std::move(cb)); });
  // Started after the first callback is stored, and once per client. A client that only publishes
  // accepts no streams after the setup.
  if (!acceptor_started_) {
    acceptor_started_ = true;
    // Counted before the task is spawned, so AsyncClose can't find the count at zero while the
    // task is still starting.
    tasks_.Add();
    Spawn(
        *Runtime, [this] { return Acceptor(); },
        [this](common::Error e) {
          Report(std::move(e));
          tasks_.Done();
        });
  }
  // The request stream stays open for the life of the subscription.
  StartDiscard(std::move(r));
  co_return common::Ok();
}

common::Task<common::Status> Client::Publish(std::string track_name, uint64_t track_alias,
                                             property::Properties track_properties) {
  auto s = co_await conn_->OpenStreamSync();
  if (!s) co_return common::Fail(std::move(s.error()));
  controlmessage::Publish req;
  // Unlike in Subscribe, the id is taken after the stream has opened, so a failed open uses none.
  // The track table isn't touched, so no hold is needed.
  req.RequestID = next_request_id_++;
  req.TrackName = std::move(track_name);
  req.TrackAlias = track_alias;
  if (auto auth = EncodeAuthorization(URL.User)) req.Parameters.emplace_back(std::move(*auth));
  req.TrackProperties = std::move(track_properties);
  if (auto st = co_await WriteMessage(**s, req); !st) {
    (void)(*s)->Close();
    co_return st;
  }
  // The reader shares the stream, which leaves s usable for closing it on the failures below.
  StreamReader r(*s);
  auto m = co_await r.ReadMessage();
  if (!m) {
    (void)(*s)->Close();
    co_return common::Fail(std::move(m.error()));
  }
  if (const auto* e = std::get_if<controlmessage::RequestError>(&*m)) {
    (void)(*s)->Close();
    co_return common::Fail(common::Sprintf("publish failed: %s", e->Reason));
  }
  // Either of these two answers accepts the track; anything else is an error.
  if (!std::holds_alternative<controlmessage::PublishOk>(*m) &&
      !std::holds_alternative<controlmessage::RequestOk>(*m)) {
    (void)(*s)->Close();
    co_return common::Fail(common::Sprintf("unexpected publish response: %s", MessageTypeName(*m)));
  }
  // The discarding task now holds the reader and with it the stream, so the stream outlives this
  // call.
  StartDiscard(std::move(r));
  co_return common::Ok();
}

common::Task<common::Status> Client::WriteSubGroup(uint64_t track_alias, uint64_t group_id,
                                                   property::Properties properties,
                                                   std::vector<common::SharedBytes> payload) {
  // An object without bytes would read as the end of the group.
  bool empty = true;
  // Only the whole counts: an empty piece beside one with bytes passes, while a list of empty
  // pieces or no pieces at all is refused before a stream is opened.
  for (const auto& p : payload) empty = empty && p.empty();
  if (empty) co_return common::Fail("subgroup payload is empty");

  auto s = co_await conn_->OpenUniStreamSync();
  if (!s) co_return common::Fail(std::move(s.error()));
  subgroup::Header h;
  // Taken from the same properties that Gather receives below, so flag and object agree.
  h.HasProperties = !properties.empty();
  h.IsFirstObject = true;
  h.TrackAlias = track_alias;
  h.GroupID = group_id;
  const auto parts = subgroup::Gather(h, properties, std::move(payload)).Parts();
  co_return co_await (*s)->WriteAndClose(parts);
}

// Takes the error out of the channel: a second call waits for another failure, and a reader of
// Errors() competes for the same one.
common::Task<common::Error> Client::Wait() {
  auto e = co_await err_.Receive();
  co_return std::move(*e);
}

// Needs a connection, so it may be called only between a successful Initialize and the end of
// AsyncClose.
platform::SocketAddress Client::RemoteAddr() const { return conn_->RemoteAddr(); }

// TrySend doesn't wait for a reader. A reporting task can thus end even when nobody collects
// errors, which AsyncClose depends on.
void Client::Report(common::Error e) { (void)err_.TrySend(std::move(e)); }

common::Task<void> Client::Acceptor() {
  // Only the connection's end stops the loop.
  common::WaitGroup streams;
  while (true) {
    auto s = co_await conn_->AcceptUniStream();
    if (!s) {
      // Closing from our own side ends the accept as well, so that end is reported like any other.
      Report(std::move(s.error()));
      break;
    }
    // Counted before the spawn, so the wait after the loop can't miss a task that hasn't begun.
    streams.Add();
    Spawn(
        *Runtime,
        [this, s = std::move(*s), &streams]() -> common::Task<void> {
          co_await ReadStream(s);
          streams.Done();
        },
        [this, &streams](common::Error e) {
          Report(std::move(e));
          streams.Done();
        });
  }
  // The stream tasks refer to the wait group in this coroutine's frame, so the frame must outlast
  // them. Calling Done only afterwards makes AsyncClose wait for running callbacks too.
  co_await streams.Wait();
  tasks_.Done();
}

common::Task<void> Client::ReadStream(std::shared_ptr<Stream> s) {
  StreamReader r(std::move(s));
  auto sg = co_await r.ReadSubGroup();
  if (!sg) {
    Report(std::move(sg.error()));
    co_return;
  }
  // A Subscribe waiting for its answer may be about to add the track.
  std::shared_ptr<const SubGroupFunc> cb;
  while (true) {
    bool looked = false;
    // The hold is tested and the table searched under one lock. Copying the pointer lets the
    // callback run after the lock is released, so a slow one doesn't block the table.
    tracks_mu_.Update([&] {
      if (tracks_held_) return;
      looked = true;
      if (auto it = tracks_.find(sg->Header.TrackAlias); it != tracks_.end()) cb = it->second;
    });
    if (looked) break;
    std::function<bool()> free = [this] { return !tracks_held_; };
    co_await tracks_mu_.WaitUntil(std::move(free));
  }
  // Reached only after a search with no Subscribe holding the table, so the alias is unknown and
  // not merely late.
  if (!cb) {
    Report(common::Error(common::Sprintf("received subgroup with unknown track alias: %d", sg->Header.TrackAlias)));
    co_return;
  }
  if (auto st = (*cb)(*sg); !st) Report(std::move(st.error()));
}

void Client::StartDiscard(StreamReader r) {
  // Reads what the peer still sends on a request stream and drops it. How the reading ends is
  // ignored, but both the normal end and an exception call Done, so the count returns to zero.
  tasks_.Add();
  Spawn(
      *Runtime,
      [this, r = std::move(r)]() mutable -> common::Task<void> {
        (void)co_await r.Discard();
        tasks_.Done();
      },
      [this](common::Error) { tasks_.Done(); });
}

common::Task<void> Client::AsyncClose() {
  // Closing comes first because it ends the pending accepts and reads; waiting for the tasks
  // before that could last as long as the peer keeps the connection open.
  if (conn_) {
    conn_->CloseWithError(0, "");
    co_await conn_->Release();
  }
  co_await tasks_.Wait();
  // Reset last, since the acceptor uses conn_ until its task has ended. A second call finds it
  // null and no tasks left to wait for.
  conn_.reset();
}

void Client::Close() {
  // Initialize can't dial without a Runtime, so when none is set there is nothing to close.
  if (Runtime != nullptr) common::RunBlocking(*Runtime, AsyncClose());
}

}  // namespace velm::protocols::moq
