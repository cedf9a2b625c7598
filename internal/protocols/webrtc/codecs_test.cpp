#include "internal/protocols/webrtc/codecs.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "internal/protocols/webrtc/outbound_track.hpp"

namespace velm::protocols::webrtc {
namespace {

using common::testing::ErrorOf;
using webrtclib::jsep::Codec;
using webrtclib::jsep::CodecRegistry;
using webrtclib::jsep::MediaKind;

std::shared_ptr<OutboundTrack> Track(CodecCapability caps) {
  auto t = std::make_shared<OutboundTrack>();
  t->Caps = std::move(caps);
  return t;
}

TEST(Codecs, OutgoingVideoOnlyGetsAudioFiller) {
  CodecRegistry reg;
  std::vector<std::shared_ptr<OutboundTrack>> tracks = {
      Track({"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}})};
  ASSERT_EQ(ErrorOf(registerOutgoingCodecs(reg, tracks)), "");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1]->Caps, (CodecCapability{"audio/PCMU", 8000, 0, "", {}}));
  EXPECT_EQ(reg.Codecs(MediaKind::Video),
            (std::vector<Codec>{{"video/H264", 90000, 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 96}}));
  EXPECT_EQ(reg.Codecs(MediaKind::Audio), (std::vector<Codec>{{"audio/PCMU", 8000, 0, "", 97}}));
}

TEST(Codecs, OutgoingAudioOnlyGetsVideoPlaceholder) {
  CodecRegistry reg;
  std::vector<std::shared_ptr<OutboundTrack>> tracks = {
      Track({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}})};
  ASSERT_EQ(ErrorOf(registerOutgoingCodecs(reg, tracks)), "");
  EXPECT_EQ(tracks.size(), 1u);
  EXPECT_EQ(reg.Codecs(MediaKind::Audio),
            (std::vector<Codec>{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 96}}));
  // The placeholder never carries packets; payload types are unique across
  // the bundled sections.
  EXPECT_EQ(reg.Codecs(MediaKind::Video), (std::vector<Codec>{{"video/VP8", 90000, 0, "", 97}}));
}

TEST(Codecs, OutgoingBothKinds) {
  CodecRegistry reg;
  std::vector<std::shared_ptr<OutboundTrack>> tracks = {Track({"video/VP9", 90000, 0, "profile-id=0", {}}),
                                                        Track({"audio/G722", 8000, 0, "", {}})};
  ASSERT_EQ(ErrorOf(registerOutgoingCodecs(reg, tracks)), "");
  EXPECT_EQ(tracks.size(), 2u);
  EXPECT_EQ(reg.Codecs(MediaKind::Video), (std::vector<Codec>{{"video/VP9", 90000, 0, "profile-id=0", 96}}));
  EXPECT_EQ(reg.Codecs(MediaKind::Audio), (std::vector<Codec>{{"audio/G722", 8000, 0, "", 97}}));

  CodecRegistry bad;
  std::vector<std::shared_ptr<OutboundTrack>> invalid = {Track({"video", 90000, 0, "", {}})};
  EXPECT_EQ(ErrorOf(registerOutgoingCodecs(bad, invalid)), "invalid codec \"video\"");
}

TEST(Codecs, Incoming) {
  CodecRegistry reg;
  ASSERT_EQ(ErrorOf(registerIncomingCodecs(reg)), "");
  const auto& video = reg.Codecs(MediaKind::Video);
  const auto& audio = reg.Codecs(MediaKind::Audio);
  ASSERT_EQ(video.size(), 22u);
  ASSERT_EQ(audio.size(), 15u);
  EXPECT_EQ(video[0], (Codec{"video/AV1", 90000, 0, "profile=1", 96}));
  EXPECT_EQ(video[10], (Codec{"video/H264", 90000, 0,
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 106}));
  // The retransmission rows pair 107..36 with 96..106, one to one.
  const uint8_t rtx[] = {107, 108, 109, 110, 123, 124, 125, 126, 127, 35, 36};
  for (size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(video[11 + i], (Codec{"video/rtx", 90000, 0, "apt=" + std::to_string(96 + i), rtx[i]}));
  }
  EXPECT_EQ(audio[6], (Codec{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", 111}));
  EXPECT_EQ(audio[10], (Codec{"audio/PCMU", 8000, 0, "", 0}));
  EXPECT_EQ(audio[14], (Codec{"audio/L16", 48000, 2, "", 122}));

  // A second registration fails on the first row.
  EXPECT_EQ(ErrorOf(registerIncomingCodecs(reg)), "payload type 96 already registered");
}

TEST(Codecs, Interceptors) {
  CodecRegistry reg;
  registerInterceptors(reg);
  EXPECT_EQ(reg.Feedbacks(MediaKind::Video), (std::vector<std::string>{"nack", "nack pli", "transport-cc"}));
  EXPECT_EQ(reg.Feedbacks(MediaKind::Audio), (std::vector<std::string>{"transport-cc"}));
  const auto& vx = reg.HeaderExtensions(MediaKind::Video);
  EXPECT_EQ(
      vx, (std::vector<std::string>{std::string(webrtclib::jsep::ExtMid), std::string(webrtclib::jsep::ExtRtpStreamID),
                                    std::string(webrtclib::jsep::ExtRepairedRtpStreamID),
                                    std::string(webrtclib::jsep::ExtTransportCC)}));
}

TEST(Codecs, KindAndText) {
  EXPECT_TRUE(isVideoMimeType("video/H264"));
  EXPECT_TRUE(isVideoMimeType("video"));
  EXPECT_FALSE(isVideoMimeType("Video/H264"));
  EXPECT_FALSE(isVideoMimeType("audio/opus"));
  EXPECT_FALSE(isVideoMimeType("application/x"));
  EXPECT_EQ((CodecCapability{"video/foo", 90000, 0, "a=1", {}}).String(),
            "{MimeType:video/foo ClockRate:90000 Channels:0 SDPFmtpLine:a=1 RTCPFeedback:[]}");
}

}  // namespace
}  // namespace velm::protocols::webrtc
