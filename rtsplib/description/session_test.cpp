#include "rtsplib/description/session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace rivelka::description {
namespace {

// Reads SDP text into a new session.
common::Result<Session> Read(std::string_view text) {
  sdp::SessionDescription sd;
  if (auto ok = sd.Unmarshal(common::AsBytes(text)); !ok) return common::Fail(ok.error());
  Session s;
  if (auto ok = s.Unmarshal(sd); !ok) return common::Fail(ok.error());
  return s;
}

std::string ErrorOf(std::string_view text) {
  auto s = Read(text);
  return s ? "" : s.error().String();
}

std::string Write(const Session& s) {
  auto b = s.Marshal();
  return b ? std::string(common::AsString(*b)) : "error: " + b.error().String();
}

// A media with PCMU and the given extra lines.
std::string PCMU(std::string_view lines = "") { return "m=audio 0 RTP/AVP 0\n" + std::string(lines); }

// The MIKEY message of an SRTP sender, in base64 (two SSRCs, no MKI).
constexpr std::string_view kMikey =
    "AQAFABI0VngCAAARIjNEAAAAAABVZneIAAAABQsA6POksYAAAAAKEAABAgMEBQYHCAkKCwwNDg8BAAAAGAABAQEBEAIBAQMBFAcBAQgBAQoBAQsBCgAAACIAIAAeoKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9AA==";

TEST(Session, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"v=0\ns=x\n", "no media streams are present in SDP"},
      {"", "no media streams are present in SDP"},
      {PCMU("a=mid:1\n") + PCMU("a=mid:1\n"), "duplicate media IDs"},
      {PCMU("a=mid:1\n") + PCMU(), "media IDs sent partially"},
      {PCMU() + PCMU("a=mid:1\n"), "media IDs sent partially"},
      {PCMU("a=mid:a-b\n"), "media 1 is invalid: invalid mid: a-b"},
      {PCMU("a=mid:1\n") + PCMU("a=mid:x\xff\n"), "media 2 is invalid: invalid mid: x\xff"},
      {"a=group:FEC 1 3\n" + PCMU("a=mid:1\n") + PCMU("a=mid:2\n"),
       "FEC group points to an invalid media ID: 3"},
      {"a=key-mgmt:foo\n" + PCMU(), "unsupported key-mgmt: foo"},
      {PCMU("a=key-mgmt:foo\n"), "media 1 is invalid: unsupported key-mgmt: foo"},
      {PCMU("a=key-mgmt:mikey !!\n"), "media 1 is invalid: illegal base64 data at input byte 0"},
      {PCMU("a=key-mgmt:mikey AQAAAA==\n"), "media 1 is invalid: header too short"},
      {PCMU("a=crypto:1 AES_CM_128_HMAC_SHA1_80\n"),
       "media 1 is invalid: invalid crypto attribute: 1 AES_CM_128_HMAC_SHA1_80"},
      {"m=video 0 RTP/AVP 300\n", "media 1 is invalid: parsing \"300\": value out of range"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ErrorOf(text), error) << text;

  // A media description without formats, as only code can build one.
  Media m;
  sdp::MediaDescription md;
  md.MediaName.Media = "video";
  EXPECT_EQ(m.Unmarshal(md).error().String(), "no formats found");
}

TEST(Session, ReadMedias) {
  auto s = Read(
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns= \nt=0 0\n"
      "a=group:FEC 1 2\na=group:BUNDLE 1 2\na=group:FEC 2\n"
      "m=video 0 RTP/SAVP 96\na=mid:1\na=control:trackID=0\na=rtpmap:96 H264/90000\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20\n"
      "a=key-mgmt:\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 0 8\na=mid:2\na=key-mgmt:mikey " +
      std::string(kMikey) + "\n");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Title, "");
  EXPECT_FALSE(s->KeyMgmtMikey);
  EXPECT_EQ(s->FECGroups, (std::vector<SessionFECGroup>{{"1", "2"}, {"2"}}));
  ASSERT_EQ(s->Medias.size(), 2u);

  const Media& video = *s->Medias[0];
  EXPECT_EQ(video.Type, "video");
  EXPECT_EQ(video.ID, "1");
  EXPECT_EQ(video.Profile, headers::TransportProfileSAVP);
  EXPECT_EQ(video.Control, "trackID=0");
  EXPECT_FALSE(video.IsBackChannel);
  EXPECT_FALSE(video.KeyMgmtMikey) << "a key-mgmt attribute without value is ignored";
  ASSERT_TRUE(video.KeyMgmtSDES);
  EXPECT_EQ(video.KeyMgmtSDES->Tag, 1);
  EXPECT_EQ(video.KeyMgmtSDES->Key.size(), 30u);
  ASSERT_EQ(video.Formats.size(), 1u);
  EXPECT_EQ(video.Formats[0]->Codec(), "H264");

  const Media& audio = *s->Medias[1];
  EXPECT_EQ(audio.Profile, headers::TransportProfileAVP) << "SAVPF is not the SRTP profile of RTSP";
  EXPECT_EQ(audio.Control, "");
  ASSERT_EQ(audio.Formats.size(), 2u);
  EXPECT_EQ(audio.Formats[0]->PayloadType(), 0);
  EXPECT_EQ(audio.Formats[1]->PayloadType(), 8);
  ASSERT_TRUE(audio.KeyMgmtMikey);
  EXPECT_EQ(audio.KeyMgmtMikey->Header.CSIDMapInfo.size(), 2u);

  // Session-level key management; medias with letters and numbers of any
  // script as IDs.
  s = Read("a=key-mgmt:mikey " + std::string(kMikey) + "\n" + PCMU("a=mid:ビデオ1\n") + PCMU("a=mid:Ⅻ\n"));
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(s->KeyMgmtMikey);
  EXPECT_EQ(s->Medias[0]->ID, "ビデオ1");
}

TEST(Session, BackChannels) {
  // All medias "sendonly": an ordinary description.
  auto s = Read(PCMU("a=sendonly\n") + PCMU("a=sendonly\n"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Medias[0]->IsBackChannel);
  EXPECT_FALSE(s->Medias[1]->IsBackChannel);

  // One back channel: written back, the other media is "recvonly".
  s = Read(PCMU("a=control:a\n") + PCMU("a=sendonly\na=control:b\n"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Medias[0]->IsBackChannel);
  EXPECT_TRUE(s->Medias[1]->IsBackChannel);
  EXPECT_EQ(Write(*s),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns= \r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=audio 0 RTP/AVP 0\r\na=control:a\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
            "m=audio 0 RTP/AVP 0\r\na=sendonly\r\na=control:b\r\na=rtpmap:0 PCMU/8000\r\n");
}

TEST(Session, Marshal) {
  const common::Bytes sps = {0x67, 0x64, 0x00, 0x0c, 0xac, 0x3b, 0x50, 0xb0, 0x4b, 0x42, 0x00, 0x00, 0x03, 0x00, 0x02,
                             0x00, 0x00, 0x03, 0x00, 0x3d, 0x08};
  const common::Bytes pps = {0x68, 0xee, 0x3c, 0x80};
  auto h264 = std::make_shared<format::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  h264->SafeSetParams(common::SharedBytes(sps), common::SharedBytes(pps));

  auto aac = std::make_shared<format::MPEG4Audio>();
  aac->PayloadTyp = 97;
  auto config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  config->Type = pelkora::mpeg4audio::ObjectType::AACLC;
  config->SampleRate = 48000;
  config->ChannelConfig = 2;
  config->ChannelCount = 2;
  aac->Config = config;
  aac->SizeLength = 13;
  aac->IndexLength = 3;
  aac->IndexDeltaLength = 3;

  Session s;
  s.Title = "Cam 1";
  s.FECGroups = {{"v", "a"}};
  auto video = std::make_shared<Media>();
  video->Type = "video";
  video->ID = "v";
  video->Control = "trackID=0";
  video->Formats = {h264};
  auto audio = std::make_shared<Media>();
  audio->Type = "audio";
  audio->ID = "a";
  audio->Profile = headers::TransportProfileSAVP;
  audio->Formats = {aac};
  s.Medias = {video, audio};

  const std::string want =
      "v=0\r\n"
      "o=- 0 0 IN IP4 127.0.0.1\r\n"
      "s=Cam 1\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "t=0 0\r\n"
      "a=group:FEC v a\r\n"
      "m=video 0 RTP/AVP 96\r\n"
      "a=mid:v\r\n"
      "a=control:trackID=0\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      // parameters in ascending byte order of their keys
      "a=fmtp:96 packetization-mode=1; profile-level-id=64000C; sprop-parameter-sets=" +
      common::Base64Encode(sps) + "," + common::Base64Encode(pps) +
      "\r\n"
      "m=audio 0 RTP/SAVP 97\r\n"
      "a=mid:a\r\n"
      "a=control\r\n"
      "a=rtpmap:97 mpeg4-generic/48000/2\r\n"
      "a=fmtp:97 config=1190; indexdeltalength=3; indexlength=3; mode=AAC-hbr; profile-level-id=1; sizelength=13; "
      "streamtype=5\r\n";
  EXPECT_EQ(Write(s), want);

  // Multicast and session-level key management; the written text reads back
  // to the same session.
  s.Multicast = true;
  mikey::Message m;
  ASSERT_TRUE(m.Unmarshal(common::Base64Decode(kMikey).value()));
  s.KeyMgmtMikey = m;
  video->KeyMgmtMikey = m;
  const std::string text = Write(s);
  EXPECT_NE(text.find("\r\nc=IN IP4 224.1.0.0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\na=group:FEC v a\r\na=key-mgmt:mikey " + std::string(kMikey) + "\r\nm=video"),
            std::string::npos)
      << text;
  auto back = Read(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Title, "Cam 1");
  EXPECT_EQ(back->KeyMgmtMikey, m);
  EXPECT_EQ(back->FECGroups, s.FECGroups);
  ASSERT_EQ(back->Medias.size(), 2u);
  EXPECT_EQ(back->Medias[0]->KeyMgmtMikey, m);
  EXPECT_EQ(back->Medias[1]->Profile, headers::TransportProfileSAVP);
  back->Multicast = true;  // not read from SDP
  EXPECT_EQ(Write(*back), Write(s));

  // A MIKEY message that cannot be written fails the whole.
  std::get<mikey::PayloadRAND>(video->KeyMgmtMikey->Payloads[1]).Data.resize(300);
  EXPECT_EQ(Write(s), "error: RAND length is 300, maximum is 255");
}

TEST(Media, URL) {
  struct Case {
    const char* base;  // nullptr: none
    const char* control;
    const char* want;  // or the error
  };
  const Case cases[] = {
      {"rtsp://10.0.0.1:554/cam/", "trackID=0", "rtsp://10.0.0.1:554/cam/trackID=0"},
      {"rtsp://10.0.0.1:554/cam", "trackID=0", "rtsp://10.0.0.1:554/cam/trackID=0"},
      {"rtsp://10.0.0.1/cam", "?ch=1", "rtsp://10.0.0.1/cam?ch=1"},
      {"rtsp://10.0.0.1/stream", "/trackID=1", "rtsp://10.0.0.1/stream/trackID=1"},
      {"rtsp://10.0.0.1/cam", "", "rtsp://10.0.0.1/cam"},
      {"rtsp://u:p@10.0.0.1/cam", "rtsp://192.168.1.9/cam/track1?x=1", "rtsp://u:p@10.0.0.1/cam/track1?x=1"},
      {"rtsp://10.0.0.1/cam", "rtsps://192.168.1.9:322/t", "rtsps://10.0.0.1/t"},
      {"rtsp://u:p@10.0.0.1/cam", "trackID=0", "rtsp://u:p@10.0.0.1/cam/trackID=0"},
      {"rtsp://10.0.0.1/cam", "RTSP://192.168.1.9/t", "rtsp://10.0.0.1/cam/RTSP://192.168.1.9/t"},
      {"rtsp://10.0.0.1/cam", "rtsp://x/a#b", "URLs with fragments are not supported"},
      {"rtsp://10.0.0.1/cam", "#b", "URLs with fragments are not supported"},
      {nullptr, "rtsp://10.0.0.1/cam", "Content-Base header not provided"},
      {nullptr, "", "Content-Base header not provided"},
  };
  for (const auto& c : cases) {
    Media m;
    m.Control = c.control;
    std::optional<base::URL> base_url;
    if (c.base != nullptr) base_url = base::ParseURL(c.base).value();
    auto u = m.URL(base_url);
    EXPECT_EQ(u ? u->String() : u.error().String(), c.want) << c.base << " " << c.control;
  }
}

TEST(Media, RepeatedPayloadTypes) {
  // Each token gives its own format (a track of its own), with the fields
  // that its payload type gives; leading zeros do not count.
  auto s = Read(
      "m=video 0 RTP/AVP 96 096 97 96 smart/1/90000\n"
      "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\na=rtpmap:97 H265/90000\n");
  ASSERT_TRUE(s) << s.error().Message();
  const auto& formats = s->Medias[0]->Formats;
  ASSERT_EQ(formats.size(), 5u);
  for (const size_t i : {1, 3, 4}) {
    EXPECT_NE(formats[i], formats[0]);
    EXPECT_EQ(formats[i]->Codec(), "H264");
    EXPECT_EQ(formats[i]->PayloadType(), 96);
    EXPECT_EQ(formats[i]->FMTP(), formats[0]->FMTP());
  }
  EXPECT_EQ(formats[2]->Codec(), "H265");
}

TEST(Session, FindFormat) {
  auto s = Read(
      "m=audio 0 RTP/AVP 0\n"
      "m=video 0 RTP/AVP 96 97\na=rtpmap:96 H265/90000\na=rtpmap:97 H264/90000\n"
      "m=video 0 RTP/AVP 98\na=rtpmap:98 H264/90000\n");
  ASSERT_TRUE(s) << s.error().Message();

  std::shared_ptr<format::H264> h264;
  EXPECT_EQ(s->FindFormat(h264), s->Medias[1]);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(h264->PayloadType(), 97);

  std::shared_ptr<format::H265> h265;
  EXPECT_TRUE(s->Medias[1]->FindFormat(h265));
  EXPECT_EQ(h265->PayloadType(), 96);
  EXPECT_FALSE(s->Medias[2]->FindFormat(h265));
  EXPECT_EQ(h265->PayloadType(), 96) << "untouched when not found";

  std::shared_ptr<format::MPEG4Audio> aac;
  EXPECT_EQ(s->FindFormat(aac), nullptr);
  EXPECT_EQ(aac, nullptr);
}

TEST(Session, NamesFromOutsideStayOnTheirLine) {
  // A stream named by another protocol's publisher, or a control attribute,
  // cannot add lines to a description written as SDP.
  Session s;
  s.Title = "cam\r\na=injected";
  auto m = std::make_shared<Media>();
  m->Type = "audio";
  m->ID = "x\ny";
  m->Control = "trackID=0\r\na=other";
  auto pcmu = std::make_shared<format::G711>();
  pcmu->MULaw = true;
  pcmu->SampleRate = 8000;
  pcmu->ChannelCount = 1;
  m->Formats = {pcmu};
  s.Medias = {m};
  EXPECT_EQ(Write(s),
            "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam  a=injected\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "m=audio 0 RTP/AVP 0\r\na=mid:x y\r\na=control:trackID=0  a=other\r\na=rtpmap:0 PCMU/8000\r\n");
}

}  // namespace
}  // namespace rivelka::description
