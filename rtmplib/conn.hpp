// A message connection: what the track reader and writer speak over, served
// by the server connection, the client connection and the track reader's
// rewindable connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace marvoth {

class Conn {
 public:
  virtual ~Conn() = default;

  // Bytes received and sent on the socket so far, handshake included. Any
  // thread.
  [[nodiscard]] virtual uint64_t BytesReceived() const = 0;
  [[nodiscard]] virtual uint64_t BytesSent() const = 0;

  // The next message (acknowledgements applied, pings answered). One task at
  // a time, on the connection's strand.
  virtual common::Task<common::Result<message::Message>> Read() = 0;
  // Waits until a Read has something to work on, without reading (see
  // message::ReadWriter::WaitReadable); by default it returns at once.
  // One task at a time, on the connection's strand, not during a Read.
  virtual common::Task<common::Status> WaitReadable() { co_return common::Ok(); }
  // The same wait without a task of the caller's: `done` gets its outcome
  // on `ex` (the connection's strand), never from within the call; the
  // connection and what `done` holds must outlive the wait. By default
  // WaitReadable runs in a task on `ex`.
  virtual void StartWaitReadable(const boost::asio::any_io_executor& ex, std::function<void(common::Status)> done) {
    boost::asio::co_spawn(ex, waitPosted(), [done = std::move(done)](const std::exception_ptr& e, common::Status st) {
      done(e ? common::Status(common::Fail("terminated")) : std::move(st));
    });
  }
  // Whether read bytes are left for the next Read, which then starts on
  // them without waiting for the socket. On the connection's strand.
  [[nodiscard]] virtual bool Buffered() const { return false; }

  // Sends a message; returns once its bytes were handed to the socket. Any
  // task.
  virtual common::Task<common::Status> Write(message::Message m) = 0;

  // Queues a message without sending it; Flush sends the queued messages
  // in order, in one gathered write where the connection can (server and
  // client connections). By default they are kept here and written one by
  // one. Any task.
  virtual common::Status Queue(message::Message m) {
    std::lock_guard lock(queueMutex_);
    queued_.push_back(std::move(m));
    return common::Ok();
  }
  // Queues a message prepared for several connections (see
  // rawmessage::Prepare); by default as the record it holds.
  virtual common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p) {
    auto m = message::Unmarshal(p->Raw);
    if (!m) return common::Fail(m.error());
    return Queue(std::move(*m));
  }
  virtual common::Task<common::Status> Flush() {
    std::vector<message::Message> q;
    {
      std::lock_guard lock(queueMutex_);
      q.swap(queued_);
    }
    for (auto& m : q) {
      if (auto ok = co_await Write(std::move(m)); !ok) co_return ok;
    }
    co_return common::Ok();
  }
  // Sends the queued messages if the socket takes them all at once, without
  // waiting: true when it did, false when Flush is needed for them (or for
  // the rest of them: a part may have been written). On the connection's
  // strand. By default nothing is sent this way.
  virtual common::Result<bool> TryFlush() { return false; }

 private:
  common::Task<common::Status> waitPosted() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_return co_await WaitReadable();
  }

  std::mutex queueMutex_;
  std::vector<message::Message> queued_;
};

}  // namespace marvoth
