/*
 * Turns Transport header text into Transport records and back. Both Unmarshal methods lead to
 * UnmarshalText, which splits the text into a key map and hands ports, SSRC and mode to their own
 * readers; Transports first cuts the value at commas. UnmarshalText sets only fields whose keys
 * are present, so it needs a fresh record. Marshal writes a fixed field order and one spelling per
 * profile, so a header can come back worded differently.
 */
#include "rtsplib/headers/transport.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers {
namespace {

// "a-b", or "a" for (a, a+1); numbers of at most 31 bits, in any order (a
// lone "a" one less, so that a+1 fits too).
common::Result<std::array<int, 2>> ParsePorts(std::string_view v) {
  const auto fail = [&] { return common::Fail(common::Sprintf("invalid ports (%v)", v)); };
  const size_t dash = v.find('-');
  const std::string_view first = v.substr(0, dash);
  auto a = ParseUint(first, 31);
  if (!a) return fail();
  if (dash == std::string_view::npos) {
    // 2147483647 alone is refused, as its partner n + 1 would not fit in an int; "8000" gives 8000
    // and 8001.
    if (*a == 0x7FFFFFFF) return fail();
    return std::array<int, 2>{static_cast<int>(*a), static_cast<int>(*a + 1)};
  }
  const std::string_view second = v.substr(dash + 1);
  if (second.find('-') != std::string_view::npos) return fail();
  auto b = ParseUint(second, 31);
  if (!b) return fail();
  return std::array<int, 2>{static_cast<int>(*a), static_cast<int>(*b)};
}

// Lenient: leading blanks dropped, an odd digit count padded with "0", at
// most 4 bytes; anything else gives nothing.
std::optional<uint32_t> ParseSSRC(std::string_view v) {
  std::string text(TrimLeftBlanks(v));
  // Whole bytes need an even digit count: "ABC" becomes "0ABC", the bytes 0A and BC, and so 0xABC.
  if (text.size() % 2 != 0) text.insert(text.begin(), '0');
  auto bytes = common::HexDecode(text);
  if (!bytes || bytes->size() > 4) return std::nullopt;
  uint32_t out = 0;
  for (uint8_t b : *bytes) out = (out << 8) | b;
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Pair(std::string_view key, const std::array<int, 2>& p) {
  return common::Sprintf("%s=%d-%d", key, p[0], p[1]);
}

// A value read in double quotes may hold the separator; it is written in
// quotes again, so that it reads back as one value.
std::string QuoteIfNeeded(const std::string& v) {
  // A value read with a ";" in it must have come from quotes and so holds no double quote itself,
  // which makes plain wrapping enough.
  return v.find(';') == std::string::npos ? v : "\"" + v + "\"";
}

}  // namespace

std::string_view String(TransportMode m) { return m == TransportModeRecord ? "record" : "play"; }

common::Status Transport::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  return UnmarshalText(*text);
}

common::Status Transport::UnmarshalText(std::string_view text) {
  auto kvs = KeyValParse(text, ';');
  if (!kvs) return common::Fail(kvs.error());

  // Profile starts out as AVP, so the field cannot show whether a profile word was read; this flag
  // can.
  bool profile = false;
  // Keys come in sorted order, not header order, so of contradicting words the one sorted later
  // wins: with both multicast and unicast given, unicast stays.
  for (const auto& [k, v] : *kvs) {
    if (k == "RTP/AVP" || k == "RTP/AVP/UDP") {
      Profile = TransportProfileAVP;
      Protocol = TransportProtocolUDP;
      profile = true;
    } else if (k == "RTP/AVP/TCP") {
      Profile = TransportProfileAVP;
      Protocol = TransportProtocolTCP;
      profile = true;
    } else if (k == "RTP/SAVP" || k == "RTP/SAVP/UDP") {
      Profile = TransportProfileSAVP;
      Protocol = TransportProtocolUDP;
      profile = true;
    } else if (k == "RTP/SAVP/TCP") {
      Profile = TransportProfileSAVP;
      Protocol = TransportProtocolTCP;
      profile = true;
    } else if (k == "unicast") {
      Delivery = TransportDeliveryUnicast;
    } else if (k == "multicast") {
      Delivery = TransportDeliveryMulticast;
    } else if (k == "source") {
      // A key without a value leaves the field unset, so Marshal does not write an empty source
      // back.
      if (!v.empty()) Source2 = v;
    } else if (k == "destination") {
      if (!v.empty()) Destination2 = v;
    } else if (k == "interleaved" || k == "port" || k == "client_port" || k == "server_port") {
      auto p = ParsePorts(v);
      if (!p) return common::Fail(p.error());
      auto& field = k == "interleaved" ? InterleavedIDs : k == "port" ? Ports : k == "client_port" ? ClientPorts : ServerPorts;
      field = *p;
    } else if (k == "ttl") {
      auto n = ParseUint(v, 32);
      if (!n) return common::Fail(n.error());
      TTL = static_cast<uint32_t>(*n);
    } else if (k == "ssrc") {
      if (auto s = ParseSSRC(v)) SSRC = *s;
    } else if (k == "mode") {
      // Quotes are already gone and case does not count, so "PLAY" is accepted; "receive" is
      // stored as record and written back as such. A bare mode key fails.
      const std::string m = Lower(v);
      if (m == "play") {
        Mode = TransportModePlay;
      } else if (m == "record" || m == "receive") {
        Mode = TransportModeRecord;
      } else {
        return common::Fail(common::Sprintf("invalid transport mode: '%s'", m));
      }
    }
  }
  if (!profile) return common::Fail(common::Sprintf("profile is missing: %v", text));
  return common::Ok();
}

base::HeaderValue Transport::Marshal() const {
  std::vector<std::string> parts;
  if (Profile == TransportProfileAVP) {
    // UDP gets no suffix: a header read as RTP/AVP/UDP is written as RTP/AVP.
    parts.emplace_back(Protocol == TransportProtocolTCP ? "RTP/AVP/TCP" : "RTP/AVP");
  } else {
    parts.emplace_back(Protocol == TransportProtocolTCP ? "RTP/SAVP/TCP" : "RTP/SAVP");
  }
  if (Delivery) parts.emplace_back(*Delivery == TransportDeliveryMulticast ? "multicast" : "unicast");
  if (Source2) parts.push_back("source=" + QuoteIfNeeded(*Source2));
  if (Destination2) parts.push_back("destination=" + QuoteIfNeeded(*Destination2));
  if (InterleavedIDs) parts.push_back(Pair("interleaved", *InterleavedIDs));
  if (Ports) parts.push_back(Pair("port", *Ports));
  if (TTL) parts.push_back(common::Sprintf("ttl=%d", *TTL));
  if (ClientPorts) parts.push_back(Pair("client_port", *ClientPorts));
  if (ServerPorts) parts.push_back(Pair("server_port", *ServerPorts));
  // Padded to eight digits: 0xABC is written as 00000ABC and reads back as the same number.
  if (SSRC) parts.push_back(common::Sprintf("ssrc=%08X", *SSRC));
  if (Mode) parts.push_back("mode=" + std::string(String(*Mode)));

  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return {out};
}

common::Status Transports::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  // Old entries go only once there is a single value; a part that fails later leaves the ones
  // before it in the list.
  clear();
  std::string_view rest = *text;
  while (true) {
    const size_t comma = rest.find(',');
    Transport t;
    // A trailing or doubled comma gives an empty part, which fails for its missing profile.
    if (auto ok = t.UnmarshalText(TrimLeftBlanks(rest.substr(0, comma))); !ok) return ok;
    push_back(std::move(t));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return common::Ok();
}

}  // namespace rivelka::headers
