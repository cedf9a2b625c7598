// Helper of the header tests: a header read from its values.
#pragma once

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers::testing {

// The header T read from `v`, or its error.
template <typename T>
common::Result<T> Read(const base::HeaderValue& v) {
  T t;
  if (auto ok = t.Unmarshal(v); !ok) return common::Fail(ok.error());
  return t;
}

}  // namespace rivelka::headers::testing
