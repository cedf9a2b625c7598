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
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/rawmessage/chunk_streams.hpp"
#include "rtmplib/rawmessage/message.hpp"

namespace marvoth::rawmessage {

// Bytes ready to be sent, in order.
struct Output {
  std::vector<common::SharedBytes> Segments;
  size_t Size = 0;  // total bytes of the segments

  [[nodiscard]] bool Empty() const { return Segments.empty(); }
  // The segments joined (for tests and for ciphers, which need one buffer).
  [[nodiscard]] common::Bytes Join() const;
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

  // The queued output, which is then empty.
  Output TakeOutput();
  // The same into `into`, whose segments must have been cleared: its room
  // is kept for the next output, so that a connection flushing again and
  // again reuses two lists of segments.
  void TakeOutput(Output& into);
  // Bytes queued and not taken yet.
  [[nodiscard]] size_t Queued() const;

  void SetChunkSize(uint32_t v);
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

  mutable std::mutex mutex_;
  uint32_t chunkSize_ = 128;
  uint32_t windowAckSize_ = 0;
  uint32_t ackValue_ = 0;
  ChunkStreams<ChunkStream> streams_;
  Output out_;
};

}  // namespace marvoth::rawmessage
