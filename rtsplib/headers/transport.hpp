// The RTSP "Transport" header (RFC 2326 section 12.39; RFC 3711 for the
// secure profile).
//
// A client offers one or more transports, separated by commas; the server
// answers with the one it chose:
//
//   RTP/AVP;unicast;client_port=8000-8001, RTP/AVP/TCP;interleaved=0-1
//
//   headers::Transports offers;
//   if (auto ok = offers.Unmarshal(req.Header["Transport"]); !ok) ... // 400
//   headers::Transport th{...};
//   res.Header["Transport"] = th.Marshal();
//
// Keys are matched exactly (case included); unknown keys ("append",
// "layers") are ignored. The profile words are "RTP/AVP", "RTP/AVP/UDP",
// "RTP/AVP/TCP", "RTP/SAVP", "RTP/SAVP/UDP" and "RTP/SAVP/TCP". Port pairs
// may be written as one port (n means n-(n+1)) and are always written as
// two. An "ssrc" that is not up to 8 hexadecimal digits is ignored.
//
// Errors: "value not provided", "value provided multiple times (%v)",
// "apexes not closed (%v)", "invalid ports (%v)", "invalid transport mode:
// '%s'", "profile is missing: %v", or the number reader's error for "ttl".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

// The RTP profile of a transport.
enum TransportProfile : int {
  TransportProfileAVP = 0,   // RTP/AVP: plain RTP (RFC 3551)
  TransportProfileSAVP = 1,  // RTP/SAVP: SRTP (RFC 3711)
};

enum TransportProtocol : int {
  TransportProtocolUDP = 0,
  TransportProtocolTCP = 1,
};

enum TransportDelivery : int {
  TransportDeliveryUnicast = 0,
  TransportDeliveryMulticast = 1,
};

enum TransportMode : int {
  TransportModePlay = 0,
  TransportModeRecord = 1,
};

// "play" or "record".
[[nodiscard]] std::string_view String(TransportMode m);

struct Transport {
  TransportProfile Profile = TransportProfileAVP;
  TransportProtocol Protocol = TransportProtocolUDP;
  std::optional<TransportDelivery> Delivery;
  std::optional<std::string> Source2;       // the source address as written
  std::optional<std::string> Destination2;  // the destination address as written
  std::optional<std::array<int, 2>> InterleavedIDs;
  std::optional<uint32_t> TTL;
  std::optional<std::array<int, 2>> Ports;  // multicast ports
  std::optional<std::array<int, 2>> ClientPorts;
  std::optional<std::array<int, 2>> ServerPorts;
  std::optional<uint32_t> SSRC;
  std::optional<TransportMode> Mode;

  friend bool operator==(const Transport&, const Transport&) = default;

  // Reads the single value of a "Transport" header holding one transport.
  // On failure the record is partly filled and is to be discarded.
  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);
  // Reads one transport from its text.
  [[nodiscard]] common::Status UnmarshalText(std::string_view text);
  // One value: the set fields joined with ";".
  [[nodiscard]] base::HeaderValue Marshal() const;
};

// The transports a client offers, in the order of the header.
struct Transports : std::vector<Transport> {
  using std::vector<Transport>::vector;

  // Splits the single value at every comma (commas inside quotes too) and
  // reads each part, leading blanks removed; the first error ends reading.
  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);
};

}  // namespace rivelka::headers
