#include "internal/protocols/whip/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "common/blocking.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/webrtc/test_net.hpp"
#include "internal/servers/webrtc/server_test_util.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/log_lines.hpp"

namespace velm::protocols::whip {
namespace {

using common::testing::ErrorOf;
using std::chrono::seconds;

// Each call makes a new track, so a client and an answering peer never share one. 90000 is the RTP
// clock rate of VP8.
std::shared_ptr<webrtc::OutboundTrack> VP8Track() {
  auto t = std::make_shared<webrtc::OutboundTrack>();
  t->Caps = {"video/VP8", 90000, 0, "", {}};
  return t;
}

// Sends VP8 packets on a track until stopped, paced as a camera would.
class Sender {
 public:
  // The thread starts while the object is being built. It reads stop_, which is safely set by then
  // because it is declared before thread_. The lambda's copy of the pointer keeps the track alive.
  explicit Sender(std::shared_ptr<webrtc::OutboundTrack> track)
      : thread_([this, track] {
          uint16_t seq = 100;
          uint32_t ts = 0;
          while (!stop_) {
            rivelka::rtp::Packet pkt;
            pkt.PayloadType = 96;
            // Wraps from 65535 to 0 by itself, as RTP sequence numbers do.
            pkt.SequenceNumber = seq++;
            pkt.Timestamp = ts;
            pkt.Marker = true;
            pkt.Payload = common::SharedBytes(common::Bytes{0x10, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0xee});
            (void)track->WriteRTPWithNTP(pkt, std::chrono::system_clock::now());
            // 3000 ticks of a 90000 Hz clock are one frame at 30 frames a second.
            ts += 3000;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // paces the peer: a camera sends in real time
          }
        }) {}
  ~Sender() {
    // The flag comes first, or join would never return; a thread destroyed without a join would
    // end the program. The wait is about one sleep at most.
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class WHIPClient : public ::testing::Test {
 protected:
  // The client gets plain pointers to members of the fixture, so it has to be a local of the test,
  // which dies before them. The URL must parse, as its result is dereferenced unchecked.
  void Init(Client& c, const std::string& url, bool publish) {
    c.URL = *common::ParseURL(url);
    c.Publish = publish;
    if (publish) c.OutboundTracks = {VP8Track()};
    c.HTTPClient = &http;
    c.Runtime = &runtime;
    c.Log = &log;
    c.Net = &net;
  }

  template <typename T>
  T Run(common::Task<T> task) {
    // Blocks the calling thread, so it belongs on the test's own thread and not on one of the
    // runtime's.
    return common::RunBlocking(runtime, std::move(task));
  }

  std::string WaitEnd(Client& c) {
    // The coroutine reads `c` through the lambda object, a temporary that lives until the end of
    // this statement. That is long enough only because Run returns after the task has ended.
    return Run([&]() -> common::Task<std::string> {
      common::Error end = co_await c.Wait();
      co_return std::string(end.Message());
    }());
  }

  // ScriptedEndpoint borrows this runtime and the network below, so that client and answering peer
  // meet on the same network.
  common::Runtime runtime{2};
  webrtc::testing::LoopbackNet net;
  testsupport::LogLines log;
  httpclient::Client http;
};

// Publishing to this server's own endpoint, which takes PATCH: a partial
// offer, one PATCH per candidate with the POST's ETag, then media; Close
// deletes the session.
TEST_F(WHIPClient, PublishesToTheServerWithTrickledCandidates) {
  servers::webrtc::testing::Fixture f;
  ASSERT_TRUE(f.Start());
  Client c;
  Init(c, f.Base() + "/cam/whip", true);
  c.BearerToken = "user:pass";
  ASSERT_EQ(ErrorOf(Run(c.Initialize())), "");
  EXPECT_EQ(c.PeerConnection()->State(), webrtc::PeerConnectionState::Connected);
  // The session's own URL from now on.
  EXPECT_TRUE(std::regex_match(c.URL.Path, std::regex("/cam/whip/[0-9a-f-]{36}"))) << c.URL.Path;
  {
    // The sender has to run while the log line is awaited; the end of the block stops it before
    // the session is closed.
    Sender sender(c.OutboundTracks[0]);
    EXPECT_NE(f.log.WaitFor("is publishing to path 'cam'"), "");
  }
  EXPECT_EQ(ErrorOf(Run(c.Close())), "");
  EXPECT_NE(f.log.WaitFor("closed: terminated"), "");
  // Wait still answers after Close, because the client keeps its closed peer connection.
  EXPECT_EQ(WaitEnd(c), "peer connection closed");
}

TEST_F(WHIPClient, ProtectedPath) {
  servers::webrtc::testing::Fixture f;
  ASSERT_TRUE(f.Start());
  Client c;
  Init(c, f.Base() + "/sec/whip", true);
  // Init leaves BearerToken empty, so no Authorization header is sent. Whichever request is
  // refused, no peer connection may be left.
  EXPECT_EQ(ErrorOf(Run(c.Initialize())), "bad status code: 401");
  EXPECT_EQ(c.PeerConnection(), nullptr);
}

// An endpoint whose answers are scripted around a real answering peer.
class ScriptedEndpoint {
 public:
  // The defaults describe an exchange that succeeds, so a test changes only the answer it is
  // about.
  struct Script {
    std::string allow = "OPTIONS, POST, PATCH, DELETE";  // Access-Control-Allow-Methods
    int options_status = 204;
    int post_status = 201;
    std::string content_type = "application/sdp";
    std::string etag = "*";
    std::string location = "/session/1";
    std::string answer;  // empty: the answering peer's
    int patch_status = 204;
  };

  ScriptedEndpoint(common::Runtime& runtime, webrtclib::transport::Net& net, Script script, bool answerer_sends)
      : script_(std::move(script)),
        runtime_(runtime),
        server_([this](const testsupport::HTTPRequest& r) { return Serve(r); }) {
    pc_.Runtime = &runtime;
    pc_.Net = &net;
    pc_.Log = &log_;
    pc_.LocalRandomUDP = true;
    pc_.IPsFromInterfaces = true;
    // The reverse of the client's side: the peer sends when the client reads.
    pc_.Publish = answerer_sends;
    if (answerer_sends) pc_.OutboundTracks = {VP8Track()};
    EXPECT_TRUE(pc_.Start());
  }
  ~ScriptedEndpoint() { pc_.Close(); }

  std::string URL() const { return server_.URL() + "/cam/whep"; }
  std::vector<testsupport::HTTPRequest> Requests() const { return server_.Requests(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }
  webrtc::PeerConnection& Peer() { return pc_; }

 private:
  // Methods are told apart in turn, and whatever is not OPTIONS, DELETE or PATCH counts as the
  // POST of an offer.
  testsupport::HTTPAnswer Serve(const testsupport::HTTPRequest& r) {
    if (r.Method == "OPTIONS")
      return {script_.options_status, "", false, false, {{"Access-Control-Allow-Methods", script_.allow}}};
    if (r.Method == "DELETE") return {200, "{}"};
    // The body is not passed on to pc_; it stays among the recorded requests, where tests read it.
    if (r.Method == "PATCH") return {script_.patch_status, ""};
    testsupport::HTTPHeader h = {{"Content-Type", script_.content_type}};
    // An empty string leaves the header out altogether instead of sending it empty.
    if (!script_.etag.empty()) h.emplace_back("ETag", script_.etag);
    if (!script_.location.empty()) h.emplace_back("Location", script_.location);
    std::string answer = script_.answer;
    // The peer is asked only when the script has no answer and accepts the offer, so refusals and
    // made-up answers never touch pc_.
    if (answer.empty() && script_.post_status == 201) {
      webrtc::SessionDescription offer{"offer", r.Body};
      // Blocks the thread that serves the request until the answer is complete. A failure becomes
      // a 500, which the client reports as "bad status code: 500".
      auto a = common::RunBlocking(runtime_, pc_.CreateFullAnswer(std::move(offer), false));
      if (!a) return {500, std::string(a.error().Message())};
      answer = a->SDP;
    }
    return {script_.post_status, answer, false, false, h};
  }

  Script script_;
  common::Runtime& runtime_;
  testsupport::LogLines log_;
  webrtc::PeerConnection pc_;
  // Declared last and so destroyed first, before the script and the peer that Serve uses.
  testsupport::HTTPStandIn server_;
};

// Without PATCH among the endpoint's methods: one full offer, no PATCH; the
// session URL is the Location read against the endpoint's.
TEST_F(WHIPClient, FullOfferWithoutTrickle) {
  ScriptedEndpoint::Script s;
  s.allow = "OPTIONS, POST, DELETE";
  s.etag = "";
  s.location = "sessions/7";  // a relative segment replaces the last one
  ScriptedEndpoint ep(runtime, net, s, false);
  Client c;
  Init(c, ep.URL(), true);
  ASSERT_EQ(ErrorOf(Run(c.Initialize())), "");
  const auto reqs = ep.Requests();
  // Exactly OPTIONS and POST: a candidate sent separately would make it three.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Get("Content-Type"), "application/sdp");
  EXPECT_NE(reqs[1].Body.find("a=candidate:"), std::string::npos) << reqs[1].Body;
  EXPECT_NE(reqs[1].Body.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(reqs[1].Get("Authorization"), "");
  EXPECT_EQ(ErrorOf(Run(c.Close())), "");
  EXPECT_EQ(ep.Lines(), (std::vector<std::string>{"OPTIONS /cam/whep", "POST /cam/whep", "DELETE /cam/sessions/7"}));
}

// With PATCH (blanks or none after the commas): a partial offer, then one
// PATCH per local candidate with the ETag as given and the bearer token.
TEST_F(WHIPClient, TrickledCandidates) {
  ScriptedEndpoint::Script s;
  // PATCH comes last and without a blank, which covers the final piece of the client's comma loop.
  // DELETE is not listed, yet Close sends it, since the client looks for PATCH only.
  s.allow = "OPTIONS,POST,PATCH";
  s.etag = "\"abc\"";
  ScriptedEndpoint ep(runtime, net, s, false);
  Client c;
  Init(c, ep.URL(), true);
  c.BearerToken = "tok";
  ASSERT_EQ(ErrorOf(Run(c.Initialize())), "");
  const auto reqs = ep.Requests();
  // At least one PATCH is required; how many follow depends on the candidates gathered.
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].Body.find("a=candidate:"), std::string::npos) << reqs[1].Body;
  // The candidates reach the answering peer by PATCH.
  for (size_t i = 2; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    EXPECT_EQ(r.Method + " " + r.Target, "PATCH /session/1");
    EXPECT_EQ(r.Get("If-Match"), "\"abc\"");
    EXPECT_EQ(r.Get("Content-Type"), "application/trickle-ice-sdpfrag");
    EXPECT_EQ(r.Get("Authorization"), "Bearer tok");
    // The whole body has to match: one media line, then mid, ufrag, pwd and a single candidate, in
    // that order. [^\r]+ cannot run past a line's end, so a second candidate would fail.
    EXPECT_TRUE(std::regex_match(r.Body, std::regex("m=video 9 UDP/TLS/RTP/SAVPF [0-9 ]+\r\na=mid:0\r\n"
                                                    "a=ice-ufrag:[^\r]+\r\na=ice-pwd:[^\r]+\r\n"
                                                    "a=candidate:[^\r]+\r\n")))
        << r.Body;
  }
  EXPECT_EQ(ErrorOf(Run(c.Close())), "");
}

// The failures of the exchanges: each gives its error, and a DELETE follows
// whenever the endpoint made a session and said where.
TEST_F(WHIPClient, Failures) {
  struct Case {
    std::string name;
    std::function<void(ScriptedEndpoint::Script&)> change;
    bool publish;
    std::string err;
    bool deleted;
  };
  // Both medias are well formed, so only their number is wrong. The client checks this only when
  // it reads, hence publish is false in that case.
  const std::string two_videos =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 VP8/90000\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n";
  // `deleted` is false where no session is known: the OPTIONS failed, the POST did not give 201,
  // or no Location came. The 200 case does send a Location, but the status is checked before it is
  // read. The long answer has exactly MaxAnswerSize bytes, the smallest size refused.
  const std::vector<Case> cases = {
      {"options refused", [](auto& s) { s.options_status = 404; }, true, "bad status code: 404", false},
      {"200 to the offer", [](auto& s) { s.post_status = 200; }, true, "bad status code: 200", false},
      {"wrong content type", [](auto& s) { s.content_type = "text/plain; charset=utf-8"; }, true,
       "bad Content-Type: expected 'application/sdp', got 'text/plain'", true},
      {"no ETag", [](auto& s) { s.etag = ""; }, true, "ETag is missing", true},
      {"no ETag, nowhere to delete",
       [](auto& s) {
         s.etag = "";
         s.location = "";
       },
       true, "ETag is missing", false},
      {"answer too long", [](auto& s) { s.answer = std::string(MaxAnswerSize, 'x'); }, true,
       "size exceeds maximum allowed", true},
      {"200 to a candidate", [](auto& s) { s.patch_status = 200; }, true, "bad status code: 200", true},
      {"two video tracks", [&](auto& s) { s.answer = two_videos; }, false,
       "only a single video and a single audio track are supported", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedEndpoint::Script s;
    tc.change(s);
    // One side has to send: the answering peer does so when the client does not publish.
    ScriptedEndpoint ep(runtime, net, s, !tc.publish);
    Client c;
    Init(c, ep.URL(), tc.publish);
    EXPECT_EQ(ErrorOf(Run(c.Initialize())), tc.err);
    EXPECT_EQ(c.PeerConnection(), nullptr);
    const auto lines = ep.Lines();
    ASSERT_FALSE(lines.empty());
    // Compares two booleans, so it also fails when a DELETE was sent though none was due. The
    // assertion above keeps back() off an empty list.
    EXPECT_EQ(lines.back() == "DELETE /session/1", tc.deleted) << lines.back();
  }
}

// The owner's task cancelled while the offer waits for its answer: the
// request ends at once, "terminated", nothing stays open.
TEST_F(WHIPClient, CancelledWhilePosting) {
  std::promise<void> posted;
  testsupport::HTTPStandIn ep([&](const testsupport::HTTPRequest& r) -> testsupport::HTTPAnswer {
    // No allowed methods are named, so the client makes a full offer and sends one POST. That
    // matters because set_value would throw if called a second time.
    if (r.Method == "OPTIONS") return {204, ""};
    posted.set_value();
    testsupport::HTTPAnswer hang;
    hang.Hang = true;
    return hang;
  });
  Client c;
  Init(c, ep.URL() + "/cam/whip", true);
  boost::asio::cancellation_signal cancel;
  auto strand = runtime.MakeStrand();
  // Binding the slot ties the signal to this task; the future lets the test wait for its result
  // from outside the runtime.
  auto result = boost::asio::co_spawn(strand, c.Initialize(),
                                      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  posted.get_future().wait();
  // A cancellation signal is not thread-safe, so it is emitted on the strand that runs the task.
  // Waiting for `posted` first makes sure that the POST is under way.
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(ErrorOf(result.get()), "terminated");
  EXPECT_EQ(c.PeerConnection(), nullptr);
}

// A WHEP endpoint that sends video: the inbound track is gathered and
// delivers once reading starts; the end of the remote peer ends Wait.
TEST_F(WHIPClient, ReadsWithWHEP) {
  ScriptedEndpoint ep(runtime, net, {}, true);
  Client c;
  Init(c, ep.URL(), false);
  std::unique_ptr<Sender> sender;
  // Initialize blocks this thread and returns only after it gathered the tracks, so sending has to
  // start from another thread, once the peer is connected.
  std::thread start([&] {
    ep.Peer().Connected()->WaitBlocking();
    sender = std::make_unique<Sender>(ep.Peer().OutboundTracks[0]);
  });
  ASSERT_EQ(ErrorOf(Run(c.Initialize())), "");
  // After the join `sender` can be used on this thread without a race.
  start.join();
  ASSERT_EQ(c.InboundTracks().size(), 1u);
  EXPECT_EQ(c.InboundTracks()[0]->Codec().MimeType, "video/VP8");
  common::testing::Collected<uint16_t> seqs;
  // Set before StartReading, so that no packet arrives without a receiver.
  c.InboundTracks()[0]->OnPacketRTP = [&](rivelka::rtp::Packet& p) { seqs.Add(p.SequenceNumber); };
  c.StartReading();
  EXPECT_GE(seqs.WaitFor(5).size(), 5u);
  sender.reset();
  ep.Peer().Close();
  EXPECT_EQ(WaitEnd(c), "peer connection closed");
  // The connection is already gone, but the session is still deleted, and its 200 makes Close
  // succeed.
  EXPECT_EQ(ErrorOf(Run(c.Close())), "");
}

}  // namespace
}  // namespace velm::protocols::whip
