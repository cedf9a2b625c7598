#include "internal/servers/hls/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/server_test_util.hpp"

namespace velm::servers::hls {
namespace {

using namespace hlstest;  // NOLINT
using namespace std::chrono_literals;

TEST(Session, QueryAndHost) {
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"", ""},
      {"a=1", "a=1"},
      {"a=1&pass=x&b=2", "a=1&b=2"},
      {"jwt=abc", ""},
      {"token=t&user=u&pass", "user=u"},
      {"passport=1&x", "passport=1&x"},
  };
  for (const auto& [in, out] : queries) EXPECT_EQ(QueryWithoutSecrets(in), out) << in;
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:80", "::1"}, {"", ""}, {"host", ""}, {"::1", ""}};
  for (const auto& [in, out] : hosts) EXPECT_EQ(HostOf(in), out) << in;
}

SessionParams Viewer(std::string path, std::string query = "a=1&pass=secret") {
  return {.RemoteAddr = "127.0.0.1:5000", .PathName = std::move(path), .Query = std::move(query), .UserAgent = "ua"};
}

// A CDN session: one per path, reading the path as "hlsSession", ending at
// once with its muxer instance.
TEST(Session, CDN) {
  Fixture f({"cam"});
  f.server.AlwaysRemux = true;
  f.Start();
  auto pub = f.Publish("cam", stream::testing::Desc({{"video", H264()}}));
  ASSERT_TRUE(pub);
  auto s = f.server.findOrCreateCDNSession("cam");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(f.server.findOrCreateCDNSession("cam"), s);
  auto inst = Sync(f.rt, s->ready());
  ASSERT_TRUE(inst) << Err(inst);
  ASSERT_NE(*inst, nullptr);
  EXPECT_NE(f.log.WaitFor("[session " + s->uuid().String().substr(0, 8) + "] is reading from muxer 'cam'"), "");

  auto item = Sync(f.rt, f.server.APISessionsGet(s->uuid()));
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->IsCDN);
  EXPECT_EQ(item->RemoteAddr, "");
  EXPECT_EQ(item->Query, "");
  EXPECT_EQ(item->UserAgent, "");
  auto path = Sync(f.rt, f.pm.APIPathsGet("cam"));
  ASSERT_TRUE(path);
  ASSERT_EQ(path->Readers.size(), 1u);
  EXPECT_EQ(path->Readers[0], (defs::APIPathReader{.Type = "hlsSession", .ID = s->uuid().String()}));

  f.Unpublish(*pub);
  EXPECT_NE(f.log.WaitFor("closed: muxer instance closed"), "");
  EXPECT_TRUE(Eventually([&] {
    auto list = Sync(f.rt, f.server.APISessionsList());
    return list && list->Items.empty();
  }));
}

// A viewer session is found by its secret for its path and client IP only,
// shows its query without secrets, and ends 30 to 40 s after its last
// request; a kicked one ends at once.
TEST(Session, ViewerIdleAndKick) {
  common::ManualClock clock;
  Fixture f({"cam", "empty"}, &clock);
  f.server.AlwaysRemux = true;
  f.Start();
  auto pub = f.Publish("cam", stream::testing::Desc({{"video", H264()}}));
  ASSERT_TRUE(pub);

  auto s = f.server.createNonCDNSession(Viewer("cam"));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Sync(f.rt, s->ready()));
  EXPECT_NE(f.log.WaitFor("created by 127.0.0.1:5000"), "");
  EXPECT_EQ(*f.server.findNonCDNSession("cam", s->secret(), "127.0.0.1"), s);
  EXPECT_EQ(*f.server.findNonCDNSession("cam", s->secret(), "127.0.0.2"), nullptr);
  EXPECT_EQ(*f.server.findNonCDNSession("other", s->secret(), "127.0.0.1"), nullptr);
  EXPECT_EQ(*f.server.findNonCDNSession("cam", std::nullopt, "127.0.0.1"), nullptr);
  EXPECT_EQ(*f.server.findNonCDNSession("cam", s->uuid(), "127.0.0.1"), nullptr);
  auto item = Sync(f.rt, f.server.APISessionsGet(s->uuid()));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Query, "a=1");
  EXPECT_EQ(item->UserAgent, "ua");
  EXPECT_FALSE(item->IsCDN);

  // Idle: tested every 10 s, gone once more than 30 s passed.
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(clock.Advance(10s), 1u);
    ASSERT_EQ(clock.AwaitArmed(1), 1u) << i;
    EXPECT_EQ(f.log.Count("closed: inactive"), 0u);
  }
  ASSERT_EQ(clock.Advance(10s), 1u);
  EXPECT_NE(f.log.WaitFor("closed: inactive"), "");
  EXPECT_TRUE(Eventually([&] { return *f.server.findNonCDNSession("cam", s->secret(), "127.0.0.1") == nullptr; }));

  // Kick.
  auto k = f.server.createNonCDNSession(Viewer("cam"));
  ASSERT_TRUE(Sync(f.rt, k->ready()));
  ASSERT_TRUE(Sync(f.rt, f.server.APISessionsKick(k->uuid())));
  EXPECT_EQ(*f.server.findNonCDNSession("cam", k->secret(), "127.0.0.1"), nullptr);
  EXPECT_NE(f.log.WaitFor("closed: terminated"), "");
  EXPECT_EQ(Err(Sync(f.rt, f.server.APISessionsKick(k->uuid()))), "session not found");
  EXPECT_EQ(Err(Sync(f.rt, f.server.APISessionsGet(k->uuid()))), "session not found");

  // A path without stream: the set-up error reaches the request.
  auto e = f.server.createNonCDNSession(Viewer("empty"));
  EXPECT_EQ(Err(Sync(f.rt, e->ready())), "no stream is available on path 'empty'");
  f.Unpublish(*pub);
}

// When the muxer instance closes, a viewer session ends 30 s later.
TEST(Session, ViewerAfterInstanceEnd) {
  common::ManualClock clock;
  Fixture f({"cam"}, &clock);
  f.server.AlwaysRemux = true;
  f.Start();
  auto pub = f.Publish("cam", stream::testing::Desc({{"video", H264()}}));
  ASSERT_TRUE(pub);
  auto s = f.server.createNonCDNSession(Viewer("cam"));
  ASSERT_TRUE(Sync(f.rt, s->ready()));
  ASSERT_EQ(clock.AwaitArmed(1), 1u);
  f.Unpublish(*pub);
  EXPECT_NE(f.log.WaitFor("instance destroyed: terminated"), "");
  // Tests every 10 s; the end comes 30 s after the session saw the instance
  // close: the time moves only from then on.
  ASSERT_TRUE(Eventually([&] { return s->instanceClosed(); }));
  const auto start = clock.Now();
  while (f.log.Count("closed: ") == 0) {
    ASSERT_EQ(clock.AwaitArmed(1), 1u);
    ASSERT_EQ(clock.AdvanceTo(*clock.NextDeadline()), 1u);
    ASSERT_LE(clock.Now() - start, 40s);
    ASSERT_TRUE(Eventually([&] { return f.log.Count("closed: ") > 0 || clock.Armed() == 1; }));
  }
  EXPECT_GE(clock.Now() - start, 30s);
  EXPECT_NE(f.log.WaitFor("closed: muxer instance closed"), "");

  // Closing the server ends the sessions left.
  auto t = f.server.createNonCDNSession(Viewer("cam"));
  f.server.Close();
  f.closed = true;
  EXPECT_EQ(f.server.createNonCDNSession(Viewer("cam")), nullptr);
  EXPECT_EQ(f.server.findOrCreateCDNSession("cam"), nullptr);
  EXPECT_EQ(Err(f.server.findNonCDNSession("cam", t->secret(), "127.0.0.1")), "server is closing");
  EXPECT_EQ(Err(Sync(f.rt, f.server.APISessionsList())), "terminated");
}

}  // namespace
}  // namespace velm::servers::hls
