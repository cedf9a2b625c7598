// Disk storage: each file in the factory's folder, written part by part with
// positioned writes; each part also kept in memory until the file is
// finalized, and read from the file afterwards.
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "hlslib/storage/part_buffer.hpp"
#include "hlslib/storage/storage.hpp"
#include "platform/positioned_file.hpp"

namespace sundrel::storage {
namespace {

constexpr size_t kReadPiece = 64 * 1024;

// The file a segment is written through; closed at Finalize or Remove.
// Writing task only.
class FileHandle {
 public:
  explicit FileHandle(velm::platform::PositionedFile f) : file_(std::move(f)) {}
  void Close() { file_.Close(); }
  velm::platform::PositionedFile& File() { return file_; }

 private:
  velm::platform::PositionedFile file_;
};

// Reads [offset, offset + limit) of a file it opened, in pieces.
class DiskReader final : public ReadCloser {
 public:
  DiskReader(velm::platform::PositionedFile f, uint64_t offset, uint64_t limit)
      : file_(std::move(f)), offset_(offset), remaining_(limit) {}

  void Close() override { file_.Close(); }

 protected:
  common::Result<common::SharedBytes> NextPiece() override {
    if (remaining_ == 0) return common::Fail(common::ErrEOF);
    common::Bytes buf(static_cast<size_t>(std::min<uint64_t>(kReadPiece, remaining_)));
    auto n = file_.ReadAt(buf, offset_);
    if (!n) return common::Fail(n.error());
    if (*n == 0) return common::Fail(common::ErrEOF);
    buf.resize(*n);
    offset_ += *n;
    remaining_ -= *n;
    return common::SharedBytes(std::move(buf));
  }

 private:
  velm::platform::PositionedFile file_;
  uint64_t offset_;
  uint64_t remaining_;
};

common::Result<std::unique_ptr<ReadCloser>> OpenReader(const std::string& path, uint64_t offset, uint64_t limit) {
  auto f = velm::platform::PositionedFile::OpenRead(path);
  if (!f) return common::Fail(f.error());
  return std::unique_ptr<ReadCloser>(std::make_unique<DiskReader>(std::move(*f), offset, limit));
}

// Writes into the file at the part's offset plus its own position.
class OffsetWriter {
 public:
  OffsetWriter(std::shared_ptr<FileHandle> file, uint64_t base) : file_(std::move(file)), base_(base) {}

  common::Result<size_t> Write(common::ByteView p) {
    if (auto ok = file_->File().WriteAt(p, base_ + static_cast<uint64_t>(pos_)); !ok) return common::Fail(ok.error());
    pos_ += static_cast<int64_t>(p.size());
    return p.size();
  }

  // From the part's start or from the position only; never before the start.
  common::Result<int64_t> Seek(int64_t offset, int whence) {
    int64_t target = 0;
    switch (whence) {
      case pelkora::mp4::SeekStart: target = offset; break;
      case pelkora::mp4::SeekCurrent: target = pos_ + offset; break;
      default: return common::Fail("Seek: invalid whence");
    }
    if (target < 0) return common::Fail("Seek: invalid offset");
    pos_ = target;
    return target;
  }

 private:
  std::shared_ptr<FileHandle> file_;
  uint64_t base_;
  int64_t pos_ = 0;
};

// The file first, then the memory copy, so that both always hold the same
// bytes: a write the file refused is not made in memory.
class DoubleWriter final : public pelkora::mp4::WriteSeeker {
 public:
  DoubleWriter(OffsetWriter w1, detail::PartBuffer& w2) : w1_(std::move(w1)), w2_(w2) {}

  common::Result<size_t> Write(common::ByteView p) override {
    if (auto n = w1_.Write(p); !n) return n;
    return w2_.Write(p);
  }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    if (auto pos = w1_.Seek(offset, whence); !pos) return pos;
    return w2_.Seek(offset, whence);
  }

 private:
  OffsetWriter w1_;
  detail::PartBuffer& w2_;  // not owned: the part that holds this writer
};

// The buffer of a disk part, which moves to the file at Finalize.
class DiskPartBuffer final : public detail::PartBuffer {
 public:
  // From now on the part is read from the file: its buffer is dropped in the
  // same step, under the lock that readers take.
  void ToDisk(uint64_t size) {
    std::lock_guard lock(mutex_);
    size_ = size;
    on_disk_ = true;
    is_sealed_ = true;
    sealed_ = {};
    buffer_.Reset();
  }

  // The bytes of the buffer, or nothing and the part's size when the part
  // is on disk; one decision under the lock.
  std::pair<std::optional<common::SharedBytes>, uint64_t> Content() const {
    std::lock_guard lock(mutex_);
    if (on_disk_) return {std::nullopt, size_};
    return {SnapshotLocked(), 0};
  }

 private:
  bool on_disk_ = false;
  uint64_t size_ = 0;
};

class PartDisk final : public Part {
 public:
  PartDisk(std::shared_ptr<FileHandle> file, std::string path, uint64_t offset)
      : path_(std::move(path)), offset_(offset), writer_(OffsetWriter(std::move(file), offset), buffer_) {}

  common::Result<std::unique_ptr<ReadCloser>> Reader() override {
    auto [bytes, size] = buffer_.Content();
    if (bytes) {
      return std::unique_ptr<ReadCloser>(
          std::make_unique<detail::MemoryReader>(std::vector<common::SharedBytes>{std::move(*bytes)}));
    }
    return OpenReader(path_, offset_, size);
  }
  pelkora::mp4::WriteSeeker& Writer() override { return writer_; }

  DiskPartBuffer& Buffer() { return buffer_; }
  [[nodiscard]] uint64_t Offset() const { return offset_; }

 private:
  const std::string path_;
  const uint64_t offset_;
  DiskPartBuffer buffer_;
  DoubleWriter writer_;
};

class FileDisk final : public File {
 public:
  FileDisk(std::string path, velm::platform::PositionedFile f)
      : path_(std::move(path)), handle_(std::make_shared<FileHandle>(std::move(f))) {}
  ~FileDisk() override {
    if (handle_) handle_->Close();
  }

  void Finalize() override {
    std::lock_guard lock(mutex_);
    if (finalized_) return;
    std::vector<uint64_t> sizes;
    for (const auto& p : parts_) sizes.push_back(p->Buffer().Seal());
    if (!parts_.empty()) final_size_ = parts_.back()->Offset() + sizes.back();
    for (size_t i = 0; i < parts_.size(); ++i) parts_[i]->Buffer().ToDisk(sizes[i]);
    if (handle_) handle_->Close();
    handle_.reset();
    finalized_ = true;
  }

  std::shared_ptr<Part> NewPart() override {
    std::lock_guard lock(mutex_);
    uint64_t offset = 0;
    if (!parts_.empty()) offset = parts_.back()->Offset() + parts_.back()->Buffer().Seal();
    // After Finalize the file is closed: such a part's writes fail.
    auto handle = handle_ ? handle_ : std::make_shared<FileHandle>(velm::platform::PositionedFile());
    parts_.push_back(std::make_shared<PartDisk>(std::move(handle), path_, offset));
    return parts_.back();
  }

  common::Result<std::unique_ptr<ReadCloser>> Reader() override {
    {
      std::lock_guard lock(mutex_);
      if (!finalized_) return common::Fail("file has not been finalized yet");
    }
    return OpenReader(path_, 0, UINT64_MAX);
  }

  void Remove() override {
    std::lock_guard lock(mutex_);
    if (handle_) handle_->Close();
    (void)velm::platform::RemoveFile(path_);  // errors are ignored
  }

  uint64_t Size() override {
    std::lock_guard lock(mutex_);
    return final_size_;
  }

 private:
  std::mutex mutex_;
  const std::string path_;
  std::shared_ptr<FileHandle> handle_;  // none once finalized
  std::vector<std::shared_ptr<PartDisk>> parts_;
  bool finalized_ = false;
  uint64_t final_size_ = 0;
};

class FactoryDisk final : public Factory {
 public:
  explicit FactoryDisk(std::string dir) : dir_(std::move(dir)) {}

  common::Result<std::shared_ptr<File>> NewFile(std::string_view name) override {
    std::string path = dir_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    auto f = velm::platform::PositionedFile::Create(path, 0666);
    if (!f) return common::Fail(f.error());
    return std::shared_ptr<File>(std::make_shared<FileDisk>(std::move(path), std::move(*f)));
  }

 private:
  std::string dir_;
};

}  // namespace

std::unique_ptr<Factory> NewFactoryDisk(std::string dir) { return std::make_unique<FactoryDisk>(std::move(dir)); }

}  // namespace sundrel::storage
