/*
 * Rebuilds video frames in two stages: DecodeSlice checks one packet's header and yields a slice
 * once its last piece is in, and Decode collects slices until the marker bit, then joins and
 * validates them. Any failure before the join goes through DiscardFrame, which empties both stages
 * together so that no remnant reaches a later frame.
 */
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"

#include <cstring>

#include "common/format.hpp"

namespace rivelka::format::rtpmpeg1video {
namespace {

constexpr std::string_view kFrameTooBig = "frame size (%d) is too big, maximum is %d";

constexpr rtppayload::FragmentRules kFragmentRules{
    &ErrNonStartingPacketAndNoPrevious,
    // Not used: a continuation without a slice under way is checked first.
    "received a non-starting fragment",
    kFrameTooBig,
    MaxFrameSize,
};

}  // namespace

Decoder::Decoder() : fragments_(kFragmentRules) {}

common::Status Decoder::Init() { return common::Ok(); }

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  // The cast makes the comparison wrap: after 65535 the sum is 65536, which becomes 0. A repeated
  // or reordered packet counts as a gap as well, while the first packet cannot.
  const bool gap = has_last_seq_num_ && pkt.SequenceNumber != static_cast<uint16_t>(last_seq_num_ + 1);
  has_last_seq_num_ = true;
  last_seq_num_ = pkt.SequenceNumber;

  // Runs after the sequence number is stored, so the first packet following the dropped ones is
  // compared with its real predecessor. Gaps among the dropped packets are not reported.
  if (discarding_) {
    if (pkt.Marker) discarding_ = false;
    return common::Fail(ErrMorePacketsNeeded);
  }
  if (gap) {
    // What was lost may be slices of this frame, or the start of the next.
    DiscardFrame(pkt);
    return common::Fail(rtppayload::ErrPacketMissing);
  }

  auto slice = DecodeSlice(pkt);
  if (!slice) {
    // Needing more packets is the normal state of a split slice and must keep the frame; every
    // other error, including a continuation without a start, gives the frame up.
    if (!slice.error().Is(ErrMorePacketsNeeded)) DiscardFrame(pkt);
    return slice;
  }

  // Checked before the slice is stored; a frame of exactly MaxFrameSize bytes still passes.
  const size_t size = slice_buffer_size_ + slice->size();
  if (size > MaxFrameSize) {
    DiscardFrame(pkt);
    return common::Fail(common::Errorf(kFrameTooBig, size, MaxFrameSize));
  }
  slice_buffer_.push_back(std::move(*slice));
  slice_buffer_size_ = size;
  if (!pkt.Marker) return common::Fail(ErrMorePacketsNeeded);

  common::Bytes frame(slice_buffer_size_);
  size_t pos = 0;
  for (const auto& s : slice_buffer_) {
    if (s.empty()) continue;  // a packet of header only: nothing to copy (its data may be null)
    std::memcpy(frame.data() + pos, s.data(), s.size());
    pos += s.size();
  }
  // Emptied before validation, so a frame that is refused leaves nothing behind for the next one.
  // The marker has been seen, so no packets need dropping either.
  slice_buffer_.clear();
  slice_buffer_size_ = 0;
  if (auto st = ValidateFrame(frame); !st) return common::Fail(std::move(st.error()));
  return common::SharedBytes(std::move(frame));
}

void Decoder::DiscardFrame(const rtp::Packet& pkt) {
  fragments_.Reset();
  slice_buffer_.clear();
  slice_buffer_size_ = 0;
  // A broken packet that carries the marker is itself the end of its frame, so the next packet is
  // decoded normally.
  discarding_ = !pkt.Marker;
}

common::Result<common::SharedBytes> Decoder::DecodeSlice(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  // A payload of exactly the header passes and can yield an empty slice.
  if (payload.size() < HeaderSize) {
    fragments_.Reset();
    return common::Fail("payload is too short");
  }
  // RFC 2250 section 3.4.
  const uint8_t mbz = payload[0] >> 3;
  if (mbz != 0) {
    fragments_.Reset();
    return common::Fail(common::Errorf("invalid MBZ: %v", mbz));
  }
  if ((payload[0] & 0x04) != 0) {
    fragments_.Reset();
    return common::Fail("MPEG-2 video-specific header extension is not supported yet");
  }
  if ((payload[2] & 0x80) != 0) {
    fragments_.Reset();
    return common::Fail("'AN' not supported yet");
  }
  if ((payload[2] & 0x40) != 0) {
    fragments_.Reset();
    return common::Fail("'N' not supported yet");
  }
  const bool begin = (payload[2] & 0x10) != 0;
  const bool end = (payload[2] & 0x08) != 0;
  const common::SharedBytes data = payload.Slice(HeaderSize);

  if (begin) {
    if (end) return data;
    fragments_.Start(pkt.SequenceNumber, {data.View()});
    return common::Fail(ErrMorePacketsNeeded);
  }
  if (!fragments_.InProgress()) return common::Fail(ErrNonStartingPacketAndNoPrevious);
  auto r = fragments_.Continue(pkt.SequenceNumber, data, end);
  if (!r) return common::Fail(std::move(r.error()));
  // The outer result tells whether the piece was accepted; the inner value stays empty until the
  // slice is complete.
  if (!*r) return common::Fail(ErrMorePacketsNeeded);
  return std::move(**r);
}

}  // namespace rivelka::format::rtpmpeg1video
