// Running ffmpeg and ffprobe from the recorder tests (test files only).
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace velm::recorder::testing {

// Runs a shell command; returns its standard output and error, and sets
// `status` to its exit status.
inline std::string RunCommand(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace velm::recorder::testing
