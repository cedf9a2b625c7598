// The byte streams that RTMP connections run over: an accepted or dialled
// TCP socket, the same with TLS, or an in-memory pipe in tests.
//
// A stream belongs to its connection, whose tasks run on one strand: one task
// reads while another writes, and the two directions are independent.
//
//   auto n = co_await stream.ReadSome(buf);        // at least 1 byte, or an error
//   auto ok = co_await stream.WriteAll(segments);  // every byte, in order
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace marvoth::netconn {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Stream() = default;

  // Prepares a dialled stream before its first read or write (a TLS
  // stream runs its handshake here). Ending the stream (Close) ends it.
  virtual common::Task<common::Status> Start() { co_return common::Ok(); }

  // Deadlines of later reads and writes (nothing: none); an operation still
  // running when its deadline passes fails with "i/o timeout". Streams
  // without deadlines (pipes, the library's TLS stream) ignore them. On the
  // stream's strand.
  virtual void SetReadDeadline(std::optional<Clock::time_point> /*t*/) {}
  virtual void SetWriteDeadline(std::optional<Clock::time_point> /*t*/) {}

  // Reads at least one byte into buf, which is not empty. Errors:
  // common::ErrEOF once the peer closed its side, the socket's error, or
  // the end of a deadline or of the connection (Close).
  virtual common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;

  // Waits until a read would find something (bytes, the peer's end, an
  // error) without reading: a reader that waits long between few small
  // messages keeps no read in progress meanwhile. Returns at once where
  // the stream cannot tell (the default). Errors: those that a read
  // pending meanwhile would have given.
  virtual common::Task<common::Status> WaitReadable() { co_return common::Ok(); }
  // The same wait without a task: `done` gets WaitReadable's outcome on the
  // stream's executor, never from within the call; the stream and what
  // `done` holds must outlive the wait. By default WaitReadable runs in a
  // task of its own.
  virtual void StartWaitReadable(std::function<void(common::Status)> done);

  // Writes every byte of the buffers, in order, as one gathered write where
  // the stream allows it. The buffers stay alive until it completes.
  virtual common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) = 0;

  // Writes what the stream takes at once, in order, without waiting, and
  // returns how many bytes that was: 0 when it takes nothing now, on failure
  // (the next WriteAll reports it) and for streams that only write through
  // WriteAll (the default). Not while a WriteAll is pending; on the
  // stream's strand.
  [[nodiscard]] virtual size_t TryWrite(std::span<const common::ByteView> /*bufs*/) { return 0; }

  // Ends the stream: pending and later reads and writes fail. Idempotent.
  virtual void Close() = 0;

  // The executor (the connection's strand) on which reads and writes are
  // started.
  virtual boost::asio::any_io_executor GetExecutor() = 0;
};

// Reads exactly buf.size() bytes; a stream that ends before gives
// common::ErrUnexpectedEOF (ErrEOF when it ends before the first byte).
common::Task<common::Status> ReadFull(Stream& s, std::span<uint8_t> buf);

// Writes one buffer.
common::Task<common::Status> WriteOne(Stream& s, common::ByteView b);

}  // namespace marvoth::netconn
