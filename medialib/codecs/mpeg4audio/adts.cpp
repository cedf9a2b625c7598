/*
 * Splits a buffer of ADTS frames into packets and joins packets back into one buffer, using the
 * same 7-byte header layout both ways. Reading copies no audio: it only makes views into the
 * input. Writing sizes the output in a first pass and fills it through a moving pointer, so both
 * passes must count 7 bytes plus the access unit for each packet.
 */
#include "medialib/codecs/mpeg4audio/adts.hpp"

#include <cstring>

#include "common/format.hpp"
#include "medialib/codecs/mpeg4audio/fit.hpp"

namespace pelkora::mpeg4audio {

common::Status ADTSPackets::Unmarshal(common::ByteView buf) {
  // Never passes the end of `buf`, so the unsigned `buf.size() - pos` cannot wrap. An empty buffer
  // fails the first size test.
  size_t pos = 0;
  while (true) {
    // A header and at least one byte of access unit.
    if (buf.size() - pos < 8) return common::Fail("invalid length");
    const uint8_t* h = buf.data() + pos;

    // adts_fixed_header (13818-7 6.2.1)
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return common::Fail("invalid syncword");
    if ((h[1] & 0x01) == 0) return common::Fail("CRC is not supported");

    ADTSPacket pkt;
    pkt.Type = static_cast<ObjectType>((h[2] >> 6) + 1);
    const int rate_index = (h[2] >> 2) & 0x0F;
    // Must precede the table lookup: four bits can hold 13 to 15, which are refused here.
    if (rate_index > 12) return common::Fail(common::Errorf("invalid sample rate index: %d", rate_index));
    pkt.SampleRate = detail::kSampleRates[rate_index];
    pkt.ChannelConfig = static_cast<uint8_t>(((h[2] & 0x01) << 2) | (h[3] >> 6));
    pkt.ChannelCount = detail::ChannelCountOf(pkt.ChannelConfig);

    // adts_variable_header (13818-7 6.2.1)
    const int frame_len = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
    // The frame length includes the header, so 107 means a 100-byte unit. The result is signed so
    // that lengths below 7 turn negative and are caught.
    const int au_len = frame_len - 7;
    if (au_len <= 0) return common::Fail("invalid FrameLen");
    if (au_len > MaxADTSAccessUnitSize) {
      return common::Fail(
          common::Errorf("access unit size (%d) is too big, maximum is %d", au_len, MaxADTSAccessUnitSize));
    }
    if ((h[6] & 0x03) != 0) return common::Fail("frame count greater than 1 is not supported");

    pos += 7;
    if (buf.size() - pos < static_cast<size_t>(au_len)) return common::Fail("invalid frame length");
    pkt.AU = buf.subspan(pos, static_cast<size_t>(au_len));
    // Appended only after every check, so a failing frame adds nothing.
    push_back(pkt);
    pos += static_cast<size_t>(au_len);
    if (pos == buf.size()) return common::Ok();
  }
}

common::Result<common::Bytes> ADTSPackets::Marshal() {
  size_t total = 0;
  for (const ADTSPacket& pkt : *this) total += 7 + pkt.AU.size();
  common::Bytes out(total);

  uint8_t* p = out.data();
  for (ADTSPacket& pkt : *this) {
    const int type = static_cast<int>(pkt.Type);
    // An error return discards the output, but configurations already derived for earlier packets
    // stay stored in them.
    if (type < 1 || type > 4) return common::Fail(common::Errorf("ADTS only supports ObjectType 1-4, got %d", type));
    const int rate_index = detail::SampleRateIndex(pkt.SampleRate);
    if (rate_index < 0) return common::Fail(common::Errorf("invalid sample rate: %d", pkt.SampleRate));
    if (pkt.ChannelConfig == 0) {
      const int config = detail::ChannelConfigOf(pkt.ChannelCount);
      if (config < 0) return common::Fail(common::Errorf("invalid channel count (%d)", pkt.ChannelCount));
      pkt.ChannelConfig = static_cast<uint8_t>(config);
    }
    if (auto ok = detail::Fit("channel configuration", pkt.ChannelConfig, 3); !ok) return common::Fail(ok.error());
    // A longer frame would not fit in 13 bits: 8192 >> 11 is 4, which spills out of the two length
    // bits in `p[3]`.
    if (pkt.AU.size() > static_cast<size_t>(MaxADTSWritableAccessUnitSize)) {
      return common::Fail(common::Errorf("access unit size (%d) is too big, maximum is %d", pkt.AU.size(),
                                         MaxADTSWritableAccessUnitSize));
    }

    const size_t frame_len = pkt.AU.size() + 7;
    p[0] = 0xFF;
    p[1] = 0xF1;  // syncword, ID 0 (MPEG-4), layer 0, protection_absent 1
    p[2] = static_cast<uint8_t>(((type - 1) << 6) | (rate_index << 2) | (pkt.ChannelConfig >> 2));
    p[3] = static_cast<uint8_t>(((pkt.ChannelConfig & 3) << 6) | (frame_len >> 11));
    p[4] = static_cast<uint8_t>(frame_len >> 3);
    p[5] = static_cast<uint8_t>(((frame_len & 7) << 5) | 0x1F);
    p[6] = 0xFC;  // buffer fullness 0x7FF, one raw data block
    // An empty view may have a null pointer, which `memcpy` must not receive even for zero bytes.
    if (!pkt.AU.empty()) std::memcpy(p + 7, pkt.AU.data(), pkt.AU.size());
    p += frame_len;
  }
  return out;
}

}  // namespace pelkora::mpeg4audio
