#include "rtmplib/rawmessage/writer.hpp"

#include <algorithm>
#include <cstring>

#include "rtmplib/chunk/chunk.hpp"

namespace marvoth::rawmessage {

// Room taken at once by the lists of an output for prepared messages: a
// write of a few frames fits without growing them.
constexpr size_t firstSegments = 16;
constexpr size_t firstHeld = 8;

common::Bytes Output::Join() const {
  common::Bytes b;
  b.reserve(Size);
  for (const auto& s : Segments) b.insert(b.end(), s.begin(), s.end());
  return b;
}

void Output::Clear() {
  Segments = {};
  Owned = {};
  Held = {};
  Size = 0;
}

namespace {

int64_t Millis(const Message& msg) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(msg.Timestamp).count();
}

// Appends to `views` the payload of the chunk covering [off, off + n) of
// the message: the part of Head, then of Body, that it covers.
void PayloadViews(const Message& msg, size_t off, size_t n, std::vector<common::ByteView>& views) {
  const size_t head = msg.Head.size();
  if (off < head) {
    const size_t k = std::min(n, head - off);
    views.emplace_back(msg.Head.data() + off, k);
  }
  if (off + n > head) {
    const size_t from = off > head ? off - head : 0;
    views.emplace_back(msg.Body.data() + from, off + n - head - from);
  }
}

}  // namespace

std::shared_ptr<const Prepared> Prepare(Message msg, uint32_t chunkSize) {
  auto p = std::make_shared<Prepared>();
  p->ChunkSize = std::max<uint32_t>(chunkSize, 1);
  const auto bodyLen = static_cast<uint32_t>(msg.Size());
  const size_t chunks = bodyLen == 0 ? 1 : (bodyLen + p->ChunkSize - 1) / p->ChunkSize;
  const auto ts = static_cast<uint32_t>(Millis(msg));
  const uint8_t id = msg.ChunkStreamID & 0x3F;
  const bool ext = ts >= chunk::ExtendedTimestampMarker;

  p->Headers.resize(chunk::MaxHeaderSize * chunks);
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(chunks);
  size_t hpos = 0;
  const auto put = [&](auto&& c) {
    const size_t n = c.MarshalHeader(chunk::HeaderBuffer(p->Headers.data() + hpos, chunk::MaxHeaderSize));
    ranges.emplace_back(hpos, n);
    hpos += n;
  };
  put(chunk::Chunk0{id, ts, bodyLen, msg.Type, msg.MessageStreamID});
  for (size_t i = 1; i < chunks; ++i) put(chunk::Chunk3{id, ext ? std::optional<uint32_t>(ts) : std::nullopt});
  p->Headers.resize(hpos);

  p->Raw = std::move(msg);
  p->Views.reserve(2 * chunks + 1);
  size_t off = 0;
  for (size_t i = 0; i < chunks; ++i) {
    p->Views.emplace_back(p->Headers.data() + ranges[i].first, ranges[i].second);
    const size_t n = std::min<size_t>(p->ChunkSize, bodyLen - off);
    PayloadViews(p->Raw, off, n, p->Views);
    off += n;
  }
  p->Size = hpos + bodyLen;
  return p;
}

void Writer::Initialize() {
  std::lock_guard lock(mutex_);
  chunkSize_ = 128;
  windowAckSize_ = 0;
  ackValue_ = 0;
  streams_.Clear();
  out_ = Output{};
}

void Writer::SetChunkSize(uint32_t v) {
  std::lock_guard lock(mutex_);
  chunkSize_ = v;
}

void Writer::SetWindowAckSize(uint32_t v) {
  std::lock_guard lock(mutex_);
  windowAckSize_ = v;
}

void Writer::SetAcknowledgeValue(uint32_t v) {
  std::lock_guard lock(mutex_);
  ackValue_ = v;
}

Output Writer::TakeOutput() {
  std::lock_guard lock(mutex_);
  Output o = std::move(out_);
  out_ = Output{};
  return o;
}

void Writer::TakeOutput(Output& into) {
  into.Clear();
  std::lock_guard lock(mutex_);
  std::swap(into, out_);
}

uint32_t Writer::ChunkSize() const {
  std::lock_guard lock(mutex_);
  return chunkSize_;
}

size_t Writer::Queued() const {
  std::lock_guard lock(mutex_);
  return out_.Size;
}

common::Status Writer::checkAcknowledge() const {
  if (CheckAcknowledge && windowAckSize_ != 0 && BCW != nullptr) {
    const auto sent = static_cast<uint32_t>(BCW->Count() + out_.Size);
    if (static_cast<uint32_t>(sent - ackValue_) > (windowAckSize_ * 3) / 2) {
      return common::Fail("no acknowledge received within window");
    }
  }
  return common::Ok();
}

common::Status Writer::Write(std::shared_ptr<const Prepared> p) {
  std::unique_lock lock(mutex_);
  if (p->ChunkSize != std::max<uint32_t>(chunkSize_, 1)) {
    lock.unlock();
    return Write(p->Raw);
  }
  if (auto ok = checkAcknowledge(); !ok) return ok;
  const Message& msg = p->Raw;
  auto& cs = streams_[msg.ChunkStreamID & 0x3F];
  const int64_t t = Millis(msg);
  const auto ts = static_cast<uint32_t>(t);
  if (out_.Held.empty()) {
    out_.Segments.reserve(out_.Segments.size() + std::max(firstSegments, p->Views.size()));
    out_.Held.reserve(firstHeld);
  }
  out_.Segments.insert(out_.Segments.end(), p->Views.begin(), p->Views.end());
  out_.Size += p->Size;
  cs.lastMessageStreamID = msg.MessageStreamID;
  cs.lastType = msg.Type;
  cs.lastBodyLen = static_cast<uint32_t>(msg.Size());
  cs.lastTimestamp = t;
  cs.lastTimestampDelta = std::nullopt;
  cs.hasExtendedTimestamp = ts >= chunk::ExtendedTimestampMarker;
  cs.extendedValue = ts;
  out_.Held.push_back(std::move(p));
  return common::Ok();
}

common::Status Writer::Write(const Message& msg) {
  std::lock_guard lock(mutex_);
  if (auto ok = checkAcknowledge(); !ok) return ok;

  const uint8_t id = msg.ChunkStreamID & 0x3F;
  auto& cs = streams_[id];
  const int64_t t = Millis(msg);
  const auto bodyLen = static_cast<uint32_t>(msg.Size());

  std::optional<int64_t> delta;
  if (cs.lastTimestamp && t - *cs.lastTimestamp >= 0) delta = t - *cs.lastTimestamp;

  // A chunk size of 0 never comes from this side's own set-chunk-size
  // messages; were it set, each chunk still carries one byte.
  const uint32_t chunkSize = std::max<uint32_t>(chunkSize_, 1);
  const size_t chunks = bodyLen == 0 ? 1 : (bodyLen + chunkSize - 1) / chunkSize;

  // All headers of the message in one buffer, sliced per chunk.
  common::Bytes headers(chunk::MaxHeaderSize * chunks);
  std::vector<std::pair<size_t, size_t>> headerRanges;  // offset, size
  headerRanges.reserve(chunks);
  size_t hpos = 0;
  const auto put = [&](auto&& c) {
    const size_t n = c.MarshalHeader(chunk::HeaderBuffer(headers.data() + hpos, chunk::MaxHeaderSize));
    headerRanges.emplace_back(hpos, n);
    hpos += n;
  };

  bool hasExt = cs.hasExtendedTimestamp;
  uint32_t extValue = cs.extendedValue;
  const bool type0 = !cs.lastMessageStreamID || !delta || msg.MessageStreamID != *cs.lastMessageStreamID;
  if (type0) {
    const auto ts = static_cast<uint32_t>(t);
    put(chunk::Chunk0{id, ts, bodyLen, msg.Type, msg.MessageStreamID});
    hasExt = ts >= chunk::ExtendedTimestampMarker;
    extValue = ts;
  } else if (msg.Type == cs.lastType && bodyLen == cs.lastBodyLen) {
    if (cs.lastTimestampDelta && *cs.lastTimestampDelta == *delta) {
      put(chunk::Chunk3{id, hasExt ? std::optional<uint32_t>(extValue) : std::nullopt});
    } else {
      const auto d = static_cast<uint32_t>(*delta);
      put(chunk::Chunk2{id, d});
      hasExt = d >= chunk::ExtendedTimestampMarker;
      extValue = d;
    }
  } else {
    const auto d = static_cast<uint32_t>(*delta);
    put(chunk::Chunk1{id, d, bodyLen, msg.Type});
    hasExt = d >= chunk::ExtendedTimestampMarker;
    extValue = d;
  }
  for (size_t i = 1; i < chunks; ++i) {
    put(chunk::Chunk3{id, hasExt ? std::optional<uint32_t>(extValue) : std::nullopt});
  }

  const common::SharedBytes hs(std::move(headers));
  out_.Owned.push_back(hs);
  if (!msg.Head.empty()) out_.Owned.push_back(msg.Head);
  if (!msg.Body.empty()) out_.Owned.push_back(msg.Body);
  out_.Segments.reserve(out_.Segments.size() + 2 * chunks + 1);
  size_t off = 0;
  for (size_t i = 0; i < chunks; ++i) {
    out_.Segments.emplace_back(hs.data() + headerRanges[i].first, headerRanges[i].second);
    out_.Size += headerRanges[i].second;
    const size_t n = std::min<size_t>(chunkSize, bodyLen - off);
    PayloadViews(msg, off, n, out_.Segments);
    out_.Size += n;
    off += n;
  }

  cs.lastMessageStreamID = msg.MessageStreamID;
  cs.lastType = msg.Type;
  cs.lastBodyLen = bodyLen;
  cs.lastTimestamp = t;
  // A reader takes no delta from a type-0 header: the next message may not
  // repeat one in a type-3 header.
  cs.lastTimestampDelta = type0 ? std::nullopt : delta;
  cs.hasExtendedTimestamp = hasExt;
  cs.extendedValue = extValue;
  return common::Ok();
}

}  // namespace marvoth::rawmessage
