#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

// Big enough that a disk streams, small enough that memory stays flat
// whatever the file's size.
constexpr size_t kCopyBuffer = 1 << 20;
// Written data is handed to the disk in windows of this many bytes while
// the copy goes on: each full window is started, then the one before it is
// waited for and dropped from the page cache. The disk writes one window
// while the next is read and written, so reading and writing overlap as in
// a copy followed by one sync of everything; the copy's dirty pages stay
// within two windows whatever the file's size, and the final flush finds
// at most those left. (Starting each window without waiting for the one
// before lets the dirty pages pile up until the kernel throttles the writer
// in the middle of a read.)
constexpr off_t kWriteWindow = 8 << 20;

}  // namespace

common::Status CopyInto(File& in, const std::string& path, uint32_t mode, const common::Signal* stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  auto fail = [&](common::Error err) {
    ::close(fd);
    ::unlink(path.c_str());
    return common::Fail(std::move(err));
  };
  std::vector<uint8_t> buf(kCopyBuffer);
  off_t written = 0;
  off_t started = 0;  // writeback asked for up to here
  off_t settled = 0;  // on the disk and out of the cache up to here
  while (true) {
    if (stop != nullptr && stop->IsSet()) return fail(common::Error("the copy was stopped"));
    auto n = in.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    const uint8_t* p = buf.data();
    size_t left = *n;
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(common::Error(common::Sprintf("write %s: %s", path, ErrnoText(errno))));
      p += w;
      left -= static_cast<size_t>(w);
      written += w;
    }
    if (written - started >= kWriteWindow) {
      // Failures here only lose the head start: the final flush reports.
      (void)::sync_file_range(fd, started, written - started, SYNC_FILE_RANGE_WRITE);
      if (started > settled) {
        (void)::sync_file_range(fd, settled, started - settled,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(fd, settled, started - settled, POSIX_FADV_DONTNEED);
        settled = started;
      }
      started = written;
    }
  }
  std::optional<common::Error> first;
  if (::fsync(fd) != 0) first = common::Error(common::Sprintf("sync %s: %s", path, ErrnoText(errno)));
  if (::close(fd) != 0 && !first) first = common::Error(common::Sprintf("close %s: %s", path, ErrnoText(errno)));
  if (first) {
    ::unlink(path.c_str());
    return common::Fail(std::move(*first));
  }
  return common::Ok();
}

common::Status SetModified(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = static_cast<long>(ns % 1000000000);
  if (times[0].tv_nsec < 0) {
    times[0].tv_sec -= 1;
    times[0].tv_nsec += 1000000000;
  }
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return common::Fail(common::Sprintf("chtimes %s: %s", path, ErrnoText(errno)));
  }
  return common::Ok();
}

}  // namespace velm::platform
