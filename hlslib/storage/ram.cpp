// Memory storage: each part's bytes in its own buffer; a finalized file is
// the list of its parts' buffers.
#include <mutex>
#include <vector>

#include "hlslib/storage/part_buffer.hpp"
#include "hlslib/storage/storage.hpp"

namespace sundrel::storage {
namespace {

class PartRAM final : public Part {
 public:
  common::Result<std::unique_ptr<ReadCloser>> Reader() override {
    // A reader of an unsealed part keeps the copy taken here, so later writes and patches don't
    // show in it.
    return std::unique_ptr<ReadCloser>(std::make_unique<detail::MemoryReader>(
        std::vector<common::SharedBytes>{buffer_.Snapshot()}));
  }
  pelkora::mp4::WriteSeeker& Writer() override { return writer_; }

  detail::PartBuffer& Buffer() { return buffer_; }

 private:
  detail::PartBuffer buffer_;
  // Refers to buffer_ in the same object, so a part has to stay where it was built; NewPart
  // creates it in place with make_shared.
  detail::PartBufferWriter writer_{buffer_};
};

class FileRAM final : public File {
 public:
  void Finalize() override {
    std::lock_guard lock(mutex_);
    // Without this return a second call would add the lengths to final_size_ again. Parts of 3, 0
    // and 4 bytes give 7.
    if (finalized_) return;
    for (const auto& p : parts_) final_size_ += p->Buffer().Seal();
    finalized_ = true;
  }

  std::shared_ptr<Part> NewPart() override {
    std::lock_guard lock(mutex_);
    // Sealing makes later writes through the old part's writer fail, and lets its readers share
    // the bytes instead of copying them.
    if (!parts_.empty()) parts_.back()->Buffer().Seal();
    parts_.push_back(std::make_shared<PartRAM>());
    return parts_.back();
  }

  common::Result<std::unique_ptr<ReadCloser>> Reader() override {
    std::lock_guard lock(mutex_);
    if (!finalized_) return common::Fail("file has not been finalized yet");
    std::vector<common::SharedBytes> pieces;
    pieces.reserve(parts_.size());
    // Takes the part's mutex inside the file's, the same order as in Finalize and NewPart. An
    // empty part adds an empty piece, which the reader skips.
    for (const auto& p : parts_) pieces.push_back(p->Buffer().Snapshot());
    return std::unique_ptr<ReadCloser>(std::make_unique<detail::MemoryReader>(std::move(pieces)));
  }

  // The bytes go when the last holder of the file or of a reader lets go.
  void Remove() override {}

  uint64_t Size() override {
    std::lock_guard lock(mutex_);
    return final_size_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PartRAM>> parts_;
  bool finalized_ = false;
  uint64_t final_size_ = 0;
};

class FactoryRAM final : public Factory {
 public:
  common::Result<std::shared_ptr<File>> NewFile(std::string_view) override {
    return std::shared_ptr<File>(std::make_shared<FileRAM>());
  }
};

}  // namespace

std::unique_ptr<Factory> NewFactoryRAM() { return std::make_unique<FactoryRAM>(); }

}  // namespace sundrel::storage
