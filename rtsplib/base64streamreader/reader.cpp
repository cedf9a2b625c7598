#include "rtsplib/base64streamreader/reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/encoding.hpp"

namespace rivelka::base64streamreader {

namespace {

// The length of the next block of `text` that can be decoded: the longest
// prefix whose length is a multiple of 4, cut after its first padding
// character (after the second when two follow each other), so that a
// block ends with its own padding.
size_t BlockLength(common::ByteView text) {
  size_t n = text.size() / 4 * 4;
  const auto end = text.begin() + static_cast<ptrdiff_t>(n);
  const auto pad = std::find(text.begin(), end, uint8_t{'='});
  if (pad != end) {
    n = static_cast<size_t>(pad - text.begin()) + 1;
    if (n < text.size() && text[n] == '=') ++n;
  }
  return n;
}

}  // namespace

common::Status Decoder::Push(common::ByteView in) {
  if (err_) return common::Fail(*err_);
  predec_.insert(predec_.end(), in.begin(), in.end());
  if (postdec_pos_ == postdec_.size()) {
    postdec_.clear();
    postdec_pos_ = 0;
  }
  size_t pos = 0;
  for (;;) {
    const common::ByteView rest(predec_.data() + pos, predec_.size() - pos);
    const size_t n = BlockLength(rest);
    if (n == 0) break;
    auto dec = common::Base64Decode(std::string_view(reinterpret_cast<const char*>(rest.data()), n));
    if (!dec) {
      err_ = dec.error();
      predec_.clear();
      return common::Fail(*err_);
    }
    postdec_.insert(postdec_.end(), dec->begin(), dec->end());
    pos += n;
  }
  predec_.erase(predec_.begin(), predec_.begin() + static_cast<ptrdiff_t>(pos));
  return common::Ok();
}

size_t Decoder::Take(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), Buffered());
  if (n > 0) std::memcpy(buf.data(), postdec_.data() + postdec_pos_, n);
  postdec_pos_ += n;
  if (postdec_pos_ == postdec_.size()) {
    postdec_.clear();
    postdec_pos_ = 0;
  }
  return n;
}

common::Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  while (dec_.Buffered() == 0) {
    std::array<uint8_t, 1024> chunk{};
    auto n = R->Read(chunk);
    if (!n) return common::Fail(std::move(n.error()));
    if (auto st = dec_.Push(common::ByteView(chunk.data(), *n)); !st) return common::Fail(std::move(st.error()));
  }
  return dec_.Take(buf);
}

}  // namespace rivelka::base64streamreader
