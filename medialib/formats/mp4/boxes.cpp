/*
 * Converts the standard MP4 box records to and from their payload bytes, and registers how to
 * create a record for each box type. Each MarshalPayload appends big or small fields to `out` in
 * the order of the standard, and the matching UnmarshalPayload reads them back in the same order
 * through a ByteReader, so the two must be changed together. Unmarshalling returns how far it got,
 * and in boxes with children the child boxes start there. Several lists are appended to while
 * reading, so a payload should be read into a fresh record. detail::AddStandardBoxKinds connects
 * the four-character types to the records, and a flag there marks the kinds that hold children.
 */
#include "medialib/formats/mp4/boxes.hpp"

#include <algorithm>

#include <initializer_list>

#include "common/format.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"

namespace pelkora::mp4 {
namespace {

// A value must fit in its field of `bits` bits.
common::Status Fits(std::string_view field, uint64_t v, int bits) {
  // The test for 64 comes first because shifting a 64-bit value by 64 is undefined. With bits = 2
  // the limit is 4: 3 passes and 4 fails.
  if (bits < 64 && v >= (uint64_t{1} << bits)) {
    return common::Fail(common::Sprintf("%s (%d) does not fit in %d bits", field, v, bits));
  }
  return common::Ok();
}

// NAL units with 16-bit lengths.
common::Status PutNalu(common::Bytes& out, const common::Bytes& nalu) {
  // The length is checked before anything is written, since the cast below would cut a larger size
  // to its low 16 bits and every later field would be read from the wrong place. An empty unit is
  // allowed and becomes two zero bytes.
  if (nalu.size() > 0xFFFF) return common::Fail(common::Sprintf("NAL unit too big (%d bytes)", nalu.size()));
  PutU16(out, static_cast<uint16_t>(nalu.size()));
  PutBytes(out, nalu);
  return common::Ok();
}

// Appends `count` length-prefixed units to `out`, the reverse of PutNalu. It returns false at the
// first unit that runs past the data, and the units read before it stay in `out`. Nothing is
// reserved from `count`, so a large count in a short payload costs no memory. With a count of 0 it
// returns true without looking at the state of the reader.
bool ReadNalus(ByteReader& r, size_t count, std::vector<common::Bytes>& out) {
  for (size_t i = 0; i < count; ++i) {
    const uint16_t len = r.U16();
    auto b = r.Take(len);
    if (!r.Ok()) return false;
    out.emplace_back(b.begin(), b.end());
  }
  return true;
}

// Writes the size in the fixed four-byte form: seven bits per byte, highest first, with the top
// bit set on all but the last byte to say that more follow. 300 becomes 80 80 82 2C in hex, as 2 *
// 128 + 44 = 300. Only 28 bits are kept, so the caller checks the range first.
void PutExpandableSize(common::Bytes& out, uint32_t size) {
  PutU8(out, static_cast<uint8_t>(0x80 | ((size >> 21) & 0x7F)));
  PutU8(out, static_cast<uint8_t>(0x80 | ((size >> 14) & 0x7F)));
  PutU8(out, static_cast<uint8_t>(0x80 | ((size >> 7) & 0x7F)));
  PutU8(out, static_cast<uint8_t>(size & 0x7F));
}

// sizeOfInstance (ISO/IEC 14496-1 8.3.3): up to four bytes of seven bits.
bool ReadExpandableSize(ByteReader& r, uint32_t& size) {
  // Accepts the short forms as well as the four-byte one that PutExpandableSize writes: a single
  // byte 19 hex gives 25, and 80 80 82 2C gives 300. The result is false when the data ends early
  // or when the fourth byte still announces another one.
  size = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = r.U8();
    if (!r.Ok()) return false;
    size = (size << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Factory for records whose type is fixed by their class. The container and sample entry classes
// serve several types and take the type in their constructor, so the registry uses lambdas for
// them instead.
template <typename T>
std::unique_ptr<Box> Make() {
  return std::make_unique<T>();
}

}  // namespace

// ---- ftyp ----

common::Status Ftyp::MarshalPayload(common::Bytes& out) const {
  PutU32(out, MajorBrand.Uint32());
  PutU32(out, MinorVersion);
  for (const auto& b : CompatibleBrands) PutU32(out, b.Uint32());
  return common::Ok();
}

// Reads brands until fewer than four bytes are left. A payload of 22 bytes gives the major brand,
// the version and three compatible brands, and the last 2 bytes stay unread.
common::Result<size_t> Ftyp::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  MajorBrand = BoxType(r.U32());
  MinorVersion = r.U32();
  while (r.Remaining() >= 4) CompatibleBrands.emplace_back(r.U32());
  return r.Consumed();
}

// ---- stsd, dref, url ----

common::Status Stsd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  // EntryCount is written as given, as the record does not see its children. Whoever adds or
  // removes sample entries has to set it to match.
  PutU32(out, EntryCount);
  return common::Ok();
}

// Reads only the header and the count. The entries themselves are boxes, so reading ends where the
// first child begins.
common::Result<size_t> Stsd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  EntryCount = r.U32();
  return r.Consumed();
}

common::Status Dref::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  // As in Stsd, the count has to be kept equal to the number of child boxes by whoever fills the
  // record.
  PutU32(out, EntryCount);
  return common::Ok();
}

common::Result<size_t> Dref::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  EntryCount = r.U32();
  return r.Consumed();
}

common::Status Url::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  // With flag 1 set the payload ends after the header, and a Location left in the record is not
  // written. With the flag clear, the string gets a terminating zero, so an empty Location is
  // written as one zero byte.
  if ((Flags & 1) == 0) {
    PutBytes(out, common::AsBytes(Location));
    PutU8(out, 0);
  }
  return common::Ok();
}

common::Result<size_t> Url::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // Flags mean something only if the header was read whole, hence the test of Ok first.
  if (r.Ok() && (Flags & 1) == 0) {
    auto rest = r.Take(r.Remaining());
    auto text = common::AsString(rest);
    // Without a zero byte `find` gives npos, and substr then takes all the text, so an
    // unterminated location is accepted. Bytes after the first zero are consumed but dropped.
    Location = std::string(text.substr(0, text.find('\0')));
  }
  return r.Consumed();
}

// ---- sample entries ----

common::Status VisualSampleEntry::MarshalPayload(common::Bytes& out) const {
  // The fixed part is 78 bytes long, and the codec's child boxes follow directly. Adding or
  // dropping a byte here would shift all of them.
  PutZeros(out, 6);
  PutU16(out, DataReferenceIndex);
  PutZeros(out, 16);  // pre_defined, reserved, pre_defined[3]
  PutU16(out, Width);
  PutU16(out, Height);
  PutU32(out, Horizresolution);
  PutU32(out, Vertresolution);
  PutU32(out, 0);
  PutU16(out, FrameCount);
  PutBytes(out, Compressorname);
  PutU16(out, Depth);
  // The signed value is written as its 16-bit pattern: the default -1 becomes FFFF hex, and the
  // cast in UnmarshalPayload turns it back into -1.
  PutU16(out, static_cast<uint16_t>(PreDefined3));
  return common::Ok();
}

common::Result<size_t> VisualSampleEntry::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  // Reserved and pre_defined bytes are skipped without a check, so other values in them are
  // accepted, and they come out as zeros when the record is written again.
  r.Skip(6);
  DataReferenceIndex = r.U16();
  r.Skip(16);
  Width = r.U16();
  Height = r.U16();
  Horizresolution = r.U32();
  Vertresolution = r.U32();
  r.Skip(4);
  FrameCount = r.U16();
  auto name = r.Take(32);
  // The copy runs only after a full read of 32 bytes. Otherwise Compressorname keeps its earlier
  // value.
  if (r.Ok()) std::copy(name.begin(), name.end(), Compressorname.begin());
  Depth = r.U16();
  PreDefined3 = static_cast<int16_t>(r.U16());
  return r.Consumed();
}

common::Status AudioSampleEntry::MarshalPayload(common::Bytes& out) const {
  PutZeros(out, 6);
  PutU16(out, DataReferenceIndex);
  PutU16(out, EntryVersion);
  PutZeros(out, 6);  // revision level, vendor
  PutU16(out, ChannelCount);
  PutU16(out, SampleSize);
  PutU16(out, PreDefined);
  PutU16(out, 0);
  // The rate is 16.16 fixed point, so 48000 Hz has to be stored as BB800000 hex, which is 48000 <<
  // 16.
  PutU32(out, SampleRate);
  // Written as held, whatever EntryVersion says. It must be empty for version 0, 16 bytes for
  // version 1 and 36 bytes for version 2, because the reader picks the length from the version
  // alone and looks for the child boxes after it.
  PutBytes(out, QuickTimeData);
  return common::Ok();
}

common::Result<size_t> AudioSampleEntry::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  r.Skip(6);
  DataReferenceIndex = r.U16();
  EntryVersion = r.U16();
  r.Skip(6);
  ChannelCount = r.U16();
  SampleSize = r.U16();
  PreDefined = r.U16();
  r.Skip(2);
  SampleRate = r.U32();
  // Versions 1 and 2 put more fields between the common 28 bytes and the child boxes. The children
  // therefore start at byte 28, 44 or 64 for versions 0, 1 and 2. Any other version is read like
  // version 0.
  size_t extra = 0;
  if (EntryVersion == 1) extra = 16;
  if (EntryVersion == 2) extra = 36;
  auto qt = r.Take(extra);
  QuickTimeData.assign(qt.begin(), qt.end());
  return r.Consumed();
}

// ---- avcC ----

common::Status AvcC::MarshalPayload(common::Bytes& out) const {
  // The range checks come before the first byte is written, because the values share bytes with
  // reserved bits or go into narrow counts. The SPS count has five bits and the PPS count eight,
  // hence 31 and 255.
  if (auto ok = Fits("lengthSizeMinusOne", LengthSizeMinusOne, 2); !ok) return ok;
  if (SequenceParameterSets.size() > 31) return common::Fail("too many SPS in avcC");
  if (PictureParameterSets.size() > 255) return common::Fail("too many PPS in avcC");
  PutU8(out, ConfigurationVersion);
  PutU8(out, Profile);
  PutU8(out, ProfileCompatibility);
  PutU8(out, Level);
  // The reserved upper bits are ones. The default LengthSizeMinusOne of 3, for four-byte NAL unit
  // lengths in the samples, gives FF hex, and two SPS give E2 in the next byte.
  PutU8(out, static_cast<uint8_t>(0xFC | LengthSizeMinusOne));
  PutU8(out, static_cast<uint8_t>(0xE0 | SequenceParameterSets.size()));
  for (const auto& sps : SequenceParameterSets) {
    // A unit that is too long stops the write midway, with the fields before it already in `out`.
    // The caller should discard the buffer on an error.
    if (auto ok = PutNalu(out, sps); !ok) return ok;
  }
  PutU8(out, static_cast<uint8_t>(PictureParameterSets.size()));
  for (const auto& pps : PictureParameterSets) {
    if (auto ok = PutNalu(out, pps); !ok) return ok;
  }
  // The writer goes by this flag and not by Profile, while UnmarshalPayload looks for these fields
  // only when Profile is not 66, 77 or 88. Set the flag only with such a profile, or the fields
  // are not read back.
  if (HighProfileFieldsEnabled) {
    if (SequenceParameterSetsExt.size() > 255) return common::Fail("too many SPS extensions in avcC");
    PutU8(out, static_cast<uint8_t>(0xFC | (ChromaFormat & 0x03)));
    PutU8(out, static_cast<uint8_t>(0xF8 | (BitDepthLumaMinus8 & 0x07)));
    PutU8(out, static_cast<uint8_t>(0xF8 | (BitDepthChromaMinus8 & 0x07)));
    PutU8(out, static_cast<uint8_t>(SequenceParameterSetsExt.size()));
    for (const auto& ext : SequenceParameterSetsExt) {
      if (auto ok = PutNalu(out, ext); !ok) return ok;
    }
  }
  return common::Ok();
}

common::Result<size_t> AvcC::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ConfigurationVersion = r.U8();
  Profile = r.U8();
  ProfileCompatibility = r.U8();
  Level = r.U8();
  // The masks drop the reserved bits, so a writer that left them at zero is accepted too.
  LengthSizeMinusOne = r.U8() & 0x03;
  const size_t num_sps = r.U8() & 0x1F;
  // A short SPS or PPS list is an error, unlike a broken tail further down, since the parameter
  // sets are the core of the record.
  if (!ReadNalus(r, num_sps, SequenceParameterSets)) return common::Fail(ErrBoxTooShort);
  const size_t num_pps = r.U8();
  if (!ReadNalus(r, num_pps, PictureParameterSets)) return common::Fail(ErrBoxTooShort);
  // The High-profile fields (ISO/IEC 14496-15 5.3.3.1.2). Writers that omit
  // them or cut them short are common, so a broken tail is dropped rather
  // than refused.
  if (Profile != 66 && Profile != 77 && Profile != 88 && r.Remaining() >= 4) {
    // The tail gets its own reader, so running out of data there does not put `r` into a failed
    // state, and the return at the end still reports the position after the last PPS. The four
    // bytes asked for are the three format bytes and the count of extensions.
    const size_t before = r.Pos();
    ByteReader tail(payload.subspan(before));
    const uint8_t chroma = tail.U8() & 0x03;
    const uint8_t luma = tail.U8() & 0x07;
    const uint8_t cdepth = tail.U8() & 0x07;
    std::vector<common::Bytes> ext;
    const size_t num_ext = tail.U8();
    // The fields are set only once the whole tail has been read, so a cut list leaves the defaults
    // and the flag off. A tail of FD F8 F8 00 hex gives chroma format 1, both depths 8 bits and no
    // extensions.
    if (ReadNalus(tail, num_ext, ext)) {
      HighProfileFieldsEnabled = true;
      ChromaFormat = chroma;
      BitDepthLumaMinus8 = luma;
      BitDepthChromaMinus8 = cdepth;
      SequenceParameterSetsExt = std::move(ext);
      // tail.Pos() counts from the start of the tail, so `before` is added to give a position in
      // the payload: a four-byte tail after 30 bytes gives 34.
      return before + tail.Pos();
    }
  }
  return r.Consumed();
}

// ---- hvcC ----

common::Status HvcC::MarshalPayload(common::Bytes& out) const {
  // These four values are combined with their neighbours without a mask, so one that is too large
  // would change other bits or be lost. The other narrow fields are masked as they are written,
  // which keeps only their low bits.
  if (auto ok = Fits("general_profile_space", GeneralProfileSpace, 2); !ok) return ok;
  if (auto ok = Fits("general_profile_idc", GeneralProfileIdc, 5); !ok) return ok;
  if (auto ok = Fits("min_spatial_segmentation_idc", MinSpatialSegmentationIdc, 12); !ok) return ok;
  if (auto ok = Fits("numTemporalLayers", NumTemporalLayers, 3); !ok) return ok;
  if (NaluArrays.size() > 255) return common::Fail("too many NAL unit arrays in hvcC");
  PutU8(out, ConfigurationVersion);
  // Profile space in the top two bits, then the tier flag, then five bits of profile: space 0,
  // tier set and profile 2 give 22 hex.
  PutU8(out, static_cast<uint8_t>((GeneralProfileSpace << 6) | (GeneralTierFlag ? 0x20 : 0) | GeneralProfileIdc));
  PutU32(out, GeneralProfileCompatibilityFlags);
  PutBytes(out, GeneralConstraintIndicator);
  PutU8(out, GeneralLevelIdc);
  PutU16(out, static_cast<uint16_t>(0xF000 | MinSpatialSegmentationIdc));
  PutU8(out, static_cast<uint8_t>(0xFC | (ParallelismType & 0x03)));
  PutU8(out, static_cast<uint8_t>(0xFC | (ChromaFormatIdc & 0x03)));
  PutU8(out, static_cast<uint8_t>(0xF8 | (BitDepthLumaMinus8 & 0x07)));
  PutU8(out, static_cast<uint8_t>(0xF8 | (BitDepthChromaMinus8 & 0x07)));
  PutU16(out, AvgFrameRate);
  // Two bits of frame rate mode, three of layer count, one of nesting and two of length size. With
  // 0, 1, true and 3 the byte is 0F hex.
  PutU8(out, static_cast<uint8_t>(((ConstantFrameRate & 0x03) << 6) | (NumTemporalLayers << 3) |
                                  (TemporalIdNested ? 0x04 : 0) | (LengthSizeMinusOne & 0x03)));
  PutU8(out, static_cast<uint8_t>(NaluArrays.size()));
  for (const auto& a : NaluArrays) {
    // Each array has a 16-bit count of units, and each unit in it a 16-bit length of its own. An
    // error inside this loop leaves the earlier part of the payload in `out`.
    if (a.Nalus.size() > 0xFFFF) return common::Fail("too many NAL units in an hvcC array");
    PutU8(out, static_cast<uint8_t>((a.ArrayCompleteness ? 0x80 : 0) | (a.NaluType & 0x3F)));
    PutU16(out, static_cast<uint16_t>(a.Nalus.size()));
    for (const auto& n : a.Nalus) {
      if (auto ok = PutNalu(out, n); !ok) return ok;
    }
  }
  return common::Ok();
}

common::Result<size_t> HvcC::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ConfigurationVersion = r.U8();
  const uint8_t b = r.U8();
  GeneralProfileSpace = b >> 6;
  GeneralTierFlag = (b & 0x20) != 0;
  GeneralProfileIdc = b & 0x1F;
  GeneralProfileCompatibilityFlags = r.U32();
  auto ci = r.Take(6);
  // As with the compressor name, the array is filled only if all six bytes were there.
  if (r.Ok()) std::copy(ci.begin(), ci.end(), GeneralConstraintIndicator.begin());
  GeneralLevelIdc = r.U8();
  MinSpatialSegmentationIdc = r.U16() & 0x0FFF;
  ParallelismType = r.U8() & 0x03;
  ChromaFormatIdc = r.U8() & 0x03;
  BitDepthLumaMinus8 = r.U8() & 0x07;
  BitDepthChromaMinus8 = r.U8() & 0x07;
  AvgFrameRate = r.U16();
  const uint8_t c = r.U8();
  ConstantFrameRate = c >> 6;
  NumTemporalLayers = (c >> 3) & 0x07;
  TemporalIdNested = (c & 0x04) != 0;
  LengthSizeMinusOne = c & 0x03;
  const size_t num_arrays = r.U8();
  // The test of Ok ends the loop as soon as the data runs out, whatever number of arrays was
  // announced. An array joins the record only after all its units are read, and one with no units
  // is kept.
  for (size_t i = 0; i < num_arrays && r.Ok(); ++i) {
    HvcCNaluArray a;
    const uint8_t t = r.U8();
    a.ArrayCompleteness = (t & 0x80) != 0;
    a.NaluType = t & 0x3F;
    const size_t num_nalus = r.U16();
    if (!ReadNalus(r, num_nalus, a.Nalus)) return common::Fail(ErrBoxTooShort);
    NaluArrays.push_back(std::move(a));
  }
  return r.Consumed();
}

// ---- av1C ----

common::Status Av1C::MarshalPayload(common::Bytes& out) const {
  // Only the two values of the second byte are checked. The fields in the other bytes are masked,
  // so a one-bit field holding 2 is written as 0.
  if (auto ok = Fits("seq_profile", SeqProfile, 3); !ok) return ok;
  if (auto ok = Fits("seq_level_idx_0", SeqLevelIdx0, 5); !ok) return ok;
  // The defaults, marker 1 and version 1, give 81 hex.
  PutU8(out, static_cast<uint8_t>(((Marker & 1) << 7) | (Version & 0x7F)));
  PutU8(out, static_cast<uint8_t>((SeqProfile << 5) | SeqLevelIdx0));
  PutU8(out, static_cast<uint8_t>(((SeqTier0 & 1) << 7) | ((HighBitdepth & 1) << 6) | ((TwelveBit & 1) << 5) |
                                  ((Monochrome & 1) << 4) | ((ChromaSubsamplingX & 1) << 3) |
                                  ((ChromaSubsamplingY & 1) << 2) | (ChromaSamplePosition & 0x03)));
  // The low four bits hold the delay only when the present bit is set, and are zero otherwise. The
  // reader applies the same rule: 13 hex gives a delay field of 3, while 03 gives 0.
  PutU8(out, static_cast<uint8_t>(((InitialPresentationDelayPresent & 1) << 4) |
                                  (InitialPresentationDelayPresent != 0 ? (InitialPresentationDelayMinusOne & 0x0F) : 0)));
  PutBytes(out, ConfigOBUs);
  return common::Ok();
}

common::Result<size_t> Av1C::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  const uint8_t a = r.U8();
  Marker = a >> 7;
  Version = a & 0x7F;
  const uint8_t b = r.U8();
  SeqProfile = b >> 5;
  SeqLevelIdx0 = b & 0x1F;
  const uint8_t c = r.U8();
  SeqTier0 = c >> 7;
  HighBitdepth = (c >> 6) & 1;
  TwelveBit = (c >> 5) & 1;
  Monochrome = (c >> 4) & 1;
  ChromaSubsamplingX = (c >> 3) & 1;
  ChromaSubsamplingY = (c >> 2) & 1;
  ChromaSamplePosition = c & 0x03;
  const uint8_t d = r.U8();
  InitialPresentationDelayPresent = (d >> 4) & 1;
  InitialPresentationDelayMinusOne = InitialPresentationDelayPresent != 0 ? (d & 0x0F) : 0;
  // The OBUs have no length field; they are whatever is left of the payload, which may be nothing.
  auto obus = r.Take(r.Remaining());
  ConfigOBUs.assign(obus.begin(), obus.end());
  return r.Consumed();
}

// ---- vpcC ----

common::Status VpcC::MarshalPayload(common::Bytes& out) const {
  if (auto ok = Fits("bitDepth", BitDepth, 4); !ok) return ok;
  if (auto ok = Fits("chromaSubsampling", ChromaSubsampling, 3); !ok) return ok;
  // Checked ahead of the header so that a failure leaves `out` untouched, and so that the 16-bit
  // length below matches the bytes after it.
  if (CodecInitializationData.size() > 0xFFFF) return common::Fail("codec initialization data too big");
  PutFullHeader(out);
  PutU8(out, Profile);
  PutU8(out, Level);
  // Four bits of depth, three of subsampling and one of range: depth 8, subsampling 1 and limited
  // range give 82 hex.
  PutU8(out, static_cast<uint8_t>((BitDepth << 4) | (ChromaSubsampling << 1) | (VideoFullRangeFlag & 1)));
  PutU8(out, ColourPrimaries);
  PutU8(out, TransferCharacteristics);
  PutU8(out, MatrixCoefficients);
  PutU16(out, static_cast<uint16_t>(CodecInitializationData.size()));
  PutBytes(out, CodecInitializationData);
  return common::Ok();
}

common::Result<size_t> VpcC::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  Profile = r.U8();
  Level = r.U8();
  const uint8_t b = r.U8();
  BitDepth = b >> 4;
  ChromaSubsampling = (b >> 1) & 0x07;
  VideoFullRangeFlag = b & 1;
  ColourPrimaries = r.U8();
  TransferCharacteristics = r.U8();
  MatrixCoefficients = r.U8();
  const uint16_t n = r.U16();
  auto data = r.Take(n);
  CodecInitializationData.assign(data.begin(), data.end());
  return r.Consumed();
}

// ---- esds ----

const Descriptor* Esds::Find(uint8_t tag) const {
  for (const auto& d : Descriptors) {
    if (d.Tag == tag) return &d;
  }
  return nullptr;
}

common::Status Esds::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  for (const auto& d : Descriptors) {
    // Size is written as given, not computed, and must cover the sub-descriptors with their
    // five-byte headers (tag and four-byte size). For two bytes of decoder specific info the
    // decoder config needs 13 + 5 + 2 = 20. With a one-byte SL config behind it, a plain
    // ES_Descriptor needs 3 + (5 + 20) + (5 + 1) = 34.
    if (d.Size > 0x0FFFFFFF) return common::Fail(common::Sprintf("descriptor size (%d) is too big", d.Size));
    PutU8(out, d.Tag);
    PutExpandableSize(out, d.Size);
    if (d.Tag == ESDescrTag) {
      // A descriptor with this tag but no ES value is written with the defaults rather than
      // refused. The decoder config below does the same.
      const ESDescriptor es = d.ES.value_or(ESDescriptor{});
      if (es.URLString.size() > 255) return common::Fail("URL too long");
      PutU16(out, es.ESID);
      PutU8(out, static_cast<uint8_t>((es.StreamDependenceFlag ? 0x80 : 0) | (es.UrlFlag ? 0x40 : 0) |
                                      (es.OcrStreamFlag ? 0x20 : 0) | (es.StreamPriority & 0x1F)));
      // The optional fields follow in the order of their flags, and only the flags decide. A
      // URLString without UrlFlag is checked for length but not written.
      if (es.StreamDependenceFlag) PutU16(out, es.DependsOnESID);
      if (es.UrlFlag) {
        PutU8(out, static_cast<uint8_t>(es.URLString.size()));
        PutBytes(out, common::AsBytes(es.URLString));
      }
      if (es.OcrStreamFlag) PutU16(out, es.OCRESID);
    } else if (d.Tag == DecoderConfigDescrTag) {
      const DecoderConfigDescriptor dc = d.DecoderConfig.value_or(DecoderConfigDescriptor{});
      if (auto ok = Fits("streamType", dc.StreamType, 6); !ok) return ok;
      if (auto ok = Fits("bufferSizeDB", dc.BufferSizeDB, 24); !ok) return ok;
      PutU8(out, dc.ObjectTypeIndication);
      // Stream type 5, downstream, with the reserved bit at its default of one gives 15 hex.
      PutU8(out, static_cast<uint8_t>((dc.StreamType << 2) | (dc.UpStream ? 0x02 : 0) | (dc.Reserved ? 0x01 : 0)));
      PutU24(out, dc.BufferSizeDB);
      PutU32(out, dc.MaxBitrate);
      PutU32(out, dc.AvgBitrate);
    } else {
      // For the other tags Size covers just Data, so a difference would make a reader look for the
      // next tag in the wrong place.
      if (d.Data.size() != d.Size) return common::Fail("descriptor size does not match its data");
      PutBytes(out, d.Data);
    }
  }
  return common::Ok();
}

common::Result<size_t> Esds::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  while (r.Ok() && r.Remaining() > 0) {
    Descriptor d;
    d.Tag = r.U8();
    if (!ReadExpandableSize(r, d.Size)) return common::Fail("invalid descriptor size");
    // Size is compared with the rest of the box before any bytes are taken. For the two structured
    // tags it includes the sub-descriptors, but only the fixed fields are consumed here, so the
    // next turns of the loop read those sub-descriptors as entries of their own.
    if (d.Size > r.Remaining()) return common::Fail("descriptor exceeds its box");
    if (d.Tag == ESDescrTag) {
      ESDescriptor es;
      es.ESID = r.U16();
      const uint8_t f = r.U8();
      es.StreamDependenceFlag = (f & 0x80) != 0;
      es.UrlFlag = (f & 0x40) != 0;
      es.OcrStreamFlag = (f & 0x20) != 0;
      es.StreamPriority = f & 0x1F;
      if (es.StreamDependenceFlag) es.DependsOnESID = r.U16();
      if (es.UrlFlag) {
        // The length byte is read first, as the argument, and Take then returns that many bytes.
        auto url = r.Take(r.U8());
        es.URLString = std::string(common::AsString(url));
      }
      if (es.OcrStreamFlag) es.OCRESID = r.U16();
      d.ES = std::move(es);
    } else if (d.Tag == DecoderConfigDescrTag) {
      DecoderConfigDescriptor dc;
      dc.ObjectTypeIndication = r.U8();
      const uint8_t f = r.U8();
      dc.StreamType = f >> 2;
      dc.UpStream = (f & 0x02) != 0;
      dc.Reserved = (f & 0x01) != 0;
      dc.BufferSizeDB = r.U24();
      dc.MaxBitrate = r.U32();
      dc.AvgBitrate = r.U32();
      d.DecoderConfig = dc;
    } else {
      auto data = r.Take(d.Size);
      d.Data.assign(data.begin(), data.end());
    }
    // One test covers all the reads of this descriptor. It stands before the push so that
    // Descriptors holds complete entries only.
    if (!r.Ok()) return common::Fail(ErrBoxTooShort);
    Descriptors.push_back(std::move(d));
  }
  return r.Consumed();
}

// ---- dOps ----

common::Status DOps::MarshalPayload(common::Bytes& out) const {
  // The reader takes exactly OutputChannelCount mapping bytes, so a list of another length is
  // refused before anything is written. With family 0 the stream counts and the mapping are
  // ignored and the payload is 11 bytes; six channels with another family take 11 + 2 + 6 = 19.
  if (ChannelMappingFamily != 0 && ChannelMapping.size() != OutputChannelCount) {
    return common::Fail("channel mapping does not match the channel count");
  }
  PutU8(out, Version);
  PutU8(out, OutputChannelCount);
  PutU16(out, PreSkip);
  PutU32(out, InputSampleRate);
  // The gain is signed and goes out as its two's complement pattern, so -256 is FF00 hex.
  // UnmarshalPayload casts it back.
  PutU16(out, static_cast<uint16_t>(OutputGain));
  PutU8(out, ChannelMappingFamily);
  if (ChannelMappingFamily != 0) {
    PutU8(out, StreamCount);
    PutU8(out, CoupledCount);
    PutBytes(out, ChannelMapping);
  }
  return common::Ok();
}

common::Result<size_t> DOps::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  Version = r.U8();
  OutputChannelCount = r.U8();
  PreSkip = r.U16();
  InputSampleRate = r.U32();
  OutputGain = static_cast<int16_t>(r.U16());
  ChannelMappingFamily = r.U8();
  // The family decides whether the mapping table follows, so it is used only if it was really
  // read.
  if (r.Ok() && ChannelMappingFamily != 0) {
    StreamCount = r.U8();
    CoupledCount = r.U8();
    auto m = r.Take(OutputChannelCount);
    ChannelMapping.assign(m.begin(), m.end());
  }
  return r.Consumed();
}

// ---- dac3, dec3 ----

common::Status Dac3::MarshalPayload(common::Bytes& out) const {
  // All fields are packed into one 24-bit number without masks, so each is checked first; a value
  // too wide would spill into the field above it.
  if (auto ok = Fits("fscod", Fscod, 2); !ok) return ok;
  if (auto ok = Fits("bsid", Bsid, 5); !ok) return ok;
  if (auto ok = Fits("bsmod", Bsmod, 3); !ok) return ok;
  if (auto ok = Fits("acmod", Acmod, 3); !ok) return ok;
  if (auto ok = Fits("lfeon", LfeOn, 1); !ok) return ok;
  if (auto ok = Fits("bit_rate_code", BitRateCode, 5); !ok) return ok;
  // fscod 2, bsid 5, bsmod 3, acmod 3, lfeon 1, bit_rate_code 5, reserved 5
  const uint32_t v = (uint32_t{Fscod} << 22) | (uint32_t{Bsid} << 17) | (uint32_t{Bsmod} << 14) |
                     (uint32_t{Acmod} << 11) | (uint32_t{LfeOn} << 10) | (uint32_t{BitRateCode} << 5);
  // For example, bsid 8, acmod 7, lfeon 1 and bit_rate_code 15 with the rest 0 give 103DE0 hex.
  PutU24(out, v);
  return common::Ok();
}

common::Result<size_t> Dac3::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  // Uses the same shifts as MarshalPayload. The five reserved bits at the bottom are dropped.
  // Fscod needs no mask, as only two bits remain after the shift.
  const uint32_t v = r.U24();
  Fscod = static_cast<uint8_t>(v >> 22);
  Bsid = (v >> 17) & 0x1F;
  Bsmod = (v >> 14) & 0x07;
  Acmod = (v >> 11) & 0x07;
  LfeOn = (v >> 10) & 0x01;
  BitRateCode = (v >> 5) & 0x1F;
  return r.Consumed();
}

common::Status Dec3::MarshalPayload(common::Bytes& out) const {
  if (auto ok = Fits("data_rate", DataRate, 13); !ok) return ok;
  if (auto ok = Fits("num_ind_sub", NumIndSub, 3); !ok) return ok;
  // num_ind_sub is stored as the count less one, so a stream with one substream has NumIndSub 0
  // and an empty list cannot be written.
  if (EC3Subs.size() != size_t{NumIndSub} + 1) return common::Fail("substream count does not match num_ind_sub");
  // Thirteen bits of rate above three of count: 192 kbit/s with one substream gives 0600 hex.
  PutU16(out, static_cast<uint16_t>((DataRate << 3) | NumIndSub));
  for (const auto& s : EC3Subs) {
    if (auto ok = Fits("fscod", s.Fscod, 2); !ok) return ok;
    if (auto ok = Fits("bsid", s.Bsid, 5); !ok) return ok;
    if (auto ok = Fits("bsmod", s.Bsmod, 3); !ok) return ok;
    if (auto ok = Fits("acmod", s.Acmod, 3); !ok) return ok;
    if (auto ok = Fits("num_dep_sub", s.NumDepSub, 4); !ok) return ok;
    if (auto ok = Fits("chan_loc", s.ChanLoc, 9); !ok) return ok;
    // fscod 2, bsid 5, reserved 1, asvc 1, bsmod 3, acmod 3, lfeon 1,
    // reserved 3, num_dep_sub 4, then chan_loc 9 or reserved 1.
    uint32_t v = (uint32_t{s.Fscod} << 22) | (uint32_t{s.Bsid} << 17) | (uint32_t{s.Asvc & 1u} << 15) |
                 (uint32_t{s.Bsmod} << 12) | (uint32_t{s.Acmod} << 9) | (uint32_t{s.LfeOn & 1u} << 8) |
                 (uint32_t{s.NumDepSub} << 1);
    // The nine bits of chan_loc span two writes: the top bit becomes the last bit of the 24, and
    // the low eight follow as a byte. 101 hex sets that last bit and then writes 01. Without
    // dependent substreams the entry is three bytes and ChanLoc is not written.
    if (s.NumDepSub > 0) {
      v |= s.ChanLoc >> 8;
      PutU24(out, v);
      PutU8(out, static_cast<uint8_t>(s.ChanLoc));
    } else {
      PutU24(out, v);
    }
  }
  return common::Ok();
}

common::Result<size_t> Dec3::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  const uint16_t h = r.U16();
  DataRate = h >> 3;
  NumIndSub = h & 0x07;
  // The bound is inclusive because the field holds the count less one, which gives one to eight
  // entries. The test of Ok stops the loop early on a short payload.
  for (int i = 0; i <= NumIndSub && r.Ok(); ++i) {
    Dec3Substream s;
    const uint32_t v = r.U24();
    s.Fscod = static_cast<uint8_t>(v >> 22);
    s.Bsid = (v >> 17) & 0x1F;
    s.Asvc = (v >> 15) & 0x01;
    s.Bsmod = (v >> 12) & 0x07;
    s.Acmod = (v >> 9) & 0x07;
    s.LfeOn = (v >> 8) & 0x01;
    s.NumDepSub = (v >> 1) & 0x0F;
    // The last bit of `v` is the top bit of chan_loc only when dependent substreams exist.
    // Otherwise it is reserved, no further byte is read and ChanLoc stays 0.
    if (s.NumDepSub > 0) s.ChanLoc = static_cast<uint16_t>(((v & 1) << 8) | r.U8());
    EC3Subs.push_back(s);
  }
  return r.Consumed();
}

// ---- pcmC, dfLa, btrt ----

common::Status PcmC::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU8(out, FormatFlags);
  PutU8(out, PCMSampleSize);
  return common::Ok();
}

common::Result<size_t> PcmC::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  FormatFlags = r.U8();
  PCMSampleSize = r.U8();
  return r.Consumed();
}

common::Status DfLa::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutBytes(out, MetadataBlocks);
  return common::Ok();
}

common::Result<size_t> DfLa::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // The blocks run to the end of the payload and are not parsed, so writing the record gives back
  // the same bytes.
  auto blocks = r.Take(r.Remaining());
  MetadataBlocks.assign(blocks.begin(), blocks.end());
  return r.Consumed();
}

common::Status Btrt::MarshalPayload(common::Bytes& out) const {
  PutU32(out, BufferSizeDB);
  PutU32(out, MaxBitrate);
  PutU32(out, AvgBitrate);
  return common::Ok();
}

common::Result<size_t> Btrt::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  BufferSizeDB = r.U32();
  MaxBitrate = r.U32();
  AvgBitrate = r.U32();
  return r.Consumed();
}

// ---- registry ----

void detail::AddStandardBoxKinds(const std::function<void(BoxType, BoxKind)>& add) {
  using Types = std::initializer_list<BoxType>;
  // Types listed in these three loops share one class per loop. Each factory captures `t` by
  // value, as it is used after the loop variable is gone, and the record it makes reports that
  // type from Type().
  for (BoxType t : Types{"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta", "mvex", "moof", "traf"}) {
    add(t, BoxKind{[t] { return std::make_unique<ContainerBox>(t); }, true});
  }
  for (BoxType t : Types{"avc1", "avc3", "hvc1", "hev1", "av01", "vp09", "vp08", "mp4v", "encv"}) {
    add(t, BoxKind{[t] { return std::make_unique<VisualSampleEntry>(t); }, true});
  }
  for (BoxType t : Types{"mp4a", "Opus", "ac-3", "ec-3", "ipcm", "fpcm", "fLaC", "enca"}) {
    add(t, BoxKind{[t] { return std::make_unique<AudioSampleEntry>(t); }, true});
  }
  // The flag is true here because the entries of stsd and dref are boxes that follow the count.
  // For the plain records below it is false, and their payload is fields only.
  add("stsd", BoxKind{Make<Stsd>, true});
  add("dref", BoxKind{Make<Dref>, true});
  add("ftyp", BoxKind{Make<Ftyp>, false});
  // The space belongs to the type, which has four characters.
  add("url ", BoxKind{Make<Url>, false});
  add("avcC", BoxKind{Make<AvcC>, false});
  add("hvcC", BoxKind{Make<HvcC>, false});
  add("av1C", BoxKind{Make<Av1C>, false});
  add("vpcC", BoxKind{Make<VpcC>, false});
  add("esds", BoxKind{Make<Esds>, false});
  add("dOps", BoxKind{Make<DOps>, false});
  add("dac3", BoxKind{Make<Dac3>, false});
  add("dec3", BoxKind{Make<Dec3>, false});
  add("pcmC", BoxKind{Make<PcmC>, false});
  add("dfLa", BoxKind{Make<DfLa>, false});
  add("btrt", BoxKind{Make<Btrt>, false});
  add("mvhd", BoxKind{Make<Mvhd>, false});
  add("tkhd", BoxKind{Make<Tkhd>, false});
  add("mdhd", BoxKind{Make<Mdhd>, false});
  add("hdlr", BoxKind{Make<Hdlr>, false});
  add("vmhd", BoxKind{Make<Vmhd>, false});
  add("smhd", BoxKind{Make<Smhd>, false});
  add("stts", BoxKind{Make<Stts>, false});
  add("stss", BoxKind{Make<Stss>, false});
  add("ctts", BoxKind{Make<Ctts>, false});
  add("stsc", BoxKind{Make<Stsc>, false});
  add("stsz", BoxKind{Make<Stsz>, false});
  add("stco", BoxKind{Make<Stco>, false});
  add("co64", BoxKind{Make<Co64>, false});
  add("elst", BoxKind{Make<Elst>, false});
  add("trex", BoxKind{Make<Trex>, false});
  add("mfhd", BoxKind{Make<Mfhd>, false});
  add("tfhd", BoxKind{Make<Tfhd>, false});
  add("tfdt", BoxKind{Make<Tfdt>, false});
  add("trun", BoxKind{Make<Trun>, false});
  add("mdat", BoxKind{Make<Mdat>, false});
}

}  // namespace pelkora::mp4
