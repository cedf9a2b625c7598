#include "internal/staticsources/rtp/source.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_util.hpp"
#include "tests/support/free_port.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::staticsources::rtp {
namespace {

using namespace std::chrono_literals;

// Lines as they come, for the test thread to wait on.
class Lines {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // The first line that begins with `prefix`, waiting (generously) for it;
  // "" when none came.
  std::string WaitFor(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Now() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// An H.264 medium of payload type 96 and a G.711 medium of payload type 0.
constexpr std::string_view kSDP =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=feed\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "m=audio 5006 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

std::shared_ptr<rivelka::description::Session> Description() {
  rivelka::sdp::SessionDescription sd;
  EXPECT_TRUE(sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(kSDP.data()), kSDP.size())));
  auto s = std::make_shared<rivelka::description::Session>();
  EXPECT_TRUE(s->Unmarshal(sd));
  return s;
}

common::Bytes Packet(uint8_t pt, uint16_t seq, uint32_t ts, size_t payload = 160) {
  rivelka::rtp::Packet p;
  p.Version = 2;
  p.PayloadType = pt;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.SSRC = 0x1234;
  common::Bytes body(payload, 0xFF);
  p.Payload = common::SharedBytes(std::move(body));
  auto b = p.Marshal();
  EXPECT_TRUE(b);
  return *b;
}

TEST(RTPSource, PacketHandler) {
  struct Step {
    uint8_t pt;
    uint16_t seq;
    uint64_t lost;
    size_t units;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"in order", {{0, 100, 0, 1}, {0, 101, 0, 1}, {0, 102, 0, 1}}},
      {"jump and late", {{0, 100, 0, 1}, {0, 105, 4, 1}, {0, 103, 0, 1}, {0, 106, 0, 1}}},
      {"repeated", {{0, 100, 0, 1}, {0, 100, 0, 1}, {0, 101, 0, 1}}},
      {"unknown payload type", {{97, 100, 0, 0}, {0, 7, 0, 1}, {97, 200, 0, 0}, {0, 8, 0, 1}}},
  };
  for (const auto& c : cases) {
    PacketHandler h(Description());
    for (const auto& s : c.steps) {
      auto pkt = PacketHandler::Parse(Packet(s.pt, s.seq, 160u * s.seq));
      ASSERT_TRUE(pkt) << c.name;
      auto out = h.Process(std::move(*pkt), std::chrono::steady_clock::now());
      EXPECT_EQ(out.Lost, s.lost) << c.name << " seq " << s.seq;
      ASSERT_EQ(out.Units.size(), s.units) << c.name << " seq " << s.seq;
      for (const auto& u : out.Units) {
        EXPECT_EQ(u.Media->Type, "audio");
        ASSERT_EQ(u.Unit.RTPPackets.size(), 1u);
        EXPECT_EQ(u.Unit.RTPPackets[0].SequenceNumber, s.seq);
        EXPECT_TRUE(u.Unit.NilPayload());
      }
    }
  }
}

TEST(RTPSource, Parse) {
  struct Case {
    std::string name;
    common::Bytes datagram;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"packet", Packet(0, 1, 0), ""},
      {"largest", Packet(0, 1, 0, MaxPacketSize - 12), ""},
      {"one byte too long", Packet(0, 1, 0, MaxPacketSize - 11),
       "RTP packet is too big to be read with UDP (1501 bytes, at most 1500)"},
      {"far too long", Packet(0, 1, 0, 4000), "RTP packet is too big to be read with UDP (4012 bytes, at most 1500)"},
      {"not RTP", common::Bytes{1, 2, 3}, "?"},
  };
  for (const auto& c : cases) {
    auto p = PacketHandler::Parse(c.datagram);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      if (c.error != "?") {
        EXPECT_EQ(p.error().Message(), c.error) << c.name;
      }
    }
  }
}

// The path's side: records the requests.
class FakeParent final : public SourceParent {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { lines.Add(std::string(text)); }
  common::Result<defs::PathSourceStaticSetReadyRes> SetReady(defs::PathSourceStaticSetReadyReq req) override {
    std::string types;
    for (const auto& m : req.Desc->Medias) types += m->Type + ";";
    lines.Add("ready " + types + (req.UseRTPPackets ? " rtp" : "") + (req.ReplaceNTP ? " replace" : ""));
    return defs::PathSourceStaticSetReadyRes{nullptr};
  }
  void SetNotReady() override { lines.Add("not ready"); }
  Lines lines;
};

void SendUDP(int port, const common::Bytes& b) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(b.size()));
  close(fd);
}

struct Running {
  common::Runtime rt{2};
  FakeParent parent;
  Source source;
  std::shared_ptr<common::Signal> ctx = std::make_shared<common::Signal>();
  std::future<common::Status> result;

  explicit Running(const std::string& url, std::string sdp = std::string(kSDP),
                   std::chrono::steady_clock::duration timeout = 30s) {
    source.Parent = &parent;
    source.Runtime = &rt;
    source.ReadTimeout = timeout;
    auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
    conf->RTPSDP = std::move(sdp);
    RunParams p{ctx, url, conf, nullptr};
    result = boost::asio::co_spawn(rt.MakeStrand(), source.Run(std::move(p)), boost::asio::use_future);
  }
};

// The run over UDP: ready with every medium at the first packet, whatever
// its payload type; a stray datagram afterwards and a datagram over 1500
// bytes are counted as decode errors; the end of the context ends the run
// with "terminated" and the path hears of it.
TEST(RTPSource, RunOverUDP) {
  const int port = testsupport::FreePort(SOCK_DGRAM);
  Running r("udp+rtp://127.0.0.1:" + std::to_string(port));
  ASSERT_NE(r.parent.lines.WaitFor("[RTP source] connecting"), "");
  // Until the socket is bound, datagrams are lost: send until the path is ready.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    uint16_t seq = 0;
    while (!stop) {
      SendUDP(port, Packet(97, seq++, 0));
      std::this_thread::sleep_for(5ms);  // paces the peer: a sender streams in real time
    }
  });
  EXPECT_EQ(r.parent.lines.WaitFor("ready "), "ready video;audio; rtp replace");
  stop = true;
  sender.join();
  // One at a time, so that each report holds one error.
  SendUDP(port, common::Bytes{1, 2, 3});
  EXPECT_NE(r.parent.lines.WaitFor("[RTP source] decode error: "), "");
  SendUDP(port, Packet(0, 1, 0, 3000));
  EXPECT_NE(r.parent.lines.WaitFor("[RTP source] decode error: RTP packet is too big to be read with UDP "
                                   "(3012 bytes, at most 1500)"),
            "");
  r.ctx->Set();
  auto st = r.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "terminated");
  EXPECT_EQ(r.parent.lines.Now().back(), "not ready");
}

// Runs that end before the path is ready.
TEST(RTPSource, FailedRuns) {
  const int port = testsupport::FreePort(SOCK_DGRAM);
  {
    // A first datagram that is not RTP.
    Running r("udp+rtp://127.0.0.1:" + std::to_string(port));
    ASSERT_NE(r.parent.lines.WaitFor("[RTP source] connecting"), "");
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      while (!stop) {
        SendUDP(port, common::Bytes{0x47, 0x00});
        std::this_thread::sleep_for(5ms);  // paces the peer: a sender streams in real time
      }
    });
    auto st = r.result.get();
    stop = true;
    sender.join();
    EXPECT_FALSE(st);
    for (const auto& l : r.parent.lines.Now()) EXPECT_NE(l.rfind("ready", 0), 0u) << l;
  }
  struct Case {
    std::string name;
    std::string url;
    std::string sdp;
    std::string error;
  };
  const Case cases[] = {
      {"empty description", "udp+rtp://127.0.0.1:1", "", ""},
      {"no unix path", "unix+rtp://", std::string(kSDP), "invalid unix path"},
      {"bad source", "udp+rtp://127.0.0.1:" + std::to_string(port) + "?source=nowhere", std::string(kSDP),
       "invalid source IP"},
      {"silence", "udp+rtp://127.0.0.1:" + std::to_string(port), std::string(kSDP), "i/o timeout"},
      {"no unix client", "unix+rtp://" + (std::filesystem::temp_directory_path() / "velm-rtp-test.sock").string(),
       std::string(kSDP), "deadline exceeded"},
  };
  for (const auto& c : cases) {
    Running r(c.url, c.sdp, 100ms);
    auto st = r.result.get();
    ASSERT_FALSE(st) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
    if (c.sdp.empty()) {
      EXPECT_EQ(r.parent.lines.Now().size(), 0u) << c.name;  // no socket was opened
    }
  }
}

// Over a Unix socket, one packet per write.
TEST(RTPSource, RunOverUnix) {
  const auto path = std::filesystem::temp_directory_path() / ("velm-rtp-" + std::to_string(getpid()) + ".sock");
  Running r("unix+rtp://" + path.string());
  ASSERT_NE(r.parent.lines.WaitFor("[RTP source] connecting"), "");
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
  ASSERT_TRUE(
      common::testing::Eventually([&] { return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0; }));
  auto p = Packet(0, 1, 0);
  ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  EXPECT_EQ(r.parent.lines.WaitFor("ready "), "ready video;audio; rtp replace");
  close(fd);
  auto st = r.result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "EOF");
  EXPECT_EQ(r.parent.lines.Now().back(), "not ready");
}

}  // namespace
}  // namespace velm::staticsources::rtp
