// The chunk reader: reassembles RTMP messages from the chunks received.
//
// An engine without socket: the connection hands it whatever bytes arrived,
// and it consumes them, keeping partial headers and bodies, until a message
// completes or an acknowledgement falls due:
//
//   rawmessage::Reader r;
//   r.BCR = &counters.Reader;       // the connection adds what it reads there
//   r.Initialize();
//   while (!in.empty()) {
//     auto step = r.Read(in);       // error: the connection is to be closed
//     in = in.subspan(step->Consumed);
//     if (step->AckNeeded) send Acknowledge(*step->AckNeeded);
//     if (step->Msg) handle(*step->Msg);
//   }
//
// Chunks of up to 62 chunk streams (ids 2 to 63) interleave; each builds its
// own message. A body grows only with bytes that arrived, in one buffer per
// chunk stream (never sized from the announced length), and the bytes that
// unfinished messages hold together are capped at `maxUnfinishedSize`.
// Errors leave the reader unusable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/chunk/chunk.hpp"
#include "rtmplib/rawmessage/chunk_streams.hpp"
#include "rtmplib/rawmessage/message.hpp"

namespace marvoth::rawmessage {

// The most bytes that the bodies of unfinished messages of one connection
// may take together.
inline constexpr size_t maxUnfinishedSize = 16 * 1024 * 1024;

class Reader {
 public:
  // The received-byte count of the connection, which acknowledgements
  // report; set before Initialize. Without it no acknowledgement falls due.
  const bytecounter::Reader* BCR = nullptr;
  // The count at which the last acknowledgement fell due.
  uint32_t LastAckCount = 0;

  // Resets to the starting state: chunk size 128, no window, no chunk
  // streams.
  void Initialize();

  struct Step {
    // Bytes of the input taken.
    size_t Consumed = 0;
    // A message completed by these bytes.
    std::optional<Message> Msg;
    // An acknowledgement carrying this count is due.
    std::optional<uint32_t> AckNeeded;
  };

  // Consumes input until a message completes, an acknowledgement falls due
  // or the input is used up. Errors: "extended chunk stream IDs are not
  // supported (yet)", "received type 0 chunk but expected type 3 chunk",
  // "received type %d chunk without previous chunk", "received type %d chunk
  // but expected type 3 chunk", "body size (%d) exceeds maximum (%d)",
  // "unfinished messages hold more than %d bytes".
  [[nodiscard]] common::Result<Step> Read(common::ByteView in);

  // The chunk size of the reading direction, from the next chunk on. Fails
  // with "chunk size (%d) exceeds maximum (%d)" above 10,485,760 and with
  // "invalid chunk size (0)" for 0; the size then stays.
  [[nodiscard]] common::Status SetChunkSize(uint32_t v);
  // The acknowledgement window (0: no acknowledgements).
  void SetWindowAckSize(uint32_t v) { windowAckSize_ = v; }
  // Drops the partly received message of chunk stream id; ids outside 2 to
  // 63 and chunk streams not seen yet are ignored.
  void AbortChunkStream(uint32_t id);

  [[nodiscard]] uint32_t ChunkSize() const { return chunkSize_; }
  // The bytes held by unfinished messages now.
  [[nodiscard]] size_t UnfinishedSize() const { return unfinished_; }

 private:
  struct ChunkStream {
    bool seen = false;
    uint32_t curTimestamp = 0;
    bool curTimestampAvailable = false;
    uint32_t curTimestampDelta = 0;
    uint8_t curType = 0;
    uint32_t curMessageStreamID = 0;
    uint32_t curBodyLen = 0;
    uint32_t curBodyRecv = 0;
    common::Bytes body;
    bool hasExtendedTimestamp = false;
  };

  common::Status BeginChunk(ChunkStream& cs, uint8_t type, common::ByteView header);
  common::Status Append(ChunkStream& cs, common::ByteView payload);
  Message Complete(ChunkStream& cs, uint8_t id);
  std::optional<uint32_t> CheckAck();

  uint32_t chunkSize_ = 128;
  uint32_t windowAckSize_ = 0;
  ChunkStreams<ChunkStream> streams_;
  size_t unfinished_ = 0;  // capacity of the bodies in progress

  // Parsing position: a header being gathered, or the payload of a chunk.
  std::array<uint8_t, chunk::MaxHeaderSize> header_{};
  size_t headerLen_ = 0;
  uint8_t payloadStream_ = 0;    // chunk stream of the payload being read
  uint32_t payloadLeft_ = 0;     // bytes of that chunk's payload still to come
  bool inPayload_ = false;
};

}  // namespace marvoth::rawmessage
