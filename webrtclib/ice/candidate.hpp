// ICE candidates: their fields, priorities and the text of the SDP
// "candidate" attribute (RFC 8839 section 5.1, RFC 6544 section 4.5).
//
//   auto c = ice::ParseCandidate("candidate:1 1 udp 2130706431 192.0.2.1 8189 typ host");
//   c->Marshal();   // "1 1 udp 2130706431 192.0.2.1 8189 typ host"
//
// Host names (mDNS ".local" names among them) are refused: the stack
// resolves no names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "webrtclib/address.hpp"

namespace webrtclib::ice {

enum class CandidateType : uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
[[nodiscard]] std::string_view String(CandidateType t);

// The role of a TCP candidate (RFC 6544): an active one dials, a passive one
// listens, a simultaneous-open one does both.
enum class TCPType : uint8_t { None, Active, Passive, SimultaneousOpen };

// "active", "passive", "so"; "" for None.
[[nodiscard]] std::string_view String(TCPType t);

// Type preferences (RFC 8445 section 5.1.2.2): host over peer-reflexive
// over server-reflexive over relayed, and TCP below UDP of the same type
// (RFC 6544 section 4.2), so that TCP carries media only where UDP fails.
[[nodiscard]] uint32_t TypePreference(CandidateType t, Transport transport);

// RFC 8445 section 5.1.2.1: 2^24 type preference + 2^8 local preference +
// (256 - component).
[[nodiscard]] uint32_t CandidatePriority(CandidateType t, Transport transport, uint16_t local_preference,
                                         uint16_t component = 1);

// The local preference of a TCP candidate (RFC 6544 section 4.2): the
// direction's preference (active 6, passive 4, simultaneous-open 2) in the
// top three bits, `other` (13 bits) below.
[[nodiscard]] uint16_t TCPLocalPreference(TCPType t, uint16_t other = 8191);

// RFC 8445 section 6.1.2.3: the priority of a pair, from the priorities of
// the controlling side's candidate `g` and the controlled side's `d`.
[[nodiscard]] uint64_t PairPriority(uint32_t g, uint32_t d);

struct Candidate {
  std::string Foundation;
  uint16_t Component = 1;
  webrtclib::Transport Transport = webrtclib::Transport::UDP;
  uint32_t Priority = 0;
  Address Addr;
  CandidateType Type = CandidateType::Host;
  std::optional<Address> Related;  // raddr and rport
  TCPType TCP = TCPType::None;
  std::string Ufrag;  // the "ufrag" extension, when the peer wrote one

  // The attribute value: "<foundation> <component> <transport> <priority>
  // <address> <port> typ <type>[ raddr <a> rport <p>][ tcptype <t>]".
  [[nodiscard]] std::string Marshal() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The greatest number of characters of a candidate attribute the parser
// reads; real ones have about a hundred.
inline constexpr size_t MaxCandidateText = 1024;

// Reads an attribute value, with or without the "candidate:" prefix. Fails
// with "invalid candidate: %s" (what is wrong) for a malformed text, and
// with "unsupported candidate address: %q" for a host name.
[[nodiscard]] common::Result<Candidate> ParseCandidate(std::string_view text);

}  // namespace webrtclib::ice
