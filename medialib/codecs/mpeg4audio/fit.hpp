// Range check shared by the writers of this package: a value must fit the
// width of its bitstream field, or the write would spill into the bits
// before it.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "common/format.hpp"

namespace pelkora::mpeg4audio::detail {

// Fails with "<field> (<value>) doesn't fit in <n> bits".
[[nodiscard]] inline common::Status Fit(const char* field, uint64_t value, int n) {
  if (n < 64 && value >> n != 0) {
    return common::Fail(common::Errorf("%s (%d) doesn't fit in %d bits", field, value, n));
  }
  return common::Ok();
}

}  // namespace pelkora::mpeg4audio::detail
