// Helpers shared by the configuration tests.
#pragma once

#include <string>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf::testing {

// "" on success, else the error's text.
template <typename T>
std::string ErrorOf(const common::Result<T>& r) {
  return r ? "" : std::string(r.error().Message());
}

// Decodes a JSON text into a fresh T; returns the error text or "".
template <typename T>
std::string DecodeError(std::string_view json, T& out) {
  return ErrorOf(jsonwrapper::Decode(json, out));
}

}  // namespace velm::conf::testing
