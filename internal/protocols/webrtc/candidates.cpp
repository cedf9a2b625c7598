/*
 * Rewrites the ICE candidates in a local SDP description so that it announces the configured
 * addresses. filterLocalDescription parses the text, works on the first media section alone and
 * writes the result back as text. Unwanted host candidates are removed before the additional ones
 * go in, since the added lines are host candidates too and the removal would test them against the
 * interface addresses. Candidates that are not of type host pass through unchanged.
 */
#include "internal/protocols/webrtc/candidates.hpp"

#include <algorithm>

#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/random.hpp"
#include "webrtclib/address.hpp"

namespace velm::protocols::webrtc {

namespace {

// The blank-separated fields of a candidate value: 0 foundation, 1
// component, 2 transport, 3 priority, 4 address, 5 port, 6 "typ", 7 type.
std::vector<std::string_view> Fields(std::string_view value) {
  // Each blank separates, so two in a row give an empty field and shift the later positions: "a
  // b" yields "a", "" and "b". The views point into value, which must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t sp = value.find(' ', start);
    out.push_back(value.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

rivelka::sdp::Attribute Candidate(const std::string& foundation, int component, std::string_view transport,
                                  uint32_t priority, const std::string& address, uint16_t port,
                                  std::string_view suffix) {
  std::string v = foundation;
  v += ' ';
  v += std::to_string(component);
  v += ' ';
  v += transport;
  v += ' ';
  v += std::to_string(priority);
  v += ' ';
  v += address;
  v += ' ';
  v += std::to_string(port);
  v += " typ host";
  v += suffix;
  return {"candidate", std::move(v)};
}

}  // namespace

common::Status removeUnwantedCandidates(const CandidateFilter& f, rivelka::sdp::MediaDescription& m) {
  // Stays empty when IPsFromInterfaces is off, and then every host candidate with eight or more
  // fields is dropped.
  std::vector<std::string> allowed;
  if (f.IPsFromInterfaces) {
    auto ips = interfaceIPs(*f.Net, f.IPsFromInterfacesList, f.IPsFromInterfacesExcludeList);
    if (!ips) return common::Fail(std::move(ips).error());
    allowed = std::move(*ips);
  }
  const bool udp_hosts = f.LocalRandomUDP || f.UDPMuxPort.has_value();

  std::vector<rivelka::sdp::Attribute> kept;
  kept.reserve(m.Attributes.size());
  for (auto& a : m.Attributes) {
    if (a.Key == "candidate") {
      const auto fields = Fields(a.Value);
      // A line the stack cannot write (fewer than eight fields) is kept.
      if (fields.size() >= 8 && fields[7] == "host") {
        // With neither a random UDP port nor a UDP mux port, UDP host candidates go even if their
        // address is allowed; TCP ones still face the address test.
        if (!udp_hosts && fields[2] == "udp") continue;
        if (std::find(allowed.begin(), allowed.end(), fields[4]) == allowed.end()) continue;
      }
    }
    kept.push_back(std::move(a));
  }
  m.Attributes = std::move(kept);
  return common::Ok();
}

common::Status addAdditionalCandidates(const CandidateFilter& f, rivelka::sdp::MediaDescription& m) {
  if (!f.UDPMuxPort && !f.TCPMuxPort) return common::Ok();
  auto& attrs = m.Attributes;
  // New lines belong before the first end-of-candidates marker, or at the end when there is none.
  // An index is kept because inserting may reallocate the vector and invalidate iterators.
  size_t at = attrs.size();
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].Key == "end-of-candidates") {
      at = i;
      break;
    }
  }

  for (const std::string& host : f.AdditionalHosts) {
    std::vector<std::string> addresses;
    // A host that parses as an address is used as written; anything else goes to the resolver. A
    // failed lookup skips just this host, whereas a failure of the random source below aborts the
    // whole call.
    if (webrtclib::Address::Parse(host, 0)) {
      addresses.push_back(host);
    } else {
      auto resolved =
          f.Resolve ? f.Resolve(host) : common::Result<std::vector<std::string>>(common::Fail("no resolver"));
      if (!resolved) {
        if (f.Log != nullptr) {
          f.Log->Log(logger::Level::Warn, "cannot resolve additional host %q, skipping it: %v", host, resolved.error());
        }
        continue;
      }
      addresses = std::move(*resolved);
    }

    for (const std::string& address : addresses) {
      std::vector<rivelka::sdp::Attribute> added;
      if (f.UDPMuxPort) {
        auto n = randUint32();
        if (!n) return common::Fail(std::move(n).error());
        // Both components of one address and transport share a foundation; UDP and TCP each draw
        // their own number.
        const std::string foundation = std::to_string(*n);
        added.push_back(Candidate(foundation, 1, "udp", AdditionalUDPPriority, address, *f.UDPMuxPort, ""));
        added.push_back(Candidate(foundation, 2, "udp", AdditionalUDPPriority, address, *f.UDPMuxPort, ""));
      }
      if (f.TCPMuxPort) {
        auto n = randUint32();
        if (!n) return common::Fail(std::move(n).error());
        const std::string foundation = std::to_string(*n);
        added.push_back(
            Candidate(foundation, 1, "tcp", AdditionalTCPPriority, address, *f.TCPMuxPort, " tcptype passive"));
        added.push_back(
            Candidate(foundation, 2, "tcp", AdditionalTCPPriority, address, *f.TCPMuxPort, " tcptype passive"));
      }
      // Since `at` does not advance, each later address lands in front of the earlier ones:
      // addresses A, then B, end up as B, A, marker. Within one address UDP stays ahead of TCP.
      attrs.insert(attrs.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    }
  }
  return common::Ok();
}

// The edits are made on a parsed copy, so after an error in either step the caller gets only the
// error, never a half-edited description.
common::Result<std::string> filterLocalDescription(const CandidateFilter& f, std::string_view sdp) {
  rivelka::sdp::SessionDescription sd;
  COMMON_RETURN_IF_ERROR(sd.Unmarshal(common::AsBytes(sdp)));
  if (sd.MediaDescriptions.empty()) return common::Fail("local description has no media sections");
  auto& first = sd.MediaDescriptions.front();
  COMMON_RETURN_IF_ERROR(removeUnwantedCandidates(f, first));
  COMMON_RETURN_IF_ERROR(addAdditionalCandidates(f, first));
  const common::Bytes out = sd.Marshal();
  return std::string(out.begin(), out.end());
}

// Builds type/transport/IP/port, with slashes because an IPv6 address contains colons itself.
std::string candidateLabel(const webrtclib::ice::Candidate& c) {
  std::string out(webrtclib::ice::String(c.Type));
  out += '/';
  out += webrtclib::String(c.Transport);
  out += '/';
  out += c.Addr.IPString();
  out += '/';
  out += std::to_string(c.Addr.Port);
  return out;
}

}  // namespace velm::protocols::webrtc
