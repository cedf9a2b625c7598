#include <gtest/gtest.h>

#include "common/encoding.hpp"

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/test_util.hpp"
#include "rtsplib/format/vorbis.hpp"

namespace rivelka::format {
namespace {

using pelkora::mpeg4audio::AudioSpecificConfig;
using pelkora::mpeg4audio::ObjectType;
using testing::As;
using testing::ErrorOf;
using testing::Read;

// What a read gives, in one comparable record.
struct Summary {
  std::string codec;
  int clock_rate = 0;
  std::string rtpmap;
  FMTPMap fmtp;
  friend bool operator==(const Summary&, const Summary&) = default;
};

std::ostream& operator<<(std::ostream& os, const Summary& s) {
  os << s.codec << " " << s.clock_rate << " " << s.rtpmap << " {";
  for (const auto& [k, v] : s.fmtp) os << k << "=" << v << ";";
  return os << "}";
}

TEST(Audio, Reading) {
  struct Case {
    const char* pt;
    const char* rtpmap;
    std::optional<const char*> fmtp;
    std::string error;
    Summary want;  // when there is no error
  };
  const Case cases[] = {
      // MPEG-4 audio, generic payload.
      {"96", "mpeg4-generic/48000/2",
       "mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; config=1190", "",
       {"MPEG-4 Audio", 48000, "mpeg4-generic/48000/2",
        {{"config", "1190"}, {"indexdeltalength", "3"}, {"indexlength", "3"}, {"mode", "AAC-hbr"},
         {"profile-level-id", "1"}, {"sizelength", "13"}, {"streamtype", "5"}}}},
      {"96", "MPEG4-GENERIC/44100/2", "streamtype=5; mode=aac_hbr; sizelength=13; config=1210; profile-level-id=41", "",
       {"MPEG-4 Audio", 44100, "mpeg4-generic/44100/2",
        {{"config", "1210"}, {"mode", "AAC-hbr"}, {"profile-level-id", "41"}, {"sizelength", "13"},
         {"streamtype", "5"}}}},
      {"96", "mpeg4-generic/48000/2", "mode=AAC-hbr; config=1190", "sizelength is missing", {}},
      {"96", "mpeg4-generic/48000/2", "sizelength=13", "config is missing", {}},
      {"96", "mpeg4-generic/48000/2", "sizelength=101; config=1190", "invalid AAC SizeLength: 101", {}},
      {"96", "mpeg4-generic/48000/2", "indexlength=x; sizelength=13; config=1190", "invalid AAC IndexLength: x", {}},
      {"96", "mpeg4-generic/48000/2", "indexdeltalength=-3", "invalid AAC IndexDeltaLength: -3", {}},
      {"96", "mpeg4-generic/48000/2", "mode=AAC-lbr; sizelength=13; config=1190", "unsupported AAC mode: AAC-lbr", {}},
      {"96", "mpeg4-generic/48000/2", "streamtype=4; sizelength=13; config=1190", "streamtype of AAC must be 5", {}},
      {"96", "mpeg4-generic/48000/2", "config=11g0", "invalid AAC config: 11g0", {}},
      {"96", "mpeg4-generic/48000/2", "config=11", "invalid AAC config: 11", {}},  // too short
      {"96", "mpeg4-generic/48000/2", "profile-level-id=x", "invalid profile-level-id: x", {}},

      // MPEG-4 audio, LATM.
      {"96", "MP4A-LATM/90000/1", std::nullopt, "",
       {"MPEG-4 Audio LATM", 90000, "MP4A-LATM/90000/1", {{"cpresent", "1"}, {"profile-level-id", "30"}}}},
      {"96", "MP4A-LATM/48000/1", "profile-level-id=41;cpresent=0;config=400023103fc0", "",
       {"MPEG-4 Audio LATM", 48000, "MP4A-LATM/48000/1",
        {{"config", "400023103fc0"}, {"cpresent", "0"}, {"object", "2"}, {"profile-level-id", "41"}}}},
      {"96", "MP4A-LATM/48000/1", "cpresent=0; config=400023103fc0; bitrate=64000; SBR-enabled=1", "",
       {"MPEG-4 Audio LATM", 48000, "MP4A-LATM/48000/1",
        {{"SBR-enabled", "1"}, {"bitrate", "64000"}, {"config", "400023103fc0"}, {"cpresent", "0"}, {"object", "2"},
         {"profile-level-id", "30"}}}},
      {"96", "MP4A-LATM/48000/2", std::nullopt, "when cpresent=1, clock rate must be 90000/1, but is 48000/2", {}},
      {"96", "MP4A-LATM/48000/1", "cpresent=0", "config is missing", {}},
      {"96", "MP4A-LATM/90000/1", "config=400023103fc0", "config and cpresent can't be used at the same time", {}},
      {"96", "MP4A-LATM/48000/1", "cpresent=0; config=xx", "invalid AAC config: xx", {}},
      {"96", "MP4A-LATM/48000/1", "cpresent=0; config=4000", "invalid AAC config: not enough bits", {}},
      {"96", "MP4A-LATM/48000/1", "cpresent=0; config=400023103fc0; bitrate=x", "invalid bitrate: x", {}},
      {"96", "MP4A-LATM/90000/1", "profile-level-id=y", "invalid profile-level-id: y", {}},

      // Opus.
      {"111", "opus/48000/2", "sprop-stereo=1", "", {"Opus", 48000, "opus/48000/2", {{"sprop-stereo", "1"}}}},
      {"111", "opus/48000/2", std::nullopt, "", {"Opus", 48000, "opus/48000/2", {{"sprop-stereo", "0"}}}},
      {"8", "OPUS/48000/2", "sprop-stereo=yes", "", {"Opus", 48000, "opus/48000/2", {{"sprop-stereo", "0"}}}},
      {"111", "opus/44100/2", std::nullopt, "invalid sample rate: '44100", {}},
      {"111", "opus/48000", std::nullopt, "invalid clock (48000)", {}},
      {"111", "opus/48000/1", std::nullopt, "invalid channel count: '1'", {}},
      {"111", "multiopus/48000/6", std::nullopt, "",
       {"Opus", 48000, "multiopus/48000/6",
        {{"channel_mapping", "0,4,1,2,3,5"}, {"coupled_streams", "2"}, {"num_streams", "4"},
         {"sprop-maxcapturerate", "48000"}}}},
      {"111", "multiopus/48000/10", std::nullopt, "",
       {"Opus", 48000, "multiopus/48000/10",
        {{"channel_mapping", "0,6,1,4,5,2,3,7"}, {"coupled_streams", "3"}, {"num_streams", "5"},
         {"sprop-maxcapturerate", "48000"}}}},
      {"111", "multiopus/48000/0", std::nullopt, "invalid channel count: '0'", {}},
      {"111", "multiopus/44100/2", std::nullopt, "invalid sample rate: '44100'", {}},
      {"111", "multiopus/48000", std::nullopt, "invalid clock (48000)", {}},

      // Vorbis and Speex.
      {"96", "VORBIS/44100/2", "configuration=AQID", "",
       {"Vorbis", 44100, "VORBIS/44100/2", {{"configuration", "AQID"}}}},
      {"96", "VORBIS/44100/2", std::nullopt, "config is missing", {}},
      {"96", "VORBIS/44100/2", "configuration=AQI", "invalid config: AQI", {}},
      {"96", "VORBIS/44100", "configuration=AQID", "invalid clock (44100)", {}},
      {"96", "VORBIS/0/2", "configuration=AQID", "invalid sample rate: '0'", {}},
      {"96", "VORBIS/44100/x", "configuration=AQID", "invalid channel count: 'x'", {}},
      {"96", "speex/16000", "vbr=on", "", {"Speex", 16000, "speex/16000", {{"vbr", "on"}}}},
      {"96", "speex/8000", "vbr=off", "", {"Speex", 8000, "speex/8000", {{"vbr", "off"}}}},
      {"96", "speex/8000", std::nullopt, "", {"Speex", 8000, "speex/8000", {}}},
      {"96", "speex/16000", "vbr=yes", "invalid vbr value: yes", {}},
      {"96", "speex/16000/1", std::nullopt, "invalid sample rate: '16000/1'", {}},

      // AC-3.
      {"96", "AC3/48000", std::nullopt, "", {"AC-3", 48000, "AC3/48000/6", {}}},
      {"96", "ac3/44100/2", std::nullopt, "", {"AC-3", 44100, "AC3/44100/2", {}}},
      {"96", "AC3/0", std::nullopt, "invalid sample rate: '0'", {}},
      {"96", "AC3/48000/0", std::nullopt, "invalid channel count: '0'", {}},
      {"96", "AC3/48000/2/1", std::nullopt, "invalid channel count: '2/1'", {}},

      // G.711.
      {"0", "PCMU/16000", std::nullopt, "", {"G711", 8000, "PCMU/8000", {}}},
      {"8", "PCMA/8000", std::nullopt, "", {"G711", 8000, "PCMA/8000", {}}},
      {"0", "PCMA/8000", std::nullopt, "", {"G711", 8000, "PCMU/8000", {}}},  // the static type decides
      {"5", "PCMA/8000", std::nullopt, "", {"G711", 8000, "PCMA/8000", {}}},
      {"96", "PCMU/16000/2", std::nullopt, "", {"G711", 16000, "PCMU/16000/2", {}}},
      {"96", "PCMA/8000/1", std::nullopt, "", {"G711", 8000, "PCMA/8000", {}}},
      {"96", "PCMA/x", std::nullopt, "invalid sample rate: 'x'", {}},

      // G.726.
      {"96", "AAL2-G726-32/8000", std::nullopt, "", {"G726", 8000, "AAL2-G726-32/8000", {}}},
      {"96", "G726-40/8000", std::nullopt, "", {"G726", 8000, "G726-40/8000", {}}},
      {"96", "g726-16/8000", std::nullopt, "", {"G726", 8000, "G726-16/8000", {}}},
      {"96", "aal2-G726-24/8000", std::nullopt, "", {"G726", 8000, "AAL2-G726-24/8000", {}}},

      // Linear PCM.
      {"10", "L8/8000", std::nullopt, "", {"LPCM", 44100, "L16/44100/2", {}}},
      {"11", "L16/44100", std::nullopt, "", {"LPCM", 44100, "L16/44100/1", {}}},
      {"96", "L24/48000", std::nullopt, "", {"LPCM", 48000, "L24/48000/1", {}}},
      {"96", "L16/48000/2", std::nullopt, "", {"LPCM", 48000, "L16/48000/2", {}}},
      {"0", "L8/8000/2", std::nullopt, "", {"LPCM", 8000, "L8/8000/2", {}}},
      {"96", "L16/0/2", std::nullopt, "invalid sample rate: '0'", {}},
      {"96", "L16/48000/", std::nullopt, "invalid channel count: ''", {}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.pt) + " " + c.rtpmap + " " + c.fmtp.value_or("(none)");
    auto r = Read("audio", c.pt, c.rtpmap, c.fmtp);
    ASSERT_EQ(ErrorOf(r), c.error) << name;
    if (!r) continue;
    const auto& f = **r;
    EXPECT_EQ((Summary{std::string(f.Codec()), f.ClockRate(), f.RTPMap(), f.FMTP()}), c.want) << name;
  }
}

TEST(Audio, StaticPCMWithoutRTPMap) {
  auto lpcm = As<LPCM>(Read("audio", "10", std::nullopt));
  ASSERT_TRUE(lpcm);
  EXPECT_EQ(lpcm->BitDepth, 16);
  EXPECT_EQ(lpcm->ChannelCount, 2);
  auto g711 = As<G711>(Read("audio", "0", std::nullopt));
  ASSERT_TRUE(g711);
  EXPECT_TRUE(g711->MULaw);
  EXPECT_EQ(g711->ChannelCount, 1);
}

TEST(Audio, Fields) {
  auto g726 = As<G726>(Read("audio", "96", "AAL2-G726-32/8000"));
  ASSERT_TRUE(g726);
  EXPECT_TRUE(g726->BigEndian);
  EXPECT_EQ(g726->BitRate, 32);

  auto aac = As<MPEG4Audio>(Read("audio", "96", "mpeg4-generic/48000/2", "sizelength=13; config=1190"));
  ASSERT_TRUE(aac);
  EXPECT_EQ(aac->Config->Type, ObjectType::AACLC);
  EXPECT_EQ(aac->Config->SampleRate, 48000);
  EXPECT_EQ(aac->Config->ChannelCount, 2);
  EXPECT_EQ(aac->SizeLength, 13);
  EXPECT_EQ(aac->ProfileLevelID, 0);

  auto latm = As<MPEG4AudioLATM>(Read("audio", "96", "MP4A-LATM/90000/1", "SBR-enabled=0"));
  ASSERT_TRUE(latm);
  EXPECT_TRUE(latm->CPresent);
  EXPECT_EQ(latm->ProfileLevelID, 30);
  EXPECT_EQ(latm->SBREnabled, std::optional<bool>(false));
  EXPECT_FALSE(latm->Bitrate);
}

TEST(MPEG4Audio, RTPMapRule) {
  struct Case {
    AudioSpecificConfig config;
    std::string rtpmap;
    int clock_rate;
  };
  const Case cases[] = {
      // HE-AAC: the rtpmap names the output rate, the clock stays the core's.
      {{.Type = ObjectType::AACLC, .SampleRate = 24000, .ChannelConfig = 2, .ChannelCount = 2,
        .ExtensionType = ObjectType::SBR, .ExtensionSampleRate = 48000},
       "mpeg4-generic/48000/2", 24000},
      // Parametric stereo: two channels out of a mono core.
      {{.Type = ObjectType::AACLC, .SampleRate = 24000, .ChannelConfig = 1, .ChannelCount = 1,
        .ExtensionType = ObjectType::PS, .ExtensionSampleRate = 48000},
       "mpeg4-generic/48000/2", 24000},
      {{.Type = ObjectType::AACLC, .SampleRate = 48000, .ChannelConfig = 7, .ChannelCount = 8},
       "mpeg4-generic/48000/8", 48000},
      {{.Type = ObjectType::AACLC, .SampleRate = 48000, .ChannelConfig = 0, .ChannelCount = 0},
       "mpeg4-generic/48000/1", 48000},
      {{.Type = ObjectType::AACLC, .SampleRate = 44100, .ChannelConfig = 6, .ChannelCount = 6},
       "mpeg4-generic/44100/6", 44100},
  };
  for (const auto& c : cases) {
    MPEG4Audio f;
    f.Config = std::make_shared<AudioSpecificConfig>(c.config);
    EXPECT_EQ(f.RTPMap(), c.rtpmap);
    EXPECT_EQ(f.ClockRate(), c.clock_rate);
  }

  // A configuration that cannot be written gives no fmtp at all.
  MPEG4Audio bad;
  bad.SizeLength = 13;
  bad.Config = std::make_shared<AudioSpecificConfig>(
      AudioSpecificConfig{.Type = ObjectType::AACLC, .SampleRate = 48000, .ChannelCount = 7});
  EXPECT_EQ(bad.FMTP(), FMTPMap{});

  // Formats built without a configuration answer without one.
  MPEG4Audio empty;
  EXPECT_EQ(empty.ClockRate(), 0);
  EXPECT_EQ(empty.RTPMap(), "");
  EXPECT_EQ(empty.FMTP(), FMTPMap{});
  MPEG4AudioLATM empty_latm;
  EXPECT_EQ(empty_latm.ClockRate(), 0);
  EXPECT_EQ(empty_latm.RTPMap(), "");
  EXPECT_EQ(empty_latm.FMTP(), FMTPMap{});
}

TEST(MPEG4AudioLATM, LayersMustAgree) {
  using pelkora::mpeg4audio::StreamMuxConfig;
  auto layer = [](int rate) {
    pelkora::mpeg4audio::StreamMuxConfigLayer l;
    l.AudioSpecificConfig =
        AudioSpecificConfig{.Type = ObjectType::AACLC, .SampleRate = rate, .ChannelConfig = 2, .ChannelCount = 2};
    l.LatmBufferFullness = 255;
    return l;
  };
  auto config_of = [](const StreamMuxConfig& smc) { return "cpresent=0; config=" + common::HexEncode(*smc.Marshal()); };

  StreamMuxConfig same;
  same.Programs.resize(2);
  same.Programs[0].Layers = {layer(44100), layer(44100)};
  same.Programs[1].Layers = {layer(44100)};
  same.Programs[1].Layers[0].AudioSpecificConfig.reset();  // reuses the previous configuration
  same.Programs[1].Layers.push_back(layer(44100));
  auto r = Read("audio", "96", "MP4A-LATM/44100/2", config_of(same));
  ASSERT_TRUE(r) << ErrorOf(r);

  StreamMuxConfig differ = same;
  differ.Programs[1].Layers[1] = layer(48000);
  EXPECT_EQ(ErrorOf(Read("audio", "96", "MP4A-LATM/44100/2", config_of(differ))),
            "all LATM layers must have the same type, rate, channel count, extension type");
}

}  // namespace
}  // namespace rivelka::format
