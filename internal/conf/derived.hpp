// Derived configurations: the changes that product features make to a
// validated configuration at run time.
//
// The server never runs the file configuration exactly as written. The
// hosted account supplies passwords, ports and a host for the tunnel, the
// VPS edge and Go Live (`WithVELM`); the operator may move the Go Live
// program to another path (`WithGoLiveSource`); burnt-in captions put a
// captioned copy of the program between the program path and Go Live
// (`WithCaptionsBurnIn`). The core builds the effective configuration from
// the file configuration in that order, starting again from the file
// configuration on every reload:
//
//   ConfPtr eff = WithVELM(file, account);
//   eff = WithGoLiveSource(eff, chosen_source);
//   eff = WithCaptionsBurnIn(eff, burn_in_works);
//
// Each derivation returns its argument itself when it has nothing to change,
// otherwise a changed deep copy; it never edits its argument, takes no lock
// and never fails. `WithVELMHub` and `WithVELMView` give the views of the
// cluster hub and of the dashboard.
//
// The questions about the hosted service (`UsesVELM`, `EdgeName`,
// `TunnelRemotePort`, ...) only read. A setting "is the service host" when it
// equals `ServiceHost()` (build_constants.hpp) exactly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/conf/conf.hpp"

namespace velm::conf {

using ConfPtr = std::shared_ptr<const Conf>;

// Offsets of the tunnel services on the hosted relay, added to the account's
// port base ("moq" and "moq-http3" share one; "dashboard" and "share" have
// none).
[[nodiscard]] const std::map<std::string, int64_t, std::less<>>& VELMPortOffsets();

// Fixed values of the hosted edge.
inline constexpr int64_t kVELMEdgeAPIPort = 443;
inline constexpr int64_t kVELMEdgeSRTPort = 9890;
inline constexpr int64_t kVELMEdgeRTMPPort = 9935;

// Whether the configuration relies on the hosted service: the tunnel, the
// edge or Go Live switched on at the service host, the journal switched on
// at the service's journal address, or a cluster whose "edgeAddress" is the
// service host.
[[nodiscard]] bool UsesVELM(const Conf& c);
// An account is attached and the tunnel is on at the service host.
[[nodiscard]] bool VELMTunnel(const Conf& c);
// An account is attached and "edgeAddress" is the service host ("edge"
// itself is not looked at).
[[nodiscard]] bool VELMEdge(const Conf& c);
// The name of a path on the edge: "org/<org>/<name>" with `VELMEdge`, else
// the name.
[[nodiscard]] std::string EdgeName(const Conf& c, std::string_view name);
// ":central:<token>" with `VELMEdge`, else empty.
[[nodiscard]] std::string EdgeCreds(const Conf& c);
// "<org>_<clusterName>" with `VELMEdge`, else "clusterName".
[[nodiscard]] std::string HubClusterName(const Conf& c);
// The account's public host with `VELMTunnel`, else "tunnelServerAddress".
[[nodiscard]] std::string TunnelPublicHost(const Conf& c);
// With `VELMTunnel` and a service in `VELMPortOffsets`, the account's port
// base plus the service's offset; otherwise the local port.
[[nodiscard]] int64_t TunnelRemotePort(const Conf& c, std::string_view service, int64_t local_port);

// Completes the configuration from the hosted account (or none).
// With an account (and `UsesVELM`): the account is attached; the tunnel
// token is dropped, the local WebRTC UDP port becomes the account's relay
// port and the service host joins the additional WebRTC hosts when "webrtc"
// is a tunnel service; the edge takes the account's token and the hosted
// edge ports, and its paths the hosted edge source; Go Live at the service
// host takes the account's Go Live server, or is switched off when the
// account has none; the Go Live destinations are rebuilt from the final
// values.
// Without an account: an edge or Go Live at the service host that has no
// password of its own waits for the account (switched off, and the Go Live
// destinations removed).
[[nodiscard]] ConfPtr WithVELM(const ConfPtr& c, const VELMSession* account);

// The configuration as the cluster hub sees it: with an account and the edge
// at the service host, the account attached, "edgePass" the account's token,
// "edgeAPIPort" 443 and no edge fingerprint.
[[nodiscard]] ConfPtr WithVELMHub(const ConfPtr& c, const VELMSession* account);

// The configuration as the dashboard shows it: with an account, the account
// attached and, with the edge at the service host, the hosted edge values.
[[nodiscard]] ConfPtr WithVELMView(const ConfPtr& c, const VELMSession* account);

// Moves the Go Live program destination ("live/program") to the path `name`
// and makes it "goLiveSource". Nothing changes when the name is empty or
// already a Go Live source, Go Live is off, no resolved plain path has the
// name, or no path carries the destination. The 4K destination never moves.
[[nodiscard]] ConfPtr WithGoLiveSource(const ConfPtr& c, std::string_view name);

// Whether burnt-in captions feed Go Live: "captions", "captionsBurnIn" and
// "goLive" on, "goLiveSource" set and "goLiveHub" off.
[[nodiscard]] bool CaptionsBurnInOn(const Conf& c);

// The path that carries the captioned program.
inline constexpr std::string_view kCaptionsPathName = "program-cc";

// With `CaptionsBurnInOn`: adds the resolved path "program-cc" (from the path
// defaults with recording and NDI off, validated; never written to the file)
// unless the user configured one, and with `move` moves the Go Live program
// destination from "goLiveSource" to it. When the path fails validation the
// argument is returned.
[[nodiscard]] ConfPtr WithCaptionsBurnIn(const ConfPtr& c, bool move);

}  // namespace velm::conf
