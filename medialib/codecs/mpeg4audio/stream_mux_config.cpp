/*
 * Reads and writes the LATM multiplex configuration bit by bit, threading one bit position through
 * the nested loops over programs and layers. Reading fills the record as it goes, and after an
 * error what was read so far stays in it. Writing sizes the buffer with MarshalSizeBits, checks
 * the record and only then stores bits without bounds checks. The size calculation and the writer
 * therefore have to list the same fields under the same conditions.
 */
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/mpeg4audio/fit.hpp"

namespace pelkora::mpeg4audio {
namespace {

// Width of the field that follows frameLengthType (14496-3 Table 1.42).
int FrameLengthFieldBits(uint64_t frame_length_type) {
  // The reader, the size calculation and the writer all take the width from here, so they can't
  // disagree on it. The limits in CheckLayer are separate and must be kept equal to these. Type 2
  // and values above 7 give 0, so a size can be computed even for a record that is rejected later.
  switch (frame_length_type) {
    case 0:
      return 8;  // latmBufferFullness
    case 1:
      return 9;  // frameLength
    case 3:
    case 4:
    case 5:
      return 6;  // CELPframeLengthTableIndex
    case 6:
    case 7:
      return 1;  // HVXCframeLengthTableIndex
    default:
      return 0;
  }
}

// Base-256 digits of otherDataLenBits; 0 still takes one digit.
int OtherDataDigits(uint32_t v) {
  // For 300 the first shift leaves 1 and the second 0, giving two digits. A 32-bit value needs
  // four at most.
  int digits = 1;
  for (v >>= 8; v != 0; v >>= 8) ++digits;
  return digits;
}

common::Status ReadLayerFields(common::ByteView buf, int64_t& pos, StreamMuxConfigLayer& layer) {
  // For type 2 the width is 0 and no member is set.
  const int n = FrameLengthFieldBits(layer.FrameLengthType);
  auto v = bits::ReadBits(buf, pos, n);
  if (!v) return common::Fail(v.error());
  switch (layer.FrameLengthType) {
    case 0:
      layer.LatmBufferFullness = *v;
      break;
    case 1:
      layer.FrameLength = *v;
      break;
    case 3:
    case 4:
    case 5:
      layer.CELPframeLengthTableIndex = *v;
      break;
    case 6:
    case 7:
      layer.HVXCframeLengthTableIndex = *v != 0;
      break;
    default:
      break;
  }
  return common::Ok();
}

common::Status CheckLayer(const StreamMuxConfigLayer& layer) {
  // Comes first because the switch below accepts values it doesn't know, so a type of 8 or more
  // would otherwise pass. Types 6 and 7 need no range check, since their field is a bool.
  if (auto ok = detail::Fit("frameLengthType", layer.FrameLengthType, 3); !ok) return ok;
  switch (layer.FrameLengthType) {
    case 0:
      return detail::Fit("latmBufferFullness", layer.LatmBufferFullness, 8);
    case 1:
      return detail::Fit("frameLength", layer.FrameLength, 9);
    case 3:
    case 4:
    case 5:
      return detail::Fit("CELPframeLengthTableIndex", layer.CELPframeLengthTableIndex, 6);
    default:
      return common::Ok();
  }
}

uint64_t LayerFieldValue(const StreamMuxConfigLayer& layer) {
  // Picks the member that goes with the width from FrameLengthFieldBits; members of other types
  // are ignored when writing.
  switch (layer.FrameLengthType) {
    case 0:
      return layer.LatmBufferFullness;
    case 1:
      return layer.FrameLength;
    case 3:
    case 4:
    case 5:
      return layer.CELPframeLengthTableIndex;
    case 6:
    case 7:
      return layer.HVXCframeLengthTableIndex ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

common::Status StreamMuxConfig::Unmarshal(common::ByteView buf) {
  int64_t pos = 0;
  if (auto ok = UnmarshalBits(buf, pos); !ok) return ok;
  // Rounds the bits read up to whole bytes: 44 bits need 6 bytes and 31 bits need 4. Padding bits
  // in the last byte aren't examined.
  if (static_cast<int64_t>(buf.size()) != (pos + 7) / 8) return common::Fail("detected unread bytes");
  return common::Ok();
}

common::Status StreamMuxConfig::UnmarshalBits(common::ByteView buf, int64_t& pos) {
  // One check covers the 1 + 1 + 6 + 4 bits of the unchecked reads that follow.
  if (auto ok = bits::HasSpace(buf, pos, 12); !ok) return ok;
  if (bits::ReadFlagUnsafe(buf, pos)) return common::Fail("audioMuxVersion = 1 is not supported");
  if (!bits::ReadFlagUnsafe(buf, pos)) return common::Fail("allStreamsSameTimeFraming = 0 is not supported");
  NumSubFrames = bits::ReadBitsUnsafe(buf, pos, 6);
  const uint64_t num_program = bits::ReadBitsUnsafe(buf, pos, 4);

  Programs.clear();
  Programs.reserve(num_program + 1);
  // The bitstream stores counts minus one, hence `<=`: a field of 0 is one program. The same holds
  // for numLayer below, so the loops are bounded by 16 programs and 8 layers.
  for (uint64_t prog = 0; prog <= num_program; ++prog) {
    StreamMuxConfigProgram& program = Programs.emplace_back();
    auto num_layer = bits::ReadBits(buf, pos, 3);
    if (!num_layer) return common::Fail(num_layer.error());
    program.Layers.reserve(*num_layer + 1);

    for (uint64_t lay = 0; lay <= *num_layer; ++lay) {
      StreamMuxConfigLayer& layer = program.Layers.emplace_back();

      bool use_same_config = false;
      // The very first layer has nothing to reuse, so the bitstream has no useSameConfig flag for
      // it.
      if (prog != 0 || lay != 0) {
        auto same = bits::ReadFlag(buf, pos);
        if (!same) return common::Fail(same.error());
        use_same_config = *same;
      }
      if (!use_same_config) {
        layer.AudioSpecificConfig.emplace();
        if (auto ok = layer.AudioSpecificConfig->UnmarshalFromPos(buf, pos); !ok) return ok;
      }

      // The short form of SDP senders ends after the configuration: what
      // was read so far is the whole multiplex.
      if (!bits::HasSpace(buf, pos, 3)) {
        layer.FrameLengthType = 0;
        layer.LatmBufferFullness = 255;
        OtherDataPresent = false;
        CRCCheckPresent = false;
        return common::Ok();
      }
      layer.FrameLengthType = bits::ReadBitsUnsafe(buf, pos, 3);
      if (auto ok = ReadLayerFields(buf, pos, layer); !ok) return ok;
    }
  }

  auto other_data = bits::ReadFlag(buf, pos);
  if (!other_data) return common::Fail(other_data.error());
  OtherDataPresent = *other_data;
  if (OtherDataPresent) {
    bool escape = true;
    while (escape) {
      OtherDataLenBits <<= 8;
      // An escape flag and its 8-bit digit form one group of 9 bits, so a single check covers both
      // reads.
      if (auto ok = bits::HasSpace(buf, pos, 9); !ok) return ok;
      escape = bits::ReadFlagUnsafe(buf, pos);
      OtherDataLenBits += static_cast<uint32_t>(bits::ReadBitsUnsafe(buf, pos, 8));
    }
  }

  auto crc = bits::ReadFlag(buf, pos);
  if (!crc) return common::Fail(crc.error());
  CRCCheckPresent = *crc;
  if (CRCCheckPresent) {
    auto sum = bits::ReadBits(buf, pos, 8);
    if (!sum) return common::Fail(sum.error());
    // The checksum is kept as read and written back as it stands; it isn't computed or compared
    // here.
    CRCCheckSum = static_cast<uint8_t>(*sum);
  }
  return common::Ok();
}

int64_t StreamMuxConfig::MarshalSizeBits() const {
  // Follows MarshalToBits field by field. A field added there must be counted here as well, or the
  // unchecked writes would run past the buffer. For one AAC LC stereo layer of type 0 the sum is
  // 12 + 3 + 16 + 3 + 8 + 1 + 1 = 44.
  int64_t n = 12;
  for (size_t prog = 0; prog < Programs.size(); ++prog) {
    n += 3;
    const auto& layers = Programs[prog].Layers;
    for (size_t lay = 0; lay < layers.size(); ++lay) {
      if (prog != 0 || lay != 0) n += 1;  // useSameConfig
      if (layers[lay].AudioSpecificConfig) n += layers[lay].AudioSpecificConfig->MarshalSizeBits();
      n += 3 + FrameLengthFieldBits(layers[lay].FrameLengthType);
    }
  }
  n += 1;
  if (OtherDataPresent) n += 9 * OtherDataDigits(OtherDataLenBits);
  n += 1;
  if (CRCCheckPresent) n += 8;
  return n;
}

common::Result<common::Bytes> StreamMuxConfig::Marshal() const {
  // The buffer is sized before the record is checked, which works because MarshalSizeBits doesn't
  // assume valid counts.
  common::Bytes out(static_cast<size_t>(MarshalSize()));
  int64_t pos = 0;
  if (auto ok = MarshalToBits(out, pos); !ok) return common::Fail(ok.error());
  return out;
}

common::Status StreamMuxConfig::MarshalToBits(std::span<uint8_t> buf, int64_t& pos) const {
  // All checks on this record's own fields come before the first write, so after that only an
  // AudioSpecificConfig can still fail. The count checks also make the access to the first layer
  // below valid and keep `size() - 1` from wrapping.
  if (auto ok = detail::Fit("numSubFrames", NumSubFrames, 6); !ok) return ok;
  if (Programs.empty() || Programs.size() > 16) {
    return common::Fail(common::Errorf("invalid program count (%d)", Programs.size()));
  }
  for (size_t prog = 0; prog < Programs.size(); ++prog) {
    const auto& layers = Programs[prog].Layers;
    if (layers.empty() || layers.size() > 8) {
      return common::Fail(common::Errorf("invalid layer count (%d)", layers.size()));
    }
    for (const auto& layer : layers) {
      if (auto ok = CheckLayer(layer); !ok) return ok;
    }
  }
  if (!Programs[0].Layers[0].AudioSpecificConfig) {
    return common::Fail("the first layer has no AudioSpecificConfig");
  }

  bits::WriteFlagUnsafe(buf, pos, false);  // audioMuxVersion
  bits::WriteFlagUnsafe(buf, pos, true);   // allStreamsSameTimeFraming
  bits::WriteBitsUnsafe(buf, pos, NumSubFrames, 6);
  bits::WriteBitsUnsafe(buf, pos, Programs.size() - 1, 4);
  for (size_t prog = 0; prog < Programs.size(); ++prog) {
    const auto& layers = Programs[prog].Layers;
    bits::WriteBitsUnsafe(buf, pos, layers.size() - 1, 3);
    for (size_t lay = 0; lay < layers.size(); ++lay) {
      const auto& layer = layers[lay];
      // The flag is the inverse of having a configuration. For the first layer it is implied,
      // which is why a missing configuration there was rejected above.
      if (prog != 0 || lay != 0) bits::WriteFlagUnsafe(buf, pos, !layer.AudioSpecificConfig);
      if (layer.AudioSpecificConfig) {
        if (auto ok = layer.AudioSpecificConfig->MarshalToBits(buf, pos); !ok) return ok;
      }
      bits::WriteBitsUnsafe(buf, pos, layer.FrameLengthType, 3);
      bits::WriteBitsUnsafe(buf, pos, LayerFieldValue(layer), FrameLengthFieldBits(layer.FrameLengthType));
    }
  }

  bits::WriteFlagUnsafe(buf, pos, OtherDataPresent);
  if (OtherDataPresent) {
    // The most significant digit goes first, and the escape flag is set on all but the last. 300
    // is written as 1 + 01, then 0 + 2C.
    for (int digit = OtherDataDigits(OtherDataLenBits) - 1; digit >= 0; --digit) {
      bits::WriteFlagUnsafe(buf, pos, digit > 0);  // otherDataLenEsc
      bits::WriteBitsUnsafe(buf, pos, (OtherDataLenBits >> (8 * digit)) & 0xFF, 8);
    }
  }
  bits::WriteFlagUnsafe(buf, pos, CRCCheckPresent);
  if (CRCCheckPresent) bits::WriteBitsUnsafe(buf, pos, CRCCheckSum, 8);
  return common::Ok();
}

}  // namespace pelkora::mpeg4audio
