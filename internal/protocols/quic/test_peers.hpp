// Helpers of the QUIC tests (and of those over QUIC): a self-signed
// certificate, and a peer program as a child process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/protocols/quic/credentials.hpp"
#include "internal/tls/tls.hpp"

extern char** environ;

namespace velm::protocols::quic::testing {

// A fresh ECDSA P-256 pair of the program's template, valid for 14 days.
inline std::shared_ptr<const tls::Certificate> TestCertificate() {
  const uint8_t serial[] = {0x42};
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24 * 14), serial);
  EXPECT_TRUE(pem);
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  EXPECT_TRUE(cert);
  return *cert;
}

// A child process, ended (by its id) when the object goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  [[nodiscard]] bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace velm::protocols::quic::testing
