#include "medialib/formats/mpegts/track.hpp"

#include "common/format.hpp"
#include "medialib/formats/mpegts/substructs/metadata.hpp"

namespace pelkora::mpegts {
namespace {

constexpr uint32_t FormatIdentifierKLVA = 0x4B4C5641;  // "KLVA"
constexpr uint32_t FormatIdentifierOpus = 0x4F707573;  // "Opus"

// Component type of the AC-3 and enhanced AC-3 descriptors by channel count
// (ETSI EN 300 468 table D.1: full service, complete main; 2/0, 3 or 4, and
// more than 4 channels).
uint8_t ComponentType(int channel_count) {
  if (channel_count <= 2) return 5;
  if (channel_count <= 4) return 11;
  return 13;
}

common::Status CodecEntry(const codecs::Codec* codec, PMTElementaryStream& es) {
  auto& d = es.ElementaryStreamDescriptors;
  if (dynamic_cast<const codecs::H264*>(codec) != nullptr) {
    es.StreamType = StreamTypeH264Video;
  } else if (dynamic_cast<const codecs::H265*>(codec) != nullptr) {
    es.StreamType = StreamTypeH265Video;
  } else if (dynamic_cast<const codecs::MPEG4Video*>(codec) != nullptr) {
    es.StreamType = StreamTypeMPEG4Video;
  } else if (dynamic_cast<const codecs::MPEG1Video*>(codec) != nullptr) {
    es.StreamType = StreamTypeMPEG2Video;
  } else if (dynamic_cast<const codecs::MPEG1Audio*>(codec) != nullptr) {
    es.StreamType = StreamTypeMPEG1Audio;
  } else if (dynamic_cast<const codecs::MPEG4Audio*>(codec) != nullptr) {
    es.StreamType = StreamTypeAACAudio;
  } else if (dynamic_cast<const codecs::MPEG4AudioLATM*>(codec) != nullptr) {
    es.StreamType = StreamTypeAACLATMAudio;
  } else if (const auto* ac3 = dynamic_cast<const codecs::AC3*>(codec)) {
    es.StreamType = StreamTypeAC3Audio;
    DescriptorAC3 body;
    body.ComponentType = ComponentType(ac3->ChannelCount);
    body.BSID = 8;
    d.push_back({body});
  } else if (const auto* eac3 = dynamic_cast<const codecs::EAC3*>(codec)) {
    es.StreamType = StreamTypeEAC3Audio;
    DescriptorEnhancedAC3 body;
    body.ComponentType = ComponentType(eac3->ChannelCount);
    body.BSID = 16;
    d.push_back({body});
  } else if (const auto* klv = dynamic_cast<const codecs::KLV*>(codec)) {
    if (klv->Synchronous) {
      es.StreamType = StreamTypeMetadata;
      substructs::MetadataDescriptor md;
      md.MetadataApplicationFormat = 0x0100;
      md.MetadataFormat = 0xFF;
      md.MetadataFormatIdentifier = FormatIdentifierKLVA;
      auto body = md.Marshal();
      if (!body) return common::Fail(body.error());
      d.push_back({DescriptorUnknown{DescriptorTagMetadata, std::move(*body)}});
      const auto std_body = substructs::MetadataSTDDescriptor{}.Marshal();
      d.push_back({DescriptorUnknown{DescriptorTagMetadataSTD, common::Bytes(std_body.begin(), std_body.end())}});
    } else {
      es.StreamType = StreamTypePrivateData;
      d.push_back({DescriptorRegistration{FormatIdentifierKLVA, {}}});
    }
  } else if (const auto* opus = dynamic_cast<const codecs::Opus*>(codec)) {
    es.StreamType = StreamTypePrivateData;
    d.push_back({DescriptorRegistration{FormatIdentifierOpus, {}}});
    substructs::OpusAudioDescriptor fallback;
    fallback.ChannelConfigCode = static_cast<uint8_t>(opus->ChannelCount);
    const auto& desc = opus->Desc ? *opus->Desc : fallback;
    d.push_back({DescriptorExtension{DescriptorExtensionTagOpus, desc.Marshal()}});
  } else if (const auto* sub = dynamic_cast<const codecs::DVBSubtitle*>(codec)) {
    es.StreamType = StreamTypePrivateData;
    d.push_back({DescriptorSubtitling{sub->Items}});
  } else {
    return common::Fail("unsupported codec");
  }
  return common::Ok();
}

}  // namespace

common::Result<PMTElementaryStream> Track::Marshal() const {
  PMTElementaryStream es;
  es.ElementaryPID = PID;
  if (auto ok = CodecEntry(Codec.get(), es); !ok) return common::Fail(ok.error());
  if (!Language.empty()) {
    if (Language.size() != 3) return common::Fail(common::Errorf("invalid language code %q", Language));
    es.ElementaryStreamDescriptors.push_back({DescriptorISO639LanguageAndAudioType{{{Language, 0}}}});
  }
  // Descriptors that cannot be written (too long, bad language codes of
  // subtitling items) fail here rather than when the tables go out.
  common::Bytes scratch;
  if (auto ok = MarshalDescriptors(es.ElementaryStreamDescriptors, scratch); !ok) return common::Fail(ok.error());
  return es;
}

}  // namespace pelkora::mpegts
