// HTTP/3 (RFC 9114) on one QUIC connection, and the WebTransport sessions
// (extended CONNECT, RFC 9220) it carries, for both roles.
//
// A `Conn` opens this side's control stream with its SETTINGS, reads the
// peer's control and QPACK streams, and sorts the peer's other streams:
// requests (the server's), and streams bound to a WebTransport session by
// their prefix (0x41 bidirectional, 0x54 unidirectional) and session id.
//
//   auto h3 = httpp3::Conn::Start(quic_conn, server, options);
//   // server: options.OnRequest runs for each request stream
//   // client:
//   auto dialed = co_await h3->ConnectWebTransport(authority, path, {{"wt-available-protocols", "\"moqt-19\""}});
//   auto s = co_await dialed->Session->OpenStream();   // a QUIC stream, prefix sent
//   dialed->Session->CloseWithError(7, "bye");
//
// The peer's faults end a stream (RESET_STREAM and STOP_SENDING) or the
// connection (CONNECTION_CLOSE) with their HTTP/3 code; every frame and
// field section is capped. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/protocols/httpp3/qpack.hpp"
#include "internal/protocols/httpp3/wire.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/tls/tls.hpp"

namespace velm::protocols::quic {
class Endpoint;
}

namespace velm::protocols::httpp3 {

// The largest HEADERS frame, and field section, taken from a peer.
inline constexpr size_t kMaxFieldSection = 64 * 1024;
// The largest frame on a control stream.
inline constexpr size_t kMaxControlFrame = 16 * 1024;
// The largest capsule kept whole (a close's reason is the longest we read).
inline constexpr size_t kMaxCapsule = 4 + kMaxCloseReason;
// Streams of a session that arrived and wait to be accepted; more are
// refused.
inline constexpr size_t kMaxPendingStreams = 1024;

class Conn;
class FrameReader;

// A WebTransport session: the streams and close of one CONNECT stream.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Streams of the session: ours carry the prefix before the first byte
  // written; the peer's come after their prefix was read. Fail with "session
  // closed" once the session ended, or with the connection's end.
  common::Task<common::Result<std::shared_ptr<quic::Stream>>> OpenStream();
  common::Task<common::Result<std::shared_ptr<quic::Stream>>> OpenUniStream();
  common::Task<common::Result<std::shared_ptr<quic::Stream>>> AcceptStream();
  common::Task<common::Result<std::shared_ptr<quic::Stream>>> AcceptUniStream();
  // A whole unidirectional stream of the session (its prefix, then the
  // parts, kept by reference, then FIN) for callers that must never wait:
  // as quic::Conn::WriteUniStream, and "session closed" once the session
  // ended.
  common::Status WriteUniStream(std::span<const common::SharedBytes> parts);

  // Sends CLOSE_WEBTRANSPORT_SESSION with the code and reason (cut at 1024
  // bytes), then ends the CONNECT stream. Idempotent; never waits.
  void CloseWithError(uint32_t code, std::string_view reason);
  // Completes once the session has ended (closed by either side, the CONNECT
  // stream ended, or the connection).
  common::Task<void> Wait();
  // The peer's code and reason once it closed the session (code 0 and no
  // reason when it ended the CONNECT stream without a capsule).
  [[nodiscard]] std::optional<CloseSession> PeerClose() const;

  [[nodiscard]] uint64_t ID() const { return id_; }
  [[nodiscard]] const std::shared_ptr<quic::Conn>& Connection() const { return quic_; }
  [[nodiscard]] platform::SocketAddress RemoteAddr() const { return quic_->RemoteAddr(); }

 private:
  friend class Conn;
  struct Private {};

 public:
  Session(Private, std::shared_ptr<Conn> conn, std::shared_ptr<quic::Stream> connect);

 private:
  common::Task<common::Result<std::shared_ptr<quic::Stream>>> Open(bool bidi);
  // Reads the CONNECT stream's capsules until it ends; then ends the session.
  common::Task<void> ReadConnect(std::shared_ptr<FrameReader> reader);
  void End();
  // A stream of the peer for this session; false when refused.
  bool Deliver(std::shared_ptr<quic::Stream> s);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<quic::Conn> quic_;
  std::shared_ptr<quic::Stream> connect_;
  const uint64_t id_;
  common::Channel<std::shared_ptr<quic::Stream>> bidi_{kMaxPendingStreams};
  common::Channel<std::shared_ptr<quic::Stream>> uni_{kMaxPendingStreams};
  mutable std::mutex mu_;
  bool closed_by_us_ = false;               // guarded by mu_
  std::optional<CloseSession> peer_close_;  // guarded by mu_
  common::Signal ended_;
};

// A request as the server's connection read it: the fields of its HEADERS
// and the stream, for the body and the response.
struct IncomingRequest {
  std::vector<Field> Fields;
  std::shared_ptr<quic::Stream> Stream;
  std::shared_ptr<FrameReader> Reader;  // the rest of the stream: DATA frames
};

// The response to a request of ours.
struct Response {
  int Status = 0;
  std::vector<Field> Fields;
};

struct Dialed {
  std::shared_ptr<httpp3::Session> Session;
  httpp3::Response Response;
  std::shared_ptr<httpp3::Conn> Conn;  // set by DialWebTransport
};

struct ConnOptions {
  // Announce and accept WebTransport (and HTTP/3 datagrams).
  bool WebTransport = true;
  // Server: runs for each request (in a task of its own).
  std::function<common::Task<void>(std::shared_ptr<Conn>, IncomingRequest)> OnRequest;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Opens the control stream, sends SETTINGS and starts reading the peer's
  // streams.
  // Its tasks run on `strand`.
  [[nodiscard]] static std::shared_ptr<Conn> Start(std::shared_ptr<quic::Conn> conn, bool server, ConnOptions options,
                                                   common::Strand strand);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Client: waits for the server's SETTINGS, sends an extended CONNECT of
  // "webtransport" for https://authority/path with the extra fields, and
  // waits for the response. A 2xx gives the session; any other status, the
  // server's lack of WebTransport or the connection's end fail, leaving no
  // stream open. Streams of the session that arrive before the response
  // wait in the session.
  common::Task<common::Result<Dialed>> ConnectWebTransport(std::string authority, std::string path,
                                                           std::vector<Field> extra);

  // Server: sends the response's HEADERS on a request stream (FIN when
  // `end`). Fails with the stream's or connection's end.
  common::Task<common::Status> WriteHeaders(quic::Stream& s, int status, std::vector<Field> fields, bool end);
  // A DATA frame (the payload kept by reference).
  common::Task<common::Status> WriteData(quic::Stream& s, common::SharedBytes payload, bool end);
  // Makes the request stream a WebTransport session (its 200 already sent
  // or about to be).
  [[nodiscard]] std::shared_ptr<Session> AcceptSession(const IncomingRequest& req);

  // Runs a task on the connection's strand, after those spawned before.
  void Spawn(common::Task<void> task);

  // Ends the connection with an HTTP/3 error code: GOAWAY first when it is
  // H3_NO_ERROR. Idempotent.
  void Close(uint64_t code, std::string_view reason);
  // The peer's SETTINGS, once they came.
  [[nodiscard]] std::optional<Settings> PeerSettings() const;
  [[nodiscard]] const std::shared_ptr<quic::Conn>& QUIC() const { return quic_; }
  [[nodiscard]] bool IsServer() const { return server_; }

 private:
  friend class Session;
  struct Private {};

 public:
  Conn(Private, std::shared_ptr<quic::Conn> conn, bool server, ConnOptions options, common::Strand strand);

 private:
  common::Task<void> OpenControl();
  common::Task<void> AcceptUni();
  common::Task<void> AcceptBidi();
  common::Task<void> ReadUni(std::shared_ptr<quic::Stream> s);
  // A WebTransport stream whose prefix has arrived goes to its session at
  // once, without a task of its own: false for any other stream, or one
  // whose prefix is not all there yet.
  bool SortArrived(const std::shared_ptr<quic::Stream>& s);
  // Hands a WebTransport stream, its prefix read, to its session.
  void ToSession(const std::shared_ptr<quic::Stream>& s, uint64_t session_id);
  common::Task<void> ReadControl(std::shared_ptr<quic::Stream> s);
  common::Task<void> ReadBidi(std::shared_ptr<quic::Stream> s);
  void Fail(const ProtocolError& e, quic::Stream* s);
  void Forget(uint64_t session);
  common::Bytes EncodeHeaders(const std::vector<Field>& fields);

  std::shared_ptr<quic::Conn> quic_;
  const bool server_;
  const ConnOptions options_;
  common::Strand strand_;
  QPACK qpack_;
  mutable std::mutex mu_;
  std::optional<Settings> peer_settings_;                                    // guarded by mu_
  bool peer_control_ = false, peer_encoder_ = false, peer_decoder_ = false;  // guarded by mu_
  std::unordered_map<uint64_t, std::weak_ptr<Session>> sessions_;            // guarded by mu_
  std::shared_ptr<quic::Stream> control_;                                    // guarded by mu_
  bool closed_ = false;                                                      // guarded by mu_
  uint64_t next_request_ = 0;  // after the last request stream seen; guarded by mu_
  common::WaiterList settings_waiters_;
};

// Dials a WebTransport session at "host:port" and `path`: QUIC with ALPN
// "h3" (trusting the server by `pin` when given), HTTP/3, then the CONNECT
// offering `protocols` in "WT-Available-Protocols" (as quoted strings) and
// asking for the draft-02 header. Reliable stream resets are not asked for:
// the QUIC stack has no RESET_STREAM_AT. The tasks of the connection run on
// `strand`. On any failure the connection is closed before the error is
// returned, so nothing of the attempt stays open.
common::Task<common::Result<Dialed>> DialWebTransport(quic::Endpoint& endpoint, std::string address, std::string path,
                                                      std::optional<tls::Config> pin,
                                                      std::vector<std::string> protocols, common::Strand strand);

}  // namespace velm::protocols::httpp3
