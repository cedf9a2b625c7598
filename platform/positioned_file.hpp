// Files read and written at chosen offsets, without a shared position: a
// writer that patches what it wrote while readers of their own read parts of
// the same file; and files replaced as a whole.
//
//   auto f = platform::PositionedFile::Create(path, 0666);   // "open %s: %s"
//   f->WriteAt(bytes, offset);
//   auto r = platform::PositionedFile::OpenRead(path);
//   auto n = r->ReadAt(buf, offset);                        // 0 at the end
//   platform::ReplaceFile(dir + "/index.m3u8", text, 0644);
//
// Errors carry the operation, the path and the system's text in lower case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::platform {

class PositionedFile {
 public:
  // For reading and writing, created when missing with the mode (before the
  // process's umask), emptied when present. "open %s: %s".
  [[nodiscard]] static common::Result<PositionedFile> Create(const std::string& path, uint32_t mode);
  // For reading. "open %s: %s".
  [[nodiscard]] static common::Result<PositionedFile> OpenRead(const std::string& path);

  // A closed file: reads and writes fail.
  PositionedFile() = default;
  PositionedFile(PositionedFile&& other) noexcept;
  PositionedFile& operator=(PositionedFile&& other) noexcept;
  PositionedFile(const PositionedFile&) = delete;
  PositionedFile& operator=(const PositionedFile&) = delete;
  ~PositionedFile();

  // Writes every byte at the offset; past the end the gap reads as zeros.
  // "write %s: %s", "write %s: file already closed".
  [[nodiscard]] common::Status WriteAt(common::ByteView data, uint64_t offset);
  // Reads up to buf.size() bytes from the offset; 0 at the end. "read %s: %s".
  [[nodiscard]] common::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t offset);
  // Idempotent; errors of closing are ignored.
  void Close();
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

 private:
  PositionedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Deletes a file. "remove %s: %s".
[[nodiscard]] common::Status RemoveFile(const std::string& path);

// Writes data as the file's whole content under a temporary name beside it
// (mode before the umask) and renames it into place, so that a reader sees
// the old file or the new one, never a part. Errors of opening, writing and
// renaming; the temporary file does not stay behind.
[[nodiscard]] common::Status ReplaceFile(const std::string& path, common::ByteView data, uint32_t mode);

}  // namespace velm::platform
