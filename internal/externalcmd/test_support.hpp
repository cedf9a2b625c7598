// Helpers of the tests that run real commands (included by *_test.cpp files
// only): a scratch folder, files that commands write, and the processes
// that pgrep finds.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace velm::externalcmd::testing {

// A folder of its own for each test, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velm_cmd_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes an executable shell script.
  std::string Script(const std::string& name, const std::string& body) const {
    const std::string p = File(name);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using common::testing::Eventually;

// The file's content once it ends with a newline (a command wrote it whole).
inline std::string AwaitLine(const std::string& path) {
  std::string text;
  Eventually([&] {
    text = ReadAll(path);
    return !text.empty() && text.back() == '\n';
  });
  return text;
}

// How many live processes have the text in their command line (pgrep -f;
// the first character in brackets keeps the shell that runs pgrep out).
inline int Pgrep(const std::string& text) {
  const std::string command = "pgrep -f -c -- '[" + text.substr(0, 1) + "]" + text.substr(1) + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  int count = -1;
  if (std::fscanf(p, "%d", &count) != 1) count = -1;
  ::pclose(p);
  return count;
}

// A token unique to this run, for command lines that pgrep looks for.
inline std::string UniqueSleep() {
  return "sleep 1000." + std::to_string(::getpid() % 100000) + std::to_string(std::rand() % 1000);
}

}  // namespace velm::externalcmd::testing
