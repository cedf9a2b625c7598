// QUIC connections and their streams, as the program's tasks use them.
//
// A `Conn` drives one `Engine` for an `Endpoint` (which made it when a
// client's Initial arrived, or when this side dialed): datagrams reach it
// in the endpoint's read loop or on its strand, the endpoint's timer wheel
// waits for the engine's next expiry, and every packet due leaves in one
// batch. Tasks anywhere use it through awaitables:
//
//   auto s = co_await conn->OpenUniStream();           // waits for the peer's credit
//   co_await (*s)->Write(payload); (*s)->Close();      // FIN after the data
//   auto in = co_await conn->AcceptUniStream();
//   auto n = co_await (*in)->Read(buf);                // ErrEOF at the FIN
//   conn->WriteUniStream(parts);                       // one-shot, never waits
//   conn->CloseWithError(7, "bye");
//
// Streams stay usable from any task; data handed to a stream is kept by
// reference until the peer acknowledged it. Once the connection has ended
// every operation fails with ErrConnectionClosed, whose message tells how
// it ended (CloseInfo::String).
//
// Lifetimes: the caller's shared_ptr keeps a connection and its streams
// readable after its end; the endpoint forgets it once it closed.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/sync.hpp"
#include "internal/protocols/quic/engine.hpp"
#include "internal/protocols/quic/waiters.hpp"

namespace velm::protocols::quic {

class Conn;
class Endpoint;

// A stream reset by the peer (RESET_STREAM): the message holds its code.
inline constexpr common::ErrorKind ErrStreamReset{"stream reset"};
// A write to a stream the peer asked to stop (STOP_SENDING).
inline constexpr common::ErrorKind ErrStopSending{"stop sending"};
// A one-shot write refused because too many wait already.
inline constexpr common::ErrorKind ErrSendQueueFull{"send queue full"};

class Stream {
 public:
  // Made by the connection.
  Stream(std::shared_ptr<Conn> conn, StreamID id);

  [[nodiscard]] StreamID ID() const { return id_; }
  [[nodiscard]] bool Bidirectional() const { return (id_ & 2) == 0; }

  // Reads what has arrived, at least one byte for a non-empty buffer.
  // Fails with ErrEOF after the peer's FIN, "stream reset by peer with code
  // %d" (ErrStreamReset), or the connection's end.
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf);
  // Fills the whole buffer: ErrEOF when the stream ended before its first
  // byte, ErrUnexpectedEOF when it ended after some.
  common::Task<common::Status> ReadFull(std::span<uint8_t> buf);
  // Everything up to the FIN, at most `limit` bytes (more fails with
  // "stream too large").
  common::Task<common::Result<common::Bytes>> ReadAll(size_t limit);
  // Copies bytes that have arrived and were not read, up to the buffer's
  // size, without taking them and without waiting (none: 0). For a reader
  // that sorts a stream by its first bytes: Skip then takes those it used.
  size_t Peek(std::span<uint8_t> buf);
  // Takes `n` of the bytes that have arrived (at most as many as Peek saw).
  void Skip(size_t n);
  // True once the peer's FIN or reset arrived, or the connection ended:
  // reads then never wait.
  [[nodiscard]] bool Arrived();
  // Asks the peer to stop sending (STOP_SENDING with the code).
  void StopSending(uint64_t code);

  // Queues the bytes (kept by reference, never copied) and waits while more
  // than the stream's buffer is waiting to leave. Fails with the
  // connection's end, ErrStopSending, or "stream closed for writing".
  common::Task<common::Status> Write(common::SharedBytes data);
  common::Task<common::Status> Write(std::span<const common::SharedBytes> data);
  // Write, then the end (FIN) in the same packets: for a stream written
  // once, one send instead of a second one for the FIN.
  common::Task<common::Status> WriteAndClose(std::span<const common::SharedBytes> data);
  // Queues the bytes (kept by reference) without sending anything: they
  // leave with the stream's next write or its close, in the same packets,
  // or with whatever the connection sends next. Never waits. For a header
  // that should not cost a packet and a send of its own.
  common::Status Queue(common::SharedBytes data);
  // Ends the sending side after the queued data (FIN). Never waits.
  common::Status Close();
  // Abandons the sending side (RESET_STREAM with the code).
  void Reset(uint64_t code);

 private:
  friend class Conn;
  // Under the waiter list's lock.
  struct State {
    std::deque<common::Bytes> chunks;
    size_t front_offset = 0;
    bool fin = false;
    std::optional<uint64_t> reset;
    std::optional<uint64_t> stop_sending;
    std::optional<common::Error> ended;  // the connection's end
    uint64_t unsent = 0;
  };
  [[nodiscard]] std::optional<common::Error> ReadErrorLocked() const;
  common::Task<common::Status> Send(std::span<const common::SharedBytes> data, bool fin);

  std::shared_ptr<Conn> conn_;
  const StreamID id_;
  State st_;
  Waiters waiters_;
  // Guarded by the connection's lock.
  bool accepted_ = true;
  bool engine_closed_ = false;
};

class Conn : public std::enable_shared_from_this<Conn>, private EngineHandler {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A new stream of ours, waiting while the peer's limit is reached.
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenStream();
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStream();
  // The next stream the peer opened.
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream();
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream();

  // A whole unidirectional stream (the parts, then FIN), for callers that
  // must never wait (a stream reader's callback): written at once when the
  // connection is free, else queued for its strand. Fails when the
  // connection ended or with ErrSendQueueFull when MaxPendingWrites such
  // writes wait (for the peer's stream credit or the strand), which the
  // caller treats as a dropped object.
  common::Status WriteUniStream(std::span<const common::SharedBytes> parts);
  static constexpr size_t MaxPendingWrites = 1024;

  // A DATAGRAM frame (RFC 9221), never retransmitted.
  common::Status SendDatagram(common::SharedBytes data);
  // The next datagram received; older ones are dropped when many wait.
  common::Task<common::Result<common::SharedBytes>> ReceiveDatagram();

  // Closes with an application code and reason. Idempotent; never waits.
  void CloseWithError(uint64_t code, std::string_view reason);
  // Completes once the connection has ended (closed by either side, idle).
  common::Task<void> Wait();
  // How it ended, once it has.
  [[nodiscard]] std::optional<CloseInfo> Closed() const;

  [[nodiscard]] std::string ALPN() const;
  [[nodiscard]] platform::SocketAddress RemoteAddr() const { return remote_; }
  [[nodiscard]] bool IsServer() const { return server_; }
  [[nodiscard]] Engine::Counters Stats() const;

 private:
  friend class Endpoint;
  friend class Stream;
  struct Private {};

 public:
  // Made by the endpoint.
  Conn(Private, common::Strand strand, common::Clock& clock, Endpoint* endpoint, bool server,
       platform::SocketAddress remote, int fd);

 private:
  // EngineHandler, under mu_.
  void OnHandshakeDone() override;
  void OnStreamOpen(StreamID id) override;
  void OnStreamData(StreamID id, common::ByteView data, bool fin) override;
  void OnStreamReset(StreamID id, uint64_t code) override;
  void OnStopSending(StreamID id, uint64_t code) override;
  void OnStreamClose(StreamID id, std::optional<uint64_t> code) override;
  void OnStreamCredit(bool bidi) override;
  void OnStreamSent(StreamID id) override;
  void OnDatagram(common::ByteView data) override;
  void OnConnectionID(common::ByteView cid, bool added) override;

  // Puts the connection on the endpoint's timer wheel; once, after the
  // engine is set.
  void Start();
  // The wheel found the engine's expiry due (on the endpoint's strand).
  void Expire();
  // Datagrams from the endpoint: on the strand (Receive), or in the
  // endpoint's read loop when the lock is free (TryReceive; false when it
  // is not, and nothing was taken).
  void Receive(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams);
  bool TryReceive(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams);
  void ReceiveLocked(std::span<const std::pair<common::ByteView, platform::SocketAddress>> datagrams);
  // After every engine call, under mu_: one-shot writes that waited, packets
  // due, the timer, and the end.
  void AfterLocked(common::SteadyTime now);
  void FlushLocked(common::SteadyTime now);
  void CheckEndLocked();
  void ReleaseLocked();
  // How the engine's callbacks resume the tasks they wake: on this thread
  // after the handler, while datagrams are being taken (see Waiters).
  [[nodiscard]] Waiters::Resume WakeLocked() const {
    return receiving_ ? Waiters::Resume::Defer : Waiters::Resume::Post;
  }
  // Ends the connection once the peer's budget of unidirectional streams is
  // used up and all of them were accepted.
  void EndUniBudgetLocked();
  [[nodiscard]] common::Status OneShotLocked(std::span<const common::SharedBytes> parts);
  void DrainOneShots();
  // A one-shot write made while a wake batch is open on this thread (a
  // stream's fan-out running its readers) is sent when the batch ends,
  // with whatever else the batch wrote to the connection (see
  // WriteUniStream).
  void DeferFlushLocked();
  static void FlushDeferred();
  common::Task<common::Result<std::shared_ptr<Stream>>> Open(bool bidi);
  common::Task<common::Result<std::shared_ptr<Stream>>> Accept(bool bidi);
  [[nodiscard]] common::Error EndError() const;
  // A reader took `n` bytes of a stream: the peer may send as much more.
  void Consumed(StreamID id, uint64_t n);

  // Stream credit given back and not yet sent on its own (see Consumed).
  uint64_t unannounced_credit_ = 0;
  uint64_t credit_step_ = 0;
  // The same for streams the peer may open again (see Accept).
  uint64_t unannounced_streams_ = 0;
  uint64_t stream_step_ = 1;

  common::Strand strand_;
  common::Clock& clock_;
  Endpoint* endpoint_;  // not owned; outlives the connection's routing
  const bool server_;
  const platform::SocketAddress remote_;
  const int fd_;

  mutable std::mutex mu_;
  std::unique_ptr<Engine> engine_;
  std::unordered_map<StreamID, std::shared_ptr<Stream>> streams_;
  std::vector<common::Bytes> routed_;  // our connection ids the endpoint routes
  bool started_ = false;
  bool receiving_ = false;          // in ReceiveLocked
  bool finished_ = false;           // the engine is Closed and the endpoint was told
  bool counted_handshake_ = false;  // in the endpoint's handshakes in progress
  // The engine's expiry on the endpoint's wheel (INT64_MAX: none, INT64_MIN:
  // at once) and its entry there; under the endpoint's wheel lock.
  int64_t wheel_at_ = INT64_MAX;
  bool wheel_early_ = false;  // may fire before wheel_at_ (a held acknowledgement)
  std::multimap<int64_t, std::shared_ptr<Conn>>::iterator wheel_entry_;
  // Batches of datagrams the endpoint handed to the strand and that were
  // not taken yet: while there are any, later ones follow them there.
  std::atomic<uint32_t> receives_posted_{0};

  // One-shot writes waiting for credit or the lock.
  std::mutex pending_mu_;
  std::deque<std::vector<common::SharedBytes>> pending_;
  std::atomic<bool> drain_posted_{false};
  // On a thread's list of connections to flush at its batch's end; under mu_.
  bool flush_deferred_ = false;

  // What tasks wait for; under the waiter list's lock.
  Waiters events_;
  bool handshake_done_ = false;
  std::optional<CloseInfo> closed_;
  std::optional<common::Error> end_error_;
  // Set once, after closed_ and end_error_, which never change again.
  std::atomic<bool> ended_flag_{false};
  std::string alpn_;
  std::deque<std::shared_ptr<Stream>> accept_bidi_;
  std::deque<std::shared_ptr<Stream>> accept_uni_;
  std::deque<common::SharedBytes> datagrams_;
  std::atomic<uint64_t> credit_generation_{0};
};

}  // namespace velm::protocols::quic
