// The JSON walk of the API records of internal/defs/fields.hpp. Included only
// by the .cpp files that define the records' `MarshalJSON`: it brings in the
// whole JSON library.
//
//   VELM_API_RECORD_JSON(APIRTMPConn)   // JSON APIRTMPConn::MarshalJSON() const
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // the walks below are templates that build JSON values

#include "common/local_time.hpp"
#include "common/random.hpp"
#include "internal/defs/api_list.hpp"
#include "internal/defs/fields.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Path;
struct ForwardDest;
}  // namespace velm::conf

namespace velm::defs::fields {

namespace detail {
// A visitor that accepts any row, to test for `VisitFields`.
struct AnyVisitor {
  template <typename V>
  void operator()(const Row&, const V&) const {}
};
}  // namespace detail

// A type described by a field table.
template <typename T>
concept Record = requires(const T& t) {
  { T::VisitFields(t, detail::AnyVisitor{}) } -> std::same_as<void>;
};

template <Record T>
JSON ToJSON(const T& record);

// Values as the API writes them: UUIDs as texts, times by `TimeJSON`,
// missing optionals as null, lists as arrays ([] when empty), the empty
// alternative of a variant as null, records as objects.
JSON ValueJSON(const common::UUID& id);
JSON ValueJSON(const common::LocalTime& t);
// The path settings as the configuration writes them.
JSON ValueJSON(const conf::Path& p);
// The deprecated "conf" of a forward destination: its four settings.
JSON ValueJSON(const conf::ForwardDest& d);
template <typename T>
requires(std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) JSON ValueJSON(const T& v) { return v; }
template <Record T>
JSON ValueJSON(const T& v) {
  return ToJSON(v);
}
template <typename T>
JSON ValueJSON(const std::optional<T>& v) {
  if (!v) return nullptr;
  return ValueJSON(*v);
}
template <typename T, typename A>
JSON ValueJSON(const std::vector<T, A>& v) {
  JSON a = JSON::array();
  for (const auto& i : v) a.push_back(ValueJSON(i));
  return a;
}
template <typename... T>
JSON ValueJSON(const std::variant<std::monostate, T...>& v) {
  return std::visit(
      [](const auto& r) -> JSON {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
          return nullptr;
        } else {
          return ValueJSON(r);
        }
      },
      v);
}

template <typename T>
[[nodiscard]] bool IsZero(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

// An object with the record's keys in table order.
template <Record T>
JSON ToJSON(const T& record) {
  JSON j = JSON::object();
  T::VisitFields(record, [&j](const Row& row, const auto& value) {
    if (row.key.name.empty()) return;
    if (row.key.omitZero && IsZero(value)) return;
    j[std::string(row.key.name)] = ValueJSON(value);
  });
  return j;
}

}  // namespace velm::defs::fields

namespace velm::defs {

// Instantiated beside each listed record (`template struct APIList<T>;`).
template <typename T>
JSON APIList<T>::MarshalJSON() const {
  return fields::ToJSON(*this);
}

}  // namespace velm::defs

// Defines the `MarshalJSON` that `VELM_API_RECORD` declared.
#define VELM_API_RECORD_JSON(Type) \
  ::velm::defs::JSON Type::MarshalJSON() const { return ::velm::defs::fields::ToJSON(*this); }
