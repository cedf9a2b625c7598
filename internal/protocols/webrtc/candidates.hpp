// Which host candidates a peer connection of this system announces, and the
// short text form of a candidate for logs and the API.
//
// Every offer and answer that a peer connection hands to its owner goes
// through `filterLocalDescription`: host candidates on addresses the
// settings do not allow are removed, and candidates for the configured
// additional hosts are inserted on the shared ICE UDP and TCP ports, so
// that a server behind address translation is reached on its public
// address. Server-reflexive and relayed candidates always stay.
//
//   webrtc::CandidateFilter f;
//   f.Net = &net; f.UDPMuxPort = 8189; f.AdditionalHosts = {"203.0.113.7"};
//   f.Resolve = resolved_hosts;         // host names, resolved beforehand
//   auto sdp = webrtc::filterLocalDescription(f, local_description_sdp);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "webrtclib/ice/candidate.hpp"
#include "webrtclib/transport/net.hpp"

namespace velm::protocols::webrtc {

// The fixed priorities of additional host candidates (RFC 8445 section
// 5.1.2.1): UDP with type preference 126, local preference 65535; TCP with
// type preference 99, local preference 40959; both with the component
// preference of component 1, which component 2 carries too.
inline constexpr uint32_t AdditionalUDPPriority = 2130706431;
inline constexpr uint32_t AdditionalTCPPriority = 1671430143;

struct CandidateFilter {
  // Lists the interfaces for IPsFromInterfaces; not owned.
  webrtclib::transport::Net* Net = nullptr;
  // UDP host candidates are kept only when the connection gathers them on
  // ports of its own or on the shared UDP socket; otherwise UDP served only
  // to reach STUN and TURN servers.
  bool LocalRandomUDP = false;
  // The ports of the shared ICE UDP socket and TCP listener, when given.
  std::optional<uint16_t> UDPMuxPort;
  std::optional<uint16_t> TCPMuxPort;
  bool IPsFromInterfaces = false;
  std::vector<std::string> IPsFromInterfacesList;
  std::vector<std::string> IPsFromInterfacesExcludeList;
  // Addresses or host names announced as host candidates on the mux ports.
  std::vector<std::string> AdditionalHosts;
  // The addresses of a host name (standard text form, the resolver's order)
  // or the resolver's error; required when AdditionalHosts holds names.
  std::function<common::Result<std::vector<std::string>>(const std::string&)> Resolve;
  // Warnings about hosts that do not resolve; not owned, may be null.
  logger::Writer* Log = nullptr;
};

// The SDP text of a local description with its candidates filtered, on the
// first media section (where the one bundled transport has them all).
// Fails with the SDP reader's error, "local description has no media
// sections", or the interface list's error.
[[nodiscard]] common::Result<std::string> filterLocalDescription(const CandidateFilter& f, std::string_view sdp);

// The two steps of the filter, on one media section.
[[nodiscard]] common::Status removeUnwantedCandidates(const CandidateFilter& f, rivelka::sdp::MediaDescription& m);
[[nodiscard]] common::Status addAdditionalCandidates(const CandidateFilter& f, rivelka::sdp::MediaDescription& m);

// "host/udp/192.168.1.10/8189": the type, the transport, the address and
// the port.
[[nodiscard]] std::string candidateLabel(const webrtclib::ice::Candidate& c);

}  // namespace velm::protocols::webrtc
