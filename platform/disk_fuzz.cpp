// Fuzz target: a mount table. Every mount point listed is a non-empty path,
// in order and listed once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/disk.hpp"

namespace {
bool anyFolder(const std::string&) { return true; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view mounts(reinterpret_cast<const char*>(data), size);
  const auto drives = velm::platform::LocalDrivesFrom(mounts, &anyFolder);
  if (!std::is_sorted(drives.begin(), drives.end())) std::abort();
  if (std::adjacent_find(drives.begin(), drives.end()) != drives.end()) std::abort();
  for (const auto& d : drives) {
    if (d.empty()) std::abort();
  }
  return 0;
}
