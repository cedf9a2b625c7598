/*
 * Runs offers through a whole exchange: CreateOffer makes the text, CreateAnswer plays the peer,
 * and ApplyAnswer reads the result. The fixture holds settings for both sides and two codec
 * registries; a test points `Codecs` at one for the offer and at the other for the answer, which
 * makes the offering side a reader or a publisher. Broken answers come from editing the text of a
 * good one. The last test looks at the answerer instead, and at when it reports an ICE restart.
 */
#include "webrtclib/jsep/offer.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "webrtclib/jsep/test_sdp.hpp"

namespace webrtclib::jsep {
namespace {

using common::testing::ErrorOf;
using rivelka::sdp::SessionDescription;

using namespace testing;

// 32 bytes is the length of a SHA-256 digest. Each side repeats a byte of its own, so a
// fingerprint taken from the wrong side shows up.
dtls::Fingerprint FingerprintOf(uint8_t b) { return {"sha-256", common::Bytes(32, b)}; }

// The remote side is our own answerer: what it accepts from our offers is
// what a peer with its codecs accepts.
class Offers : public ::testing::Test {
 protected:
  // Leaves both `Codecs` pointers unset, so each test must choose the registries before it makes
  // an offer.
  Offers() {
    // VP8 is 96 here and 102 in IncomingCodecs, so a match between the two sides has to go by
    // codec, not by number.
    EXPECT_TRUE(publish_.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", 96}));
    EXPECT_TRUE(publish_.RegisterCodec(MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 97}));
    EXPECT_TRUE(publish_.RegisterCodec(MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 98}));
    RegisterDefaultFeedbackAndExtensions(publish_);

    // Credentials, fingerprints and candidate ports (40000 and 50000) differ between the sides, so
    // the checks can tell whose values came back.
    offer_.ICE = {"oFfR", "offererPassword01234567"};
    offer_.Fingerprint = FingerprintOf(0x11);
    offer_.Candidates = {*ice::ParseCandidate("1 1 udp 2130706431 127.0.0.1 40000 typ host")};
    offer_.SessionID = 7;

    answer_.ICE = {"aNsR", "answererPassword0123456"};
    answer_.Fingerprint = FingerprintOf(0x22);
    answer_.Candidates = {*ice::ParseCandidate("2 1 udp 2130706431 127.0.0.1 50000 typ host")};
    answer_.EndOfCandidates = true;
    answer_.DataChannels = true;
  }

  CodecRegistry incoming_ = IncomingCodecs();
  CodecRegistry publish_;
  OfferSettings offer_;
  AnswerSettings answer_;
};

TEST_F(Offers, ReaderOfferAnsweredByPublisher) {
  offer_.Codecs = &incoming_;
  offer_.Transceivers = {{MediaKind::Video, Direction::RecvOnly, {}}, {MediaKind::Audio, Direction::RecvOnly, {}}};
  offer_.DataChannels = true;
  auto offer = CreateOffer(offer_);
  ASSERT_TRUE(offer) << offer.error().Message();

  SessionDescription sd = Parse(offer->SDP);
  EXPECT_EQ(sd.Attribute("group"), "BUNDLE 0 1 2");
  ASSERT_EQ(sd.MediaDescriptions.size(), 3u);
  const auto& video = sd.MediaDescriptions[0];
  const auto& audio = sd.MediaDescriptions[1];
  const auto& data = sd.MediaDescriptions[2];
  // Every codec in its own payload type, retransmission codecs after those
  // they repair; feedback for each codec; one extension id per URI across
  // the sections.
  EXPECT_EQ(video.MediaName.Formats.size(), 22u);
  EXPECT_EQ(video.MediaName.Formats.front(), "96");
  // There are 11 primary codecs at indexes 0 to 10, so index 11 holds the first retransmission
  // codec.
  EXPECT_EQ(video.MediaName.Formats[11], "107");
  // Retransmission codecs carry no feedback: 11 primaries with 3 types each make 33 lines, not 66.
  EXPECT_EQ(Values(video, "rtcp-fb").size(), 33u);
  EXPECT_EQ(Values(video, "extmap"),
            (std::vector<std::string>{"1 urn:ietf:params:rtp-hdrext:sdes:mid",
                                      "2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                      "3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
                                      "4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}));
  // The audio kind lists the transport-wide extension first, yet its id is 4, because the video
  // section numbered it already. Fresh numbering per section would give 1 and 2 here.
  EXPECT_EQ(Values(audio, "extmap"),
            (std::vector<std::string>{"4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
                                      "1 urn:ietf:params:rtp-hdrext:sdes:mid"}));
  EXPECT_EQ(audio.MediaName.Formats.front(), "112");
  for (const auto* m : {&video, &audio, &data}) {
    EXPECT_EQ(m->Attribute("setup"), "actpass");
    EXPECT_EQ(m->Attribute("ice-ufrag"), "oFfR");
    EXPECT_EQ(m->Attribute("fingerprint"), offer_.Fingerprint.String());
  }
  // An attribute without a value reads as an empty string, an absent one as nullopt, so these
  // lines assert that the flag is there.
  EXPECT_EQ(video.Attribute("recvonly"), "");
  EXPECT_EQ(video.Attribute("rtcp-mux"), "");
  EXPECT_EQ(video.Attribute("rtcp-rsize"), "");
  EXPECT_EQ(video.Attribute("msid"), std::nullopt);
  EXPECT_EQ(Values(video, "candidate").size(), 1u);
  EXPECT_TRUE(Values(audio, "candidate").empty());
  EXPECT_EQ(video.Attribute("end-of-candidates"), std::nullopt);
  EXPECT_EQ(data.MediaName.Formats, (std::vector<std::string>{"webrtc-datachannel"}));
  EXPECT_EQ(data.Attribute("sctp-port"), "5000");

  answer_.Codecs = &publish_;
  answer_.Publish = true;
  // The video track has a second SSRC, 2222, for its retransmission stream; the audio track has 0
  // and no such stream.
  answer_.Tracks = {{MediaKind::Video, "s", "v", 1111, 2222, "c"}, {MediaKind::Audio, "s", "a", 3333, 0, "c"}};
  auto answer = CreateAnswer(offer->SDP, answer_);
  ASSERT_TRUE(answer) << answer.error().Message();
  // To "actpass" the answerer says "passive", which makes it the DTLS server.
  EXPECT_EQ(answer->Role, dtls::Role::Server);

  auto applied = ApplyAnswer(answer->SDP, *offer, std::nullopt);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Role, dtls::Role::Client);  // the answer said passive
  EXPECT_FALSE(applied->ICERestart);
  EXPECT_EQ(applied->Remote.ICE, answer_.ICE);
  EXPECT_EQ(applied->Remote.Fingerprint, answer_.Fingerprint);
  EXPECT_TRUE(applied->Remote.EndOfCandidates);
  ASSERT_EQ(applied->Remote.Candidates.size(), 1u);
  EXPECT_EQ(applied->Remote.Candidates[0].Addr.Port, 50000);
  EXPECT_EQ(applied->Remote.SCTPPort, 5000);
  // Taken from the answer's own attribute: without it ApplyAnswer would fall back to 65536.
  EXPECT_EQ(applied->Remote.MaxMessageSize, 262144u);
  ASSERT_EQ(applied->Media.size(), 3u);
  const NegotiatedMedia& v = applied->Media[0];
  EXPECT_EQ(v.Dir, Direction::RecvOnly);
  // Our codecs in our payload types: VP8 is 102 here, its rtx 125.
  ASSERT_EQ(v.Codecs.size(), 2u);
  EXPECT_EQ(v.Codecs[0].MimeType, "video/VP8");
  EXPECT_EQ(v.Codecs[0].PayloadType, 102);
  EXPECT_EQ(v.Codecs[1].PayloadType, 125);
  EXPECT_EQ(v.RTCPFeedback.size(), 3u);
  EXPECT_EQ(v.Extensions.size(), 4u);
  EXPECT_TRUE(v.ReducedSizeRTCP);
  EXPECT_EQ(applied->Media[1].Codecs.size(), 1u);
  EXPECT_EQ(applied->Media[1].Codecs[0].MimeType, "audio/opus");
  EXPECT_FALSE(applied->Media[2].Rejected);

  // The same answer after an exchange with other remote credentials
  // restarts ICE; with the same it does not.
  applied = ApplyAnswer(answer->SDP, *offer, ICECredentials{"olds", "oldPassword0123456789012"});
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->ICERestart);
  applied = ApplyAnswer(answer->SDP, *offer, answer_.ICE);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->ICERestart);
}

TEST_F(Offers, PublisherOfferAnsweredByReader) {
  offer_.Codecs = &publish_;
  offer_.Transceivers = {
      {MediaKind::Video, Direction::SendOnly, {MediaKind::Video, "velm", "video", 1111, 2222, "cn"}},
      {MediaKind::Audio, Direction::SendOnly, {MediaKind::Audio, "velm", "audio", 3333, 0, "cn"}},
  };
  offer_.EndOfCandidates = true;
  auto offer = CreateOffer(offer_);
  ASSERT_TRUE(offer) << offer.error().Message();
  SessionDescription sd = Parse(offer->SDP);
  const auto& video = sd.MediaDescriptions[0];
  EXPECT_EQ(sd.Attribute("group"), "BUNDLE 0 1");
  EXPECT_EQ(video.MediaName.Formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(video.Attribute("sendonly"), "");
  EXPECT_EQ(video.Attribute("msid"), "velm video");
  EXPECT_EQ(video.Attribute("ssrc-group"), "FID 1111 2222");
  // Two SSRCs with two lines each, just as the audio track's single SSRC has two lines below.
  EXPECT_EQ(Values(video, "ssrc").size(), 4u);
  EXPECT_EQ(video.Attribute("end-of-candidates"), "");
  EXPECT_EQ(Values(sd.MediaDescriptions[1], "ssrc"),
            (std::vector<std::string>{"3333 cname:cn", "3333 msid:velm audio"}));

  answer_.Codecs = &incoming_;
  answer_.DataChannels = false;
  auto answer = CreateAnswer(offer->SDP, answer_);
  ASSERT_TRUE(answer) << answer.error().Message();
  auto applied = ApplyAnswer(answer->SDP, *offer, std::nullopt);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Media[0].Dir, Direction::SendOnly);
  EXPECT_EQ(applied->Media[0].Codecs.size(), 2u);
  EXPECT_EQ(applied->Media[1].Dir, Direction::SendOnly);

  // A peer that answers inactive takes the section without receiving.
  applied = ApplyAnswer(ReplaceAll(answer->SDP, "a=recvonly", "a=inactive"), *offer, std::nullopt);
  ASSERT_TRUE(applied);
  // Inactive is not a refusal: the section passes every check, keeps its codecs and is not marked
  // rejected.
  EXPECT_EQ(applied->Media[0].Dir, Direction::Inactive);
  // A peer that refuses audio at port 0.
  std::string refused = answer->SDP;
  // Port 0 alone makes ApplyAnswer skip the section, ahead of its bundle check; the group is
  // edited too because a refused section does not belong in it.
  refused = Replace(refused, "m=audio 9", "m=audio 0");
  refused = Replace(refused, "BUNDLE 0 1", "BUNDLE 0");
  applied = ApplyAnswer(refused, *offer, std::nullopt);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(applied->Media[1].Rejected);
  EXPECT_FALSE(applied->Media[0].Rejected);
}

// Each step gets past the check that stopped the one before, so the errors come in the order in
// which CreateOffer makes its checks.
TEST_F(Offers, SettingsErrors) {
  offer_.Codecs = &publish_;
  EXPECT_EQ(ErrorOf(CreateOffer(offer_)), "offer has no media sections");
  offer_.Transceivers = {{MediaKind::Video, Direction::SendRecv, {}}};
  EXPECT_EQ(ErrorOf(CreateOffer(offer_)), "invalid transceiver direction \"sendrecv\"");
  CodecRegistry audio_only;
  ASSERT_TRUE(audio_only.RegisterCodec(MediaKind::Audio, {"audio/PCMU", 8000, 0, "", 0}));
  offer_.Codecs = &audio_only;
  offer_.Transceivers = {{MediaKind::Video, Direction::RecvOnly, {}}};
  EXPECT_EQ(ErrorOf(CreateOffer(offer_)), "no video codec registered");
  CodecRegistry many;
  ASSERT_TRUE(many.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", 96}));
  // One URI more than MaxHeaderExtensions: the first 14 take ids 1 to 14 and the 15th fails.
  for (int i = 0; i < 15; ++i) many.RegisterHeaderExtension(MediaKind::Video, "urn:x:" + std::to_string(i));
  offer_.Codecs = &many;
  EXPECT_EQ(ErrorOf(CreateOffer(offer_)), "too many header extensions (more than 14)");
}

// Each case spoils one property of a well-formed answer, so the error it expects points at the
// check for that property.
TEST_F(Offers, HostileAnswers) {
  offer_.Codecs = &incoming_;
  offer_.Transceivers = {{MediaKind::Video, Direction::RecvOnly, {}}, {MediaKind::Audio, Direction::RecvOnly, {}}};
  offer_.DataChannels = true;
  auto offer = CreateOffer(offer_);
  ASSERT_TRUE(offer);
  answer_.Codecs = &publish_;
  answer_.Publish = true;
  answer_.Tracks = {{MediaKind::Video, "s", "v", 1111, 2222, "c"}, {MediaKind::Audio, "s", "a", 3333, 0, "c"}};
  auto made = CreateAnswer(offer->SDP, answer_);
  ASSERT_TRUE(made);
  const std::string answer = made->SDP;

  std::string candidates;
  // Well above the cap of 64, yet only about 55 KB in all, so the text stays under the 65536-byte
  // limit and the candidate cap is what fails. Appended at the end, the lines fall in the
  // data-channel section.
  for (int i = 0; i < 1200; ++i)
    candidates += "a=candidate:1 1 udp 1 127.0.0.1 " + std::to_string(i + 1) + " typ host\r\n";
  std::string padding;
  while (padding.size() < 128 * 1024) padding += "a=x-filler:" + std::string(100, 'p') + "\r\n";
  const std::string body = answer + padding;
  // Cuts the data-channel section off the end. The section count is compared before the bundle
  // group is read, so the BUNDLE line that still names mid 2 does not matter.
  const std::string two_sections = answer.substr(0, answer.find("m=application"));
  struct Case {
    std::string name, answer, error;
  };
  // Errors of the transport (fingerprint, setup, credentials, candidates) show up only after every
  // section has passed its own checks. In the codec case 102 is still an offered number, but VP9
  // does not match the offer's VP8.
  const Case cases[] = {
      {"no fingerprint", ReplaceAll(answer, "a=fingerprint:", "a=x-fingerprint:"), "answer has no fingerprint"},
      {"actpass", ReplaceAll(answer, "setup:passive", "setup:actpass"), "invalid setup \"actpass\""},
      {"unknown setup", ReplaceAll(answer, "setup:passive", "setup:holdconn"), "invalid setup \"holdconn\""},
      {"no ice", ReplaceAll(answer, "a=ice-ufrag:aNsR\r\n", ""), "answer has no ICE credentials"},
      {"candidates", answer + candidates, "too many candidates (more than 64)"},
      {"body", body, "session description too large: " + std::to_string(body.size()) + " bytes (at most 65536)"},
      {"sections", two_sections, "answer has 2 media sections, the offer 3"},
      {"media", Replace(answer, "m=audio", "m=video"), "answer's media section 1 is \"video\", offered \"audio\""},
      {"mid", Replace(Replace(answer, "a=mid:1", "a=mid:x"), "BUNDLE 0 1", "BUNDLE 0 x"),
       "answer's media section 1 has mid \"x\", offered \"1\""},
      {"no mid", Replace(answer, "a=mid:1\r\n", ""), "media section 1 has no mid"},
      {"bundle", Replace(answer, "BUNDLE 0 1 2", "BUNDLE 0 2"), "answer does not bundle media section \"1\""},
      {"rtcp-mux", Replace(answer, "a=rtcp-mux\r\n", ""), "answer's media section \"0\" has no rtcp-mux"},
      {"codec", Replace(Replace(answer, "a=rtpmap:102 VP8", "a=rtpmap:102 VP9"), "a=rtpmap:125 rtx", "a=rtpmap:125 x"),
       "answer's media section \"0\" has no codec of the offer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(ApplyAnswer(c.answer, *offer, std::nullopt)), c.error) << c.name;
  }
  // A payload type the offer did not make is left out, not taken.
  auto applied =
      ApplyAnswer(Replace(answer, "m=video 9 UDP/TLS/RTP/SAVPF 102", "m=video 9 UDP/TLS/RTP/SAVPF 102 55") + "", *offer,
                  std::nullopt);
  // 55 has no counterpart in the offer, so KeptCodecs skips it and keeps VP8 at 102 and its rtx at
  // 125.
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(applied->Media[0].Codecs.size(), 2u);
}

// Here CreateAnswer does the comparing: it holds the offer's credentials against
// PreviousRemoteICE.
TEST(ICERestart, OfferWithNewCredentials) {
  CodecRegistry reg = IncomingCodecs();
  OfferSettings os;
  os.Codecs = &reg;
  os.Transceivers = {{MediaKind::Video, Direction::SendOnly, {MediaKind::Video, "s", "v", 1, 0, "c"}}};
  os.ICE = {"frst", "firstPassword0123456789"};
  os.Fingerprint = FingerprintOf(1);
  auto offer = CreateOffer(os);
  ASSERT_TRUE(offer);
  AnswerSettings as;
  as.Codecs = &reg;
  as.ICE = {"ansr", "answerPassword01234567"};
  as.Fingerprint = FingerprintOf(2);
  auto first = CreateAnswer(offer->SDP, as);
  ASSERT_TRUE(first);
  // PreviousRemoteICE has not been set on a first exchange, so there is nothing to restart from.
  EXPECT_FALSE(first->ICERestart);

  // These are the offerer's credentials, "frst", as read from the first offer; the same offer
  // answered again is no restart.
  as.PreviousRemoteICE = first->Remote.ICE;
  EXPECT_FALSE(CreateAnswer(offer->SDP, as)->ICERestart);
  // Either credential changed restarts ICE.
  for (ICECredentials next :
       {ICECredentials{"scnd", "firstPassword0123456789"}, ICECredentials{"frst", "secondPassword012345678"}}) {
    // PreviousRemoteICE is not updated between rounds, so both are compared with the first offer:
    // one changes only the fragment, the other only the password.
    os.ICE = next;
    auto restart = CreateOffer(os);
    ASSERT_TRUE(restart);
    auto answer = CreateAnswer(restart->SDP, as);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ICERestart) << next.Ufrag;
    EXPECT_EQ(answer->Remote.ICE, next);
  }
}

}  // namespace
}  // namespace webrtclib::jsep
