/*
 * Sorts each payload by its fragment offset: zero starts afresh and walks the frames by the
 * lengths in their headers, non-zero extends the frame held in the fragment buffer. The only exits
 * that leave bytes in that buffer are the ones asking for more packets.
 */
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"

#include "common/format.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpmpeg1audio {

common::Status Decoder::Init() { return common::Ok(); }

// Leaves the expected sequence number alone, since it is read only after a non-zero offset has
// matched a non-empty buffer.
void Decoder::ResetFragments() {
  fragments_.clear();
  fragments_expected_ = 0;
}

common::Result<std::vector<common::SharedBytes>> Decoder::Decode(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  // A payload of the header alone is refused too, so every accepted fragment adds at least one
  // byte.
  if (payload.size() <= HeaderSize) {
    ResetFragments();
    return common::Fail("payload is too short");
  }
  const uint16_t mbz = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
  if (mbz != 0) {
    ResetFragments();
    return common::Fail(common::Errorf("invalid MBZ: %v", mbz));
  }
  const size_t offset = static_cast<size_t>((payload[2] << 8) | payload[3]);
  const common::SharedBytes data = payload.Slice(HeaderSize);

  if (offset != 0) {
    // Also catches the case of no frame under way: the size is then 0, which a non-zero offset
    // cannot equal.
    if (offset != fragments_.size()) {
      if (!first_packet_received_) return common::Fail(ErrNonStartingPacketAndNoPrevious);
      const size_t expected = fragments_.size();
      ResetFragments();
      return common::Fail(common::Errorf("unexpected offset %v, expected %v", offset, expected));
    }
    // The offset matches the frame under way (a fragment at a non-zero
    // offset always has one): the packet must also follow the previous
    // fragment, or the piece between them may belong to another frame.
    if (pkt.SequenceNumber != fragment_next_seq_num_) {
      ResetFragments();
      return common::Fail(rtppayload::ErrPacketMissing);
    }
    if (data.size() > fragments_expected_) {
      ResetFragments();
      return common::Fail("fragment is too big");
    }
    fragments_.insert(fragments_.end(), data.begin(), data.end());
    fragments_expected_ -= data.size();
    ++fragment_next_seq_num_;
    if (fragments_expected_ > 0) return common::Fail(ErrMorePacketsNeeded);
    common::Bytes frame;
    frame.swap(fragments_);
    ResetFragments();
    return std::vector<common::SharedBytes>{common::SharedBytes(std::move(frame))};
  }

  // Whatever was being joined is dropped without an error of its own. The flag is set before any
  // header is read, so even a packet with a bad header ends the "no previous" answers.
  ResetFragments();
  first_packet_received_ = true;
  std::vector<common::SharedBytes> frames;
  for (size_t pos = 0; pos < data.size();) {
    pelkora::mpeg1audio::FrameHeader h;
    if (auto st = h.Unmarshal(data.View().subspan(pos)); !st) return common::Fail(std::move(st.error()));
    const auto len = static_cast<size_t>(h.FrameLen());
    // For example, a 1728-byte frame whose first packet carries 1446 bytes leaves 282 expected.
    // Only a frame that opens the packet may continue in the next one; after whole frames a cut
    // one fails the packet, and those frames are not returned.
    if (len > data.size() - pos) {
      if (!frames.empty()) return common::Fail("invalid packet");
      fragments_.reserve(len);
      fragments_.assign(data.begin() + pos, data.end());
      fragments_expected_ = len - fragments_.size();
      fragment_next_seq_num_ = static_cast<uint16_t>(pkt.SequenceNumber + 1);
      return common::Fail(ErrMorePacketsNeeded);
    }
    frames.push_back(data.Slice(pos, len));
    pos += len;
  }
  return frames;
}

}  // namespace rivelka::format::rtpmpeg1audio
