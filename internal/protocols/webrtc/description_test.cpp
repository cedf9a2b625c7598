#include "internal/protocols/webrtc/description.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace velm::protocols::webrtc {
namespace {

using common::testing::ErrorOf;

std::vector<rivelka::sdp::MediaDescription> Medias(std::string_view body) {
  rivelka::sdp::SessionDescription sd;
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  text += body;
  EXPECT_TRUE(sd.Unmarshal(common::AsBytes(text))) << body;
  return sd.MediaDescriptions;
}

TEST(TracksAreValid, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", ""},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", ""},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\n", ""},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "unsupported media 'application'"},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=video 9 UDP/TLS/RTP/SAVPF 97\r\n",
       "only a single video and a single audio track are supported"},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\n",
       "only a single video and a single audio track are supported"},
      {"", "no valid tracks found"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(ErrorOf(TracksAreValid(Medias(body))), want) << body;
  }
}

TEST(RidIndexByMedia, Cases) {
  const std::pair<const char*, std::map<std::string, int>> cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n", {}},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rid:h send\r\na=rid:m send\r\na=rid:l send\r\n"
       "a=simulcast:send h;m;l\r\n",
       {{"h", 0}, {"m", 1}, {"l", 2}}},
      // No blank: the whole value; an empty value is skipped.
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rid:q\r\na=rid\r\na=rid:r send pt=96\r\n", {{"q", 0}, {"r", 1}}},
      // A repeated rid takes the count at its repetition.
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rid:a send\r\na=rid:b send\r\na=rid:a send\r\n", {{"a", 2}, {"b", 1}}},
  };
  for (const auto& [body, want] : cases) {
    auto m = Medias(body);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(ridIndexByMedia(m[0]), want) << body;
  }
}

}  // namespace
}  // namespace velm::protocols::webrtc
