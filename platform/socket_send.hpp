// Sending on a socket without waiting, for writers that first try to hand
// their bytes over at once and wait (asynchronously) only for the rest.
#pragma once

#include <cstddef>
#include <span>

#include "common/bytes.hpp"

namespace velm::platform {

// One gathered send of the buffers, in order, that does not wait and raises
// no SIGPIPE: the bytes the socket took, 0 when it takes nothing now (full,
// or failed: the caller's next write meets the error). At most the first
// 256 non-empty buffers go out in one call.
[[nodiscard]] size_t SendNoWait(int socket, std::span<const common::ByteView> bufs);

}  // namespace velm::platform
