#include "internal/conf/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/format.hpp"

namespace velm::conf {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_override;  // guarded by g_mutex

}  // namespace

common::Result<std::string> Executable() {
  {
    std::lock_guard lock(g_mutex);
    if (g_override) return *g_override;
  }
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Fail(common::Sprintf("readlink /proc/self/exe: %s", std::strerror(errno)));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return common::Fail("readlink /proc/self/exe: path too long");
    buf.resize(buf.size() * 2);  // the link may have been cut: try again with more room
  }
}

void SetExecutableForTesting(std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(path);
}

}  // namespace velm::conf
