#include "internal/dashboard/monitor.hpp"

#include <gtest/gtest.h>

#include "internal/conf/conf.hpp"
#include "internal/conf/derived.hpp"
#include "internal/conf/velm_session.hpp"
#include "internal/dashboard/loops_test_util.hpp"
#include "internal/dashboard/parent.hpp"
#include "internal/defs/path.hpp"
#include "internal/loghub/loghub.hpp"
#include "platform/ip_address.hpp"
#include "platform/network_interfaces.hpp"
#include "tests/support/http_stand_in.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::Eventually;

// The unit is chosen before the rounding: 999999 is below one million, so it stays in kbit/s and
// rounds to 1000 instead of turning into 1.0 Mbit/s.
TEST(Monitor, RateTexts) {
  const std::pair<double, std::string> cases[] = {
      {2500000, "2.5 Mbit/s"}, {1000000, "1.0 Mbit/s"}, {999999, "1000 kbit/s"},
      {800000, "800 kbit/s"},  {0, "0 kbit/s"},         {12345678, "12.3 Mbit/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(fmtRate(rate), text) << rate;
}

// One path as the list gives it.
struct p {
  std::string name;
  // True by default, so {"cam"} alone stands for an online path with both counters at 0.
  bool online = true;
  // A running total and not the amount of one tick; a rate comes from the difference between two
  // ticks.
  uint64_t bytes = 0;
  uint64_t framesErr = 0;
};

// A tick at `at` seconds after the start with this list; the events it
// must post as "<level> <text>".
struct tick {
  // Must not decrease within a scenario, since run takes the difference to the tick before as the
  // elapsed seconds.
  int at;
  std::vector<p> list;
  std::vector<std::string> events;
};

std::string levelWord(logger::Level l) {
  switch (l) {
    case logger::Level::Debug: return "debug";
    case logger::Level::Info: return "info";
    case logger::Level::Warn: return "warn";
    default: return "error";
  }
}

std::vector<std::string> texts(const std::vector<monitorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(levelWord(e.Level) + " " + e.Message);
  return out;
}

// Plays the ticks on a single monitor, so an event can depend on all ticks before it. A tick with
// an empty event list is a check too: it demands that nothing is posted.
void run(const std::string& name, const std::vector<tick>& ticks) {
  streamMonitor m;
  // A fixed start to which the offsets are added. No real time passes, so a gap of 59 or 60 s is
  // exact.
  const common::SteadyTime t0{std::chrono::hours(1000)};
  int last = 0;
  for (const auto& t : ticks) {
    std::vector<defs::APIPath> list;
    for (const auto& e : t.list) {
      defs::APIPath a;
      a.Name = e.name;
      a.Online = e.online;
      a.Available = e.online;
      a.InboundBytes = e.bytes;
      a.InboundFramesInError = e.framesErr;
      list.push_back(std::move(a));
    }
    // The second argument is the time since the previous tick, 0 on a first tick at 0 s. For ticks
    // at 2 and 62 it is 60.
    EXPECT_EQ(texts(m.Paths(t0 + std::chrono::seconds(t.at), t.at - last, list)), t.events)
        << name << " at " << t.at << " s";
    last = t.at;
  }
}

// 1 Mbit/s is 125000 bytes a second, 250000 bytes a 2-s tick.
constexpr uint64_t kTick1M = 250000;

TEST(Monitor, PathStates) {
  // The path is offline from the first tick on, so its offline time counts from there: 10 - 0
  // gives the 10 s in the text. The first tick itself posts nothing for an offline path.
  run("first online 10 s after the start reconnects",
      {{0, {{"cam", false}}, {}}, {10, {{"cam", true}}, {R"(warn stream "cam" reconnected after 10 s offline)"}}});
  // The limit between the two texts is 60 s offline: 62 - 2 = 60 already counts as a fresh start,
  // while 61 - 2 = 59 in the next scenario is still a reconnect.
  run("back after exactly 60 s is online", {{0, {{"cam"}}, {R"(info stream "cam" is online)"}},
                                            {2, {{"cam", false}}, {R"(warn stream "cam" went offline)"}},
                                            {62, {{"cam"}}, {R"(info stream "cam" is online)"}}});
  run("back after 59 s reconnects", {{0, {{"cam"}}, {R"(info stream "cam" is online)"}},
                                     {2, {{"cam", false}}, {R"(warn stream "cam" went offline)"}},
                                     {61, {{"cam"}}, {R"(warn stream "cam" reconnected after 59 s offline)"}}});
  // The gap from 2 to 6 s is only 4 s, yet the return posts "is online" and not "reconnected".
  // Removal therefore posts the offline event and forgets the path, including when it went away.
  run("removed while online, then added again", {{0, {{"cam"}, {"other", false}}, {R"(info stream "cam" is online)"}},
                                                 {2, {{"other", false}}, {R"(warn stream "cam" went offline)"}},
                                                 {4, {{"other", false}}, {}},
                                                 {6, {{"cam"}, {"other", false}}, {R"(info stream "cam" is online)"}}});
  // Covers coming online, going offline and being removed, for a name below call/ and for
  // multiview.
  run("the program's own paths never post",
      {{0, {{"call/desk"}, {"multiview"}}, {}}, {2, {{"call/desk", false}, {"multiview", false}}, {}}, {4, {}, {}}});
  run("removed while offline posts nothing", {{0, {{"cam", false}}, {}}, {2, {}, {}}});
}

TEST(Monitor, CorruptedFrames) {
  // The total of 3 is reported at 2 s. It then grows by 5 and by 7, and at 60 s only 58 s have
  // passed since that message, so the sum waits. At 62 s the minute is full and 15 - 3 = 12 is
  // posted.
  run("5 and then 7 more are one sum once a minute",
      {{0, {{"cam", true, 0, 0}}, {R"(info stream "cam" is online)"}},
       {2, {{"cam", true, 0, 3}}, {R"(warn stream "cam": 3 corrupted frames received)"}},
       {12, {{"cam", true, 0, 8}}, {}},
       {42, {{"cam", true, 0, 15}}, {}},
       {60, {{"cam", true, 0, 15}}, {}},
       {62, {{"cam", true, 0, 15}}, {R"(warn stream "cam": 12 corrupted frames received)"}}});
  // The 10 frames of the first tick are only the starting mark and are not reported. The fall to 2
  // sets the mark to 2, so the later 4 gives 4 - 2 = 2. No message was posted before, so there is
  // no minute to wait for.
  run("a counter that starts again moves the mark silently",
      {{0, {{"cam", true, 0, 10}}, {R"(info stream "cam" is online)"}},
       {2, {{"cam", true, 0, 2}}, {}},
       {4, {{"cam", true, 0, 4}}, {R"(warn stream "cam": 2 corrupted frames received)"}}});
  run("counted while offline too",
      {{0, {{"cam", false, 0, 0}}, {}},
       {2, {{"cam", false, 0, 1}}, {R"(warn stream "cam": 1 corrupted frames received)"}}});
}

// Ticks every 2 s from `from` to `to` (inclusive) at `rate` bit/s, from the
// byte counter `bytes` on; the events expected on the last one.
std::vector<tick> steady(int from, int to, double rate, uint64_t& bytes, std::vector<std::string> last = {}) {
  std::vector<tick> out;
  // Both ends must have the same parity. From 2 to 5 the ticks would be 2 and 4, t would never
  // equal to, and the events in last would be dropped from the check.
  for (int t = from; t <= to; t += 2) {
    // Bits per second over 8 and times the 2 s of a tick: 1e6 gives 250000 bytes. The counter is a
    // reference, so the next call goes on from where this one ended.
    bytes += static_cast<uint64_t>(rate / 8 * 2);
    out.push_back({t, {{"cam", true, bytes}}, t == to ? last : std::vector<std::string>{}});
  }
  return out;
}

std::vector<tick> concat(std::initializer_list<std::vector<tick>> parts) {
  std::vector<tick> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(Monitor, Bitrate) {
  {
    uint64_t b = 0;
    const std::vector<tick> first = {{0, {{"cam", true, 0}}, {R"(info stream "cam" is online)"}}};
    // The normal sample at 36 s ends the run of two lows, so the count begins again at 38 and the
    // event comes with the third low at 42. The text still names 1.0 Mbit/s, so low samples do not
    // pull the average down. Further lows up to 60 s post nothing, and 900 kbit/s is above 60 % of
    // the average, which ends the alert with an event.
    run("two low samples, a normal one, then three low ones",
        concat(
            {first, steady(2, 30, 1e6, b), steady(32, 34, 1e5, b), steady(36, 36, 1e6, b),
             steady(38, 42, 1e5, b, {R"(warn stream "cam": incoming bitrate dropped from 1.0 Mbit/s to 100 kbit/s)"}),
             steady(44, 60, 1e5, b),
             steady(62, 62, 9e5, b, {R"(info stream "cam": incoming bitrate recovered (900 kbit/s))"})}));
  }
  {
    uint64_t b = 0;
    const std::vector<tick> first = {{0, {{"cam", true, 0}}, {R"(info stream "cam" is online)"}}};
    // The 400 kbit/s sample is 40 % of the average, too high for a low and too low for a recovery
    // event. It does enter the average with a weight of one tenth: 0.9 * 1000 + 0.1 * 400 = 940,
    // the figure in the second drop text.
    run("a sample between 25 and 60 % ends the alert silently; a new drop needs three lows",
        concat(
            {first, steady(2, 30, 1e6, b), steady(32, 34, 1e5, b),
             steady(36, 36, 1e5, b, {R"(warn stream "cam": incoming bitrate dropped from 1.0 Mbit/s to 100 kbit/s)"}),
             steady(38, 38, 4e5, b), steady(40, 42, 1e5, b),
             steady(44, 44, 1e5, b,
                    {R"(warn stream "cam": incoming bitrate dropped from 940 kbit/s to 100 kbit/s)"})}));
  }
  {
    uint64_t b = 0;
    const std::vector<tick> first = {{0, {{"cam", true, 0}}, {R"(info stream "cam" is online)"}}};
    // The rate falls to 0 for 30 s, far more than three lows, and still nothing is posted because
    // the average before it was too small.
    run("an average of 300 kbit/s never drops", concat({first, steady(2, 30, 3e5, b), steady(32, 60, 0, b)}));
  }
  {
    uint64_t b = 0;
    const std::vector<tick> first = {{0, {{"cam", true, 0}}, {R"(info stream "cam" is online)"}}};
    // Five samples of 0 from 12 to 20 s would be enough lows later on, but within this first span
    // they raise no alert.
    run("the first 20 s only set the average", concat({first, steady(2, 10, 1e6, b), steady(12, 20, 0, b)}));
  }
  {
    // Starts well above 0, so the counter can fall: 15 ticks of 250000 bring it to 8750000 before
    // the last tick reports 1000.
    uint64_t b = 5000000;
    const std::vector<tick> first = {{0, {{"cam", true, b}}, {R"(info stream "cam" is online)"}}};
    // A publisher that started again: the counter goes back, no sample.
    run("a counter that goes back gives no sample",
        concat({first, steady(2, 30, 1e6, b), {{32, {{"cam", true, 1000}}, {}}}}));
  }
}

// Builds one proxy state. The expected texts say "rtsp 8554/tcp", so the prefix of the name must
// be gone from the event while port and type are taken from the fields set here.
TunnelProxyStatus proxy(std::string service, std::string phase, std::optional<bool> reachable = std::nullopt,
                        std::string error = "") {
  TunnelProxyStatus x;
  x.Name = "norix-" + service;
  x.Type = "tcp";
  x.LocalPort = service == "rtsp" ? 8554 : 1935;
  x.Phase = std::move(phase);
  // Has three states: unset, reachable and not reachable. Unset does not make a running proxy
  // count as down.
  x.Reachable = reachable;
  x.Error = std::move(error);
  return x;
}

TEST(Monitor, TunnelSteps) {
  struct step {
    bool enabled;
    std::vector<TunnelProxyStatus> proxies;
    std::vector<std::string> events;
  };
  struct scenario {
    std::string name;
    std::vector<step> steps;
  };
  // Steps post only on a change between up and down. The reason in brackets is the error text if
  // there is one, else the failed reachability, else the phase, as in "down (stopped)". A proxy's
  // first state posts nothing, and a disabled step clears what was known, so the step after it is
  // a first one again.
  const scenario scenarios[] = {
      {"connecting on the first enabled tick is remembered a tick later",
       {{true, {proxy("rtsp", "connecting")}, {}},
        {true, {proxy("rtsp", "running")}, {}},
        {true,
         {proxy("rtsp", "error", std::nullopt, "login failed")},
         {"error tunnel: rtsp 8554/tcp is down (login failed)"}},
        {true, {proxy("rtsp", "running")}, {"info tunnel: rtsp 8554/tcp is up"}}}},
      {"unreachable while running is down",
       {{true, {proxy("rtmp", "running")}, {}},
        {true,
         {proxy("rtmp", "running", false)},
         {"error tunnel: rtmp 1935/tcp is down (not reachable through the VPS)"}},
        {true, {proxy("rtmp", "running", true)}, {"info tunnel: rtmp 1935/tcp is up"}},
        {true, {proxy("rtmp", "stopped")}, {"error tunnel: rtmp 1935/tcp is down (stopped)"}}}},
      {"off and on again starts empty",
       {{true, {proxy("rtsp", "running")}, {}},
        {false, {}, {}},
        {true, {proxy("rtsp", "running")}, {}},
        {true, {proxy("rtsp", "running")}, {}}}},
      {"an error text wins over reachability",
       {{true, {proxy("rtsp", "running")}, {}},
        {true, {proxy("rtsp", "running", false, "gone")}, {"error tunnel: rtsp 8554/tcp is down (gone)"}}}},
  };
  for (const auto& sc : scenarios) {
    // A new monitor for each scenario, so no proxy state leaks from one into the next.
    streamMonitor m;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      TunnelStatus st;
      st.Enabled = sc.steps[i].enabled;
      st.Proxies = sc.steps[i].proxies;
      EXPECT_EQ(texts(m.Tunnel(st)), sc.steps[i].events) << sc.name << " step " << i;
    }
  }
}

// Checks which hub entries become events. From the server log only errors are taken, and not those
// marked [NDI]; the NDI and cluster hubs pass on the lower levels used here as well, the cluster's
// with a prefix.
TEST(Monitor, HubCopies) {
  loghub::Hub log, ndi, cluster;
  log.Add(logger::Level::Error, "[RTSP] listener failed");
  log.Add(logger::Level::Warn, "only a warning");
  log.Add(logger::Level::Error, "[NDI] runtime missing");
  ndi.Add(logger::Level::Warn, "NDI source lost");
  ndi.Add(logger::Level::Debug, "NDI detail");
  cluster.Add(logger::Level::Info, "node joined");
  cluster.Add(logger::Level::Error, "main lost");

  streamMonitor m;
  EXPECT_EQ(texts(m.ServerLog(log.Since(m.LogCursor()))), std::vector<std::string>{"error [RTSP] listener failed"});
  EXPECT_EQ(texts(m.NDI(ndi.Since(m.NDICursor()))),
            (std::vector<std::string>{"warn NDI source lost", "debug NDI detail"}));
  EXPECT_EQ(texts(m.Cluster(cluster.Since(m.ClusterCursor()))),
            (std::vector<std::string>{"info cluster: node joined", "error cluster: main lost"}));
  // Three entries were read although one became an event: the cursor also moves past those that
  // were skipped, so they are not looked at again.
  EXPECT_EQ(m.LogCursor(), 3u);
  // Only what is new is copied next time.
  EXPECT_TRUE(m.ServerLog(log.Since(m.LogCursor())).empty());
  log.Add(logger::Level::Error, "again");
  EXPECT_EQ(texts(m.ServerLog(log.Since(m.LogCursor()))), std::vector<std::string>{"error again"});

  const std::pair<std::string, logger::Level> levels[] = {{"warn", logger::Level::Warn},
                                                          {"debug", logger::Level::Debug},
                                                          {"error", logger::Level::Error},
                                                          {"info", logger::Level::Info},
                                                          {"notice", logger::Level::Info}};
  // A word that is no known level, such as "notice", falls back to info.
  for (const auto& [word, level] : levels) EXPECT_EQ(monitorLevel(word), level) << word;
}

TEST(PublicIP, Answers) {
  const std::string url = "https://ip.test/";
  // An accepted answer comes back in one normal form: white space around it removed, IPv6 in lower
  // case, and an IPv4 address mapped into IPv6 as plain IPv4. Comparing two answers as text relies
  // on this.
  const std::pair<std::string, std::string> good[] = {
      {"203.0.113.7", "203.0.113.7"},
      {" 203.0.113.7\r\n", "203.0.113.7"},
      {"2001:DB8::1\n", "2001:db8::1"},
      {"::ffff:198.51.100.2", "198.51.100.2"},
  };
  for (const auto& [body, ip] : good) {
    auto r = parsePublicIPAnswer(body, url);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(*r, ip);
  }
  // The whole trimmed body must be an address. One that is followed by other text or wrapped in
  // HTML is refused, and the error names the URL but not the body.
  for (const std::string body : {"hello", "", "203.0.113", "203.0.113.7 x", "<html>203.0.113.7</html>"}) {
    auto r = parsePublicIPAnswer(body, url);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "invalid answer from https://ip.test/");
  }
}

TEST(PublicIP, Events) {
  struct c {
    // An empty previous means that no address was detected before; an empty configured means that
    // no public address is set.
    std::string previous, ip, configured;
    std::vector<std::string> events;
  };
  const c cases[] = {
      {"", "203.0.113.7", "", {}},
      {"",
       "203.0.113.7",
       "198.51.100.1",
       {"warn the public IP of this server is 203.0.113.7, but the configured public address is 198.51.100.1"}},
      {"203.0.113.7", "203.0.113.7", "198.51.100.1", {}},
      {"", "203.0.113.7", "home.example.com", {}},
      {"", "203.0.113.7", "203.0.113.7", {}},
      {"203.0.113.7",
       "203.0.113.8",
       "198.51.100.1",
       {"error the public IP of this server changed from 203.0.113.7 to 203.0.113.8: encoders and viewers that use "
        "the home address must be updated"}},
  };
  for (const auto& x : cases) {
    EXPECT_EQ(texts(publicIPEvents(x.previous, x.ip, x.configured)), x.events) << x.previous << " " << x.ip;
  }
}

TEST(Network, LANAddresses) {
  auto iface = [](bool up, bool loopback, std::vector<std::string> ips) {
    platform::NetworkInterface i;
    i.Up = up;
    i.Loopback = loopback;
    // The same prefix length for every address, so the cases differ only by address and interface
    // flags.
    for (const auto& ip : ips) i.Addresses.push_back({platform::ParseIPAddress(ip), 24});
    return i;
  };
  const std::vector<platform::NetworkInterface> list = {
      iface(true, true, {"127.0.0.1", "10.9.9.9"}),
      iface(true, false, {"192.168.1.20", "fe80::1", "203.0.113.5", "::ffff:10.1.2.3"}),
      iface(false, false, {"10.0.0.1"}),
      iface(true, false, {"172.16.0.1", "172.31.255.255", "172.32.0.1", "172.15.0.1", "169.254.3.3"}),
  };
  EXPECT_EQ(lanIPsOf(list), (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "172.16.0.1", "172.31.255.255"}));
  EXPECT_TRUE(lanIPsOf({iface(true, false, {"203.0.113.5", "fe80::1", "169.254.1.1"})}).empty());
}

TEST(Network, PageAnswer) {
  conf::Conf c = conf::Conf::WithDefaults();
  c.Tunnel = false;
  c.PublicAddress = "";
  networkFacts f;
  f.detectedIP = "203.0.113.7";
  auto j = networkJSON(c, f);
  // With no configured public address the detected one is shown as home; further down, the
  // configured one wins over the same detection.
  EXPECT_EQ(j["home"], "203.0.113.7");
  EXPECT_EQ(j["vps"], "");
  EXPECT_EQ(j["vpsPorts"], defs::JSON::object());
  // Without addresses the list is null and not an empty array, whereas detectedAt and
  // externalPlayer are left out altogether.
  EXPECT_EQ(j["lan"], nullptr);
  EXPECT_FALSE(j.contains("detectedAt"));
  EXPECT_FALSE(j.contains("externalPlayer"));
  EXPECT_EQ(j["detectedAtValid"], false);
  EXPECT_EQ(j["endpoints"]["rtsp"]["port"], 8554);
  EXPECT_EQ(j["webrtcUDPPort"], 8189);
  EXPECT_EQ(j["webrtcTCPPort"], 0);

  c.Tunnel = true;
  c.TunnelServerAddress = "vps.example.net";
  c.PublicAddress = "home.example.com";
  // A port of 0 and an empty address both keep a service out of vpsPorts, so only rtsp, rtmp and
  // webrtc remain in the expected object.
  c.HLSAddress = ":0";
  c.SRTAddress = "";
  f.detectedAt = common::ParseRFC3339("2026-12-18T07:00:01.5Z").value();
  f.lan = {"192.168.1.20"};
  f.externalPlayer = "ffplay";
  j = networkJSON(c, f);
  EXPECT_EQ(j["home"], "home.example.com");
  EXPECT_EQ(j["vps"], "vps.example.net");
  EXPECT_EQ(j["vpsPorts"], (defs::JSON{{"rtsp", 8554}, {"rtmp", 1935}, {"webrtc", 8889}}));
  EXPECT_EQ(j["detectedAt"], "2026-12-18T07:00:01.5Z");
  EXPECT_EQ(j["detectedAtValid"], true);
  EXPECT_EQ(j["lan"], defs::JSON::array({"192.168.1.20"}));
  EXPECT_EQ(j["externalPlayer"], "ffplay");

  // A hosted session on the service host: its host and its ports.
  c.TunnelServerAddress = std::string(conf::ServiceHost());
  conf::VELMSession s;
  s.Host = "r7.example.org";
  s.PortBase = 40000;
  c.VELM = s;
  j = networkJSON(c, f);
  EXPECT_EQ(j["vps"], "r7.example.org");
  // A hosted port is the base plus the service's offset, not the local 8554, and the host above
  // comes from the session instead of the tunnel's server address.
  EXPECT_EQ(j["vpsPorts"]["rtsp"], 40000 + conf::VELMPortOffsets().at("rtsp"));
}

// The loops on a clock of their own, with a what-is-my-IP stand-in.
class MonitorLoops : public testing::LoopsTest {
 protected:
  common::ManualClock monitorClock_;
  std::mutex mu_;
  std::string answer_ = "203.0.113.7";
  // Declared after mu_ and answer_ and so destroyed before them, because its handler uses both.
  testsupport::HTTPStandIn ip_{[this](const testsupport::HTTPRequest&) {
    std::lock_guard lock(mu_);
    return testsupport::HTTPAnswer{200, answer_};
  }};

  void SetUp() override {
    LoopsTest::SetUp();
    // Set after the base class's SetUp and before a test calls Start, so the loops begin with this
    // clock and this URL.
    d_.MonitorTime = &monitorClock_;
    d_.PublicIPURL = ip_.URL() + "/ip";
  }
  void Answer(std::string a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // The monitor's ticker and the detection's pause both wait.
  void MonitorStep(std::chrono::nanoseconds step) {
    monitorClock_.Advance(step);
    // Two waiters again means that both loops have finished the work the step set off. Reading
    // events before that would race with them.
    ASSERT_GE(monitorClock_.AwaitArmed(2), 2u);
  }
  nlohmann::json Network() { return nlohmann::json::parse(Get("/api/network").body); }
};

TEST_F(MonitorLoops, DetectionAndEvents) {
  SetConf([](conf::Conf& c) {
    c.PublicAddress = "198.51.100.1";
    c.Tunnel = false;
  });
  paths_.list.Items = {testing::LivePath("cam", 1000)};
  Start();
  // Waiting for both loops here makes sure that the first detection is complete before its event
  // and its request are checked.
  ASSERT_GE(monitorClock_.AwaitArmed(2), 2u);
  // The first detection ran at once.
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"warn the public IP of this server is 203.0.113.7, but the "
                                                  "configured public address is 198.51.100.1"});
  auto j = Network();
  EXPECT_EQ(j["detectedIP"], "203.0.113.7");
  EXPECT_EQ(j["home"], "198.51.100.1");
  EXPECT_EQ(j["detectError"], "");
  EXPECT_TRUE(j.contains("detectedAt"));
  EXPECT_EQ(j["vps"], "");
  EXPECT_EQ(j["vpsPorts"], nlohmann::json::object());
  EXPECT_EQ(j["localClient"], true);
  EXPECT_EQ(ip_.Requests().size(), 1u);
  EXPECT_EQ(ip_.Requests()[0].Target, "/ip");

  // The monitor's first tick.
  MonitorStep(2s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{R"(info stream "cam" is online)"});

  // A failed detection keeps the address; the next success clears the error.
  Answer("hello");
  // Long enough for another detection; the request count of 2 proves that it ran, so the unchanged
  // address is not just an old answer.
  MonitorStep(5min);
  ASSERT_EQ(ip_.Requests().size(), 2u);
  j = Network();
  EXPECT_EQ(j["detectedIP"], "203.0.113.7");
  EXPECT_EQ(j["detectError"], "invalid answer from " + d_.PublicIPURL);
  Answer("203.0.113.9");
  MonitorStep(5min);
  j = Network();
  EXPECT_EQ(j["detectedIP"], "203.0.113.9");
  EXPECT_EQ(j["detectError"], "");
  const auto events = NewEvents();
  EXPECT_EQ(events.back(),
            "error the public IP of this server changed from 203.0.113.7 to 203.0.113.9: encoders "
            "and viewers that use the home address must be updated");
}

}  // namespace
}  // namespace velm::dashboard
