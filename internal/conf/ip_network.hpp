// IP networks of the configuration (allowed addresses, trusted proxies).
//
// An `IPNetwork` reads a network in CIDR notation ("192.168.0.0/16",
// "fd00::/8"; host bits are cleared, so "192.168.1.7/24" becomes
// "192.168.1.0/24") or a single address, which becomes a network of one
// address. IPv4 networks, also when written in their IPv6 form
// ("::ffff:10.0.0.1"), are held as 4-byte address and mask. It is written as
// the network address, "/" and the prefix length ("127.0.0.1/32", "::1/128").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::conf {

struct IPNetwork {
  common::Bytes IP;    // 4 bytes for IPv4, 16 for IPv6
  common::Bytes Mask;  // as long as IP

  // Fails with "unable to parse IP/CIDR '%s'".
  [[nodiscard]] static common::Result<IPNetwork> Parse(std::string_view text);

  [[nodiscard]] std::string String() const;
  // Whether the address (4 or 16 bytes; an IPv4 address may be in its IPv6
  // form) lies in the network.
  [[nodiscard]] bool Contains(common::ByteView ip) const;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);

  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
};

// A list of networks: a JSON array of texts; from the environment the value
// split at "," (an empty value gives an empty list).
struct IPNetworks : std::vector<IPNetwork> {
  using std::vector<IPNetwork>::vector;

  // Whether any network contains the address (an empty list contains
  // nothing).
  [[nodiscard]] bool Contains(common::ByteView ip) const;
  // The networks in their written form, for the HTTP servers.
  [[nodiscard]] std::vector<std::string> ToTrustedProxies() const;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);
};

// A network from a constant text of the program; stops the program when the
// text does not parse.
[[nodiscard]] IPNetwork MustParseCIDR(std::string_view text);

// An address text (IPv4 dotted decimal or IPv6) as 4 or 16 bytes; empty when
// the text is not an address.
[[nodiscard]] common::Bytes ParseIP(std::string_view text);

}  // namespace velm::conf
