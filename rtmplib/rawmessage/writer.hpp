// The chunk writer: splits RTMP messages into chunks with the most compact
// header.
//
// An engine without socket: `Write` appends the chunks of a message to the
// writer's output as header bytes and slices of the message body (the body
// is never copied), and the connection takes the output for one gathered
// write of everything queued:
//
//   rawmessage::Writer w;
//   w.Initialize();
//   w.Write(msg);                      // from any task
//   auto out = w.TakeOutput();         // the connection's flushing task
//   socket.write(out.Segments...);
//
// Header choice per chunk stream: type 0 for its first message, a new
// message stream or a timestamp that goes back; type 2 when type and length
// repeat; type 3 when the delta repeats too; type 1 otherwise. Type-3 chunks
// carry in their extended field the timestamp or delta of their chunk
// stream's last header that had one, as common peers expect.
//
// Every operation holds the writer's lock, so that the chunks of two
// messages never interleave.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/rawmessage/chunk_streams.hpp"
#include "rtmplib/rawmessage/message.hpp"

namespace marvoth::rawmessage {

// A message split into chunks once, for every connection that sends it
// with the same chunk size: a type-0 header on its first chunk (timestamp
// and message stream id in full, so that it reads the same whatever the
// connection sent before), type-3 headers on the others. The players of a
// stream share one per frame; each connection then only queues references
// to it.
struct Prepared {
  // The message itself: keeps Head and Body alive, and is written the usual
  // way by a connection with another chunk size.
  Message Raw;
  uint32_t ChunkSize = 0;
  // The header bytes and the views of the chunks (headers and slices of
  // Raw's Head and Body), in order.
  common::Bytes Headers;
  std::vector<common::ByteView> Views;
  size_t Size = 0;  // total bytes of the views
};

// The chunks of `msg` (chunk stream id between 2 and 63) at `chunkSize`
// (0 taken as 1).
[[nodiscard]] std::shared_ptr<const Prepared> Prepare(Message msg, uint32_t chunkSize);

// Bytes ready to be sent, in order: views of bytes that Owned and Held keep
// alive.
struct Output {
  std::vector<common::ByteView> Segments;
  std::vector<common::SharedBytes> Owned;
  std::vector<std::shared_ptr<const Prepared>> Held;
  size_t Size = 0;  // total bytes of the segments

  [[nodiscard]] bool Empty() const { return Segments.empty(); }
  // The segments joined (for tests and for ciphers, which need one buffer).
  [[nodiscard]] common::Bytes Join() const;
  // Lets the bytes go, and the room of the lists: a connection between
  // two writes keeps none.
  void Clear();
};

class Writer {
 public:
  // The sent-byte count of the connection and whether to refuse sending
  // while the peer's acknowledgements lag more than 1.5 windows; set before
  // Initialize.
  const bytecounter::Writer* BCW = nullptr;
  bool CheckAcknowledge = false;

  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Resets to the starting state: chunk size 128, no window, no chunk
  // streams, nothing queued.
  void Initialize();

  // Queues the chunks of msg, whose chunk stream id must lie between 2 and
  // 63. Fails with "no acknowledge received within window" (only with
  // CheckAcknowledge); nothing is queued then.
  [[nodiscard]] common::Status Write(const Message& msg);
  // Queues a prepared message by reference, as if written with a type-0
  // header (the chunk stream's state follows). Written the usual way when
  // it was prepared for another chunk size than the current one. Fails as
  // Write.
  [[nodiscard]] common::Status Write(std::shared_ptr<const Prepared> p);

  // The queued output, which is then empty.
  Output TakeOutput();
  // The same into `into`, which is cleared first.
  void TakeOutput(Output& into);
  // Bytes queued and not taken yet.
  [[nodiscard]] size_t Queued() const;

  void SetChunkSize(uint32_t v);
  [[nodiscard]] uint32_t ChunkSize() const;
  void SetWindowAckSize(uint32_t v);
  void SetAcknowledgeValue(uint32_t v);

 private:
  struct ChunkStream {
    std::optional<uint32_t> lastMessageStreamID;
    uint8_t lastType = 0;
    uint32_t lastBodyLen = 0;
    std::optional<int64_t> lastTimestamp;       // ms
    std::optional<int64_t> lastTimestampDelta;  // ms
    bool hasExtendedTimestamp = false;
    uint32_t extendedValue = 0;  // of the last header that had the field
  };

  common::Status checkAcknowledge() const;

  mutable std::mutex mutex_;
  uint32_t chunkSize_ = 128;
  uint32_t windowAckSize_ = 0;
  uint32_t ackValue_ = 0;
  ChunkStreams<ChunkStream> streams_;
  Output out_;
};

}  // namespace marvoth::rawmessage
