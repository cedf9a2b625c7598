#include "internal/protocols/webrtc/candidates.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "internal/protocols/webrtc/test_net.hpp"
#include "tests/support/log_lines.hpp"

namespace velm::protocols::webrtc {
namespace {

using common::testing::ErrorOf;

// A local description as the stack writes it: every candidate in the
// first section.
constexpr const char* kLocal =
    "v=0\r\n"
    "o=- 4215775240449105457 2 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=candidate:1 1 udp 2130706431 192.0.2.10 8189 typ host\r\n"
    "a=candidate:2 1 tcp 1671430143 192.0.2.10 8189 typ host tcptype passive\r\n"
    "a=candidate:3 1 udp 1694498815 203.0.113.1 8189 typ srflx raddr 192.0.2.10 rport 8189\r\n"
    "a=candidate:4 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0\r\n"
    "a=candidate:5 1 udp 2130706431 127.0.0.1 8189 typ host\r\n"
    "a=candidate:6 1 tcp 1671430143 127.0.0.1 9 typ host tcptype active\r\n"
    "a=end-of-candidates\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=candidate:7 1 udp 2130706431 192.0.2.10 8189 typ host\r\n";

// The attributes of the first section after the filter, candidates with
// their foundation replaced by "F".
std::vector<std::string> FirstSection(const CandidateFilter& f, std::string_view sdp = kLocal) {
  auto out = filterLocalDescription(f, sdp);
  EXPECT_EQ(ErrorOf(out), "");
  if (!out) return {};
  rivelka::sdp::SessionDescription sd;
  EXPECT_TRUE(sd.Unmarshal(common::AsBytes(*out)));
  std::vector<std::string> attrs;
  for (const auto& a : sd.MediaDescriptions.at(0).Attributes) {
    std::string v = a.Value;
    if (a.Key == "candidate") v = "F" + v.substr(v.find(' '));
    attrs.push_back(a.Key + (v.empty() ? "" : ":" + v));
  }
  return attrs;
}

std::vector<std::string> Candidates(const std::vector<std::string>& attrs) {
  std::vector<std::string> out;
  for (const auto& a : attrs) {
    if (a.rfind("candidate:", 0) == 0 || a == "end-of-candidates") out.push_back(a);
  }
  return out;
}

class Filter : public ::testing::Test {
 protected:
  void SetUp() override {
    net.Add("lo", {"127.0.0.1"});
    net.Add("eth0", {"192.0.2.10"});
    f.Net = &net;
    f.Log = &log;
  }
  testing::FixedNet net;
  testsupport::LogLines log;
  CandidateFilter f;
};

TEST_F(Filter, Removal) {
  struct Case {
    const char* name;
    std::function<void(CandidateFilter&)> set;
    std::vector<std::string> want;
  };
  const std::string srflx = "candidate:F 1 udp 1694498815 203.0.113.1 8189 typ srflx raddr 192.0.2.10 rport 8189";
  const std::string relay = "candidate:F 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0";
  const std::string udp_eth0 = "candidate:F 1 udp 2130706431 192.0.2.10 8189 typ host";
  const std::string tcp_eth0 = "candidate:F 1 tcp 1671430143 192.0.2.10 8189 typ host tcptype passive";
  const std::string udp_lo = "candidate:F 1 udp 2130706431 127.0.0.1 8189 typ host";
  const std::string tcp_lo = "candidate:F 1 tcp 1671430143 127.0.0.1 9 typ host tcptype active";
  const Case cases[] = {
      {"no interfaces: no host candidate at all",
       [](auto& c) { c.UDPMuxPort = 8189; },
       {srflx, relay, "end-of-candidates"}},
      {"every interface",
       [](auto& c) { c.UDPMuxPort = 8189, c.IPsFromInterfaces = true; },
       {udp_eth0, tcp_eth0, srflx, relay, udp_lo, tcp_lo, "end-of-candidates"}},
      {"random UDP ports",
       [](auto& c) { c.LocalRandomUDP = true, c.IPsFromInterfaces = true; },
       {udp_eth0, tcp_eth0, srflx, relay, udp_lo, tcp_lo, "end-of-candidates"}},
      {"one interface",
       [](auto& c) { c.UDPMuxPort = 8189, c.IPsFromInterfaces = true, c.IPsFromInterfacesList = {"eth0"}; },
       {udp_eth0, tcp_eth0, srflx, relay, "end-of-candidates"}},
      {"excluded",
       [](auto& c) { c.UDPMuxPort = 8189, c.IPsFromInterfaces = true, c.IPsFromInterfacesExcludeList = {"eth0"}; },
       {srflx, relay, udp_lo, tcp_lo, "end-of-candidates"}},
      {"listed and excluded",
       [](auto& c) {
         c.UDPMuxPort = 8189, c.IPsFromInterfaces = true, c.IPsFromInterfacesList = {"eth0"};
         c.IPsFromInterfacesExcludeList = {"eth0"};
       },
       {srflx, relay, "end-of-candidates"}},
      // UDP was gathered only to reach STUN and TURN servers.
      {"no UDP of its own",
       [](auto& c) { c.IPsFromInterfaces = true; },
       {tcp_eth0, srflx, relay, tcp_lo, "end-of-candidates"}},
  };
  for (const auto& c : cases) {
    CandidateFilter cf = f;
    c.set(cf);
    EXPECT_EQ(Candidates(FirstSection(cf)), c.want) << c.name;
  }
}

TEST_F(Filter, OtherSectionsAndLinesKept) {
  f.UDPMuxPort = 8189;
  auto out = filterLocalDescription(f, kLocal);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("a=candidate:7 1 udp 2130706431 192.0.2.10 8189 typ host\r\n"), std::string::npos);
  EXPECT_NE(out->find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_EQ(FirstSection(f).front(), "mid:0");
  EXPECT_EQ(FirstSection(f).back(), "rtpmap:96 VP8/90000");
}

TEST_F(Filter, AdditionalHosts) {
  f.UDPMuxPort = 8189;
  f.TCPMuxPort = 8189;
  f.AdditionalHosts = {"203.0.113.7"};
  auto out = filterLocalDescription(f, kLocal);
  ASSERT_TRUE(out);
  rivelka::sdp::SessionDescription sd;
  ASSERT_TRUE(sd.Unmarshal(common::AsBytes(*out)));
  const auto& attrs = sd.MediaDescriptions[0].Attributes;
  std::vector<std::string> added;
  std::vector<std::string> foundations;
  for (const auto& a : attrs) {
    if (a.Key != "candidate" || a.Value.find("203.0.113.7") == std::string::npos) continue;
    foundations.push_back(a.Value.substr(0, a.Value.find(' ')));
    added.push_back(a.Value.substr(a.Value.find(' ')));
  }
  EXPECT_EQ(added, (std::vector<std::string>{
                       " 1 udp 2130706431 203.0.113.7 8189 typ host",
                       " 2 udp 2130706431 203.0.113.7 8189 typ host",
                       " 1 tcp 1671430143 203.0.113.7 8189 typ host tcptype passive",
                       " 2 tcp 1671430143 203.0.113.7 8189 typ host tcptype passive",
                   }));
  ASSERT_EQ(foundations.size(), 4u);
  EXPECT_EQ(foundations[0], foundations[1]);
  EXPECT_EQ(foundations[2], foundations[3]);
  EXPECT_NE(foundations[0], foundations[2]);
  for (const auto& fd : foundations) EXPECT_EQ(fd.find_first_not_of("0123456789"), std::string::npos) << fd;
  EXPECT_EQ(Candidates(FirstSection(f)).back(), "end-of-candidates");
}

TEST_F(Filter, AdditionalHostsOrder) {
  f.UDPMuxPort = 8189;
  f.AdditionalHosts = {"198.51.100.1", "198.51.100.2", "example.test", "unknown.test"};
  f.Resolve = [](const std::string& host) -> common::Result<std::vector<std::string>> {
    if (host == "example.test") return std::vector<std::string>{"192.0.2.1", "2001:db8::1"};
    return common::Fail("lookup " + host + ": no such host");
  };
  // The candidates of a later address come before those of an earlier one,
  // all before the end of candidates.
  EXPECT_EQ(Candidates(FirstSection(f)),
            (std::vector<std::string>{
                "candidate:F 1 udp 1694498815 203.0.113.1 8189 typ srflx raddr 192.0.2.10 rport 8189",
                "candidate:F 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0",
                "candidate:F 1 udp 2130706431 2001:db8::1 8189 typ host",
                "candidate:F 2 udp 2130706431 2001:db8::1 8189 typ host",
                "candidate:F 1 udp 2130706431 192.0.2.1 8189 typ host",
                "candidate:F 2 udp 2130706431 192.0.2.1 8189 typ host",
                "candidate:F 1 udp 2130706431 198.51.100.2 8189 typ host",
                "candidate:F 2 udp 2130706431 198.51.100.2 8189 typ host",
                "candidate:F 1 udp 2130706431 198.51.100.1 8189 typ host",
                "candidate:F 2 udp 2130706431 198.51.100.1 8189 typ host",
                "end-of-candidates",
            }));
  EXPECT_EQ(log.Count("warn cannot resolve additional host \"unknown.test\", skipping it: lookup unknown.test: "
                      "no such host"),
            1);
}

TEST_F(Filter, AdditionalHostsWithoutEndOrMux) {
  const char* sdp = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n";
  f.AdditionalHosts = {"192.0.2.77"};
  EXPECT_EQ(FirstSection(f, sdp), (std::vector<std::string>{"mid:0"}));
  f.TCPMuxPort = 8443;
  EXPECT_EQ(FirstSection(f, sdp), (std::vector<std::string>{
                                      "mid:0",
                                      "candidate:F 1 tcp 1671430143 192.0.2.77 8443 typ host tcptype passive",
                                      "candidate:F 2 tcp 1671430143 192.0.2.77 8443 typ host tcptype passive",
                                  }));
}

TEST_F(Filter, Errors) {
  EXPECT_EQ(ErrorOf(filterLocalDescription(f, "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n")),
            "local description has no media sections");
  EXPECT_NE(ErrorOf(filterLocalDescription(f, "m=audio x\r\n")), "");
  // A line the stack never writes stays.
  const char* odd = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp\r\n";
  EXPECT_EQ(FirstSection(f, odd), (std::vector<std::string>{"candidate:F 1 udp"}));
}

TEST(CandidateLabel, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"1 1 udp 2130706431 192.168.1.10 8189 typ host", "host/udp/192.168.1.10/8189"},
      {"2 1 tcp 1671430143 2001:db8::1 8443 typ host tcptype passive", "host/tcp/2001:db8::1/8443"},
      {"3 1 udp 1694498815 203.0.113.1 50000 typ srflx raddr 0.0.0.0 rport 0", "srflx/udp/203.0.113.1/50000"},
      {"4 1 udp 1845501695 198.51.100.2 40000 typ prflx", "prflx/udp/198.51.100.2/40000"},
      {"5 1 udp 16777215 198.51.100.9 3478 typ relay raddr 0.0.0.0 rport 0", "relay/udp/198.51.100.9/3478"},
  };
  for (const auto& [text, want] : cases) {
    auto c = webrtclib::ice::ParseCandidate(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(candidateLabel(*c), want);
  }
}

}  // namespace
}  // namespace velm::protocols::webrtc
