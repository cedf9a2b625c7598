#include "rtmplib/rawmessage/reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace marvoth::rawmessage {

namespace {

// Smallest growth of a body buffer, so that a message arriving in small
// reads does not move its bytes at every read.
constexpr size_t minBodyGrowth = 4096;

}  // namespace

void Reader::Initialize() {
  chunkSize_ = 128;
  windowAckSize_ = 0;
  streams_.Clear();
  unfinished_ = 0;
  headerLen_ = 0;
  inPayload_ = false;
  payloadLeft_ = 0;
}

common::Status Reader::SetChunkSize(uint32_t v) {
  if (v > maxBodySize) return common::Fail(common::Sprintf("chunk size (%d) exceeds maximum (%d)", v, maxBodySize));
  // A chunk size of 0 would never complete a message with a body, while
  // every chunk added to its chunk stream's state.
  if (v == 0) return common::Fail("invalid chunk size (0)");
  chunkSize_ = v;
  return common::Ok();
}

void Reader::AbortChunkStream(uint32_t id) {
  if (id < 2 || id > 63) return;
  auto* found = streams_.Find(static_cast<uint8_t>(id));
  if (found == nullptr) return;
  auto& cs = *found;
  if (!cs.seen || cs.curBodyRecv == 0) return;
  // Aborts arrive as messages, so the reader stands between chunks; a chunk
  // whose payload is still being read is left to finish.
  if (inPayload_ && payloadStream_ == id) return;
  unfinished_ -= cs.body.capacity();
  cs.body = common::Bytes{};
  cs.curBodyRecv = 0;
  cs.curBodyLen = 0;
}

common::Status Reader::BeginChunk(ChunkStream& cs, uint8_t type, common::ByteView header) {
  const auto checkLen = [](uint32_t len) -> common::Status {
    if (len > maxBodySize) {
      return common::Fail(common::Sprintf("body size (%d) exceeds maximum (%d)", len, maxBodySize));
    }
    return common::Ok();
  };
  switch (type) {
    case 0: {
      chunk::Chunk0 c;
      c.UnmarshalHeader(header);
      if (auto ok = checkLen(c.BodyLen); !ok) return ok;
      cs.curMessageStreamID = c.MessageStreamID;
      cs.curType = c.Type;
      cs.curTimestamp = c.Timestamp;
      cs.curTimestampAvailable = true;
      cs.curTimestampDelta = 0;
      cs.curBodyLen = c.BodyLen;
      cs.hasExtendedTimestamp = c.Timestamp >= chunk::ExtendedTimestampMarker;
      break;
    }
    case 1: {
      chunk::Chunk1 c;
      c.UnmarshalHeader(header);
      if (auto ok = checkLen(c.BodyLen); !ok) return ok;
      cs.curTimestamp += c.TimestampDelta;  // modulo 2^32
      cs.curTimestampDelta = c.TimestampDelta;
      cs.curType = c.Type;
      cs.curBodyLen = c.BodyLen;
      cs.hasExtendedTimestamp = c.TimestampDelta >= chunk::ExtendedTimestampMarker;
      break;
    }
    case 2: {
      chunk::Chunk2 c;
      c.UnmarshalHeader(header);
      cs.curTimestamp += c.TimestampDelta;
      cs.curTimestampDelta = c.TimestampDelta;
      cs.hasExtendedTimestamp = c.TimestampDelta >= chunk::ExtendedTimestampMarker;
      break;
    }
    default:
      // Type 3: the extended field, when present, is skipped. A type-3
      // chunk that starts a message repeats the last delta.
      if (cs.curBodyRecv == 0) cs.curTimestamp += cs.curTimestampDelta;
      break;
  }
  payloadLeft_ = std::min(chunkSize_, cs.curBodyLen - cs.curBodyRecv);
  return common::Ok();
}

common::Status Reader::Append(ChunkStream& cs, common::ByteView payload) {
  if (payload.empty()) return common::Ok();
  const size_t needed = cs.body.size() + payload.size();
  const size_t cap = cs.body.capacity();
  if (needed > cap) {
    const size_t grown = std::min<size_t>(cs.curBodyLen, std::max({needed, 2 * cap, minBodyGrowth}));
    if (unfinished_ - cap + grown > maxUnfinishedSize) {
      return common::Fail(common::Sprintf("unfinished messages hold more than %d bytes", maxUnfinishedSize));
    }
    cs.body.reserve(grown);
    unfinished_ = unfinished_ - cap + cs.body.capacity();
  }
  cs.body.insert(cs.body.end(), payload.begin(), payload.end());
  cs.curBodyRecv += static_cast<uint32_t>(payload.size());
  return common::Ok();
}

Message Reader::Complete(ChunkStream& cs, uint8_t id) {
  Message m;
  m.ChunkStreamID = id;
  m.Timestamp = std::chrono::milliseconds(cs.curTimestamp);
  m.Type = cs.curType;
  m.MessageStreamID = cs.curMessageStreamID;
  unfinished_ -= cs.body.capacity();
  m.Body = common::SharedBytes(std::move(cs.body));
  cs.body = common::Bytes{};
  cs.curBodyRecv = 0;
  return m;
}

std::optional<uint32_t> Reader::CheckAck() {
  if (windowAckSize_ == 0 || BCR == nullptr) return std::nullopt;
  const auto count = static_cast<uint32_t>(BCR->Count());
  if (static_cast<uint32_t>(count - LastAckCount) <= windowAckSize_) return std::nullopt;
  // One window at a time, not up to the count: after a burst one
  // acknowledgement follows per chunk until the count is caught up.
  LastAckCount += windowAckSize_;
  return count;
}

common::Result<Reader::Step> Reader::Read(common::ByteView in) {
  Step st;
  size_t pos = 0;
  while (true) {
    if (!inPayload_) {
      if (pos == in.size()) break;
      if (headerLen_ == 0) {
        const uint8_t first = in[pos];
        const uint8_t id = chunk::ChunkStreamIDOf(first);
        if (id < 2) return common::Fail("extended chunk stream IDs are not supported (yet)");
        const uint8_t type = chunk::HeaderType(first);
        static const ChunkStream unused{};
        const ChunkStream* found = streams_.Find(id);
        const auto& cs = found != nullptr ? *found : unused;
        const bool inProgress = cs.curBodyRecv != 0;
        if (type == 0 && inProgress) return common::Fail("received type 0 chunk but expected type 3 chunk");
        if (type == 1 || type == 2) {
          if (!cs.curTimestampAvailable) {
            return common::Fail(common::Sprintf("received type %d chunk without previous chunk", type));
          }
          if (inProgress) return common::Fail(common::Sprintf("received type %d chunk but expected type 3 chunk", type));
        }
        if (type == 3 && !inProgress && !cs.curTimestampAvailable) {
          return common::Fail("received type 3 chunk without previous chunk");
        }
      }
      // Gather the header: its first byte, then its first 4 bytes, tell its
      // size.
      const uint8_t id = chunk::ChunkStreamIDOf(headerLen_ > 0 ? header_[0] : in[pos]);
      auto& cs = streams_[id];
      bool complete = false;
      size_t need = 1;
      while (true) {
        if (headerLen_ > 0) {
          const auto size = chunk::HeaderSize({header_.data(), headerLen_}, cs.hasExtendedTimestamp);
          need = size ? *size : 4;
          if (size && headerLen_ == *size) {
            complete = true;
            break;
          }
        }
        const size_t take = std::min(need - headerLen_, in.size() - pos);
        if (take == 0) break;
        std::memcpy(header_.data() + headerLen_, in.data() + pos, take);
        headerLen_ += take;
        pos += take;
      }
      if (!complete) break;  // more bytes are needed
      const uint8_t type = chunk::HeaderType(header_[0]);
      const common::ByteView header(header_.data(), need);
      headerLen_ = 0;
      cs.seen = true;
      if (auto ok = BeginChunk(cs, type, header); !ok) return common::Fail(ok.error());
      payloadStream_ = id;
      inPayload_ = true;
    }

    auto& cs = streams_[payloadStream_];
    const size_t take = std::min<size_t>(payloadLeft_, in.size() - pos);
    if (auto ok = Append(cs, in.subspan(pos, take)); !ok) return common::Fail(ok.error());
    pos += take;
    payloadLeft_ -= static_cast<uint32_t>(take);
    if (payloadLeft_ > 0) break;  // the input is used up

    inPayload_ = false;
    if (cs.curBodyRecv == cs.curBodyLen) st.Msg = Complete(cs, payloadStream_);
    st.AckNeeded = CheckAck();
    if (st.Msg || st.AckNeeded) break;
  }
  st.Consumed = pos;
  return st;
}

}  // namespace marvoth::rawmessage
