// The typed layer of an RTMP connection over its stream. `ReadWriter` runs
// the reading engine (reader.hpp) and the writing engine (writer.hpp) over
// the connection's stream: it sends acknowledgements when due, records the
// peer's acknowledgements, answers pings itself, and writes the queued
// records in gathered writes.
//
//   message::ReadWriter rw(stream, counters, /*checkAcknowledge=*/false);
//   auto m = co_await rw.Read();          // every accepted record
//   co_await rw.Write(message::SetChunkSize{65536});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/message/reader.hpp"
#include "rtmplib/message/writer.hpp"
#include "rtmplib/netconn/stream.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace marvoth::message {

class ReadWriter {
 public:
  // `rw` is the connection's stream (the counting layer, or the cipher over
  // it) and `counters` the counting layer's; both outlive the read-writer.
  ReadWriter(netconn::Stream& rw, bytecounter::ReadWriter& counters, bool checkAcknowledge);
  ReadWriter(const ReadWriter&) = delete;
  ReadWriter& operator=(const ReadWriter&) = delete;

  // The next record. Called by one task at a time, on the stream's executor.
  // An acknowledgement due and the answer to a ping are written before it
  // returns; their write errors are returned instead.
  common::Task<common::Result<Message>> Read();
  // Waits, before a Read, until the stream has something to read (at once
  // while read bytes are left). A small read buffer is let go meanwhile
  // (the next Read takes a new one): a player, which sends a few small
  // messages in a long connection, keeps neither buffer nor read in
  // progress between them. Errors: the stream's.
  common::Task<common::Status> WaitReadable();
  // The same wait without a task: `done` gets its outcome on the stream's
  // executor, never from within the call.
  void StartWaitReadable(std::function<void(common::Status)> done);
  // Whether read bytes are left: the next Read starts on them without
  // waiting for the stream. On the stream's executor.
  [[nodiscard]] bool Buffered() const { return pos_ < end_; }

  // Sends a record and returns once its bytes were handed to the socket.
  // Any task; records go out whole and in the order of their calls, the
  // records queued meanwhile in one gathered write.
  common::Task<common::Status> Write(Message m);

  // Queues a record without sending it; Flush (or a later Write) sends it
  // with everything queued meanwhile, in one gathered write. Any task.
  common::Status Queue(const Message& m);
  // The same with a message prepared for several connections: queued by
  // reference when the chunk size matches.
  common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p);
  // Sends every record queued so far; returns once their bytes were handed
  // to the socket.
  common::Task<common::Status> Flush();
  // Sends every record queued so far if the stream takes them at once,
  // without waiting: true when it did; false when something is left for
  // Flush (nothing was written, or a part, whose rest Flush sends first),
  // also while another task is writing. On the stream's executor. Errors:
  // an earlier write's failure.
  [[nodiscard]] common::Result<bool> TryFlush();

 private:
  // Writes an answer of Read (an acknowledgement, a pong); a plain
  // function, so that the record is built here and the reading task (which
  // a player keeps for its whole connection) has no room for it.
  template <typename M>
  common::Task<common::Status> WriteAnswer(M m);
  // Before a wait with nothing left to read: a small read buffer goes.
  void LetSmallBufferGo();
  // Flushes up to `seq` on the stream's executor (in place when the caller
  // runs there).
  common::Task<common::Status> FlushOn(uint64_t seq);
  common::Task<common::Status> FlushUntil(uint64_t seq);

  netconn::Stream& rw_;
  Reader reader_;
  Writer writer_;
  // The read buffer: small for peers that send only commands and control
  // messages (players), doubled up to readBufferSize each time a read
  // fills it (publishers), back to its first size once, the first time
  // the reads have become small again; none while WaitReadable waits with
  // a small one empty.
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  bool shrunk_ = false;
  size_t pos_ = 0;
  size_t end_ = 0;

  std::mutex mutex_;  // queued_ and the order of writer_'s output
  uint64_t queued_ = 0;
  // On the stream's executor only.
  uint64_t flushed_ = 0;
  bool writing_ = false;
  // The output being written (emptied after each write: no payload stays
  // referenced, no room kept).
  rawmessage::Output out_;
  // out_ was begun by TryFlush: its first outSent_ bytes are written, and
  // it holds the records up to outUpto_.
  bool outLeft_ = false;
  size_t outSent_ = 0;
  uint64_t outUpto_ = 0;
  std::optional<common::Error> failure_;
  // Cancelled after each write: wakes the waiting writers. Made when a
  // writer first waits (most connections never have two writers at once).
  std::unique_ptr<boost::asio::steady_timer> written_;
};

// Sizes of the read buffer of a connection: at first, and at most.
inline constexpr size_t initialReadBufferSize = 256;
inline constexpr size_t readBufferSize = 32 * 1024;

}  // namespace marvoth::message
