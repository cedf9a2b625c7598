/*
 * Holds the work that the payload formats share. On the sending side, `InitDefaults` has to run
 * before `NewPacket` numbers packets, and payloads come from `Batches` with `AggregatePayload`, or
 * from `FragmentationUnits` for data that must be cut. On the receiving side, `Fragments` joins
 * the pieces of one element by consecutive sequence numbers, `DescribedFrames` drives it from
 * start and end flags, and `UnitBuffer` gathers elements under limits on count and total size.
 */
#include "rtsplib/format/rtppayload/rtppayload.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format.hpp"
#include "common/random.hpp"

namespace rivelka::format::rtppayload {

common::Result<uint32_t> RandUint32() {
  std::array<uint8_t, 4> b{};
  common::RandomBytes(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Only unset fields are filled, so values chosen by the caller stay. A second call finds the
// initial number already set and restarts the sequence from it.
common::Status EncoderBase::InitDefaults(int default_payload_max_size) {
  if (!SSRC) {
    auto v = RandUint32();
    if (!v) return common::Fail(v.error());
    SSRC = *v;
  }
  if (!InitialSequenceNumber) {
    auto v = RandUint32();
    if (!v) return common::Fail(v.error());
    InitialSequenceNumber = static_cast<uint16_t>(*v);
  }
  if (PayloadMaxSize == 0) PayloadMaxSize = default_payload_max_size;
  sequence_number_ = *InitialSequenceNumber;
  return common::Ok();
}

rtp::Packet EncoderBase::NewPacket(uint8_t payload_type, bool marker, common::SharedBytes payload,
                                   uint32_t timestamp) {
  rtp::Packet pkt;
  pkt.Version = 2;
  pkt.Marker = marker;
  pkt.PayloadType = payload_type;
  // Each packet made uses up a number, so an encoder has to finish its checks before the first
  // call if a refusal is to leave no gap.
  pkt.SequenceNumber = sequence_number_++;
  pkt.Timestamp = timestamp;
  pkt.SSRC = SSRC.value_or(0);
  pkt.Payload = std::move(payload);
  return pkt;
}

// Greedy and in order. With header 1, prefix 2, max 10 and elements of 3, 2 and 6 bytes, the first
// two reach 1 + 5 + 4 = 10 and fit; the third would add 8, so it starts a new batch of size 9. The
// spans point into `elements`, which must outlive them.
std::vector<std::span<const common::SharedBytes>> Batches(std::span<const common::SharedBytes> elements,
                                                          size_t header_size, size_t prefix_size, size_t max) {
  std::vector<std::span<const common::SharedBytes>> out;
  size_t begin = 0;  // of the batch in elements
  size_t size = header_size;
  for (size_t i = 0; i < elements.size(); ++i) {
    const size_t add = prefix_size + elements[i].size();
    if (size + add <= max) {
      size += add;
      continue;
    }
    // False when the very first element is too large, which would otherwise yield an empty batch.
    // An element above `max` ends up alone in its batch, and the caller has to recognise it by
    // size.
    if (i > begin) out.push_back(elements.subspan(begin, i - begin));
    begin = i;
    size = header_size + add;
  }
  if (begin < elements.size()) out.push_back(elements.subspan(begin));
  return out;
}

common::Bytes AggregatePayload(std::initializer_list<uint8_t> header, std::span<const common::SharedBytes> batch,
                               size_t prefix_size) {
  size_t size = header.size();
  for (const auto& e : batch) size += prefix_size + e.size();
  common::Bytes payload(size);
  std::copy(header.begin(), header.end(), payload.begin());
  size_t pos = header.size();
  for (const auto& e : batch) {
    for (size_t k = 0; k < prefix_size; ++k) {
      // Most significant byte first: 300 with a prefix of 2 is written as 0x01, 0x2C.
      payload[pos + k] = static_cast<uint8_t>(e.size() >> (8 * (prefix_size - 1 - k)));
    }
    pos += prefix_size;
    // An empty element may have a null `data()`, which `memcpy` does not accept even for zero
    // bytes.
    if (!e.empty()) std::memcpy(payload.data() + pos, e.data(), e.size());
    pos += e.size();
  }
  return payload;
}

std::vector<common::Bytes> FragmentationUnits(std::initializer_list<uint8_t> header, uint8_t type,
                                              common::ByteView data, size_t max) {
  const size_t overhead = header.size() + 1;  // the FU header follows the payload header
  // The `max` keeps a piece at one byte or more, so the division below is defined however small
  // the limit. With a 2-byte header and a limit of 1450, a piece is 1447 bytes, and 3000 bytes
  // become 1447 + 1447 + 106.
  const size_t piece = std::max(max, overhead + 1) - overhead;
  const size_t count = (data.size() + piece - 1) / piece;
  std::vector<common::Bytes> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t offset = i * piece;
    const size_t len = std::min(piece, data.size() - offset);
    common::Bytes payload(overhead + len);
    std::copy(header.begin(), header.end(), payload.begin());
    // 0x80 marks the first unit and 0x40 the last, so `type` must leave these two bits clear.
    payload[header.size()] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i + 1 == count ? 0x40 : 0) | type);
    std::memcpy(payload.data() + overhead, data.data() + offset, len);
    out.push_back(std::move(payload));
  }
  return out;
}

// `first_packet_received_` stays set, so a continuation after a reset is reported as
// `NonStarting`, not as `NoPrevious`.
void Fragments::Reset() { buffer_.clear(); }

void Fragments::Start(uint16_t seq, std::initializer_list<common::ByteView> parts) {
  buffer_.clear();
  size_t total = 0;
  for (auto p : parts) total += p.size();
  // Room for a few more packets of the same size before the first growth.
  buffer_.reserve(std::min(total * 4, rules_->MaxSize));
  for (auto p : parts) buffer_.insert(buffer_.end(), p.begin(), p.end());
  // The cast wraps the expected number from 65535 to 0.
  next_seq_num_ = static_cast<uint16_t>(seq + 1);
  first_packet_received_ = true;
}

common::Result<std::optional<common::SharedBytes>> Fragments::Continue(uint16_t seq, common::ByteView part,
                                                                       bool last) {
  // An empty buffer is the idle state. The flag then tells a stream joined in the middle of an
  // element from one whose start was dropped or lost.
  if (buffer_.empty()) {
    if (!first_packet_received_) return common::Fail(*rules_->NoPrevious);
    return common::Fail(std::string(rules_->NonStarting));
  }
  if (seq != next_seq_num_) {
    Reset();
    return common::Fail(ErrPacketMissing);
  }
  const size_t total = buffer_.size() + part.size();
  // Tested before the bytes are added, so an oversized element never makes the buffer grow past
  // the limit here.
  if (total > rules_->MaxSize) {
    Reset();
    return common::Fail(common::Errorf(rules_->TooBig, total, rules_->MaxSize));
  }
  buffer_.insert(buffer_.end(), part.begin(), part.end());
  ++next_seq_num_;
  if (!last) return std::optional<common::SharedBytes>();
  return std::optional<common::SharedBytes>(Take());
}

// Leaves `buffer_` empty on both paths, which returns `Continue` to its idle state.
common::SharedBytes Fragments::Take() {
  common::Bytes out;
  // Growth may have left the buffer well above the element's size; the
  // element outlives the decoder's use of it (it is queued to readers), so
  // it gets a buffer of its own size then.
  if (buffer_.capacity() - buffer_.size() > buffer_.size() / 8) {
    out.assign(buffer_.begin(), buffer_.end());
    buffer_.clear();
  } else {
    out.swap(buffer_);
  }
  return common::SharedBytes(std::move(out));
}

common::Result<common::SharedBytes> DescribedFrames::Decode(const rtp::Packet& pkt,
                                                            common::Result<size_t> descriptor, bool start, bool end) {
  // `descriptor` is the length of the format's header, or the error from parsing it. Either a
  // parse error or a packet without data after the header drops the frame in progress.
  if (!descriptor) {
    fragments_.Reset();
    return common::Fail(std::move(descriptor.error()));
  }
  if (*descriptor == pkt.Payload.size()) {
    fragments_.Reset();
    return common::Fail("payload is empty");
  }
  const common::SharedBytes piece = pkt.Payload.Slice(*descriptor);

  if (start) {
    if (end) {
      // A frame that is whole in one packet bypasses `Start`, so a pending partial frame has to be
      // dropped and the flag set by hand.
      fragments_.Reset();
      fragments_.SetFirstPacketReceived();
      return piece;
    }
    fragments_.Start(pkt.SequenceNumber, {piece});
    // Waiting for more is returned as an error value, so callers must tell `more_` apart from real
    // failures.
    return common::Fail(*more_);
  }

  auto frame = fragments_.Continue(pkt.SequenceNumber, piece, end);
  if (!frame) return common::Fail(std::move(frame.error()));
  if (!*frame) return common::Fail(*more_);
  return std::move(**frame);
}

common::Status UnitBuffer::Add(std::span<const common::SharedBytes> elements, std::optional<size_t> count) {
  // A given `count` replaces the number of new elements in this check only; what is stored is
  // still the whole span.
  const size_t n = elements_.size() + count.value_or(elements.size());
  if (n > limits_->MaxCount) {
    // Going over either limit discards everything gathered so far, not just the new elements.
    Reset();
    return common::Fail(common::Errorf(limits_->TooMany, n, limits_->MaxCount));
  }
  size_t size = size_;
  for (const auto& e : elements) size += e.size();
  if (size > limits_->MaxSize) {
    Reset();
    return common::Fail(common::Errorf(limits_->TooBig, size, limits_->MaxSize));
  }
  elements_.insert(elements_.end(), elements.begin(), elements.end());
  size_ = size;
  return common::Ok();
}

// The swap moves the elements out without copying them, and `size_` must be cleared with it
// because it is the byte total of `elements_`.
UnitBuffer::Elements UnitBuffer::Take() {
  Elements out;
  out.swap(elements_);
  size_ = 0;
  return out;
}

void UnitBuffer::Reset() {
  elements_.clear();
  size_ = 0;
}

}  // namespace rivelka::format::rtppayload
