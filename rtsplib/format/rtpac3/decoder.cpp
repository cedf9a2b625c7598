/*
 * Turns RTP payloads into whole AC-3 frames. `Decode` checks the header, whose type bits choose
 * between splitting a payload of complete frames, starting a joined frame and extending it. A join
 * spans calls and lives in the fragment members, so packets must come in sequence order. A bad
 * header or a new starting packet drops the frame under way.
 */
#include "rtsplib/format/rtpac3/decoder.hpp"

#include "common/format.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "rtsplib/format/rtppayload/rtppayload.hpp"

namespace rivelka::format::rtpac3 {
namespace {

// The length of the frame that starts at `data`, from its sync information.
common::Result<size_t> FrameLength(common::ByteView data) {
  pelkora::ac3::SyncInfo si;
  if (auto st = si.Unmarshal(data); !st) return common::Fail(std::move(st.error()));
  const int size = si.FrameSize();
  // Unreachable for sync information that parsed; guards the walk over frames.
  if (size <= 0) return common::Fail("invalid frmsizecod");
  return static_cast<size_t>(size);
}

}  // namespace

common::Status Decoder::Init() { return common::Ok(); }

// `fragment_next_seq_num_` can stay stale, as it is read only while `fragments_` holds data.
// `first_packet_received_` must survive, since it describes the track and not one frame.
void Decoder::ResetFragments() {
  fragments_.clear();
  fragments_expected_ = 0;
}

common::Result<std::vector<common::SharedBytes>> Decoder::Decode(const rtp::Packet& pkt) {
  const common::SharedBytes& payload = pkt.Payload;
  if (payload.size() < HeaderSize) {
    ResetFragments();
    return common::Fail("payload is too short");
  }
  // The upper six bits must be zero and the lower two are the type: 0x03 gives type 3, while 0x07
  // gives an mbz of 1 and is refused.
  const uint8_t mbz = payload[0] >> 2;
  if (mbz != 0) {
    ResetFragments();
    return common::Fail(common::Errorf("invalid MBZ: %v", mbz));
  }
  const uint8_t type = payload[0] & 0x03;
  const common::SharedBytes data = payload.Slice(HeaderSize);

  switch (type) {
    case FrameTypeComplete: {
      ResetFragments();
      // Set before the frames are parsed: even after a bad packet, a stray later fragment is
      // reported as such and not as joining in the middle of a frame.
      first_packet_received_ = true;
      std::vector<common::SharedBytes> frames;
      for (size_t pos = 0; pos < data.size();) {
        auto len = FrameLength(data.View().subspan(pos));
        if (!len) return common::Fail(std::move(len.error()));
        // `pos` is below the size here, so the subtraction can't wrap. One frame that is cut short
        // fails the whole packet, including the frames already found.
        if (*len > data.size() - pos) return common::Fail("payload is too short");
        frames.push_back(data.Slice(pos, *len));
        pos += *len;
      }
      return frames;
    }

    case FrameTypeFirstLarge:
    case FrameTypeFirstSmall: {
      ResetFragments();
      auto len = FrameLength(data);
      if (!len) return common::Fail(std::move(len.error()));
      fragments_.reserve(*len);
      fragments_.assign(data.begin(), data.end());
      // For a frame of 1536 bytes whose first fragment brings 1000, 536 remain. The count is
      // signed so that a surplus shows as a negative number.
      fragments_expected_ = static_cast<int64_t>(*len) - static_cast<int64_t>(data.size());
      // The cast makes 65535 wrap to 0, as RTP sequence numbers do.
      fragment_next_seq_num_ = static_cast<uint16_t>(pkt.SequenceNumber + 1);
      first_packet_received_ = true;
      return common::Fail(ErrMorePacketsNeeded);
    }

    default: {  // FrameTypeLater
      if (fragments_.empty()) {
        if (!first_packet_received_) return common::Fail(ErrNonStartingPacketAndNoPrevious);
        return common::Fail("received a subsequent fragment without previous fragments");
      }
      // A repeated or reordered packet fails this test just like a lost one and costs the frame.
      if (pkt.SequenceNumber != fragment_next_seq_num_) {
        ResetFragments();
        return common::Fail(rtppayload::ErrPacketMissing);
      }
      // Counted before copying, so a surplus is never appended: with 536 missing, a fragment of
      // 536 completes the frame and one of 600 gives -64 and fails.
      fragments_expected_ -= static_cast<int64_t>(data.size());
      if (fragments_expected_ < 0) {
        ResetFragments();
        return common::Fail("fragment is too big");
      }
      fragments_.insert(fragments_.end(), data.begin(), data.end());
      ++fragment_next_seq_num_;
      if (fragments_expected_ > 0) return common::Fail(ErrMorePacketsNeeded);
      common::Bytes frame;
      // The swap hands the joined bytes over without copying them and leaves `fragments_` empty
      // for the next frame.
      frame.swap(fragments_);
      ResetFragments();
      return std::vector<common::SharedBytes>{common::SharedBytes(std::move(frame))};
    }
  }
}

}  // namespace rivelka::format::rtpac3
