/*
 * Exercises the close and build rules as plain functions over configurations, with no core
 * running. The closing tests copy one configuration, change the copy and compare the units that
 * Closing reports. The build test sets switches and sizes directly and reads Wanted and the
 * derived values back.
 */
#include "internal/core/core_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velm::core::rules {
namespace {

// Switches RTSP and RTMP on explicitly, so the expected lists don't rest on the defaults of these
// two keys.
conf::Conf Defaults() {
  auto c = conf::Conf::WithDefaults();
  c.RTSP = true;
  c.RTMP = true;
  return c;
}

// Slots come first in the numbering, so an index below kSlotCount converts straight to a Slot. The
// last branch can only be the path manager, because kUnitCount ends right after it.
std::vector<std::string> Names(const Units& u) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kUnitCount; ++i) {
    if (!u.test(i)) continue;
    if (i < kSlotCount) {
      out.emplace_back(SlotName(static_cast<Slot>(i)));
    } else if (i == Index(Own::Logger)) {
      out.emplace_back("logger");
    } else if (i == Index(Own::AuthManager)) {
      out.emplace_back("auth");
    } else {
      out.emplace_back("path manager");
    }
  }
  return out;
}

TEST(CoreRules, WhatAReloadCloses) {
  const std::vector<std::string> servers_api_dashboard = {
      "RTSP server", "RTSPS server", "RTMP server", "RTMPS server", "HLS server", "WebRTC server", "SRT server",
      "MoQ server",  "API",          "dashboard"};
  // Takes both lists by value, so the shared server list stays intact for the next case. Order is
  // irrelevant here: both sides are sorted before the comparison.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.begin(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::function<void(conf::Conf&)> change;
    std::vector<std::string> closed;
  };
  const std::vector<Case> cases = {
      {"internal users only", [](conf::Conf& c) { c.AuthInternalUsers.clear(); }, {}},
      {"read timeout",
       [](conf::Conf& c) { c.ReadTimeout = std::chrono::seconds(3); },
       with(servers_api_dashboard, {"metrics", "pprof", "playback server"})},
      {"log level",
       [](conf::Conf& c) { c.LogLevel = conf::LogLevel::Debug; },
       with(servers_api_dashboard, {"metrics", "pprof", "record cleaner", "playback server"})},
      {"rtsp encryption",
       [](conf::Conf& c) { c.RTSPEncryption = "optional"; },
       with(servers_api_dashboard, {})},
      {"same rtsp read buffer",
       [](conf::Conf& c) { c.RTSPUDPReadBufferSize = std::nullopt; },
       {}},
      // The control API holds every server: it is rebuilt with the one that closes.
      {"srtp address", [](conf::Conf& c) { c.SRTPAddress = ":9004"; }, {"RTSPS server", "API"}},
      {"go live hub off", [](conf::Conf& c) { c.GoLiveHub = false; }, {"Go Live hub", "API"}},
      {"go live hub web", [](conf::Conf& c) { c.GoLiveHubWeb = "127.0.0.1:1"; }, {}},
      {"webrtc via tunnel",
       [](conf::Conf& c) { c.TunnelServices.push_back("webrtc"); },
       {"WebRTC server", "API", "tunnel"}},
  };
  for (const auto& tc : cases) {
    auto a = Defaults();
    // The hub and the tunnel start switched on and the service list empty, so that switching the
    // hub off or adding "webrtc" is a real difference.
    a.GoLiveHub = true;
    a.Tunnel = true;
    a.TunnelServices.clear();
    auto b = a.Clone();
    tc.change(b);
    auto closed = Names(Closing(a, b));
    // The core's own units are named after the slots.
    std::erase_if(closed, [](const std::string& n) { return n == "logger" || n == "auth" || n == "path manager"; });
    auto want = tc.closed;
    std::sort(want.begin(), want.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, want) << tc.name;
  }
}

// Covers the units that the table above filters out: a new read timeout reaches authentication and
// the path manager, but not the logger.
TEST(CoreRules, OwnComponentsClose) {
  auto a = Defaults();
  auto b = a.Clone();
  b.ReadTimeout = std::chrono::seconds(3);
  auto u = Closing(a, b);
  EXPECT_TRUE(u.test(Index(Own::AuthManager)));
  EXPECT_TRUE(u.test(Index(Own::PathManager)));
  EXPECT_FALSE(u.test(Index(Own::Logger)));
  EXPECT_FALSE(u.test(Index(Slot::Updater)));
  EXPECT_FALSE(u.test(Index(Slot::SoundManager)));
}

TEST(CoreRules, WhatIsBuilt) {
  struct Case {
    const char* encryption;
    bool plain, encrypted;
    int rtp_max;
  };
  // With a UDP payload of 1472, the 12-byte RTP header leaves 1460. Where encryption is possible,
  // the 10-byte SRTP tag leaves 1450, for "optional" as well as "strict".
  for (const Case& tc : {Case{"no", true, false, 1460}, Case{"optional", true, true, 1450},
                         Case{"strict", false, true, 1450}}) {
    auto c = Defaults();
    c.RTSPEncryption = tc.encryption;
    c.UDPMaxPayloadSize = 1472;
    EXPECT_EQ(Wanted(Slot::RTSP, c), tc.plain) << tc.encryption;
    EXPECT_EQ(Wanted(Slot::RTSPS, c), tc.encrypted) << tc.encryption;
    EXPECT_EQ(RTPMaxPayloadSize(c), tc.rtp_max) << tc.encryption;
  }

  auto c = Defaults();
  EXPECT_FALSE(Wanted(Slot::RecordCleaner, c));
  // One resolved path with a nonzero delete age is enough to ask for the cleaner.
  conf::Path p = conf::Path::WithDefaults();
  p.RecordDeleteAfter = std::chrono::hours(24);
  c.Paths.emplace("cam", p);
  EXPECT_TRUE(Wanted(Slot::RecordCleaner, c));

  c.Tunnel = true;
  c.TunnelServerAddress = "relay.example";
  c.WebRTCAdditionalHosts = {"a"};
  // A running tunnel alone adds no host. The relay's host appears once "webrtc" is among the
  // services, after the configured hosts.
  c.TunnelServices = {"rtsp"};
  EXPECT_EQ(WebRTCAdditionalHosts(c), (std::vector<std::string>{"a"}));
  c.TunnelServices.push_back("webrtc");
  EXPECT_EQ(WebRTCAdditionalHosts(c), (std::vector<std::string>{"a", "relay.example"}));
}

}  // namespace
}  // namespace velm::core::rules
