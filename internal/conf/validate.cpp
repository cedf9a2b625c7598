// Global validation: the settings of `Conf`, the deprecated global keys and
// the resolution of the path entries, in one fixed sequence.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/product.hpp"

namespace velm::conf {
namespace {

// The characters of a plain credential, also those of the HLS CDN secret.
bool IsPlainCredentialChar(char ch) {
  // The ranges are compared by hand, so the locale has no influence. Bytes of 0x80 and above match
  // neither test, which refuses accented letters in UTF-8.
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("!$()*+.;<=>[]^_-{}@#&").find(ch) != std::string_view::npos;
}

bool HasHTTPScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A Windows folder given in full: a drive letter, ":" and a separator, or a
// UNC path (two separators, a server name, a separator and a share name).
bool IsAbsoluteWindowsPath(std::string_view s) {
  auto sep = [](char ch) { return ch == '\\' || ch == '/'; };
  // The size test comes first and keeps the three index reads in range. "D:rec" does not pass,
  // because without the separator it is relative to the current folder of that drive.
  if (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' && sep(s[2])) {
    return true;
  }
  // Five characters are the shortest UNC form: two separators, a one-letter server, a separator
  // and a one-letter share. A third separator in a row would mean an empty server name.
  if (s.size() < 5 || !sep(s[0]) || !sep(s[1]) || sep(s[2])) return false;
  // The search starts at the server name. In "//nas/rec" it stops at index 5, and index 6 must
  // then start the share name. When nothing is found, share equals the size and the bounds test
  // below fails before the character is read.
  const size_t share = std::find_if(s.begin() + 2, s.end(), sep) - s.begin();
  return share + 1 < s.size() && !sep(s[share + 1]);
}

// Maps a deprecated origin key onto its list successor.
void MapAllowOrigin(const std::optional<std::string>& old, std::vector<std::string>& successor, std::string_view key,
                    const WarnFunc& warn) {
  if (!old) return;
  // The key fills both places: "api" names 'apiAllowOrigin' and 'apiAllowOrigins'.
  Warn(warn, common::Sprintf("parameter '%sAllowOrigin' is deprecated and has been replaced with '%sAllowOrigins'", key,
                             key));
  // The old key replaces the whole list instead of joining it, so it wins when both are set, and a
  // repeated validation gives the same one-element list.
  successor = {*old};
}

// Copies an old key over its successor. The old key wins when both are set, and it is not cleared,
// so validating the same configuration again copies it and warns again. A call has to come before
// the checks that read the successor.
template <typename T>
void MapDeprecated(const std::optional<T>& old, T& successor, std::string_view old_key, std::string_view successor_key,
                   const WarnFunc& warn) {
  if (!old) return;
  Warn(warn, common::Sprintf("parameter '%s' is deprecated and has been replaced with '%s'", old_key, successor_key));
  successor = *old;
}

// The user that replaces the internal users when old credential keys are
// used: "any" without password from this computer, for the control API, the
// metrics and the profiler.
AuthInternalUser LegacyLocalUser() {
  AuthInternalUser u;
  u.User = Credential("any");
  // The prefixes /32 and /128 each cover a single address, the IPv4 and the IPv6 loopback.
  u.IPs = IPNetworks{MustParseCIDR("127.0.0.1/32"), MustParseCIDR("::1/128")};
  for (const char* action : {"api", "metrics", "pprof"})
    u.Permissions.push_back(AuthInternalUserPermission{action, ""});
  return u;
}

// The RTSP server settings, checked only while RTSP is on.
common::Status ValidateRTSP(const Conf& c) {
  const bool udp = c.RTSPTransports.contains(conf::RTSPProtocolUDP);
  const bool multicast = c.RTSPTransports.contains(conf::RTSPProtocolUDPMulticast);
  const std::string& enc = c.RTSPEncryption.Value;
  // "optional" passes through this block and the one for the secured addresses, so it needs both
  // sets of settings; "no" needs only this one and "strict" only the other. With several settings
  // absent, the first in this order is reported.
  if (enc == "no" || enc == "optional") {
    if (c.RTSPAddress.empty()) {
      return common::Fail("'rtspAddress' must be set when RTSP is enabled and RTSP encryption is 'no' or 'optional'");
    }
    if (udp) {
      if (c.RTPAddress.empty()) {
        return common::Fail("'rtpAddress' must be set when UDP is enabled and RTSP encryption is 'no' or 'optional'");
      }
      if (c.RTCPAddress.empty()) {
        return common::Fail("'rtcpAddress' must be set when UDP is enabled and RTSP encryption is 'no' or 'optional'");
      }
    }
    if (multicast) {
      if (c.MulticastIPRange.empty()) {
        return common::Fail(
            "'multicastIPRange' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'");
      }
      // Port 0 counts as not set.
      if (c.MulticastRTPPort == 0) {
        return common::Fail(
            "'multicastRTPPort' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'");
      }
      if (c.MulticastRTCPPort == 0) {
        return common::Fail(
            "'multicastRTCPPort' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'");
      }
    }
  }
  // Mirrors the block above for the secured listeners. UDP and multicast are again checked only
  // when they are among the chosen transports.
  if (enc == "optional" || enc == "strict") {
    if (c.RTSPSAddress.empty()) {
      return common::Fail(
          "'rtspsAddress' must be set when RTSP is enabled and RTSP encryption is 'optional' or 'strict'");
    }
    if (udp) {
      if (c.SRTPAddress.empty()) {
        return common::Fail(
            "'srtpAddress' must be set when UDP is enabled and RTSP encryption is 'optional' or 'strict'");
      }
      if (c.SRTCPAddress.empty()) {
        return common::Fail(
            "'srtcpAddress' must be set when UDP is enabled and RTSP encryption is 'optional' or 'strict'");
      }
    }
    if (multicast) {
      if (c.MulticastIPRange.empty()) {
        return common::Fail(
            "'multicastIPRange' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or "
            "'strict'");
      }
      if (c.MulticastSRTPPort == 0) {
        return common::Fail(
            "'multicastSRTPPort' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or "
            "'strict'");
      }
      if (c.MulticastSRTCPPort == 0) {
        return common::Fail(
            "'multicastSRTCPPort' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or "
            "'strict'");
      }
    }
  }
  if (c.RTSPAuthMethods.empty()) return common::Fail("at least one 'rtspAuthMethods' must be provided");
  const bool digest = std::any_of(c.RTSPAuthMethods.begin(), c.RTSPAuthMethods.end(),
                                  [](RTSPAuthMethod m) { return m == RTSPAuthMethod::Digest; });
  // A digest response is computed from the user name and the password, so the server must know
  // both in clear text. That rules out an external method, which keeps the passwords elsewhere,
  // and stored hashes.
  if (digest) {
    if (c.AuthMethod != "internal") {
      return common::Fail("when RTSP digest is enabled, the only supported auth method is 'internal'");
    }
    // A single hashed name or password is enough to fail, whatever that user is permitted to do.
    for (const AuthInternalUser& u : c.AuthInternalUsers) {
      if (u.User.IsHashed() || u.Pass.IsHashed()) {
        return common::Fail("when RTSP digest is enabled, hashed credentials cannot be used");
      }
    }
  }
  return common::Ok();
}

// Looks only at the settings of the chosen method, so an unusable JWKS address does not matter
// while the method is 'internal'. Validate calls it after the old keys have been applied, since
// those can change both the method and the user list.
common::Status ValidateAuthMethod(const Conf& c) {
  if (c.AuthMethod == "http") {
    if (c.AuthHTTPAddress.empty()) return common::Fail("'authHTTPAddress' is empty");
    if (!HasHTTPScheme(c.AuthHTTPAddress)) return common::Fail("'externalAuthenticationURL' must be a HTTP URL");
  } else if (c.AuthMethod == "internal") {
    for (const AuthInternalUser& u : c.AuthInternalUsers) {
      if (u.User.Value.empty()) return common::Fail("empty usernames are not supported");
      // "any" stands for every visitor, so there is no particular user whose password could be
      // asked for.
      if (u.User == "any" && !u.Pass.Value.empty()) {
        return common::Fail("using a password with 'any' user is not supported");
      }
    }
  } else if (c.AuthMethod == "jwt") {
    if (c.AuthJWTJWKS.empty()) return common::Fail("'authJWTJWKS' is empty");
    if (!HasHTTPScheme(c.AuthJWTJWKS)) return common::Fail("'authJWTJWKS' must be a HTTP URL");
    if (c.AuthJWTClaimKey.empty()) return common::Fail("'authJWTClaimKey' is empty");
  }
  return common::Ok();
}

// Appends the entries of the old "webrtcICEServers" texts: a text with at
// least three colons holds "scheme:user:pass:rest", one with fewer is a bare URL.
void AppendLegacyICEServers(Conf& c) {
  // The optional is read without a test, so the caller must have made sure that it is set.
  for (const std::string& text : *c.WebRTCICEServers) {
    std::vector<std::string_view> parts;
    std::string_view rest = text;
    // Splitting stops after three parts, which leaves later colons in the rest.
    // "turn:bob:pw:host:3478" gives "turn", "bob", "pw" and the rest "host:3478", so the URL
    // becomes "turn:host:3478".
    while (parts.size() < 3) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      parts.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    WebRTCICEServer s;
    if (parts.size() == 3) {
      s.URL = std::string(parts[0]) + ":" + std::string(rest);
      s.Username = std::string(parts[1]);
      s.Password = std::string(parts[2]);
    } else {
      // "stun:host:3478" has only two colons and is kept whole, without user and password.
      s.URL = text;
    }
    // Converted entries go behind those given under the new key, which are kept.
    c.WebRTCICEServers2.push_back(std::move(s));
  }
}

// Checks the WebRTC settings in their final form: the old address, host and server keys must have
// been moved to their successors first, or a configuration written with old keys only would be
// refused here.
common::Status ValidateWebRTC(const Conf& c) {
  if (c.WebRTCAddress.empty()) return common::Fail("'webrtcAddress' must be set when WebRTC is enabled");
  for (const WebRTCICEServer& s : c.WebRTCICEServers2) {
    if (!s.URL.starts_with("stun:") && !s.URL.starts_with("turn:") && !s.URL.starts_with("turns:")) {
      return common::Fail(common::Sprintf("invalid ICE server: '%s'", s.URL));
    }
  }
  const bool local = !c.WebRTCLocalUDPAddress.empty() || !c.WebRTCLocalTCPAddress.empty();
  // Without a local listener, connections depend on ICE servers, so at least one must be listed.
  if (!local && c.WebRTCICEServers2.empty()) {
    return common::Fail(
        "at least one between 'webrtcLocalUDPAddress', 'webrtcLocalTCPAddress' or 'webrtcICEServers2' must be filled");
  }
  // A local listener can be reached only at addresses that clients are told, which come from the
  // network interfaces or from the list of additional hosts. Without a listener there is nothing
  // to announce and the check is skipped.
  if (local && !c.WebRTCIPsFromInterfaces && c.WebRTCAdditionalHosts.empty()) {
    return common::Fail("at least one between 'webrtcIPsFromInterfaces' or 'webrtcAdditionalHosts' must be filled");
  }
  return common::Ok();
}

bool ValidUpdateURL(std::string_view text) {
  // The result is tested before it is read, as a text that does not parse yields no URL. The path
  // must hold at least its final slash, which marks it as a folder.
  auto u = common::ParseURL(text);
  return u && (u->Scheme == "https" || u->Scheme == "http") && !u->Host.empty() && !u->Path.empty() &&
         u->Path.ends_with('/');
}

}  // namespace

// Checks the settings and also changes them: old keys are copied to their successors and Paths is
// rebuilt from OptionalPaths. Each copy has to stay ahead of the checks that read its target. The
// first failure ends the run and leaves the changes made so far in place, so a configuration that
// failed is partly converted; validate a copy when the previous state must survive.
common::Status Conf::Validate(const WarnFunc& warn, const FileChecks* checks) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;

  // 1.-5. Time-outs and queues.
  MapDeprecated(ReadBufferCount, WriteQueueSize, "readBufferCount", "writeQueueSize", warn);
  // A default Duration is zero, so negative values are refused as well.
  if (ReadTimeout <= Duration()) return common::Fail("'readTimeout' must be greater than zero");
  if (WriteTimeout <= Duration()) return common::Fail("'writeTimeout' must be greater than zero");
  if (WriteQueueSize <= 0) return common::Fail("'writeQueueSize' must be greater than zero");
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 600 & 599 is 592.
  // Zero would pass this test too, which is why the positive check comes first.
  if ((WriteQueueSize & (WriteQueueSize - 1)) != 0) return common::Fail("'writeQueueSize' must be a power of two");
  if (UDPMaxPayloadSize > 1472) return common::Fail("'udpMaxPayloadSize' must be less than 1472");

  // 6.-9. Authentication.
  if (ExternalAuthenticationURL) {
    Warn(warn,
         "parameter 'externalAuthenticationURL' is deprecated and has been replaced with 'authMethod' and "
         "'authHTTPAddress'");
    // The old key overrides an explicit method: with authMethod 'jwt' and the old URL both
    // present, the method becomes 'http'.
    AuthMethod = "http";
    AuthHTTPAddress = *ExternalAuthenticationURL;
  }
  // Taken once and used again below, when the path entries are validated and when the derived
  // users are remembered.
  const bool legacy = AnyPathHasDeprecatedCredentials(OptionalPaths, PathDefaults);
  if (legacy) {
    Warn(warn,
         "you are using one or more authentication-related deprecated parameters (publishUser, publishPass, "
         "publishIPs, readUser, readPass, readIPs). These have been replaced by 'authInternalUsers'");
    // Users that an earlier validation derived from these keys are not the
    // user's own: a change on a validated copy derives them again.
    const bool derived = !LegacyAuthInternalUsers.empty() && AuthInternalUsers == LegacyAuthInternalUsers;
    // Only a list that differs from the defaults and from the derived one counts as written by the
    // user. Those two may be overwritten without losing anything.
    if (AuthInternalUsers != DefaultAuthInternalUsers() && !derived) {
      return common::Fail(
          "authInternalUsers and legacy credentials (publishUser, publishPass, publishIPs, readUser, readPass, "
          "readIPs) cannot be used together");
    }
    // The list is replaced, not extended, so validating a copy again does not collect this user
    // twice.
    AuthInternalUsers = {LegacyLocalUser()};
  }
  // Runs on the final method and users, after both old forms of authentication have been applied.
  if (auto st = ValidateAuthMethod(*this); !st) return st;
  // Only a notice: the setting keeps its value.
  if (AuthJWTInHTTPQuery)
    Warn(warn, "parameter 'authJWTInHTTPQuery' is deprecated and will be removed in a future release");

  // 10.-13. Control API, metrics, profiler, playback.
  MapAllowOrigin(APIAllowOrigin, APIAllowOrigins, "api", warn);
  // The address is required only while the service is on; a service that is off may leave it
  // empty. The services below follow the same rule.
  if (API && APIAddress.empty()) return common::Fail("'apiAddress' must be set when API is enabled");
  MapAllowOrigin(MetricsAllowOrigin, MetricsAllowOrigins, "metrics", warn);
  if (Metrics && MetricsAddress.empty()) return common::Fail("'metricsAddress' must be set when metrics are enabled");
  MapAllowOrigin(PPROFAllowOrigin, PPROFAllowOrigins, "pprof", warn);
  if (PPROF && PPROFAddress.empty()) return common::Fail("'pprofAddress' must be set when pprof is enabled");
  MapAllowOrigin(PlaybackAllowOrigin, PlaybackAllowOrigins, "playback", warn);
  if (Playback && PlaybackAddress.empty()) {
    return common::Fail("'playbackAddress' must be set when playback is enabled");
  }

  // 14., 15. RTSP.
  if (RTSPDisable) {
    // The key is "rtspDisable"; the notice has always named it "rtspDisabled".
    Warn(warn, "parameter 'rtspDisabled' is deprecated and has been replaced with 'rtsp'");
    // The old switch has the opposite sense. 'rtspDisable: false' turns RTSP on, even when 'rtsp'
    // is false.
    RTSP = !*RTSPDisable;
  }
  MapDeprecated(Protocols, RTSPTransports, "protocols", "rtspTransports", warn);
  MapDeprecated(Encryption, RTSPEncryption, "encryption", "rtspEncryption", warn);
  MapDeprecated(AuthMethods, RTSPAuthMethods, "authMethods", "rtspAuthMethods", warn);
  MapDeprecated(ServerCert, RTSPServerCert, "serverCert", "rtspServerCert", warn);
  MapDeprecated(ServerKey, RTSPServerKey, "serverKey", "rtspServerKey", warn);
  // The switch and the five old keys above are settled first, so ValidateRTSP sees only the
  // current names.
  if (RTSP) {
    if (auto st = ValidateRTSP(*this); !st) return st;
  }

  // 16. RTMP.
  if (RTMPDisable) {
    Warn(warn, "parameter 'rtmpDisabled' is deprecated and has been replaced with 'rtmp'");
    // Inverted like the RTSP switch, and done before the address check that depends on it.
    RTMP = !*RTMPDisable;
  }
  if (RTMP && RTMPAddress.empty()) return common::Fail("'rtmpAddress' must be set when RTMP is enabled");

  // 17.-19. HLS.
  if (HLSDisable) {
    Warn(warn, "parameter 'hlsDisable' is deprecated and has been replaced with 'hls'");
    HLS = !*HLSDisable;
  }
  MapAllowOrigin(HLSAllowOrigin, HLSAllowOrigins, "hls", warn);
  if (HLS) {
    if (HLSAddress.empty()) return common::Fail("'hlsAddress' must be set when HLS is enabled");
    // The qualified name is needed because the member HLSVariant hides the type of the same name
    // inside this class.
    if (HLSVariant == conf::HLSVariant::LowLatency) {
      // Five segments, for example, pass with the other variants but not with low latency.
      if (HLSSegmentCount < 7) {
        return common::Fail("'hlsSegmentCount' must be at least 7 when 'hlsVariant' is 'lowLatency'");
      }
    } else if (HLSSegmentCount < 3) {
      return common::Fail("'hlsSegmentCount' must be at least 3");
    }
  }
  // Stands outside the HLS block, so an unusable secret is refused even while HLS is off. An empty
  // secret is accepted.
  if (!HLSCDNSecret.empty() && !std::all_of(HLSCDNSecret.begin(), HLSCDNSecret.end(), IsPlainCredentialChar)) {
    return common::Fail(common::Sprintf("'hlsCDNSecret' contains unsupported characters. Supported are: %s",
                                        "A-Z,0-9,!,$,(,),*,+,.,;,<,=,>,[,],^,_,-,\",\",@,#,&"));
  }

  // 20.-23. Tunnel, dashboard, appearance.
  if (Tunnel) {
    if (TunnelServerAddress.empty()) return common::Fail("'tunnelServerAddress' must be set when 'tunnel' is enabled");
    if (!InPortRange(TunnelServerPort)) return common::Fail("'tunnelServerPort' must be between 1 and 65535");
  }
  if (auto st = CheckTunnelServices(*this); !st) return st;
  if (DashboardUser) {
    Warn(warn, "parameter 'dashboardUser' is deprecated and ignored: the dashboard requires a password only");
    // Dropping the key ends the notice: a second validation of the same configuration no longer
    // finds it.
    DashboardUser.reset();
  }
  if (auto st = ValidateAppearance(*this, warn); !st) return st;

  // 24.-30. Updates, alerts, recordings housekeeping.
  if (UpdateSchedule != "often" && UpdateSchedule != "daily" && UpdateSchedule != "manual") {
    return common::Fail(
        common::Sprintf("invalid 'updateSchedule': '%s', available are often, daily, manual", UpdateSchedule));
  }
  // The URL matters only while update checks are on; otherwise any text is accepted.
  if (UpdateCheck && !ValidUpdateURL(UpdateURL)) {
    return common::Fail("'updateURL' must be an http(s) URL of a folder, ending with /");
  }
  // Written as a negated range so that NaN fails too. Every comparison with NaN is false, and
  // testing for "below 0.5 or above 500" would let it through. The two ranges below use the same
  // form.
  if (!(BitrateAlertMbps >= 0.5 && BitrateAlertMbps <= 500)) {
    return common::Fail("'bitrateAlertMbps' must be between 0.5 and 500");
  }
  if (!(RecordCleanupMinFreeGB >= 1 && RecordCleanupMinFreeGB <= 100000)) {
    return common::Fail("'recordCleanupMinFreeGB' must be between 1 and 100000");
  }
  if (!(RecordCompressMbps >= 0.5 && RecordCompressMbps <= 100)) {
    return common::Fail("'recordCompressMbps' must be between 0.5 and 100");
  }
  if (AlertLevel != "info" && AlertLevel != "warn" && AlertLevel != "error") {
    return common::Fail(common::Sprintf("invalid 'alertLevel': '%s', available are info, warn, error", AlertLevel));
  }
  // An empty address is allowed; only one that is set needs the scheme.
  if (!AlertWebhookURL.empty() && !AlertWebhookURL.starts_with("https://") && !AlertWebhookURL.starts_with("http://")) {
    return common::Fail("'alertWebhookURL' must start with https:// or http://");
  }

  // 31.-34. VPS edge and intercom.
  if (Edge) {
    if (EdgeAddress.empty()) return common::Fail("'edgeAddress' must be set when 'edge' is enabled");
    // The password may stay empty only when the edge address equals ServiceHost().
    if (EdgePass.empty() && EdgeAddress != ServiceHost()) {
      return common::Fail("'edgePass' must be set when 'edge' is enabled");
    }
  }
  // Stricter than the alert webhook: plain http is not accepted here.
  if (!IntercomURL.empty() && !IntercomURL.starts_with("https://")) {
    return common::Fail("'intercomURL' must start with https://");
  }
  // Both limits are inclusive, so exactly 20ms and exactly 10s pass. The latency is checked even
  // when the edge is off.
  if (EdgeLatency < Duration(milliseconds(20)) || EdgeLatency > Duration(seconds(10))) {
    return common::Fail("'edgeLatency' must be between 20ms and 10s");
  }
  // The three edge ports are checked whether or not the edge is on, unlike the tunnel port, so 0
  // is no way to mark an unused one.
  if (!InPortRange(EdgeAPIPort)) return common::Fail("'edgeAPIPort' must be between 1 and 65535");
  if (!InPortRange(EdgeSRTPort)) return common::Fail("'edgeSRTPort' must be between 1 and 65535");
  if (!InPortRange(EdgeRTMPPort)) return common::Fail("'edgeRTMPPort' must be between 1 and 65535");

  // 35., 36. Go Live, captions, NDI, cluster, tunnel protocol.
  if (auto st = ValidateGoLive(*this); !st) return st;
  if (auto st = ValidateCaptions(*this); !st) return st;
  if (auto st = ValidateNDI(*this); !st) return st;
  if (auto st = ValidateCluster(*this); !st) return st;
  if (TunnelProtocol != "tcp" && TunnelProtocol != "kcp" && TunnelProtocol != "quic" && TunnelProtocol != "websocket" &&
      TunnelProtocol != "wss") {
    return common::Fail(common::Sprintf("invalid 'tunnelProtocol': '%s', available are tcp, kcp, quic, websocket, wss",
                                        TunnelProtocol));
  }

  // 37., 38. WebRTC.
  if (WebRTCDisable) {
    Warn(warn, "parameter 'webrtcDisable' is deprecated and has been replaced with 'webrtc'");
    // Inverted like the other old switches; it decides whether ValidateWebRTC runs below.
    WebRTC = !*WebRTCDisable;
  }
  // The notice has always spelled the key "webrtcICEUDPMuxAdderss".
  MapDeprecated(WebRTCICEUDPMuxAddress, WebRTCLocalUDPAddress, "webrtcICEUDPMuxAdderss", "webrtcLocalUDPAddress", warn);
  MapDeprecated(WebRTCICETCPMuxAddress, WebRTCLocalTCPAddress, "webrtcICETCPMuxAddress", "webrtcLocalTCPAddress", warn);
  MapDeprecated(WebRTCICEHostNAT1To1IPs, WebRTCAdditionalHosts, "webrtcICEHostNAT1To1IPs", "webrtcAdditionalHosts",
                warn);
  // This test is what allows AppendLegacyICEServers to read the optional. The conversion precedes
  // ValidateWebRTC, so the converted URLs go through the same scheme check as the new ones.
  if (WebRTCICEServers) {
    Warn(warn, "parameter 'webrtcICEServers' is deprecated and has been replaced with 'webrtcICEServers2'");
    AppendLegacyICEServers(*this);
  }
  MapAllowOrigin(WebRTCAllowOrigin, WebRTCAllowOrigins, "webrtc", warn);
  if (WebRTC) {
    if (auto st = ValidateWebRTC(*this); !st) return st;
  }

  // 39. Media over QUIC.
  MapDeprecated(MoQHTTPS2Address, MoQHTTP2Address, "moqHTTPS2Address", "moqHTTP2Address", warn);
  MapDeprecated(MoQHTTPS3Address, MoQHTTP3Address, "moqHTTPS3Address", "moqHTTP3Address", warn);
  // Only the QUIC address is compulsory; the HTTP/2 and HTTP/3 addresses are not tested here.
  if (MoQ && MoQQUICAddress.empty()) return common::Fail("'moqQUICAddress' must be set when MoQ is enabled");

  // 40., 41. Recording keys of the path defaults.
  MapDeprecated(Record, PathDefaults.Record, "record", "pathDefaults.record", warn);
  // The old recording keys act through the path defaults, so they must be applied before NewPath
  // builds the entries from those defaults.
  MapDeprecated(RecordPath, PathDefaults.RecordPath, "recordPath", "pathDefaults.recordPath", warn);
  MapDeprecated(RecordFormat, PathDefaults.RecordFormat, "recordFormat", "pathDefaults.recordFormat", warn);
  MapDeprecated(RecordPartDuration, PathDefaults.RecordPartDuration, "recordPartDuration",
                "pathDefaults.recordPartDuration", warn);
  MapDeprecated(RecordSegmentDuration, PathDefaults.RecordSegmentDuration, "recordSegmentDuration",
                "pathDefaults.recordSegmentDuration", warn);
  MapDeprecated(RecordDeleteAfter, PathDefaults.RecordDeleteAfter, "recordDeleteAfter",
                "pathDefaults.recordDeleteAfter", warn);
  if (!RecordFolder.empty()) {
    // A Windows folder in full, or one that is absolute by this host's own
    // rules.
    const bool absolute = IsAbsoluteWindowsPath(RecordFolder) || std::filesystem::path(RecordFolder).is_absolute();
    // "D:/rec" passes on every system thanks to the Windows test, while "/srv/rec" passes only
    // where the host itself regards it as absolute. A relative folder such as "rec/live" is
    // refused everywhere.
    if (!absolute || RecordFolder.find('%') != std::string::npos) {
      return common::Fail("'recordFolder' must be the full path of a folder, for instance D:\\VELM Live recordings");
    }
    // The path is both input and result, so an old 'recordPath' must already have been copied into
    // it.
    PathDefaults.RecordPath = RecordPathIn(RecordFolder, PathDefaults.RecordPath);
  }

  // 42.-44. Path entries.
  if (OptionalPaths) {
    // One of the three names is fine, but "all" together with "all_others" counts 2 and fails,
    // since both would describe the same entry.
    int aliases = 0;
    for (const char* alias : {"all", "all_others", "~^.*$"}) aliases += OptionalPaths->contains(alias) ? 1 : 0;
    if (aliases > 1) return common::Fail("all_others, all and '~^.*$' are aliases");
  }
  // Starting from an empty map keeps entries of an earlier validation from surviving after their
  // names were removed.
  Paths = PathMap();
  if (OptionalPaths) {
    // A name written without settings is already an entry without keys here.
    for (const std::string& name : SortedKeys(*OptionalPaths)) {
      Paths.emplace(name, NewPath(PathDefaults, OptionalPaths->at(name)));
    }
    // A second loop, so that every entry exists before the first one is validated; Validate
    // receives the whole configuration and may look at other paths.
    for (const std::string& name : SortedKeys(*OptionalPaths)) {
      // The lookup cannot miss, because the loop above added each of these names.
      if (auto st = Paths.find(name)->second.Validate(*this, name, legacy, warn, checks); !st) return st;
    }
  }

  // The derived users go with the last old credential key.
  if (legacy) {
    // This snapshot lets the next validation tell derived users from a list the user has edited.
    LegacyAuthInternalUsers = AuthInternalUsers;
  } else if (!LegacyAuthInternalUsers.empty()) {
    // With the old keys gone, an untouched derived list returns to the defaults, while a list
    // edited since then differs from the snapshot and is kept.
    if (AuthInternalUsers == LegacyAuthInternalUsers) AuthInternalUsers = DefaultAuthInternalUsers();
    // Cleared in both cases, so old credentials added later are judged as if for the first time.
    LegacyAuthInternalUsers.clear();
  }

  // 45., 46. Checks across paths.
  if (auto st = ValidateNDIBackups(*this); !st) return st;
  if (auto st = ValidateSound(*this); !st) return st;
  return ValidateClusterPaths(*this);
}

}  // namespace velm::conf
