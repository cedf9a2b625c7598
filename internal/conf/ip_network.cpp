#include "internal/conf/ip_network.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/text_value.hpp"
#include "platform/ip_address.hpp"

namespace velm::conf {
namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4InV6(common::ByteView ip) {
  return ip.size() == 16 && std::equal(std::begin(kV4InV6Prefix), std::end(kV4InV6Prefix), ip.begin());
}

common::Bytes CIDRMask(int ones, int bits) {
  common::Bytes mask(static_cast<size_t>(bits / 8), 0);
  for (int i = 0; i < ones; ++i) mask[static_cast<size_t>(i / 8)] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return mask;
}

// The prefix length of a canonical mask, or -1.
int MaskOnes(const common::Bytes& mask) {
  int ones = 0;
  bool zero_seen = false;
  for (const uint8_t b : mask) {
    for (int bit = 7; bit >= 0; --bit) {
      if (b & (1 << bit)) {
        if (zero_seen) return -1;
        ++ones;
      } else {
        zero_seen = true;
      }
    }
  }
  return ones;
}

}  // namespace

common::Bytes ParseIP(std::string_view text) { return platform::ParseIPAddress(text); }

common::Result<IPNetwork> IPNetwork::Parse(std::string_view text) {
  auto fail = [&] { return common::Fail(common::Sprintf("unable to parse IP/CIDR '%s'", text)); };
  IPNetwork n;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    n.IP = ParseIP(text.substr(0, slash));
    const std::string_view prefix = text.substr(slash + 1);
    if (n.IP.empty() || prefix.empty() || prefix.size() > 3) return fail();
    int ones = 0;
    for (const char c : prefix) {
      if (c < '0' || c > '9') return fail();
      ones = ones * 10 + (c - '0');
    }
    const int bits = static_cast<int>(n.IP.size()) * 8;
    if (ones > bits) return fail();
    n.Mask = CIDRMask(ones, bits);
    for (size_t i = 0; i < n.IP.size(); ++i) n.IP[i] &= n.Mask[i];
  } else {
    n.IP = ParseIP(text);
    if (n.IP.empty()) return fail();
    n.Mask = CIDRMask(static_cast<int>(n.IP.size()) * 8, static_cast<int>(n.IP.size()) * 8);
  }
  if (IsV4InV6(n.IP)) {
    n.IP.erase(n.IP.begin(), n.IP.begin() + 12);
    n.Mask.erase(n.Mask.begin(), n.Mask.begin() + 12);
  }
  return n;
}

std::string IPNetwork::String() const {
  if (IP.size() != 4 && IP.size() != 16) return "<nil>";
  const std::string address = platform::FormatIPAddress(IP);
  const int ones = MaskOnes(Mask);
  if (ones < 0 || Mask.size() != IP.size()) return address + "/" + common::HexEncode(Mask);
  return address + "/" + std::to_string(ones);
}

bool IPNetwork::Contains(common::ByteView ip) const {
  if (ip.size() == 16 && IP.size() == 4 && IsV4InV6(ip)) ip = ip.subspan(12);
  if (ip.size() != IP.size() || Mask.size() != IP.size()) return false;
  for (size_t i = 0; i < ip.size(); ++i) {
    if ((ip[i] & Mask[i]) != IP[i]) return false;
  }
  return true;
}

common::Status IPNetwork::UnmarshalJSON(const jsonwrapper::JSON& value) {
  auto text = detail::DecodeText(value);
  if (!text) return common::Fail(text.error());
  auto n = Parse(*text);
  if (!n) return common::Fail(n.error());
  *this = std::move(*n);
  return common::Ok();
}

jsonwrapper::JSON IPNetwork::MarshalJSON() const { return jsonwrapper::JSON(String()); }

common::Status IPNetwork::UnmarshalEnv(std::string_view, std::string_view value) {
  auto json = detail::EnvJSON(value);
  if (!json) return common::Fail(json.error());
  return UnmarshalJSON(*json);
}

bool IPNetworks::Contains(common::ByteView ip) const {
  for (const IPNetwork& n : *this) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

std::vector<std::string> IPNetworks::ToTrustedProxies() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const IPNetwork& n : *this) out.push_back(n.String());
  return out;
}

common::Status IPNetworks::UnmarshalJSON(const jsonwrapper::JSON& value) {
  std::vector<IPNetwork> list;
  if (auto st = jsonwrapper::DecodeValue(value, list); !st) return st;
  assign(list.begin(), list.end());
  return common::Ok();
}

common::Status IPNetworks::UnmarshalEnv(std::string_view, std::string_view value) {
  return UnmarshalJSON(detail::EnvListJSON(value));
}

IPNetwork MustParseCIDR(std::string_view text) {
  auto n = IPNetwork::Parse(text);
  if (!n) {
    std::fprintf(stderr, "invalid network constant %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *n;
}

}  // namespace velm::conf
