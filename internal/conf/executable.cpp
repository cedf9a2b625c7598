/*
 * Gives the override when one is set and otherwise asks the platform anew on each call; the lock
 * is released before that call and guards the override alone.
 */
#include "internal/conf/executable.hpp"

#include <mutex>

#include "platform/file.hpp"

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
  return platform::Executable();
}

void SetExecutableForTesting(std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(path);
}

}  // namespace velm::conf
