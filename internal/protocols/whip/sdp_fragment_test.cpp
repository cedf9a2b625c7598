/*
 * Checks SDP fragments by reading bodies and comparing either the written text or the parsed
 * fields. Bodies already in the written form must survive unchanged, others must come out
 * normalised, and a failed read must not disturb the fragment.
 */
#include "internal/protocols/whip/sdp_fragment.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"

namespace velm::protocols::whip {
namespace {

using common::testing::ErrorOf;

std::string Text(const common::Bytes& b) { return std::string(b.begin(), b.end()); }

// Bodies that come out of Unmarshal and Marshal byte for byte as they went in.
TEST(SDPFragment, RoundTrip) {
  // The bodies cover session attributes alone, media sections, a flag attribute, a port with a
  // range ("9/2"), and an empty body, which reads successfully and writes nothing.
  const char* bodies[] = {
      "a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n",
      "a=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:0\r\n"
      "a=candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host generation 0 ufrag EsAw network-id 1\r\n",
      "a=ice-options:trickle\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:0\r\na=end-of-candidates\r\n"
      "m=audio 9/2 RTP/AVP 0\r\na=mid:1\r\n",
      "",
  };
  for (const char* body : bodies) {
    SDPFragment f;
    ASSERT_EQ(ErrorOf(f.Unmarshal(common::AsBytes(body))), "") << body;
    EXPECT_EQ(Text(f.Marshal()), body);
  }
}

TEST(SDPFragment, Fields) {
  SDPFragment f;
  ASSERT_TRUE(f.Unmarshal(common::AsBytes("a=ice-ufrag:u\r\na=ice-pwd:p\r\n")));
  ASSERT_EQ(f.Attributes.size(), 2u);
  EXPECT_EQ(f.Attributes[0].Key, "ice-ufrag");
  EXPECT_EQ(f.Attributes[0].Value, "u");
  EXPECT_EQ(f.Attributes[1].Key, "ice-pwd");
  EXPECT_TRUE(f.Medias.empty());

  // Reads into the fragment already filled above, so the empty Attributes below show that a read
  // replaces the old content and does not add to it.
  ASSERT_TRUE(f.Unmarshal(
      common::AsBytes("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=candidate:1 1 udp 1 h 9 typ host\r\n")));
  EXPECT_TRUE(f.Attributes.empty());
  ASSERT_EQ(f.Medias.size(), 1u);
  const auto& m = f.Medias[0];
  EXPECT_EQ(m.MediaName.Media, "audio");
  EXPECT_EQ(m.MediaName.Port.Value, 9);
  EXPECT_EQ(m.MediaName.Protos, (std::vector<std::string>{"UDP", "TLS", "RTP", "SAVPF"}));
  EXPECT_EQ(m.MediaName.Formats, (std::vector<std::string>{"111"}));
  ASSERT_EQ(m.Attributes.size(), 2u);
  EXPECT_EQ(m.Attributes[1].Key, "candidate");
}

// Line feeds alone, connection and bandwidth lines are read; what is
// written is only "a=" and "m=" lines ended by CR LF.
TEST(SDPFragment, Normalised) {
  SDPFragment f;
  ASSERT_TRUE(f.Unmarshal(
      common::AsBytes("a=ice-lite\nm=video 9 UDP/TLS/RTP/SAVPF 96\nc=IN IP4 0.0.0.0\nb=AS:500\na=mid:v\n")));
  // The "c=" and "b=" lines are gone, while "a=mid:v", which followed them, stays with its media
  // section.
  EXPECT_EQ(Text(f.Marshal()), "a=ice-lite\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n");
}

TEST(SDPFragment, ErrorLeavesFragment) {
  SDPFragment f;
  ASSERT_TRUE(f.Unmarshal(common::AsBytes("a=ice-ufrag:u\r\n")));
  // The port is not a number, so the reader fails after the fragment was filled once; the earlier
  // attribute must still be there.
  EXPECT_NE(ErrorOf(f.Unmarshal(common::AsBytes("m=audio notaport RTP/AVP 0\r\n"))), "");
  ASSERT_EQ(f.Attributes.size(), 1u);
  EXPECT_EQ(f.Attributes[0].Value, "u");
}

}  // namespace
}  // namespace velm::protocols::whip
