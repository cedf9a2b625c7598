// Records of the standard boxes that the MP4 containers write and read:
// file type, sample description (stsd, dref, url) and the sample entries with
// their codec configuration boxes.
//
// Field names follow the syntax of the box's standard: ISO/IEC 14496-12
// (ftyp, stsd, sample entries, btrt), ISO/IEC 14496-15 (avcC, hvcC),
// ISO/IEC 14496-1 and 14496-14 (esds), AV1 Codec ISO Media File Format
// Binding (av1C), VP Codec ISO Media File Format Binding (vpcC), Encapsulation
// of Opus in ISOBMFF (dOps), ETSI TS 102 366 Annex F (dac3, dec3),
// ISO/IEC 23003-5 (pcmC) and Encapsulation of FLAC in ISOBMFF (dfLa).
// Reserved bits are written with the values the standards fix and ignored on
// reading. Every list read from a payload is bounded by the payload itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "medialib/formats/mp4/box.hpp"

namespace pelkora::mp4 {

// ftyp
class Ftyp final : public Box {
 public:
  BoxType MajorBrand;
  uint32_t MinorVersion = 0;
  std::vector<BoxType> CompatibleBrands;

  [[nodiscard]] BoxType Type() const override { return "ftyp"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// stsd: the sample entries follow as children.
class Stsd final : public FullBox {
 public:
  uint32_t EntryCount = 0;

  [[nodiscard]] BoxType Type() const override { return "stsd"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// dref: the data entries (url, urn) follow as children.
class Dref final : public FullBox {
 public:
  uint32_t EntryCount = 0;

  [[nodiscard]] BoxType Type() const override { return "dref"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// "url ": flag 1 means the media is in the same file and there is no location.
class Url final : public FullBox {
 public:
  std::string Location;

  [[nodiscard]] BoxType Type() const override { return "url "; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// VisualSampleEntry (avc1, hvc1, hev1, av01, vp09, mp4v, ...); the codec's
// boxes follow as children.
class VisualSampleEntry final : public Box {
 public:
  explicit VisualSampleEntry(BoxType type) : type_(type) {}

  uint16_t DataReferenceIndex = 1;
  uint16_t Width = 0;
  uint16_t Height = 0;
  uint32_t Horizresolution = 0x00480000;  // 72 dpi
  uint32_t Vertresolution = 0x00480000;
  uint16_t FrameCount = 1;
  std::array<uint8_t, 32> Compressorname{};
  uint16_t Depth = 0x0018;
  int16_t PreDefined3 = -1;

  [[nodiscard]] BoxType Type() const override { return type_; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;

 private:
  BoxType type_;
};

// AudioSampleEntry (mp4a, Opus, ac-3, ec-3, ipcm, fLaC, ...); the codec's
// boxes follow as children. EntryVersion is the first reserved word, which
// QuickTime uses as the sound description version: versions 1 and 2 carry 16
// and 36 more bytes, kept in QuickTimeData.
class AudioSampleEntry final : public Box {
 public:
  explicit AudioSampleEntry(BoxType type) : type_(type) {}

  uint16_t DataReferenceIndex = 1;
  uint16_t EntryVersion = 0;
  uint16_t ChannelCount = 0;
  uint16_t SampleSize = 16;
  uint16_t PreDefined = 0;
  uint32_t SampleRate = 0;  // 16.16 fixed point
  common::Bytes QuickTimeData;

  // The integer part of SampleRate.
  [[nodiscard]] uint32_t SampleRateInt() const { return SampleRate >> 16; }

  [[nodiscard]] BoxType Type() const override { return type_; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;

 private:
  BoxType type_;
};

// avcC: AVCDecoderConfigurationRecord (ISO/IEC 14496-15 5.3.3.1).
class AvcC final : public Box {
 public:
  uint8_t ConfigurationVersion = 1;
  uint8_t Profile = 0;
  uint8_t ProfileCompatibility = 0;
  uint8_t Level = 0;
  uint8_t LengthSizeMinusOne = 3;  // 2 bits
  std::vector<common::Bytes> SequenceParameterSets;   // at most 31
  std::vector<common::Bytes> PictureParameterSets;    // at most 255
  // The fields that follow for the High profiles, when present.
  bool HighProfileFieldsEnabled = false;
  uint8_t ChromaFormat = 1;         // 2 bits
  uint8_t BitDepthLumaMinus8 = 0;   // 3 bits
  uint8_t BitDepthChromaMinus8 = 0; // 3 bits
  std::vector<common::Bytes> SequenceParameterSetsExt;

  [[nodiscard]] BoxType Type() const override { return "avcC"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// One array of hvcC: NAL units of one type.
struct HvcCNaluArray {
  bool ArrayCompleteness = false;
  uint8_t NaluType = 0;  // 6 bits
  std::vector<common::Bytes> Nalus;
};

// hvcC: HEVCDecoderConfigurationRecord (ISO/IEC 14496-15 8.3.3.1).
class HvcC final : public Box {
 public:
  uint8_t ConfigurationVersion = 1;
  uint8_t GeneralProfileSpace = 0;  // 2 bits
  bool GeneralTierFlag = false;
  uint8_t GeneralProfileIdc = 0;    // 5 bits
  uint32_t GeneralProfileCompatibilityFlags = 0;  // flag j is bit 31 - j
  std::array<uint8_t, 6> GeneralConstraintIndicator{};
  uint8_t GeneralLevelIdc = 0;
  uint16_t MinSpatialSegmentationIdc = 0;  // 12 bits
  uint8_t ParallelismType = 0;             // 2 bits
  uint8_t ChromaFormatIdc = 0;             // 2 bits
  uint8_t BitDepthLumaMinus8 = 0;          // 3 bits
  uint8_t BitDepthChromaMinus8 = 0;        // 3 bits
  uint16_t AvgFrameRate = 0;
  uint8_t ConstantFrameRate = 0;  // 2 bits
  uint8_t NumTemporalLayers = 0;  // 3 bits
  bool TemporalIdNested = false;
  uint8_t LengthSizeMinusOne = 3;  // 2 bits
  std::vector<HvcCNaluArray> NaluArrays;

  [[nodiscard]] BoxType Type() const override { return "hvcC"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// av1C: AV1CodecConfigurationRecord.
class Av1C final : public Box {
 public:
  uint8_t Marker = 1;   // 1 bit
  uint8_t Version = 1;  // 7 bits
  uint8_t SeqProfile = 0;   // 3 bits
  uint8_t SeqLevelIdx0 = 0; // 5 bits
  uint8_t SeqTier0 = 0;
  uint8_t HighBitdepth = 0;
  uint8_t TwelveBit = 0;
  uint8_t Monochrome = 0;
  uint8_t ChromaSubsamplingX = 0;
  uint8_t ChromaSubsamplingY = 0;
  uint8_t ChromaSamplePosition = 0;  // 2 bits
  uint8_t InitialPresentationDelayPresent = 0;
  uint8_t InitialPresentationDelayMinusOne = 0;  // 4 bits
  common::Bytes ConfigOBUs;

  [[nodiscard]] BoxType Type() const override { return "av1C"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// vpcC, version 1: VPCodecConfigurationRecord.
class VpcC final : public FullBox {
 public:
  uint8_t Profile = 0;
  uint8_t Level = 0;
  uint8_t BitDepth = 0;           // 4 bits
  uint8_t ChromaSubsampling = 0;  // 3 bits
  uint8_t VideoFullRangeFlag = 0; // 1 bit
  uint8_t ColourPrimaries = 0;
  uint8_t TransferCharacteristics = 0;
  uint8_t MatrixCoefficients = 0;
  common::Bytes CodecInitializationData;

  [[nodiscard]] BoxType Type() const override { return "vpcC"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// Descriptor tags of ISO/IEC 14496-1 used in esds.
inline constexpr uint8_t ESDescrTag = 0x03;
inline constexpr uint8_t DecoderConfigDescrTag = 0x04;
inline constexpr uint8_t DecSpecificInfoTag = 0x05;
inline constexpr uint8_t SLConfigDescrTag = 0x06;

// The fields of ES_Descriptor before its sub-descriptors.
struct ESDescriptor {
  uint16_t ESID = 0;
  bool StreamDependenceFlag = false;
  bool UrlFlag = false;
  bool OcrStreamFlag = false;
  uint8_t StreamPriority = 0;  // 5 bits
  uint16_t DependsOnESID = 0;  // with StreamDependenceFlag
  std::string URLString;       // with UrlFlag, at most 255 bytes
  uint16_t OCRESID = 0;        // with OcrStreamFlag
};

// The fields of DecoderConfigDescriptor before its sub-descriptors.
struct DecoderConfigDescriptor {
  uint8_t ObjectTypeIndication = 0;
  uint8_t StreamType = 0;  // 6 bits
  bool UpStream = false;
  bool Reserved = true;
  uint32_t BufferSizeDB = 0;  // 24 bits
  uint32_t MaxBitrate = 0;
  uint32_t AvgBitrate = 0;
};

// One descriptor of esds. The list is flat: the sub-descriptors of an
// ES_Descriptor or a DecoderConfigDescriptor are the entries after it, and
// Size (which covers them) is written as given, in the four-byte form.
struct Descriptor {
  uint8_t Tag = 0;
  uint32_t Size = 0;  // at most 2^28 - 1
  std::optional<ESDescriptor> ES;                         // tag 3
  std::optional<DecoderConfigDescriptor> DecoderConfig;   // tag 4
  common::Bytes Data;                                     // any other tag
};

// esds: ES_Descriptor of ISO/IEC 14496-14 5.6.
class Esds final : public FullBox {
 public:
  std::vector<Descriptor> Descriptors;

  // The first descriptor of a tag, or nullptr.
  [[nodiscard]] const Descriptor* Find(uint8_t tag) const;

  [[nodiscard]] BoxType Type() const override { return "esds"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// dOps: OpusSpecificBox.
class DOps final : public Box {
 public:
  uint8_t Version = 0;
  uint8_t OutputChannelCount = 0;
  uint16_t PreSkip = 0;
  uint32_t InputSampleRate = 0;
  int16_t OutputGain = 0;
  uint8_t ChannelMappingFamily = 0;
  // With a mapping family other than 0:
  uint8_t StreamCount = 0;
  uint8_t CoupledCount = 0;
  std::vector<uint8_t> ChannelMapping;  // OutputChannelCount entries

  [[nodiscard]] BoxType Type() const override { return "dOps"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// dac3: AC3SpecificBox.
class Dac3 final : public Box {
 public:
  uint8_t Fscod = 0;        // 2 bits
  uint8_t Bsid = 0;         // 5 bits
  uint8_t Bsmod = 0;        // 3 bits
  uint8_t Acmod = 0;        // 3 bits
  uint8_t LfeOn = 0;        // 1 bit
  uint8_t BitRateCode = 0;  // 5 bits

  [[nodiscard]] BoxType Type() const override { return "dac3"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// One independent substream of dec3.
struct Dec3Substream {
  uint8_t Fscod = 0;      // 2 bits
  uint8_t Bsid = 0;       // 5 bits
  uint8_t Asvc = 0;       // 1 bit
  uint8_t Bsmod = 0;      // 3 bits
  uint8_t Acmod = 0;      // 3 bits
  uint8_t LfeOn = 0;      // 1 bit
  uint8_t NumDepSub = 0;  // 4 bits
  uint16_t ChanLoc = 0;   // 9 bits, present when NumDepSub > 0
};

// dec3: EC3SpecificBox. The substream list holds NumIndSub + 1 entries.
class Dec3 final : public Box {
 public:
  uint16_t DataRate = 0;  // 13 bits, kbit/s
  uint8_t NumIndSub = 0;  // 3 bits
  std::vector<Dec3Substream> EC3Subs;

  [[nodiscard]] BoxType Type() const override { return "dec3"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// pcmC: PCMConfig of ISO/IEC 23003-5.
class PcmC final : public FullBox {
 public:
  uint8_t FormatFlags = 0;  // bit 0: little endian
  uint8_t PCMSampleSize = 0;

  [[nodiscard]] BoxType Type() const override { return "pcmC"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// dfLa: FLACSpecificBox; the metadata blocks (each with its 4-byte header)
// are kept as bytes.
class DfLa final : public FullBox {
 public:
  common::Bytes MetadataBlocks;

  [[nodiscard]] BoxType Type() const override { return "dfLa"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

// btrt: BitRateBox.
class Btrt final : public Box {
 public:
  uint32_t BufferSizeDB = 0;
  uint32_t MaxBitrate = 0;
  uint32_t AvgBitrate = 0;

  [[nodiscard]] BoxType Type() const override { return "btrt"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;
};

}  // namespace pelkora::mp4
