// One QUIC connection as an engine: ngtcp2 and a TLS session, with no
// socket and no clock.
//
// The engine is fed the datagrams that arrive and the time, and hands back
// the datagrams to send and the instant it next needs the time. What
// happens on the connection (the handshake's end, a stream the peer opens,
// stream data, resets, datagrams) reaches its `EngineHandler` from inside
// those calls. A driver (`Conn`) owns the engine, its lock, a timer and the
// way to the socket; tests drive two engines over an in-memory link:
//
//   auto server = Engine::NewServer(first_datagram, params, &server_events, now);
//   server->Receive(datagram, from, now);
//   server->Write(now, sink);                     // every packet due, in batches
//   timer at server->Expiry(): server->HandleExpiry(now); server->Write(now, sink);
//
// Stream data to send is kept by reference (`SharedBytes`) until the peer
// acknowledges it: the bytes are gathered into STREAM frames without a copy
// of our own. Received stream data is handed to the handler as it arrives,
// in order; the driver returns the credit (`Consumed`) as it is read.
//
// Not thread-safe: one caller at a time (the driver's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/protocols/quic/credentials.hpp"
#include "internal/protocols/quic/version_negotiation.hpp"
#include "internal/tls/tls.hpp"
#include "platform/udp_batch.hpp"

struct ngtcp2_conn;

namespace velm::protocols::quic {

// A stream id as QUIC numbers them (RFC 9000 2.1): bit 0 tells who opened
// it (1: the server), bit 1 its kind (1: unidirectional).
using StreamID = int64_t;

// The limits and time-outs of connections; the defaults suit media.
struct TransportConfig {
  // The connection ends after this long without a packet from the peer.
  std::chrono::milliseconds IdleTimeout{30000};
  // A handshake not done within this ends.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // Streams that the peer may have open at once, of each kind.
  uint64_t MaxStreamsBidi = 100;
  uint64_t MaxStreamsUni = 100;
  // Initial flow-control windows; they grow, as data is read, up to the
  // maxima.
  uint64_t StreamWindow = 256 * 1024;
  uint64_t ConnectionWindow = 1024 * 1024;
  uint64_t MaxStreamWindow = 6 * 1024 * 1024;
  uint64_t MaxConnectionWindow = 15 * 1024 * 1024;
  // DATAGRAM frames (RFC 9221).
  bool Datagrams = true;
  // Unidirectional streams the peer may open over the connection's whole
  // life. The QUIC library keeps about 200 bytes for each one until the
  // connection ends, so credit stops here: once the last of them is done
  // and taken, the connection ends cleanly (transport NO_ERROR, "stream
  // budget used up") and the peer may connect again. The default bounds
  // that record to about 50 MB.
  uint64_t MaxPeerUniStreamsTotal = uint64_t{1} << 18;
};

// How a connection ended.
struct CloseInfo {
  // Closed by the peer (a CONNECTION_CLOSE received), not by this side.
  bool Remote = false;
  // An application's code (CONNECTION_CLOSE 0x1d) rather than a transport one.
  bool Application = false;
  // No packet for the idle time-out (or the handshake time-out).
  bool Idle = false;
  uint64_t Code = 0;
  std::string Reason;

  // "application error 0x7 (remote): bye", "transport error 0x128 (local):
  // ...", "timeout: no recent network activity".
  [[nodiscard]] std::string String() const;
};

// The error of every operation on a connection that has ended; its message
// is CloseInfo::String().
inline constexpr common::ErrorKind ErrConnectionClosed{"connection closed"};
// An open that finds the peer's stream limit reached.
inline constexpr common::ErrorKind ErrStreamLimit{"stream limit reached"};
// The reason of the close that ends a connection whose peer used up its
// budget of unidirectional streams (TransportConfig::MaxPeerUniStreamsTotal).
inline constexpr std::string_view kUniBudgetUsed = "stream budget used up";

// What the engine reports, from inside its calls.
class EngineHandler {
 public:
  virtual ~EngineHandler() = default;
  virtual void OnHandshakeDone() {}
  // The peer opened a stream (before its first data).
  virtual void OnStreamOpen(StreamID) {}
  // In-order data of a stream; `fin`: the stream's last byte came.
  virtual void OnStreamData(StreamID, common::ByteView, bool /*fin*/) {}
  // The peer reset its sending side (RESET_STREAM).
  virtual void OnStreamReset(StreamID, uint64_t /*code*/) {}
  // The peer asked this side to stop sending (STOP_SENDING).
  virtual void OnStopSending(StreamID, uint64_t /*code*/) {}
  // Both directions are done; the engine forgets the stream. A peer's
  // unidirectional stream is done when its FIN or reset arrived (ngtcp2
  // 0.12 never closes those itself).
  virtual void OnStreamClose(StreamID, std::optional<uint64_t> /*code*/) {}
  // The peer allows more streams of this kind to be opened.
  virtual void OnStreamCredit(bool /*bidi*/) {}
  // Queued data of a stream went out or was acknowledged (writers may add).
  virtual void OnStreamSent(StreamID) {}
  virtual void OnDatagram(common::ByteView) {}
  // A connection id of this side was made or retired: the endpoint routes
  // datagrams that carry it to this connection.
  virtual void OnConnectionID(common::ByteView /*cid*/, bool /*added*/) {}
};

// Where packets go: `packets` holds datagrams of `segment` bytes each (the
// last may be shorter), all to `to`.
using PacketSink = std::function<void(const platform::SocketAddress& to, common::ByteView packets, size_t segment)>;

struct ServerParams {
  std::shared_ptr<const ServerCredentials> Credentials;
  // Accepted application protocols, in order of preference; a client
  // offering none of them is refused in the handshake.
  std::vector<std::string> ALPN;
  TransportConfig Transport;
  platform::SocketAddress Local;
  platform::SocketAddress Remote;
  // The secret of stateless reset tokens (the endpoint's).
  common::ByteView ResetSecret;
};

struct ClientParams {
  // Server name for SNI and the host-name check; none for an IP address.
  std::string ServerName;
  std::vector<std::string> ALPN;
  // Pin the server's certificate by its SHA-256; without it the chain is
  // checked against the system's roots and the name.
  std::optional<tls::Config> Pin;
  TransportConfig Transport;
  platform::SocketAddress Local;
  platform::SocketAddress Remote;
  common::ByteView ResetSecret;
};

enum class EngineState { Handshaking, Open, Closing, Draining, Closed };

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A server connection for a client's first Initial datagram (which the
  // caller then passes to Receive). Fails when the datagram is no valid
  // Initial or the TLS session cannot be made.
  [[nodiscard]] static common::Result<std::unique_ptr<Engine>> NewServer(common::ByteView first, ServerParams params,
                                                                         EngineHandler* handler,
                                                                         common::SteadyTime now);
  // A client connection; its first Write sends the Initial.
  [[nodiscard]] static common::Result<std::unique_ptr<Engine>> NewClient(ClientParams params, EngineHandler* handler,
                                                                         common::SteadyTime now);

  // Takes one datagram from `from`. Errors of the peer close the
  // connection (see State); nothing is returned.
  void Receive(common::ByteView datagram, const platform::SocketAddress& from, common::SteadyTime now);
  // Sends every packet due (ACKs, stream data, datagrams, closes).
  void Write(common::SteadyTime now, const PacketSink& sink);
  // The datagrams of one read were taken (after their Receive calls). When
  // they brought nothing but control frames (a PING, new limits) and
  // nothing of ours waits, the acknowledgement the library owes is held for
  // a while (kAckHold, within our max_ack_delay) so that it leaves with the
  // next data instead of in a packet of its own. A caller that never calls
  // this acknowledges every packet at once.
  void Received(common::SteadyTime now);
  // Expiry is a held acknowledgement's end: a caller may come earlier (its
  // HandleExpiry sends what waits), never later.
  [[nodiscard]] bool AckHeld() const;
  static constexpr std::chrono::milliseconds kAckHold{20};
  // How much later than the pacer's instant, with nothing waiting, Expiry
  // reports it at most (see Expiry in the .cpp).
  static constexpr std::chrono::milliseconds kIdlePaceDelay{20};

  // The instant the engine next needs the time; none once Closed.
  [[nodiscard]] std::optional<common::SteadyTime> Expiry() const;
  // The time reached Expiry (an earlier call does nothing harmful; a held
  // acknowledgement goes with the next Write).
  void HandleExpiry(common::SteadyTime now);

  [[nodiscard]] EngineState State() const { return state_; }
  [[nodiscard]] bool IsServer() const { return server_; }
  // How the connection ended, once Closing, Draining or Closed.
  [[nodiscard]] const std::optional<CloseInfo>& Closed() const { return close_; }
  // Why the handshake failed on this side, when it did (a refused
  // certificate, a pin that does not match).
  [[nodiscard]] const std::optional<common::Error>& HandshakeError() const { return handshake_error_; }
  // The application protocol the handshake agreed on ("" before).
  [[nodiscard]] const std::string& ALPN() const { return alpn_; }
  [[nodiscard]] const platform::SocketAddress& Remote() const { return remote_; }
  // The connection ids of this side in use now, and the one the client chose
  // first (servers: routed until the handshake ends).
  [[nodiscard]] std::vector<common::Bytes> SourceIDs() const;
  [[nodiscard]] common::Bytes OriginalDestinationID() const;

  // Closes with an application code and reason (CONNECTION_CLOSE 0x1d),
  // sent by the next Write. Idempotent.
  void Close(uint64_t code, std::string_view reason);

  // Opens a stream of this side; fails with ErrStreamLimit while the peer's
  // limit is reached (OnStreamCredit tells when to try again).
  [[nodiscard]] common::Result<StreamID> OpenStream(bool bidi);
  // Queues data (and, with `fin`, the end) on a stream of ours or the
  // sending side of a peer's bidirectional stream. The bytes stay
  // referenced until acknowledged.
  [[nodiscard]] common::Status Send(StreamID id, std::span<const common::SharedBytes> data, bool fin);
  // A whole unidirectional stream of ours: opened, the data and its end
  // queued. Nothing of it reaches the handler afterwards (OnStreamSent,
  // OnStreamClose), for a writer that keeps no record of the stream. Fails
  // as OpenStream and Send do.
  [[nodiscard]] common::Result<StreamID> SendStream(std::span<const common::SharedBytes> data);
  // Bytes queued and not yet handed to a packet.
  [[nodiscard]] uint64_t Unsent(StreamID id) const;
  // RESET_STREAM on our sending side; queued data is dropped.
  void Reset(StreamID id, uint64_t code);
  // STOP_SENDING on our receiving side.
  void StopSending(StreamID id, uint64_t code);
  // `n` bytes of a stream were read: the peer may send as much more.
  void Consumed(StreamID id, uint64_t n);
  // Lets the peer open `n` more streams of the kind (after its streams
  // closed); unidirectional ones only within the budget
  // (TransportConfig::MaxPeerUniStreamsTotal).
  void AllowStreams(bool bidi, uint64_t n);
  // The library keeps a record of every unidirectional stream the peer
  // opened until the connection ends (it never closes them itself), so the
  // peer gets no more than its budget. Once the last of them is done (FIN or
  // reset), the owner takes their data and then ends the connection cleanly
  // with EndUniBudget (transport NO_ERROR, kUniBudgetUsed), so that the peer
  // may connect again.
  [[nodiscard]] bool UniBudgetUsed() const { return uni_done_ >= uni_budget_; }
  void EndUniBudget();
  // Queues a datagram (sent by the next Write, never retransmitted); fails
  // when the peer takes none or it is too large, or the queue is full.
  [[nodiscard]] common::Status SendDatagram(common::SharedBytes data);

  // Counts of a connection's life.
  struct Counters {
    uint64_t PacketsSent = 0;
    uint64_t Batches = 0;  // calls of the sink
    uint64_t PacketsReceived = 0;
  };
  [[nodiscard]] const Counters& Stats() const { return counters_; }
  // Bytes the QUIC library holds for this connection now (its packets,
  // streams and buffers; not the TLS session's).
  [[nodiscard]] size_t LibraryMemory() const;

  struct Callbacks;  // the library's callbacks, in the .cpp

 private:
  struct SendState {
    // Unacknowledged from `head` on, in order; those before it are empty.
    // A vector (kept with its room when the state is reused) rather than a
    // deque, which allocated twice for every stream.
    std::vector<common::SharedBytes> chunks;
    size_t head = 0;
    uint64_t base = 0;                       // stream offset of chunks[head]
    uint64_t written = 0;                    // offset handed to packets
    uint64_t queued = 0;                     // offset after the last queued byte
    bool fin = false;                        // the end is queued
    bool fin_written = false;
    bool blocked = false;  // by the peer's flow control
    bool active = false;   // in write_queue_
    // A whole stream written at once (SendStream): the handler hears
    // neither of its progress nor of its close.
    bool quiet = false;
  };

  Engine(EngineHandler* handler, bool server);

  // The time handed to ngtcp2, which must never go back: callers on other
  // threads may read the clock before they get the connection's lock, so a
  // time earlier than the last one handed over is taken as the last one.
  uint64_t Stamp(common::SteadyTime now);
  [[nodiscard]] common::Status InitTLS(const ServerParams* sp, const ClientParams* cp);
  void StartClosing(common::SteadyTime now, const PacketSink* sink);
  void Fail(int liberr, common::SteadyTime now);
  // An error of the library's expiry handling: an idle end, or a failure.
  void HandleExpiryError(int rv, common::SteadyTime now);
  // Runs the library's timers when the idle pacer's instant, left out of
  // Expiry, passed; false when that ended the connection or failed it.
  [[nodiscard]] bool RunPassedPace(common::SteadyTime now);
  void EnterClosed();
  void Activate(StreamID id, SendState& s);
  // Opens a stream of ours and makes its state.
  [[nodiscard]] common::Result<std::pair<StreamID, SendState*>> Open(bool bidi);
  // Adds the data (and the end) to what the stream has queued.
  void Queue(StreamID id, SendState& s, std::span<const common::SharedBytes> data, bool fin);
  // A new stream's state, from the spare ones when there are any.
  SendState& AddSendState(StreamID id);
  // Forgets a stream's state; its room is kept for the next stream.
  void DropSendState(std::unordered_map<StreamID, SendState>::iterator it);
  void WriteDatagrams(common::SteadyTime now, const PacketSink& sink, uint8_t* buf, size_t max_pkt);
  void RecordRemoteClose();
  [[nodiscard]] bool PeerUni(StreamID id) const;
  void InitBudget(const TransportConfig& t);
  // A peer's unidirectional stream ended (FIN or reset).
  void PeerUniDone(StreamID id, std::optional<uint64_t> code);
  // Ends the connection with transport NO_ERROR and a reason.
  void CloseTransport(std::string_view reason);
  // The library's loss-detection instant, which a hold never delays.
  [[nodiscard]] std::optional<common::SteadyTime> LossDetection() const;

  EngineHandler* handler_;
  const bool server_;
  EngineState state_ = EngineState::Handshaking;
  ngtcp2_conn* conn_ = nullptr;
  void* session_ = nullptr;  // gnutls_session_t
  void* client_creds_ = nullptr;
  std::shared_ptr<const ServerCredentials> server_creds_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  struct Memory;
  std::unique_ptr<Memory> memory_;  // outlives conn_
  std::vector<std::string> alpn_offer_;
  std::string server_name_;
  std::string verify_name_;  // the identity the server's certificate must have
  std::optional<tls::Config> pin_;
  std::string alpn_;
  platform::SocketAddress local_;
  platform::SocketAddress remote_;
  common::Bytes reset_secret_;
  common::Bytes original_dcid_;
  std::optional<CloseInfo> close_;
  std::optional<common::Error> handshake_error_;
  // A close to send (Close called, or a fatal error) and the packet that
  // carries it once written, sent again when the peer keeps sending.
  std::optional<std::pair<bool, uint64_t>> pending_close_;  // application?, code
  std::string pending_reason_;
  int pending_liberr_ = 0;
  common::Bytes close_packet_;
  uint64_t close_repeats_ = 0;
  bool resend_close_ = false;
  std::optional<common::SteadyTime> closed_at_;  // end of the closing or draining period

  std::unordered_map<StreamID, SendState> send_;
  // States of closed streams, reused: a stream per object otherwise cost
  // the map's node and the chunks' room each time.
  std::vector<std::unordered_map<StreamID, SendState>::node_type> spare_send_;
  std::deque<StreamID> write_queue_;
  std::deque<common::SharedBytes> datagrams_;
  Counters counters_;
  uint64_t last_ts_ = 0;  // the latest time handed to ngtcp2
  uint64_t unpaced_ = 0;  // bytes sent that the pacer was not told of yet
  // The pacer's instant when a burst left nothing waiting and it was the
  // library's earliest; UINT64_MAX otherwise.
  uint64_t idle_pace_ = UINT64_MAX;
  std::vector<StreamID> sent_notify_;
  // Something received asks for an answer soon (stream data, a stream
  // opened or reset, a datagram, a connection id retired): no hold. New
  // credit needs none: what it lets go queues data, which ends a hold.
  bool rx_wants_write_ = false;
  std::optional<common::SteadyTime> ack_hold_;  // see Received
  bool confirmed_ = false;                      // the handshake is confirmed (RFC 9001 4.1.2)
  uint64_t recovery_start_ = 0;                 // the library's last loss recovery
  // The peer's unidirectional streams: the budget, the credit given so far
  // (initial included), and those done.
  uint64_t uni_budget_ = 0;
  uint64_t uni_granted_ = 0;
  uint64_t uni_done_ = 0;
  // Streams granted and not yet told to the library (see AllowStreams).
  uint64_t uni_held_ = 0;
  uint64_t uni_step_ = 1;
  uint64_t uni_announced_ = 0;  // the peer's limit as told to the library
  uint64_t uni_opened_ = 0;     // streams the peer opened
  void ReleaseHeldUni();
};

}  // namespace velm::protocols::quic
