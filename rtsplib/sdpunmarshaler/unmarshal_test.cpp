/*
 * Checks the tolerant SDP reader from outside: each test passes text to `Unmarshal` through `Read`
 * and compares either the whole error text or the resulting record. One table holds faults that
 * must still be rejected, so that the tolerance does not widen unnoticed. The other tests cover
 * line endings and key order, then the o= and c= forms that are accepted although misspelt or
 * incomplete. The tests share no state, so a new case can be added to a table without regard to
 * its neighbours.
 */
#include "rtsplib/sdpunmarshaler/unmarshal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rivelka::sdpunmarshaler {
namespace {

// A `const char*` argument is measured up to its first NUL, so a case with a NUL byte inside needs
// an explicit length.
common::Result<sdp::SessionDescription> Read(std::string_view text) { return Unmarshal(common::AsBytes(text)); }

// A reading that succeeds gives an empty string. Since no expected error in this file is empty, an
// input that is wrongly accepted shows up as a plain mismatch.
std::string ErrorOf(std::string_view text) {
  auto r = Read(text);
  return r ? "" : r.error().String();
}

TEST(Unmarshal, Errors) {
  // The last line of each input is the faulty one; lines before it only bring the reader to the
  // place under test. For example, r= is refused after s=, after a= and after m=, though it is
  // accepted below t=. Square brackets in an expected text enclose the fields of a split line, as
  // in `t=[1]`; other errors quote one field or the whole line. The id `12345678901234567a` has 18
  // hexadecimal digits, more than 64 bits hold, and fails, whereas a decimal id that long wraps.
  const std::pair<const char*, const char*> cases[] = {
      // Lines and their order.
      {"x", "invalid line: (x)"},
      {"v=0\nxy\n", "invalid line: (xy)"},
      {"v=1", "invalid version"},
      {"v=0\nv=0", "invalid key: v"},
      {"s=a\nv=0", "invalid key: v"},
      {"q=1", "invalid key: q"},
      {"s=a\nr=1 2", "invalid key: r"},
      {"t=0 0\na=x\nr=1 2", "invalid key: r"},
      {"t=0 0\nm=video 0 RTP/AVP 96\nr=1d 1h", "invalid key: r"},
      {"m=video 0 RTP/AVP 96\ns=x", "invalid key: s"},
      {"m=video 0 RTP/AVP 96\nt=0 0", "invalid key: t"},
      {"m=video 0 RTP/AVP 96\nz=0 0", "invalid key: z"},
      // o=
      {"o=- 0 0 XX IP4 10.0.0.1", "sdp: invalid syntax `o=- 0 0 XX IP4 10.0.0.1`"},
      {"o=0 IN IP4 x", "sdp: invalid syntax `o=0`"},
      {"o=- x 0 IN IP4 10.0.0.1", "sdp: invalid numeric value `x`"},
      {"o=- 0 y IN IP4 10.0.0.1", "sdp: invalid numeric value `y`"},
      {"o=- 0 -.5 IN IP4 10.0.0.1", "sdp: invalid numeric value ``"},
      {"o=- 0x 0 IN IP4 10.0.0.1", "sdp: invalid numeric value `0x`"},
      {"o=- 0x1g 0 IN IP4 10.0.0.1", "sdp: invalid numeric value `0x1g`"},
      {"o=- 12345678901234567a 0 IN IP4 x", "sdp: invalid numeric value `12345678901234567a`"},
      {"o=- 1a.5 0 IN IP4 x", "sdp: invalid numeric value `1a.5`"},
      {"o=- +5 0 IN IP4 x", "sdp: invalid numeric value `+5`"},
      // c=, at session and media level
      {"c=IN ip4 10.0.0.1", "sdp: invalid syntax `c=IN ip4 10.0.0.1`"},
      {"c=XX IP4 10.0.0.1", "sdp: invalid syntax `c=XX IP4 10.0.0.1`"},
      {"c=IN foo", "sdp: invalid syntax `c=IN foo`"},
      {"c=", "sdp: invalid syntax `c=`"},
      {"m=video 0 RTP/AVP 96\nc=IN ip4 10.0.0.1", "sdp: invalid syntax `c=IN ip4 10.0.0.1`"},
      // b=: the error differs between the levels.
      {"b=AS:1:2", "sdp: invalid value `b=AS:1:2`"},
      {"b=XY:5", "sdp: invalid value `b=XY:5`"},
      {"b=as:5", "sdp: invalid value `b=as:5`"},
      {"b=AS:-5", "sdp: invalid value `b=AS:-5`"},
      {"m=video 0 RTP/AVP 96\nb=AS:x", "sdp: invalid syntax `b=AS:x`"},
      // t=, r=, z=
      {"t=1", "sdp: invalid syntax `t=[1]`"},
      {"t=x 0", "sdp: invalid numeric value `x`"},
      {"t=0 -1", "sdp: invalid numeric value `-1`"},
      {"t=0 0\nr=1", "sdp: invalid syntax `r=1`"},
      {"t=0 0\nr=1x 2", "sdp: invalid value `[1x 2]`"},
      {"t=0 0\nr=1 2 d", "sdp: invalid value `[1 2 d]`"},
      {"z=1", "sdp: invalid syntax `z=[1]`"},
      {"z=x 1h", "sdp: invalid value `[x 1h]`"},
      {"z=1 0 2 y", "sdp: invalid value `y`"},
      // m=
      {"m=video 0", "sdp: invalid syntax `m=[video 0]`"},
      {"m=video 0 RTP/AVP", "sdp: invalid syntax `m=[video 0 RTP/AVP]`"},
      {"m=data 0 RTP/AVP 96", "sdp: invalid value `data`"},
      {"m=Video 0 RTP/AVP 96", "sdp: invalid value `Video`"},
      {"m=video 65537 RTP/AVP 96", "sdp: invalid port value `65537`"},
      {"m=video -1 RTP/AVP 96", "sdp: invalid port value `-1`"},
      {"m=video x/2 RTP/AVP 96", "sdp: invalid port value `x`"},
      {"m=video 0/x RTP/AVP 96", "sdp: invalid value `[0 x]`"},
      {"m=video 0 RTP/avp 96", "sdp: invalid numeric value `RTP/avp`"},
      {"m=video 0 RTP//AVP 96", "sdp: invalid numeric value `RTP//AVP`"},
      // u=
      {"u=:x", R"(parse ":x": missing protocol scheme)"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ErrorOf(text), error) << text;
}

TEST(Unmarshal, LinesAndOrder) {
  // Nothing is mandatory: no lines at all give an empty record.
  for (const char* empty : {"", "\n", "\r\n\r\n", "\n\n\n"}) {
    auto sd = Read(empty);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(sd);
    EXPECT_EQ(*sd, sdp::SessionDescription{});
  }

  // CR LF and LF read the same; a CR inside a line is dropped as well.
  const auto crlf = Read("v=0\r\ns=name\r\nm=video 0 RTP/AVP 96\r\na=con\rtrol:x\r\n");
  // The last line has no LF and must still be read.
  const auto lf = Read("v=0\ns=name\nm=video 0 RTP/AVP 96\na=control:x");
  ASSERT_TRUE(crlf);
  ASSERT_TRUE(lf);
  EXPECT_EQ(*crlf, *lf);
  // Equality of the two records would also hold if both had lost the attribute, so its content is
  // checked once on its own.
  EXPECT_EQ(lf->MediaDescriptions.at(0).Attributes.at(0), (sdp::Attribute{"control", "x"}));

  // No v= line; keys read again overwrite; lists accumulate; media lines go
  // to the last media.
  auto sd = Read(
      "o=- 1 2 IN IP4 10.0.0.1\n"
      "s=first\ns=second\n"
      "i=info\nu=http://example.com/x\ne=a@b\np=+1 555\n"
      "c=IN IP4 10.0.0.1\nc=IN IP6 ::1\n"
      "b=AS:100\nb=X-YZ:5\n"
      "t=now-\nr=1d 1h\nr=7d 1m 0 -1h\nt=1 2\n"
      "z=2882844526 -1h 2898848070 0\nz=\n"
      "k=prompt\n"
      "a=recvonly\na=tool:x:y\na=:x\na=empty:\n"
      "m=audio 0 RTP/AVP 0\ni=first\ni=title\nc=IN IP4 224.2.1.1/127/3\nc=SM 1\nb=TIAS:64000\nk=clear:x\na=a\n"
      "m=video 65536/2 RTP/AVP/TCP 96 97\na=rtpmap:96 H264/90000\n");
  ASSERT_TRUE(sd) << sd.error().Message();
  EXPECT_EQ(sd->Version, 0);
  EXPECT_EQ(sd->Origin, (sdp::Origin{"-", 1, 2, "IN", "IP4", "10.0.0.1"}));
  EXPECT_EQ(sd->SessionName, "second");
  EXPECT_EQ(sd->SessionInformation, "info");
  ASSERT_TRUE(sd->URI);
  EXPECT_EQ(sd->URI->String(), "http://example.com/x");
  EXPECT_EQ(sd->EmailAddress, "a@b");
  EXPECT_EQ(sd->PhoneNumber, "+1 555");
  // The second c= replaces the first as a whole, address type included.
  EXPECT_EQ(sd->ConnectionInformation,
            (sdp::ConnectionInformation{"IN", "IP6", sdp::ConnectionAddress{"::1", {}, {}}}));
  // The prefix "X-" becomes the flag and is cut from the type: "X-YZ:5" gives true, "YZ" and 5.
  EXPECT_EQ(sd->Bandwidth, (std::vector<sdp::BandwidthInfo>{{false, "AS", 100}, {true, "YZ", 5}}));
  ASSERT_EQ(sd->TimeDescriptions.size(), 2u);
  // "now-" reads as start 0 and stop 0.
  EXPECT_EQ(sd->TimeDescriptions[0].Timing, (sdp::Timing{0, 0}));
  // Both r= lines stand before the second t= and so belong to the first. Units become seconds: 7d
  // is 7 * 86400 = 604800, 1m is 60, and the offset -1h is -3600.
  EXPECT_EQ(sd->TimeDescriptions[0].RepeatTimes,
            (std::vector<sdp::RepeatTime>{{86400, 3600, {}}, {604800, 60, {0, -3600}}}));
  EXPECT_EQ(sd->TimeDescriptions[1].Timing, (sdp::Timing{1, 2}));
  // The empty z= that follows adds nothing and does not clear the two pairs already read.
  EXPECT_EQ(sd->TimeZones, (std::vector<sdp::TimeZone>{{2882844526, -3600}, {2898848070, 0}}));
  EXPECT_EQ(sd->EncryptionKey, "prompt");
  // Key and value part at the first colon, so "tool:x:y" keeps "x:y" as its value. A leading colon
  // does not separate: ":x" is a key without a value.
  EXPECT_EQ(sd->Attributes, (std::vector<sdp::Attribute>{{"recvonly", ""}, {"tool", "x:y"}, {":x", ""}, {"empty", ""}}));

  ASSERT_EQ(sd->MediaDescriptions.size(), 2u);
  const auto& audio = sd->MediaDescriptions[0];
  EXPECT_EQ(audio.MediaName, (sdp::MediaName{"audio", {0, {}}, {"RTP", "AVP"}, {"0"}}));
  EXPECT_EQ(audio.MediaTitle, "title");
  // The TTL and count stay in the address text; "c=SM ..." changes nothing.
  EXPECT_EQ(audio.ConnectionInformation,
            (sdp::ConnectionInformation{"IN", "IP4", sdp::ConnectionAddress{"224.2.1.1/127/3", {}, {}}}));
  EXPECT_EQ(audio.Bandwidth, (std::vector<sdp::BandwidthInfo>{{false, "TIAS", 64000}}));
  // Unlike an attribute, the key is kept whole, colon included.
  EXPECT_EQ(audio.EncryptionKey, "clear:x");
  EXPECT_EQ(audio.Attributes, (std::vector<sdp::Attribute>{{"a", ""}}));
  const auto& video = sd->MediaDescriptions[1];
  // 65536 is the highest port accepted and does not fit in 16 bits, so the field must be wider
  // than a real port number. The number after the slash is the port count.
  EXPECT_EQ(video.MediaName, (sdp::MediaName{"video", {65536, 2}, {"RTP", "AVP", "TCP"}, {"96", "97"}}));
  EXPECT_EQ(video.Attributes, (std::vector<sdp::Attribute>{{"rtpmap", "96 H264/90000"}}));
}

TEST(Unmarshal, Origin) {
  struct Case {
    const char* value;
    sdp::Origin want;
  };
  // The numbers are found from the right, before the network type; what precedes them is the user,
  // blanks included. Signs and fractions are dropped, so "-7.1" gives 7. Decimal ids wrap:
  // 99999999999999999999 less 5 * 2^64 is 7766279631452241919.
  const Case cases[] = {
      {"- 0 0 IN IP4 10.0.0.1", {"-", 0, 0, "IN", "IP4", "10.0.0.1"}},
      {"jdoe 2890844526 2890842807 IN IP6 ::1", {"jdoe", 2890844526, 2890842807, "IN", "IP6", "::1"}},
      // A missing address type and address.
      {"- 0 0 IN", {"-", 0, 0, "IN", "IP4", ""}},
      {"- 0 0 IN ", {"-", 0, 0, "IN", "IP4", ""}},
      {"- 0 0 IN IP4", {"-", 0, 0, "IN", "IP4", ""}},
      // Misspelt network and address types.
      {"- 0 0 IN IPV4 10.0.0.1", {"-", 0, 0, "IN", "IP4", "10.0.0.1"}},
      {"- 0 0 IP IP4 10.0.0.1", {"-", 0, 0, "IN", "IP4", "10.0.0.1"}},
      {"- 0 0 IP IP6 ::1", {"-", 0, 0, "IN", "IP6", "::1"}},
      // User name and session id without a blank between them.
      {"-0 1 IN IP4 10.0.0.1", {"-", 0, 1, "IN", "IP4", "10.0.0.1"}},
      // No user name: the line is taken without user and id.
      {"123 456 IN IP4 10.0.0.1", {"", 0, 456, "IN", "IP4", "10.0.0.1"}},
      // Hexadecimal ids, cut and negative numbers, ids beyond 64 bits.
      {"- 1a2b 3 IN IP4 x", {"-", 0x1a2b, 3, "IN", "IP4", "x"}},
      {"- 0x10 3 IN IP4 x", {"-", 16, 3, "IN", "IP4", "x"}},
      {"- 0XFFFFFFFFFFFFFFFF 3 IN IP4 x", {"-", 0xffffffffffffffff, 3, "IN", "IP4", "x"}},
      {"- 1 2.5 IN IP4 x", {"-", 1, 2, "IN", "IP4", "x"}},
      {"- -7.1 -2 IN IP4 x", {"-", 7, 2, "IN", "IP4", "x"}},
      {"- 99999999999999999999 1 IN IP4 x", {"-", 7766279631452241919, 1, "IN", "IP4", "x"}},
      // A user name with blanks; surrounding blanks of the address removed.
      {"Live Cam 5 6 IN IP4  10.0.0.1 ", {"Live Cam", 5, 6, "IN", "IP4", "10.0.0.1"}},
  };
  for (const auto& c : cases) {
    auto sd = Read(std::string("o=") + c.value);
    ASSERT_TRUE(sd) << c.value << ": " << sd.error().Message();
    EXPECT_EQ(sd->Origin, c.want) << c.value;
  }
}

TEST(Unmarshal, Connection) {
  using CI = sdp::ConnectionInformation;
  // The two empty fields are expected in every case, since the reader leaves a suffix such as
  // "/127/3" in the address text.
  const auto addr = [](const char* a) { return sdp::ConnectionAddress{a, {}, {}}; };
  struct Case {
    const char* value;
    // Empty means that the record has no connection at all, unlike "IN IP4", which gives a
    // connection without an address.
    std::optional<CI> want;
  };
  const Case cases[] = {
      {"IN IP4 10.0.0.1", CI{"IN", "IP4", addr("10.0.0.1")}},
      {"IN IP4", CI{"IN", "IP4", std::nullopt}},
      // The address type is found from the address.
      {"IN 192.168.0.1", CI{"IN", "IP4", addr("192.168.0.1")}},
      {"in ::ffff:10.0.0.1", CI{"IN", "IP4", addr("::ffff:10.0.0.1")}},
      {"IN fe80::1", CI{"IN", "IP6", addr("fe80::1")}},
      {"in IP4 10.0.0.1", CI{"IN", "IP4", addr("10.0.0.1")}},
      {"IN IPV4 10.0.0.1", CI{"IN", "IP4", addr("10.0.0.1")}},
      {"IN c=IN IP4 10.0.0.1", CI{"IN", "IP4", addr("10.0.0.1")}},
      {"IN IP4 224.2.1.1/127/3 extra", CI{"IN", "IP4", addr("224.2.1.1/127/3")}},
      // "IN" alone: no connection.
      {" IN ", std::nullopt},
  };
  for (const auto& c : cases) {
    // A valid c= comes first so that "IN" alone is seen to remove the earlier connection; without
    // it, a reader that merely skipped the line would pass too.
    auto sd = Read(std::string("c=IN IP4 1.1.1.1\nc=") + c.value);
    ASSERT_TRUE(sd) << c.value << ": " << sd.error().Message();
    EXPECT_EQ(sd->ConnectionInformation, c.want) << c.value;
  }
  // Only IP addresses take the address type from the text.
  for (const char* bad : {"IN 010.0.0.1", "IN 1.2.3", "IN 1.2.3.256", "IN 1::2::3", "IN ::1%eth0", "IN host"}) {
    // Each text narrowly misses being an address: a leading zero, three parts, a part above 255,
    // "::" twice, a zone, a host name. The error quotes the whole line.
    EXPECT_EQ(ErrorOf(std::string("c=") + bad), std::string("sdp: invalid syntax `c=") + bad + "`");
  }
}

}  // namespace
}  // namespace rivelka::sdpunmarshaler
