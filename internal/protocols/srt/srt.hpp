// SRT connections over libsrt: the one module of the code base that talks to
// libsrt (its header is included by this module's .cpp files only).
//
// A `Listener` takes connection requests on a UDP address; a hook sees each
// request (the caller's address and stream id) before the handshake ends,
// may set the passphrase that the caller's key material must match, and
// accepts or refuses it with a rejection reason. Accepted requests become
// `Conn`s, taken with `Accept`. A caller dials with `Dialer` (a blocking call
// that another thread can cancel) or `AsyncDial` (a coroutine that ends with
// its task's cancellation):
//
//   auto l = srt::Listener::Listen(":8890", config, [](srt::ConnRequest& req) {
//     if (req.StreamID() != "read:cam") return srt::RejectReasonPeer;
//     (void)req.SetPassphrase("a secret passphrase");
//     return srt::Accept;
//   });
//   auto c = (*l)->Accept();                       // blocks
//   auto n = (*c)->Read(buf);                      // bytes, ErrEOF, ErrDeadlineExceeded...
//
// A `Conn` is a byte stream: `Write` cuts what it is given into payloads of
// at most `PayloadSize` bytes, one SRT packet each (so a buffered writer of
// that size sends whole packets), and `Read` hands packets out whole or in
// parts. Reads and writes have deadlines, and `Close` may come from any
// thread: it ends the reads and writes that wait. One reader and one writer
// may use a connection at once.
//
// Blocking calls (`Read`, `Write`, `Accept`, `Dial`) are for threads of their
// own, never for the runtime's pool threads; tasks use the `Async` forms,
// which suspend instead. Either way the waiting is done by one thread of the
// process that waits on every SRT socket at once (libsrt's epoll) and wakes
// the thread or task concerned, so many connections cost no thread each.
//
// libsrt is started with the first socket and cleaned up after the last one
// is closed, in this order: srt_startup, the epoll and its thread; then the
// thread, the epoll, srt_cleanup.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "internal/protocols/srt/config.hpp"
#include "internal/protocols/srt/statistics.hpp"

namespace velm::protocols::srt {

namespace detail {
class Library;
struct Events;
struct ListenerState;
struct AcceptQueue;
}  // namespace detail

// The connection was closed on this side.
inline constexpr common::ErrorKind ErrClosed{"use of closed connection"};
// A read or write deadline passed.
inline constexpr common::ErrorKind ErrDeadlineExceeded{"i/o timeout"};
// A write on a connection that the peer closed or that broke (reads get
// common::ErrEOF instead).
inline constexpr common::ErrorKind ErrBroken{"connection broken"};
// The listener did not answer within the connection time-out.
inline constexpr common::ErrorKind ErrConnectionTimeout{"connection timeout. server didn't respond"};
// The listener refused the connection request.
inline constexpr common::ErrorKind ErrRejected{"connection rejected"};
// A dial cancelled by Dialer::Cancel.
inline constexpr common::ErrorKind ErrCancelled{"dial cancelled"};

// The answer of a connection-request hook: `Accept`, or a rejection reason
// of 1000 or more, which the caller receives in the handshake (libsrt
// reports it there as it is).
inline constexpr int Accept = 0;
// A refusal by the server.
inline constexpr int RejectReasonPeer = 1002;
// A request that arrives while the server closes.
inline constexpr int RejectReasonClose = 1007;

// An IP address and port.
struct Addr {
  std::string IP;  // IPv4 dotted or IPv6 text; an IPv4-mapped IPv6 address as IPv4
  uint16_t Port = 0;

  // "ip:port", or "[ip]:port" for IPv6.
  [[nodiscard]] std::string String() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// A connection request, as the hook sees it.
class ConnRequest {
 public:
  // The stream id the caller sent, as sent; empty when none.
  [[nodiscard]] const std::string& StreamID() const { return stream_id_; }
  [[nodiscard]] const Addr& RemoteAddr() const { return remote_; }
  // The socket that the accepted connection will have: equal to its
  // Conn::ID(), so that a decision taken here can be found again.
  [[nodiscard]] int ID() const { return socket_; }
  // Sets the passphrase that the caller must encrypt with. A caller that
  // does not encrypt, or encrypts with another passphrase, is then refused
  // by libsrt itself (rejection reasons 1011 and 1010 of the SRT handshake);
  // a caller that encrypts while no passphrase is set is refused as well.
  // Fails when libsrt does not take the passphrase (10 to 79 bytes).
  [[nodiscard]] common::Status SetPassphrase(std::string_view passphrase);

  ConnRequest(int socket, std::string stream_id, Addr remote)
      : socket_(socket), stream_id_(std::move(stream_id)), remote_(std::move(remote)) {}

 private:
  int socket_;
  std::string stream_id_;
  Addr remote_;
};

// Decides on one connection request. Runs on libsrt's receiving thread
// while the handshake waits, so it must decide from what it has, never wait
// (no I/O, no lock held for long): every other connection on the same UDP
// port stalls meanwhile. An exception refuses the request with
// RejectReasonPeer.
using ConnRequestHook = std::function<int(ConnRequest&)>;

class Conn final : public common::Reader, public common::Writer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads the next bytes: the rest of a packet, or the next packet (at most
  // buf.size() bytes of it; the rest comes with the next calls). Fails with
  // common::ErrEOF once the peer has closed or the connection broke (peer
  // idle time-out included), ErrDeadlineExceeded, or ErrClosed. Blocks.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Sends all of data, in packets of at most PayloadSize bytes. Fails with
  // ErrBroken, ErrDeadlineExceeded (some packets may have been sent) or
  // ErrClosed. Blocks while the send buffer is full.
  [[nodiscard]] common::Status Write(common::ByteView data) override;

  // The same for tasks. `buf` and `data` stay alive until the call ends.
  [[nodiscard]] common::Task<common::Result<size_t>> AsyncRead(std::span<uint8_t> buf);
  [[nodiscard]] common::Task<common::Status> AsyncWrite(common::ByteView data);

  // Deadlines of the reads and writes that follow and of those waiting now;
  // TimePoint{} means none. Any thread.
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  void SetDeadline(TimePoint t);

  // Closes the connection at once (unsent data is dropped) and ends the
  // reads and writes that wait. Any thread; idempotent.
  void Close();

  // Waits until the peer has had what was written: the send buffer empty
  // (every packet acknowledged), then the peer's latency passed, for the
  // peer holds each packet that long before it hands it on, and drops what
  // it holds when the connection breaks. Ends early at `deadline`, on
  // Close, or once the connection broke. For a sender that is about to
  // close after its last write.
  [[nodiscard]] common::Task<void> AsyncFlush(TimePoint deadline);

  // Any thread: whether a read or write waits for the socket (tests).
  [[nodiscard]] bool Waiting() const;

  [[nodiscard]] const Addr& RemoteAddr() const { return remote_; }
  [[nodiscard]] const Addr& LocalAddr() const { return local_; }
  // The libsrt socket (ConnRequest::ID of the request it was accepted from).
  [[nodiscard]] int ID() const { return socket_; }
  // The stream id of the handshake (what the caller sent).
  [[nodiscard]] const std::string& StreamID() const { return stream_id_; }
  // The largest payload of one packet that this side sends.
  [[nodiscard]] size_t PayloadSize() const { return payload_size_; }

  // The connection's statistics now; after Close, those of the moment it
  // was closed. Counters libsrt 1.5 does not keep: key-material packets (0),
  // bytes of retransmitted and of belated packets received (estimated from
  // the packet counts and the average received packet size); loss rates are
  // derived: lost / (sent) and lost / (received + lost), in percent. Any
  // thread.
  [[nodiscard]] Statistics Stats() const;

  // Takes a connected libsrt socket (module use only). `dialed` is the
  // address a caller dialed: libsrt does not tell the peer's address of a
  // socket that connected without blocking.
  Conn(std::shared_ptr<detail::Library> lib, int socket, const Addr* dialed = nullptr);

 private:
  [[nodiscard]] TimePoint ReadDeadline() const;
  [[nodiscard]] TimePoint WriteDeadline() const;

  std::shared_ptr<detail::Library> lib_;
  const int socket_;
  std::shared_ptr<detail::Events> events_;
  Addr remote_;
  Addr local_;
  std::string stream_id_;
  size_t payload_size_ = 0;
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<int64_t> write_deadline_{0};
  std::atomic<bool> closed_{false};

  // The packet being handed out (reader only).
  std::vector<uint8_t> packet_;
  size_t packet_pos_ = 0;
  size_t packet_len_ = 0;

  mutable std::mutex stats_mutex_;
  mutable Statistics last_stats_;
  bool stats_final_ = false;
};

class Listener {
 public:
  // Listens on `address` ("host:port"; ":port" listens on every IPv4 and
  // IPv6 address) with the validated `config`. The UDP socket is opened
  // here: when `udp_read_buffer_size` is not 0 its receive buffer is set to
  // that size first. Every connection request goes through `hook`. Fails
  // with "listen: invalid config: %w", "listen: invalid address: %w", the
  // receive buffer's error ("unable to set UDP read buffer size to %d, got
  // %d, check that the operating system allows that") or "listen: %w" (the
  // port in use, say); nothing stays open then.
  [[nodiscard]] static common::Result<std::unique_ptr<Listener>> Listen(std::string_view address, Config config,
                                                                        ConnRequestHook hook,
                                                                        int udp_read_buffer_size = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next accepted connection. Fails with ErrClosed once the listener is
  // closed. Blocks.
  [[nodiscard]] common::Result<std::unique_ptr<Conn>> Accept();
  [[nodiscard]] common::Task<common::Result<std::unique_ptr<Conn>>> AsyncAccept();

  // Stops listening and ends a waiting Accept. When it returns the hook is
  // not running and will not run again. Any thread; idempotent.
  void Close();

  // Any thread: whether an Accept waits for a connection (tests).
  [[nodiscard]] bool Waiting() const;

  // The bound address (the port chosen by the system for port 0).
  [[nodiscard]] const Addr& LocalAddr() const { return local_; }

  Listener(std::shared_ptr<detail::Library> lib, int socket, std::shared_ptr<detail::ListenerState> state);

 private:
  // The accept thread: blocks in libsrt's accept (which waits without
  // waking up, unlike a wait on libsrt's epoll) and queues what it takes.
  void AcceptLoop();

  std::shared_ptr<detail::Library> lib_;
  const int socket_;
  std::shared_ptr<detail::ListenerState> state_;
  std::shared_ptr<detail::Events> events_;
  std::shared_ptr<detail::AcceptQueue> queue_;
  Addr local_;
  std::atomic<bool> closed_{false};
  std::thread thread_;  // last: started once the rest exists
};

// A caller. `Dial` may be cancelled from another thread with `Cancel`.
class Dialer {
 public:
  // Connects to `address` ("host:port") with the validated `config` (its
  // stream id among the rest). Fails with "dial: invalid config: %w",
  // "dial: invalid address: %w", ErrConnectionTimeout when nobody answers
  // within the connection time-out, ErrRejected (with the reason) when the
  // listener refuses, or ErrCancelled. Blocks.
  [[nodiscard]] common::Result<std::unique_ptr<Conn>> Dial(std::string_view address, Config config);

  // Ends a Dial in progress, and any later one, with ErrCancelled. Any
  // thread.
  void Cancel();

  // Any thread: whether a Dial has sent its request and waits for the
  // answer (tests).
  [[nodiscard]] bool Waiting();

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<detail::Events> dialing_;
};

// Dial for tasks: the same results; cancelling the task ends the dial at
// once (the wait ends with operation_aborted, and the socket is closed).
[[nodiscard]] common::Task<common::Result<std::unique_ptr<Conn>>> AsyncDial(std::string address, Config config);

}  // namespace velm::protocols::srt
