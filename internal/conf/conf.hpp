// The configuration of the server.
//
// `Conf` holds every global setting, the defaults of every path
// ("pathDefaults"), the path entries as written ("paths"), the hosted
// account of an effective configuration (`VELM`) and, once validated, the
// resolved settings of every path (`Paths`) with the users that validation
// derived from the old per-path credential keys, if any
// (`LegacyAuthInternalUsers`). It is generated from one field
// table, `VELM_CONF_FIELDS`, which gives each field's member name, key, type
// and default in record order (the order of every JSON object that shows a
// configuration). A nullable setting is a deprecated key: absent unless
// given. The views are generated from the same table: `Global` (every
// setting, as the API shows them), `OptionalGlobal` (every setting nullable:
// a change of global settings).
//
// `Load` builds a configuration from the defaults, the YAML file (optionally
// enciphered), the environment, and validation. A `Conf` that has been handed
// out is never changed: a change works on a copy (`Clone`; copies are deep,
// except for the never-changing compiled expressions of path entries) and
// replaces the shared record as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/appearance_theme.hpp"
#include "internal/conf/auth_internal_user.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/credential.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/file_checks.hpp"
#include "internal/conf/fields.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"
#include "internal/conf/path.hpp"
#include "internal/conf/string_size.hpp"
#include "internal/conf/velm_session.hpp"
#include "internal/conf/warn.hpp"
#include "internal/conf/webrtc_ice_server.hpp"
#include "internal/conf/words.hpp"

namespace velm::conf {

inline constexpr common::ErrorKind ErrPathNotFound{"path not found"};

// The fields of the configuration, in record order: logging, time-outs and
// queues, connection hooks, authentication and the control API, metrics,
// profiler and playback servers (logLevel to playbackTrustedProxies); the
// RTSP, RTMP, HLS, WebRTC, SRT and Media over QUIC servers (rtsp to
// moqHTTPS3Address); tunnel, dashboard, app window, appearance, updates,
// alerts, recordings housekeeping, journal, VPS edge, intercom, sound and NDI
// (tunnel to ndiDiscoveryServer); cluster, hosted session, Go Live, captions
// and the old recording keys (cluster to recordDeleteAfter); then the path
// sections. Nullable settings are deprecated keys; the defaults that name the
// hosted service come from build_constants.hpp.
#define VELM_CONF_FIELDS(SETTING, SECTION, INTERNAL)                                                                   \
  SETTING(LogLevel, "logLevel", conf::LogLevel, conf::LogLevel::Info)                                                  \
  SETTING(LogDestinations, "logDestinations", conf::LogDestinations,                                                   \
          (conf::LogDestinations{conf::LogDestination::Stdout}))                                                       \
  SETTING(LogStructured, "logStructured", bool, {})                                                                    \
  SETTING(LogFile, "logFile", std::string, "velmlive.log")                                                             \
  SETTING(SysLogPrefix, "sysLogPrefix", std::string, "velmlive")                                                       \
  SETTING(DumpPackets, "dumpPackets", bool, {})                                                                        \
  SETTING(ReadTimeout, "readTimeout", conf::Duration, std::chrono::seconds(10))                                        \
  SETTING(WriteTimeout, "writeTimeout", conf::Duration, std::chrono::seconds(10))                                      \
  SETTING(ReadBufferCount, "readBufferCount", std::optional<int64_t>, {})                                              \
  SETTING(WriteQueueSize, "writeQueueSize", int64_t, 512)                                                              \
  SETTING(UDPMaxPayloadSize, "udpMaxPayloadSize", int64_t, 1452)                                                       \
  SETTING(UDPReadBufferSize, "udpReadBufferSize", uint64_t, {})                                                        \
  SETTING(RunOnConnect, "runOnConnect", std::string, {})                                                               \
  SETTING(RunOnConnectRestart, "runOnConnectRestart", bool, {})                                                        \
  SETTING(RunOnDisconnect, "runOnDisconnect", std::string, {})                                                         \
  SETTING(AuthMethod, "authMethod", conf::AuthMethod, "internal")                                                      \
  SETTING(AuthInternalUsers, "authInternalUsers", std::vector<conf::AuthInternalUser>,                                 \
          conf::DefaultAuthInternalUsers())                                                                            \
  SETTING(AuthHTTPAddress, "authHTTPAddress", std::string, {})                                                         \
  SETTING(ExternalAuthenticationURL, "externalAuthenticationURL", std::optional<std::string>, {})                      \
  SETTING(AuthHTTPFingerprint, "authHTTPFingerprint", std::string, {})                                                 \
  SETTING(AuthHTTPExclude, "authHTTPExclude", std::vector<conf::AuthInternalUserPermission>, {})                       \
  SETTING(AuthJWTJWKS, "authJWTJWKS", std::string, {})                                                                 \
  SETTING(AuthJWTJWKSFingerprint, "authJWTJWKSFingerprint", std::string, {})                                           \
  SETTING(AuthJWTClaimKey, "authJWTClaimKey", std::string, "relaynox_permissions")                                     \
  SETTING(AuthJWTExclude, "authJWTExclude", std::vector<conf::AuthInternalUserPermission>, {})                         \
  SETTING(AuthJWTInHTTPQuery, "authJWTInHTTPQuery", std::optional<bool>, {})                                           \
  SETTING(AuthJWTIssuer, "authJWTIssuer", std::string, {})                                                             \
  SETTING(AuthJWTAudience, "authJWTAudience", std::string, {})                                                         \
  SETTING(API, "api", bool, {})                                                                                        \
  SETTING(APIAddress, "apiAddress", std::string, ":9997")                                                              \
  SETTING(APIEncryption, "apiEncryption", bool, {})                                                                    \
  SETTING(APIServerKey, "apiServerKey", std::string, "server.key")                                                     \
  SETTING(APIServerCert, "apiServerCert", std::string, "server.crt")                                                   \
  SETTING(APIAllowOrigin, "apiAllowOrigin", std::optional<std::string>, {})                                            \
  SETTING(APIAllowOrigins, "apiAllowOrigins", std::vector<std::string>, {})                                            \
  SETTING(APITrustedProxies, "apiTrustedProxies", conf::IPNetworks, {})                                                \
  SETTING(Metrics, "metrics", bool, {})                                                                                \
  SETTING(MetricsAddress, "metricsAddress", std::string, ":9998")                                                      \
  SETTING(MetricsEncryption, "metricsEncryption", bool, {})                                                            \
  SETTING(MetricsServerKey, "metricsServerKey", std::string, "server.key")                                             \
  SETTING(MetricsServerCert, "metricsServerCert", std::string, "server.crt")                                           \
  SETTING(MetricsAllowOrigin, "metricsAllowOrigin", std::optional<std::string>, {})                                    \
  SETTING(MetricsAllowOrigins, "metricsAllowOrigins", std::vector<std::string>, {})                                    \
  SETTING(MetricsTrustedProxies, "metricsTrustedProxies", conf::IPNetworks, {})                                        \
  SETTING(PPROF, "pprof", bool, {})                                                                                    \
  SETTING(PPROFAddress, "pprofAddress", std::string, ":9999")                                                          \
  SETTING(PPROFEncryption, "pprofEncryption", bool, {})                                                                \
  SETTING(PPROFServerKey, "pprofServerKey", std::string, "server.key")                                                 \
  SETTING(PPROFServerCert, "pprofServerCert", std::string, "server.crt")                                               \
  SETTING(PPROFAllowOrigin, "pprofAllowOrigin", std::optional<std::string>, {})                                        \
  SETTING(PPROFAllowOrigins, "pprofAllowOrigins", std::vector<std::string>, {})                                        \
  SETTING(PPROFTrustedProxies, "pprofTrustedProxies", conf::IPNetworks, {})                                            \
  SETTING(Playback, "playback", bool, {})                                                                              \
  SETTING(PlaybackAddress, "playbackAddress", std::string, ":9996")                                                    \
  SETTING(PlaybackEncryption, "playbackEncryption", bool, {})                                                          \
  SETTING(PlaybackServerKey, "playbackServerKey", std::string, "server.key")                                           \
  SETTING(PlaybackServerCert, "playbackServerCert", std::string, "server.crt")                                         \
  SETTING(PlaybackAllowOrigin, "playbackAllowOrigin", std::optional<std::string>, {})                                  \
  SETTING(PlaybackAllowOrigins, "playbackAllowOrigins", std::vector<std::string>, (std::vector<std::string>{"*"}))     \
  SETTING(PlaybackTrustedProxies, "playbackTrustedProxies", conf::IPNetworks, {})                                      \
  SETTING(RTSP, "rtsp", bool, true)                                                                                    \
  SETTING(RTSPDisable, "rtspDisable", std::optional<bool>, {})                                                         \
  SETTING(Protocols, "protocols", std::optional<conf::RTSPTransports>, {})                                             \
  SETTING(RTSPTransports, "rtspTransports", conf::RTSPTransports,                                                      \
          (conf::RTSPTransports{conf::RTSPProtocolUDP, conf::RTSPProtocolUDPMulticast, conf::RTSPProtocolTCP}))        \
  SETTING(Encryption, "encryption", std::optional<conf::Encryption>, {})                                               \
  SETTING(RTSPEncryption, "rtspEncryption", conf::Encryption, "no")                                                    \
  SETTING(RTSPAddress, "rtspAddress", std::string, ":8554")                                                            \
  SETTING(RTSPSAddress, "rtspsAddress", std::string, ":8322")                                                          \
  SETTING(RTPAddress, "rtpAddress", std::string, ":8000")                                                              \
  SETTING(RTCPAddress, "rtcpAddress", std::string, ":8001")                                                            \
  SETTING(MulticastIPRange, "multicastIPRange", std::string, "224.1.0.0/16")                                           \
  SETTING(MulticastRTPPort, "multicastRTPPort", int64_t, 8002)                                                         \
  SETTING(MulticastRTCPPort, "multicastRTCPPort", int64_t, 8003)                                                       \
  SETTING(SRTPAddress, "srtpAddress", std::string, ":8004")                                                            \
  SETTING(SRTCPAddress, "srtcpAddress", std::string, ":8005")                                                          \
  SETTING(MulticastSRTPPort, "multicastSRTPPort", int64_t, 8006)                                                       \
  SETTING(MulticastSRTCPPort, "multicastSRTCPPort", int64_t, 8007)                                                     \
  SETTING(ServerKey, "serverKey", std::optional<std::string>, {})                                                      \
  SETTING(ServerCert, "serverCert", std::optional<std::string>, {})                                                    \
  SETTING(RTSPServerKey, "rtspServerKey", std::string, "server.key")                                                   \
  SETTING(RTSPServerCert, "rtspServerCert", std::string, "server.crt")                                                 \
  SETTING(AuthMethods, "authMethods", std::optional<conf::RTSPAuthMethods>, {})                                        \
  SETTING(RTSPAuthMethods, "rtspAuthMethods", conf::RTSPAuthMethods,                                                   \
          (conf::RTSPAuthMethods{conf::RTSPAuthMethod::Basic}))                                                        \
  SETTING(RTSPTrustedProxies, "rtspTrustedProxies", conf::IPNetworks, {})                                              \
  SETTING(RTSPUDPReadBufferSize, "rtspUDPReadBufferSize", std::optional<uint64_t>, {})                                 \
  SETTING(RTMP, "rtmp", bool, true)                                                                                    \
  SETTING(RTMPDisable, "rtmpDisable", std::optional<bool>, {})                                                         \
  SETTING(RTMPEncryption, "rtmpEncryption", conf::Encryption, "no")                                                    \
  SETTING(RTMPAddress, "rtmpAddress", std::string, ":1935")                                                            \
  SETTING(RTMPSAddress, "rtmpsAddress", std::string, ":1936")                                                          \
  SETTING(RTMPServerKey, "rtmpServerKey", std::string, "server.key")                                                   \
  SETTING(RTMPServerCert, "rtmpServerCert", std::string, "server.crt")                                                 \
  SETTING(RTMPTrustedProxies, "rtmpTrustedProxies", conf::IPNetworks, {})                                              \
  SETTING(HLS, "hls", bool, true)                                                                                      \
  SETTING(HLSDisable, "hlsDisable", std::optional<bool>, {})                                                           \
  SETTING(HLSAddress, "hlsAddress", std::string, ":8888")                                                              \
  SETTING(HLSEncryption, "hlsEncryption", bool, {})                                                                    \
  SETTING(HLSServerKey, "hlsServerKey", std::string, "server.key")                                                     \
  SETTING(HLSServerCert, "hlsServerCert", std::string, "server.crt")                                                   \
  SETTING(HLSAllowOrigin, "hlsAllowOrigin", std::optional<std::string>, {})                                            \
  SETTING(HLSAllowOrigins, "hlsAllowOrigins", std::vector<std::string>, (std::vector<std::string>{"*"}))               \
  SETTING(HLSTrustedProxies, "hlsTrustedProxies", conf::IPNetworks, {})                                                \
  SETTING(HLSAlwaysRemux, "hlsAlwaysRemux", bool, {})                                                                  \
  SETTING(HLSVariant, "hlsVariant", conf::HLSVariant, conf::HLSVariant::LowLatency)                                    \
  SETTING(HLSSegmentCount, "hlsSegmentCount", int64_t, 7)                                                              \
  SETTING(HLSSegmentDuration, "hlsSegmentDuration", conf::Duration, std::chrono::seconds(1))                           \
  SETTING(HLSPartDuration, "hlsPartDuration", conf::Duration, std::chrono::milliseconds(200))                          \
  SETTING(HLSSegmentMaxSize, "hlsSegmentMaxSize", conf::StringSize, uint64_t{50} << 20)                                \
  SETTING(HLSDirectory, "hlsDirectory", std::string, {})                                                               \
  SETTING(HLSMuxerCloseAfter, "hlsMuxerCloseAfter", conf::Duration, std::chrono::seconds(60))                          \
  SETTING(HLSCDNSecret, "hlsCDNSecret", std::string, {})                                                               \
  SETTING(WebRTC, "webrtc", bool, true)                                                                                \
  SETTING(WebRTCDisable, "webrtcDisable", std::optional<bool>, {})                                                     \
  SETTING(WebRTCAddress, "webrtcAddress", std::string, ":8889")                                                        \
  SETTING(WebRTCEncryption, "webrtcEncryption", bool, {})                                                              \
  SETTING(WebRTCServerKey, "webrtcServerKey", std::string, "server.key")                                               \
  SETTING(WebRTCServerCert, "webrtcServerCert", std::string, "server.crt")                                             \
  SETTING(WebRTCAllowOrigin, "webrtcAllowOrigin", std::optional<std::string>, {})                                      \
  SETTING(WebRTCAllowOrigins, "webrtcAllowOrigins", std::vector<std::string>, (std::vector<std::string>{"*"}))         \
  SETTING(WebRTCTrustedProxies, "webrtcTrustedProxies", conf::IPNetworks, {})                                          \
  SETTING(WebRTCLocalUDPAddress, "webrtcLocalUDPAddress", std::string, ":8189")                                        \
  SETTING(WebRTCLocalTCPAddress, "webrtcLocalTCPAddress", std::string, {})                                             \
  SETTING(WebRTCIPsFromInterfaces, "webrtcIPsFromInterfaces", bool, true)                                              \
  SETTING(WebRTCIPsFromInterfacesList, "webrtcIPsFromInterfacesList", std::vector<std::string>, {})                    \
  SETTING(WebRTCIPsFromInterfacesExcludeList, "webrtcIPsFromInterfacesExcludeList", std::vector<std::string>, {})      \
  SETTING(WebRTCAdditionalHosts, "webrtcAdditionalHosts", std::vector<std::string>, {})                                \
  SETTING(WebRTCICEServers2, "webrtcICEServers2", std::vector<conf::WebRTCICEServer>, {})                              \
  SETTING(WebRTCSTUNGatherTimeout, "webrtcSTUNGatherTimeout", conf::Duration, std::chrono::seconds(5))                 \
  SETTING(WebRTCHandshakeTimeout, "webrtcHandshakeTimeout", conf::Duration, std::chrono::seconds(10))                  \
  SETTING(WebRTCTrackGatherTimeout, "webrtcTrackGatherTimeout", conf::Duration, std::chrono::seconds(2))               \
  SETTING(WebRTCICEUDPMuxAddress, "webrtcICEUDPMuxAddress", std::optional<std::string>, {})                            \
  SETTING(WebRTCICETCPMuxAddress, "webrtcICETCPMuxAddress", std::optional<std::string>, {})                            \
  SETTING(WebRTCICEHostNAT1To1IPs, "webrtcICEHostNAT1To1IPs", std::optional<std::vector<std::string>>, {})             \
  SETTING(WebRTCICEServers, "webrtcICEServers", std::optional<std::vector<std::string>>, {})                           \
  SETTING(SRT, "srt", bool, true)                                                                                      \
  SETTING(SRTAddress, "srtAddress", std::string, ":8890")                                                              \
  SETTING(MoQ, "moq", bool, true)                                                                                      \
  SETTING(MoQHTTP2Address, "moqHTTP2Address", std::string, ":8892")                                                    \
  SETTING(MoQHTTP3Address, "moqHTTP3Address", std::string, ":8892")                                                    \
  SETTING(MoQQUICAddress, "moqQUICAddress", std::string, ":8893")                                                      \
  SETTING(MoQServerKey, "moqServerKey", std::string, "auto.key")                                                       \
  SETTING(MoQServerCert, "moqServerCert", std::string, "auto.crt")                                                     \
  SETTING(MoQAllowOrigins, "moqAllowOrigins", std::vector<std::string>, (std::vector<std::string>{"*"}))               \
  SETTING(MoQTrustedProxies, "moqTrustedProxies", conf::IPNetworks, {})                                                \
  SETTING(MoQHTTPS2Address, "moqHTTPS2Address", std::optional<std::string>, {})                                        \
  SETTING(MoQHTTPS3Address, "moqHTTPS3Address", std::optional<std::string>, {})                                        \
  SETTING(Tunnel, "tunnel", bool, true)                                                                                \
  SETTING(TunnelServerAddress, "tunnelServerAddress", std::string, std::string(conf::ServiceHost()))                   \
  SETTING(TunnelServerPort, "tunnelServerPort", int64_t, 7000)                                                         \
  SETTING(TunnelToken, "tunnelToken", std::string, {})                                                                 \
  SETTING(TunnelServices, "tunnelServices", std::vector<std::string>,                                                  \
          (std::vector<std::string>{"rtsp", "rtmp", "hls", "webrtc", "srt", "moq", "playback", "dashboard", "share"})) \
  SETTING(TunnelProtocol, "tunnelProtocol", std::string, "tcp")                                                        \
  SETTING(Dashboard, "dashboard", bool, true)                                                                          \
  SETTING(DashboardAddress, "dashboardAddress", std::string, ":9990")                                                  \
  SETTING(DashboardShareAddress, "dashboardShareAddress", std::string, ":9991")                                        \
  SETTING(DashboardEncryption, "dashboardEncryption", bool, {})                                                        \
  SETTING(DashboardServerKey, "dashboardServerKey", std::string, "server.key")                                         \
  SETTING(DashboardServerCert, "dashboardServerCert", std::string, "server.crt")                                       \
  SETTING(DashboardUser, "dashboardUser", std::optional<std::string>, {})                                              \
  SETTING(DashboardPass, "dashboardPass", conf::Credential, {})                                                        \
  SETTING(DashboardWindow, "dashboardWindow", bool, true)                                                              \
  SETTING(DashboardOpenBrowser, "dashboardOpenBrowser", bool, true)                                                    \
  SETTING(Tray, "tray", bool, true)                                                                                    \
  SETTING(PublicAddress, "publicAddress", std::string, {})                                                             \
  SETTING(PreventSleep, "preventSleep", bool, true)                                                                    \
  SETTING(Appearance, "appearance", std::string, "system")                                                             \
  SETTING(AppIcon, "appIcon", std::string, "auto")                                                                     \
  SETTING(AppearanceAccent, "appearanceAccent", std::string, {})                                                       \
  SETTING(AppearanceSize, "appearanceSize", int64_t, 100)                                                              \
  SETTING(AppearanceDensity, "appearanceDensity", std::string, "comfortable")                                          \
  SETTING(AppearanceContrast, "appearanceContrast", std::string, "standard")                                           \
  SETTING(AppearanceThemes, "appearanceThemes", std::vector<conf::AppearanceTheme>, {})                                \
  SETTING(UpdateCheck, "updateCheck", bool, true)                                                                      \
  SETTING(UpdateURL, "updateURL", std::string, conf::ServiceURL() + "/updates/")                                       \
  SETTING(UpdateSchedule, "updateSchedule", std::string, "daily")                                                      \
  SETTING(BitrateAlert, "bitrateAlert", bool, true)                                                                    \
  SETTING(BitrateAlertMbps, "bitrateAlertMbps", double, 12.0)                                                          \
  SETTING(RecordCompress, "recordCompress", bool, {})                                                                  \
  SETTING(RecordCompressMbps, "recordCompressMbps", double, 6.0)                                                       \
  SETTING(RecordCleanup, "recordCleanup", bool, {})                                                                    \
  SETTING(RecordCleanupMinFreeGB, "recordCleanupMinFreeGB", double, 50.0)                                              \
  SETTING(RecordFolder, "recordFolder", std::string, {})                                                               \
  SETTING(AlertTelegramToken, "alertTelegramToken", std::string, {})                                                   \
  SETTING(AlertTelegramChatID, "alertTelegramChatID", std::string, {})                                                 \
  SETTING(AlertWebhookURL, "alertWebhookURL", std::string, {})                                                         \
  SETTING(AlertLevel, "alertLevel", std::string, "warn")                                                               \
  SETTING(Netlog, "netlog", bool, true)                                                                                \
  SETTING(NetlogURL, "netlogURL", std::string, conf::ServiceJournalURL())                                              \
  SETTING(Edge, "edge", bool, true)                                                                                    \
  SETTING(EdgeAddress, "edgeAddress", std::string, std::string(conf::ServiceHost()))                                   \
  SETTING(EdgeAPIPort, "edgeAPIPort", int64_t, 9987)                                                                   \
  SETTING(EdgeSRTPort, "edgeSRTPort", int64_t, 9890)                                                                   \
  SETTING(EdgeRTMPPort, "edgeRTMPPort", int64_t, 9935)                                                                 \
  SETTING(EdgePass, "edgePass", std::string, {})                                                                       \
  SETTING(EdgeFingerprint, "edgeFingerprint", std::string, {})                                                         \
  SETTING(EdgeLatency, "edgeLatency", conf::Duration, std::chrono::milliseconds(400))                                  \
  SETTING(IntercomURL, "intercomURL", std::string, conf::ServiceURL())                                                 \
  SETTING(IntercomDeskInput, "intercomDeskInput", std::string, {})                                                     \
  SETTING(IntercomDeskOutput, "intercomDeskOutput", std::string, {})                                                   \
  SETTING(SoundDriver, "soundDriver", std::string, "auto")                                                             \
  SETTING(ASIODriver, "asioDriver", std::string, {})                                                                   \
  SETTING(NDI, "ndi", bool, true)                                                                                      \
  SETTING(NDIRuntimePath, "ndiRuntimePath", std::string, {})                                                           \
  SETTING(NDIFFmpegPath, "ndiFFmpegPath", std::string, {})                                                             \
  SETTING(NDIHardwareDecode, "ndiHardwareDecode", std::string, "auto")                                                 \
  SETTING(NDINamePrefix, "ndiNamePrefix", std::string, "VELM Live")                                                    \
  SETTING(NDIGroups, "ndiGroups", std::string, {})                                                                     \
  SETTING(NDIDiscoveryServer, "ndiDiscoveryServer", std::string, {})                                                   \
  SETTING(Cluster, "cluster", std::string, "none")                                                                     \
  SETTING(ClusterName, "clusterName", std::string, "velm-main")                                                        \
  SETTING(ClusterNodeName, "clusterNodeName", std::string, {})                                                         \
  SETTING(ClusterKey, "clusterKey", std::string, {})                                                                   \
  SETTING(ClusterPriority, "clusterPriority", int64_t, 10)                                                             \
  SETTING(ClusterCanBeMain, "clusterCanBeMain", bool, true)                                                            \
  SETTING(ClusterHandBack, "clusterHandBack", std::string, "auto")                                                     \
  SETTING(ClusterStandby, "clusterStandby", std::string, "hot")                                                        \
  SETTING(ClusterDualRecord, "clusterDualRecord", bool, true)                                                          \
  SETTING(ClusterAutoBalance, "clusterAutoBalance", bool, {})                                                          \
  SETTING(ClusterCoordinateOnly, "clusterCoordinateOnly", bool, {})                                                    \
  SETTING(ClusterMaxNDIOutputs, "clusterMaxNDIOutputs", int64_t, {})                                                   \
  SETTING(ClusterSharedNDINames, "clusterSharedNDINames", bool, true)                                                  \
  SETTING(ClusterLANAddress, "clusterLANAddress", std::string, {})                                                     \
  SETTING(ClusterHub, "clusterHub", bool, {})                                                                          \
  INTERNAL(VELM, std::optional<conf::VELMSession>, {})                                                                 \
  SETTING(GoLive, "goLive", bool, true)                                                                                \
  SETTING(GoLiveSource, "goLiveSource", std::string, {})                                                               \
  SETTING(GoLiveSource4K, "goLiveSource4K", std::string, {})                                                           \
  SETTING(GoLiveAddress, "goLiveAddress", std::string, std::string(conf::ServiceHost()))                               \
  SETTING(GoLiveAPIPort, "goLiveAPIPort", int64_t, 9987)                                                               \
  SETTING(GoLiveSRTPort, "goLiveSRTPort", int64_t, 9890)                                                               \
  SETTING(GoLivePass, "goLivePass", std::string, {})                                                                   \
  SETTING(GoLiveFingerprint, "goLiveFingerprint", std::string, {})                                                     \
  SETTING(GoLiveLatency, "goLiveLatency", conf::Duration, std::chrono::seconds(2))                                     \
  SETTING(GoLiveBuffer, "goLiveBuffer", conf::Duration, std::chrono::seconds(30))                                      \
  SETTING(GoLiveHub, "goLiveHub", bool, {})                                                                            \
  SETTING(GoLiveHubWeb, "goLiveHubWeb", std::string, "127.0.0.1:9989")                                                 \
  SETTING(GoLiveHubURL, "goLiveHubURL", std::string, {})                                                               \
  SETTING(Captions, "captions", bool, {})                                                                              \
  SETTING(CaptionsSource, "captionsSource", std::string, {})                                                           \
  SETTING(CaptionsModel, "captionsModel", std::string, "ggml-large-v3-turbo-q5_0.bin")                                 \
  SETTING(CaptionsDraftModel, "captionsDraftModel", std::string, "ggml-small-q5_1.bin")                                \
  SETTING(CaptionsGPU, "captionsGPU", bool, true)                                                                      \
  SETTING(CaptionsThreads, "captionsThreads", int64_t, {})                                                             \
  SETTING(CaptionsLanguage, "captionsLanguage", std::string, "tl")                                                     \
  SETTING(CaptionsWords, "captionsWords", std::vector<std::string>, {})                                                \
  SETTING(CaptionsLines, "captionsLines", int64_t, 2)                                                                  \
  SETTING(CaptionsLineLength, "captionsLineLength", int64_t, 42)                                                       \
  SETTING(CaptionsClearAfter, "captionsClearAfter", conf::Duration, std::chrono::seconds(4))                           \
  SETTING(CaptionsVMix, "captionsVMix", bool, {})                                                                      \
  SETTING(CaptionsVMixAddress, "captionsVMixAddress", std::string, "http://127.0.0.1:8088")                            \
  SETTING(CaptionsVMixInput, "captionsVMixInput", std::string, {})                                                     \
  SETTING(CaptionsVMixField, "captionsVMixField", std::string, {})                                                     \
  SETTING(CaptionsVMixOverlay, "captionsVMixOverlay", int64_t, 1)                                                      \
  SETTING(CaptionsBurnIn, "captionsBurnIn", bool, {})                                                                  \
  SETTING(CaptionsBurnInEncoder, "captionsBurnInEncoder", std::string, "auto")                                         \
  SETTING(CaptionsTranscript, "captionsTranscript", bool, true)                                                        \
  SETTING(Record, "record", std::optional<bool>, {})                                                                   \
  SETTING(RecordPath, "recordPath", std::optional<std::string>, {})                                                    \
  SETTING(RecordFormat, "recordFormat", std::optional<conf::RecordFormat>, {})                                         \
  SETTING(RecordPartDuration, "recordPartDuration", std::optional<conf::Duration>, {})                                 \
  SETTING(RecordSegmentDuration, "recordSegmentDuration", std::optional<conf::Duration>, {})                           \
  SETTING(RecordDeleteAfter, "recordDeleteAfter", std::optional<conf::Duration>, {})                                   \
  SECTION(PathDefaults, "pathDefaults", conf::Path, conf::Path::WithDefaults())                                        \
  SECTION(OptionalPaths, "paths", std::optional<conf::OptionalPathMap>, {})                                            \
  INTERNAL(LegacyAuthInternalUsers, std::vector<conf::AuthInternalUser>, {})                                           \
  INTERNAL(Paths, conf::PathMap, {})

struct Global;
struct OptionalGlobal;

struct Conf {
  VELM_CONF_RECORD_DECLARE(Conf, VELM_CONF_FIELDS)

  // Checks every setting, maps the deprecated keys that are set onto their
  // successors (one warning each), fills the defaults of the dashboard's
  // appearance, and resolves and checks the path entries into `Paths`.
  // Returns the first violation; the record is then half done and must be
  // thrown away. Edits the record: run it only on a fresh load or a private
  // clone. Files that settings name are read through `checks` (none: not
  // opened; see file_checks.hpp).
  [[nodiscard]] common::Status Validate(const WarnFunc& warn, const FileChecks* checks = nullptr);

  // The global view: every setting, as the control API shows them.
  [[nodiscard]] conf::Global Global() const;

  // Changes of the configuration (patch.cpp). Each works on a private clone
  // and none validates: the caller runs `Validate` afterwards and throws the
  // clone away on any failure. A secret given as the redaction mark (see
  // redact.hpp) keeps the stored secret, so a redacted view sent back never
  // stores the mark.

  // Applies the given global keys. Fails with "cannot keep redacted
  // password for user %q: user not found" and the other texts of a mark
  // that cannot be matched to a stored secret.
  [[nodiscard]] common::Status PatchGlobal(const OptionalGlobal& patch);
  // Every key that the patch gives replaces the same key of the path
  // defaults; fails only on a mark that cannot be matched.
  [[nodiscard]] common::Status PatchPathDefaults(const OptionalPath& patch);
  // Stores a new entry; "path already exists" when `paths` holds the name.
  [[nodiscard]] common::Status AddPath(std::string_view name, const OptionalPath& entry);
  // Replaces the given keys of a stored entry; ErrPathNotFound without one.
  [[nodiscard]] common::Status PatchPath(std::string_view name, const OptionalPath& patch);
  // Stores the entry under the name, replacing any entry that was there.
  [[nodiscard]] common::Status ReplacePath(std::string_view name, const OptionalPath& entry);
  // Removes an entry; ErrPathNotFound without one.
  [[nodiscard]] common::Status RemovePath(std::string_view name);
};

struct GlobalValues {
  VELM_CONF_VIEW(GlobalValues, VELM_CONF_FIELDS)
};

struct Global {
  GlobalValues Values;

  // Every key, in record order (a deprecated key only when set).
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  friend bool operator==(const Global&, const Global&) = default;
};

// Every setting nullable: the body of a change of global settings.
struct OptionalGlobalValues {
  VELM_CONF_OPTIONAL_VIEW(OptionalGlobalValues, VELM_CONF_FIELDS)
};

struct OptionalGlobal {
  OptionalGlobalValues Values;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  // The given keys, in record order.
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  friend bool operator==(const OptionalGlobal&, const OptionalGlobal&) = default;
};

// The copy rule between the records of the configuration table (`Conf`,
// `GlobalValues`, `OptionalGlobalValues`): every field of src that dst also
// has; a nullable source field only when present.
template <typename Dst, typename Src>
void CopyConfFields(Dst& dst, const Src& src) VELM_CONF_COPY_FIELDS(VELM_CONF_FIELDS)
// The copies that the configuration makes (the global view, a change of
// global settings), compiled once in conf_views.cpp.
extern template void CopyConfFields<GlobalValues, Conf>(GlobalValues&, const Conf&);
extern template void CopyConfFields<Conf, OptionalGlobalValues>(Conf&, const OptionalGlobalValues&);

// The entry names in ascending byte order ("Cam" before "cam", "cam10"
// before "cam2"): the order in which validation visits the paths.
[[nodiscard]] std::vector<std::string> SortedKeys(const OptionalPathMap& paths);

// Whether the path defaults or a present path entry set one of the old
// credential keys (publishUser, publishPass, publishIPs, readUser, readPass,
// readIPs).
[[nodiscard]] bool AnyPathHasDeprecatedCredentials(const std::optional<OptionalPathMap>& paths,
                                                   const Path& path_defaults);

// A record path pattern placed inside a folder: the folder with backslashes
// turned into "/", cleaned and without trailing "/", then "/", then the pattern
// from its first "%path" on, or "%path/%Y-%m-%d_%H-%M-%S-%f" when it has no
// "%path". A UNC folder keeps its two leading slashes.
[[nodiscard]] std::string RecordPathIn(std::string_view folder, std::string_view pattern);

// The default file names, tried in order, relative to the working folder.
inline const std::vector<std::string>& DefaultConfNames() {
  static const std::vector<std::string> names = {"quorvell.yml", "velmlive.yml"};
  return names;
}

// Builds a configuration: defaults, the file (the explicit path, or the
// first default name that exists; none read when neither is given or
// exists), the environment overrides under "RTSP" then "RLX", validation.
// Returns the configuration and the path read. `warn` receives the
// warnings of validation and may be empty; `checks` reads the files that
// settings name (none: not opened).
[[nodiscard]] common::Result<std::pair<Conf, std::string>> Load(std::string_view path,
                                                                std::span<const std::string> default_names,
                                                                const WarnFunc& warn,
                                                                const FileChecks* checks = nullptr);

// The same with a given environment instead of the process's.
[[nodiscard]] common::Result<std::pair<Conf, std::string>> LoadWithEnv(std::string_view path,
                                                                       std::span<const std::string> default_names,
                                                                       const WarnFunc& warn, const env::Table& env,
                                                                       const FileChecks* checks = nullptr);

}  // namespace velm::conf
