#include "internal/core/components.hpp"

namespace velm::core {

std::string_view SlotName(Slot s) {
  switch (s) {
    case Slot::Metrics: return "metrics";
    case Slot::PPROF: return "pprof";
    case Slot::RecordCleaner: return "record cleaner";
    case Slot::Playback: return "playback server";
    case Slot::SoundManager: return "sound manager";
    case Slot::NDIManager: return "NDI manager";
    case Slot::RTSP: return "RTSP server";
    case Slot::RTSPS: return "RTSPS server";
    case Slot::RTMP: return "RTMP server";
    case Slot::RTMPS: return "RTMPS server";
    case Slot::HLS: return "HLS server";
    case Slot::WebRTC: return "WebRTC server";
    case Slot::SRT: return "SRT server";
    case Slot::MoQ: return "MoQ server";
    case Slot::ClusterHub: return "cluster hub";
    case Slot::GoLiveHub: return "Go Live hub";
    case Slot::API: return "API";
    case Slot::Updater: return "updater";
    case Slot::Dashboard: return "dashboard";
    case Slot::Tunnel: return "tunnel";
    case Slot::Journal: return "journal";
    case Slot::ClusterNode: return "cluster node";
    case Slot::Count: break;
  }
  return "unknown";
}

}  // namespace velm::core
