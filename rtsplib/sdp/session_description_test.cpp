/*
 * Checks the writer, the reader and the attribute lookup of the session record. Full builds one
 * record that fills nearly every field; the first test compares its text line by line, the second
 * feeds that text back and compares the records. The last reads a short text that lacks usual
 * lines, then one that must fail.
 */
#include "rtsplib/sdp/session_description.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rivelka::sdp {
namespace {

std::string Text(const common::Bytes& b) { return std::string(common::AsString(b)); }

SessionDescription Full() {
  SessionDescription sd;
  sd.Origin = {"jdoe", 2890844526, 2890842807, "IN", "IP4", "10.47.16.5"};
  sd.SessionName = "SDP Seminar";
  sd.SessionInformation = "A Seminar on the session description protocol";
  sd.URI = common::ParseURL("http://www.example.com/seminars/sdp.pdf").value();
  sd.EmailAddress = "j.doe@example.com (Jane Doe)";
  sd.PhoneNumber = "+1 617 555-6011";
  // The "/127" stands in the address text and not in TTL, as the reader would return it, so this
  // field survives the round trip unchanged.
  sd.ConnectionInformation = ConnectionInformation{"IN", "IP4", ConnectionAddress{"224.2.17.12/127", {}, {}}};
  sd.Bandwidth = {{false, "AS", 2000}, {true, "YZ", 128}};
  // Two entries show that an r= line goes under its own t=: "r=604800 3600 0 90000" belongs to the
  // first, and the second has none.
  sd.TimeDescriptions = {{{2873397496, 2873404696}, {{604800, 3600, {0, 90000}}}}, {{0, 0}, {}}};
  sd.TimeZones = {{2882844526, -3600}, {2898848070, 0}};
  sd.EncryptionKey = "prompt";
  sd.Attributes = {{"recvonly", ""}, {"tool", "x:y"}};
  MediaDescription audio;
  audio.MediaName = {"audio", {49170, {}}, {"RTP", "AVP"}, {"0"}};
  audio.MediaTitle = "voice";
  // Only Range is set, which writes "/3" with no TTL before it. RoundTrip has to replace this
  // address, as the reader does not split the suffix off.
  audio.ConnectionInformation = ConnectionInformation{"IN", "IP6", ConnectionAddress{"ff15::101", {}, 3}};
  audio.Bandwidth = {{false, "TIAS", 64000}};
  audio.EncryptionKey = "clear:x";
  audio.Attributes = {{"control", "trackID=0"}};
  MediaDescription video;
  video.MediaName = {"video", {51372, 2}, {"RTP", "AVP"}, {"99", "100"}};
  video.Attributes = {{"rtpmap", "99 h263-1998/90000"}, {"sendonly", ""}};
  sd.MediaDescriptions = {audio, video};
  return sd;
}

TEST(SessionDescription, MarshalInOrder) {
  // RFC 8866 section 5 order, every line ended by CR LF.
  EXPECT_EQ(Text(Full().Marshal()),
            "v=0\r\n"
            "o=jdoe 2890844526 2890842807 IN IP4 10.47.16.5\r\n"
            "s=SDP Seminar\r\n"
            "i=A Seminar on the session description protocol\r\n"
            "u=http://www.example.com/seminars/sdp.pdf\r\n"
            "e=j.doe@example.com (Jane Doe)\r\n"
            "p=+1 617 555-6011\r\n"
            "c=IN IP4 224.2.17.12/127\r\n"
            "b=AS:2000\r\n"
            "b=X-YZ:128\r\n"
            "t=2873397496 2873404696\r\n"
            "r=604800 3600 0 90000\r\n"
            "t=0 0\r\n"
            "z=2882844526 -3600 2898848070 0\r\n"
            "k=prompt\r\n"
            "a=recvonly\r\n"
            "a=tool:x:y\r\n"
            "m=audio 49170 RTP/AVP 0\r\n"
            "i=voice\r\n"
            "c=IN IP6 ff15::101/3\r\n"
            "b=TIAS:64000\r\n"
            "k=clear:x\r\n"
            "a=control:trackID=0\r\n"
            "m=video 51372/2 RTP/AVP 99 100\r\n"
            "a=rtpmap:99 h263-1998/90000\r\n"
            "a=sendonly\r\n");

  // The least record: the three lines that are always written.
  EXPECT_EQ(Text(SessionDescription{}.Marshal()), "v=0\r\no= 0 0   \r\ns=\r\n");
}

TEST(SessionDescription, RoundTrip) {
  SessionDescription sd = Full();
  // The reader keeps TTL and count in the address text.
  sd.MediaDescriptions[0].ConnectionInformation->Address = ConnectionAddress{"ff15::101/3", {}, {}};
  SessionDescription back;
  ASSERT_TRUE(back.Unmarshal(sd.Marshal()));
  // The comparison covers all fields, so a value lost by the writer or by the reader shows here.
  EXPECT_EQ(back, sd);
}

TEST(SessionDescription, UnmarshalAndAttribute) {
  SessionDescription sd;
  // Bare line feeds and missing o= and t= lines are accepted. The second control attribute is
  // there to show that the first one wins.
  ASSERT_TRUE(sd.Unmarshal(common::AsBytes("v=0\ns=x\na=control:*\na=range:npt=0-\na=control:other\n"
                                           "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n")));
  EXPECT_EQ(sd.Attribute("control"), "*");
  EXPECT_EQ(sd.Attribute("range"), "npt=0-");
  EXPECT_EQ(sd.Attribute("Control"), std::nullopt);
  EXPECT_EQ(sd.Attribute("rtpmap"), std::nullopt) << "media attributes are not searched";
  EXPECT_EQ(sd.MediaDescriptions.at(0).Attribute("rtpmap"), "96 H264/90000");

  // A failed reading leaves the record as it was.
  const SessionDescription before = sd;
  // The s= line moves the reader out of its start state, so the v= after it is refused as an
  // unknown key. The name "y" had been read by then, yet must not reach `sd`.
  auto ok = sd.Unmarshal(common::AsBytes("s=y\nv=0\n"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().String(), "invalid key: v");
  EXPECT_EQ(sd, before);
}

}  // namespace
}  // namespace rivelka::sdp
