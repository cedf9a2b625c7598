/*
 * Decodes the fixed fields at the front of an AC-3 syncframe into small records, from which the
 * getters derive frame length, sample rate and channel count. Both readers check the input length
 * once and then index without further checks. Fields are stored as they are read, so a failed call
 * can leave a rejected code in the record.
 */
#include "medialib/codecs/ac3/sync_info.hpp"

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::ac3 {
namespace {

// Words (16 bits) per syncframe by frmsizecod and fscod (48, 44.1, 32 kHz),
// ATSC A/52 Table 5.18.
constexpr uint16_t kFrameSizes[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920},
};

}  // namespace

common::Status SyncInfo::Unmarshal(common::ByteView frame) {
  // Two bytes of sync word, two of crc1 and one that packs both codes.
  if (frame.size() < 5) return common::Fail(bits::ErrNotEnoughBits);
  if (frame[0] != 0x0B || frame[1] != 0x77) return common::Fail("invalid sync word");
  // The top 2 bits are fscod and the low 6 are frmsizecod: 0x5C is 01 011100, so fscod 1 and code
  // 28.
  Fscod = frame[4] >> 6;
  if (Fscod == 3) return common::Fail("invalid fscod");
  Frmsizecod = frame[4] & 0x3F;
  if (Frmsizecod >= 38) return common::Fail("invalid frmsizecod");
  return common::Ok();
}

int SyncInfo::FrameSize() const {
  // Keeps the table index in bounds for a record whose Unmarshal failed.
  if (Frmsizecod >= 38 || Fscod >= 3) return 0;
  // The table counts 16-bit words: code 28 at fscod 1 is 835 words, 1670 bytes.
  return 2 * kFrameSizes[Frmsizecod][Fscod];
}

int SyncInfo::SampleRate() const {
  switch (Fscod) {
    case 0:
      return 48000;
    case 1:
      return 44100;
    default:
      return 32000;
  }
}

common::Status BSI::Unmarshal(common::ByteView buf) {
  if (buf.size() < 2) return common::Fail(bits::ErrNotEnoughBits);
  Bsid = buf[0] >> 3;
  if (Bsid > 8) return common::Fail(common::Errorf("unsupported bsid: %v", Bsid));
  Bsmod = buf[0] & 7;

  // acmod and the mix levels it implies, then lfeon: at most 8 bits.
  int64_t pos = 8;
  // For a second byte of 0xE1 (111 00 00 1) acmod is 7, both mix levels are skipped and lfeon is
  // the last bit, which is why two bytes are enough for the unchecked reads.
  Acmod = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 3));
  if ((Acmod & 1) != 0 && Acmod != 1) pos += 2;  // cmixlev
  if ((Acmod & 4) != 0) pos += 2;                // surmixlev
  if (Acmod == 2) pos += 2;                      // dsurmod
  LfeOn = bits::ReadFlagUnsafe(buf, pos);
  return common::Ok();
}

int BSI::ChannelCount() const {
  static constexpr int kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  // Indexed by acmod, where 0 is dual mono and so counts two channels. Acmod 7 with LFE gives 5 +
  // 1 = 6.
  return kChannels[Acmod & 7] + (LfeOn ? 1 : 0);
}

}  // namespace pelkora::ac3
