// The server's logger: one line per message, written to the configured
// destinations (standard output, with colours on a terminal; a file; syslog).
//
// The owner fills the settings, calls `Initialize` once, logs from any
// thread, and calls `Close` once:
//
//   logger::Logger l;
//   l.Level = logger::Level::Info;
//   l.Destinations = {logger::Destination::Stdout, logger::Destination::File};
//   l.File = "velmlive.log";
//   if (auto st = l.Initialize(); !st) { ... }
//   l.Log(logger::Level::Info, "listener opened on %s", address);
//   l.Close();
//
// A plain line is "2006/01/02 15:04:05 INF message" in local time; a
// structured line is the JSON object
// {"timestamp":"<RFC 3339 with nanoseconds>","level":"INF","message":"..."}.
// A message below `Level` costs one comparison. One mutex serialises the
// writing, so lines never interleave; each destination builds a line in a
// buffer it reuses and hands it to its output with one write. Write errors
// are ignored: the line is lost for that destination only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "common/local_time.hpp"
#include "internal/logger/writer.hpp"

namespace velm::logger {

// Where lines go; the configuration words "stdout", "file" and "syslog".
enum class Destination : int {
  Stdout = 0,
  File = 1,
  Syslog = 2,
};

inline constexpr common::ErrorKind ErrSyslogUnavailable{"syslog is not available on macOS and Windows"};

class Logger final : public Writer {
 public:
  // Settings, set before Initialize.
  logger::Level Level = logger::Level::Info;  // the lowest level written
  std::vector<Destination> Destinations;     // opened and written in this order
  bool Structured = false;                   // JSON lines instead of plain lines
  std::string File;                          // the log file of the file destination
  std::string SysLogPrefix;                  // the prefix of the syslog destination

  // The clock; Initialize sets the system clock in the machine's zone when
  // empty.
  std::function<common::LocalTime()> TimeNow;
  // The output of the standard-output destination (not owned); Initialize
  // sets the process's standard output when null. Colours are used only on
  // the process's own standard output, when it is a terminal.
  common::Writer* Stdout = nullptr;

  Logger();
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Opens one destination per element of Destinations, in order (unknown
  // values are skipped). When one fails, those opened before it are closed
  // and its error is returned unchanged: the operating system's error for
  // the file ("open <path>: <reason>"), ErrSyslogUnavailable for syslog.
  [[nodiscard]] common::Status Initialize();

  [[nodiscard]] bool Enabled(logger::Level level) const override { return level >= Level; }
  void LogText(logger::Level level, std::string_view text) override;

  // Closes every opened destination, in order. Idempotent.
  void Close();

  class Output;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Output>> destinations_;
  std::unique_ptr<common::Writer> own_stdout_;
};

// The line forms, for the destinations and their tests. Each appends one
// whole line, line feed included, to `out`.
//
// Plain: local date and time "YYYY/MM/DD hh:mm:ss", a blank, the level word
// ("DEB", "INF", "WAR", "ERR"; nothing for another value), a blank, the
// message. With colours, the time and its trailing blank are grey (ESC[90m
// ... ESC[0m) and the level word is cyan, green, bold yellow or white on red.
void AppendPlainLine(std::string& out, const common::LocalTime& t, logger::Level level, std::string_view message,
                     bool color);
// Structured: {"timestamp":"<RFC 3339 nano>","level":"<word>","message":<quoted>}
// with the message quoted by `AppendQuoted`.
void AppendStructuredLine(std::string& out, const common::LocalTime& t, logger::Level level,
                          std::string_view message);
// A double-quoted text: '"' and '\' escaped with a backslash; \a \b \f \n \r
// \t \v; other control characters and bytes that are not valid UTF-8 as \xNN
// (lower case); printable characters as they are; other characters as \uNNNN
// or \UNNNNNNNN.
void AppendQuoted(std::string& out, std::string_view s);

// Whether the process's standard output should get colours: it is a
// terminal, NO_COLOR is unset or empty, and TERM is not "dumb".
[[nodiscard]] bool StdoutWantsColor();

}  // namespace velm::logger
