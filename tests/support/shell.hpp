// Commands run through the shell by tests that check the server against real
// peers (curl).
#pragma once

#include <string>

namespace testsupport {

// What a shell command wrote to its standard output; "" when it cannot
// start. Its exit status is not looked at.
std::string CommandOutput(const std::string& command);

// One HTTP answer as curl shows it.
struct Reply {
  int status = 0;  // 0 when there was no answer
  std::string headers;
  std::string body;
};

// `curl -s -i` with `args` (shell words: quote URLs) and a time limit of 60 s.
Reply Curl(const std::string& args);

}  // namespace testsupport
