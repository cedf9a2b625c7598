#include "internal/protocols/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>
#include <thread>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/webrtc/test_net.hpp"
#include "tests/support/log_lines.hpp"

namespace velm::protocols::webrtc {
namespace {

using common::testing::ErrorOf;
using std::chrono::seconds;
using testing::LoopbackNet;

std::shared_ptr<OutboundTrack> OutTrack(CodecCapability caps) {
  auto t = std::make_shared<OutboundTrack>();
  t->Caps = std::move(caps);
  return t;
}

class WebRTCPeerConnection : public ::testing::Test {
 protected:
  void Init(PeerConnection& pc, bool publish) {
    pc.Runtime = &runtime;
    pc.Net = &net;
    pc.Log = &log;
    pc.LocalRandomUDP = true;
    pc.IPsFromInterfaces = true;
    pc.Publish = publish;
    if (publish) pc.OutboundTracks = {OutTrack({"video/VP8", 90000, 0, "", {}})};
  }

  template <typename T>
  T Run(common::Task<T> task) {
    return common::RunBlocking(runtime, std::move(task));
  }

  // Hands the offerer's candidates to the answerer (or drops them) until
  // its gathering ended.
  common::Task<common::Status> Trickle(PeerConnection& from, PeerConnection* to) {
    using namespace boost::asio::experimental::awaitable_operators;
    while (true) {
      auto done = from.GatheringDone();
      auto r = co_await (done->Wait() || from.NewLocalCandidate().Receive());
      if (r.index() == 0) co_return common::Ok();
      auto c = std::get<1>(r);
      if (!c) co_return common::Fail("closed");
      EXPECT_TRUE(c->Candidate.starts_with("candidate:")) << c->Candidate;
      EXPECT_EQ(c->SDPMid, "0");
      EXPECT_EQ(c->SDPMLineIndex, 0);
      if (to == nullptr) continue;
      if (auto st = co_await to->AddRemoteCandidate(*c); !st) co_return st;
    }
  }

  // The reader offers with trickle, the publisher answers with every
  // candidate.
  void Connect(PeerConnection& reader, PeerConnection& publisher, bool restart = false) {
    auto offer = Run(reader.CreatePartialOffer(restart));
    ASSERT_EQ(ErrorOf(offer), "");
    EXPECT_EQ(offer->Type, "offer");
    auto answer = Run(publisher.CreateFullAnswer(*offer, restart));
    ASSERT_EQ(ErrorOf(answer), "");
    EXPECT_EQ(answer->Type, "answer");
    EXPECT_NE(answer->SDP.find("a=end-of-candidates"), std::string::npos);
    ASSERT_EQ(ErrorOf(Run(reader.SetAnswer(*answer))), "");
    ASSERT_EQ(ErrorOf(Run(Trickle(reader, &publisher))), "");
    ASSERT_EQ(ErrorOf(Run(reader.WaitUntilConnected(seconds(60)))), "");
    ASSERT_EQ(ErrorOf(Run(publisher.WaitUntilConnected(seconds(60)))), "");
  }

  // A publisher of VP8 and Opus and its reader, both started and connected.
  void StartVideoAndAudio(PeerConnection& reader, PeerConnection& publisher) {
    Init(reader, false);
    Init(publisher, true);
    publisher.OutboundTracks = {OutTrack({"video/VP8", 90000, 0, "", {}}),
                                OutTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}})};
    ASSERT_TRUE(reader.Start());
    ASSERT_TRUE(publisher.Start());
    Connect(reader, publisher);
  }

  common::Runtime runtime{2};
  LoopbackNet net;
  testsupport::LogLines log;
};

TEST_F(WebRTCPeerConnection, ConnectsAndRestartsICE) {
  PeerConnection reader;
  PeerConnection publisher;
  Init(reader, false);
  Init(publisher, true);
  ASSERT_EQ(ErrorOf(reader.Start()), "");
  ASSERT_EQ(ErrorOf(publisher.Start()), "");
  auto failed = reader.Failed();
  Connect(reader, publisher);
  EXPECT_TRUE(reader.Connected()->IsSet());
  EXPECT_EQ(reader.State(), PeerConnectionState::Connected);
  EXPECT_EQ(Run(reader.RemoteDescription()).Type, "answer");
  EXPECT_EQ(Run(publisher.RemoteDescription()).Type, "offer");

  const std::regex label(R"(host/udp/127\.0\.0\.1/\d+)");
  EXPECT_TRUE(std::regex_match(Run(reader.LocalCandidate()), label)) << Run(reader.LocalCandidate());
  // The answerer may have learnt the offerer's address from its checks
  // before the trickled candidate came.
  const std::regex remote(R"((host|prflx)/udp/127\.0\.0\.1/\d+)");
  EXPECT_TRUE(std::regex_match(Run(publisher.RemoteCandidate()), remote)) << Run(publisher.RemoteCandidate());
  log.WaitFor("peer connection established, local candidate: host/udp/127.0.0.1/");
  EXPECT_GE(log.Count("debug peer connection state: connected"), 2);
  auto stats = Run(reader.Stats());
  EXPECT_GT(stats.BytesReceived, 0u);
  EXPECT_GT(stats.BytesSent, 0u);
  EXPECT_EQ(stats.RTPPacketsReceived, 0u);

  // An ICE restart once gathering ended: a new gathering, the same
  // connection.
  auto before = reader.GatheringDone();
  ASSERT_TRUE(before->IsSet());
  Connect(reader, publisher, true);
  EXPECT_NE(reader.GatheringDone(), before);
  EXPECT_EQ(reader.State(), PeerConnectionState::Connected);
  EXPECT_FALSE(failed->IsSet());

  Run(publisher.AsyncClose());
  EXPECT_EQ(publisher.State(), PeerConnectionState::Closed);
  EXPECT_TRUE(publisher.Failed()->IsSet());
  // The peer hears the close.
  failed->WaitBlocking();
  reader.Close();
  EXPECT_EQ(ErrorOf(Run(reader.WaitUntilConnected(seconds(1)))), "terminated");
}

TEST_F(WebRTCPeerConnection, RestartBeforeGatheringEnded) {
  PeerConnection reader;
  Init(reader, false);
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(Run(reader.CreatePartialOffer(false)));
  // Nobody took the first candidate: the gathering has not ended.
  auto gathering = reader.GatheringDone();
  EXPECT_EQ(ErrorOf(Run(reader.CreatePartialOffer(true))),
            "tried an ICE restart before candidate gathering is complete");
  EXPECT_EQ(reader.GatheringDone(), gathering);
  // Once the candidates were taken, it ends.
  ASSERT_EQ(ErrorOf(Run(Trickle(reader, nullptr))), "");
  EXPECT_TRUE(gathering->IsSet());
  // A restart the stack refuses leaves the gathering done.
  EXPECT_EQ(ErrorOf(Run(reader.CreatePartialOffer(true))), "peer connection: offer already pending");
  EXPECT_TRUE(reader.GatheringDone()->IsSet());
  reader.Close();
  EXPECT_EQ(ErrorOf(Run(reader.CreatePartialOffer(true))), "terminated");
}

TEST_F(WebRTCPeerConnection, CodecsNotSupported) {
  PeerConnection reader;
  PeerConnection publisher;
  Init(reader, false);
  Init(publisher, true);
  // High profile: the reading side takes baseline H.264 only.
  publisher.OutboundTracks = {
      OutTrack({"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032", {}})};
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(publisher.Start());
  EXPECT_EQ(publisher.OutboundTracks.size(), 2u);  // the audio filler
  auto offer = Run(reader.CreatePartialOffer(false));
  ASSERT_TRUE(offer);
  EXPECT_EQ(ErrorOf(Run(publisher.CreateFullAnswer(*offer, false))), "codecs not supported by client");
  EXPECT_EQ(ErrorOf(Run(publisher.WaitUntilConnected(std::chrono::milliseconds(1)))),
            "deadline exceeded while waiting connection");
  reader.Close();
  publisher.Close();
}

TEST_F(WebRTCPeerConnection, FullOfferWithoutUDP) {
  // Neither UDP of its own nor a shared socket nor servers: only TCP host
  // candidates are announced.
  PeerConnection reader;
  Init(reader, false);
  reader.LocalRandomUDP = false;
  ASSERT_TRUE(reader.Start());
  auto offer = Run(reader.CreateFullOffer());
  ASSERT_EQ(ErrorOf(offer), "");
  EXPECT_NE(offer->SDP.find(" tcp "), std::string::npos) << offer->SDP;
  EXPECT_EQ(offer->SDP.find(" udp "), std::string::npos) << offer->SDP;
  EXPECT_NE(offer->SDP.find("a=end-of-candidates"), std::string::npos);
  reader.Close();
}

// Sends VP8 and Opus packets on the publisher's tracks until stopped.
class Sender {
 public:
  explicit Sender(PeerConnection& pc) : thread_([this, &pc] { Run(pc); }) {}
  ~Sender() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Run(PeerConnection& pc) {
    uint16_t seq = 40000;
    uint32_t ts = 0;
    while (!stop_) {
      for (size_t i = 0; i < 2; ++i) {
        rivelka::rtp::Packet pkt;
        pkt.PayloadType = 96;
        pkt.SequenceNumber = seq;
        pkt.Timestamp = ts;
        pkt.Marker = true;
        pkt.Payload = common::SharedBytes(common::Bytes{0x10, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0xee});
        (void)pc.OutboundTracks[i]->WriteRTPWithNTP(pkt, std::chrono::system_clock::now());
      }
      ++seq;
      ts += 3000;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the peer: a camera sends in real time
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(WebRTCPeerConnection, TracksBothWays) {
  PeerConnection reader;
  PeerConnection publisher;
  Init(reader, false);
  Init(publisher, true);
  publisher.OutboundTracks = {OutTrack({"video/VP8", 90000, 0, "", {}}),
                              OutTrack({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}})};
  publisher.OutboundDataChannels = {std::make_shared<OutboundDataChannel>()};
  publisher.OutboundDataChannels[0]->Label = "KLV";
  ASSERT_TRUE(reader.Start());
  ASSERT_TRUE(publisher.Start());
  EXPECT_EQ(publisher.OutboundTracks.size(), 2u);
  EXPECT_NE(publisher.OutboundTracks[0]->SSRC(), 0u);
  Connect(reader, publisher);

  Sender sender(publisher);
  ASSERT_EQ(ErrorOf(Run(reader.GatherInboundTracks(seconds(60)))), "");
  const auto& tracks = reader.InboundTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->Codec().MimeType, "video/VP8");
  EXPECT_EQ(tracks[0]->midIndex(), 0);
  EXPECT_EQ(tracks[1]->Codec().MimeType, "audio/opus");
  EXPECT_EQ(tracks[1]->midIndex(), 1);
  EXPECT_EQ(tracks[0]->Info().SSRC, publisher.OutboundTracks[0]->SSRC());
  EXPECT_NE(tracks[0]->twccExtID(), 0);

  // Before reading starts nothing is counted as received.
  EXPECT_EQ(Run(reader.Stats()).RTPPacketsReceived, 0u);

  common::testing::Collected<uint16_t> video;
  tracks[0]->OnPacketRTP = [&](rivelka::rtp::Packet& p) {
    EXPECT_FALSE(p.GetExtension(tracks[0]->twccExtID()).has_value());
    video.Add(p.SequenceNumber);
  };
  reader.StartReading();
  const auto seqs = video.WaitFor(20);
  ASSERT_GE(seqs.size(), 20u);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<uint16_t>(seqs[0] + i));

  // Reports both ways: the publisher's sender reports, the reader's
  // receiver reports and key-frame requests.
  ASSERT_TRUE(common::testing::Eventually(
      [&] {
        auto r = Run(reader.Stats());
        auto p = Run(publisher.Stats());
        return r.RTPPacketsReceived > 0 && r.RTCPPacketsSent > 0 && r.RTCPPacketsReceived > 0 && p.RTPPacketsSent > 0 &&
               p.RTCPPacketsReceived > 0 && p.RTCPPacketsSent > 0;
      },
      std::chrono::seconds(60)));
  // The sender reports reached the reader: packets have absolute times.
  rivelka::rtp::Packet probe;
  probe.Timestamp = 0;
  ASSERT_TRUE(
      common::testing::Eventually([&] { return tracks[0]->PacketNTP(probe).has_value(); }, std::chrono::seconds(60)));

  reader.Close();
  publisher.Close();
}

TEST_F(WebRTCPeerConnection, GatherInboundTracksEnds) {
  PeerConnection reader;
  PeerConnection publisher;
  ASSERT_NO_FATAL_FAILURE(StartVideoAndAudio(reader, publisher));
  // Nothing sent: no track at all.
  EXPECT_EQ(ErrorOf(Run(reader.GatherInboundTracks(std::chrono::milliseconds(1)))),
            "deadline exceeded while waiting tracks");

  // Video only, of the two the answer announces: kept at the time-out.
  std::atomic<bool> stop{false};
  std::thread video([&] {
    for (uint16_t seq = 0; !stop; ++seq) {
      rivelka::rtp::Packet pkt;
      pkt.SequenceNumber = seq;
      pkt.Payload = common::SharedBytes(common::Bytes{0x10, 0x00, 0x9d});
      (void)publisher.OutboundTracks[0]->WriteRTPWithNTP(pkt, std::chrono::system_clock::now());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // paces the peer: a camera sends in real time
    }
  });
  EXPECT_EQ(ErrorOf(Run(reader.GatherInboundTracks(seconds(3)))), "");
  stop = true;
  video.join();
  ASSERT_EQ(reader.InboundTracks().size(), 1u);
  EXPECT_EQ(reader.InboundTracks()[0]->Codec().MimeType, "video/VP8");

  publisher.Close();
  reader.Close();
  EXPECT_EQ(ErrorOf(Run(reader.GatherInboundTracks(seconds(1)))), "terminated");
}

// A connection that ends while it starts reading: each track's start and
// close come from two threads at once, and the track ends with its reading
// thread joined whichever comes first (a start that won the race used to
// leave its thread running past the track's end).
TEST_F(WebRTCPeerConnection, TrackStartRacingItsClose) {
  PeerConnection reader;
  PeerConnection publisher;
  ASSERT_NO_FATAL_FAILURE(StartVideoAndAudio(reader, publisher));
  {
    Sender sender(publisher);
    ASSERT_EQ(ErrorOf(Run(reader.GatherInboundTracks(seconds(60)))), "");
  }
  std::vector<std::shared_ptr<InboundTrack>> tracks = reader.InboundTracks();
  ASSERT_EQ(tracks.size(), 2u);
  for (const auto& t : tracks) {
    std::atomic<int> ready{0};
    auto go = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread starting([&] {
      go();
      t->start();
    });
    go();
    t->close();
    starting.join();
    t->close();  // closed either way: a second close returns at once
  }
  reader.Close();
  publisher.Close();
  // The tracks end with the connection, after this: a reading thread left
  // running would end the test process there.
}

TEST(StateTracker, FrozenAfterFailed) {
  StateTracker st;
  auto connected = st.Connected();
  auto failed = st.Failed();
  EXPECT_EQ(st.Get(), PeerConnectionState::Unknown);
  EXPECT_TRUE(st.Update(PeerConnectionState::Connecting));
  EXPECT_TRUE(st.Update(PeerConnectionState::Connected));
  EXPECT_TRUE(connected->IsSet());
  EXPECT_TRUE(st.Connected()->IsSet());
  EXPECT_TRUE(st.Update(PeerConnectionState::Disconnected));
  EXPECT_FALSE(st.Connected()->IsSet());
  EXPECT_FALSE(failed->IsSet());
  EXPECT_TRUE(st.Update(PeerConnectionState::Failed));
  EXPECT_TRUE(failed->IsSet());
  EXPECT_FALSE(st.Update(PeerConnectionState::Closed));
  EXPECT_FALSE(st.Update(PeerConnectionState::Connected));
  EXPECT_EQ(st.Get(), PeerConnectionState::Failed);
  EXPECT_TRUE(st.Failed()->IsSet());

  // The end of the context sets Failed, never Connected.
  StateTracker ended;
  auto c = ended.Connected();
  auto f = ended.Failed();
  ended.End();
  EXPECT_TRUE(f->IsSet());
  EXPECT_FALSE(c->IsSet());
  EXPECT_TRUE(ended.Failed()->IsSet());
  EXPECT_EQ(String(PeerConnectionState::Disconnected), "disconnected");
}

}  // namespace
}  // namespace velm::protocols::webrtc
