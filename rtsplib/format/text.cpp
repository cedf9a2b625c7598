/*
 * Parses and rewrites the small pieces of text that rtpmap and fmtp values consist of. ParseUint
 * does the strict digit parsing; ParseInt31 narrows it to int and drops its error text, and the
 * rate, channel and fmtp readers build on that with messages of their own. CutAt and TrimSpace
 * return views into the caller's text, so that text must outlive the result.
 */
#include "rtsplib/format/text.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace rivelka::format::detail {

common::Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (text.empty()) return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
  // Shifting a 64-bit value by 64 is undefined, hence the constant for that width; 31 bits give
  // 2147483647.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return common::Fail(common::Sprintf("parsing %q: invalid syntax", text));
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against max without computing it. For 31 bits, v = 214748364 accepts the
    // digit 7 but not 8, as (2147483647 - 8) / 10 is 214748363.
    if (!overflow && v > (max - d) / 10) overflow = true;  // keep checking the syntax
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return common::Fail(common::Sprintf("parsing %q: value out of range", text));
  return v;
}

std::optional<int> ParseInt31(std::string_view text) {
  auto v = ParseUint(text, 31);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

common::Status ReadOptionalInt(std::string_view key, std::string_view value, std::optional<int>& field) {
  auto v = ParseInt31(value);
  if (!v) return common::Fail(common::Sprintf("invalid %s: %v", key, value));
  field = *v;
  return common::Ok();
}

common::Result<RateAndChannels> ParseRateAndChannels(std::string_view clock, int default_channels) {
  // "8000/2" gives 2 channels and "8000" the default, while "8000/" has a present but empty count
  // and fails.
  const auto cut = CutAt(clock, '/');
  RateAndChannels out;
  auto rate = ParseInt31(cut.Before);
  if (!rate || *rate == 0) return common::Fail(common::Sprintf("invalid sample rate: '%s'", cut.Before));
  out.SampleRate = *rate;
  out.ChannelCount = default_channels;
  if (cut.After) {
    auto channels = ParseInt31(*cut.After);
    if (!channels || *channels == 0) return common::Fail(common::Sprintf("invalid channel count: '%s'", *cut.After));
    out.ChannelCount = *channels;
  }
  return out;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

Cut CutAt(std::string_view text, char sep) {
  const auto i = text.find(sep);
  if (i == std::string_view::npos) return {text, std::nullopt};
  // A separator at the very end gives a present, empty After, which callers can tell from an
  // absent one.
  return {text.substr(0, i), text.substr(i + 1)};
}

std::string MapString(const FMTPMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

std::string HexUpper(common::ByteView data) {
  std::string out = common::HexEncode(data);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

common::SharedBytes StripStartCode(common::Bytes set) {
  // Only the 4-byte form is cut; a set that begins with 0 0 1 is kept whole.
  if (set.size() >= 4 && set[0] == 0 && set[1] == 0 && set[2] == 0 && set[3] == 1) {
    set.erase(set.begin(), set.begin() + 4);
  }
  return common::SharedBytes(std::move(set));
}

}  // namespace rivelka::format::detail
