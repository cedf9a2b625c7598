// Text helpers shared by the formats' rtpmap and fmtp readers and writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/format/format.hpp"

namespace rivelka::format::detail {

// An unsigned decimal number of at most `bits` bits: digits only, no sign,
// no blanks. Errors name the text: `parsing "x": invalid syntax` or
// `parsing "x": value out of range`.
[[nodiscard]] common::Result<uint64_t> ParseUint(std::string_view text, int bits);

// The numbers of fmtp values and rtpmap clocks: unsigned, at most 31 bits.
[[nodiscard]] std::optional<int> ParseInt31(std::string_view text);

// Sets `field` from a numeric fmtp parameter of the video formats; a bad
// value fails with "invalid <key>: <value>".
[[nodiscard]] common::Status ReadOptionalInt(std::string_view key, std::string_view value, std::optional<int>& field);

// Reads an rtpmap clock of the form rate[/channels] (AC-3, G.711, LPCM): both
// numbers other than 0, the channel count `default_channels` when absent.
// Errors: "invalid sample rate: '%s'", "invalid channel count: '%s'".
struct RateAndChannels {
  int SampleRate = 0;
  int ChannelCount = 0;
};
[[nodiscard]] common::Result<RateAndChannels> ParseRateAndChannels(std::string_view clock, int default_channels);

// ASCII lower case; other bytes are kept as they are.
[[nodiscard]] std::string ToLower(std::string_view text);

// Removes surrounding white space (blank, tab, CR, LF, VT, FF).
[[nodiscard]] std::string_view TrimSpace(std::string_view text);

// Cuts at the first `sep`: the text before it and the text after it; the
// second is absent when `sep` does not occur.
struct Cut {
  std::string_view Before;
  std::optional<std::string_view> After;
};
[[nodiscard]] Cut CutAt(std::string_view text, char sep);

// The map as "map[k1:v1 k2:v2]", keys in ascending order.
[[nodiscard]] std::string MapString(const FMTPMap& m);

// Upper-case hexadecimal digits, two per byte.
[[nodiscard]] std::string HexUpper(common::ByteView data);

// A parameter set of the "sprop-..." fmtp parameters of H.264 and H.265; some
// senders keep the 4-byte start code in front of it, which is removed.
[[nodiscard]] common::SharedBytes StripStartCode(common::Bytes set);

}  // namespace rivelka::format::detail
