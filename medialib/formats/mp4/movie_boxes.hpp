// Records of the movie, track, sample-table and fragment boxes of ISO/IEC
// 14496-12 (sections 8.2 to 8.8 and 8.16): what the fragmented and
// progressive MP4 writers and readers put around the sample entries.
//
// Version-dependent fields are held in their widest form (64-bit times, signed
// offsets) and written in the width that Version selects. Optional fields of
// tfhd and trun are present as Flags say. Every entry list is checked against
// the bytes of the payload before anything is allocated for it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "medialib/formats/mp4/box.hpp"

namespace pelkora::mp4 {

// The unity transformation matrix of mvhd and tkhd.
inline constexpr std::array<int32_t, 9> UnityMatrix = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// mvhd
class Mvhd final : public FullBox {
 public:
  // In seconds from the epoch of the MP4 format, which is not the Unix epoch.
  uint64_t CreationTime = 0;
  uint64_t ModificationTime = 0;
  // Units per second of the movie: with 1000, a Duration of 2500 is 2.5 seconds.
  uint32_t Timescale = 0;
  uint64_t Duration = 0;
  // 16.16 fixed point: the default is 1.0, normal speed.
  int32_t Rate = 0x00010000;
  // 8.8 fixed point: the default is 1.0, full volume.
  int16_t Volume = 0x0100;
  std::array<int32_t, 9> Matrix = UnityMatrix;
  // Has to be greater than the track IDs in use. The default 0 is not a valid track ID, so writers
  // set this field.
  uint32_t NextTrackID = 0;

  [[nodiscard]] BoxType Type() const override { return "mvhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// tkhd
class Tkhd final : public FullBox {
 public:
  uint64_t CreationTime = 0;
  uint64_t ModificationTime = 0;
  uint32_t TrackID = 0;
  // Counted in the timescale of mvhd, not in that of the track's own mdhd: 2 seconds are 2000 here
  // if the movie has 1000 units per second, even if the track has 90000.
  uint64_t Duration = 0;
  int16_t Layer = 0;
  // Tracks with the same nonzero number are alternatives to each other; 0 relates the track to no
  // other.
  int16_t AlternateGroup = 0;
  // 8.8 fixed point. The default 0 suits video; audio tracks set 0x0100.
  int16_t Volume = 0;
  std::array<int32_t, 9> Matrix = UnityMatrix;
  uint32_t Width = 0;   // 16.16 fixed point
  uint32_t Height = 0;  // 16.16 fixed point

  [[nodiscard]] BoxType Type() const override { return "tkhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// mdhd
class Mdhd final : public FullBox {
 public:
  uint64_t CreationTime = 0;
  uint64_t ModificationTime = 0;
  // Units per second of this track. Sample durations, composition offsets and the decode times of
  // tfdt are counted in it.
  uint32_t Timescale = 0;
  uint64_t Duration = 0;
  // The pad bit and three 5-bit letters of an ISO 639-2/T code; "und" is
  // 0x55C4.
  uint16_t Language = 0x55C4;

  [[nodiscard]] BoxType Type() const override { return "mdhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// hdlr
class Hdlr final : public FullBox {
 public:
  // A four-character code such as vide or soun, which tells what kind of media the track holds.
  BoxType HandlerType;
  std::string Name;  // written with a terminating zero byte

  [[nodiscard]] BoxType Type() const override { return "hdlr"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// vmhd
class Vmhd final : public FullBox {
 public:
  // 0 copies the picture over what lies beneath; Opcolor gives the red, green and blue for modes
  // that need a colour.
  uint16_t Graphicsmode = 0;
  std::array<uint16_t, 3> Opcolor{};

  [[nodiscard]] BoxType Type() const override { return "vmhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// smhd
class Smhd final : public FullBox {
 public:
  // 8.8 fixed point: 0 is the centre, -1.0 (0xFF00 in the box) full left and 1.0 full right.
  int16_t Balance = 0;

  [[nodiscard]] BoxType Type() const override { return "smhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// A run of consecutive samples with the same duration. Entries of 3 samples with delta 1000 and 1
// sample with delta 500 give the decode times 0, 1000, 2000 and 3000, and the track ends at 3500.
struct SttsEntry {
  uint32_t SampleCount = 0;
  uint32_t SampleDelta = 0;
  friend bool operator==(const SttsEntry&, const SttsEntry&) = default;
};

// stts
class Stts final : public FullBox {
 public:
  std::vector<SttsEntry> Entries;

  [[nodiscard]] BoxType Type() const override { return "stts"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// stss
class Stss final : public FullBox {
 public:
  // Numbers of the sync samples, counted from 1 and in increasing order. A track without this box
  // has only sync samples, whereas a box with an empty list says that there are none.
  std::vector<uint32_t> SampleNumbers;

  [[nodiscard]] BoxType Type() const override { return "stss"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// A run of samples with the same distance from decode time to composition time: a sample decoded
// at 1000 with an offset of 500 is shown at 1500.
struct CttsEntry {
  uint32_t SampleCount = 0;
  int64_t SampleOffset = 0;  // unsigned 32-bit in version 0, signed in version 1
  friend bool operator==(const CttsEntry&, const CttsEntry&) = default;
};

// ctts
class Ctts final : public FullBox {
 public:
  std::vector<CttsEntry> Entries;

  [[nodiscard]] BoxType Type() const override { return "ctts"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// Describes the chunks from FirstChunk up to the one before the next entry's FirstChunk. With
// entries that start at chunk 1 with 10 samples and at chunk 3 with 5, chunks 1 and 2 hold 10
// samples each and those from 3 on hold 5.
struct StscEntry {
  // Counted from 1, like SampleDescriptionIndex, so the default 0 of both has to be replaced.
  uint32_t FirstChunk = 0;
  uint32_t SamplesPerChunk = 0;
  uint32_t SampleDescriptionIndex = 0;
  friend bool operator==(const StscEntry&, const StscEntry&) = default;
};

// stsc
class Stsc final : public FullBox {
 public:
  std::vector<StscEntry> Entries;

  [[nodiscard]] BoxType Type() const override { return "stsc"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// stsz: with a SampleSize of 0 every sample has its entry.
class Stsz final : public FullBox {
 public:
  uint32_t SampleSize = 0;
  // Written as it stands when SampleSize is nonzero; otherwise it must equal the length of
  // EntrySizes, or MarshalPayload fails.
  uint32_t SampleCount = 0;
  std::vector<uint32_t> EntrySizes;

  [[nodiscard]] BoxType Type() const override { return "stsz"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// stco
class Stco final : public FullBox {
 public:
  // Positions from the start of the file, not of the mdat. If a box in front of the media data
  // grows, every offset has to be moved by the same amount.
  std::vector<uint32_t> ChunkOffsets;

  [[nodiscard]] BoxType Type() const override { return "stco"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// co64
class Co64 final : public FullBox {
 public:
  // Same meaning as in Stco, for offsets that do not fit in 32 bits.
  std::vector<uint64_t> ChunkOffsets;

  [[nodiscard]] BoxType Type() const override { return "co64"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// One edit of the track's timeline. The two times use different units: SegmentDuration the movie
// timescale, MediaTime the track's own.
struct ElstEntry {
  uint64_t SegmentDuration = 0;
  // Where in the media the edit starts; -1 marks an empty edit, which delays the track by
  // SegmentDuration.
  int64_t MediaTime = 0;
  // The default of 1 with fraction 0 is normal speed.
  int16_t MediaRateInteger = 1;
  int16_t MediaRateFraction = 0;
  friend bool operator==(const ElstEntry&, const ElstEntry&) = default;
};

// elst
class Elst final : public FullBox {
 public:
  std::vector<ElstEntry> Entries;

  [[nodiscard]] BoxType Type() const override { return "elst"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// trex
class Trex final : public FullBox {
 public:
  uint32_t TrackID = 0;
  // Counted from 1. This and the following defaults apply to samples in fragments for which
  // neither tfhd nor trun gives a value.
  uint32_t DefaultSampleDescriptionIndex = 0;
  uint32_t DefaultSampleDuration = 0;
  uint32_t DefaultSampleSize = 0;
  uint32_t DefaultSampleFlags = 0;

  [[nodiscard]] BoxType Type() const override { return "trex"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// mfhd
class Mfhd final : public FullBox {
 public:
  // Rises from one fragment to the next, in the order of the file.
  uint32_t SequenceNumber = 0;

  [[nodiscard]] BoxType Type() const override { return "mfhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// Flags of tfhd.
inline constexpr uint32_t TfhdBaseDataOffsetPresent = 0x000001;
inline constexpr uint32_t TfhdSampleDescriptionIndexPresent = 0x000002;
inline constexpr uint32_t TfhdDefaultSampleDurationPresent = 0x000008;
inline constexpr uint32_t TfhdDefaultSampleSizePresent = 0x000010;
inline constexpr uint32_t TfhdDefaultSampleFlagsPresent = 0x000020;
// Says that the fragment has no samples for the track. Like the next flag it stands for no field:
// MarshalPayload writes the bit in the header and nothing more.
inline constexpr uint32_t TfhdDurationIsEmpty = 0x010000;
// Data offsets then count from the start of the enclosing moof when no base data offset is given,
// so a fragment can be moved without changing them.
inline constexpr uint32_t TfhdDefaultBaseIsMoof = 0x020000;

// tfhd
class Tfhd final : public FullBox {
 public:
  uint32_t TrackID = 0;
  // Written and read only when its bit is set in Flags; the same holds for the four fields below,
  // which override the defaults of trex for this fragment.
  uint64_t BaseDataOffset = 0;
  uint32_t SampleDescriptionIndex = 0;
  uint32_t DefaultSampleDuration = 0;
  uint32_t DefaultSampleSize = 0;
  uint32_t DefaultSampleFlags = 0;

  [[nodiscard]] BoxType Type() const override { return "tfhd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// tfdt: 32-bit time in version 0, 64-bit in version 1.
class Tfdt final : public FullBox {
 public:
  // Decode time of the fragment's first sample in the track's timescale, the sum of the durations
  // of the samples before it.
  uint64_t BaseMediaDecodeTime = 0;

  [[nodiscard]] BoxType Type() const override { return "tfdt"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// Flags of trun.
inline constexpr uint32_t TrunDataOffsetPresent = 0x000001;
// Selects one value for the whole box, used for the first sample only; typically that is a sync
// sample followed by samples with the default flags.
inline constexpr uint32_t TrunFirstSampleFlagsPresent = 0x000004;
// This and the next three bits each add one 32-bit field to every entry, in the order of the bits.
inline constexpr uint32_t TrunSampleDurationPresent = 0x000100;
inline constexpr uint32_t TrunSampleSizePresent = 0x000200;
inline constexpr uint32_t TrunSampleFlagsPresent = 0x000400;
inline constexpr uint32_t TrunSampleCompositionTimeOffsetPresent = 0x000800;

// A field whose bit is clear in the Flags of the box is not written, whatever it holds here.
struct TrunEntry {
  uint32_t SampleDuration = 0;
  uint32_t SampleSize = 0;
  uint32_t SampleFlags = 0;
  int64_t SampleCompositionTimeOffset = 0;  // unsigned 32-bit in version 0, signed in version 1
  friend bool operator==(const TrunEntry&, const TrunEntry&) = default;
};

// The most entries a trun without per-sample fields may announce.
inline constexpr uint32_t MaxTrunEntriesWithoutFields = 1 << 20;

// trun: the entries hold the fields that Flags select; sample_count is the
// number of entries.
class Trun final : public FullBox {
 public:
  // Signed distance from the base that tfhd establishes to the first sample's data. With the moof
  // as base, a moof of 200 bytes and an mdat header of 8 right after it, the value is 208.
  int32_t DataOffset = 0;
  uint32_t FirstSampleFlags = 0;
  std::vector<TrunEntry> Entries;

  [[nodiscard]] BoxType Type() const override { return "trun"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// mdat
class Mdat final : public Box {
 public:
  common::Bytes Data;

  [[nodiscard]] BoxType Type() const override { return "mdat"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

}  // namespace pelkora::mp4
