#include "tests/support/free_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace testsupport {
namespace {

// Must match PORT_LOCK_DIR and _port_pool of tests/e2e/harness.py.
std::string LockDir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-test-ports";
}

struct Pool {
  int first;
  int last;
};

Pool PortPool() {
  int low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(in >> low >> high)) low = 32768, high = 60999;
  if (low - 20000 >= 2000) return {20000, low - 1};
  if (65536 - (high + 1) >= 2000) return {high + 1, 65535};
  return {20000, 64999};
}

bool Bindable(int port, int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::mutex held_mu;
std::set<int> held;  // ports whose lock this process holds (the files stay open)

// Takes the lock of a port for the rest of this process; false when this or
// another process holds it.
bool LockPort(const std::string& dir, int port) {
  if (held.count(port)) return false;
  const std::string path = dir + "/" + std::to_string(port) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  held.insert(port);
  return true;  // fd stays open: the lock lasts as long as this process
}

}  // namespace

int FreePort(int type) {
  const Pool pool = PortPool();
  const std::string dir = LockDir();
  mkdir(dir.c_str(), 01777);  // an existing folder is fine
  const int slots = pool.last - pool.first + 1;
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(slots));
  std::lock_guard<std::mutex> lock(held_mu);
  for (int i = 0; i < slots; ++i) {
    const int port = pool.first + (start + i) % slots;
    // A port whose lock is taken but that something else binds stays locked
    // (and unused) for the rest of this process: that costs nothing.
    if (LockPort(dir, port) && Bindable(port, type)) return port;
  }
  ADD_FAILURE() << "no free loopback port in " << pool.first << "-" << pool.last;
  return 0;
}

}  // namespace testsupport
