// The in-memory bytes of a part, shared by both kinds of storage.
//
// While the part is written, its bytes live in a seekable buffer that only
// the writing task changes; readers from other threads get a copy of what it
// holds. Once the part is complete (sealed), the bytes become an immutable
// shared buffer that readers share without copying. Every change of state and
// every access to the buffer happens under the part's mutex, so a reader sees
// one consistent state.
#pragma once

#include <mutex>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "hlslib/storage/storage.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace sundrel::storage::detail {

class PartBuffer {
 public:
  // Writer side: fail with "part is complete" once sealed.
  [[nodiscard]] common::Result<size_t> Write(common::ByteView p);
  [[nodiscard]] common::Result<int64_t> Seek(int64_t offset, int whence);

  // Completes the part (once; later calls change nothing); returns its
  // length.
  size_t Seal();

  // What a reader sees now: the sealed bytes, shared, or a copy of the
  // buffer of a part still being written.
  [[nodiscard]] common::SharedBytes Snapshot() const;

 protected:
  [[nodiscard]] common::SharedBytes SnapshotLocked() const;

  mutable std::mutex mutex_;
  pelkora::seekablebuffer::Buffer buffer_;  // while not sealed
  common::SharedBytes sealed_;
  bool is_sealed_ = false;
};

// The writer of a memory part: its buffer.
class PartBufferWriter final : public pelkora::mp4::WriteSeeker {
 public:
  explicit PartBufferWriter(PartBuffer& buf) : buf_(buf) {}
  common::Result<size_t> Write(common::ByteView p) override { return buf_.Write(p); }
  common::Result<int64_t> Seek(int64_t offset, int whence) override { return buf_.Seek(offset, whence); }

 private:
  PartBuffer& buf_;  // not owned: the part that holds this writer
};

// A reader over pieces of shared bytes, in order.
class MemoryReader final : public ReadCloser {
 public:
  explicit MemoryReader(std::vector<common::SharedBytes> pieces) : pieces_(std::move(pieces)) {}

 protected:
  common::Result<common::SharedBytes> NextPiece() override;

 private:
  std::vector<common::SharedBytes> pieces_;
  size_t next_ = 0;
};

}  // namespace sundrel::storage::detail
