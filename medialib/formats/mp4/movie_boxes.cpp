/*
 * Turns the movie, track, sample-table and fragment records into box payloads and back. A
 * MarshalPayload appends its fields in the order in which the matching UnmarshalPayload reads
 * them, so a field moved in one must be moved in the other. Where a box has a full header, it is
 * handled first, because Version and Flags decide the width and the presence of what follows. List
 * readers compare the entry count with the bytes left before they resize. Box size and type are
 * not written here.
 */
#include "medialib/formats/mp4/movie_boxes.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace pelkora::mp4 {
namespace {

// Reads a 32-bit entry count and checks that the payload holds that many
// entries of `each` bytes, so that nothing is allocated by a count alone.
common::Result<uint32_t> EntryCount(ByteReader& r, size_t each) {
  const uint32_t n = r.U32();
  // Tested before n is used: a payload that ends inside the count has to fail as too short instead
  // of yielding a number to compare.
  if (!r.Ok()) return common::Fail(ErrBoxTooShort);
  // Dividing the remaining bytes avoids the product n * each, which could overflow a 32-bit
  // size_t. With 20 bytes left and entries of 8 bytes, a count of 2 passes and 3 fails; a count of
  // 0 passes with nothing left.
  if (n > r.Remaining() / each) {
    return common::Fail(common::Error(ErrBoxTooShort, common::Sprintf("entry count %d exceeds the box", n)));
  }
  return n;
}

// The count field in the box has 32 bits. The list writers call this first, so that an oversized
// list is refused before anything is appended to out.
common::Status CountFits(size_t n) {
  if (n > UINT32_MAX) return common::Fail("too many entries");
  return common::Ok();
}

// Exactly 1 selects the 64-bit layout; version 0 and every other value get the 32-bit one, on
// writing as on reading.
bool V1(uint8_t version) { return version == 1; }

// Outside version 1 the low 32 bits of each time are stored, so whoever fills the record sets
// Version to 1 for values above UINT32_MAX. Version is not raised here to suit the values.
void PutTimes(common::Bytes& out, uint8_t version, uint64_t creation, uint64_t modification) {
  if (V1(version)) {
    PutU64(out, creation);
    PutU64(out, modification);
  } else {
    PutU32(out, static_cast<uint32_t>(creation));
    PutU32(out, static_cast<uint32_t>(modification));
  }
}

// Separate from PutTimes because other fields stand between the times and the duration; tfdt uses
// it for its decode time as well.
void PutDuration(common::Bytes& out, uint8_t version, uint64_t d) {
  if (V1(version)) {
    PutU64(out, d);
  } else {
    PutU32(out, static_cast<uint32_t>(d));
  }
}

// Reading counterpart of PutTimes and PutDuration. It needs the version of the same payload, so
// ReadFullHeader has to run before it. The 32-bit value is zero-extended: 0xFFFFFFFF becomes
// 4294967295, not 64 one-bits.
uint64_t ReadVersioned(ByteReader& r, uint8_t version) { return V1(version) ? r.U64() : r.U32(); }

}  // namespace

// The payload takes 100 bytes in version 0 and 112 in version 1, where two times and the duration
// grow by 4 bytes each.
common::Status Mvhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutTimes(out, Version, CreationTime, ModificationTime);
  PutU32(out, Timescale);
  PutDuration(out, Version, Duration);
  // The casts to unsigned keep the two's complement bits, so negative rates, volumes and matrix
  // entries come back unchanged through the signed casts of the reader.
  PutU32(out, static_cast<uint32_t>(Rate));
  PutU16(out, static_cast<uint16_t>(Volume));
  // Reserved: 2 bytes and two 32-bit words, written as one run and skipped as one run by the
  // reader.
  PutZeros(out, 10);
  for (int32_t m : Matrix) PutU32(out, static_cast<uint32_t>(m));
  PutZeros(out, 24);  // pre_defined
  PutU32(out, NextTrackID);
  return common::Ok();
}

// Fields are assigned as they are read, so after an error the record may hold a mix of old and new
// values. The outcome of the reads is what Consumed returns.
common::Result<size_t> Mvhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  CreationTime = ReadVersioned(r, Version);
  ModificationTime = ReadVersioned(r, Version);
  Timescale = r.U32();
  Duration = ReadVersioned(r, Version);
  Rate = static_cast<int32_t>(r.U32());
  Volume = static_cast<int16_t>(r.U16());
  // Reserved bytes are passed over without a look at their values; a box that had something there
  // is written back with zeros.
  r.Skip(10);
  for (auto& m : Matrix) m = static_cast<int32_t>(r.U32());
  r.Skip(24);
  NextTrackID = r.U32();
  return r.Consumed();
}

// The payload takes 84 bytes in version 0 and 96 in version 1.
common::Status Tkhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutTimes(out, Version, CreationTime, ModificationTime);
  PutU32(out, TrackID);
  // A reserved word separates the track ID from the duration; mvhd and mdhd have their timescale
  // in front of the duration and no such gap.
  PutU32(out, 0);
  PutDuration(out, Version, Duration);
  PutZeros(out, 8);
  PutU16(out, static_cast<uint16_t>(Layer));
  PutU16(out, static_cast<uint16_t>(AlternateGroup));
  PutU16(out, static_cast<uint16_t>(Volume));
  PutU16(out, 0);
  for (int32_t m : Matrix) PutU32(out, static_cast<uint32_t>(m));
  // No shift happens here, the record already holds 16.16 values: a width of 1920 pixels has to
  // arrive as 1920 << 16, which is 0x07800000.
  PutU32(out, Width);
  PutU32(out, Height);
  return common::Ok();
}

common::Result<size_t> Tkhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  CreationTime = ReadVersioned(r, Version);
  ModificationTime = ReadVersioned(r, Version);
  TrackID = r.U32();
  r.Skip(4);
  Duration = ReadVersioned(r, Version);
  r.Skip(8);
  // The 16-bit fields are signed, so the cast matters: 0xFFFF is layer -1, not 65535.
  Layer = static_cast<int16_t>(r.U16());
  AlternateGroup = static_cast<int16_t>(r.U16());
  Volume = static_cast<int16_t>(r.U16());
  r.Skip(2);
  for (auto& m : Matrix) m = static_cast<int32_t>(r.U32());
  Width = r.U32();
  Height = r.U32();
  return r.Consumed();
}

// The payload takes 24 bytes in version 0 and 36 in version 1.
common::Status Mdhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutTimes(out, Version, CreationTime, ModificationTime);
  PutU32(out, Timescale);
  PutDuration(out, Version, Duration);
  PutU16(out, Language);
  PutU16(out, 0);
  return common::Ok();
}

common::Result<size_t> Mdhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  CreationTime = ReadVersioned(r, Version);
  ModificationTime = ReadVersioned(r, Version);
  Timescale = r.U32();
  Duration = ReadVersioned(r, Version);
  // The language stays in its packed form; the three letters are neither unpacked nor checked.
  Language = r.U16();
  r.Skip(2);
  return r.Consumed();
}

common::Status Hdlr::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  // A predefined zero word stands before the handler type, and three reserved words follow it; the
  // reader skips the same 4 and 12 bytes.
  PutU32(out, 0);
  PutU32(out, HandlerType.Uint32());
  PutZeros(out, 12);
  // The name is copied byte for byte. A zero byte inside it would cut it short on reading, since
  // the reader stops at the first one.
  PutBytes(out, common::AsBytes(Name));
  PutU8(out, 0);
  return common::Ok();
}

common::Result<size_t> Hdlr::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  r.Skip(4);
  HandlerType = BoxType(r.U32());
  r.Skip(12);
  // The rest of the payload is taken as the name only if the fixed part was read in full;
  // otherwise Name keeps the value it had.
  if (r.Ok()) {
    // Takes everything that is left, so bytes after the terminator count as consumed too. Without
    // a zero byte, find returns npos and substr keeps the whole text, so an unterminated name is
    // accepted.
    auto text = common::AsString(r.Take(r.Remaining()));
    Name = std::string(text.substr(0, text.find('\0')));
  }
  return r.Consumed();
}

// The payload has 12 bytes: the full header, the mode and three colour components of 16 bits.
common::Status Vmhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU16(out, Graphicsmode);
  for (uint16_t c : Opcolor) PutU16(out, c);
  return common::Ok();
}

common::Result<size_t> Vmhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  Graphicsmode = r.U16();
  for (auto& c : Opcolor) c = r.U16();
  return r.Consumed();
}

common::Status Smhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU16(out, static_cast<uint16_t>(Balance));
  // Reserved; it brings the payload to 8 bytes.
  PutU16(out, 0);
  return common::Ok();
}

common::Result<size_t> Smhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  Balance = static_cast<int16_t>(r.U16());
  r.Skip(2);
  return r.Consumed();
}

common::Status Stts::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(Entries.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(Entries.size()));
  for (const auto& e : Entries) {
    PutU32(out, e.SampleCount);
    PutU32(out, e.SampleDelta);
  }
  return common::Ok();
}

common::Result<size_t> Stts::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // The entry size given to EntryCount must match what the loop below reads per entry, here two
  // 32-bit fields. A number that is too small would let a count through that the payload cannot
  // satisfy.
  auto n = EntryCount(r, 8);
  if (!n) return common::Fail(n.error());
  // Resizing keeps old elements of a reused record, but the loop overwrites both fields of each
  // entry, so nothing of them remains.
  Entries.resize(*n);
  for (auto& e : Entries) {
    e.SampleCount = r.U32();
    e.SampleDelta = r.U32();
  }
  return r.Consumed();
}

common::Status Stss::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(SampleNumbers.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(SampleNumbers.size()));
  for (uint32_t n : SampleNumbers) PutU32(out, n);
  return common::Ok();
}

common::Result<size_t> Stss::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // An empty list is valid: a count of 0 passes the check and empties SampleNumbers.
  auto n = EntryCount(r, 4);
  if (!n) return common::Fail(n.error());
  SampleNumbers.resize(*n);
  for (auto& s : SampleNumbers) s = r.U32();
  return r.Consumed();
}

common::Status Ctts::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(Entries.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(Entries.size()));
  for (const auto& e : Entries) {
    PutU32(out, e.SampleCount);
    // Stores the low 32 bits whatever the version: -512 becomes 0xFFFFFE00, which reads back as
    // -512 only if Version is 1. Negative offsets therefore need that version in the record.
    PutU32(out, static_cast<uint32_t>(e.SampleOffset));
  }
  return common::Ok();
}

common::Result<size_t> Ctts::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  auto n = EntryCount(r, 8);
  if (!n) return common::Fail(n.error());
  Entries.resize(*n);
  for (auto& e : Entries) {
    e.SampleCount = r.U32();
    const uint32_t off = r.U32();
    // Going through int32_t first gives the sign extension: 0xFFFFFFFF is -1 in version 1 and
    // 4294967295 otherwise.
    e.SampleOffset = Version == 1 ? int64_t{static_cast<int32_t>(off)} : int64_t{off};
  }
  return r.Consumed();
}

common::Status Stsc::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(Entries.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(Entries.size()));
  for (const auto& e : Entries) {
    PutU32(out, e.FirstChunk);
    PutU32(out, e.SamplesPerChunk);
    PutU32(out, e.SampleDescriptionIndex);
  }
  return common::Ok();
}

common::Result<size_t> Stsc::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // Three 32-bit fields per entry, so a payload with 30 bytes left holds at most 2 entries.
  auto n = EntryCount(r, 12);
  if (!n) return common::Fail(n.error());
  Entries.resize(*n);
  for (auto& e : Entries) {
    e.FirstChunk = r.U32();
    e.SamplesPerChunk = r.U32();
    e.SampleDescriptionIndex = r.U32();
  }
  return r.Consumed();
}

common::Status Stsz::MarshalPayload(common::Bytes& out) const {
  // In table mode the count must agree with the list, because the reader sizes its table by the
  // count. As SampleCount has 32 bits, the comparison also refuses an oversized list, and
  // CountFits is not needed.
  if (SampleSize == 0 && EntrySizes.size() != SampleCount) {
    return common::Fail("sample count does not match the entry sizes");
  }
  PutFullHeader(out);
  PutU32(out, SampleSize);
  PutU32(out, SampleCount);
  // With a common size the table is left out, and the length of EntrySizes plays no part.
  if (SampleSize == 0) {
    for (uint32_t s : EntrySizes) PutU32(out, s);
  }
  return common::Ok();
}

common::Result<size_t> Stsz::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  SampleSize = r.U32();
  // Samples of one common size have no table, so the count is not measured against the payload:
  // 1000 samples with no byte after the count are valid, and nothing is allocated for them.
  if (SampleSize != 0) {
    SampleCount = r.U32();
    return r.Consumed();
  }
  auto n = EntryCount(r, 4);
  if (!n) return common::Fail(n.error());
  SampleCount = *n;
  EntrySizes.resize(*n);
  for (auto& s : EntrySizes) s = r.U32();
  return r.Consumed();
}

// Entries are 32 bits wide, so chunks that start at 4 GiB or later need the Co64 record instead.
common::Status Stco::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(ChunkOffsets.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(ChunkOffsets.size()));
  for (uint32_t o : ChunkOffsets) PutU32(out, o);
  return common::Ok();
}

common::Result<size_t> Stco::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  auto n = EntryCount(r, 4);
  if (!n) return common::Fail(n.error());
  ChunkOffsets.resize(*n);
  for (auto& o : ChunkOffsets) o = r.U32();
  return r.Consumed();
}

common::Status Co64::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(ChunkOffsets.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(ChunkOffsets.size()));
  for (uint64_t o : ChunkOffsets) PutU64(out, o);
  return common::Ok();
}

common::Result<size_t> Co64::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // The layout is that of stco with 8 bytes per offset in place of 4.
  auto n = EntryCount(r, 8);
  if (!n) return common::Fail(n.error());
  ChunkOffsets.resize(*n);
  for (auto& o : ChunkOffsets) o = r.U64();
  return r.Consumed();
}

common::Status Elst::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(Entries.size()); !ok) return ok;
  PutFullHeader(out);
  PutU32(out, static_cast<uint32_t>(Entries.size()));
  for (const auto& e : Entries) {
    if (V1(Version)) {
      PutU64(out, e.SegmentDuration);
      PutU64(out, static_cast<uint64_t>(e.MediaTime));
    } else {
      // Outside version 1 both values are cut to 32 bits. A MediaTime of -1 becomes 0xFFFFFFFF,
      // which the reader turns back into -1.
      PutU32(out, static_cast<uint32_t>(e.SegmentDuration));
      PutU32(out, static_cast<uint32_t>(e.MediaTime));
    }
    PutU16(out, static_cast<uint16_t>(e.MediaRateInteger));
    PutU16(out, static_cast<uint16_t>(e.MediaRateFraction));
  }
  return common::Ok();
}

common::Result<size_t> Elst::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  // The version sets the entry size: 8 + 8 + 2 + 2 = 20 bytes in version 1, 4 + 4 + 2 + 2 = 12
  // otherwise. Both branches of the loop have to agree with these numbers.
  auto n = EntryCount(r, V1(Version) ? 20 : 12);
  if (!n) return common::Fail(n.error());
  Entries.resize(*n);
  for (auto& e : Entries) {
    if (V1(Version)) {
      e.SegmentDuration = r.U64();
      e.MediaTime = static_cast<int64_t>(r.U64());
    } else {
      e.SegmentDuration = r.U32();
      // The media time is sign-extended, unlike the duration above it; without the cast to int32_t
      // an empty edit (-1) would read as 4294967295.
      e.MediaTime = static_cast<int32_t>(r.U32());
    }
    e.MediaRateInteger = static_cast<int16_t>(r.U16());
    e.MediaRateFraction = static_cast<int16_t>(r.U16());
  }
  return r.Consumed();
}

// The payload has a fixed 24 bytes, whatever the version.
common::Status Trex::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU32(out, TrackID);
  PutU32(out, DefaultSampleDescriptionIndex);
  PutU32(out, DefaultSampleDuration);
  PutU32(out, DefaultSampleSize);
  PutU32(out, DefaultSampleFlags);
  return common::Ok();
}

common::Result<size_t> Trex::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  TrackID = r.U32();
  DefaultSampleDescriptionIndex = r.U32();
  DefaultSampleDuration = r.U32();
  DefaultSampleSize = r.U32();
  DefaultSampleFlags = r.U32();
  return r.Consumed();
}

common::Status Mfhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU32(out, SequenceNumber);
  return common::Ok();
}

common::Result<size_t> Mfhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  SequenceNumber = r.U32();
  return r.Consumed();
}

common::Status Tfhd::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  PutU32(out, TrackID);
  // Flags alone decide what is written: a value without its bit is dropped, and a bit without a
  // value set writes the default 0. Flags of 0x000028 add the sample duration and the sample
  // flags, which makes 16 bytes with the header and the track ID. The order of the tests is the
  // order of the fields in the box.
  if (Flags & TfhdBaseDataOffsetPresent) PutU64(out, BaseDataOffset);
  if (Flags & TfhdSampleDescriptionIndexPresent) PutU32(out, SampleDescriptionIndex);
  if (Flags & TfhdDefaultSampleDurationPresent) PutU32(out, DefaultSampleDuration);
  if (Flags & TfhdDefaultSampleSizePresent) PutU32(out, DefaultSampleSize);
  if (Flags & TfhdDefaultSampleFlagsPresent) PutU32(out, DefaultSampleFlags);
  return common::Ok();
}

common::Result<size_t> Tfhd::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  TrackID = r.U32();
  // A field whose bit is clear is not touched. Callers test Flags before they use it, as a 0 may
  // be absent or really stored.
  if (Flags & TfhdBaseDataOffsetPresent) BaseDataOffset = r.U64();
  if (Flags & TfhdSampleDescriptionIndexPresent) SampleDescriptionIndex = r.U32();
  if (Flags & TfhdDefaultSampleDurationPresent) DefaultSampleDuration = r.U32();
  if (Flags & TfhdDefaultSampleSizePresent) DefaultSampleSize = r.U32();
  if (Flags & TfhdDefaultSampleFlagsPresent) DefaultSampleFlags = r.U32();
  return r.Consumed();
}

common::Status Tfdt::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  // The decode time has the same version-dependent width as a duration.
  PutDuration(out, Version, BaseMediaDecodeTime);
  return common::Ok();
}

common::Result<size_t> Tfdt::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  BaseMediaDecodeTime = ReadVersioned(r, Version);
  return r.Consumed();
}

common::Status Trun::MarshalPayload(common::Bytes& out) const {
  if (auto ok = CountFits(Entries.size()); !ok) return ok;
  PutFullHeader(out);
  // The count comes before the optional fields, unlike the list boxes above, where the entries
  // follow it directly. Flags of 0x000301 with two entries give 4 + 4 + 4 + 2 * 8 = 28 bytes.
  PutU32(out, static_cast<uint32_t>(Entries.size()));
  if (Flags & TrunDataOffsetPresent) PutU32(out, static_cast<uint32_t>(DataOffset));
  if (Flags & TrunFirstSampleFlagsPresent) PutU32(out, FirstSampleFlags);
  for (const auto& e : Entries) {
    if (Flags & TrunSampleDurationPresent) PutU32(out, e.SampleDuration);
    if (Flags & TrunSampleSizePresent) PutU32(out, e.SampleSize);
    if (Flags & TrunSampleFlagsPresent) PutU32(out, e.SampleFlags);
    if (Flags & TrunSampleCompositionTimeOffsetPresent) PutU32(out, static_cast<uint32_t>(e.SampleCompositionTimeOffset));
  }
  return common::Ok();
}

common::Result<size_t> Trun::UnmarshalPayload(common::ByteView payload) {
  ByteReader r(payload);
  ReadFullHeader(r);
  const uint32_t count = r.U32();
  if (Flags & TrunDataOffsetPresent) DataOffset = static_cast<int32_t>(r.U32());
  if (Flags & TrunFirstSampleFlagsPresent) FirstSampleFlags = r.U32();
  // Bytes per entry, summed from the per-sample bits only; the data offset and first-sample flags
  // are already read. Flags of 0x000305 give 8, so 24 remaining bytes allow 3 entries. With no
  // such bit it stays 0, and the test below then avoids a division by zero.
  size_t each = 0;
  for (uint32_t f : {TrunSampleDurationPresent, TrunSampleSizePresent, TrunSampleFlagsPresent,
                     TrunSampleCompositionTimeOffsetPresent}) {
    if (Flags & f) each += 4;
  }
  // The count and the optional fields above are read without a test in between, so this must come
  // before count is compared and used for the allocation.
  if (!r.Ok()) return common::Fail(ErrBoxTooShort);
  // Entries without fields take no bytes of the box (their samples take the
  // track's defaults), so their number has a cap of its own.
  const bool fits = each > 0 ? count <= r.Remaining() / each : count <= MaxTrunEntriesWithoutFields;
  if (!fits) {
    return common::Fail(common::Error(ErrBoxTooShort, common::Sprintf("sample count %d exceeds the box", count)));
  }
  Entries.resize(count);
  for (auto& e : Entries) {
    if (Flags & TrunSampleDurationPresent) e.SampleDuration = r.U32();
    if (Flags & TrunSampleSizePresent) e.SampleSize = r.U32();
    if (Flags & TrunSampleFlagsPresent) e.SampleFlags = r.U32();
    if (Flags & TrunSampleCompositionTimeOffsetPresent) {
      const uint32_t off = r.U32();
      // Same rule as in ctts: signed in version 1, unsigned otherwise.
      e.SampleCompositionTimeOffset = Version == 1 ? int64_t{static_cast<int32_t>(off)} : int64_t{off};
    }
  }
  return r.Consumed();
}

// A plain Box without version and flags, so the payload is the data alone.
common::Status Mdat::MarshalPayload(common::Bytes& out) const {
  PutBytes(out, Data);
  return common::Ok();
}

common::Result<size_t> Mdat::UnmarshalPayload(common::ByteView payload) {
  // Copies the bytes, so the record does not depend on the payload's buffer afterwards; an empty
  // payload empties Data.
  Data.assign(payload.begin(), payload.end());
  return payload.size();
}

}  // namespace pelkora::mp4
