// Readers of the dashboard's own JSON files (recording metadata, clips):
// lenient on unknown keys, strict on kinds. Each reader leaves `dst` as it
// is for null; `where` is the key's place in the file ("exports.small"),
// which the error names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard::jsonread {

using JSON = defs::JSON;

inline common::Error kindError(const JSON& v, const std::string& where, std::string_view want) {
  return common::Error(common::Sprintf("json: cannot read %s %q as %s", v.type_name(), where, want));
}

inline common::Status readString(const JSON& v, std::string& dst, const std::string& where) {
  if (v.is_null()) return common::Ok();
  if (!v.is_string()) return common::Fail(kindError(v, where, "a text"));
  dst = v.get<std::string>();
  return common::Ok();
}

inline common::Status readBool(const JSON& v, bool& dst, const std::string& where) {
  if (v.is_null()) return common::Ok();
  if (!v.is_boolean()) return common::Fail(kindError(v, where, "a flag"));
  dst = v.get<bool>();
  return common::Ok();
}

inline common::Status readInt(const JSON& v, int64_t& dst, const std::string& where) {
  if (v.is_null()) return common::Ok();
  if (!v.is_number_integer()) return common::Fail(kindError(v, where, "a whole number"));
  dst = v.get<int64_t>();
  return common::Ok();
}

inline common::Status readTime(const JSON& v, recTime& dst, const std::string& where) {
  if (v.is_null()) return common::Ok();
  if (!v.is_string()) return common::Fail(kindError(v, where, "a time"));
  auto t = parseRecTime(v.get_ref<const std::string&>());
  if (!t) return common::Fail(common::Sprintf("json: %q: %s", where, t.error().Message()));
  dst = *t;
  return common::Ok();
}

// Runs `each(key, value, where)` over the members of an object.
template <typename F>
common::Status readObject(const JSON& v, const std::string& where, F each) {
  if (v.is_null()) return common::Ok();
  if (!v.is_object()) return common::Fail(kindError(v, where, "an object"));
  for (const auto& [key, value] : v.items()) {
    if (auto st = each(key, value, where.empty() ? key : where + "." + key); !st) return st;
  }
  return common::Ok();
}

// Reads a list with `each(value, item, where)`; `dst` is emptied first.
template <typename T, typename F>
common::Status readList(const JSON& v, std::vector<T>& dst, const std::string& where, F each) {
  dst.clear();
  if (v.is_null()) return common::Ok();
  if (!v.is_array()) return common::Fail(kindError(v, where, "a list"));
  dst.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto st = each(v[i], item, common::Sprintf("%s[%d]", where, i)); !st) return st;
    dst.push_back(std::move(item));
  }
  return common::Ok();
}

inline common::Status readStrings(const JSON& v, std::vector<std::string>& dst, const std::string& where) {
  return readList(v, dst, where, readString);
}

}  // namespace velm::dashboard::jsonread
