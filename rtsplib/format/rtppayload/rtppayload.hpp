// What every RTP payload format (rtph264, rtph265 and the other rtp*
// packages beside them) does the same way.
//
// Each payload-format package has an `Encoder` (one unit in, the RTP packets
// that carry it out) and a `Decoder` (one RTP packet in, a finished unit out
// when one is complete). The shared parts:
//
// - `EncoderBase`: the encoder fields `SSRC`, `InitialSequenceNumber` and
//   `PayloadMaxSize`, their defaults (`InitDefaults`: a random SSRC and
//   initial sequence number when absent, the package's default payload size
//   when 0) and the numbering of the packets made (`NewPacket`). A package's
//   encoder derives from it and adds its `PayloadType` and codec fields:
//
//     rtph264::Encoder enc;
//     enc.PayloadType = 96;
//     enc.PacketizationMode = 1;
//     if (auto st = enc.Init(); !st) ...
//     auto packets = enc.Encode(au);  // timestamps 0: the caller adds the unit's RTP time
//
// - `Batches`, `AggregatePayload`, `FragmentationUnits`: the packing that
//   several encoders share (elements batched into one packet while they fit,
//   and H.264/H.265 fragmentation units).
// - `Fragments`: the reassembly of one element (NAL unit, OBU, frame) cut
//   across consecutive packets, with the loss and size checks that every
//   fragmenting decoder makes.
// - `DescribedFrames`: the whole decoding of a format whose payload descriptor
//   says of each packet whether it starts a frame and whether it ends one
//   (VP8, VP9), built on `Fragments`.
// - `UnitBuffer`: the elements collected for the unit being decoded, bounded
//   in number and in bytes.
//
// Sentinel errors stay per package, so that a caller serving several codecs
// tests an error against the package that returned it. A package defines
//
//   inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
//   inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
//       "received a non-starting fragment without any previous starting fragment"};
//
// (those it has) and hands the second to its `Fragments` through
// `FragmentRules`. Callers treat both as "nothing to deliver yet".
//
// Decoders take the packets of one track in sequence-number order, each once
// (the RTP receiver reorders); any gap is a loss that costs the unit it hit.
// Neither side is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::format::rtppayload {

// The largest RTP payload an encoder writes when `PayloadMaxSize` is 0: an
// RTP packet of about 1,500 bytes with room for the IP, UDP, RTP headers and
// SRTP or RTP-over-TCP overhead.
inline constexpr int DefaultPayloadMaxSize = 1450;

// A continuation fragment whose sequence number does not follow the previous
// fragment's: the partial element is discarded.
inline constexpr common::ErrorKind ErrPacketMissing{"discarding frame since a RTP packet is missing"};

// Four bytes of the cryptographic random source as a big-endian number.
[[nodiscard]] common::Result<uint32_t> RandUint32();

class EncoderBase {
 public:
  // Written into every packet; drawn at random by InitDefaults when absent.
  // An SSRC of 0 set by the caller is written as 0.
  std::optional<uint32_t> SSRC;
  // Sequence number of the first packet; drawn at random when absent.
  std::optional<uint16_t> InitialSequenceNumber;
  // Largest RTP payload in bytes (the RTP header not counted); 0 means the
  // package's default.
  int PayloadMaxSize = 0;

 protected:
  // Fills what the caller left absent, in this order: SSRC, initial sequence
  // number (low 16 bits of a random number), PayloadMaxSize; then numbering
  // starts at InitialSequenceNumber. A failure of the random source is
  // returned; fields filled before it keep their values.
  [[nodiscard]] common::Status InitDefaults(int default_payload_max_size = DefaultPayloadMaxSize);

  // A packet of this encoder: version 2, no padding, extension or CSRC, the
  // given payload type, marker, payload and timestamp, the SSRC, and the
  // next sequence number (consecutive across calls, wrapping 65535 to 0).
  [[nodiscard]] rtp::Packet NewPacket(uint8_t payload_type, bool marker, common::SharedBytes payload,
                                      uint32_t timestamp = 0);

  // PayloadMaxSize as a size (negative values count as 0).
  [[nodiscard]] size_t MaxPayload() const { return PayloadMaxSize > 0 ? static_cast<size_t>(PayloadMaxSize) : 0; }

 private:
  uint16_t sequence_number_ = 0;  // of the next packet
};

// The largest H.264/H.265 aggregation packet: the largest RTP payload of
// any transport, which also keeps every NAL unit in it within its 16-bit
// length field.
inline constexpr size_t MaxAggregationSize = 0xFFFF;

// Cuts `elements` in order into batches, each sent in one packet of a
// `header_size`-byte header and then every element after a prefix of
// `prefix_size` bytes, for as long as that packet stays within `max` bytes.
// An element that does not fit after the elements
// before it starts the next batch; one that does not fit at all is a batch
// of its own, which the encoder fragments or sends whole. No elements make
// no batch.
[[nodiscard]] std::vector<std::span<const common::SharedBytes>> Batches(std::span<const common::SharedBytes> elements,
                                                                       size_t header_size, size_t prefix_size,
                                                                       size_t max);

// The packet of a batch: `header`, then every element after its size as a
// big-endian number of `prefix_size` bytes (none when 0).
[[nodiscard]] common::Bytes AggregatePayload(std::initializer_list<uint8_t> header,
                                             std::span<const common::SharedBytes> batch, size_t prefix_size);

// The payloads of the fragmentation units that carry `data` (a NAL unit
// after its header) in order, as H.264 FU-A (RFC 6184 section 5.8) and
// H.265 FU (RFC 7798 section 4.4.3) packets do: each is `header`, then the
// FU header (S 0x80 on the first, E 0x40 on the last, and `type`), then a
// piece of `data`. The pieces fill `max` bytes, and carry one byte each
// where `max` leaves no room for more.
[[nodiscard]] std::vector<common::Bytes> FragmentationUnits(std::initializer_list<uint8_t> header, uint8_t type,
                                                            common::ByteView data, size_t max);

// What a fragmenting decoder's reassembly reports, in the package's words.
struct FragmentRules {
  // The package's ErrNonStartingPacketAndNoPrevious: a continuation while no
  // element was ever started (the receiver joined in the middle of one).
  const common::ErrorKind* NoPrevious;
  // A continuation while no element is in progress, after one was started
  // once: "invalid FU-A packet (non-starting)".
  std::string_view NonStarting;
  // An element above MaxSize bytes, formatted with the total and MaxSize:
  // "NALU size (%d) is too big, maximum is %d".
  std::string_view TooBig;
  size_t MaxSize;
};

// The reassembly of one element from a starting packet and the continuation
// packets that follow it with consecutive sequence numbers.
//
// Parts are copied as they arrive into one buffer that becomes the element,
// so that memory stays within MaxSize bytes whatever the number and size of
// the packets a peer sends, and the caller may reuse a packet once Decode
// returns.
class Fragments {
 public:
  // `rules` must outlive this object (packages keep them as constants).
  explicit Fragments(const FragmentRules& rules) : rules_(&rules) {}

  // A packet that starts a unit was accepted at least once. Set by Start;
  // decoders also set it for the other starting packets of their format.
  [[nodiscard]] bool FirstPacketReceived() const { return first_packet_received_; }
  void SetFirstPacketReceived() { first_packet_received_ = true; }

  // An element is in progress (some bytes gathered).
  [[nodiscard]] bool InProgress() const { return !buffer_.empty(); }
  [[nodiscard]] size_t Size() const { return buffer_.size(); }

  // Discards the partial element.
  void Reset();

  // Discards any partial element and starts one with these parts (header
  // bytes that the decoder rebuilds, then the packet's data) from the packet
  // with sequence number `seq`.
  void Start(uint16_t seq, std::initializer_list<common::ByteView> parts);

  // Appends the part carried by the continuation packet `seq`. Returns the
  // complete element when `last`, nothing while more packets are needed, or
  // the error:
  // - nothing in progress: *rules.NoPrevious before any start, else
  //   rules.NonStarting; the state does not change;
  // - `seq` does not follow the previous part: ErrPacketMissing, and the
  //   partial element is discarded (the packet is not taken as a new start);
  // - the total exceeds rules.MaxSize: rules.TooBig, partial element discarded.
  [[nodiscard]] common::Result<std::optional<common::SharedBytes>> Continue(uint16_t seq, common::ByteView part,
                                                                            bool last);

  // The element gathered so far, as one buffer of exactly its size; the
  // state is cleared.
  [[nodiscard]] common::SharedBytes Take();

 private:
  const FragmentRules* rules_;
  bool first_packet_received_ = false;
  common::Bytes buffer_;
  uint16_t next_seq_num_ = 0;
};

// The frames of a format whose packets each begin with a payload descriptor
// telling whether the packet starts a frame and whether it ends one (VP8,
// VP9); the bytes after the descriptor are the frame's next piece.
//
// A frame of one packet (start and end) is handed out as a slice of that
// packet's payload; a longer one is joined by Fragments into a new buffer,
// with its loss and size checks. A descriptor that does not parse, or that
// fills the whole payload, fails the packet and discards the frame under
// way. Any error costs the frame it hit, and decoding goes on with the next
// packet: nothing damaged is handed out.
class DescribedFrames {
 public:
  // The rules of such a format, with its sentinel for a continuation before
  // any start and its largest frame: "received a non-starting fragment",
  // "frame size (%d) is too big, maximum is %d".
  static constexpr FragmentRules Rules(const common::ErrorKind& no_previous, size_t max_frame_size) {
    return {&no_previous, "received a non-starting fragment", "frame size (%d) is too big, maximum is %d",
            max_frame_size};
  }

  // `rules` and `more` must outlive this object (packages keep them as
  // constants); `more` is the package's ErrMorePacketsNeeded.
  DescribedFrames(const FragmentRules& rules, const common::ErrorKind& more) : fragments_(rules), more_(&more) {}

  // Takes the next packet of the track, whose descriptor Unmarshal answered
  // `descriptor` (its size in bytes, or its error) and says `start` and
  // `end` (read only when it parsed). Returns a complete frame, or the
  // error: the descriptor's, "payload is empty", `more` while a frame needs
  // more packets, or one of Fragments::Continue.
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt, common::Result<size_t> descriptor,
                                                          bool start, bool end);

 private:
  Fragments fragments_;
  const common::ErrorKind* more_;
};

// The whole depacketiser of such a format. `Format` names its descriptor
// (`Format::Descriptor`, whose Unmarshal answers its size) and says where
// frames begin and end (`Format::Starts(descriptor)`,
// `Format::Ends(descriptor, packet)`, asked after Unmarshal); a format's
// Decoder derives from it and gives the rules and sentinel of its package.
template <typename Format>
class DescribedDecoder {
 public:
  DescribedDecoder(const FragmentRules& rules, const common::ErrorKind& more) : frames_(rules, more) {}

  // Always succeeds.
  [[nodiscard]] common::Status Init() { return common::Ok(); }

  // Takes the next packet of the track; returns a complete frame or an
  // error, never both (the answers of DescribedFrames::Decode).
  [[nodiscard]] common::Result<common::SharedBytes> Decode(const rtp::Packet& pkt) {
    typename Format::Descriptor d;
    auto size = d.Unmarshal(pkt.Payload);
    const bool start = Format::Starts(d);
    const bool end = Format::Ends(d, pkt);
    return frames_.Decode(pkt, std::move(size), start, end);
  }

 private:
  DescribedFrames frames_;
};

// Limits of the unit being collected, with the package's messages.
struct UnitLimits {
  // "NALU count (%d) exceeds maximum allowed (%d)", with the new count and MaxCount.
  size_t MaxCount;
  std::string_view TooMany;
  // "access unit size (%d) is too big, maximum is %d", with the new size and MaxSize.
  size_t MaxSize;
  std::string_view TooBig;
};

// The elements (NAL units, OBUs) collected for the current unit, in order.
class UnitBuffer {
 public:
  using Elements = std::vector<common::SharedBytes>;

  // `limits` must outlive this object.
  explicit UnitBuffer(const UnitLimits& limits) : limits_(&limits) {}

  [[nodiscard]] bool Empty() const { return elements_.empty(); }
  [[nodiscard]] size_t Len() const { return elements_.size(); }
  [[nodiscard]] size_t Size() const { return size_; }

  // Appends the elements of one packet. `count` is their number when a
  // parser only counted those past the limit (it never exceeds the limit by
  // storing them); it defaults to elements.size(). When the count or the
  // size would exceed the limits, the collected elements are discarded too
  // and the error names the new totals.
  [[nodiscard]] common::Status Add(std::span<const common::SharedBytes> elements,
                                   std::optional<size_t> count = std::nullopt);

  // The collected elements; the buffer starts empty again.
  [[nodiscard]] Elements Take();

  void Reset();

 private:
  const UnitLimits* limits_;
  Elements elements_;
  size_t size_ = 0;
};

}  // namespace rivelka::format::rtppayload
