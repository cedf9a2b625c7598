// The crash log: "velmlive-crash.log" beside the program, one line per
// event ("2026-12-17 15:04:05 <message>", local time), which the supervisor
// and the server child append to and the connection journal reads. Over 5
// MiB it becomes "velmlive-crash.log.old" (replacing an older one) before
// the next line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace velm::app {

inline constexpr std::string_view kCrashLogName = "velmlive-crash.log";
inline constexpr int64_t kCrashLogLimit = 5 * 1024 * 1024;

using CrashLogFile = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The log at `path`, rotated first when it has grown past the limit, open
// for appending (created with mode 0644); nullptr on any failure.
[[nodiscard]] CrashLogFile OpenCrashLog(const std::string& path);

// "<time> <message>\n", the time as the log's lines carry it.
[[nodiscard]] std::string CrashLogLine(common::WallTime t, std::string_view message);

// Opens the log, appends one line and closes it; failures are ignored.
void LogCrash(const std::string& path, const common::WallClock& wall, std::string_view message);

// Makes the errors that end the process write their cause and a backtrace
// to `log` (kept open for the life of the process) as well as to standard
// error (platform::ReportFatalErrors).
void WriteFatalErrorsTo(CrashLogFile log);

}  // namespace velm::app
