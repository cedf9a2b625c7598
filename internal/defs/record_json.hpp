// The JSON walk of the API records of internal/defs/fields.hpp. Included only
// by the .cpp files that define the records' `MarshalJSON`: it brings in the
// whole JSON library.
//
//   VELM_API_RECORD_JSON(APIRTMPConn)   // JSON APIRTMPConn::MarshalJSON() const
#pragma once

#include <array>
#include <charconv>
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

// The same text as the dump of `ToJSON` (no spaces, invalid UTF-8
// replaced), written straight into `out` without building the value first:
// for answers written often. Values of other kinds are dumped one by one.
template <typename T>
void AppendJSON(std::string& out, const T& v);

namespace detail {
// A text as the dump writes it, quoted and escaped.
void AppendJSONString(std::string& out, std::string_view s);
// The dump of a value.
void AppendJSONDump(std::string& out, const JSON& v);

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsNullVariant : std::false_type {};
template <typename... T>
struct IsNullVariant<std::variant<std::monostate, T...>> : std::true_type {};

// Whether two rows of a record share a key: the tree keeps the first's place
// and the last's value, which only the tree itself writes.
template <Record T>
bool SharedKeys(const T& record) {
  std::array<std::string_view, 64> keys{};
  size_t n = 0;
  bool shared = false;
  T::VisitFields(record, [&](const Row& row, const auto&) {
    if (row.key.name.empty() || shared) return;
    for (size_t i = 0; i < n; i++) {
      if (keys[i] == row.key.name) shared = true;
    }
    if (n == keys.size()) shared = true;  // too many to tell: the tree writes it
    if (!shared) keys[n++] = row.key.name;
  });
  return shared;
}

// One row of an object as the dump writes it: nothing for a row without a
// key or for a zero it omits; else a comma unless it is the first written,
// its key and its value, which `value_text` writes (AppendJSON's text by
// default).
template <typename V, typename W>
void AppendRow(std::string& out, bool& first, const Row& row, const V& value, W&& value_text) {
  if (row.key.name.empty()) return;
  if (row.key.omitZero && IsZero(value)) return;
  if (!first) out += ',';
  first = false;
  AppendJSONString(out, row.key.name);
  out += ':';
  value_text(out, value);
}
template <typename V>
void AppendRow(std::string& out, bool& first, const Row& row, const V& value) {
  AppendRow(out, first, row, value, [](std::string& o, const auto& v) { AppendJSON(o, v); });
}

template <Record T>
void AppendRecordJSON(std::string& out, const T& record) {
  if (SharedKeys(record)) {
    AppendJSONDump(out, ToJSON(record));
    return;
  }
  out += '{';
  bool first = true;
  T::VisitFields(record, [&](const Row& row, const auto& value) { AppendRow(out, first, row, value); });
  out += '}';
}
}  // namespace detail

template <typename T>
void AppendJSON(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    std::array<char, 24> buf{};
    const auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
    out.append(buf.data(), end);
  } else if constexpr (std::is_same_v<T, std::string>) {
    detail::AppendJSONString(out, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v) {
      out += "null";
    } else {
      AppendJSON(out, *v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ',';
      AppendJSON(out, v[i]);
    }
    out += ']';
  } else if constexpr (detail::IsNullVariant<T>::value) {
    std::visit(
        [&out](const auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, std::monostate>) {
            out += "null";
          } else {
            AppendJSON(out, r);
          }
        },
        v);
  } else if constexpr (Record<T>) {
    detail::AppendRecordJSON(out, v);
  } else {
    detail::AppendJSONDump(out, ValueJSON(v));
  }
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
