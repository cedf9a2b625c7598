/*
 * Wraps a file descriptor for reads and writes at explicit offsets, using pread and pwrite so that
 * no call depends on or moves a file position. Each open object owns its descriptor and closes it
 * on destruction or when another is moved into it. Replacing a whole file builds on this: write a
 * neighbour, close it, rename it over the target.
 */
#include "platform/positioned_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {
namespace {

common::Error PathError(std::string_view op, const std::string& path, int err) {
  return common::Error(common::Sprintf("%s %s: %s", op, path, ErrnoText(err)));
}

common::Result<int> Open(const std::string& path, int flags, uint32_t mode) {
  int fd = -1;
  // A signal can interrupt open before it finishes; that is retried, not reported.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Fail(PathError("open", path, errno));
  return fd;
}

}  // namespace

common::Result<PositionedFile> PositionedFile::Create(const std::string& path, uint32_t mode) {
  auto fd = Open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
  if (!fd) return common::Fail(fd.error());
  return PositionedFile(*fd, path);
}

common::Result<PositionedFile> PositionedFile::OpenRead(const std::string& path) {
  auto fd = Open(path, O_RDONLY, 0);
  if (!fd) return common::Fail(fd.error());
  return PositionedFile(*fd, path);
}

PositionedFile::PositionedFile(PositionedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PositionedFile& PositionedFile::operator=(PositionedFile&& other) noexcept {
  // Without this test, moving an object into itself would close its own descriptor.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PositionedFile::~PositionedFile() { Close(); }

void PositionedFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the object closed, so a second Close does not close a number the system may have reused.
  fd_ = -1;
}

common::Status PositionedFile::WriteAt(common::ByteView data, uint64_t offset) {
  if (fd_ < 0) return common::Fail(common::Sprintf("write %s: file already closed", path_));
  size_t done = 0;
  while (done < data.size()) {
    // pwrite may take only part: if 4 of 10 bytes go to offset 100, the next call writes 6 at 104.
    // Empty data succeeds without a call.
    const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(PathError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return common::Ok();
}

common::Result<size_t> PositionedFile::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  if (fd_ < 0) return common::Fail(common::Sprintf("read %s: file already closed", path_));
  while (true) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    // A short read is returned as it is; a caller that needs the full buffer must call again.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return common::Fail(PathError("read", path_, errno));
  }
}

common::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return common::Fail(PathError("remove", path, errno));
  return common::Ok();
}

common::Status ReplaceFile(const std::string& path, common::ByteView data, uint32_t mode) {
  // The same folder keeps both names on one file system, which rename requires.
  const std::string tmp = path + ".tmp";
  {
    // f lives only in this block, so the file is closed before the rename.
    auto f = PositionedFile::Create(tmp, mode);
    if (!f) return common::Fail(f.error());
    if (auto ok = f->WriteAt(data, 0); !ok) {
      f->Close();
      ::unlink(tmp.c_str());
      return ok;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before unlink, which may overwrite errno.
    auto err = PathError("rename", path, errno);
    ::unlink(tmp.c_str());
    return common::Fail(err);
  }
  return common::Ok();
}

}  // namespace velm::platform
