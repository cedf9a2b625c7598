// The Media over QUIC client: how this server reaches another relay, to pull
// tracks from it (a source) or to push tracks to it (a destination).
//
//   moq::Client c;
//   c.URL = *common::ParseURL("moqt://relay.example:4443/live/cam");
//   c.Transport = "quic";                          // or "webtransport"
//   c.TLSConfig = tls::MakeConfig(fingerprint);    // none: ordinary verification
//   c.Runtime = &runtime;
//   co_await c.Initialize();                       // dial and set up ("moqt-16" to "moqt-19")
//   co_await c.Subscribe("catalog", [](const subgroup::SubGroup& sg) { ...; return common::Ok(); });
//   co_await c.Publish("0", 1, {});
//   co_await c.WriteSubGroup(1, group, {property::Timestamp{pts}}, {payload});
//   common::Error e = co_await c.Wait();           // the first asynchronous failure
//   co_await c.AsyncClose();                       // or Close() from a thread outside the pool
//
// The operations are awaitables; cancelling the awaiting task cancels what
// it waits for. Requests wait for their answer without a time-out of their
// own: the connection's end ends them. The owner issues Subscribe and
// Publish one after the other (they share the request id counter). After
// Close the client is not used again.
//
// Subgroups of subscribed tracks arrive on unidirectional streams; each is
// read by a task of its own, and the track's callback runs in that task,
// several at once (also for the same track). Failures that no request
// reports (a stream that breaks, a callback's error, a subgroup of no
// subscribed track, the connection's end) arrive on `Errors`: the first is
// held until someone receives it, later ones are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/conf/words.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/controlmessage/controlmessage.hpp"
#include "internal/protocols/moq/parameter/parameter.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/tls/tls.hpp"

namespace velm::logger {
class Writer;
}  // namespace velm::logger

namespace velm::protocols::moq {

// The versions this system speaks, as ALPN protocols and "WT-Protocol"
// values, in order of preference.
inline const std::vector<std::string>& DefaultClientProtocols() {
  static const std::vector<std::string> kProtocols = {"moqt-19", "moqt-18", "moqt-17", "moqt-16"};
  return kProtocols;
}

// Receives one subgroup of a subscribed track; an error goes to Errors.
using SubGroupFunc = std::function<common::Status(const subgroup::SubGroup&)>;

// A connection and the version it negotiated.
struct Dialed {
  std::shared_ptr<moq::Conn> Conn;
  std::string Version;
};

// The "host:port" a native dial goes to: the URL's host, with port 443
// when it has no ":" at all.
[[nodiscard]] std::string QUICAddress(const common::URL& u);

// Dials natively: ALPN offers the versions; the server's pick is the
// version. Fails with the stack's errors, or "missing negotiated MoQ
// version" (the connection closed) when none was picked.
[[nodiscard]] common::Task<common::Result<Dialed>> DialQUIC(common::Runtime& runtime, const common::URL& u,
                                                            const std::optional<tls::Config>& tls_config,
                                                            const std::vector<std::string>& offer);

// Dials over WebTransport with a dialer of the factory (empty: the HTTP/3
// stack's, NewHTTP3WebTransportDialer): the "WT-Protocol"
// response header (quotes stripped) is the version. Fails with the
// dialer's errors, or "missing negotiated MoQ version" when the header is
// absent or names no version of ours; nothing stays open on failure.
[[nodiscard]] common::Task<common::Result<Dialed>> DialWebTransport(const WebTransportDialerFactory& factory,
                                                                    common::Runtime& runtime, const common::URL& u,
                                                                    const std::optional<tls::Config>& tls_config,
                                                                    const std::vector<std::string>& offer);

// The setup exchange of the version: for "moqt-16" CLIENT_SETUP and
// SERVER_SETUP on a bidirectional stream; for later drafts the server's
// SETUP on its unidirectional stream first, then ours on one of our own.
// `path` goes in the Path option when not empty. Fails with "unexpected
// setup response: %T" or the streams' errors.
[[nodiscard]] common::Task<common::Status> PerformSetup(Conn& conn, const std::string& version,
                                                        const std::string& path);

// The authorization parameter of a URL's user information: "Basic " and
// base64 of "user:password", only when both are given.
[[nodiscard]] std::optional<parameter::AuthorizationToken> EncodeAuthorization(
    const std::optional<common::Userinfo>& user);

// The name of a message's record, for errors.
[[nodiscard]] std::string MessageTypeName(const controlmessage::Message& m);

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The relay: host with optional port (443 when absent, natively), path,
  // query, user and password. The scheme is not looked at.
  common::URL URL;
  // "webtransport" selects WebTransport; anything else native QUIC.
  conf::MoQTransport Transport;
  std::optional<tls::Config> TLSConfig;
  // Versions to offer; empty: DefaultClientProtocols().
  std::vector<std::string> ClientProtocols;
  // The owner; the client writes nothing to it.
  logger::Writer* Log = nullptr;
  // Where the connection's sockets and tasks run.
  common::Runtime* Runtime = nullptr;
  // The dialers for Transport "webtransport"; empty: the HTTP/3 stack's.
  WebTransportDialerFactory NewWebTransportDialer;

  // Connects and sets up. On failure nothing stays open and the client is
  // as before.
  common::Task<common::Status> Initialize();

  // Subscribes to a track of the empty namespace; `cb` receives each of its
  // subgroups. Fails with "subscribe failed: %s" (the peer's reason),
  // "unexpected subscribe response: %T" or the stream's error.
  common::Task<common::Status> Subscribe(std::string track_name, SubGroupFunc cb);

  // Announces a track that this side sends. Fails with "publish failed: %s",
  // "unexpected publish response: %T" or the stream's error.
  common::Task<common::Status> Publish(std::string track_name, uint64_t track_alias,
                                       property::Properties track_properties);

  // Sends one object as a subgroup of its own (group `group_id`, object
  // id 0, closed by an end-of-group status) on a new unidirectional stream:
  // one gathered write of the payload's pieces, never copied.
  common::Task<common::Status> WriteSubGroup(uint64_t track_alias, uint64_t group_id, property::Properties properties,
                                             std::vector<common::SharedBytes> payload);

  // Asynchronous failures.
  common::Channel<common::Error>& Errors() { return err_; }
  // The first asynchronous failure.
  common::Task<common::Error> Wait();

  // The connection, after Initialize: for writers that must never wait
  // (a stream reader's callback), which write whole unidirectional streams
  // with Conn::WriteUniStream instead of WriteSubGroup.
  [[nodiscard]] const std::shared_ptr<moq::Conn>& Connection() const { return conn_; }
  [[nodiscard]] const std::string& Version() const { return version_; }
  [[nodiscard]] platform::SocketAddress RemoteAddr() const;

  // Closes the connection (code 0, no reason) and waits until the client's
  // tasks ended, callbacks running included. Idempotent. Close blocks and is
  // for threads outside the pool.
  common::Task<void> AsyncClose();
  void Close();

 private:
  // Subscribe's hold on the track table while it waits for its answer:
  // stream tasks look a track up only when none is held.
  class TableHold;

  void Report(common::Error e);
  common::Task<void> Acceptor();
  common::Task<void> ReadStream(std::shared_ptr<Stream> s);
  void StartDiscard(StreamReader r);

  std::shared_ptr<Conn> conn_;
  std::string version_;
  uint64_t next_request_id_ = 0;
  bool acceptor_started_ = false;

  // The track table and whether a Subscribe holds it, under the list's lock.
  common::WaiterList tracks_mu_;
  bool tracks_held_ = false;
  std::unordered_map<uint64_t, std::shared_ptr<const SubGroupFunc>> tracks_;

  common::Channel<common::Error> err_{1};
  // The acceptor, the stream tasks and the discarding tasks.
  common::WaitGroup tasks_;
};

}  // namespace velm::protocols::moq
