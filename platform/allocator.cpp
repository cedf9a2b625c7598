#include "platform/allocator.hpp"

#include <malloc.h>

namespace velm::platform {

bool LimitAllocatorArenas(int n) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  return mallopt(M_ARENA_MAX, n) == 1;
#else
  (void)n;
  return false;
#endif
}

}  // namespace velm::platform
