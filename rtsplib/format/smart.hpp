// Matchers of the two fixed patterns of the "smart" payload-type token that
// some cameras write in their m= lines:
//   the token:  ^smart/[0-9]/[0-9]+$
//   the rtpmap: ^([0-9]+) (.+)/[0-9]+$   ("." is any byte but a line feed)
// Hand-written, linear in the input.
#pragma once

#include <optional>
#include <string_view>

namespace rivelka::format::detail {

[[nodiscard]] bool MatchSmartPayloadType(std::string_view token);

// The leading digits (the first group) of an rtpmap value that matches.
[[nodiscard]] std::optional<std::string_view> MatchSmartRTPMap(std::string_view value);

}  // namespace rivelka::format::detail
