// Files written whole from another open file and flushed to the disk, and
// files' times: what a copy that must survive a crash needs.
//
//   auto in = platform::File::OpenRead(src);
//   auto st = platform::CopyInto(*in, dst + ".part", 0666, &stop);  // nothing left behind on failure
//   platform::SetModified(dst + ".part", srcStamp.Modified);
//
// Errors carry the operation, the path and the system's text in lower case.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/sync.hpp"
#include "platform/file.hpp"

namespace velm::platform {

// Writes the rest of `in` into `path`, which is created (with `mode`
// before the umask) or emptied, through a buffer of fixed size, then flushes
// it to the disk and closes it. On any failure `path` is removed and the
// first error returned: "open %s: %s", `in`'s "read %s: %s", "write %s:
// %s", "sync %s: %s", "close %s: %s" (a write or flush error before a close
// error), or "the copy was stopped" once `stop` (may be none) is set.
[[nodiscard]] common::Status CopyInto(File& in, const std::string& path, uint32_t mode, const common::Signal* stop);

// Sets a file's access and modification times to `t`. "chtimes %s: %s".
common::Status SetModified(const std::string& path, std::chrono::system_clock::time_point t);

}  // namespace velm::platform
