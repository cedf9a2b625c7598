// An RTSP connection over a network stream, for coroutines: the reading
// side turns the bytes of the stream into requests, responses and
// interleaved frames with the incremental parsers of `base`; the writing side
// writes whole messages, one after the other, from any task.
//
// The server's connections and the client use it the same way:
//
//   auto sc = conn::SocketConn::New(std::move(net_conn), strand, write_timeout);
//   sc->SetReadDeadline(std::chrono::steady_clock::now() + idle_timeout);
//   auto m = co_await sc->Read();                 // on the strand
//   if (auto* req = std::get_if<base::Request>(&*m)) {
//     auto ok = co_await sc->WriteResponse(res);  // any task
//   }
//   sc->Close();
//
// Reads run one at a time on the connection's strand, and so does Close.
// Writes may come from any task at the same time: each message (or gathered
// run of frames) goes out whole, in the order the writes were asked for, so
// messages never interleave. The writes queued while one is in flight go
// out together with the next gathered write of the stream; `Send` queues one
// from the strand without a task, and `SendNow` writes it at once when the
// socket takes it (no completion to wait for), from any thread, under the
// connection's send lock: a stream's fan-out writes its readers'
// interleaved media from the thread it runs on, without a hop to each
// connection's strand. Every write has the deadline WriteTimeout; a
// read has the deadline last set with SetReadDeadline. One timer serves
// both: when a deadline passes while its operation is pending, the
// connection is closed and that operation fails with ErrTimeout (the other
// one with ErrClosed).
//
// The read buffer starts small and doubles (up to 64 KiB) each time a read
// fills it, so an idle player's connection costs a few hundred bytes while a
// publisher's reads take a video frame's packets at once; the parsers copy what they keep, so the
// buffer may move between reads.
//
// A stream that wraps another only for its start (NetConn::Unwrap) is
// replaced by what it wraps after the read that finished its work, so
// that later reads and writes pass one layer less.
//
// The bytes read and written are counted in atomic counters that any task
// may read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/base/interleaved_frame.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/conn/conn.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace rivelka::conn {

// A read or write whose deadline passed.
inline constexpr common::ErrorKind ErrTimeout{"i/o timeout"};

class SocketConn : public std::enable_shared_from_this<SocketConn> {
 public:
  using Clock = std::chrono::steady_clock;

  // The connection reads on `strand`; every write has `write_timeout` (none
  // when zero).
  [[nodiscard]] static std::shared_ptr<SocketConn> New(std::unique_ptr<NetConn> nc, common::Strand strand,
                                                       std::chrono::nanoseconds write_timeout);
  ~SocketConn();
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  [[nodiscard]] const common::Strand& GetStrand() const noexcept { return strand_; }

  // Reading, on the strand. The next message of any kind: a request, a
  // response, or the connection's own frame record (valid until the next
  // read; its payload is a new buffer each time and may be moved out).
  // Stray bytes between messages are skipped as conn::Conn does. Errors:
  // the parsers', ErrEOF, ErrClosed, ErrTimeout, or the stream's own.
  [[nodiscard]] common::Task<common::Result<Message>> Read();
  // Waits until the next message has begun to arrive (at least two of its
  // bytes are buffered), so that Read after it runs mostly without waiting:
  // a task that spends its life waiting for rare messages then waits in a
  // small frame instead of Read's. On the strand; errors as Read's.
  [[nodiscard]] common::Task<common::Status> WaitMessage();
  // The next message, without waiting, when it is an interleaved frame that
  // the buffer holds whole (the same record Read returns); null otherwise
  // (another message, stray bytes or a frame not whole yet: Read takes it).
  // On the strand.
  [[nodiscard]] base::InterleavedFrame* ReadBufferedFrame();
  // Reads once more into the buffer without a task (at least one byte, as
  // the stream gives them), for a reader that parks between messages
  // rather than wait in a task: `done` runs on the strand with the outcome
  // (never from within the call; errors as Read's). The connection stays
  // alive until then. On the strand; not while another read is pending.
  void StartFill(std::function<void(common::Status)> done);
  // The bytes buffered and not read yet. On the strand.
  [[nodiscard]] size_t Buffered() const noexcept { return end_ - start_; }
  // Whether the buffer holds the beginning of an interleaved frame that
  // more bytes will complete (one the buffer can hold whole). On the strand.
  [[nodiscard]] bool FrameBegun() const noexcept;
  [[nodiscard]] common::Task<common::Result<base::Request>> ReadRequest();
  [[nodiscard]] common::Task<common::Result<base::Response>> ReadResponse();
  [[nodiscard]] common::Task<common::Result<base::InterleavedFrame*>> ReadInterleavedFrame();

  // The deadline of the reads that follow (none: no deadline). On the strand.
  void SetReadDeadline(std::optional<Clock::time_point> deadline);

  // Writing, from any task. Writing a message with a body sets its
  // "Content-Length".
  [[nodiscard]] common::Task<common::Status> WriteRequest(base::Request& req);
  [[nodiscard]] common::Task<common::Status> WriteResponse(base::Response& res);
  // Writes the buffers as one gathered write; the caller keeps them alive
  // until the write completes.
  [[nodiscard]] common::Task<common::Status> Write(std::span<const common::ByteView> bufs);
  // The same without a task, on the strand: queues the buffers behind the
  // writes asked for before; `done` runs on the strand with the outcome
  // (never from within the call). False, without calling `done`, when the
  // connection is closed. The caller keeps the buffers and what `done`
  // refers to alive until then.
  [[nodiscard]] bool Send(std::span<const common::ByteView> bufs, std::function<void(common::Status)> done);
  enum class SendOutcome { Sent, Queued, Closed };
  // As Send, from any thread, but when nothing else is queued or in flight
  // the stream is first given the buffers at once, without waiting, under
  // the send lock: Sent when it took them all (`done` is dropped, never
  // called); otherwise what is left is queued as Send does, and its write
  // starts on the strand (Queued: `done` runs later, on the strand, with no
  // lock of the connection held). Closed, without calling `done`, when the
  // connection is closed. Only one thread at a time may call it for the
  // same writer (the caller's own lock), so that its writes keep their
  // order.
  [[nodiscard]] SendOutcome SendNow(std::span<const common::ByteView> bufs, std::function<void(common::Status)> done);

  // Prefetches the lines SendNow reads, for a caller that sends on many
  // connections in turn; any thread.
  void PrefetchSendNow() const noexcept {
    __builtin_prefetch(this);
    __builtin_prefetch(&send_mutex_);
    __builtin_prefetch(&writing_);
  }

  // Closes the stream: pending and later operations fail with ErrClosed.
  // Any thread; idempotent.
  void Close();

  [[nodiscard]] TCPEndpoint RemoteAddr() const noexcept { return remote_; }
  [[nodiscard]] TCPEndpoint LocalAddr() const noexcept { return local_; }
  [[nodiscard]] uint64_t BytesReceived() const noexcept { return received_.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t BytesSent() const noexcept { return sent_.load(std::memory_order_relaxed); }

 private:
  struct PendingWrite {
    std::span<const common::ByteView> bufs;
    std::function<void(common::Status)> complete;
  };

  SocketConn(std::unique_ptr<NetConn> nc, common::Strand strand, std::chrono::nanoseconds write_timeout);

  // Parses one message with `p`, reading more bytes as needed.
  template <typename P>
  common::Task<common::Status> RunParser(P& p);
  // Reads more bytes into the buffer.
  common::Task<common::Status> Fill();
  // Fill's start (the room to read into; a failure ends it) and its end,
  // with the read's outcome.
  [[nodiscard]] common::Status PrepareFill(size_t& room);
  [[nodiscard]] common::Status Filled(const common::Result<size_t>& n, size_t room);
  common::Error ReadError(const common::Error& e) const;

  // On the strand.
  void Enqueue(PendingWrite w);
  // On the strand, the send lock held.
  void StartWrites();
  // On the strand: starts the writes that SendNow queued from another
  // thread.
  void StartQueued();
  void Written(common::Status ok);
  void CloseOnStrand();
  void ArmTimer();
  void WaitTimer();
  void TimerFired();

  std::unique_ptr<NetConn> nc_;
  common::Strand strand_;
  std::chrono::nanoseconds write_timeout_;
  TCPEndpoint remote_;
  TCPEndpoint local_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> sent_{0};

  // Reading (strand).
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  bool grow_ = false;  // the last read filled the buffer
  bool unwrap_ = true;  // the stream may still hand over what it wraps
  base::InterleavedFrameParser frame_;

  // The send lock: guards closed_ (set on the strand, read by SendNow),
  // writing_, writes_, rest_ and nc_ (replaced on the strand, written by
  // SendNow). It is never held while a write's `done` runs.
  std::mutex send_mutex_;

  // Strand state (but for what the send lock guards).
  bool closed_ = false;
  bool watching_ = false;
  bool reading_ = false;
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;  // of the write in flight
  std::vector<PendingWrite> writes_;
  std::vector<PendingWrite> batch_;    // the writes in flight (write loop)
  std::vector<common::ByteView> all_;  // their buffers, gathered
  std::vector<common::ByteView> rest_;  // what SendNow's stream did not take
  size_t batch_bytes_ = 0;
  bool writing_ = false;
  std::shared_ptr<SocketConn> writing_self_;  // while the stream writes
  boost::asio::steady_timer timer_;
};

}  // namespace rivelka::conn
