// Local, NDI and sound inputs of paths, and the checks of the NDI and sound
// settings.
//
// A path can be fed by a worker child of this program instead of an outside
// publisher: an NDI source on the network ("ndiInput"), a capture device or a
// looped media file ("captureVideo", "captureAudio", "mediaInput"), or a
// sound device alone ("captureAudio" without video). Path validation turns
// such a path into an ordinary publisher path whose "runOnInit" starts the
// worker, which publishes to rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH; the hook
// runner splits the line into words by the POSIX shell's quoting rules and
// then replaces the two variables.
//
// Every value that comes from the settings is written as one single-quoted
// word (`ShellQuote`), so blanks, quotes and backslashes in device names and
// program paths reach the worker unchanged; values that the checks limit to
// fixed tables (encoding options) and numbers are written bare.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/conf/conf.hpp"

namespace velm::conf {

// Accepted values of the encoding keys of a local or NDI input, in this
// order; empty means the worker's own default (quality "high", codec
// "h264", size and rate of the source).
inline constexpr std::array<std::string_view, 5> EncodeQualities = {"low", "medium", "high", "veryhigh", "max"};
inline constexpr std::array<std::string_view, 5> EncodeSizes = {"2160p", "1440p", "1080p", "720p", "480p"};
inline constexpr std::array<std::string_view, 4> EncodeFrameRates = {"25", "30", "50", "60"};

// The text in single quotes, each single quote written as '\'' (end the
// quoted text, an escaped quote, begin again), as in the POSIX shell.
[[nodiscard]] std::string ShellQuote(std::string_view s);

// A duration in seconds: the shortest decimal text that reads back as the
// same 64-bit real, without exponent (2, 1.5, -0.25).
[[nodiscard]] std::string FormatSeconds(Duration d);

// The NDI source name of a path: its label when the resolved record has
// one, else its name; after "ndiNamePrefix" and " - " when the prefix is
// set; then `SanitizeNDIName`.
[[nodiscard]] std::string NDISourceName(const Conf& c, std::string_view path_name);

// A text usable as an NDI name: \ / : * ? " < > | and control characters
// become blanks and invalid bytes U+FFFD, white space runs become one blank
// and are trimmed, and a result of 254 bytes or more is cut to at most 253
// bytes without cutting a character.
[[nodiscard]] std::string SanitizeNDIName(std::string_view name);

// The base command line of an NDI input receiving the NDI source `source`,
// with the global NDI runtime options; fails when the program cannot find its
// own executable.
[[nodiscard]] common::Result<std::string> NDIInputCommand(const Conf& c, std::string_view source);

// The command line of a capture or media input of p; fails when the program
// cannot find its own executable.
[[nodiscard]] common::Result<std::string> LocalInputCommand(const Conf& c, const Path& p);

// The command line of a sound-only input of p; fails when the program
// cannot find its own executable.
[[nodiscard]] common::Result<std::string> SoundInputCommand(const Conf& c, const Path& p);

// The encoding arguments of p, each preceded by a blank.
[[nodiscard]] std::string EncodeFlags(const Path& p);

// Checks the encoding keys of p against the tables.
[[nodiscard]] common::Status CheckEncode(const Path& p);

// Checks the NDI input of p and, when "ndiInput" is set, makes "runOnInit"
// the worker command (restarting). Runs after `Regexp` is set.
[[nodiscard]] common::Status ApplyNDIInput(Path& p, const Conf& c);

// Checks the capture and media input of p and, when one is set, makes
// "runOnInit" the worker command (restarting). Runs after `ApplyNDIInput`.
[[nodiscard]] common::Status ApplyLocalInput(Path& p, const Conf& c);

// The NDI output settings of a path.
[[nodiscard]] common::Status ValidateNDI(const Path& p);
// The sound output and sound input settings of a path.
[[nodiscard]] common::Status ValidateSound(const Path& p);

// The global NDI settings (before the paths are validated).
[[nodiscard]] common::Status ValidateNDI(const Conf& c);
// The "ndiBackup" of every resolved path (after the paths are validated).
[[nodiscard]] common::Status ValidateNDIBackups(const Conf& c);
// The global sound settings, and one sound per output device (after the
// paths are validated).
[[nodiscard]] common::Status ValidateSound(const Conf& c);

// Whether two device names are the same device: equal without regard to
// case once white space runs are collapsed to one blank and trimmed.
[[nodiscard]] bool SameDevice(std::string_view a, std::string_view b);

}  // namespace velm::conf
