/*
 * Writes to standard error: a log line is built whole and handed over in one fwrite.
 */
#include "rtsplib/default_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/local_time.hpp"

namespace rivelka::detail {

void LogDefault(std::string_view text) {
  std::string line;
  common::LocalTime::Now().AppendDateTime(line, '/', ' ');
  line += ' ';
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Abort(std::string_view why) {
  // The precision bounds the print, since a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace rivelka::detail
