/*
 * Turns SDP text into a session record line by line, repairing or ignoring a set of malformed
 * forms on the way. Unmarshal strips carriage returns, cuts the text at line feeds and lets a
 * State decide which handler gets each key; lines with inner structure go on to a parser of their
 * own. These parsers split the value into views, run the number and address readers over the parts
 * and copy what passes into the record. The first failure ends the reading and drops the partly
 * filled record, so a parser may leave its target half written.
 */
#include "rtsplib/sdpunmarshaler/unmarshal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.hpp"

namespace rivelka::sdpunmarshaler {
namespace {

// These kinds are wrapped with %w into the errors of the line parsers. Unknown keys, malformed
// lines and a wrong version get plain messages, and a URL error is passed on.
constexpr common::ErrorKind errSDPInvalidSyntax{"sdp: invalid syntax"};
constexpr common::ErrorKind errSDPInvalidNumericValue{"sdp: invalid numeric value"};
constexpr common::ErrorKind errSDPInvalidValue{"sdp: invalid value"};
constexpr common::ErrorKind errSDPInvalidPortValue{"sdp: invalid port value"};

using Fields = std::vector<std::string_view>;

// ---- text helpers -----------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits at runs of white space.
Fields SplitFields(std::string_view s) {
  // Leading, trailing and repeated blanks give no empty parts, so a blank text gives an empty
  // list. The parts are views into `s` and must not outlive it.
  Fields out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splits at every `sep`; an empty text gives one empty part.
Fields Split(std::string_view s, char sep) {
  Fields out;
  while (true) {
    const size_t at = s.find(sep);
    // With no separator left `at` is npos and substr takes the whole rest as the last part. "a//b"
    // split at '/' gives "a", "" and "b".
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToUpper(c);
  return out;
}

// ---- numbers ------------------------------------------------------------------

// Unsigned decimal digits only, without wrap-around.
std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as a wrapped result could not be told from a valid one. With v at
    // 1844674407370955161 a further digit 5 just fits, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Decimal with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto u = ParseUint64(s);
  if (!u) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative side reaches one further than the positive, so 9223372036854775808 passes with
    // a minus sign. Negating it as unsigned avoids signed overflow.
    if (*u > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > kMax) return std::nullopt;
  return static_cast<int64_t>(*u);
}

std::optional<int> ParseInt(std::string_view s) {
  const auto v = ParseInt64(s);
  // Reading in 64 bits first lets the range be tested before the cast narrows the value.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// Unsigned 64-bit hexadecimal, digits of either case only.
std::optional<uint64_t> ParseHex64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (IsDigit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (v >> 60 != 0) return std::nullopt;  // one more digit would not fit
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// The origin's numbers: decimal digits only; a number beyond 64 bits is
// taken modulo 2^64, as some encoders write a 128-bit or timestamp-derived id.
std::optional<uint64_t> parseOriginDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    // Unsigned arithmetic wraps by definition: 18446744073709551616 gives 0, and no digit string
    // is refused for its length.
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// "1.0" reads as 1 and "-5" as 5.
std::string_view CutDecimal(std::string_view s) {
  s = s.substr(0, s.find('.'));
  if (s.starts_with('-')) s.remove_prefix(1);
  return s;
}

// Seconds, or a count of days, hours or minutes with the suffix d, h or m
// (RFC 8866 section 5.10). Products wrap around instead of failing.
std::optional<int64_t> parseTimeUnits(std::string_view s) {
  // The suffix only picks the factor: "7d" gives 7 * 86400 = 604800 and "-1h" gives -3600. A bare
  // "d" leaves an empty number and fails.
  int64_t unit = 1;
  if (s.ends_with('d')) unit = 86400;
  else if (s.ends_with('h')) unit = 3600;
  else if (s.ends_with('m')) unit = 60;
  if (unit != 1) s.remove_suffix(1);
  const auto v = ParseInt64(s);
  if (!v) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint64_t>(*v) * static_cast<uint64_t>(unit));
}

// ---- IP addresses ---------------------------------------------------------------

// Dotted decimal, four numbers up to 255 without leading zeros.
bool ParseIPv4(std::string_view s, std::array<uint8_t, 4>* out = nullptr) {
  // The part count rejects missing and surplus numbers. `out` is filled as the parts pass, so it
  // has meaning only when true is returned.
  const auto parts = Split(s, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const auto p = parts[i];
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    const auto v = ParseUint64(p);
    if (!v || *v > 255) return false;
    if (out != nullptr) (*out)[i] = static_cast<uint8_t>(*v);
  }
  return true;
}

// The text form of RFC 4291 section 2.2, with "::" and a trailing IPv4 part.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int n = 0;        // bytes filled
  int ellipsis = -1;  // where "::" stands, in bytes
  // A leading "::" is taken here because the loop expects each group to begin with a digit.
  // Standing alone it is the all-zero address already in `ip`.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (n < 16) {
    // A group of 1 to 4 hexadecimal digits, or a dotted IPv4 tail.
    size_t len = 0;
    while (len < s.size() && len < 5 && std::isxdigit(static_cast<unsigned char>(s[len])) != 0) ++len;
    // A dot after the digits means that they are the first number of an IPv4 tail and not a
    // hexadecimal group. ParseIPv4 then has to accept all of the remaining text.
    if (len < s.size() && s[len] == '.') {
      // The tail fills four bytes. Without "::" it must start at byte 12 to complete the 16; with
      // "::" it must still fit.
      if (ellipsis < 0 && n != 12) return std::nullopt;
      if (n > 12) return std::nullopt;
      std::array<uint8_t, 4> v4{};
      if (!ParseIPv4(s, &v4)) return std::nullopt;
      for (int i = 0; i < 4; ++i) ip[static_cast<size_t>(n++)] = v4[static_cast<size_t>(i)];
      s = {};
      break;
    }
    // The count above stops at five digits, enough to tell a group that is too long from one of
    // four.
    if (len == 0 || len > 4) return std::nullopt;
    const auto v = ParseHex64(s.substr(0, len));
    ip[static_cast<size_t>(n++)] = static_cast<uint8_t>(*v >> 8);
    ip[static_cast<size_t>(n++)] = static_cast<uint8_t>(*v);
    s.remove_prefix(len);
    if (s.empty()) break;
    // Groups need a colon between them and something after it: "1:" fails, while "1::" goes on to
    // the test for a second colon.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave the length of both gaps undecided.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when the loop stopped at 16 bytes, as with a ninth group.
  if (!s.empty()) return std::nullopt;
  if (n < 16) {
    if (ellipsis < 0) return std::nullopt;
    // The groups after "::" were stored right behind those before it and now move to the end. For
    // "1::2", n is 4, ellipsis 2 and shift 12: bytes 3 and 2 go to 15 and 14, and bytes 2 to 13
    // become zero. Copying from the top down keeps a byte from being overwritten before it is
    // read.
    const int shift = 16 - n;
    for (int i = n - 1; i >= ellipsis; --i) ip[static_cast<size_t>(i + shift)] = ip[static_cast<size_t>(i)];
    for (int i = ellipsis; i < ellipsis + shift; ++i) ip[static_cast<size_t>(i)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

// The address type of an IP address text: "IP4" for IPv4 (also written as an
// IPv4-mapped IPv6 address), "IP6" for IPv6; none for other text.
std::optional<std::string_view> AddressTypeOf(std::string_view s) {
  if (ParseIPv4(s)) return "IP4";
  const auto ip = ParseIPv6(s);
  if (!ip) return std::nullopt;
  constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), ip->begin()) ? "IP4" : "IP6";
}

// ---- lines ----------------------------------------------------------------------

common::Status UnmarshalOrigin(sdp::Origin& o, std::string_view value) {
  o = {};
  // The repairs work on a copy, and the errors below quote that copy rather than the input.
  std::string text(value);
  ReplaceFirst(text, " IN IPV4 ", " IN IP4 ");
  ReplaceFirst(text, " IP IP4 ", " IN IP4 ");
  ReplaceFirst(text, " IP IP6 ", " IN IP6 ");
  // A missing address type is taken as IP4, and the final blank lets the search below match
  // without an address. "u 5 7 IN" becomes "u 5 7 IN IP4 " and gives an empty UnicastAddress.
  if (text.ends_with(" IN")) text += " IP4";
  else if (text.ends_with(" IN ")) text += "IP4";
  if (text.ends_with("IN IP4")) text += " ";

  // This marker anchors the line: the address stands to its right, and the part to its left is
  // read backwards.
  size_t i = text.find(" IN IP4 ");
  if (i == std::string::npos) i = text.find(" IN IP6 ");
  if (i == std::string::npos) return common::Fail(common::Errorf("%w `o=%v`", errSDPInvalidSyntax, text));

  o.NetworkType = text.substr(i + 1, 2);
  o.AddressType = text.substr(i + 4, 3);
  o.UnicastAddress = std::string(TrimSpace(std::string_view(text).substr(i + 8)));

  // <username> <sess-id> <sess-version>, read from the right; the character
  // just before the network type is not looked at.
  const size_t p = i >= 2 ? text.rfind(' ', i - 2) : std::string::npos;
  if (p == std::string::npos) {
    return common::Fail(common::Errorf("%w `o=%v`", errSDPInvalidSyntax, std::string_view(text).substr(0, i)));
  }
  // In "u 5 7 IN IP4 h" i is 5 and p is 3, so the version is "7" and the head "u 5". The head then
  // splits at 1 into user "u" and id "5"; a user name with blanks stays whole, as only the last
  // blank counts.
  const std::string_view version = CutDecimal(std::string_view(text).substr(p + 1, i - p - 1));
  const auto session_version = parseOriginDecimal(version);
  if (!session_version) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, version));
  o.SessionVersion = *session_version;

  std::string_view head = std::string_view(text).substr(0, p);
  if (head == "-0") head = "- 0";  // user "-" and id 0 without a blank between them
  const size_t j = head.size() >= 2 ? head.rfind(' ', head.size() - 2) : std::string_view::npos;
  // With no blank left the line still counts as read: the version is kept, while the user name
  // stays empty and the id 0.
  if (j == std::string_view::npos) return common::Ok();

  const std::string_view id = head.substr(j + 1);
  std::optional<uint64_t> session_id;
  // The base follows from the text: a 0x prefix or a letter from a to f means hexadecimal, which
  // must fit in 64 bits, and anything else is read as decimal. So "1f" gives 31 and "10" gives 10.
  if (id.starts_with("0x") || id.starts_with("0X")) {
    session_id = ParseHex64(id.substr(2));
    if (!session_id) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, id));
  } else if (id.find_first_of("abcdefABCDEF") != std::string_view::npos) {
    session_id = ParseHex64(id);
    if (!session_id) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, id));
  } else {
    const std::string_view digits = CutDecimal(id);
    session_id = parseOriginDecimal(digits);
    if (!session_id) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, digits));
  }
  o.SessionID = *session_id;
  o.Username = std::string(head.substr(0, j));
  return common::Ok();
}

common::Status UnmarshalConnection(std::optional<sdp::ConnectionInformation>& out, std::string_view value) {
  // A bare "IN" means no connection; it clears one read earlier instead of failing.
  if (TrimSpace(value) == "IN") {
    out.reset();
    return common::Ok();
  }
  const auto fail = [&] { return common::Fail(common::Errorf("%w `c=%v`", errSDPInvalidSyntax, value)); };

  std::string text(value);
  ReplaceFirst(text, "IN IPV4 ", "IN IP4 ");
  // Handles a key repeated inside the value: dropping five characters turns "IN c=IN IP4 x" into
  // "IN IP4 x".
  if (text.starts_with("IN c=IN")) text.erase(0, 5);

  Fields fields = SplitFields(text);
  if (fields.size() < 2) return fail();
  // With two fields either the type or the address is missing. If the second reads as an IP
  // address, the type is derived from it; "IN IP4" stays as it is and gives a connection without
  // an address.
  if (fields.size() == 2 && ToUpper(fields[0]) == "IN") {
    if (const auto type = AddressTypeOf(fields[1])) fields = {"IN", *type, fields[1]};
  }
  if (ToUpper(fields[0]) != "IN" || (fields[1] != "IP4" && fields[1] != "IP6")) return fail();

  sdp::ConnectionInformation c;
  c.NetworkType = "IN";
  c.AddressType = std::string(fields[1]);
  // A suffix such as "/127" stays in the address text with TTL and Range unset, so Marshal writes
  // it back once. Fields after the third are ignored.
  if (fields.size() > 2) c.Address = sdp::ConnectionAddress{std::string(fields[2]), std::nullopt, std::nullopt};
  out = std::move(c);
  return common::Ok();
}

// `invalid` is the error kind of a failure: it differs between the session
// and the media level.
common::Status UnmarshalBandwidth(std::vector<sdp::BandwidthInfo>& out, std::string_view value,
                                  const common::ErrorKind& invalid) {
  const auto fail = [&] { return common::Fail(common::Errorf("%w `b=%v`", invalid, value)); };
  const auto parts = Split(value, ':');
  if (parts.size() != 2) return fail();

  sdp::BandwidthInfo b;
  std::string_view type = parts[0];
  // The prefix becomes a flag and lets any type name through; without it only the five listed
  // names pass. "X-YZ:128" is stored as YZ and 128, and Marshal puts the "X-" back.
  if (type.starts_with("X-")) {
    b.Experimental = true;
    type.remove_prefix(2);
  } else if (type != "CT" && type != "AS" && type != "TIAS" && type != "RS" && type != "RR") {
    return fail();
  }
  b.Type = std::string(type);
  const auto bw = ParseUint64(parts[1]);
  if (!bw) return fail();
  b.Bandwidth = *bw;
  out.push_back(std::move(b));
  return common::Ok();
}

common::Status UnmarshalTiming(std::vector<sdp::TimeDescription>& out, std::string_view value) {
  // Taken as start and stop 0, which in SDP stands for a session without bounds.
  if (value == "now-") value = "0 0";
  const auto fields = SplitFields(value);
  if (fields.size() < 2) return common::Fail(common::Errorf("%w `t=%v`", errSDPInvalidSyntax, fields));
  sdp::TimeDescription td;
  const auto start = ParseUint64(fields[0]);
  if (!start) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, fields[0]));
  const auto stop = ParseUint64(fields[1]);
  if (!stop) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, fields[1]));
  td.Timing = {*start, *stop};
  out.push_back(std::move(td));
  return common::Ok();
}

common::Status UnmarshalRepeatTimes(sdp::TimeDescription& td, std::string_view value) {
  const auto fields = SplitFields(value);
  if (fields.size() < 2) return common::Fail(common::Errorf("%w `r=%v`", errSDPInvalidSyntax, value));
  std::vector<int64_t> times;
  for (const auto f : fields) {
    const auto t = parseTimeUnits(f);
    if (!t) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidValue, fields));
    times.push_back(*t);
  }
  // The field count tested above guarantees the first two values, so begin() + 2 is at most end().
  // With exactly two fields the offsets are empty.
  td.RepeatTimes.push_back({times[0], times[1], std::vector<int64_t>(times.begin() + 2, times.end())});
  return common::Ok();
}

common::Status UnmarshalTimeZones(std::vector<sdp::TimeZone>& out, std::string_view value) {
  const auto fields = SplitFields(value);
  // Values come in pairs, so an odd count is refused before fields[i + 1] could run past the end.
  // An empty value has no fields and adds nothing.
  if (fields.size() % 2 != 0) return common::Fail(common::Errorf("%w `z=%v`", errSDPInvalidSyntax, fields));
  for (size_t i = 0; i < fields.size(); i += 2) {
    const auto adjustment = ParseUint64(fields[i]);
    if (!adjustment) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidValue, fields));
    const auto offset = parseTimeUnits(fields[i + 1]);
    if (!offset) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidValue, fields[i + 1]));
    out.push_back({*adjustment, *offset});
  }
  return common::Ok();
}

sdp::Attribute UnmarshalAttribute(std::string_view value) {
  // Only the first colon splits, so "tool:x:y" has the value "x:y". With no colon, or with one in
  // front, the whole text becomes the key.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return {std::string(value), ""};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

bool IsMediaType(std::string_view t) {
  return t == "video" || t == "audio" || t == "application" || t.starts_with("application/") || t == "metadata" ||
         t == "meta" || t == "text";
}

bool IsProto(std::string_view p) {
  static constexpr std::array<std::string_view, 11> kProtos{"UDP", "RTP", "AVP", "SAVP", "SAVPF", "MP2T",
                                                            "TLS", "DTLS", "SCTP", "AVPF", "TCP"};
  return std::find(kProtos.begin(), kProtos.end(), p) != kProtos.end();
}

common::Status UnmarshalMediaName(sdp::MediaName& m, std::string_view value) {
  // Protocols and formats are appended, so `m` must be fresh; Unmarshal adds a new media for each
  // m= line.
  const auto fields = SplitFields(value);
  // Four fields mean that at least one format must follow the protocol.
  if (fields.size() < 4) return common::Fail(common::Errorf("%w `m=%v`", errSDPInvalidSyntax, fields));

  if (!IsMediaType(fields[0])) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidValue, fields[0]));
  m.Media = std::string(fields[0]);

  const auto ports = Split(fields[1], '/');
  const auto port = ParseInt(ports[0]);
  if (!port || *port < 0 || *port > 65536) {
    return common::Fail(common::Errorf("%w `%v`", errSDPInvalidPortValue, ports[0]));
  }
  m.Port.Value = *port;
  if (ports.size() > 1) {
    const auto range = ParseInt(ports[1]);
    if (!range) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidValue, ports));
    m.Port.Range = *range;
  }

  // Each part must be listed: "RTP/AVP" passes, while an unknown name or the empty part in
  // "RTP//AVP" fails the line.
  for (const auto p : Split(fields[2], '/')) {
    if (!IsProto(p)) return common::Fail(common::Errorf("%w `%v`", errSDPInvalidNumericValue, fields[2]));
    m.Protos.emplace_back(p);
  }
  for (size_t i = 3; i < fields.size(); ++i) m.Formats.emplace_back(fields[i]);
  return common::Ok();
}

// Plain text lines overwrite an earlier one, while b=, z= and a= add to their lists. The caller
// handles t= and m= itself; an r= not in a timing block or a v= after the start ends in the
// default case.
common::Status UnmarshalSessionLine(sdp::SessionDescription& sd, char key, std::string_view value) {
  switch (key) {
    case 'o': return UnmarshalOrigin(sd.Origin, value);
    case 's': sd.SessionName = std::string(value); return common::Ok();
    case 'i': sd.SessionInformation = std::string(value); return common::Ok();
    case 'u': {
      auto u = common::ParseURL(value);
      if (!u) return common::Fail(u.error());
      sd.URI = std::move(*u);
      return common::Ok();
    }
    case 'e': sd.EmailAddress = std::string(value); return common::Ok();
    case 'p': sd.PhoneNumber = std::string(value); return common::Ok();
    case 'c': return UnmarshalConnection(sd.ConnectionInformation, value);
    case 'b': return UnmarshalBandwidth(sd.Bandwidth, value, errSDPInvalidValue);
    case 'z': return UnmarshalTimeZones(sd.TimeZones, value);
    case 'k': sd.EncryptionKey = std::string(value); return common::Ok();
    case 'a': sd.Attributes.push_back(UnmarshalAttribute(value)); return common::Ok();
    default: return common::Fail(common::Sprintf("invalid key: %c", key));
  }
}

// Gets every line except m= once a media is open, so session keys such as s=, t= or v= fail here.
common::Status UnmarshalMediaLine(sdp::MediaDescription& md, char key, std::string_view value) {
  switch (key) {
    case 'i': md.MediaTitle = std::string(value); return common::Ok();
    case 'c':
      // Some encoders write "c=SM ..." in their medias; it carries nothing.
      if (value.starts_with("SM ")) return common::Ok();
      return UnmarshalConnection(md.ConnectionInformation, value);
    case 'b': return UnmarshalBandwidth(md.Bandwidth, value, errSDPInvalidSyntax);
    case 'k': md.EncryptionKey = std::string(value); return common::Ok();
    case 'a': md.Attributes.push_back(UnmarshalAttribute(value)); return common::Ok();
    default: return common::Fail(common::Sprintf("invalid key: %c", key));
  }
}

// Start differs from Session only in accepting v=, and AfterTiming only in accepting r=. The first
// line handled leaves Start for good, and Media is never left.
enum class State { Start, Session, AfterTiming, Media };

}  // namespace

// A v= line may be missing, but if present it must come first and be 0. The other session lines
// may come in any order, except that r= needs its t= before it, and none of them is required.
common::Result<sdp::SessionDescription> Unmarshal(common::ByteView text) {
  // Carriage returns are dropped wherever they stand, not only at line ends.
  std::string clean;
  clean.reserve(text.size());
  for (const uint8_t b : text) {
    if (b != '\r') clean.push_back(static_cast<char>(b));
  }

  sdp::SessionDescription sd;
  State state = State::Start;
  // The views below point into `clean`, which must outlive them; the record gets copies.
  std::string_view rest(clean);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return common::Fail(common::Sprintf("invalid line: (%s)", line));

    const char key = line[0];
    const std::string_view value = line.substr(2);
    common::Status ok;

    if (state == State::Start && key == 'v') {
      if (value != "0") return common::Fail("invalid version");
      state = State::Session;
      continue;
    }
    if (state == State::AfterTiming && key == 'r') {
      // back() exists because this state is entered only after a t= line was added. The state
      // stays, so several r= lines join the same t=.
      ok = UnmarshalRepeatTimes(sd.TimeDescriptions.back(), value);
    } else if (state == State::Media) {
      if (key == 'm') {
        sd.MediaDescriptions.emplace_back();
        ok = UnmarshalMediaName(sd.MediaDescriptions.back().MediaName, value);
      } else {
        ok = UnmarshalMediaLine(sd.MediaDescriptions.back(), key, value);
      }
    } else if (key == 't') {
      ok = UnmarshalTiming(sd.TimeDescriptions, value);
      state = State::AfterTiming;
    } else if (key == 'm') {
      sd.MediaDescriptions.emplace_back();
      ok = UnmarshalMediaName(sd.MediaDescriptions.back().MediaName, value);
      state = State::Media;
    } else {
      // Any such line ends the timing block, so an r= after it is refused as an invalid key.
      ok = UnmarshalSessionLine(sd, key, value);
      state = State::Session;
    }
    if (!ok) return common::Fail(ok.error());
  }
  return sd;
}

}  // namespace rivelka::sdpunmarshaler
