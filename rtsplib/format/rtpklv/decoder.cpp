/*
 * Rebuilds KLV units from RTP packets with a small state machine. Each packet first passes the
 * sequence check, then either extends the unit under way or has to start a new one, and last the
 * code decides whether the unit is complete. The announced size is read from the starting packet
 * alone. Finished and dropped units both go through Reset, which also switches off the sequence
 * check for the next packet.
 */
#include "rtsplib/format/rtpklv/decoder.hpp"

#include <array>
#include <limits>

#include "common/format.hpp"

namespace rivelka::format::rtpklv {
namespace {

constexpr size_t kKeySize = 16;
// SMPTE ST 336 universal labels: object identifier 1.3, ISO, SMPTE.
constexpr std::array<uint8_t, 4> kUniversalLabelPrefix = {0x06, 0x0E, 0x2B, 0x34};

constexpr std::string_view kTooBig = "KLV unit size (%d) is too big, maximum is %d";

// Looks at the first four bytes only; a shorter payload cannot start a unit.
bool StartsUnit(common::ByteView payload) {
  return payload.size() >= kUniversalLabelPrefix.size() &&
         std::equal(kUniversalLabelPrefix.begin(), kUniversalLabelPrefix.end(), payload.begin());
}

}  // namespace

common::Status Decoder::Init() {
  Reset();
  return common::Ok();
}

// last_seq_num_ may stay stale, since it is not read while first_packet_received_ is false.
void Decoder::Reset() {
  buffer_ = {};
  expected_size_ = 0;
  current_timestamp_ = 0;
  assembling_ = false;
  first_packet_received_ = false;
}

// `size` must not exceed the gathered bytes, or resize would pad the unit with zeros; both calls
// in Decode keep to this.
common::Result<common::SharedBytes> Decoder::TakeUnit(size_t size) {
  buffer_.resize(size);
  common::SharedBytes unit(std::move(buffer_));
  Reset();
  return unit;
}

common::Result<common::SharedBytes> Decoder::Decode(const rtp::Packet& pkt) {
  if (first_packet_received_) {
    // The cast wraps the number, so 0 is expected after 65535.
    const auto expected = static_cast<uint16_t>(last_seq_num_ + 1);
    if (pkt.SequenceNumber != expected) {
      Reset();
      return common::Fail(
          common::Sprintf("packet loss detected: expected seq %d, got %d", expected, pkt.SequenceNumber));
    }
  }
  // Recorded before the payload is examined, so a packet refused below still counts in the
  // sequence.
  last_seq_num_ = pkt.SequenceNumber;
  first_packet_received_ = true;

  const common::SharedBytes& payload = pkt.Payload;
  if (assembling_) {
    if (pkt.Timestamp != current_timestamp_) {
      // Saved for the message, because Reset sets the field to 0.
      const uint32_t was = current_timestamp_;
      Reset();
      return common::Fail(
          common::Sprintf("incomplete KLV unit: timestamp changed from %d to %d", was, pkt.Timestamp));
    }
    const size_t size = buffer_.size() + payload.size();
    if (size > MaxUnitSize) {
      Reset();
      return common::Fail(common::Errorf(kTooBig, size, MaxUnitSize));
    }
    buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  } else {
    if (!StartsUnit(payload)) return common::Fail(ErrNonStartingPacketAndNoPrevious);
    if (payload.size() > kKeySize) {
      // A length field that cannot be read leaves the size unknown: the
      // unit then ends at the marker bit.
      if (auto len = ParseKLVLength(payload.View().subspan(kKeySize))) {
        const uint64_t header = kKeySize + len->FieldSize;
        // Saturates instead of wrapping: a huge length would otherwise come out as a small total
        // and pass the limit check.
        const uint64_t total = len->Length > std::numeric_limits<uint64_t>::max() - header
                                   ? std::numeric_limits<uint64_t>::max()
                                   : header + len->Length;
        if (total > MaxUnitSize) {
          Reset();
          return common::Fail(common::Errorf(kTooBig, total, MaxUnitSize));
        }
        expected_size_ = static_cast<size_t>(total);
      }
    }
    if (payload.size() > MaxUnitSize) {
      Reset();
      return common::Fail(common::Errorf(kTooBig, payload.size(), MaxUnitSize));
    }
    current_timestamp_ = pkt.Timestamp;
    assembling_ = true;
    buffer_.reserve(std::max(expected_size_, payload.size()));
    buffer_.assign(payload.begin(), payload.end());
  }

  // The marker is tested first and hands out everything gathered, whatever size was announced.
  if (pkt.Marker) return TakeUnit(buffer_.size());
  // A known size is at least 17 (key plus one length byte), so 0 can stand for unknown.
  if (expected_size_ != 0 && buffer_.size() >= expected_size_) return TakeUnit(expected_size_);
  return common::Fail(ErrMorePacketsNeeded);
}

}  // namespace rivelka::format::rtpklv
