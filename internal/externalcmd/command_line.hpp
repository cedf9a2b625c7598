// The command lines of hook commands: words and variables.
//
// A hook's command line is split into words by the quoting rules of the
// POSIX shell, and its variables are replaced in the same pass, the way the
// shell itself does it:
//
//   SplitWords("prog --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH 'a $b' \"c $RLX_PATH\"", lookup)
//     -> {"prog", "--url", "rtsp://127.0.0.1:8554/cam1", "a $b", "c cam1"}
//
// - Blanks (space, tab, newline) outside quotes separate words.
// - Single quotes keep everything up to the next single quote as it is: no
//   variable is replaced inside them.
// - Double quotes group too; inside them variables are replaced and a
//   backslash escapes only "$", "`", "\"", "\\" and a newline (which it
//   removes); any other backslash stays.
// - Outside quotes a backslash escapes the next character; a backslash
//   before a newline removes both.
// - "$NAME", "${NAME}" (NAME of letters, digits and "_", not beginning with
//   a digit) and "$C" or "${C}" for one of the shell's special characters
//   "@*#?-$!" or one digit are replaced by the variable's value, or by
//   nothing when it has none. A "$" that begins no name stays. A value is
//   never split into more words and never read for quotes or variables.
// - Nothing else is special: no globbing, no "~", no command substitution,
//   no operators (";", "|", ">" are ordinary characters).
//
// Errors: "unterminated single-quoted string", "unterminated double-quoted
// string", "unterminated backslash-escape".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::externalcmd {

// The value of a variable, or nothing when it has none.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The words of a command line, variables replaced.
[[nodiscard]] common::Result<std::vector<std::string>> SplitWords(std::string_view line,
                                                                 const VariableLookup& lookup);

// The line with its variables replaced, for a command line that a shell
// reads after us: quotes and backslashes are kept as they are, and
// variables are replaced everywhere except inside single quotes and after a
// backslash (so the shell sees what it would have replaced itself). Never
// fails: an unterminated quote is left for the shell to report.
[[nodiscard]] std::string ExpandVariables(std::string_view line, const VariableLookup& lookup);

}  // namespace velm::externalcmd
