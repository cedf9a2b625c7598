// Whether a text is made only of Unicode letters and numbers, the rule of
// media IDs ("a=mid", RFC 5888) in the session descriptions we read.
#pragma once

#include <string_view>

namespace rivelka::description {

// True when every character of the UTF-8 text `s` is of the Unicode general
// category L (letter) or N (number); an undecodable byte is neither. True
// for the empty text.
[[nodiscard]] bool isAlphaNumeric(std::string_view s);

}  // namespace rivelka::description
