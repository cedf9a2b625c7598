/*
 * Appends timestamped lines to a log file that is rotated by size as it is opened. LogCrash opens,
 * writes and closes for one event, while WriteFatalErrorsTo keeps a descriptor open. A file held
 * open can therefore grow past the limit.
 */
#include "app/crash_log.hpp"

#include <cstdio>
#include <filesystem>

#include "common/local_time.hpp"
#include "platform/fatal_report.hpp"

namespace velm::app {

CrashLogFile OpenCrashLog(const std::string& path) {
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && static_cast<int64_t>(size) > kCrashLogLimit) {
    std::filesystem::rename(path, path + ".old", ec);
  }
  // Asked after the rename, so a log just rotated away counts as new and gets its mode set below.
  const bool existed = std::filesystem::exists(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return CrashLogFile(nullptr, [](std::FILE*) { return 0; });
  if (!existed) {
    using std::filesystem::perms;
    std::filesystem::permissions(path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                                 ec);
  }
  return CrashLogFile(f, std::fclose);
}

std::string CrashLogLine(common::WallTime t, std::string_view message) {
  std::string line;
  common::LocalTime::In(t).AppendDateTime(line, '-', ' ');
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void LogCrash(const std::string& path, const common::WallClock& wall, std::string_view message) {
  auto f = OpenCrashLog(path);
  if (!f) return;
  const std::string line = CrashLogLine(wall.WallNow(), message);
  std::fwrite(line.data(), 1, line.size(), f.get());
}

void WriteFatalErrorsTo(CrashLogFile log) {
  int fd = -1;
  if (log) {
    std::fflush(log.get());
    // release() keeps the deleter from closing the stream, so the descriptor stays valid after
    // this function returns.
    fd = ::fileno(log.release());
  }
  platform::ReportFatalErrors(fd);
}

}  // namespace velm::app
