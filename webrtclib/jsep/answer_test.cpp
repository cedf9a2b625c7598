/*
 * Gives whole offers to CreateAnswer and checks both halves of the result: the structured Answer,
 * and its SDP text, which is parsed again so that attributes can be compared one by one. The
 * offers are stored texts, which several tests alter by replacing or appending lines to reach a
 * single case. The shared settings describe a side that receives media and takes data channels,
 * and a test changes them before it calls CreateAnswer. Failures are checked mostly by their exact
 * message, so rewording an error in the code means changing it here too.
 */
#include "webrtclib/jsep/answer.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "tests/support/source_dir.hpp"
#include "webrtclib/jsep/test_sdp.hpp"

namespace webrtclib::jsep {
namespace {

using common::testing::ErrorOf;
using rivelka::sdp::SessionDescription;

std::string Fixture(const std::string& name) {
  return testsupport::ReadSourceFile("webrtclib/jsep/testdata/" + name + ".sdp");
}

using namespace testing;

class Answers : public ::testing::Test {
 protected:
  // Publish keeps its default of false, so unless a test sets it, audio and video are received and
  // no track is sent.
  Answers() {
    settings_.Codecs = &incoming_;
    settings_.DataChannels = true;
    settings_.ICE = {"lOcA", "0123456789abcdefghijkl"};
    std::string fp = "sha-256 AA";
    // One "AA" and 31 more make 32 bytes, the length of a SHA-256 digest.
    for (int i = 1; i < 32; ++i) fp += ":AA";
    settings_.Fingerprint = *dtls::Fingerprint::Parse(fp);
    // One UDP and one passive TCP candidate, so that the text is checked both with and without a
    // tcptype.
    settings_.Candidates = {*ice::ParseCandidate("1 1 udp 2130706431 127.0.0.1 8189 typ host"),
                            *ice::ParseCandidate("2 1 tcp 1671430143 127.0.0.1 8189 typ host tcptype passive")};
    settings_.EndOfCandidates = true;
    settings_.SessionID = 42;
  }

  // settings_ keeps a pointer to this registry, so it has to live as long as the fixture does.
  CodecRegistry incoming_ = IncomingCodecs();
  AnswerSettings settings_;
};

// The broad case: audio, video and data are all offered and all taken by a side that only
// receives.
TEST_F(Answers, ChromiumPublisher) {
  auto answer = CreateAnswer(Fixture("chromium_offer"), settings_);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Role, dtls::Role::Server);
  const RemoteTransport& r = answer->Remote;
  EXPECT_EQ(r.ICE, (ICECredentials{"G8aR", "Wk3lJbYq0tUxE9zPn7aC1dHs"}));
  EXPECT_EQ(r.Fingerprint.Algorithm, "sha-256");
  EXPECT_TRUE(r.Trickle);
  EXPECT_FALSE(r.EndOfCandidates);
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[1].TCP, ice::TCPType::Active);
  EXPECT_EQ(r.SCTPPort, 5000);
  // Without the attribute this would be 65536, so the value must have been read from the offer.
  EXPECT_EQ(r.MaxMessageSize, 262144u);
  // The SSRCs the browser names, media and retransmission, per section.
  EXPECT_EQ(answer->Media[0].SSRCs, (std::vector<uint32_t>{1873049615}));
  EXPECT_EQ(answer->Media[1].SSRCs, (std::vector<uint32_t>{2402217431, 3512946410}));

  SessionDescription sd = Parse(answer->SDP);
  EXPECT_EQ(sd.Attribute("group"), "BUNDLE 0 1 2");
  // A flag attribute that is present reads as an empty string and an absent one as nullopt. The
  // checks of rtcp-rsize, recvonly and rtcp-mux below rely on that difference.
  EXPECT_EQ(sd.Attribute("extmap-allow-mixed"), "");
  ASSERT_EQ(sd.MediaDescriptions.size(), 3u);
  const auto& audio = sd.MediaDescriptions[0];
  const auto& video = sd.MediaDescriptions[1];
  const auto& data = sd.MediaDescriptions[2];

  // Only codecs both sides have, in the offerer's payload types; rtx after
  // the codecs it repairs; each rtcp-fb and extmap one both sides handle.
  EXPECT_EQ(audio.MediaName.Formats, (std::vector<std::string>{"111", "9", "0", "8"}));
  EXPECT_EQ(Values(audio, "rtpmap"),
            (std::vector<std::string>{"111 opus/48000/2", "9 G722/8000", "0 PCMU/8000", "8 PCMA/8000"}));
  EXPECT_EQ(Values(audio, "rtcp-fb"), (std::vector<std::string>{"111 transport-cc"}));
  EXPECT_EQ(Values(audio, "extmap"),
            (std::vector<std::string>{"3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                                      "4 urn:ietf:params:rtp-hdrext:sdes:mid"}));
  EXPECT_EQ(video.MediaName.Formats,
            (std::vector<std::string>{"96", "102", "106", "45", "98", "100", "97", "103", "107", "46", "99", "101"}));
  // 96 and 45 are accepted but have no line here. The apt lines tie each retransmission type to
  // its codec, such as 97 to 96.
  EXPECT_EQ(Values(video, "fmtp"),
            (std::vector<std::string>{"102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
                                      "106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                      "98 profile-id=0", "100 profile-id=2", "97 apt=96", "103 apt=102", "107 apt=106",
                                      "46 apt=45", "99 apt=98", "101 apt=100"}));
  auto fb = Values(video, "rtcp-fb");
  // Eighteen is the six media codecs times the three lines shown for 96, which leaves none for the
  // six retransmission types.
  ASSERT_EQ(fb.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(fb.begin(), fb.begin() + 3),
            (std::vector<std::string>{"96 nack", "96 nack pli", "96 transport-cc"}));
  EXPECT_EQ(Values(video, "extmap").size(), 4u);
  EXPECT_EQ(video.Attribute("rtcp-rsize"), "");
  EXPECT_EQ(audio.Attribute("rtcp-rsize"), std::nullopt);

  for (const auto* m : {&audio, &video, &data}) {
    EXPECT_EQ(m->MediaName.Port.Value, 9);
    EXPECT_EQ(m->Attribute("setup"), "passive");
    EXPECT_EQ(m->Attribute("ice-ufrag"), "lOcA");
    EXPECT_EQ(m->Attribute("fingerprint"), settings_.Fingerprint.String());
  }
  EXPECT_EQ(audio.Attribute("recvonly"), "");
  EXPECT_EQ(video.Attribute("recvonly"), "");
  EXPECT_EQ(audio.Attribute("rtcp-mux"), "");
  // Every candidate in the first section, none in the others.
  EXPECT_EQ(Values(audio, "candidate"),
            (std::vector<std::string>{"1 1 udp 2130706431 127.0.0.1 8189 typ host",
                                      "2 1 tcp 1671430143 127.0.0.1 8189 typ host tcptype passive"}));
  EXPECT_EQ(audio.Attribute("end-of-candidates"), "");
  EXPECT_TRUE(Values(video, "candidate").empty());
  EXPECT_EQ(data.MediaName.Protos, (std::vector<std::string>{"UDP", "DTLS", "SCTP"}));
  EXPECT_EQ(data.Attribute("sctp-port"), "5000");
  EXPECT_EQ(data.Attribute("max-message-size"), "262144");
  EXPECT_EQ(answer->Media[1].Dir, Direction::RecvOnly);
}

// The opposite role: this side publishes one track of each kind. The same offer is answered three
// times, without retransmission, with it, and with a registry that has no codec for it.
TEST_F(Answers, WebrtcbinReaderIsSentTracks) {
  CodecRegistry reg;
  ASSERT_TRUE(reg.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", 96}));
  // Registered at 97 while the offer has opus at 111. The offer uses 97 for retransmission, so a
  // local number that slipped into the answer would be wrong.
  ASSERT_TRUE(reg.RegisterCodec(MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 97}));
  RegisterDefaultFeedbackAndExtensions(reg);
  settings_.Codecs = &reg;
  settings_.Publish = true;
  // The video track has its retransmission SSRC, 2222, from the start. It must stay out of the
  // answer until a retransmission codec is negotiated.
  settings_.Tracks = {{MediaKind::Video, "velm", "video", 1111, 2222, "cn"},
                      {MediaKind::Audio, "velm", "audio", 3333, 0, "cn"}};
  const std::string offer = Fixture("webrtcbin_offer");
  auto answer = CreateAnswer(offer, settings_);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_TRUE(answer->Remote.EndOfCandidates);
  EXPECT_EQ(answer->Remote.Candidates.size(), 3u);
  EXPECT_EQ(answer->Remote.SCTPPort, 5000);
  EXPECT_EQ(answer->Remote.MaxMessageSize, 65536u);  // not stated: 64 KiB

  SessionDescription sd = Parse(answer->SDP);
  EXPECT_EQ(sd.Attribute("group"), "BUNDLE video0 audio1 application2");
  const auto& video = sd.MediaDescriptions[0];
  const auto& audio = sd.MediaDescriptions[1];
  // No retransmission codec registered: none negotiated, no FID group.
  EXPECT_EQ(video.MediaName.Formats, (std::vector<std::string>{"96"}));
  EXPECT_EQ(video.Attribute("sendonly"), "");
  EXPECT_EQ(video.Attribute("msid"), "velm video");
  EXPECT_EQ(Values(video, "ssrc"), (std::vector<std::string>{"1111 cname:cn", "1111 msid:velm video"}));
  EXPECT_EQ(video.Attribute("ssrc-group"), std::nullopt);
  EXPECT_EQ(Values(video, "rtcp-fb"), (std::vector<std::string>{"96 nack", "96 nack pli", "96 transport-cc"}));
  // The bundle-only section at port 0 is taken.
  EXPECT_EQ(audio.MediaName.Port.Value, 9);
  EXPECT_EQ(Values(audio, "rtpmap"), (std::vector<std::string>{"111 opus/48000/2"}));
  EXPECT_EQ(Values(audio, "ssrc"), (std::vector<std::string>{"3333 cname:cn", "3333 msid:velm audio"}));

  // With retransmission the FID group pairs the two SSRCs.
  ASSERT_TRUE(reg.RegisterCodec(MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 98}));
  answer = CreateAnswer(offer, settings_);
  ASSERT_TRUE(answer);
  sd = Parse(answer->SDP);
  EXPECT_EQ(sd.MediaDescriptions[0].MediaName.Formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(sd.MediaDescriptions[0].Attribute("ssrc-group"), "FID 1111 2222");

  // A sender whose codec the offer lacks.
  CodecRegistry h264;
  ASSERT_TRUE(h264.RegisterCodec(MediaKind::Video,
                                 {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", 96}));
  settings_.Codecs = &h264;
  answer = CreateAnswer(offer, settings_);
  ASSERT_FALSE(answer);
  // The error kind lets a caller recognise this failure without comparing text.
  EXPECT_TRUE(answer.error().Is(ErrNoCommonCodec));
  // This registry has no audio codec either. Video is the first section of the offer, so the loop
  // stops there and names that track.
  EXPECT_EQ(answer.error().Message(), "no codec in common with the offer for the video track");
}

TEST_F(Answers, SimulcastReceive) {
  auto answer = CreateAnswer(Fixture("chromium_simulcast_offer"), settings_);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Media[0].Rids, (std::vector<std::string>{"q", "h", "f"}));
  SessionDescription sd = Parse(answer->SDP);
  const auto& video = sd.MediaDescriptions[0];
  EXPECT_EQ(Values(video, "rid"), (std::vector<std::string>{"q recv", "h recv", "f recv"}));
  // The semicolons matter: in a simulcast line they separate streams sent side by side, whereas a
  // comma would list alternatives for one stream.
  EXPECT_EQ(video.Attribute("simulcast"), "recv q;h;f");
  EXPECT_EQ(Values(video, "extmap").size(), 3u);
}

// The answer takes the role the offer leaves open: an active peer gets passive, and a passive peer
// gets active. When the peer leaves the choice, this side becomes the server.
TEST_F(Answers, Setup) {
  const std::string offer = Fixture("chromium_simulcast_offer");
  struct Case {
    std::string line;
    dtls::Role role;
    std::string answered;
  };
  const Case cases[] = {
      {"a=setup:actpass\r\n", dtls::Role::Server, "passive"},
      {"a=setup:active\r\n", dtls::Role::Server, "passive"},
      {"a=setup:passive\r\n", dtls::Role::Client, "active"},
      {"", dtls::Role::Server, "passive"},  // none: the offerer is active
  };
  for (const auto& c : cases) {
    // The last case puts nothing in place of the line, which removes the attribute from the offer.
    auto answer = CreateAnswer(Replace(offer, "a=setup:actpass\r\n", c.line), settings_);
    ASSERT_TRUE(answer) << c.line;
    EXPECT_EQ(answer->Role, c.role) << c.line;
    EXPECT_EQ(Parse(answer->SDP).MediaDescriptions[0].Attribute("setup"), c.answered) << c.line;
  }
}

TEST_F(Answers, RefusedSections) {
  std::string offer = Fixture("chromium_offer");
  // A data channel this side does not take, a section without rtcp-mux,
  // one of a media type it does not know.
  settings_.DataChannels = false;
  // Matching through the start of the rtpmap line for 111 ties the edit to the audio section, so
  // video keeps its rtcp-mux.
  offer = Replace(offer, "a=rtcp-mux\r\na=rtpmap:111", "a=rtpmap:111");
  offer += "m=text 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:3\r\na=rtcp-mux\r\n";
  // The added section has to join the group. Otherwise it would be refused for being outside the
  // bundle, and its media type would never be looked at.
  offer = Replace(offer, "BUNDLE 0 1 2", "BUNDLE 0 1 2 3");
  auto answer = CreateAnswer(offer, settings_);
  ASSERT_TRUE(answer) << answer.error().Message();
  SessionDescription sd = Parse(answer->SDP);
  EXPECT_EQ(sd.Attribute("group"), "BUNDLE 1");
  ASSERT_EQ(sd.MediaDescriptions.size(), 4u);
  // Only section 1, the video, is left. The others keep their place and their mid, so the peer can
  // still match sections by index.
  for (size_t i : {0u, 2u, 3u}) {
    const auto& m = sd.MediaDescriptions[i];
    EXPECT_EQ(m.MediaName.Port.Value, 0) << i;
    EXPECT_EQ(m.Attribute("mid"), std::to_string(i));
    EXPECT_TRUE(answer->Media[i].Rejected);
  }
  // The offered format is echoed even though no codec was matched for it.
  EXPECT_EQ(sd.MediaDescriptions[3].MediaName.Formats, (std::vector<std::string>{"98"}));
  // Candidates go with the first section taken.
  EXPECT_EQ(Values(sd.MediaDescriptions[1], "candidate").size(), 2u);

  // Sections outside the bundle group are refused: one transport.
  answer = CreateAnswer(Replace(Fixture("chromium_offer"), "BUNDLE 0 1 2", "BUNDLE 1"), settings_);
  ASSERT_TRUE(answer);
  // Audio and data could both be taken, as the first test shows; here only the group line shuts
  // them out.
  EXPECT_EQ(Parse(answer->SDP).Attribute("group"), "BUNDLE 1");

  // Nothing at all to take.
  std::string none = Replace(Fixture("chromium_simulcast_offer"), "VP8/90000", "XYZ/90000");
  // This side receives, so the unknown codec refuses the section and does not raise
  // ErrNoCommonCodec. The failure comes afterwards, from finding no section taken.
  EXPECT_EQ(ErrorOf(CreateAnswer(none, settings_)), "offer takes no media section");
}

TEST_F(Answers, HostileOffers) {
  const std::string offer = Fixture("chromium_simulcast_offer");
  std::string candidates, rids;
  // Thousands, within the size cap.
  for (int i = 0; i < 1200; ++i)
    candidates += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(i + 1) + " typ host\r\n";
  for (int i = 0; i < 2000; ++i) rids += "a=rid:r" + std::to_string(i) + " send\r\n";
  // Above the size cap, the offer would fail for its size and the candidate count would never be
  // tested.
  ASSERT_LT(offer.size() + candidates.size(), MaxDescriptionSize);
  std::string padding;
  // Each line adds 113 bytes, and lines are added until there are at least 128 KiB, twice the cap.
  for (int i = 0; padding.size() < 128 * 1024; ++i) padding += "a=x-filler:" + std::string(100, 'p') + "\r\n";
  // Kept in a variable because its exact size is part of the expected message.
  const std::string body = offer + padding;
  struct Case {
    std::string name, offer, error;
  };
  // Nearly all cases start from an offer that SimulcastReceive shows to be accepted and spoil one
  // thing, so the message tells which check stopped it. Some values lie just past a limit: "x7K"
  // has three characters where four are needed.
  const Case cases[] = {
      {"no fingerprint", ReplaceAll(offer, "a=fingerprint:", "a=x-fingerprint:"), "offer has no fingerprint"},
      {"bad fingerprint", Replace(offer, "sha-256 3C", "md5 3C"),
       "invalid fingerprint attribute: unsupported fingerprint algorithm \"md5\""},
      {"unknown setup", Replace(offer, "setup:actpass", "setup:holdconn"), "invalid setup \"holdconn\""},
      {"garbage setup", Replace(offer, "setup:actpass", "setup:whatever"), "invalid setup \"whatever\""},
      {"candidates", offer + candidates, "too many candidates (more than 64)"},
      {"rids", offer + rids, "too many rids in media section \"0\" (more than 8)"},
      {"bad rid", Replace(offer, "a=rid:q send", "a=rid:q! send"), "invalid rid \"q!\""},
      {"body", body, "session description too large: " + std::to_string(body.size()) + " bytes (at most 65536)"},
      {"no ice", Replace(offer, "a=ice-ufrag:x7Kq\r\n", ""), "offer has no ICE credentials"},
      {"short ufrag", Replace(offer, "ice-ufrag:x7Kq", "ice-ufrag:x7K"), "invalid ice-ufrag \"x7K\""},
      {"short pwd", Replace(offer, "ice-pwd:Rb2Zt9mLp4WvC8nYs1dQe6Hu", "ice-pwd:short"), "invalid ice-pwd"},
      {"no mid", Replace(offer, "a=mid:0\r\n", ""), "media section 0 has no mid"},
      {"bad mid", Replace(offer, "a=mid:0", "a=mid:a/b"), "invalid mid \"a/b\""},
      {"no media", offer.substr(0, offer.find("m=video")), "offer has no media sections"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(CreateAnswer(c.offer, settings_)), c.error) << c.name;
  }
  // A malformed candidate fails with the candidate parser's error.
  EXPECT_TRUE(ErrorOf(CreateAnswer(offer + "a=candidate:1 1 udp\r\n", settings_)).starts_with("invalid candidate"));
  // Two sections with one mid.
  std::string twice = Fixture("chromium_offer");
  // The group line still lists 1, but that does not matter: the second section fails as its mid is
  // read, before the group is searched for it.
  twice = Replace(twice, "a=mid:1", "a=mid:0");
  EXPECT_EQ(ErrorOf(CreateAnswer(twice, settings_)), "duplicate mid \"0\"");
  // An mDNS name is left out, not an error.
  auto mdns = CreateAnswer(
      offer + "a=candidate:9 1 udp 2122260223 4f1c2a9e-1b0f-4b8e-9f3e-2d1c0e6a7b55.local 50000 typ host\r\n",
      settings_);
  // ParseCandidate refuses host names, yet browsers commonly hide local addresses behind such
  // names, so the offer must still be answered.
  ASSERT_TRUE(mdns) << mdns.error().Message();
  // Empty also shows that the stored offer has no candidates of its own, so nothing else could
  // hide a name that was let through.
  EXPECT_TRUE(mdns->Remote.Candidates.empty());
}

}  // namespace
}  // namespace webrtclib::jsep
