/*
 * Turns the pieces a storage kind delivers into a byte stream, and keeps a part's bytes as they go
 * from writable to fixed. Next and Read both draw on NextPiece and share pending_, so a caller may
 * mix them and go on where the other stopped. PartBuffer tests is_sealed_ under its mutex: once
 * Seal has run, writes and seeks fail and snapshots share one buffer.
 */
#include "hlslib/storage/storage.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "hlslib/storage/part_buffer.hpp"

namespace sundrel::storage {

common::Result<common::SharedBytes> ReadCloser::Next() {
  while (pending_.empty()) {
    auto piece = NextPiece();
    if (!piece) return piece;
    pending_ = std::move(*piece);
  }
  return std::exchange(pending_, {});
}

common::Result<size_t> ReadCloser::Read(std::span<uint8_t> buf) {
  size_t copied = 0;
  while (copied < buf.size()) {
    if (pending_.empty()) {
      auto piece = NextPiece();
      if (!piece) {
        // The end or error is dropped here and surfaces only because the next call asks NextPiece
        // again, so NextPiece has to repeat it. MemoryReader does, as next_ stays at the list's
        // size.
        if (copied > 0) return copied;
        return common::Fail(piece.error());
      }
      pending_ = std::move(*piece);
      continue;
    }
    const size_t n = std::min(buf.size() - copied, pending_.size());
    std::memcpy(buf.data() + copied, pending_.data(), n);
    pending_ = pending_.Slice(n);
    copied += n;
  }
  return copied;
}

common::Result<common::Bytes> ReadAll(ReadCloser& r) {
  common::Bytes out;
  while (true) {
    auto piece = r.Next();
    if (!piece) {
      if (piece.error().Is(common::ErrEOF)) return out;
      return common::Fail(piece.error());
    }
    out.insert(out.end(), piece->begin(), piece->end());
  }
}

namespace detail {

common::Result<size_t> PartBuffer::Write(common::ByteView p) {
  std::lock_guard lock(mutex_);
  if (is_sealed_) return common::Fail("part is complete");
  return buffer_.Write(p);
}

common::Result<int64_t> PartBuffer::Seek(int64_t offset, int whence) {
  std::lock_guard lock(mutex_);
  if (is_sealed_) return common::Fail("part is complete");
  return buffer_.Seek(offset, whence);
}

// Slack of up to a sixteenth is kept: 1000 bytes in a capacity of 1024 stay as they are (24
// against 62), while 1100 in 2048 are shrunk (948 against 68).
size_t PartBuffer::Seal() {
  std::lock_guard lock(mutex_);
  if (!is_sealed_) {
    common::Bytes bytes = buffer_.Take();
    // The buffer grew by doubling: a complete part is kept for as long as
    // its segment is listed, so the slack is given back (one copy).
    if (bytes.capacity() - bytes.size() > bytes.size() / 16) bytes.shrink_to_fit();
    sealed_ = common::SharedBytes(std::move(bytes));
    is_sealed_ = true;
  }
  return sealed_.size();
}

common::SharedBytes PartBuffer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return SnapshotLocked();
}

// The caller must hold mutex_, which is not recursive; Snapshot and the disk buffer's Content both
// lock it first.
common::SharedBytes PartBuffer::SnapshotLocked() const {
  if (is_sealed_) return sealed_;
  return common::SharedBytes::Copy(buffer_.Bytes());
}

common::Result<common::SharedBytes> MemoryReader::NextPiece() {
  if (next_ == pieces_.size()) return common::Fail(common::ErrEOF);
  return pieces_[next_++];
}

}  // namespace detail
}  // namespace sundrel::storage
