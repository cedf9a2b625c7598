// Writes log lines through the server's logger.
//
//   log_lines <level> <destinations> <structured 0|1> <file> <message>...
//
// <level> and each element of the comma-separated <destinations> are the
// configuration words ("debug".."error"; "stdout", "file", "syslog"). Each
// message is logged once at every level, debug to error, through a writer
// with the prefix "[conn [fe80::1%eth0]:5000]". Prints "ERR: <message>" on
// standard error and exits 1 when the logger cannot be opened.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/logger/logger.hpp"

namespace e2e_tools::log_lines {

namespace {

using velm::logger::Destination;
using velm::logger::Level;

bool ParseLevel(std::string_view w, Level& out) {
  if (w == "debug") out = Level::Debug;
  else if (w == "info") out = Level::Info;
  else if (w == "warn") out = Level::Warn;
  else if (w == "error") out = Level::Error;
  else return false;
  return true;
}

}  // namespace

int Main(int argc, char** argv) {
  velm::logger::Logger l;
  if (argc < 5 || !ParseLevel(argv[1], l.Level)) {
    std::fputs("usage: log_lines <level> <destinations> <structured 0|1> <file> <message>...\n", stderr);
    return 2;
  }
  std::string_view dests = argv[2];
  while (!dests.empty()) {
    const auto comma = dests.find(',');
    const auto word = dests.substr(0, comma);
    if (word == "stdout") l.Destinations.push_back(Destination::Stdout);
    if (word == "file") l.Destinations.push_back(Destination::File);
    if (word == "syslog") l.Destinations.push_back(Destination::Syslog);
    dests = comma == std::string_view::npos ? std::string_view() : dests.substr(comma + 1);
  }
  l.Structured = std::string_view(argv[3]) == "1";
  l.File = argv[4];
  if (auto st = l.Initialize(); !st) {
    std::fprintf(stderr, "ERR: %s\n", st.error().String().c_str());
    return 1;
  }
  velm::logger::InlineWriter conn(&l, "[conn [fe80::1%eth0]:5000]");
  for (int i = 5; i < argc; ++i) {
    for (Level level : {Level::Debug, Level::Info, Level::Warn, Level::Error}) conn.Log(level, "%s", argv[i]);
  }
  l.Close();
  return 0;
}

}  // namespace e2e_tools::log_lines
