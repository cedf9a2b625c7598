// Every area that builds a component for the core fills its slot here, one
// line per slot (see internal/core/components.hpp), and links its library
// to the program in app/CMakeLists.txt.
#include "app/components.hpp"

#include "app/version.hpp"
#include "common/local_time.hpp"
#include "internal/api/factory.hpp"
#include "internal/dashboard/factory.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/metrics/factory.hpp"
#include "internal/playback/factory.hpp"
#include "internal/pprof/factory.hpp"
#include "internal/recordcleaner/factory.hpp"
#include "internal/selfupdate/factory.hpp"
#include "internal/servers/hls/factory.hpp"
#include "internal/servers/moq/factory.hpp"
#include "internal/servers/rtmp/server.hpp"
#include "internal/servers/rtsp/factory.hpp"
#include "internal/servers/srt/factory.hpp"
#include "internal/servers/webrtc/factory.hpp"

namespace velm::app {

core::Factories ComponentFactories() {
  core::Factories f;
  f[core::Slot::Metrics] = metrics::NewMetricsFactory();
  f[core::Slot::PPROF] = pprof::NewPPROFFactory();
  // Recordings that the operator keeps in the recordings library survive.
  f[core::Slot::RecordCleaner] = recordcleaner::NewCleanerFactory(
      [](const std::string& conf_path) -> recordcleaner::KeepFunc { return dashboard::KeptChecker(conf_path); });
  f[core::Slot::RTSP] = servers::rtsp::NewServerFactory(false);
  f[core::Slot::RTSPS] = servers::rtsp::NewServerFactory(true);
  f[core::Slot::RTMP] = servers::rtmp::NewServerFactory(false);
  f[core::Slot::RTMPS] = servers::rtmp::NewServerFactory(true);
  f[core::Slot::HLS] = servers::hls::NewServerFactory();
  f[core::Slot::WebRTC] = servers::webrtc::NewServerFactory();
  f[core::Slot::SRT] = servers::srt::NewServerFactory();
  f[core::Slot::MoQ] = servers::moq::NewServerFactory();
  f[core::Slot::Playback] = playback::NewServerFactory();
  const common::LocalTime started = common::LocalTime::Now();
  f[core::Slot::API] = api::NewAPIFactory(kVersion, started);
  f[core::Slot::Updater] = selfupdate::NewUpdaterFactory(kVersion);
  f[core::Slot::Dashboard] = dashboard::NewDashboardFactory(kVersion, started);
  return f;
}

}  // namespace velm::app
