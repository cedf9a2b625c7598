#include "internal/core/core_rules.hpp"

#include <algorithm>

namespace velm::core::rules {

namespace {

bool Encrypts(const conf::Encryption& e) { return e == "optional" || e == "strict"; }
bool Plain(const conf::Encryption& e) { return e == "no" || e == "optional"; }

// Compares the listed fields of a and b.
#define SAME(field) (a.field == b.field)

bool LoggerChanged(const conf::Conf& a, const conf::Conf& b) {
  return !(SAME(LogLevel) && SAME(LogDestinations) && SAME(LogFile) && SAME(SysLogPrefix) && SAME(LogStructured));
}

bool AuthChanged(const conf::Conf& a, const conf::Conf& b) {
  return !(SAME(AuthMethod) && SAME(AuthHTTPAddress) && SAME(AuthHTTPFingerprint) && SAME(AuthHTTPExclude) &&
           SAME(AuthJWTJWKS) && SAME(AuthJWTJWKSFingerprint) && SAME(AuthJWTClaimKey) && SAME(AuthJWTExclude) &&
           SAME(AuthJWTInHTTPQuery) && SAME(AuthJWTIssuer) && SAME(AuthJWTAudience) && SAME(ReadTimeout));
}

#define HTTP_SERVICE_SAME(P)                                                                                    \
  (SAME(P) && SAME(P##Address) && SAME(P##Encryption) && SAME(P##ServerKey) && SAME(P##ServerCert) &&          \
   SAME(P##AllowOrigins) && SAME(P##TrustedProxies) && SAME(ReadTimeout) && SAME(WriteTimeout) &&              \
   SAME(DumpPackets))

#define CONN_HOOKS_SAME (SAME(RunOnConnect) && SAME(RunOnConnectRestart) && SAME(RunOnDisconnect))

bool PathManagerChanged(const conf::Conf& a, const conf::Conf& b) {
  return !(SAME(LogLevel) && SAME(DumpPackets) && SAME(RTSPAddress) && SAME(ReadTimeout) && SAME(WriteTimeout) &&
           SAME(WriteQueueSize) && SAME(UDPReadBufferSize) && SAME(UDPMaxPayloadSize) && SAME(RTSPEncryption));
}

bool RTSPCommonSame(const conf::Conf& a, const conf::Conf& b) {
  return SAME(RTSP) && SAME(RTSPEncryption) && SAME(RTSPAuthMethods) && SAME(RTSPUDPReadBufferSize) &&
         SAME(DumpPackets) && SAME(UDPReadBufferSize) && SAME(ReadTimeout) && SAME(WriteTimeout) &&
         SAME(WriteQueueSize) && SAME(MulticastIPRange) && SAME(RTSPTransports) && SAME(RTSPTrustedProxies) &&
         CONN_HOOKS_SAME;
}

bool RTMPCommonSame(const conf::Conf& a, const conf::Conf& b) {
  return SAME(RTMP) && SAME(RTMPEncryption) && SAME(DumpPackets) && SAME(ReadTimeout) && SAME(WriteTimeout) &&
         SAME(RTSPAddress) && SAME(RTMPTrustedProxies) && CONN_HOOKS_SAME;
}

bool SlotChanged(Slot s, const conf::Conf& a, const conf::Conf& b) {
  switch (s) {
    case Slot::Metrics:
      return !HTTP_SERVICE_SAME(Metrics);
    case Slot::PPROF:
      return !HTTP_SERVICE_SAME(PPROF);
    case Slot::RecordCleaner:
      return AnyPathDeletesRecordings(a) != AnyPathDeletesRecordings(b);
    case Slot::Playback:
      return !HTTP_SERVICE_SAME(Playback);
    case Slot::SoundManager:
    case Slot::NDIManager:
      return false;  // told every new configuration instead
    case Slot::RTSP:
      return !(RTSPCommonSame(a, b) && SAME(RTSPAddress) && SAME(RTPAddress) && SAME(RTCPAddress) &&
               SAME(MulticastRTPPort) && SAME(MulticastRTCPPort));
    case Slot::RTSPS:
      return !(RTSPCommonSame(a, b) && SAME(RTSPSAddress) && SAME(SRTPAddress) && SAME(SRTCPAddress) &&
               SAME(MulticastSRTPPort) && SAME(MulticastSRTCPPort) && SAME(RTSPServerCert) && SAME(RTSPServerKey) &&
               SAME(RTSPAddress));
    case Slot::RTMP:
      return !(RTMPCommonSame(a, b) && SAME(RTMPAddress));
    case Slot::RTMPS:
      return !(RTMPCommonSame(a, b) && SAME(RTMPSAddress) && SAME(RTMPServerCert) && SAME(RTMPServerKey));
    case Slot::HLS:
      return !(HTTP_SERVICE_SAME(HLS) && SAME(HLSAlwaysRemux) && SAME(HLSVariant) && SAME(HLSSegmentCount) &&
               SAME(HLSSegmentDuration) && SAME(HLSPartDuration) && SAME(HLSSegmentMaxSize) && SAME(HLSDirectory) &&
               SAME(HLSMuxerCloseAfter) && SAME(HLSCDNSecret));
    case Slot::WebRTC:
      return !(HTTP_SERVICE_SAME(WebRTC) && SAME(UDPReadBufferSize) && SAME(WebRTCLocalUDPAddress) &&
               SAME(WebRTCLocalTCPAddress) && SAME(WebRTCIPsFromInterfaces) &&
               SAME(WebRTCIPsFromInterfacesExcludeList) && SAME(WebRTCIPsFromInterfacesList) &&
               WebRTCAdditionalHosts(a) == WebRTCAdditionalHosts(b) && SAME(WebRTCICEServers2) &&
               SAME(WebRTCSTUNGatherTimeout) && SAME(WebRTCHandshakeTimeout) && SAME(WebRTCTrackGatherTimeout));
    case Slot::SRT:
      return !(SAME(SRT) && SAME(SRTAddress) && SAME(RTSPAddress) && SAME(ReadTimeout) && SAME(WriteTimeout) &&
               SAME(UDPMaxPayloadSize) && CONN_HOOKS_SAME);
    case Slot::MoQ:
      return !(SAME(MoQ) && SAME(MoQHTTP2Address) && SAME(MoQHTTP3Address) && SAME(MoQQUICAddress) &&
               SAME(MoQServerKey) && SAME(MoQServerCert) && SAME(MoQAllowOrigins) && SAME(MoQTrustedProxies) &&
               SAME(UDPReadBufferSize) && SAME(ReadTimeout) && SAME(WriteTimeout));
    case Slot::ClusterHub:  // only switching it off closes it
      return a.ClusterHub && !b.ClusterHub;
    case Slot::GoLiveHub:
      return a.GoLiveHub && !b.GoLiveHub;
    case Slot::API:
      return !(HTTP_SERVICE_SAME(API) && SAME(ClusterHub) && SAME(GoLiveHub));
    case Slot::Updater:
      return !(SAME(UpdateCheck) && SAME(UpdateURL));
    case Slot::Dashboard:
      return !(SAME(Dashboard) && SAME(DashboardAddress) && SAME(DashboardShareAddress) &&
               SAME(DashboardEncryption) && SAME(DashboardServerKey) && SAME(DashboardServerCert) &&
               SAME(DashboardPass) && SAME(ReadTimeout) && SAME(WriteTimeout));
    case Slot::Tunnel:
      return !(SAME(Tunnel) && SAME(TunnelServerAddress) && SAME(TunnelServerPort) && SAME(TunnelToken) &&
               SAME(TunnelProtocol) && SAME(TunnelServices));
    case Slot::Journal:
    case Slot::ClusterNode:
    case Slot::Count:
      return false;
  }
  return false;
}

#undef SAME

Units Of(std::initializer_list<size_t> list) {
  Units u;
  for (size_t i : list) u.set(i);
  return u;
}

}  // namespace

bool AnyPathDeletesRecordings(const conf::Conf& c) {
  return std::any_of(c.Paths.begin(), c.Paths.end(),
                     [](const auto& e) { return e.second.RecordDeleteAfter.Nanoseconds().count() != 0; });
}

std::vector<std::string> WebRTCAdditionalHosts(const conf::Conf& c) {
  std::vector<std::string> hosts = c.WebRTCAdditionalHosts;
  if (c.Tunnel && std::find(c.TunnelServices.begin(), c.TunnelServices.end(), "webrtc") != c.TunnelServices.end()) {
    hosts.push_back(c.TunnelServerAddress);
  }
  return hosts;
}

int RTPMaxPayloadSize(const conf::Conf& c) {
  return static_cast<int>(c.UDPMaxPayloadSize) - (Encrypts(c.RTSPEncryption) ? 22 : 12);
}

bool Wanted(Slot s, const conf::Conf& c) {
  switch (s) {
    case Slot::Metrics: return c.Metrics;
    case Slot::PPROF: return c.PPROF;
    case Slot::RecordCleaner: return AnyPathDeletesRecordings(c);
    case Slot::Playback: return c.Playback;
    case Slot::SoundManager:
    case Slot::NDIManager: return true;
    case Slot::RTSP: return c.RTSP && Plain(c.RTSPEncryption);
    case Slot::RTSPS: return c.RTSP && Encrypts(c.RTSPEncryption);
    case Slot::RTMP: return c.RTMP && Plain(c.RTMPEncryption);
    case Slot::RTMPS: return c.RTMP && Encrypts(c.RTMPEncryption);
    case Slot::HLS: return c.HLS;
    case Slot::WebRTC: return c.WebRTC;
    case Slot::SRT: return c.SRT;
    case Slot::MoQ: return c.MoQ;
    case Slot::ClusterHub: return c.ClusterHub;
    case Slot::GoLiveHub: return c.GoLiveHub;
    case Slot::API: return c.API;
    case Slot::Updater: return c.UpdateCheck;
    case Slot::Dashboard: return c.Dashboard;
    case Slot::Tunnel: return c.Tunnel;
    case Slot::Journal: return c.Netlog;
    case Slot::ClusterNode: return c.Cluster != "none" && !c.Cluster.empty();
    case Slot::Count: break;
  }
  return false;
}

bool SettingsChanged(size_t unit, const conf::Conf& a, const conf::Conf& b) {
  if (unit < kSlotCount) return SlotChanged(static_cast<Slot>(unit), a, b);
  switch (static_cast<Own>(unit)) {
    case Own::Logger: return LoggerChanged(a, b);
    case Own::AuthManager: return AuthChanged(a, b);
    case Own::PathManager: return PathManagerChanged(a, b);
    case Own::Count: break;
  }
  return false;
}

Units DependsOn(size_t unit) {
  const size_t logger = Index(Own::Logger), auth = Index(Own::AuthManager), pm = Index(Own::PathManager),
               metrics = Index(Slot::Metrics);
  if (unit >= kSlotCount) {
    if (unit == pm) return Of({metrics, auth, logger});
    return {};
  }
  switch (static_cast<Slot>(unit)) {
    case Slot::Metrics:
    case Slot::PPROF:
    case Slot::Playback: return Of({auth, logger});
    case Slot::RecordCleaner: return Of({logger});
    case Slot::RTSP:
    case Slot::RTSPS:
    case Slot::RTMP:
    case Slot::RTMPS:
    case Slot::HLS:
    case Slot::WebRTC:
    case Slot::SRT:
    case Slot::MoQ: return Of({metrics, pm, logger});
    case Slot::API:
      return Of({auth, pm, Index(Slot::RTSP), Index(Slot::RTSPS), Index(Slot::RTMP), Index(Slot::RTMPS),
                 Index(Slot::HLS), Index(Slot::WebRTC), Index(Slot::SRT), Index(Slot::MoQ), logger});
    case Slot::Dashboard: return Of({pm});
    default: return {};
  }
}

Units Closing(const conf::Conf& a, const conf::Conf& b) {
  Units closing;
  for (size_t u = 0; u < kUnitCount; ++u) {
    if (SettingsChanged(u, a, b)) closing.set(u);
  }
  // Dependencies point in both directions of the numbering (the path
  // manager is numbered after the servers), so spread until nothing moves.
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t u = 0; u < kUnitCount; ++u) {
      if (!closing.test(u) && (DependsOn(u) & closing).any()) {
        closing.set(u);
        moved = true;
      }
    }
  }
  return closing;
}

}  // namespace velm::core::rules
