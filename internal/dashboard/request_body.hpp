// Reading a route's JSON request body: an object whose members are all
// optional.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::dashboard {

// The members of a request body that must be an object: null is an empty
// object; any other value fails as `type` (the request's name) would.
inline common::Result<conf::jsonwrapper::JSON> requestObject(std::string_view body, std::string_view type) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  if (value->is_null()) return conf::jsonwrapper::JSON::object();
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", type));
  return std::move(*value);
}

// Decodes the member `key` of `obj` into dst; a missing member leaves dst as
// it is.
template <typename T>
common::Status requestMember(const conf::jsonwrapper::JSON& obj, const char* key, T& dst) {
  const auto it = obj.find(key);
  if (it == obj.end()) return common::Ok();
  return conf::jsonwrapper::detail::DecodeAt(*it, dst, key);
}

}  // namespace velm::dashboard
