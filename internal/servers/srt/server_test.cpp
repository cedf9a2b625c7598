#include "internal/servers/srt/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/test_util.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/externalcmd/cmd.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/servers/srt/conn.hpp"
#include "internal/servers/srt/factory.hpp"
#include "internal/conf/conf.hpp"

namespace velm::servers::srt {
namespace {

namespace psrt = protocols::srt;
using common::testing::ErrorOf;

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::RunBlocking(rt, std::move(task));
}

class Lines final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

conf::PathMap Paths() {
  conf::PathMap m;
  for (const char* name : {"cam", "sec"}) {
    conf::Path p = conf::Path::WithDefaults();
    p.Name = name;
    m.emplace(name, std::move(p));
  }
  m.at("sec").SRTPublishPassphrase = "publishsecret";
  return m;
}

// A path manager and the server on a loopback port of the system's choice.
class Fixture {
 public:
  Fixture() {
    pm.PathConfs = Paths();
    pm.Parent = &log;
    pm.Runtime = &rt;
    pm.Initialize();
    s.Address = "127.0.0.1:0";
    s.ReadTimeout = std::chrono::seconds(5);
    s.PathConfs = std::make_shared<const conf::PathMap>(Paths());
    s.ExternalCmdPool = &pool;
    s.PathManager = &pm;
    s.Parent = &log;
    s.Runtime = &rt;
  }
  ~Fixture() {
    s.Close();
    pm.Close();
    pool.Close();
  }
  common::Result<std::unique_ptr<psrt::Conn>> Dial(const std::string& stream_id, const std::string& passphrase = "") {
    psrt::Config c;
    c.StreamId = stream_id;
    c.Passphrase = passphrase;
    psrt::Dialer d;
    return d.Dial(common::Sprintf("127.0.0.1:%d", s.Port()), c);
  }

  common::Runtime rt{2};
  Lines log;
  externalcmd::Pool pool{rt};
  core::PathManager pm;
  Server s;
};

TEST(SRTServer, CheckPassphrase) {
  struct Case {
    const char* accepted_with;
    const char* passphrase;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"somesecret1", "", ""},  // the path asks for none: whatever the caller did
      {"", "somesecret1", "passphrase not provided by client"},
      {"othersecret", "somesecret1", "invalid passphrase"},
      {"somesecret1", "somesecret1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(srtCheckPassphrase(c.accepted_with, c.passphrase)), c.want);
}

// The payload size follows udpMaxPayloadSize in whole MPEG-TS packets; sizes
// that libsrt cannot take keep the server from starting.
TEST(SRTServer, PayloadSizes) {
  const std::pair<int, bool> cases[] = {{1452, true}, {1500, true}, {204, true}, {1520, false}, {203, false}};
  for (const auto& [size, ok] : cases) {
    Fixture f;
    f.s.UDPMaxPayloadSize = size;
    auto st = f.s.Initialize();
    EXPECT_EQ(static_cast<bool>(st), ok) << size;
    if (!ok) {
      EXPECT_NE(ErrorOf(st).find("listen: invalid config: config: PayloadSize"), std::string::npos) << ErrorOf(st);
    }
  }
}

TEST(SRTServer, RequestsListKickAndClose) {
  Fixture f;
  ASSERT_TRUE(f.s.Initialize());
  EXPECT_TRUE(f.log.Has("[SRT] started with listener on 127.0.0.1:0 (UDP/SRT)"));
  auto empty = Sync(f.rt, f.s.APIConnsList());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Items.empty());
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsKick(common::UUID::New()))), "connection not found");
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsGet(common::UUID::New()))), "connection not found");

  // Refused in the handshake: a stream id that does not parse, and a
  // publisher without the path's passphrase (refused by libsrt itself, with
  // its reason "unsecure") or with a wrong one.
  const std::pair<const char*, const char*> refused[] = {
      {"bogus", "(reason 1002)"},
      {"publish:sec", "(reason 11)"},
      {"publish:sec:u:s3cr3tpass", "(reason 11)"},
  };
  for (const auto& [sid, want] : refused) {
    auto c = f.Dial(sid);
    ASSERT_FALSE(c) << sid;
    EXPECT_NE(ErrorOf(c).find(want), std::string::npos) << sid << ": " << ErrorOf(c);
  }
  EXPECT_FALSE(f.Dial("publish:sec", "wrongsecret"));
  EXPECT_TRUE(f.log.Has("closed: invalid stream ID 'bogus'"));

  // A reader of a path without a stream is accepted, then closed at once
  // (so quickly that the caller's dial may see the end already).
  std::vector<uint8_t> buf(1500);
  if (auto reader = f.Dial("read:cam"); reader) {
    EXPECT_FALSE((*reader)->Read(buf));
  } else {
    std::cerr << ErrorOf(reader) << "\n";
  }
  EXPECT_TRUE(common::testing::Eventually([&] { return f.log.Has("closed: no stream is available on path 'cam'"); }));

  // A publisher that sends nothing yet is listed as idle, without
  // statistics; it goes with a kick.
  auto pub = f.Dial("publish:sec:u:somepass", "publishsecret");
  ASSERT_TRUE(pub) << ErrorOf(pub);
  common::Result<defs::APISRTConnList> list = common::Fail("not yet");
  common::testing::Eventually([&] {
    list = Sync(f.rt, f.s.APIConnsList());
    return list && list->Items.size() == 1;
  });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 1U);
  const auto& item = list->Items[0];
  EXPECT_EQ(item.State, "idle");
  EXPECT_EQ(item.Path, "");
  EXPECT_EQ(item.User, "");
  EXPECT_EQ(item.Stats.BytesReceived, 0U);
  EXPECT_EQ(item.RemoteAddr, (*pub)->LocalAddr().String());
  auto got = Sync(f.rt, f.s.APIConnsGet(item.ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, item.ID);
  EXPECT_TRUE(Sync(f.rt, f.s.APIConnsKick(item.ID)));
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsKick(item.ID))), "connection not found");
  EXPECT_FALSE((*pub)->Read(buf));

  f.s.Close();
  EXPECT_TRUE(f.log.Has("closed: terminated"));
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsList())), "terminated");
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsGet(item.ID))), "terminated");
  EXPECT_EQ(ErrorOf(Sync(f.rt, f.s.APIConnsKick(item.ID))), "terminated");
}

// The core's slot builds the server from the global settings; a listener
// that cannot start stops the build with its error.
TEST(SRTServer, Factory) {
  Fixture f;
  auto c = std::make_shared<conf::Conf>();
  c->SRTAddress = "127.0.0.1:0";
  c->ReadTimeout = std::chrono::seconds(10);
  c->WriteTimeout = std::chrono::seconds(10);
  c->UDPMaxPayloadSize = 1452;
  c->Paths = Paths();
  core::Services services;
  services.Runtime = &f.rt;
  services.Conf = c;
  services.Parent = &f.log;
  services.ExternalCmdPool = &f.pool;
  services.PathManager = &f.pm;
  auto built = NewServerFactory()(services);
  ASSERT_TRUE(built) << ErrorOf(built);
  (*built)->ReloadPathConfs(c);
  (*built)->Close();
  EXPECT_TRUE(f.log.Has("[SRT] closing"));

  c->UDPMaxPayloadSize = 100;
  EXPECT_NE(ErrorOf(NewServerFactory()(services)).find("listen: invalid config"), std::string::npos);
}

}  // namespace
}  // namespace velm::servers::srt
