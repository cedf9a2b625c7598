/*
 * Checks the SDP conversions, mostly through tables of named cases whose loops print the case name
 * on a mismatch. Frag parses fragment text into the input a conversion takes, and Text marshals a
 * result back so that it can be compared as a whole. Where a table has an err column, a non-empty
 * value expects a failure with exactly that message and an empty one expects success.
 */
#include "internal/servers/webrtc/sdp_fragments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::servers::webrtc {
namespace {

// A parse failure is recorded together with the text but does not stop the test, which goes on
// with whatever f then holds.
protocols::whip::SDPFragment Frag(std::string_view text) {
  protocols::whip::SDPFragment f;
  EXPECT_TRUE(f.Unmarshal(common::AsBytes(text))) << text;
  return f;
}

std::string Text(const protocols::whip::SDPFragment& f) {
  const common::Bytes b = f.Marshal();
  return {b.begin(), b.end()};
}

// The session has ufrag sess, the first media an empty one and the second med1, so the right
// result skips the empty value and still prefers a media over the session.
constexpr std::string_view offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=ice-ufrag:sess\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ice-ufrag:\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=ice-ufrag:med1\r\na=ice-pwd:p1\r\n";

// Text that does not parse and a description without a ufrag both give an empty string, so the
// result alone does not tell them apart.
TEST(SDPFragments, ParseOfferUfrag) {
  struct Case {
    std::string_view name, offer, want;
  } cases[] = {
      {"first non-empty media ufrag", offer, "med1"},
      {"session ufrag", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-ufrag:s\r\nm=video 9 RTP/AVP 96\r\n",
       "s"},
      {"none", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 RTP/AVP 96\r\n", ""},
      {"not SDP", "garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOfferUfrag(c.offer), c.want) << c.name;
}

// The line a=ice-ufragment must survive: the match includes the colon, so a longer name with the
// same start is left alone. The last two cases check that no separator is added or lost at the
// end.
TEST(SDPFragments, ReplaceICECredentials) {
  struct Case {
    std::string_view name, in, want;
  } cases[] = {
      {"CR LF", "v=0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\nm=audio\r\na=ice-ufrag:c\r\n",
       "v=0\r\na=ice-ufrag:U\r\na=ice-pwd:P\r\nm=audio\r\na=ice-ufrag:U\r\n"},
      {"LF", "v=0\na=ice-pwd:b\na=ice-ufragment\n", "v=0\na=ice-pwd:P\na=ice-ufragment\n"},
      {"no final separator", "a=ice-ufrag:x", "a=ice-ufrag:U"},
      {"nothing to replace", "v=0\r\n", "v=0\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceICECredentials(c.in, "U", "P"), c.want) << c.name;
}

// In the case of a media without pwd, its ufrag m is not paired with the session's sp; the media
// is passed over and s with sp comes back.
TEST(SDPFragments, Credentials) {
  struct Case {
    std::string_view name, frag, ufrag, pwd, err;
  } cases[] = {
      {"media first", "a=ice-ufrag:s\r\na=ice-pwd:sp\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:m\r\na=ice-pwd:mp\r\n", "m",
       "mp", ""},
      {"media without pwd: session", "a=ice-ufrag:s\r\na=ice-pwd:sp\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:m\r\n", "s",
       "sp", ""},
      {"last session value wins", "a=ice-ufrag:s1\r\na=ice-pwd:sp\r\na=ice-ufrag:s2\r\n", "s2", "sp", ""},
      {"a later empty value empties", "a=ice-ufrag:s1\r\na=ice-pwd:sp\r\na=ice-ufrag:\r\n", "", "",
       "ICE credentials not found"},
      {"none", "m=audio 9 RTP/AVP 0\r\na=mid:0\r\n", "", "", "ICE credentials not found"},
  };
  for (const auto& c : cases) {
    auto got = sdpFragmentToCredentials(Frag(c.frag));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->ufrag, c.ufrag) << c.name;
    EXPECT_EQ(got->pwd, c.pwd) << c.name;
  }
}

TEST(SDPFragments, Candidates) {
  // The candidate ahead of the first m= line belongs to the session, so three of the four are
  // expected.
  auto got = sdpFragmentToCandidates(
      Frag("a=candidate:9 1 udp 1 127.0.0.1 9 typ host\r\n"
           "m=audio 9 RTP/AVP 0\r\na=mid:0\r\na=candidate:1 1 udp 2 127.0.0.1 5000 typ host\r\n"
           "a=candidate:2 1 udp 3 127.0.0.1 5001 typ host\r\n"
           "m=video 9 RTP/AVP 0\r\na=mid:1\r\na=candidate:3 1 tcp 4 127.0.0.1 5002 typ host\r\n"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3U);
  EXPECT_EQ((*got)[0].Candidate, "1 1 udp 2 127.0.0.1 5000 typ host");
  EXPECT_EQ((*got)[0].SDPMid, "0");
  // Both candidates of mid 0 have index 0: the index follows the mid, not the candidate's
  // position.
  const std::vector<uint16_t> indexes{(*got)[0].SDPMLineIndex, (*got)[1].SDPMLineIndex, (*got)[2].SDPMLineIndex};
  EXPECT_EQ(indexes, (std::vector<uint16_t>{0, 0, 1}));
  EXPECT_EQ((*got)[2].SDPMid, "1");
  EXPECT_TRUE((*got)[2].UsernameFragment.empty());

  // 65535 and 65536 sit on either side of the 16-bit limit. A fragment without medias succeeds
  // because there is no mid to check, while a=mid without a value counts as present but invalid.
  struct Case {
    std::string_view name, frag, err;
  } cases[] = {
      {"no media", "a=ice-ufrag:x\r\n", ""},
      {"mid missing", "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 2 127.0.0.1 5000 typ host\r\n",
       "mid attribute is missing"},
      {"mid audio", "m=audio 9 RTP/AVP 0\r\na=mid:audio\r\n", "invalid mid attribute"},
      {"mid beyond 16 bits", "m=audio 9 RTP/AVP 0\r\na=mid:65536\r\n", "invalid mid attribute"},
      {"mid negative", "m=audio 9 RTP/AVP 0\r\na=mid:-1\r\n", "invalid mid attribute"},
      {"mid empty", "m=audio 9 RTP/AVP 0\r\na=mid\r\n", "invalid mid attribute"},
      {"mid 65535", "m=audio 9 RTP/AVP 0\r\na=mid:65535\r\n", ""},
  };
  for (const auto& c : cases) {
    auto r = sdpFragmentToCandidates(Frag(c.frag));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

// The first case drops the audio media, which has neither candidates nor credentials, as well as
// a=sendonly, and expects a single end marker although the answer brings its own. In the second,
// the credentials stay at session level and no media is written.
TEST(SDPFragments, FullAnswerToFragment) {
  constexpr std::string_view head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string_view name;
    std::string answer;
    std::string want, err;
  } cases[] = {
      {"credentials and candidates per media",
       std::string(head) + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=sendonly\r\n"
                           "a=candidate:1 1 udp 2 127.0.0.1 8189 typ host\r\na=end-of-candidates\r\n"
                           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\na=rtcp-mux\r\n",
       "a=ice-options:trickle ice2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
       "a=candidate:1 1 udp 2 127.0.0.1 8189 typ host\r\na=end-of-candidates\r\n",
       ""},
      {"session credentials only",
       std::string(head) + "a=ice-ufrag:u\r\na=ice-pwd:p\r\nm=video 9 RTP/AVP 96\r\na=mid:0\r\n",
       "a=ice-options:trickle ice2\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n", ""},
      {"mid missing", std::string(head) + "m=video 9 RTP/AVP 96\r\na=candidate:1 1 udp 2 127.0.0.1 1 typ host\r\n", "",
       "mid attribute is missing"},
      {"nothing", std::string(head) + "m=video 9 RTP/AVP 96\r\na=mid:0\r\n", "",
       "no credentials or candidates found in the answer"},
  };
  for (const auto& c : cases) {
    auto got = fullAnswerToSDPFragment(c.answer);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Text(*got), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velm::servers::webrtc
