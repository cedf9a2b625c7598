/*
 * Checks codec matching, fmtp parsing, the refusals of RegisterCodec and the contents of the
 * registry that IncomingCodecs builds. Matching and refusals are driven by tables of cases, where
 * a new rule needs only a new row. The counts, payload types and feedback order expected of the
 * incoming registry mirror the lists in the implementation, so a change there has to be made here
 * too.
 */
#include "webrtclib/jsep/codec.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace webrtclib::jsep {
namespace {

using common::testing::ErrorOf;

TEST(Codec, Match) {
  // The flag byte e0 makes this Constrained Baseline. Rows compared with it vary the level, the
  // flags, the idc or the packetization mode.
  const Codec h264_cb{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
  // Its parameters differ from those of the offers below on purpose: for Opus the fmtp line plays
  // no part in matching.
  const Codec opus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"};
  const Codec pcmu{"audio/PCMU", 8000, 0, ""};
  struct Case {
    MediaKind kind;
    Codec offered;
    Codec registered;
    bool match;
  };
  const Case cases[] = {
      // H.264: profile from profile-level-id, level ignored, packetization-mode 0 by default.
      {MediaKind::Video, {"video/h264", 90000, 0, "packetization-mode=1;profile-level-id=42E034"}, h264_cb, true},
      {MediaKind::Video, {"video/H264", 90000, 0, "packetization-mode=1; profile-level-id=42c01f"}, h264_cb, true},
      {MediaKind::Video, {"video/H264", 90000, 0, "profile-level-id=42e01f"}, h264_cb, false},
      {MediaKind::Video, {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42001f"}, h264_cb, false},
      {MediaKind::Video, {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=4d001f"}, h264_cb, false},
      {MediaKind::Video,
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=640c1f"},
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=64001f"},
       false},
      {MediaKind::Video,
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=zzzzzz"},
       {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=zzzzzz"},
       false},
      // No profile-level-id: Baseline.
      {MediaKind::Video, {"video/H264", 90000, 0, ""}, {"video/H264", 90000, 0, "profile-level-id=42001f"}, true},
      {MediaKind::Video, {"video/H264", 90000, 0, ""}, {"video/H264", 90000, 0, "profile-level-id=42e01f"}, false},
      // Profiles of VP9 (0 by default), H.265 (1 by default) and AV1 (0 by default).
      {MediaKind::Video, {"video/VP9", 90000, 0, ""}, {"video/VP9", 90000, 0, "profile-id=0"}, true},
      {MediaKind::Video, {"video/VP9", 90000, 0, "profile-id=2"}, {"video/VP9", 90000, 0, "profile-id=0"}, false},
      {MediaKind::Video, {"video/H265", 90000, 0, "level-id=180"}, {"video/H265", 90000, 0, "profile-id=1"}, true},
      {MediaKind::Video, {"video/H265", 90000, 0, "profile-id=2"}, {"video/H265", 90000, 0, "profile-id=1"}, false},
      {MediaKind::Video, {"video/AV1", 90000, 0, "level-idx=5;profile=0;tier=0"}, {"video/AV1", 90000, 0, ""}, true},
      {MediaKind::Video, {"video/AV1", 90000, 0, "profile=1"}, {"video/AV1", 90000, 0, ""}, false},
      // Clock and channels; an audio codec without channels has one.
      {MediaKind::Audio, {"audio/OPUS", 48000, 2, "sprop-stereo=0"}, opus, true},
      {MediaKind::Audio, {"audio/opus", 48000, 1, ""}, opus, false},
      {MediaKind::Audio, {"audio/PCMU", 8000, 1, ""}, pcmu, true},
      {MediaKind::Audio, {"audio/PCMU", 8000, 2, ""}, pcmu, false},
      {MediaKind::Audio, {"audio/PCMU", 16000, 0, ""}, pcmu, false},
      {MediaKind::Audio, {"audio/PCMA", 8000, 0, ""}, pcmu, false},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing row, since the loop gives every row the same source
    // line.
    EXPECT_EQ(CodecsMatch(c.kind, c.offered, c.registered), c.match)
        << c.offered.MimeType << " " << c.offered.Fmtp << " / " << c.registered.Fmtp;
  }
}

TEST(Codec, FmtpParameter) {
  // The blanks after the semicolon and around "=" are trimmed and the name is matched without
  // regard to case, so "Profile-Id = 2" yields "2".
  EXPECT_EQ(FmtpParameter("a=1; Profile-Id = 2 ;c", "profile-id"), "2");
  EXPECT_EQ(FmtpParameter("apt=96", "apt"), "96");
  // A name without "=" has no value and reads the same as a missing parameter.
  EXPECT_EQ(FmtpParameter("apt", "apt"), std::nullopt);
  EXPECT_EQ(FmtpParameter("", "apt"), std::nullopt);
}

TEST(CodecRegistry, Register) {
  CodecRegistry reg;
  // Takes payload type 96 for video, which the first audio case below then collides with. If this
  // failed, that case would test nothing, so the test stops here.
  ASSERT_TRUE(reg.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", 96}));
  struct Case {
    Codec codec;
    std::string error;
  };
  // Each row breaks a single rule and is otherwise acceptable, so the message shows which check
  // refused it. "opus" has no slash and therefore an empty name.
  const Case cases[] = {
      {{"audio/opus", 48000, 2, "", 96}, "payload type 96 already registered"},
      {{"audio/opus", 48000, 2, "", 128}, "invalid payload type 128"},
      {{"audio/opus", 48000, 2, "", 72}, "invalid payload type 72"},
      {{"opus", 48000, 2, "", 111}, "invalid codec \"opus\""},
      {{"audio/opus", 0, 2, "", 111}, "invalid codec \"audio/opus\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(reg.RegisterCodec(MediaKind::Audio, c.codec)), c.error);
  // None of the refused codecs was stored, and the video codec did not end up in the audio list.
  EXPECT_TRUE(reg.Codecs(MediaKind::Audio).empty());
}

TEST(CodecRegistry, Incoming) {
  const CodecRegistry reg = IncomingCodecs();
  // Eleven video codecs plus one rtx entry for each make 22. As IncomingCodecs ignores
  // registration errors, a payload type clash would show up here as a smaller count.
  EXPECT_EQ(reg.Codecs(MediaKind::Video).size(), 22u);
  EXPECT_EQ(reg.Codecs(MediaKind::Audio).size(), 15u);
  // The last entry shows that the pairing held to the end: index 21 is the eleventh rtx codec, for
  // payload type 106.
  EXPECT_EQ(reg.Codecs(MediaKind::Video)[21], (Codec{"video/rtx", 90000, 0, "apt=106", 36}));
  // Vector equality also checks the order: the two video-only types come before the one shared
  // with audio.
  EXPECT_EQ(reg.Feedbacks(MediaKind::Video), (std::vector<Feedback>{"nack", "nack pli", "transport-cc"}));
  EXPECT_EQ(reg.Feedbacks(MediaKind::Audio), (std::vector<Feedback>{"transport-cc"}));
  EXPECT_TRUE(reg.HasRtx(MediaKind::Video, 90000));
  EXPECT_FALSE(reg.HasRtx(MediaKind::Audio, 48000));
  // The first registered match wins: mono PCMU is payload type 0.
  const Codec* pcmu = reg.FindMatch(MediaKind::Audio, {"audio/pcmu", 8000, 0, "", 0});
  // Stops the test on a null result, before the pointer is dereferenced.
  ASSERT_NE(pcmu, nullptr);
  EXPECT_EQ(pcmu->PayloadType, 0);
  // An rtx codec with the same clock rate is registered, yet FindMatch passes over it.
  EXPECT_EQ(reg.FindMatch(MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 97}), nullptr);
}

}  // namespace
}  // namespace webrtclib::jsep
