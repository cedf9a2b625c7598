/*
 * Converts between a track and its PMT entry, in both directions. Track::Marshal lets CodecEntry
 * choose the stream type and codec descriptors, appends the language, then test-writes the
 * descriptors. Track::Unmarshal takes PID and language from the entry and leaves the codec to
 * FindCodec, which goes by stream type and, for private data and metadata, by descriptors. For
 * AAC, AC-3 and E-AC-3 it also pulls data from the demuxer up to the track's first PES, so a
 * demuxer error there fails the track. What CodecEntry writes has to stay in step with what the
 * Find functions look for.
 */
#include "medialib/formats/mpegts/track.hpp"

#include "common/format.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/eac3/sync_info.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/formats/mpegts/robust_demuxer.hpp"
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

// Sets the stream type and appends the codec's descriptors to es. The static_casts below rely on
// Kind() naming the real class of the object, so a codec class must not report the kind of
// another. On failure es may be partly filled, and Track::Marshal then drops it.
common::Status CodecEntry(const codecs::Codec* codec, PMTElementaryStream& es) {
  auto& d = es.ElementaryStreamDescriptors;
  if (codec == nullptr) return common::Fail("unsupported codec");
  switch (codec->Kind()) {
    case codecs::Kind::H264: {
      es.StreamType = StreamTypeH264Video;
      break;
    }
    case codecs::Kind::H265: {
      es.StreamType = StreamTypeH265Video;
      break;
    }
    case codecs::Kind::MPEG4Video: {
      es.StreamType = StreamTypeMPEG4Video;
      break;
    }
    // Written with the MPEG-2 video stream type. FindCodec maps both the MPEG-1 and the MPEG-2
    // type to this codec, so the track still reads back as the same kind.
    case codecs::Kind::MPEG1Video: {
      es.StreamType = StreamTypeMPEG2Video;
      break;
    }
    case codecs::Kind::MPEG1Audio: {
      es.StreamType = StreamTypeMPEG1Audio;
      break;
    }
    case codecs::Kind::MPEG4Audio: {
      es.StreamType = StreamTypeAACAudio;
      break;
    }
    case codecs::Kind::MPEG4AudioLATM: {
      es.StreamType = StreamTypeAACLATMAudio;
      break;
    }
    case codecs::Kind::AC3: {
      const auto* ac3 = static_cast<const codecs::AC3*>(codec);
      es.StreamType = StreamTypeAC3Audio;
      DescriptorAC3 body;
      body.ComponentType = ComponentType(ac3->ChannelCount);
      body.BSID = 8;
      d.push_back({body});
      break;
    }
    case codecs::Kind::EAC3: {
      const auto* eac3 = static_cast<const codecs::EAC3*>(codec);
      es.StreamType = StreamTypeEAC3Audio;
      DescriptorEnhancedAC3 body;
      body.ComponentType = ComponentType(eac3->ChannelCount);
      body.BSID = 16;
      d.push_back({body});
      break;
    }
    case codecs::Kind::KLV: {
      const auto* klv = static_cast<const codecs::KLV*>(codec);
      // The two forms of KLV are signalled differently: synchronous KLV by a metadata stream type
      // and metadata descriptors, the other as private data with a registration descriptor.
      // FindCodec uses the same split to set Synchronous again.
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
      break;
    }
    case codecs::Kind::Opus: {
      const auto* opus = static_cast<const codecs::Opus*>(codec);
      es.StreamType = StreamTypePrivateData;
      d.push_back({DescriptorRegistration{FormatIdentifierOpus, {}}});
      substructs::OpusAudioDescriptor fallback;
      fallback.ChannelConfigCode = static_cast<uint8_t>(opus->ChannelCount);
      // A track that was read keeps its parsed descriptor in Desc and is written back with it.
      // Without one, the channel count itself becomes the config code, so a stereo track gets 2.
      const auto& desc = opus->Desc ? *opus->Desc : fallback;
      d.push_back({DescriptorExtension{DescriptorExtensionTagOpus, desc.Marshal()}});
      break;
    }
    case codecs::Kind::DVBSubtitle: {
      const auto* sub = static_cast<const codecs::DVBSubtitle*>(codec);
      es.StreamType = StreamTypePrivateData;
      d.push_back({DescriptorSubtitling{sub->Items}});
      break;
    }
    case codecs::Kind::Unsupported: return common::Fail("unsupported codec");
  }
  return common::Ok();
}

// The format identifier of the registration descriptors: that of the first
// one, but none (0) when a further one follows one that named a format.
uint32_t FindRegistrationIdentifier(const std::vector<Descriptor>& list) {
  uint32_t id = 0;
  for (const auto& d : list) {
    if (const auto* reg = std::get_if<DescriptorRegistration>(&d.Body)) {
      // A second registration descriptor makes the result 0 even if it repeats the same
      // identifier: KLVA followed by KLVA gives 0. A first identifier of 0 does not count as
      // named, so 0 followed by KLVA gives KLVA.
      if (id != 0) return 0;
      id = reg->FormatIdentifier;
    }
  }
  return id;
}

// The returned pointer refers into list, so it is good only while list is unchanged; the caller
// copies the items out. Descriptors without items are passed over, and null means that none had
// any.
const DescriptorSubtitling* FindDVBSubtitlingDescriptor(const std::vector<Descriptor>& list) {
  for (const auto& d : list) {
    if (const auto* sub = std::get_if<DescriptorSubtitling>(&d.Body); sub != nullptr && !sub->Items.empty()) {
      return sub;
    }
  }
  return nullptr;
}

// Exactly one readable metadata descriptor with the format identifier "KLVA".
bool FindKLVMetadataDescriptor(const std::vector<Descriptor>& list) {
  int found = 0;
  for (const auto& d : list) {
    const auto* raw = std::get_if<DescriptorUnknown>(&d.Body);
    // The metadata descriptor is handled as an unknown descriptor with a raw body, which is also
    // how CodecEntry writes it, so it has to be parsed here.
    if (raw == nullptr || raw->Tag != DescriptorTagMetadata) continue;
    substructs::MetadataDescriptor md;
    // Unreadable bodies and other formats are not counted and do no harm, but two KLVA descriptors
    // make found 2 and the answer false.
    if (md.Unmarshal(raw->Body) && md.MetadataFormatIdentifier == FormatIdentifierKLVA) ++found;
  }
  return found == 1;
}

common::Result<std::shared_ptr<substructs::OpusAudioDescriptor>> FindOpusAudioDescriptor(
    const std::vector<Descriptor>& list) {
  for (const auto& d : list) {
    const auto* ext = std::get_if<DescriptorExtension>(&d.Body);
    if (ext == nullptr || ext->Tag != DescriptorExtensionTagOpus) continue;
    auto desc = std::make_shared<substructs::OpusAudioDescriptor>();
    // The first Opus extension descriptor decides: if it cannot be parsed, the search ends with an
    // error and does not try a later one.
    if (auto ok = desc->Unmarshal(ext->Body); !ok) return common::Fail(ok.error());
    return desc;
  }
  return common::Fail("opus audio descriptor not found");
}

// The payload of the first PES of the PID, read ahead.
common::Result<common::SharedBytes> FirstPES(detail::RobustDemuxer& dem, uint16_t pid) {
  // Ends only with a PES of this PID or an error from the demuxer. If the input runs out before
  // the track has any PES, the caller gets that error and not an empty payload.
  for (;;) {
    auto d = dem.NextData();
    if (!d) return common::Fail(d.error());
    if (d->PES && d->PID == pid) return d->PES->Payload;
  }
}

// Takes the configuration from the first ADTS frame of the first PES. Later frames do not affect
// it, but the payload as a whole has to parse.
common::Result<mpeg4audio::AudioSpecificConfig> FindMPEG4AudioConfig(detail::RobustDemuxer& dem, uint16_t pid) {
  auto payload = FirstPES(dem, pid);
  if (!payload) return common::Fail(payload.error());
  mpeg4audio::ADTSPackets pkts;
  if (auto ok = pkts.Unmarshal(*payload); !ok) {
    return common::Fail(common::Errorf("unable to decode ADTS: %w", ok.error()));
  }
  // Parsing can succeed with no frames, and pkts[0] below needs at least one.
  if (pkts.empty()) return common::Fail("unable to decode ADTS: no frame");
  mpeg4audio::AudioSpecificConfig c;
  c.Type = pkts[0].Type;
  c.SampleRate = pkts[0].SampleRate;
  c.ChannelConfig = pkts[0].ChannelConfig;
  c.ChannelCount = pkts[0].ChannelCount;
  return c;
}

common::Result<std::shared_ptr<codecs::AC3>> FindAC3Parameters(detail::RobustDemuxer& dem, uint16_t pid) {
  auto payload = FirstPES(dem, pid);
  if (!payload) return common::Fail(payload.error());
  ac3::SyncInfo si;
  if (auto ok = si.Unmarshal(*payload); !ok) return common::Fail(common::Errorf("invalid AC-3 frame: %w", ok.error()));
  ac3::BSI bsi;
  // The bit stream information follows the 5 bytes of sync info (2 of sync word, 2 of CRC, 1 of
  // sample rate and frame size codes), so parsing starts at offset 5. The sample rate comes from
  // the first part, the channel count from the second.
  if (auto ok = bsi.Unmarshal(payload->View().subspan(5)); !ok) {
    return common::Fail(common::Errorf("invalid AC-3 frame: %w", ok.error()));
  }
  auto c = std::make_shared<codecs::AC3>();
  c->SampleRate = si.SampleRate();
  c->ChannelCount = bsi.ChannelCount();
  return c;
}

common::Result<std::shared_ptr<codecs::EAC3>> FindEAC3Parameters(detail::RobustDemuxer& dem, uint16_t pid) {
  auto payload = FirstPES(dem, pid);
  if (!payload) return common::Fail(payload.error());
  eac3::SyncInfo si;
  if (auto ok = si.Unmarshal(*payload); !ok) {
    return common::Fail(common::Errorf("invalid E-AC-3 frame: %w", ok.error()));
  }
  auto c = std::make_shared<codecs::EAC3>();
  c->SampleRate = si.SampleRate();
  c->ChannelCount = si.ChannelCount();
  return c;
}

// A private-data stream (0x06) is told apart by its descriptors.
common::Result<std::shared_ptr<codecs::Codec>> FindPrivateDataCodec(const std::vector<Descriptor>& list) {
  switch (FindRegistrationIdentifier(list)) {
    case FormatIdentifierKLVA:
      return std::make_shared<codecs::KLV>();
    case FormatIdentifierOpus: {
      auto desc = FindOpusAudioDescriptor(list);
      if (!desc) return common::Fail(common::Errorf("invalid Opus audio descriptor: %w", desc.error()));
      auto c = std::make_shared<codecs::Opus>();
      // Read the count before the next line moves the pointer out of desc; afterwards *desc is
      // null.
      c->ChannelCount = (*desc)->ChannelCount();
      c->Desc = std::move(*desc);
      return c;
    }
    // Reached with no registration descriptor, with an identifier of 0, or with several
    // descriptors that cancel out. Only then are subtitles looked for, so a stream registered
    // under some other identifier is not taken for subtitles even if it has a subtitling
    // descriptor.
    case 0:
      if (const auto* sub = FindDVBSubtitlingDescriptor(list)) {
        auto c = std::make_shared<codecs::DVBSubtitle>();
        c->Items = sub->Items;
        return c;
      }
      // An unknown stream is not an error when reading: the track is kept with an Unsupported
      // codec. Writing such a track fails in CodecEntry.
      return std::make_shared<codecs::Unsupported>();
    default:
      return std::make_shared<codecs::Unsupported>();
  }
}

// Only the AAC, AC-3 and E-AC-3 cases touch dem; the others decide from the PMT entry alone and
// consume no input.
common::Result<std::shared_ptr<codecs::Codec>> FindCodec(detail::RobustDemuxer& dem, const PMTElementaryStream& es) {
  const auto& list = es.ElementaryStreamDescriptors;
  switch (es.StreamType) {
    case StreamTypeMPEG1Video:
    case StreamTypeMPEG2Video:
      return std::make_shared<codecs::MPEG1Video>();
    case StreamTypeMPEG1Audio:
      return std::make_shared<codecs::MPEG1Audio>();
    case StreamTypePrivateData:
      return FindPrivateDataCodec(list);
    case StreamTypeAACAudio: {
      auto config = FindMPEG4AudioConfig(dem, es.ElementaryPID);
      if (!config) return common::Fail(config.error());
      auto c = std::make_shared<codecs::MPEG4Audio>();
      c->Config = *config;
      return c;
    }
    case StreamTypeMPEG4Video:
      return std::make_shared<codecs::MPEG4Video>();
    case StreamTypeAACLATMAudio:
      return std::make_shared<codecs::MPEG4AudioLATM>();
    case StreamTypeMetadata:
      if (FindKLVMetadataDescriptor(list)) {
        auto c = std::make_shared<codecs::KLV>();
        c->Synchronous = true;
        return c;
      }
      return std::make_shared<codecs::Unsupported>();
    case StreamTypeH264Video:
      return std::make_shared<codecs::H264>();
    case StreamTypeH265Video:
      return std::make_shared<codecs::H265>();
    case StreamTypeAC3Audio: {
      auto c = FindAC3Parameters(dem, es.ElementaryPID);
      if (!c) return common::Fail(c.error());
      // The finder returns a pointer to the concrete class, so it is converted to the base pointer
      // here before it is wrapped in the result.
      return std::shared_ptr<codecs::Codec>(std::move(*c));
    }
    case StreamTypeEAC3Audio: {
      auto c = FindEAC3Parameters(dem, es.ElementaryPID);
      if (!c) return common::Fail(c.error());
      return std::shared_ptr<codecs::Codec>(std::move(*c));
    }
    default:  // MPEG-2 audio (0x04) included
      return std::make_shared<codecs::Unsupported>();
  }
}

}  // namespace

// PID and Language are set before the codec is looked up, so after a failure they already describe
// the new entry while Codec still holds its former value.
common::Status Track::Unmarshal(detail::RobustDemuxer& dem, const PMTElementaryStream& es) {
  PID = es.ElementaryPID;
  Language.clear();
  for (const auto& d : es.ElementaryStreamDescriptors) {
    const auto* lang = std::get_if<DescriptorISO639LanguageAndAudioType>(&d.Body);
    // Only the first item of a descriptor is looked at, and a code under three characters sends
    // the search on to the next descriptor. Longer codes are cut to three, the one length that
    // Marshal accepts besides empty.
    if (lang != nullptr && !lang->Items.empty() && lang->Items[0].Language.size() >= 3) {
      Language = lang->Items[0].Language.substr(0, 3);
      break;
    }
  }
  auto codec = FindCodec(dem, es);
  if (!codec) return common::Fail(codec.error());
  Codec = std::move(*codec);
  return common::Ok();
}

common::Result<PMTElementaryStream> Track::Marshal() const {
  PMTElementaryStream es;
  es.ElementaryPID = PID;
  // A null Codec is passed on as it is; CodecEntry turns it into the "unsupported codec" error.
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
