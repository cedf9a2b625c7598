/*
 * Wraps POSIX file calls and reports failures through return values, with the text built from
 * errno where the result carries an error. The free functions work on paths, while File holds one
 * open descriptor that moves hand over and Close releases if it is owned. ReadFile is a loop over
 * File::OpenRead and Read, and the two whole-file writers share writeWhole.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

common::Result<std::string> ReadFile(const std::string& path, size_t max_size) {
  auto f = File::OpenRead(path);
  if (!f) return common::Fail(f.error());
  std::string content;
  uint8_t buf[65536];
  while (true) {
    auto n = f->Read(buf);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    // Checked before appending, so content never grows past max_size. With a cap of 100000, reads
    // of 65536 and 34464 bytes pass because their sum equals the cap; one more byte fails.
    if (content.size() + *n > max_size) {
      return common::Fail(common::Sprintf("read %s: file is larger than %d bytes", path, max_size));
    }
    content.append(reinterpret_cast<const char*>(buf), *n);
  }
  return content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

common::Status Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::Fail(common::Sprintf("stat %s: %s", path, ErrnoText(errno)));
  return common::Ok();
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

common::Result<std::string> AbsolutePath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return common::Fail(common::Sprintf("getwd: %s", ErrnoText(ec.value())));
    p = cwd / p;
  }
  // Works on the text alone: "/a/b/../c/" becomes "/a/c/" and then "/a/c", even if b is a link
  // leading elsewhere. An empty path yields the working folder, and "/" keeps its slash through
  // the size check.
  auto out = p.lexically_normal().string();
  // "/a/b/" names the folder b: the trailing slash goes.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

common::Result<std::string> Executable() {
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::Fail(common::Sprintf("readlink /proc/self/exe: %s", SystemText(errno)));
    // readlink cuts a long link silently, so only a count below the buffer size proves it whole.
    // The buffer doubles from 4096 bytes; a link that still fills 1048576 bytes, after eight
    // doublings, is an error.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return common::Fail("readlink /proc/self/exe: path too long");
    buf.resize(buf.size() * 2);  // the link may have been cut: try again with more room
  }
}

common::Status Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return common::Fail(common::Sprintf("remove %s: %s", path, ErrnoText(errno)));
  return common::Ok();
}

common::Status Chmod(const std::string& path, uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return common::Fail(common::Sprintf("chmod %s: %s", path, ErrnoText(errno)));
  }
  return common::Ok();
}

std::optional<uint32_t> Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return static_cast<uint32_t>(st.st_mode & 07777);
}

namespace {

// The open already empties an existing file, so its old content is gone even when a later step
// fails.
common::Status writeWhole(const std::string& path, std::string_view data, uint32_t mode, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  auto fail = [&](const char* op) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return common::Fail(common::Sprintf("%s %s: %s", op, path, ErrnoText(err)));
  };
  // O_CREAT applies the umask to a new file and leaves an old one's bits.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (sync && ::fsync(fd) != 0) return fail("sync");
  // close can report a write error that the system delayed, so success is returned only after it.
  if (::close(fd) != 0) return common::Fail(common::Sprintf("close %s: %s", path, ErrnoText(errno)));
  return common::Ok();
}

}  // namespace

common::Status WriteFileMode(const std::string& path, std::string_view data, uint32_t mode) {
  return writeWhole(path, data, mode, false);
}

common::Status WriteFileModeSynced(const std::string& path, std::string_view data, uint32_t mode) {
  return writeWhole(path, data, mode, true);
}

common::Result<FileStamp> Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    std::string text = common::Sprintf("stat %s: %s", path, ErrnoText(err));
    // Both codes mean that the path is absent: ENOENT for a missing name, ENOTDIR when a component
    // on the way is no folder. The kind sets this apart from, say, a permission error.
    if (err == ENOENT || err == ENOTDIR) return common::Fail(common::Error(ErrNotExist, std::move(text)));
    return common::Fail(std::move(text));
  }
  const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  using clock = std::chrono::system_clock;
  return FileStamp{clock::time_point(std::chrono::duration_cast<clock::duration>(ns)),
                   static_cast<int64_t>(st.st_size)};
}

common::Status Rename(const std::string& from, const std::string& to) {
  // Within one file system an existing target is replaced in one step; across file systems rename
  // fails with EXDEV and copies nothing.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return common::Fail(common::Sprintf("rename %s %s: %s", from, to, ErrnoText(errno)));
  }
  return common::Ok();
}

common::Result<File> File::OpenRead(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer. It changes
  // nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  return File(fd, path, true);
}

common::Result<File> File::OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  return File(fd, path, true);
}

common::Result<File> File::CreatePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  // Takes the descriptor before fchmod, so the failure return closes it too, after the error text
  // has been built from errno.
  File f(fd, path, true);
  // O_TRUNC keeps the bits of a file that existed.
  if (::fchmod(fd, 0600) != 0) return common::Fail(common::Sprintf("chmod %s: %s", path, ErrnoText(errno)));
  return f;
}

File File::Stdout() { return File(STDOUT_FILENO, "/dev/stdout", false); }

// The source is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), owned_(other.owned_) {}

File& File::operator=(File&& other) noexcept {
  // Without this check, moving a File onto itself would close its own descriptor.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    owned_ = other.owned_;
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  // The -1 set below makes a second call do nothing. An object that does not own its descriptor
  // only forgets it, so standard output stays open.
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
}

common::Result<size_t> File::Read(std::span<uint8_t> p) {
  // Repeats a read that a signal interrupted. OpenRead sets O_NONBLOCK, so a pipe that has a
  // writer but no data fails with EAGAIN and does not wait.
  while (true) {
    const ssize_t n = ::read(fd_, p.data(), p.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return common::Fail(common::Sprintf("read %s: %s", path_, ErrnoText(errno)));
  }
}

common::Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  const int w = whence == Whence::End ? SEEK_END : whence == Whence::Current ? SEEK_CUR : SEEK_SET;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return common::Fail(common::Sprintf("seek %s: %s", path_, ErrnoText(errno)));
  return static_cast<int64_t>(pos);
}

common::Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Gives neither operation nor path, unlike Read and Seek; bytes written before the failure
      // stay in the file.
      return common::Fail(std::error_code(errno, std::generic_category()).message());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return common::Ok();
}

bool File::IsTerminal() const { return fd_ >= 0 && ::isatty(fd_) == 1; }

}  // namespace velm::platform
