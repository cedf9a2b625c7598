// ADTS framing of AAC access units (ISO/IEC 13818-7 6.2 and 14496-3 1.A.2):
// a 7-byte header without CRC before every access unit. MPEG-TS carries AAC
// this way, and some RTP senders wrap their units in it.
//
//   ADTSPackets pkts;
//   if (auto ok = pkts.Unmarshal(pes_payload); !ok) { ... }
//   for (const ADTSPacket& p : pkts) use(p.AU);   // views into pes_payload
//
// `Unmarshal` appends one packet per frame; each `AU` is a view into the input,
// which the caller keeps unchanged while the packets are in use. Only frames
// without CRC and with one raw data block are accepted, and an access unit
// holds at most `MaxADTSAccessUnitSize` bytes.
//
// `Marshal` writes header plus AU for every packet into one new buffer, as
// MPEG-4 (ID 0) frames with buffer fullness 0x7FF. A packet whose
// `ChannelConfig` is 0 gets it derived from `ChannelCount`, and the derived
// value is stored back into the packet, which is why `Marshal` is not const.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

namespace pelkora::mpeg4audio {

// Largest access unit that reading accepts.
inline constexpr int MaxADTSAccessUnitSize = 5120;

// Largest access unit that the 13-bit frame length can describe.
inline constexpr int MaxADTSWritableAccessUnitSize = (1 << 13) - 1 - 7;

struct ADTSPacket {
  ObjectType Type{};          // profile + 1, so 1 to 4
  int SampleRate = 0;         // Hz
  uint8_t ChannelConfig = 0;  // the 3-bit channel configuration
  int ChannelCount = 0;       // 0, 1 to 6, or 8 for configuration 7
  common::ByteView AU;        // one raw AAC access unit
};

// ADTS packets in stream order.
struct ADTSPackets : std::vector<ADTSPacket> {
  using std::vector<ADTSPacket>::vector;

  // Splits a buffer of one or more complete frames. Errors: "invalid length",
  // "invalid syncword", "CRC is not supported", "invalid sample rate index:
  // %d", "invalid FrameLen", "access unit size (%d) is too big, maximum is
  // %d", "frame count greater than 1 is not supported", "invalid frame
  // length". Packets of the frames before a failing one stay appended.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Errors: "ADTS only supports ObjectType 1-4, got %d", "invalid sample
  // rate: %d", "invalid channel count (%d)", and rejections of a channel
  // configuration above 7 or an AU too long for the frame length field.
  [[nodiscard]] common::Result<common::Bytes> Marshal();
};

}  // namespace pelkora::mpeg4audio
