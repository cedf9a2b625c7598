/*
 * Builds the metrics component with the factory, checks that it carries the servers' registration
 * interfaces, and scrapes it over HTTP. Stub servers with empty lists are registered through those
 * interfaces and later cleared, and the body fetched with curl is checked at each stage.
 */
#include "internal/metrics/factory.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/auth_internal_user.hpp"
#include "internal/conf/conf.hpp"
#include "internal/metrics/metrics.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/servers/rtmp/server.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "internal/servers/srt/server.hpp"
#include "internal/servers/webrtc/server_metrics.hpp"
#include "tests/support/shell.hpp"

namespace velm::metrics {
namespace {

// Refuses every level, so Log returns before it formats anything.
class NoLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// Its lists succeed with no items, which makes a section write its zero rows; a scrape does not
// use the other calls.
class EmptyHLS final : public defs::APIHLSServer {
 public:
  defs::APIResult<defs::APIHLSMuxer> APIMuxersGet(std::string) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APIHLSMuxerList> APIMuxersList() override { co_return defs::APIHLSMuxerList{}; }
  defs::APIResult<defs::APIHLSSession> APISessionsGet(common::UUID) override { co_return common::Fail("not used"); }
  common::Task<common::Status> APISessionsKick(common::UUID) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APIHLSSessionList> APISessionsList() override { co_return defs::APIHLSSessionList{}; }
};

class EmptyRTMP final : public defs::APIRTMPServer {
 public:
  defs::APIResult<defs::APIRTMPConn> APIConnsGet(common::UUID) override { co_return common::Fail("not used"); }
  common::Task<common::Status> APIConnsKick(common::UUID) override { co_return common::Fail("not used"); }
  defs::APIResult<defs::APIRTMPConnList> APIConnsList() override { co_return defs::APIRTMPConnList{}; }
};

// A request that hangs ends after 20 seconds, so a stuck scrape cannot block the test for good.
std::string Get(const std::string& url) {
  return testsupport::CommandOutput("curl -s --max-time 20 '" + url + "'");
}

// The component the core builds is the registration of every server: each
// finds its own interface on it.
TEST(MetricsFactory, EveryServerFindsItsRegistration) {
  common::Runtime rt(2);
  NoLog log;
  auto c = std::make_shared<conf::Conf>();
  // Port 0 lets the system pick a free port; the test later asks ListenAddress for the real one.
  c->MetricsAddress = "127.0.0.1:0";
  c->ReadTimeout = conf::Duration(std::chrono::seconds(10));
  c->WriteTimeout = conf::Duration(std::chrono::seconds(10));
  auth::Manager am;
  am.Method = conf::AuthMethod("internal");
  am.InternalUsers = conf::DefaultAuthInternalUsers();
  core::Services s;
  s.Runtime = &rt;
  s.Conf = c;
  s.AuthManager = &am;
  s.Parent = &log;
  auto built = NewMetricsFactory()(s);
  ASSERT_TRUE(built) << built.error().Message();
  // Declared after rt, log and am, so it is destroyed before the objects it points to.
  std::unique_ptr<core::Component> comp = std::move(*built);

  auto* m = dynamic_cast<Metrics*>(comp.get());
  // Casts across the object's bases, from core::Component to a server's interface; null would mean
  // that this server finds nothing to register with.
  auto* hls = dynamic_cast<servers::hls::ServerMetrics*>(comp.get());
  auto* rtmp = dynamic_cast<servers::rtmp::ServerMetrics*>(comp.get());
  ASSERT_TRUE(m != nullptr && hls != nullptr && rtmp != nullptr);
  EXPECT_NE(dynamic_cast<servers::rtsp::ServerMetrics*>(comp.get()), nullptr);
  EXPECT_NE(dynamic_cast<servers::srt::serverMetrics*>(comp.get()), nullptr);
  EXPECT_NE(dynamic_cast<servers::webrtc::serverMetrics*>(comp.get()), nullptr);

  // Loopback scrapes need no credentials with the default users.
  const std::string url = "http://" + m->ListenAddress() + "/metrics";
  // With no source registered each section returns before it writes even a header.
  EXPECT_EQ(Get(url), "");
  EmptyHLS h;
  EmptyRTMP r;
  hls->SetHLSServer(&h);
  // Only the RTMPS slot is filled, so the RTMP section must stay absent from the body.
  rtmp->SetRTMPSServer(&r);
  const std::string body = Get(url);
  // No path manager is set, so HLS sessions come first; an empty list still gives a 0 row.
  EXPECT_TRUE(body.starts_with("# HLS sessions\n# The remoteAddr label is deprecated.\nhls_sessions 0\n")) << body;
  EXPECT_NE(body.find("\n# RTMPS connections\n# The remoteAddr label is deprecated.\nrtmps_conns 0\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("# RTMP connections"), std::string::npos);
  hls->SetHLSServer(nullptr);
  rtmp->SetRTMPSServer(nullptr);
  EXPECT_EQ(Get(url), "");
  comp->Close();
}

}  // namespace
}  // namespace velm::metrics
