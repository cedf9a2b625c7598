/*
 * Converts between server URL text and its fields: the parser settles the scheme first, since
 * default port and transport follow from it, then cuts off the query, splits host from port and
 * checks each part. The first problem found ends the parse with an error quoting the whole URL.
 * The writer spells out port and, for TURN schemes, transport even when they are defaults, so
 * "turn:example.org" comes back as "turn:example.org:3478?transport=udp".
 */
#include "webrtclib/turn/url.hpp"

#include <algorithm>
#include <charconv>

#include "common/format.hpp"

namespace webrtclib::turn {

std::string ServerURL::String() const {
  // Indexed by the numeric value of Scheme, so the order must match the enumerators.
  static constexpr std::string_view kNames[] = {"stun", "stuns", "turn", "turns"};
  std::string s(kNames[static_cast<int>(Scheme)]);
  s += ':';
  // Appended piece by piece: g++ 12 warns (-Wrestrict) of a false overlap
  // in the temporaries of "[" + Host + "]" at -O2.
  const bool v6 = Host.find(':') != std::string::npos;
  // A parsed host holds a colon only if it came in brackets, so a colon is enough to tell that
  // they must be put back.
  if (v6) s += '[';
  s += Host;
  if (v6) s += ']';
  s += ':';
  s += std::to_string(Port);
  if (IsTURN()) s += Transport == webrtclib::Transport::TCP ? "?transport=tcp" : "?transport=udp";
  return s;
}

common::Result<ServerURL> ParseServerURL(std::string_view url) {
  auto invalid = [url](std::string_view what) {
    return common::Fail(common::Errorf("invalid ICE server URL %q: %s", std::string(url), what));
  };
  ServerURL u;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return invalid("no scheme");
  const std::string_view scheme = url.substr(0, colon);
  if (scheme == "stun") {
    u.Scheme = Scheme::STUN;
  } else if (scheme == "stuns") {
    u.Scheme = Scheme::STUNS;
  } else if (scheme == "turn") {
    u.Scheme = Scheme::TURN;
  } else if (scheme == "turns") {
    u.Scheme = Scheme::TURNS;
  } else {
    return invalid("unknown scheme");
  }
  u.Port = u.IsSecure() ? 5349 : 3478;
  u.Transport = u.IsSecure() ? webrtclib::Transport::TCP : webrtclib::Transport::UDP;
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  // The query goes first, so that the colon searches below see only host and port.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The host: a name, an IPv4 address, or an IPv6 address in brackets.
  std::string_view port_text;
  const bool bracketed = rest.starts_with("[");
  if (bracketed) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid("unclosed bracket");
    u.Host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return invalid("bad port");
      port_text = rest.substr(1);
    }
  } else {
    const auto c = rest.find(':');
    u.Host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port_text = rest.substr(c + 1);
    // A second colon means a bare IPv6 address: "2001:db8::1" would split into host "2001" and
    // port "db8::1".
    if (c != std::string_view::npos && port_text.find(':') != std::string_view::npos) {
      return invalid("IPv6 address without brackets");
    }
  }
  // Must precede the character check, because all_of is true for an empty host.
  if (u.Host.empty()) return invalid("no host");
  if (bracketed) {
    auto ip = Address::Parse(u.Host, 0);
    if (!ip || ip->IsV4()) return invalid("bad IPv6 address");
  } else if (!std::all_of(u.Host.begin(), u.Host.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
             })) {
    return invalid("bad host");
  }
  // The ends_with test catches "host:", whose empty port text would otherwise pass for an absent
  // port; from_chars then rejects it.
  if (!port_text.empty() || rest.ends_with(":")) {
    int port = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Comparing p with the end refuses trailing characters, as in "80a".
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return invalid("bad port");
    }
    u.Port = static_cast<uint16_t>(port);
  }
  if (!query.empty()) {
    if (!u.IsTURN()) return invalid("a query on a STUN URL");
    if (query == "transport=udp") {
      if (u.Scheme == Scheme::TURNS) return invalid("turns over udp");
      u.Transport = webrtclib::Transport::UDP;
    } else if (query == "transport=tcp") {
      u.Transport = webrtclib::Transport::TCP;
    } else {
      return invalid("unknown transport");
    }
  }
  return u;
}

}  // namespace webrtclib::turn
