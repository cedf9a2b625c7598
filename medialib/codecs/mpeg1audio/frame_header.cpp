#include "medialib/codecs/mpeg1audio/frame_header.hpp"

#include "common/format.hpp"

namespace pelkora::mpeg1audio {
namespace {

// kbit/s by version (MPEG-1, MPEG-2), layer (II, III) and bit-rate index 1
// to 14 (ISO/IEC 11172-3 2.4.2.3; ISO/IEC 13818-3 2.4.2.3 gives layers II and
// III of the low sampling frequencies one table).
constexpr int kBitrates[2][2][14] = {
    {
        {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},  // MPEG-1 layer II
        {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},   // MPEG-1 layer III
    },
    {
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},  // MPEG-2 layer II
        {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},  // MPEG-2 layer III
    },
};

constexpr int kSampleRates[2][3] = {
    {44100, 48000, 32000},  // MPEG-1
    {22050, 24000, 16000},  // MPEG-2
};

// By version and layer I, II, III.
constexpr int kSamplesPerFrame[2][3] = {
    {384, 1152, 1152},
    {384, 1152, 576},
};

}  // namespace

common::Status FrameHeader::Unmarshal(common::ByteView frame) {
  if (frame.size() < 5) return common::Fail("not enough bytes");
  const int sync = (frame[0] << 4) | (frame[1] >> 4);
  if (sync != 0xFFF) return common::Fail(common::Errorf("sync word not found: %x", sync));

  MPEG2 = (frame[1] & 0x08) == 0;
  const int layer = 4 - ((frame[1] >> 1) & 3);
  if (layer != 2 && layer != 3) return common::Fail(common::Errorf("unsupported MPEG layer: %v", layer));
  Layer = static_cast<uint8_t>(layer);

  const int bitrate_index = frame[2] >> 4;
  if (bitrate_index == 0 || bitrate_index == 15) return common::Fail("invalid bitrate");
  Bitrate = kBitrates[MPEG2 ? 1 : 0][Layer - 2][bitrate_index - 1] * 1000;

  const int rate_code = (frame[2] >> 2) & 3;
  if (rate_code == 3) return common::Fail("invalid sample rate");
  SampleRate = kSampleRates[MPEG2 ? 1 : 0][rate_code];

  Padding = (frame[2] & 0x02) != 0;
  ChannelMode = static_cast<::pelkora::mpeg1audio::ChannelMode>(frame[3] >> 6);
  return common::Ok();
}

int FrameHeader::SampleCount() const {
  if (Layer < 1 || Layer > 3) return 0;
  return kSamplesPerFrame[MPEG2 ? 1 : 0][Layer - 1];
}

int FrameHeader::FrameLen() const {
  if (SampleRate <= 0 || Bitrate <= 0) return 0;
  // Slots of one byte for layers II and III: samples / 8 * bit rate / rate.
  const int64_t len = int64_t{SampleCount() / 8} * Bitrate / SampleRate;
  return static_cast<int>(len) + (Padding ? 1 : 0);
}

}  // namespace pelkora::mpeg1audio
