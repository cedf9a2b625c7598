// Session descriptions as cameras and encoders write them, with the faults
// that the tolerant reader accepts, read through to sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsplib/description/session.hpp"

namespace rivelka::description {
namespace {

// One description and what must come of it: either the expected medias, or an error text with the
// medias left empty.
struct Fixture {
  const char* name;
  const char* sdp;
  // Per media: "<type> <control> <codec>/<payload type>..."; or the error.
  std::vector<std::string> medias;
  // The empty default means that the description must be read without an error.
  const char* error = "";
};

// Flattens a media to one comparable line, such as "video trackID=0 H265/96 H265/96" for two
// formats of payload type 96. An empty control shows as "-", so that the fields keep their places.
std::string Describe(const Media& m) {
  std::string out = m.Type + " " + (m.Control.empty() ? "-" : m.Control);
  for (const auto& f : m.Formats) out += " " + std::string(f->Codec()) + "/" + std::to_string(f->PayloadType());
  return out;
}

// OriginAndConnection picks entries 3, 4 and 5 by index, so a new fixture belongs at the end, or
// those indices must move with it. In the duplicate payload types entry, the first rtpmap of 96
// (H265) wins over the second (H264), and the repeated token yields a second, equal format.
const Fixture kFixtures[] = {
    {"no connection line, LF line ends, no version line",
     "o=- 1234 1 IN IP4 192.168.1.64\n"
     "s=Media Presentation\n"
     "t=0 0\n"
     "a=control:*\n"
     "m=video 0 RTP/AVP 96\n"
     "a=rtpmap:96 H264/90000\n"
     "a=fmtp:96 profile-level-id=420029; packetization-mode=1; sprop-parameter-sets=Z01AKJWgHgCJ+VA=,aO48gA==\n"
     "a=control:trackID=1\n",
     {"video trackID=1 H264/96"}},

    {"stray blanks, tabs and doubled carriage returns",
     "v=0\r\r\n"
     "o=- 0 0 IN IP4 10.0.0.2 \r\n"
     "s= \r\n"
     "c=IN IP4  0.0.0.0\r\n"
     "t=0   0\r\n"
     "m=video  0\tRTP/AVP  96 \r\n"
     "a=rtpmap:96 H264/90000 \r\n"
     "a=fmtp:96 packetization-mode=1 ;profile-level-id=4D001F ; sprop-parameter-sets=Z01AKJWgHgCJ+VA=,aO48gA==\r\n"
     "a=control:rtsp://10.0.0.2/live/track0\r\n"
     "\r\n"
     "m=audio 0 RTP/AVP 0\r\n"
     "a=rtpmap:0 PCMU/8000 \r\n"
     "a=control:rtsp://10.0.0.2/live/track1\r\n",
     {"video rtsp://10.0.0.2/live/track0 H264/96", "audio rtsp://10.0.0.2/live/track1 G711/0"}},

    {"vendor attributes and attributes without values",
     "v=0\n"
     "o=- 1109162014219182 0 IN IP4 0.0.0.0\n"
     "s=HIK Media Server V3.4.106\n"
     "i=HIK Media Server Session Description : standard\n"
     "e=NONE\n"
     "c=IN c=IN IP4 0.0.0.0\n"
     "t=now-\n"
     "a=control:*\n"
     "b=AS:5100\n"
     "a=range:npt=now-\n"
     "a=appversion:1.0\n"
     "a=Media_header:MEDIAINFO=494D4B48010300000400000100000000000000000000000000000000000000000000000000000000;\n"
     "a=:\n"
     "m=video 0 RTP/AVP 96\n"
     "i=Video Media\n"
     "a=rtpmap:96 H264/90000\n"
     "a=fmtp:96\n"
     "a=fmtp:96 profile-level-id=4D0014;packetization-mode=0\n"
     "a=x-dimensions:1920,1080\n"
     "a=control:trackID=video\n"
     "b=AS:5000\n"
     "a=Media_header:MEDIAINFO=494D4B48;\n"
     "m=application 0 RTP/AVP 107\n"
     "a=control:trackID=metadata\n"
     "a=rtpmap:107 vnd.onvif.metadata/90000\n",
     {"video trackID=video H264/96", "application trackID=metadata Generic/107"}},

    {"duplicate payload types",
     "v=0\n"
     "o=- 2251938202 2251938202 IN IPV4 0.0.0.0\n"
     "s=Media Server\n"
     "c=IN 0.0.0.0\n"
     "t=0 0\n"
     "a=packetization-supported:DH\n"
     "m=video 0 RTP/AVP 96 96\n"
     "a=control:trackID=0\n"
     "a=rtpmap:96 H265/90000\n"
     "a=rtpmap:96 H264/90000\n"
     "m=audio 0 RTP/AVP 8 8\n"
     "a=control:trackID=1\n"
     "a=rtpmap:8 PCMA/16000\n",
     {"video trackID=0 H265/96 H265/96", "audio trackID=1 G711/8 G711/8"}},

    {"misspelt origin and connection lines",
     "v=0\n"
     "o=-0 1 IN\n"
     "s=RTSP Session\n"
     "c=IN\n"
     "t=0 0\n"
     "m=video 0 RTP/AVP 26\n"
     "c=SM 2\n"
     "a=control:track1\n"
     "m=audio 0 RTP/AVP 97\n"
     "c=in IP4 0.0.0.0\n"
     "a=rtpmap:97 mpeg4-generic/16000/1\n"
     "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; SizeLength=13; IndexLength=3; "
     "IndexDeltaLength=3\n"
     "a=control:track2\n",
     {"video track1 M-JPEG/26", "audio track2 MPEG-4 Audio/97"}},

    {"hexadecimal session id, user name with blanks, smart payload type",
     "v=0\n"
     "o=Live Server 16e8a5f0b8 1.0 IP IP4 0.0.0.0\n"
     "s=\n"
     "t=0 0\n"
     "m=video 0 RTP/AVP smart/1/90000\n"
     "a=rtpmap:96 H264/90000\n"
     "a=control:trackID=0\n",
     {"video trackID=0 H264/96"}},

    {"bad attribute that the format refuses",
     "v=0\n"
     "s=x\n"
     "m=audio 0 RTP/AVP 97\n"
     "a=rtpmap:97 mpeg4-generic/16000/1\n"
     "a=fmtp:97 mode=AAC-hbr; config=zz\n",
     {},
     "media 1 is invalid: invalid AAC config: zz"},

    {"media line with too few fields",
     "v=0\n"
     "s=x\n"
     "m=video 0 RTP/AVP\n",
     {},
     "sdp: invalid syntax `m=[video 0 RTP/AVP]`"},
};

// Takes each fixture through both stages, text to SessionDescription and that to Session, then
// writes the session out and reads it again.
TEST(CameraSDP, Read) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    sdp::SessionDescription sd;
    Session s;
    common::Status ok = sd.Unmarshal(common::AsBytes(f.sdp));
    // Runs only when the text parsed, so `ok` holds the error of the first stage that failed. The
    // "invalid AAC config" fixture needs this second stage to fail.
    if (ok) ok = s.Unmarshal(sd);
    EXPECT_EQ(ok ? "" : ok.error().String(), f.error);
    // A fixture that expects an error ends here, as there is no session to describe or write.
    if (!ok) continue;
    std::vector<std::string> medias;
    for (const auto& m : s.Medias) medias.push_back(Describe(*m));
    EXPECT_EQ(medias, f.medias);

    // What we write of it reads back to the same medias.
    auto text = s.Marshal();
    ASSERT_TRUE(text) << text.error().Message();
    // The sessions are compared, not the texts: Media::Marshal writes only the attributes it
    // models, so vendor lines such as "a=Media_header" are gone from the output.
    sdp::SessionDescription sd2;
    Session back;
    ASSERT_TRUE(sd2.Unmarshal(*text));
    ASSERT_TRUE(back.Unmarshal(sd2));
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(back.Medias.size(), s.Medias.size());
    for (size_t i = 0; i < s.Medias.size(); ++i) {
      // The smart token shows why this holds: "smart/1/90000" was read as payload type 96, and
      // Marshal writes that number in the media line, so the second reading finds H264/96
      // directly.
      EXPECT_EQ(Describe(*back.Medias[i]), medias[i]);
      // Describe leaves out the clock rate and the fmtp parameters, so the rtpmap and fmtp of each
      // format are compared on their own.
      for (size_t j = 0; j < s.Medias[i]->Formats.size(); ++j) {
        EXPECT_EQ(back.Medias[i]->Formats[j]->RTPMap(), s.Medias[i]->Formats[j]->RTPMap());
        EXPECT_EQ(back.Medias[i]->Formats[j]->FMTP(), s.Medias[i]->Formats[j]->FMTP());
      }
    }
  }
}

TEST(CameraSDP, OriginAndConnection) {
  // What the faulty lines of the fixtures read as.
  sdp::SessionDescription sd;
  ASSERT_TRUE(sd.Unmarshal(common::AsBytes(kFixtures[4].sdp)));
  // From "o=-0 1 IN": the "-" stuck to the 0 is split off as the user name, leaving id 0 and
  // version 1. The absent address type reads as IP4 and the absent address stays empty.
  EXPECT_EQ(sd.Origin, (sdp::Origin{"-", 0, 1, "IN", "IP4", ""}));
  // A bare "c=IN" is tolerated but yields no connection information, and the same goes for the
  // first media's "c=SM 2".
  EXPECT_FALSE(sd.ConnectionInformation);
  EXPECT_FALSE(sd.MediaDescriptions[0].ConnectionInformation);
  // The second media wrote the network type in lower case, "in"; it is stored in upper case.
  EXPECT_EQ(sd.MediaDescriptions[1].ConnectionInformation->NetworkType, "IN");

  ASSERT_TRUE(sd.Unmarshal(common::AsBytes(kFixtures[5].sdp)));
  // The blank inside "Live Server" stays in the user name, the session id is read as hexadecimal
  // because of its letters, version "1.0" becomes 1 and the network type "IP" becomes IN.
  EXPECT_EQ(sd.Origin, (sdp::Origin{"Live Server", 0x16e8a5f0b8, 1, "IN", "IP4", "0.0.0.0"}));

  ASSERT_TRUE(sd.Unmarshal(common::AsBytes(kFixtures[3].sdp)));
  // This origin line has no user name and spells the address type "IPV4", yet its last field is
  // still taken as the address.
  EXPECT_EQ(sd.Origin.UnicastAddress, "0.0.0.0");
  // The connection line goes from "IN" straight to the address, so the type here is filled in by
  // the reader.
  EXPECT_EQ(sd.ConnectionInformation->AddressType, "IP4");
}

}  // namespace
}  // namespace rivelka::description
