// Files of the operating system: whole reads with a size cap, status, links,
// the running executable, and an open file for reading, seeking or
// appending.
//
//   auto text = platform::ReadFile("velmlive.yml", 64 << 20);  // "open velmlive.yml: no such file or directory"
//   auto f = platform::File::OpenRead(path);   // never waits for a writer
//   auto n = f->Read(buf);                     // 0 at the end
//
// Errors carry the operation, the path and the system's text in lower case
// ("read %s: %s"), unless a function says otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::platform {

// The whole content of a file; fails with "open %s: %s", "read %s: %s" or
// "read %s: file is larger than %d bytes" (the cap) without reading on.
[[nodiscard]] common::Result<std::string> ReadFile(const std::string& path, size_t max_size);

// Whether the path names something that exists (following links).
[[nodiscard]] bool Exists(const std::string& path);

// Succeeds when the status of the path can be read; else "stat %s: %s".
[[nodiscard]] common::Status Stat(const std::string& path);

// The path with every symbolic link resolved, absolute; nothing when it does
// not exist.
[[nodiscard]] std::optional<std::string> RealPath(const std::string& path);

// The path made absolute against the working folder and cleaned of "." and
// ".." (links are not resolved); "getwd: %s" when the working folder is
// unknown.
[[nodiscard]] common::Result<std::string> AbsolutePath(const std::string& path);

// The path of the running executable; fails with "readlink /proc/self/exe:
// %s" (the system's text as it writes it) or "readlink /proc/self/exe: path
// too long".
[[nodiscard]] common::Result<std::string> Executable();

// Removes a file (or an empty folder). "remove %s: %s".
common::Status Remove(const std::string& path);

// Sets the permission bits of a path. "chmod %s: %s".
common::Status Chmod(const std::string& path, uint32_t mode);

// The permission bits of a path (0644 for rw-r--r--); nothing when its
// status can't be read.
[[nodiscard]] std::optional<uint32_t> Mode(const std::string& path);

// Creates or empties a file, gives it exactly the permission bits `mode`
// (whatever the umask, and also when it existed with other bits) and writes
// `data` whole. "open %s: %s", "chmod %s: %s", "write %s: %s", "close %s: %s".
[[nodiscard]] common::Status WriteFileMode(const std::string& path, std::string_view data, uint32_t mode);

// The same, with the data flushed to the disk before the file is closed,
// for a file that is then renamed over another: after a crash the new name
// holds the whole new content. Also "sync %s: %s".
[[nodiscard]] common::Status WriteFileModeSynced(const std::string& path, std::string_view data, uint32_t mode);

// A file's modification time and size: what tells that it changed.
struct FileStamp {
  std::chrono::system_clock::time_point Modified{};
  int64_t Size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The kind of Stamp's error when the path (or a folder on it) does not exist.
inline constexpr common::ErrorKind ErrNotExist{"no such file or directory"};
// "stat %s: %s".
[[nodiscard]] common::Result<FileStamp> Stamp(const std::string& path);

// Moves a file over another at once (the same folder). "rename %s %s: %s".
[[nodiscard]] common::Status Rename(const std::string& from, const std::string& to);

// An open file, closed when the object goes.
class File {
 public:
  enum class Whence { Start, Current, End };

  // For reading; a named pipe opens at once (reads then fail or end)
  // instead of waiting for a writer. "open %s: %s".
  [[nodiscard]] static common::Result<File> OpenRead(const std::string& path);
  // For appending, created (mode 0644) when missing. "open %s: %s".
  [[nodiscard]] static common::Result<File> OpenAppend(const std::string& path);
  // For writing, created or emptied, readable and writable by its owner
  // only (mode 0600, also when the file existed with other bits): files
  // that hold keys or secrets. "open %s: %s", "chmod %s: %s".
  [[nodiscard]] static common::Result<File> CreatePrivate(const std::string& path);
  // The process's standard output (not closed by the object).
  [[nodiscard]] static File Stdout();

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to p.size() bytes; 0 at the end. "read %s: %s".
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> p);
  // The new offset. "seek %s: %s".
  [[nodiscard]] common::Result<int64_t> Seek(int64_t offset, Whence whence);
  // Writes every byte, retrying short writes; fails with the system's text
  // as it writes it.
  [[nodiscard]] common::Status WriteAll(std::string_view data);
  // Whether the file is a terminal.
  [[nodiscard]] bool IsTerminal() const;
  void Close();

 private:
  File(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}
  int fd_ = -1;
  std::string path_;
  bool owned_ = true;
};

}  // namespace velm::platform
