/*
 * Turns ICE candidates into their SDP text and back, and computes the priorities that rank
 * candidates and pairs. Parsing splits the text into space-separated fields, checks the eight
 * fixed ones by position, then reads name/value extensions; the first bad field ends it with an
 * error. Marshalling writes the same field order, so its output can be parsed again. The functions
 * share no state and can be called in any order.
 */
#include "webrtclib/ice/candidate.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/format.hpp"

namespace webrtclib::ice {
namespace {

// The returned views point into the caller's text, which must outlive them. Runs of spaces count
// as one separator, so no field is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The whole field must be digits that fit T: "65536" as uint16_t gives nullopt, as does "80x". Ten
// characters are enough for the largest uint32_t, 4294967295.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  if (s.empty() || s.size() > 10) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Setting bit 0x20 lowercases ASCII letters but also merges some other characters, so one side
// should be a plain word such as "udp".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// ice-char: ALPHA / DIGIT / "+" / "/" (RFC 8839 section 5.1).
bool IsFoundation(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

common::Error Invalid(std::string_view what) { return common::Error(common::Errorf("invalid candidate: %s", what)); }

}  // namespace

std::string_view String(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

std::string_view String(TCPType t) {
  switch (t) {
    case TCPType::Active: return "active";
    case TCPType::Passive: return "passive";
    case TCPType::SimultaneousOpen: return "so";
    case TCPType::None: break;
  }
  return "";
}

uint32_t TypePreference(CandidateType t, Transport transport) {
  const bool udp = transport == Transport::UDP;
  switch (t) {
    case CandidateType::Host: return udp ? 126 : 99;
    case CandidateType::PeerReflexive: return udp ? 110 : 95;
    case CandidateType::ServerReflexive: return udp ? 100 : 90;
    case CandidateType::Relay: return 0;
  }
  return 0;
}

// For a UDP host, local preference 65535 and component 1: (126 << 24) + (65535 << 8) + 255 =
// 2130706431. The component must be 1 to 256, or the last term leaves its low byte.
uint32_t CandidatePriority(CandidateType t, Transport transport, uint16_t local_preference, uint16_t component) {
  return (TypePreference(t, transport) << 24) + (uint32_t{local_preference} << 8) + (256u - component);
}

// The direction takes the top 3 bits and `other` the low 13. Passive with 8191 gives (4 << 13) |
// 8191 = 40959.
uint16_t TCPLocalPreference(TCPType t, uint16_t other) {
  const uint16_t direction = t == TCPType::Active ? 6 : t == TCPType::Passive ? 4 : 2;
  return static_cast<uint16_t>((direction << 13) | (other & 0x1FFF));
}

// Both agents get the same value only if each passes the controlling side's priority as `g`.
// Swapping the arguments changes just the last bit, which breaks the tie between mirrored pairs.
uint64_t PairPriority(uint32_t g, uint32_t d) {
  const uint64_t lo = std::min(g, d);
  const uint64_t hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

// Leaves out the "candidate:" prefix and Ufrag, so a parsed ufrag is lost on a round trip.
std::string Candidate::Marshal() const {
  std::string s = common::Sprintf("%s %d %s %d %s %d typ %s", Foundation, Component, webrtclib::String(Transport),
                                  Priority, Addr.IPString(), Addr.Port, ice::String(Type));
  if (Related) s += common::Sprintf(" raddr %s rport %d", Related->IPString(), Related->Port);
  if (TCP != TCPType::None) s += common::Sprintf(" tcptype %s", ice::String(TCP));
  return s;
}

common::Result<Candidate> ParseCandidate(std::string_view text) {
  // Checked before splitting, so oversized input costs no work; the prefix counts towards the
  // limit.
  if (text.size() > MaxCandidateText) return common::Fail(Invalid("too long"));
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  const auto f = Fields(text);
  // Makes f[0] to f[7] valid to index below.
  if (f.size() < 8) return common::Fail(Invalid("fewer than 8 fields"));
  Candidate c;
  if (!IsFoundation(f[0])) return common::Fail(Invalid("foundation"));
  c.Foundation = std::string(f[0]);
  auto component = Number<uint16_t>(f[1]);
  if (!component || *component < 1 || *component > 256) return common::Fail(Invalid("component"));
  c.Component = *component;
  if (EqualFold(f[2], "udp")) {
    c.Transport = Transport::UDP;
  } else if (EqualFold(f[2], "tcp")) {
    c.Transport = Transport::TCP;
  } else {
    return common::Fail(Invalid("transport"));
  }
  auto priority = Number<uint32_t>(f[3]);
  if (!priority || *priority == 0) return common::Fail(Invalid("priority"));
  c.Priority = *priority;
  auto port = Number<uint16_t>(f[5]);
  if (!port) return common::Fail(Invalid("port"));
  auto addr = Address::Parse(f[4], *port);
  if (!addr) return common::Fail(common::Errorf("unsupported candidate address: %q", std::string(f[4])));
  c.Addr = *addr;
  if (f[6] != "typ") return common::Fail(Invalid("no typ"));
  if (f[7] == "host") {
    c.Type = CandidateType::Host;
  } else if (f[7] == "srflx") {
    c.Type = CandidateType::ServerReflexive;
  } else if (f[7] == "prflx") {
    c.Type = CandidateType::PeerReflexive;
  } else if (f[7] == "relay") {
    c.Type = CandidateType::Relay;
  } else {
    return common::Fail(Invalid("type"));
  }
  std::optional<std::string_view> raddr;
  std::optional<uint16_t> rport;
  // Extensions come in pairs: a last name without a value is skipped, and a repeated name
  // overwrites the earlier one.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    const auto name = f[i];
    const auto value = f[i + 1];
    if (name == "raddr") {
      raddr = value;
    } else if (name == "rport") {
      rport = Number<uint16_t>(value);
      if (!rport) return common::Fail(Invalid("rport"));
    } else if (name == "tcptype") {
      if (value == "active") {
        c.TCP = TCPType::Active;
      } else if (value == "passive") {
        c.TCP = TCPType::Passive;
      } else if (value == "so") {
        c.TCP = TCPType::SimultaneousOpen;
      } else {
        return common::Fail(Invalid("tcptype"));
      }
    } else if (name == "ufrag") {
      c.Ufrag = std::string(value.substr(0, 256));
    }
    // Other extensions (generation, network-id, network-cost) are ignored.
  }
  // Needs both halves; one alone is dropped without an error.
  if (raddr && rport) c.Related = Address::Parse(*raddr, *rport);
  if (c.Transport == Transport::TCP && c.TCP == TCPType::None) {
    // Browsers omit nothing here; a TCP candidate without a role cannot be paired.
    return common::Fail(Invalid("tcp without tcptype"));
  }
  return c;
}

}  // namespace webrtclib::ice
