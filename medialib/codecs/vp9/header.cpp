/*
 * Reads the leading fields of a VP9 frame header bit by bit and answers questions from the result.
 * One bit position is passed by reference through the reads, the colour helper included, so fields
 * must be consumed in stream order. The unchecked reads depend on an earlier HasSpace call that
 * covers their bits. Show-existing and inter frames end the read early with success, and the
 * accessors then give fixed answers for the absent colour and size.
 */
#include "medialib/codecs/vp9/header.hpp"

#include "medialib/bits/bits.hpp"

namespace pelkora::vp9 {
namespace {

constexpr uint8_t ColorSpaceRGB = 7;

// color_config() (VP9 specification 6.2.2).
common::Status UnmarshalColorConfig(common::ByteView buf, int64_t& pos, uint8_t profile, Header_ColorConfig& c) {
  // The depth bit exists only in profiles 2 and 3; for the others no bit may be consumed here, or
  // the colour space would be read one bit late.
  if (profile >= 2) {
    auto ten_or_twelve = bits::ReadFlag(buf, pos);
    if (!ten_or_twelve) return common::Fail(ten_or_twelve.error());
    c.TenOrTwelveBit = *ten_or_twelve;
    c.BitDepth = c.TenOrTwelveBit ? 12 : 10;
  } else {
    c.BitDepth = 8;
  }

  auto color_space = bits::ReadBits(buf, pos, 3);
  if (!color_space) return common::Fail(color_space.error());
  c.ColorSpace = static_cast<uint8_t>(*color_space);

  const bool odd_profile = profile == 1 || profile == 3;
  if (c.ColorSpace != ColorSpaceRGB) {
    auto range = bits::ReadFlag(buf, pos);
    if (!range) return common::Fail(range.error());
    c.ColorRange = *range;
    if (odd_profile) {
      // One check covers both flags and the reserved bit.
      if (auto ok = bits::HasSpace(buf, pos, 3); !ok) return ok;
      c.SubsamplingX = bits::ReadFlagUnsafe(buf, pos);
      c.SubsamplingY = bits::ReadFlagUnsafe(buf, pos);
      pos++;  // reserved_zero
    } else {
      // Profiles 0 and 2 carry no subsampling bits, because 4:2:0 is implied.
      c.SubsamplingX = true;
      c.SubsamplingY = true;
    }
  } else {
    // RGB has no range bit in the stream; full range is implied.
    c.ColorRange = true;
    if (odd_profile) {
      c.SubsamplingX = false;
      c.SubsamplingY = false;
      if (auto ok = bits::HasSpace(buf, pos, 1); !ok) return ok;
      pos++;  // reserved_zero
    }
  }
  return common::Ok();
}

}  // namespace

common::Status Header::Unmarshal(common::ByteView buf) {
  int64_t pos = 0;
  if (auto ok = bits::HasSpace(buf, pos, 4); !ok) return ok;

  if (bits::ReadBitsUnsafe(buf, pos, 2) != 2) return common::Fail("invalid frame marker");

  const auto profile_low_bit = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 1));
  const auto profile_high_bit = static_cast<uint8_t>(bits::ReadBitsUnsafe(buf, pos, 1));
  // The low bit comes first in the stream: the bits 0, 1 give 0 + (1 << 1) = profile 2.
  Profile = static_cast<uint8_t>(profile_low_bit + (profile_high_bit << 1));
  if (Profile == 3) {
    if (auto ok = bits::HasSpace(buf, pos, 1); !ok) return ok;
    pos++;  // reserved_zero
  }

  auto show_existing = bits::ReadFlag(buf, pos);
  if (!show_existing) return common::Fail(show_existing.error());
  ShowExistingFrame = *show_existing;
  if (ShowExistingFrame) {
    auto idx = bits::ReadBits(buf, pos, 3);
    if (!idx) return common::Fail(idx.error());
    FrameToShowMapIdx = static_cast<uint8_t>(*idx);
    return common::Ok();
  }

  if (auto ok = bits::HasSpace(buf, pos, 3); !ok) return ok;
  NonKeyFrame = bits::ReadFlagUnsafe(buf, pos);
  ShowFrame = bits::ReadFlagUnsafe(buf, pos);
  ErrorResilientMode = bits::ReadFlagUnsafe(buf, pos);
  if (NonKeyFrame) return common::Ok();

  // frame_sync_code()
  if (auto ok = bits::HasSpace(buf, pos, 24); !ok) return ok;
  if (bits::ReadBitsUnsafe(buf, pos, 8) != 0x49) return common::Fail("wrong frame_sync_byte_0");
  if (bits::ReadBitsUnsafe(buf, pos, 8) != 0x83) return common::Fail("wrong frame_sync_byte_1");
  if (bits::ReadBitsUnsafe(buf, pos, 8) != 0x42) return common::Fail("wrong frame_sync_byte_2");

  // A local is filled first and stored only on success, so a colour configuration that was cut
  // short is not stored.
  Header_ColorConfig color;
  if (auto ok = UnmarshalColorConfig(buf, pos, Profile, color); !ok) return ok;
  ColorConfig = color;

  if (auto ok = bits::HasSpace(buf, pos, 32); !ok) return ok;
  Header_FrameSize size;
  size.FrameWidthMinus1 = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
  size.FrameHeightMinus1 = static_cast<uint16_t>(bits::ReadBitsUnsafe(buf, pos, 16));
  FrameSize = size;
  return common::Ok();
}

// The result is an int because a stored 65535 means 65536 pixels, which 16 bits can't hold.
int Header::Width() const { return FrameSize ? int{FrameSize->FrameWidthMinus1} + 1 : 0; }

int Header::Height() const { return FrameSize ? int{FrameSize->FrameHeightMinus1} + 1 : 0; }

uint8_t Header::ChromaSubsampling() const {
  if (ColorConfig) {
    if (!ColorConfig->SubsamplingX && !ColorConfig->SubsamplingY) return 3;
    if (ColorConfig->SubsamplingX && !ColorConfig->SubsamplingY) return 2;
  }
  // Reached with both flags set, with only SubsamplingY set, or with no colour configuration.
  return 1;
}

bool IsRandomAccess(common::ByteView frame) {
  Header h;
  // The frame type is consulted only after a successful read, as a failed one may leave
  // NonKeyFrame at its default of false.
  return h.Unmarshal(frame) && !h.NonKeyFrame;
}

}  // namespace pelkora::vp9
