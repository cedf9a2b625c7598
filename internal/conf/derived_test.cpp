/*
 * Checks the derived configurations and the questions about the hosted service, plus the Go Live
 * and edge URLs they depend on. Validated turns a short YAML text into a configuration with the
 * hosted features off unless the text turns them on; Account supplies an account whose values are
 * easy to spot in the results. Comparing pointers tells whether a derivation returned its argument
 * or a copy, and several tests look at the argument again afterwards to show that it wasn't
 * edited.
 */
#include "internal/conf/derived.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "internal/conf/golive.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/test_util.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace velm::conf {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ErrorOf;

// The defaults with every use of the hosted service switched off, so that
// a test turns on only what it looks at, and a YAML text read over them.
common::Status FromYAML(std::string_view yaml, Conf& c) {
  // The order matters: defaults, then the switches, then the text, so a line such as "tunnel: yes"
  // has the last word.
  c = Conf::WithDefaults();
  c.Tunnel = c.Edge = c.GoLive = c.Netlog = false;
  if (yaml.empty()) return common::Ok();
  return yamlwrapper::Unmarshal(yaml, c);
}

ConfPtr Validated(std::string_view yaml) {
  Conf c;
  // The function returns a value, so it can't use ASSERT; a bad text is recorded as a failure and
  // the test goes on.
  if (auto st = FromYAML(yaml, c); !st) ADD_FAILURE() << st.error().Message();
  // The tests need the validated form, whose resolved Paths already carry the Go Live
  // destinations.
  auto st = c.Validate(nullptr);
  EXPECT_EQ(ErrorOf(st), "");
  return std::make_shared<Conf>(std::move(c));
}

VELMSession Account() {
  VELMSession a;
  a.Org = "acme";
  a.Token = "tok";
  a.Host = "acme.example";
  // The Go Live ports below are this base plus the offsets 15 and 16 of "golive-api" and
  // "golive-srt".
  a.PortBase = 20000;
  a.GoLive = true;
  a.GoLiveAPIPort = 20015;
  a.GoLiveSRTPort = 20016;
  a.GoLivePass = "glpass";
  a.GoLiveFingerprint = "fp";
  return a;
}

std::vector<std::string> Dests(const Conf& c, std::string_view path) {
  std::vector<std::string> out;
  // The path must exist, as the result of find isn't checked.
  for (const ForwardDest& d : c.Paths.find(path)->second.Forward) out.push_back(d.Dest);
  return out;
}

const std::string kHost(ServiceHost());

TEST(Derived, UsesVELM) {
  const std::string host = "'" + kHost + "'";
  struct Case {
    std::string yaml;
    bool uses;
  };
  // For the tunnel, the edge, Go Live and the journal, the switch alone gives true because the
  // default address is that of the service; naming another address gives false.
  const Case cases[] = {
      {"", false},
      {"tunnel: yes\n", true},
      {"tunnel: yes\ntunnelServerAddress: t.example\n", false},
      {"edge: yes\n", true},
      {"edge: yes\nedgeAddress: e.example\nedgePass: p\n", false},
      {"goLive: yes\n", true},
      {"goLive: yes\ngoLiveAddress: g.example\ngoLivePass: p\n", false},
      {"netlog: yes\n", true},
      {"netlog: yes\nnetlogURL: https://n.example/netlog/\n", false},
      {"cluster: main\n", true},  // edgeAddress is the service host, edge off
      {"cluster: none\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Conf conf;
    // Not validated, since UsesVELM reads the plain settings.
    ASSERT_TRUE(FromYAML(c.yaml, conf));
    EXPECT_EQ(UsesVELM(conf), c.uses);
  }
}

TEST(Derived, NothingOfTheServiceGivesTheSameRecord) {
  ConfPtr c = Validated("paths:\n  cam:\n");
  const VELMSession a = Account();
  // ConfPtr is a shared_ptr, so EXPECT_EQ compares addresses: an equal copy would fail.
  EXPECT_EQ(WithVELM(c, nullptr), c);
  EXPECT_EQ(WithVELM(c, &a), c);
  EXPECT_EQ(WithGoLiveSource(c, "cam"), c);
  EXPECT_EQ(WithCaptionsBurnIn(c, true), c);
  EXPECT_EQ(WithVELMHub(c, nullptr), c);
  EXPECT_EQ(WithVELMView(c, nullptr), c);
  // With an account, WithVELMHub looks only at the edge address, so it takes a foreign one to get
  // the argument back.
  ConfPtr own_edge = Validated("edgeAddress: e.example\n");
  EXPECT_EQ(WithVELMHub(own_edge, &a), own_edge);
}

TEST(Derived, WaitingForTheAccount) {
  ConfPtr c = Validated(
      "edge: yes\ngoLive: yes\ngoLiveSource: cam\n"
      "paths:\n  cam:\n    forward: [{dest: 'rtmp://127.0.0.1/x'}]\n");
  // One destination comes from the text, the other is the Go Live program.
  ASSERT_EQ(Dests(*c, "cam").size(), 2u);
  ConfPtr d = WithVELM(c, nullptr);
  ASSERT_NE(d, c);
  EXPECT_FALSE(d->Edge);
  EXPECT_FALSE(d->GoLive);
  EXPECT_EQ(Dests(*d, "cam"), std::vector<std::string>{"rtmp://127.0.0.1/x"});
  EXPECT_TRUE(c->Edge);  // the argument is untouched
  EXPECT_TRUE(c->GoLive);
  EXPECT_EQ(Dests(*c, "cam").size(), 2u);
}

TEST(Derived, AccountCompletesTunnelEdgeAndGoLive) {
  // The token, API port and fingerprint get values that the account must replace, and edgecam
  // starts with sourceOnDemand on so that the check below can tell it was switched off.
  ConfPtr file = Validated(
      "tunnel: yes\ntunnelToken: old\nwebrtcLocalUDPAddress: ':8189'\n"
      "edge: yes\nedgeAPIPort: 1\nedgeFingerprint: x\n"
      "goLive: yes\ngoLiveSource: cam\ngoLiveBuffer: 0s\ngoLiveLatency: 200ms\n"
      "paths:\n  cam:\n  edgecam:\n    edge: yes\n    sourceOnDemand: yes\n");
  const VELMSession a = Account();
  for (int run = 0; run < 2; ++run) {  // each run starts from the file configuration
    ConfPtr c = WithVELM(file, &a);
    ASSERT_TRUE(c->VELM);
    EXPECT_EQ(c->TunnelToken, "");
    // Port base 20000 plus 6 for "webrtc-udp"; the empty host is kept.
    EXPECT_EQ(c->WebRTCLocalUDPAddress, ":20006");
    EXPECT_EQ(std::count(c->WebRTCAdditionalHosts.begin(), c->WebRTCAdditionalHosts.end(), kHost), 1);
    EXPECT_EQ(c->EdgePass, "tok");
    EXPECT_EQ(c->EdgeAPIPort, 443);
    EXPECT_EQ(c->EdgeFingerprint, "");
    EXPECT_EQ(c->EdgeSRTPort, 9890);
    EXPECT_EQ(c->EdgeRTMPPort, 9935);
    const Path& edge = c->Paths.find("edgecam")->second;
    // Decoded, the stream id is read:org/acme/edgecam:central:tok, so the path is asked for under
    // the account's organisation and with its token.
    EXPECT_EQ(edge.Source, "srt://" + kHost + ":9890?latency=400&streamid=read%3Aorg%2Facme%2Fedgecam%3Acentral%3Atok");
    EXPECT_FALSE(edge.SourceOnDemand);
    EXPECT_EQ(c->GoLivePass, "glpass");
    EXPECT_EQ(c->GoLiveSRTPort, 20016);
    EXPECT_EQ(c->GoLiveAPIPort, 20015);
    EXPECT_EQ(c->GoLiveFingerprint, "fp");
    // Comparing the whole list shows that the destination built from the file's settings was
    // replaced, not joined by a second one.
    EXPECT_EQ(Dests(*c, "cam"), std::vector<std::string>{"srt://" + kHost +
                                                         ":20016?latency=200&streamid=publish%3Alive%2Fprogram%3A"
                                                         "central%3Aglpass"});
  }
  EXPECT_EQ(file->TunnelToken, "old");

  // An account without Go Live switches the feature off, and no path may keep a destination to it.
  VELMSession no_golive = a;
  no_golive.GoLive = false;
  ConfPtr c = WithVELM(file, &no_golive);
  EXPECT_FALSE(c->GoLive);
  for (const auto& [name, p] : c->Paths) EXPECT_TRUE(p.Forward.empty()) << name;
}

TEST(Derived, LocalUDPAddressForms) {
  const VELMSession a = Account();
  struct Case {
    const char* address;
    const char* want;
  };
  // The single quotes belong to the YAML text: unquoted, a leading [ would start a list. The
  // bracketed row goes through both the split and the join, which must drop and restore the
  // brackets.
  const Case cases[] = {
      {"':8189'", ":20006"},
      {"'0.0.0.0:8189'", "0.0.0.0:20006"},
      {"'[::1]:8189'", "[::1]:20006"},
      {"'::1'", "::1"},  // no port: unchanged
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    ConfPtr c = WithVELM(Validated(std::string("tunnel: yes\nwebrtcLocalUDPAddress: ") + tc.address + "\n"), &a);
    EXPECT_EQ(c->WebRTCLocalUDPAddress, tc.want);
  }
}

TEST(Derived, AccountQuestions) {
  ConfPtr plain = Validated("tunnel: yes\nclusterName: main\n");
  const VELMSession a = Account();
  // A tunnel at the default address is enough for WithVELM to attach the account. The edge
  // questions then answer for the account too, as the edge address is also the service host and
  // Edge isn't looked at.
  ConfPtr c = WithVELM(plain, &a);
  struct Case {
    const char* name;
    std::function<std::string(const Conf&)> ask;
    std::string without;
    std::string with;
  };
  // "dashboard" has no offset, so it keeps 9990 in both columns; "moq-http3" gives 20000 + 9 =
  // 20009 and "golive-srt" 20000 + 16 = 20016.
  const Case cases[] = {
      {"EdgeName", [](const Conf& x) { return EdgeName(x, "cam"); }, "cam", "org/acme/cam"},
      {"EdgeCreds", [](const Conf& x) { return EdgeCreds(x); }, "", ":central:tok"},
      {"HubClusterName", [](const Conf& x) { return HubClusterName(x); }, "main", "acme_main"},
      {"TunnelPublicHost", [](const Conf& x) { return TunnelPublicHost(x); }, kHost, "acme.example"},
      {"TunnelRemotePort dashboard",
       [](const Conf& x) { return std::to_string(TunnelRemotePort(x, "dashboard", 9990)); }, "9990", "9990"},
      {"TunnelRemotePort moq-http3",
       [](const Conf& x) { return std::to_string(TunnelRemotePort(x, "moq-http3", 8892)); }, "8892", "20009"},
      {"TunnelRemotePort golive-srt",
       [](const Conf& x) { return std::to_string(TunnelRemotePort(x, "golive-srt", 1)); }, "1", "20016"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.ask(*plain), tc.without);
    EXPECT_EQ(tc.ask(*c), tc.with);
  }
  // The 18 names use 17 offsets, 0 to 16, because "moq" and "moq-http3" have the same one. A new
  // service has to be counted here.
  EXPECT_EQ(VELMPortOffsets().size(), 18u);
  EXPECT_TRUE(VELMTunnel(*c));
  EXPECT_TRUE(VELMEdge(*c));
  EXPECT_FALSE(VELMTunnel(*plain));
}

TEST(Derived, HubAndDashboardViews) {
  // Edge is off here: for the edge values of both views the address alone decides.
  ConfPtr c = Validated("edgeSRTPort: 1000\nedgeAPIPort: 1001\nedgeFingerprint: f\n");
  const VELMSession a = Account();
  ConfPtr hub = WithVELMHub(c, &a);
  EXPECT_EQ(hub->EdgePass, "tok");
  EXPECT_EQ(hub->EdgeAPIPort, 443);
  EXPECT_EQ(hub->EdgeFingerprint, "");
  EXPECT_EQ(hub->EdgeSRTPort, 1000);  // unchanged for the hub
  ConfPtr view = WithVELMView(c, &a);
  EXPECT_EQ(view->EdgeSRTPort, 9890);
  EXPECT_EQ(view->EdgeRTMPPort, 9935);
  EXPECT_TRUE(view->VELM);
  EXPECT_EQ(WithVELMHub(c, nullptr), c);
}

TEST(Derived, GoLiveSource) {
  // cam and cam4k carry the two Go Live destinations, other is the valid target, and the regexp
  // entry is a name that must be refused. The server has its own address and password, so no
  // account is needed.
  ConfPtr c = Validated(
      "goLive: yes\ngoLiveAddress: g.example\ngoLivePass: pw\ngoLiveSource: cam\ngoLiveSource4K: cam4k\n"
      "paths:\n"
      "  cam:\n    forward: [{dest: 'rtmp://127.0.0.1/a'}]\n"
      "  cam4k:\n"
      "  other:\n    forward: [{dest: 'rtmp://127.0.0.1/b'}]\n"
      "  '~^re$':\n");
  const std::string program = GoLiveDest(*c, "live/program", "pw");
  EXPECT_EQ(WithGoLiveSource(c, ""), c);
  EXPECT_EQ(WithGoLiveSource(c, "cam"), c);
  EXPECT_EQ(WithGoLiveSource(c, "cam4k"), c);
  EXPECT_EQ(WithGoLiveSource(c, "missing"), c);
  EXPECT_EQ(WithGoLiveSource(c, "~^re$"), c);

  ConfPtr moved = WithGoLiveSource(c, "other");
  ASSERT_NE(moved, c);
  EXPECT_EQ(moved->GoLiveSource, "other");
  EXPECT_EQ(Dests(*moved, "cam"), std::vector<std::string>{"rtmp://127.0.0.1/a"});
  // The moved destination goes behind those the path already had.
  EXPECT_EQ(Dests(*moved, "other"), (std::vector<std::string>{"rtmp://127.0.0.1/b", program}));
  EXPECT_EQ(Dests(*moved, "cam4k"), std::vector<std::string>{GoLiveDest(*c, "live/program4k", "pw")});
  EXPECT_EQ(Dests(*c, "cam"), (std::vector<std::string>{"rtmp://127.0.0.1/a", program}));
}

TEST(Derived, CaptionsBurnIn) {
  // Recording is on in the path defaults, so the false Record of the new path shows that the
  // derivation overrides them.
  ConfPtr c = Validated(
      "goLive: yes\ngoLiveAddress: g.example\ngoLivePass: pw\ngoLiveSource: cam\n"
      "captions: yes\ncaptionsBurnIn: yes\npathDefaults:\n  record: yes\n"
      "paths:\n  cam:\n");
  ASSERT_TRUE(CaptionsBurnInOn(*c));
  const std::string program = GoLiveDest(*c, "live/program", "pw");

  ConfPtr added = WithCaptionsBurnIn(c, false);
  ASSERT_TRUE(added->Paths.contains("program-cc"));
  EXPECT_FALSE(added->Paths.find("program-cc")->second.Record);
  EXPECT_EQ(added->Paths.find("program-cc")->second.Name, "program-cc");
  EXPECT_FALSE(added->OptionalPaths->contains("program-cc"));
  EXPECT_EQ(Dests(*added, "cam"), std::vector<std::string>{program});
  EXPECT_TRUE(Dests(*added, "program-cc").empty());

  ConfPtr moved = WithCaptionsBurnIn(c, true);
  EXPECT_TRUE(Dests(*moved, "cam").empty());
  EXPECT_EQ(Dests(*moved, "program-cc"), std::vector<std::string>{program});
  EXPECT_FALSE(c->Paths.contains("program-cc"));

  // The same Go Live and captions settings plus goLiveHub, which turns the burn-in off.
  ConfPtr hub = Validated(
      "goLive: yes\ngoLiveAddress: g.example\ngoLivePass: pw\ngoLiveSource: cam\n"
      "captions: yes\ncaptionsBurnIn: yes\ngoLiveHub: yes\npaths:\n  cam:\n");
  EXPECT_FALSE(CaptionsBurnInOn(*hub));
  EXPECT_EQ(WithCaptionsBurnIn(hub, true), hub);
}

TEST(Derived, IsGoLiveDest) {
  ConfPtr c = Validated("goLive: yes\ngoLiveAddress: g.example\ngoLivePass: pw\n");
  ForwardDest program;
  program.Dest = GoLiveDest(*c, "live/program", "pw");
  ForwardDest uhd;
  uhd.Dest = GoLiveDest(*c, "live/program4k", "pw");
  ForwardDest other;
  // Same server and path but another password: it isn't recognised as a Go Live destination. This
  // is why WithVELM removes the old destinations by the old configuration.
  other.Dest = GoLiveDest(*c, "live/program", "other");
  EXPECT_TRUE(IsGoLiveDest(*c, program));
  EXPECT_TRUE(IsGoLiveDest(*c, uhd));
  EXPECT_FALSE(IsGoLiveDest(*c, other));
  Conf off = c->Clone();
  off.GoLive = false;
  EXPECT_FALSE(IsGoLiveDest(off, program));
}

// The exact URLs of the Go Live program and of the edge.
TEST(Derived, URLs) {
  Conf c = Conf::WithDefaults();
  c.GoLiveAddress = "g.example";
  c.GoLiveSRTPort = 9890;
  c.EdgeAddress = "e.example";
  c.EdgeSRTPort = 9000;
  c.EdgeLatency = milliseconds(400);
  struct Case {
    const char* name;
    std::function<void(Conf&)> set;
    std::function<std::string(const Conf&)> build;
    std::string want;
  };
  // The rows work on one Conf in order, so a change made by one stays for those after it.
  // Latencies are cut to whole milliseconds: 20500 microseconds gives 20. A buffer takes the place
  // of the latency, 5 s giving 5000 for Go Live and 2 s giving 2000 instead of 400 for the edge.
  const Case cases[] = {
      {"golive latency", [](Conf& x) { x.GoLiveBuffer = Duration(); x.GoLiveLatency = milliseconds(200); },
       [](const Conf& x) { return GoLiveDest(x, "live/program", "pw"); },
       "srt://g.example:9890?latency=200&streamid=publish%3Alive%2Fprogram%3Acentral%3Apw"},
      {"golive truncated latency", [](Conf& x) { x.GoLiveBuffer = Duration(); x.GoLiveLatency = microseconds(20500); },
       [](const Conf& x) { return GoLiveDest(x, "live/program4k", "pw"); },
       "srt://g.example:9890?latency=20&streamid=publish%3Alive%2Fprogram4k%3Acentral%3Apw"},
      {"golive buffer", [](Conf& x) { x.GoLiveBuffer = seconds(5); },
       [](const Conf& x) { return GoLiveDest(x, "live/program", "pw"); },
       "srt://g.example:9890?fc=131072&latency=5000&peeridletimeo=25000&streamid=publish%3Alive%2Fprogram%3Acentral%3Apw"},
      {"golive ipv6",
       [](Conf& x) {
         // Undoes the 5 s buffer left by the row before.
         x.GoLiveBuffer = Duration();
         x.GoLiveLatency = milliseconds(200);
         x.GoLiveAddress = "fd00::1";
       },
       [](const Conf& x) { return GoLiveDest(x, "live/program", "a b"); },
       "srt://[fd00::1]:9890?latency=200&streamid=publish%3Alive%2Fprogram%3Acentral%3Aa+b"},
      {"edge", [](Conf&) {}, [](const Conf& x) { return EdgeSource(x, "cam", "pw", Duration()); },
       "srt://e.example:9000?latency=400&streamid=read%3Acam%3Acentral%3Apw"},
      {"edge buffer", [](Conf&) {}, [](const Conf& x) { return EdgeSource(x, "cam", "pw", Duration(seconds(2))); },
       "srt://e.example:9000?latency=2000&streamid=read%3Acam%3Acentral%3Apw"},
      {"edge redacted", [](Conf&) {}, [](const Conf& x) { return EdgeSource(x, "a/b", "<redacted>", Duration()); },
       "srt://e.example:9000?latency=400&streamid=read%3Aa%2Fb%3Acentral%3A%3Credacted%3E"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.set(c);
    EXPECT_EQ(tc.build(c), tc.want);
  }
}

TEST(Derived, BuiltinGoLive) {
  struct Case {
    const char* name;
    BuiltinGoLiveValues builtin;
    bool hub;
    std::string pass;  // configured goLivePass
    bool golive;
    std::string address;
    int64_t api_port;
    int64_t srt_port;
  };
  // In "bad ports" the ports keep 9987 and 9890, the values Conf starts with: the text must be a
  // number from end to end, so "2x" isn't read as 2. With a user password the address and ports
  // are taken but Go Live stays off.
  const Case cases[] = {
      {"none", {}, false, "", false, "conf.example", 9987, 9890},
      {"no password", {"b.example", "1", "2", "", ""}, false, "", false, "conf.example", 9987, 9890},
      {"applied", {"b.example", "1", "2", "bp", "bf"}, false, "", true, "b.example", 1, 2},
      {"user password keeps goLive off", {"b.example", "1", "2", "bp", ""}, false, "mine", false, "b.example", 1, 2},
      {"bad ports", {"b.example", "x", "2x", "bp", ""}, false, "", true, "b.example", 9987, 9890},
      {"hub", {"b.example", "1", "2", "bp", ""}, true, "", false, "conf.example", 9987, 9890},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conf c = Conf::WithDefaults();
    c.GoLive = false;
    c.GoLiveHub = tc.hub;
    c.GoLivePass = tc.pass;
    // Differs from the built-in address, so a row that still reads conf.example shows that nothing
    // was applied.
    c.GoLiveAddress = "conf.example";
    ApplyBuiltinGoLive(c, tc.builtin);
    EXPECT_EQ(c.GoLive, tc.golive);
    EXPECT_EQ(c.GoLiveAddress, tc.address);
    EXPECT_EQ(c.GoLiveAPIPort, tc.api_port);
    EXPECT_EQ(c.GoLiveSRTPort, tc.srt_port);
  }
}

}  // namespace
}  // namespace velm::conf
