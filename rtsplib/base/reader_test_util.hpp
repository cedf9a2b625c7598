// A byte source for tests: hands out the data in the pieces given (each
// read returns at most the rest of the current piece), then ErrEOF.
#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace rivelka::base::testing {

class PieceReader : public common::Reader {
 public:
  // Splits `data` before each offset of `cuts` (ascending).
  PieceReader(std::string_view data, std::vector<size_t> cuts) : data_(data), cuts_(std::move(cuts)) {}

  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == data_.size()) return common::Fail(common::ErrEOF);
    size_t limit = data_.size();
    for (size_t c : cuts_) {
      if (c > pos_) {
        limit = c;
        break;
      }
    }
    const size_t n = std::min(buf.size(), limit - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

// One byte per read.
inline std::vector<size_t> EveryByte(size_t n) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < n; ++i) cuts.push_back(i);
  return cuts;
}

}  // namespace rivelka::base::testing
