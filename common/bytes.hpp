// Byte strings.
//
// `ByteView` is a read-only view that a parser takes and returns pieces of;
// the caller keeps the viewed buffer alive. `SharedBytes` is the immutable,
// reference-counted buffer for data that crosses tasks: slicing it is cheap
// and shares the allocation, so a payload written once can be handed to many
// readers without copying.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace common {

using ByteView = std::span<const uint8_t>;
using Bytes = std::vector<uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class SharedBytes {
 public:
  SharedBytes() = default;

  // Takes ownership of `data`; its bytes are never changed afterwards.
  explicit SharedBytes(Bytes data)
      : owner_(std::make_shared<const Bytes>(std::move(data))), data_(owner_->data()), size_(owner_->size()) {}

  static SharedBytes Copy(ByteView bytes) { return SharedBytes(Bytes(bytes.begin(), bytes.end())); }

  [[nodiscard]] const uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] const uint8_t* begin() const noexcept { return data_; }
  [[nodiscard]] const uint8_t* end() const noexcept { return data_ + size_; }
  uint8_t operator[](size_t i) const noexcept {
    assert(i < size_);
    return data_[i];
  }

  [[nodiscard]] ByteView View() const noexcept { return {data_, size_}; }
  operator ByteView() const noexcept { return View(); }  // NOLINT(google-explicit-constructor)

  // A part of this buffer sharing its allocation. The range must lie inside.
  [[nodiscard]] SharedBytes Slice(size_t offset, size_t length) const noexcept {
    assert(offset <= size_ && length <= size_ - offset);
    SharedBytes s = *this;
    s.data_ = data_ + offset;
    s.size_ = length;
    return s;
  }
  [[nodiscard]] SharedBytes Slice(size_t offset) const noexcept { return Slice(offset, size_ - offset); }

  // The part of this buffer that `view` (a view into it, as returned by a
  // parser given View()) covers, sharing the allocation.
  [[nodiscard]] SharedBytes Sub(ByteView view) const noexcept {
    assert(view.empty() || (view.data() >= data_ && view.data() + view.size() <= data_ + size_));
    if (view.empty()) return {};
    return Slice(static_cast<size_t>(view.data() - data_), view.size());
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const Bytes> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace common
