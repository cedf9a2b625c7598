/*
 * Reads the rtpmap and fmtp data of the two AAC formats into their fields and writes the fields
 * back as such text. The `unmarshal` methods walk the fmtp map, decode the hexadecimal `config`
 * into a configuration record, and check what is required once the whole map has been seen.
 * `ClockRate`, `RTPMap` and `FMTP` derive their answers from that record. For LATM, `CPresent`
 * decides whether the record is consulted at all, and `FirstConfig` picks the layer that speaks
 * for the track.
 */
#include "rtsplib/format/mpeg4_audio.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {
namespace {

using pelkora::mpeg4audio::AudioSpecificConfig;
using pelkora::mpeg4audio::ObjectType;

// The rate and channel count that an rtpmap names for a configuration: the
// output rate of an SBR extension, and two channels for parametric stereo
// (RFC 3640 section 4.1, RFC 6416 section 7.3).
std::string RateAndChannels(const AudioSpecificConfig& c) {
  // An ExtensionSampleRate of 0 counts as no extension: 24000 with an extension rate of 48000
  // gives 48000, and 44100 with 0 gives 44100.
  const int rate = c.ExtensionSampleRate != 0 ? c.ExtensionSampleRate : c.SampleRate;
  // ChannelConfig is a code, not always a count: 1 to 6 stand for themselves, 7 for 8 channels,
  // and other values leave the 1 set here. PS is tested first, so a mono core with ChannelConfig 1
  // is still announced with 2 channels.
  int channels = 1;
  if (c.ExtensionType == ObjectType::PS) channels = 2;
  else if (c.ChannelConfig >= 1 && c.ChannelConfig <= 6) channels = c.ChannelConfig;
  else if (c.ChannelConfig == 7) channels = 8;
  return std::to_string(rate) + "/" + std::to_string(channels);
}

// The AU-header field widths of RFC 3640 section 3.3.6.
struct LengthParam {
  std::string_view Key;
  // Used only in error messages; the lookup goes by Key.
  std::string_view Name;
  // A pointer to member lets one branch of `unmarshal` parse, check and store all three widths.
  int MPEG4Audio::*Field;
};
constexpr LengthParam kLengths[] = {
    {"sizelength", "SizeLength", &MPEG4Audio::SizeLength},
    {"indexlength", "IndexLength", &MPEG4Audio::IndexLength},
    {"indexdeltalength", "IndexDeltaLength", &MPEG4Audio::IndexDeltaLength},
};

// Compares the exact lower-case spelling. The result points into the constant table, so it never
// dangles; null tells `unmarshal` to go on to its other keys.
const LengthParam* FindLength(std::string_view key) {
  for (const auto& l : kLengths) {
    if (l.Key == key) return &l;
  }
  return nullptr;
}

}  // namespace

int MPEG4Audio::ClockRate() const { return Config ? Config->SampleRate : 0; }

std::string MPEG4Audio::RTPMap() const {
  if (!Config) return {};
  return "mpeg4-generic/" + RateAndChannels(*Config);
}

common::Status MPEG4Audio::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  for (const auto& [key, val] : ctx.FMTP) {
    if (key == "mode") {
      // Case is ignored, so the "AAC-hbr" that `FMTP` writes is accepted when read back. A map
      // without a mode passes as well.
      const auto mode = detail::ToLower(val);
      if (mode != "aac-hbr" && mode != "aac_hbr") return common::Fail(common::Sprintf("unsupported AAC mode: %v", val));
    } else if (key == "config") {
      auto bytes = common::HexDecode(val);
      if (!bytes) return common::Fail(common::Sprintf("invalid AAC config: %v", val));
      // The record is filled while only this call can reach it and turns const when assigned to
      // `Config`. If parsing fails, `Config` keeps its former value.
      auto config = std::make_shared<AudioSpecificConfig>();
      if (!config->Unmarshal(*bytes)) return common::Fail(common::Sprintf("invalid AAC config: %v", val));
      Config = std::move(config);
    } else if (const auto* length = FindLength(key)) {
      auto v = detail::ParseInt31(val);
      // The limit is inclusive: 100 is accepted and 101 is refused.
      if (!v || *v > 100) return common::Fail(common::Sprintf("invalid AAC %s: %v", length->Name, val));
      this->*length->Field = *v;
    } else if (key == "streamtype") {
      if (val != "5") return common::Fail("streamtype of AAC must be 5");
    } else if (key == "profile-level-id") {
      auto v = detail::ParseInt31(val);
      if (!v) return common::Fail(common::Sprintf("invalid profile-level-id: %v", val));
      ProfileLevelID = *v;
    }
  }
  // Checked after the loop, so the order of the keys doesn't matter. A sizelength given as 0 is
  // refused like an absent one, while the two index widths may stay 0.
  if (!Config) return common::Fail("config is missing");
  if (SizeLength == 0) return common::Fail("sizelength is missing");
  return common::Ok();
}

FMTPMap MPEG4Audio::FMTP() const {
  if (!Config) return {};
  auto config = Config->Marshal();
  // A record that can't be serialised gives an empty map rather than parameters without their
  // config.
  if (!config) return {};
  FMTPMap fmtp;
  fmtp["streamtype"] = "5";
  fmtp["mode"] = "AAC-hbr";
  // 0 means that no level was given, and 1 is written in its place.
  fmtp["profile-level-id"] = std::to_string(ProfileLevelID != 0 ? ProfileLevelID : 1);
  // Widths of 0 are left out without loss, because a new format that reads the map back starts
  // with 0 in these fields.
  if (SizeLength > 0) fmtp["sizelength"] = std::to_string(SizeLength);
  if (IndexLength > 0) fmtp["indexlength"] = std::to_string(IndexLength);
  if (IndexDeltaLength > 0) fmtp["indexdeltalength"] = std::to_string(IndexDeltaLength);
  fmtp["config"] = common::HexEncode(*config);
  return fmtp;
}

const AudioSpecificConfig* MPEG4AudioLATM::FirstConfig() const {
  // Tested from the outside in, so that element 0 is never taken from an empty list.
  if (!StreamMuxConfig || StreamMuxConfig->Programs.empty() || StreamMuxConfig->Programs[0].Layers.empty()) {
    return nullptr;
  }
  const auto& first = StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig;
  // The pointer depends on the record held by `StreamMuxConfig` and must not be kept after that
  // record is replaced.
  return first ? &*first : nullptr;
}

int MPEG4AudioLATM::ClockRate() const {
  // With in-band configuration the rate is fixed, in line with the "90000/1" clock that
  // `unmarshal` demands in that case.
  if (CPresent) return 90000;
  const auto* c = FirstConfig();
  return c != nullptr ? c->SampleRate : 0;
}

std::string MPEG4AudioLATM::RTPMap() const {
  if (CPresent) return "MP4A-LATM/90000/1";
  const auto* c = FirstConfig();
  if (c == nullptr) return {};
  return "MP4A-LATM/" + RateAndChannels(*c);
}

common::Status MPEG4AudioLATM::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  ProfileLevelID = 30;  // RFC 6416 section 7.3: the default of profile-level-id
  CPresent = true;      // and of cpresent
  for (const auto& [key, val] : ctx.FMTP) {
    if (key == "config") {
      auto bytes = common::HexDecode(val);
      if (!bytes) return common::Fail(common::Sprintf("invalid AAC config: %v", val));
      auto config = std::make_shared<pelkora::mpeg4audio::StreamMuxConfig>();
      if (auto ok = config->Unmarshal(*bytes); !ok) {
        return common::Fail(common::Errorf("invalid AAC config: %w", ok.error()));
      }
      StreamMuxConfig = std::move(config);
    } else if (key == "bitrate") {
      auto v = detail::ParseInt31(val);
      if (!v) return common::Fail(common::Sprintf("invalid bitrate: %v", val));
      Bitrate = *v;
    } else if (key == "cpresent") {
      // Any value but "1" turns it off, which makes a config parameter compulsory below.
      CPresent = val == "1";
    } else if (key == "sbr-enabled") {
      SBREnabled = val == "1";
    } else if (key == "profile-level-id") {
      auto v = detail::ParseInt31(val);
      if (!v) return common::Fail(common::Sprintf("invalid profile-level-id: %v", val));
      ProfileLevelID = *v;
    }
  }

  // This needs the final values of both keys, so it waits for the end of the loop. As cpresent
  // starts out true, a config without an explicit cpresent=0 is refused here.
  if (CPresent) {
    if (StreamMuxConfig) return common::Fail("config and cpresent can't be used at the same time");
    if (ctx.Clock != "90000/1") {
      return common::Fail(common::Sprintf("when cpresent=1, clock rate must be 90000/1, but is %s", ctx.Clock));
    }
    return common::Ok();
  }

  if (!StreamMuxConfig) return common::Fail("config is missing");
  // Every layer that carries a configuration must agree with the first one:
  // one track has one rate and one channel layout.
  const auto* ref = FirstConfig();
  // With no configuration in the first layer this starts false. The loop then skips every layer
  // before `ref` is dereferenced, and the check after it fails.
  bool same = ref != nullptr;
  for (const auto& program : StreamMuxConfig->Programs) {
    for (const auto& layer : program.Layers) {
      // One mismatch settles the result, and layers without a configuration of their own are
      // passed over. With layers at 48000, none and 44100, the third one makes `same` false.
      if (!same || !layer.AudioSpecificConfig) continue;
      const auto& c = *layer.AudioSpecificConfig;
      same = c.Type == ref->Type && c.SampleRate == ref->SampleRate && c.ChannelConfig == ref->ChannelConfig &&
             c.ExtensionType == ref->ExtensionType;
    }
  }
  if (!same) return common::Fail("all LATM layers must have the same type, rate, channel count, extension type");
  return common::Ok();
}

FMTPMap MPEG4AudioLATM::FMTP() const {
  FMTPMap fmtp;
  fmtp["profile-level-id"] = std::to_string(ProfileLevelID);
  if (Bitrate) fmtp["bitrate"] = std::to_string(*Bitrate);
  if (CPresent) {
    fmtp["cpresent"] = "1";
  } else {
    const auto* first = FirstConfig();
    if (first == nullptr) return {};
    auto config = StreamMuxConfig->Marshal();
    if (!config) return {};
    // Written out because a reader takes a missing cpresent as 1 and would then reject the config.
    fmtp["cpresent"] = "0";
    fmtp["config"] = common::HexEncode(*config);
    fmtp["object"] = std::to_string(static_cast<int>(first->Type));
  }
  // Left out when never set, so that an absent parameter stays distinct from an explicit 0.
  if (SBREnabled) fmtp["SBR-enabled"] = *SBREnabled ? "1" : "0";
  return fmtp;
}

}  // namespace rivelka::format
