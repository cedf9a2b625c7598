// Helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/test_util.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path.hpp"

namespace velm::conf::testing {

using common::testing::ErrorOf;

// Decodes a JSON text into a fresh T; returns the error text or "".
template <typename T>
std::string DecodeError(std::string_view json, T& out) {
  return ErrorOf(jsonwrapper::Decode(json, out));
}

// A path entry (an item of "paths") decoded from a JSON text; a text that
// does not decode fails the test.
inline OptionalPath Entry(std::string_view json) {
  OptionalPath e;
  EXPECT_TRUE(jsonwrapper::Decode(json, e)) << json;
  return e;
}

}  // namespace velm::conf::testing
