/*
 * Reads a command's standard output through popen until end of file, and splits what curl prints
 * into a Reply at the first blank line.
 */
#include "tests/support/shell.hpp"

#include <cstdio>
#include <cstdlib>

namespace testsupport {

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

Reply Curl(const std::string& args) {
  const std::string out = CommandOutput("curl -s -i --max-time 60 " + args);
  Reply r;
  const auto sep = out.find("\r\n\r\n");
  r.headers = out.substr(0, sep);
  if (sep != std::string::npos) r.body = out.substr(sep + 4);
  // In "HTTP/1.1 404 Not Found" the code starts at index 9, giving 404.
  if (out.size() > 12) r.status = std::atoi(out.substr(9, 3).c_str());
  return r;
}

}  // namespace testsupport
