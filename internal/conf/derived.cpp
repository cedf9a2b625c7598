/*
 * Completes a validated configuration with values known only at run time and answers questions
 * about the hosted service. The functions that change something follow one pattern: when there is
 * nothing to do they return the very pointer they received, otherwise they clone, edit the clone
 * and return it. Go Live destinations are found by comparing them with what the current settings
 * would build, so they must be looked up with the settings that built them. That makes the order
 * matter: WithVELM settles address, ports and password before WithGoLiveSource and
 * WithCaptionsBurnIn search for the program's URL.
 */
#include "internal/conf/derived.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/format.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/path_name.hpp"

namespace velm::conf {
namespace {

bool IsServiceHost(std::string_view setting) { return setting == ServiceHost(); }

// Host and port of "host:port", "[v6]:port" or ":port"; nothing for a text
// without a port or with a bare IPv6 address.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  // For "[::1]:8189" the bracket closes at index 4, which gives host "::1" and port "8189"; the
  // brackets are dropped here and put back by JoinHostPort.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    const std::string_view port = text.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(text.substr(1, close - 1)), std::string(port)};
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // For "::1" the last colon is at index 1 and leaves the host ":", whose own colon gives the bare
  // IPv6 address away.
  const std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return common::Sprintf("[%s]:%d", host, port);
  return common::Sprintf("%s:%d", host, port);
}

// Removes from every resolved path of out the destinations that are Go Live
// program destinations of `of`.
void RemoveGoLiveDests(Conf& out, const Conf& of) {
  // `of` supplies the settings the destinations were built with; it is a separate argument because
  // out may be given other values.
  for (auto& [name, p] : out.Paths) {
    std::erase_if(p.Forward, [&of](const ForwardDest& d) { return IsGoLiveDest(of, d); });
  }
}

void ApplyHostedEdgePorts(Conf& c, const VELMSession& account) {
  c.EdgePass = account.Token;
  c.EdgeAPIPort = kVELMEdgeAPIPort;
  c.EdgeFingerprint.clear();
  c.EdgeSRTPort = kVELMEdgeSRTPort;
  c.EdgeRTMPPort = kVELMEdgeRTMPPort;
}

}  // namespace

const std::map<std::string, int64_t, std::less<>>& VELMPortOffsets() {
  // Built once and kept for the life of the program, so the returned reference stays valid. The
  // transparent comparator lets a string_view be looked up without making a string.
  static const std::map<std::string, int64_t, std::less<>> offsets = {
      {"rtsp", 0},       {"rtsps", 1},      {"rtmp", 2},      {"rtmps", 3},      {"hls", 4},
      {"webrtc", 5},     {"webrtc-udp", 6}, {"webrtc-tcp", 7}, {"srt", 8},        {"moq", 9},
      {"moq-http3", 9},  {"moq-quic", 10},  {"playback", 11}, {"api", 12},       {"metrics", 13},
      {"pprof", 14},     {"golive-api", 15}, {"golive-srt", 16},
  };
  return offsets;
}

bool UsesVELM(const Conf& c) {
  // Only the settings are read, not whether an account is attached. The cluster clause counts even
  // with Edge off, and an empty Cluster means the same as "none".
  return (c.Tunnel && IsServiceHost(c.TunnelServerAddress)) || (c.Edge && IsServiceHost(c.EdgeAddress)) ||
         (c.GoLive && IsServiceHost(c.GoLiveAddress)) || (c.Netlog && c.NetlogURL == ServiceJournalURL()) ||
         (c.Cluster != "none" && !c.Cluster.empty() && IsServiceHost(c.EdgeAddress));
}

bool VELMTunnel(const Conf& c) { return c.VELM && c.Tunnel && IsServiceHost(c.TunnelServerAddress); }

bool VELMEdge(const Conf& c) { return c.VELM && IsServiceHost(c.EdgeAddress); }

std::string EdgeName(const Conf& c, std::string_view name) {
  if (VELMEdge(c)) return "org/" + c.VELM->Org + "/" + std::string(name);
  return std::string(name);
}

std::string EdgeCreds(const Conf& c) { return VELMEdge(c) ? ":central:" + c.VELM->Token : std::string(); }

std::string HubClusterName(const Conf& c) { return VELMEdge(c) ? c.VELM->Org + "_" + c.ClusterName : c.ClusterName; }

std::string TunnelPublicHost(const Conf& c) { return VELMTunnel(c) ? c.VELM->Host : c.TunnelServerAddress; }

int64_t TunnelRemotePort(const Conf& c, std::string_view service, int64_t local_port) {
  if (!VELMTunnel(c)) return local_port;
  const auto& offsets = VELMPortOffsets();
  const auto it = offsets.find(service);
  // Absence is tested through end() because 0 is a real offset: "rtsp" maps to the port base
  // itself.
  return it == offsets.end() ? local_port : c.VELM->PortBase + it->second;
}

ConfPtr WithVELM(const ConfPtr& c, const VELMSession* account) {
  if (!UsesVELM(*c)) return c;

  if (account == nullptr) {
    // With a password of its own, an edge or Go Live at the service host can run without the
    // account, so only an empty one makes it wait.
    const bool edge_waits = c->Edge && IsServiceHost(c->EdgeAddress) && c->EdgePass.empty();
    const bool golive_waits = c->GoLive && IsServiceHost(c->GoLiveAddress) && c->GoLivePass.empty();
    if (!edge_waits && !golive_waits) return c;
    auto out = std::make_shared<Conf>(c->Clone());
    if (edge_waits) out->Edge = false;
    if (golive_waits) {
      out->GoLive = false;
      RemoveGoLiveDests(*out, *c);
    }
    return out;
  }

  auto out = std::make_shared<Conf>(c->Clone());
  // Attached before the rest because VELMEdge, and with it EdgeName and EdgeCreds, depends on it.
  out->VELM = *account;
  // *c still has the settings that the existing destinations were built with. This runs for a Go
  // Live server of the user's own too, so the rebuild at the end must not be limited to the
  // service host.
  if (c->GoLive) RemoveGoLiveDests(*out, *c);  // added back below with the final values

  if (out->Tunnel && IsServiceHost(out->TunnelServerAddress)) {
    out->TunnelToken.clear();  // the account authenticates the tunnel
    if (!out->WebRTCLocalUDPAddress.empty()) {
      // An address that can't be split stays as it is. With port base 20000, ":8189" becomes
      // ":20006".
      if (auto split = SplitHostPort(out->WebRTCLocalUDPAddress)) {
        out->WebRTCLocalUDPAddress = JoinHostPort(split->first, account->PortBase + VELMPortOffsets().at("webrtc-udp"));
      }
      const auto& services = out->TunnelServices;
      const auto& hosts = out->WebRTCAdditionalHosts;
      if (std::find(services.begin(), services.end(), "webrtc") != services.end() &&
          std::find(hosts.begin(), hosts.end(), ServiceHost()) == hosts.end()) {
        out->WebRTCAdditionalHosts.emplace_back(ServiceHost());
      }
    }
  }

  // Edge isn't required here, since a cluster may rely on the edge address with Edge off.
  if (IsServiceHost(out->EdgeAddress)) {
    ApplyHostedEdgePorts(*out, *account);
    if (out->Edge) {
      for (auto& [name, p] : out->Paths) {
        // A regexp entry has no single path name to build a source for. The others need the token
        // and SRT port set just above.
        if (!p.Edge || p.Regexp) continue;
        p.Source = EdgeSource(*out, name, out->EdgePass, p.SRTBuffer);
        p.SourceOnDemand = false;
      }
    }
  }

  if (out->GoLive && IsServiceHost(out->GoLiveAddress)) {
    if (account->GoLive) {
      out->GoLiveAPIPort = account->GoLiveAPIPort;
      out->GoLiveSRTPort = account->GoLiveSRTPort;
      out->GoLivePass = account->GoLivePass;
      out->GoLiveFingerprint = account->GoLiveFingerprint;
    } else {
      out->GoLive = false;
    }
  }

  // Go Live may have been switched off just above; the destinations removed earlier then stay
  // away.
  if (out->GoLive) {
    for (auto& [name, p] : out->Paths) ApplyGoLive(p, *out, name);
  }
  return out;
}

ConfPtr WithVELMHub(const ConfPtr& c, const VELMSession* account) {
  if (account == nullptr || !IsServiceHost(c->EdgeAddress)) return c;
  auto out = std::make_shared<Conf>(c->Clone());
  out->VELM = *account;
  out->EdgePass = account->Token;
  out->EdgeAPIPort = kVELMEdgeAPIPort;
  out->EdgeFingerprint.clear();
  return out;
}

ConfPtr WithVELMView(const ConfPtr& c, const VELMSession* account) {
  if (account == nullptr) return c;
  auto out = std::make_shared<Conf>(c->Clone());
  out->VELM = *account;
  if (IsServiceHost(out->EdgeAddress)) ApplyHostedEdgePorts(*out, *account);
  return out;
}

ConfPtr WithGoLiveSource(const ConfPtr& c, std::string_view name) {
  if (name.empty() || !c->GoLive || name == c->GoLiveSource || name == c->GoLiveSource4K) return c;
  const auto target = c->Paths.find(name);
  if (target == c->Paths.end() || target->second.Regexp) return c;

  const std::string dest = GoLiveDest(*c, "live/program", c->GoLivePass);
  auto carries = [&dest](const Path& p) {
    return std::any_of(p.Forward.begin(), p.Forward.end(), [&dest](const ForwardDest& d) { return d.Dest == dest; });
  };
  const auto carrier = std::find_if(c->Paths.begin(), c->Paths.end(), [&](const auto& e) { return carries(e.second); });
  if (carrier == c->Paths.end()) return c;

  auto out = std::make_shared<Conf>(c->Clone());
  Forward& from = out->Paths.find(carrier->first)->second.Forward;
  // The carrier has at least one match, so this is set after the loop. Several equal destinations
  // collapse into one, the last.
  std::optional<ForwardDest> moved;
  Forward kept;
  for (ForwardDest& d : from) {
    if (d.Dest == dest) {
      moved = std::move(d);
    } else {
      kept.push_back(std::move(d));
    }
  }
  from = std::move(kept);
  // The carrier's list is reassigned before this, so the move also works when the carrier is the
  // target itself; the entry then goes to the end of its list.
  out->Paths.find(name)->second.Forward.push_back(std::move(*moved));
  out->GoLiveSource = std::string(name);
  return out;
}

bool CaptionsBurnInOn(const Conf& c) {
  return c.Captions && c.CaptionsBurnIn && c.GoLive && !c.GoLiveSource.empty() && !c.GoLiveHub;
}

ConfPtr WithCaptionsBurnIn(const ConfPtr& c, bool move) {
  if (!CaptionsBurnInOn(*c)) return c;
  auto out = std::make_shared<Conf>(c->Clone());

  if (!out->Paths.contains(kCaptionsPathName)) {
    // From the defaults alone, as an entry that sets no key would be; it is
    // added to the resolved paths only, so it never reaches the file.
    Path p = out->PathDefaults;
    p.Record = false;
    p.NDI = false;
    // On failure the clone is dropped, so the caller doesn't see a half-made path.
    if (!p.Validate(*out, kCaptionsPathName, false, nullptr)) return c;
    out->Paths.emplace(std::string(kCaptionsPathName), std::move(p));
  }

  if (move) {
    const auto source = out->Paths.find(out->GoLiveSource);
    // If the captions path were its own source, cc and the list being walked would be the same
    // object: push_back could invalidate the loop, and the final assignment would discard what was
    // added.
    if (source != out->Paths.end() && source->first != kCaptionsPathName) {
      const std::string dest = GoLiveDest(*out, "live/program", out->GoLivePass);
      Forward& cc = out->Paths.find(kCaptionsPathName)->second.Forward;
      Forward kept;
      for (ForwardDest& d : source->second.Forward) {
        if (d.Dest == dest) {
          cc.push_back(std::move(d));
        } else {
          kept.push_back(std::move(d));
        }
      }
      source->second.Forward = std::move(kept);
    }
  }
  return out;
}

}  // namespace velm::conf
