/*
 * Decides from the first bytes of a connection whether they are a PROXY protocol header, and
 * decodes it. `ParseHeader` picks the form by its opening bytes and hands over to the text or the
 * binary parser; both return a `Parsed` or an `Invalid` error. No state is kept between calls, so
 * the caller passes everything buffered from the first byte each time. A bad header is refused as
 * early as the bytes allow, rather than after waiting for the rest.
 */
#include "internal/protocols/proxy/header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/ip_address.hpp"

namespace velm::protocols::proxy {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

common::Error Invalid(std::string_view reason) {
  return common::Error("invalid PROXY protocol header: " + std::string(reason));
}

// Whether `have` is a prefix of `full` or the other way round.
bool StartsLike(common::ByteView have, common::ByteView full) {
  // Comparing only the shorter length lets a partial read count as a possible match: "PRO" still
  // fits "PROXY ", while "PROXZ" does not.
  const size_t n = std::min(have.size(), full.size());
  return std::equal(have.begin(), have.begin() + static_cast<std::ptrdiff_t>(n), full.begin());
}

// An address of the header's family: 4 bytes for TCP4, 16 for TCP6.
std::optional<common::Bytes> ParseIP(std::string_view text, size_t size) {
  common::Bytes out = platform::ParseIPAddress(text);
  // The length check ties the text to the announced family, so "::1" in a TCP4 line is refused.
  if (out.size() != size) return std::nullopt;
  return out;
}

// Accepts plain decimal without leading zeros, "0" itself excepted. Five digits always fit in
// `unsigned`, so "65536" is parsed without overflow and then refused by the range check. Comparing
// `end` refuses trailing characters such as "80x".
std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (err != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

common::Result<Parsed> ParseV1(common::ByteView buffered) {
  // The search stops at the size limit, so a CR LF further on in the data cannot end the header.
  const std::string_view text = common::AsString(buffered.first(std::min(buffered.size(), MaxV1Size)));
  const size_t crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) {
    if (buffered.size() >= MaxV1Size) return common::Fail(Invalid("version 1 line too long"));
    // A lone line feed can never become a valid line end, so it fails at once. A trailing CR alone
    // still asks for more, since its LF may be in the next read.
    if (text.find('\n') != std::string_view::npos) return common::Fail(Invalid("version 1 line without CR LF"));
    return Parsed{Parsed::NeedMore, 0, {}};
  }
  Parsed p{Parsed::Complete, crlf + 2, {}};
  p.Header.Version = 1;
  // `ParseHeader` has matched the whole prefix before this call, so `crlf` is at least 6 and the
  // subtraction cannot wrap.
  std::string_view line = text.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return p;

  std::array<std::string_view, 5> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    const size_t sp = line.find(' ');
    // The last field, and no other, must have no space after it. With four fields the space is
    // missing at `i` = 3, with six one is found at `i` = 4; both fail.
    if ((sp == std::string_view::npos) != (i == fields.size() - 1)) return common::Fail(Invalid("version 1 fields"));
    fields[i] = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  // The address length in bytes, not a protocol number.
  size_t family;
  if (fields[0] == "TCP4") {
    family = 4;
  } else if (fields[0] == "TCP6") {
    family = 16;
  } else {
    return common::Fail(Invalid("version 1 protocol"));
  }
  auto src = ParseIP(fields[1], family);
  auto dst = ParseIP(fields[2], family);
  auto sport = ParsePort(fields[3]);
  auto dport = ParsePort(fields[4]);
  if (!src || !dst) return common::Fail(Invalid("version 1 address"));
  if (!sport || !dport) return common::Fail(Invalid("version 1 port"));
  p.Header.Source = Address{std::move(*src), *sport};
  p.Header.Destination = Address{std::move(*dst), *dport};
  return p;
}

common::Result<Parsed> ParseV2(common::ByteView buffered) {
  if (buffered.size() < 16) return Parsed{Parsed::NeedMore, 0, {}};
  const uint8_t version_command = buffered[12];
  const uint8_t family_transport = buffered[13];
  // Big-endian and not counting the 16 fixed bytes: 0x00 0x0C means 12, a header of 28 bytes in
  // all.
  const size_t length = (size_t(buffered[14]) << 8) | buffered[15];
  if ((version_command >> 4) != 2) return common::Fail(Invalid("version 2 version"));
  const int command = version_command & 0x0F;
  if (command > 1) return common::Fail(Invalid("version 2 command"));
  const int family = family_transport >> 4;
  const int transport = family_transport & 0x0F;
  if (family > 3 || transport > 2) return common::Fail(Invalid("version 2 family or transport"));
  // Tested after the fixed fields, so a wrong version or command fails without waiting for up to
  // 65535 more bytes.
  if (buffered.size() < 16 + length) return Parsed{Parsed::NeedMore, 0, {}};

  // The size covers extensions too, so the caller drops them together with the addresses.
  Parsed p{Parsed::Complete, 16 + length, {}};
  p.Header.Version = 2;
  if (command == 0 || transport != 1 || (family != 1 && family != 2)) return p;  // LOCAL or not TCP: no address
  const size_t ip_size = family == 1 ? 4 : 16;
  // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6.
  if (length < 2 * ip_size + 4) return common::Fail(Invalid("version 2 addresses too short"));
  // For IPv4 the source is at offset 0, the destination at 4 and the ports at 8 and 10. Port bytes
  // 0x13 0x88 give 0x13 * 256 + 0x88 = 5000.
  const uint8_t* a = buffered.data() + 16;
  p.Header.Source = Address{common::Bytes(a, a + ip_size), uint16_t((a[2 * ip_size] << 8) | a[2 * ip_size + 1])};
  p.Header.Destination =
      Address{common::Bytes(a + ip_size, a + 2 * ip_size), uint16_t((a[2 * ip_size + 2] << 8) | a[2 * ip_size + 3])};
  return p;
}

}  // namespace

common::Result<Parsed> ParseHeader(common::ByteView buffered) {
  if (buffered.empty()) return Parsed{Parsed::NeedMore, 0, {}};
  // The two forms differ in their first byte, so at most one of these branches can match.
  if (StartsLike(buffered, common::AsBytes(kV1Prefix))) {
    if (buffered.size() < kV1Prefix.size()) return Parsed{Parsed::NeedMore, 0, {}};
    return ParseV1(buffered);
  }
  if (StartsLike(buffered, kV2Signature)) {
    if (buffered.size() < kV2Signature.size()) return Parsed{Parsed::NeedMore, 0, {}};
    return ParseV2(buffered);
  }
  return Parsed{Parsed::NoHeader, 0, {}};
}

}  // namespace velm::protocols::proxy
