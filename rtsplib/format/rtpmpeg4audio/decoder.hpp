// The MPEG-4 audio depacketiser (RFC 3640, AAC-hbr). A packet with the
// marker bit holds complete AUs, handed out as slices of its payload; a
// packet without it is a fragment of one AU, copied as it arrives, and the
// AU is handed out when the marker fragment completes it to the size that
// every fragment announces. All AUs of a packet share its timestamp; the
// decoder computes no time per AU.
//
// A fragment must follow the previous one (sequence number), carry the
// same timestamp and announce the same size, and the marker fragment must
// bring the AU to exactly that size: any mismatch discards the AU with its
// own error, so a lost fragment never yields a damaged AU. Every error drops
// the packet, also one that would have started a new AU.
//
// Senders that wrap each AU in an ADTS header are recognised on the first
// AU handed out, and the headers are removed from then on.
//
//   rtpmpeg4audio::Decoder dec;
//   dec.SizeLength = 13;
//   dec.IndexLength = 3;
//   dec.IndexDeltaLength = 3;
//   if (auto st = dec.Init(); !st) ...
//   auto aus = dec.Decode(pkt);
//   if (aus) Deliver(*aus, pkt.Timestamp);
//   else if (!aus.error().Is(rtpmpeg4audio::ErrMorePacketsNeeded)) Report(aus.error());
#pragma once

#include <cstdint>
#include <vector>

#include "rtsplib/format/rtpmpeg4audio/rtpmpeg4audio.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtpmpeg4audio {

class Decoder {
 public:
  // Widths in bits of AU-size, AU-Index and AU-Index-delta, as the format's
  // fmtp gives them (sizelength, indexlength, indexdeltalength).
  int SizeLength = 0;
  int IndexLength = 0;
  int IndexDeltaLength = 0;

  // Fails with "invalid AU-size length" when SizeLength is 0 (or out of the
  // range 1 to 100), "invalid AU-index length" or "invalid AU-index-delta
  // length" when the others are outside 0 to 100.
  [[nodiscard]] common::Status Init();

  // Takes the next packet of the track; returns the AUs it completes or an
  // error, never both.
  [[nodiscard]] common::Result<AccessUnits> Decode(const rtp::Packet& pkt);

 private:
  [[nodiscard]] common::Result<std::vector<uint64_t>> ReadAUHeaders(common::ByteView buf, int64_t header_bits) const;
  [[nodiscard]] common::Result<AccessUnits> RemoveADTS(AccessUnits aus);
  void ResetFragments();

  // The first AU handed out was examined for an ADTS header.
  bool first_au_parsed_ = false;
  // The sender wraps every AU in an ADTS header.
  bool adts_mode_ = false;
  // The AU being joined, its announced size (0: none under way), and what
  // its next fragment must carry.
  common::Bytes fragments_;
  uint64_t fragment_au_size_ = 0;
  uint16_t fragment_next_seq_num_ = 0;
  uint32_t fragment_timestamp_ = 0;
};

}  // namespace rivelka::format::rtpmpeg4audio
