// The library's plain logger: what its callbacks do when the program that
// embeds it left them unset (lost packets, decode errors, stream write
// errors) and where its server reports failures that it survives.
#pragma once

#include <string_view>

namespace rivelka::detail {

// One line on standard error: the local date and time
// ("2006/01/02 15:04:05 "), then the text.
void LogDefault(std::string_view text);

// Stops the program for a broken rule of the library's contract (a
// programming error of its user, never caused by a peer), printing `why`.
[[noreturn]] void Abort(std::string_view why);

}  // namespace rivelka::detail
