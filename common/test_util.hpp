// Helpers shared by the unit tests (included by *_test.cpp files only).
#pragma once

#include <string>

#include "common/error.hpp"

namespace common::testing {

// The error text of a result, or "" on success: lets a table of cases hold
// the expected message, with "" meaning "no error".
template <typename T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string() : std::string(r.error().Message());
}

}  // namespace common::testing
