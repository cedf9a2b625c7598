// One reading client as the dashboard lists it: gathered by the core from
// the protocol servers that run (`Core::DashboardViewers`).
#pragma once

#include <cstdint>
#include <string>

#include "common/local_time.hpp"
#include "internal/defs/json.hpp"

namespace velm::core {

struct Viewer {
  std::string Path;
  std::string Protocol;  // "RTSP", "RTSPS", "RTMP", "RTMPS", "SRT", "WebRTC", "HLS"
  std::string RemoteAddr;
  common::LocalTime Created;
  std::string UserAgent;
  uint64_t BytesSent = 0;

  // {"path", "protocol", "remoteAddr", "created", "userAgent", "bytesSent"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
  friend bool operator==(const Viewer&, const Viewer&) = default;
};

}  // namespace velm::core
