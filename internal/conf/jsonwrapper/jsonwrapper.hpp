// Strict JSON decoding and field-ordered JSON encoding of configuration
// records.
//
// `Decode` reads a JSON text into a destination: a record declared with a
// field table (internal/conf/fields.hpp), a list, an optional or a plain
// value. It is the decoder of configuration documents and of the request
// bodies of the control API and the dashboard, and it is strict:
// - a key that a record does not have fails with `json: unknown field "a.b"`,
//   naming the key path of the value ("pathDefaults.record",
//   "authInternalUsers[1].ips");
// - null for a list fails with `cannot set slice "a.b" to nil`; a list given
//   replaces the old list whole, it is never merged;
// - null makes an optional absent, leaves a text, number or boolean
//   unchanged, and counts as an empty object for a record;
// - a value of the wrong JSON kind fails with a type message;
// - a type with its own `common::Status UnmarshalJSON(const JSON&)` decodes
//   itself (every setting value type does); calling `DecodeValue` from there
//   starts a fresh key path.
//
// `ToJSON` and `Marshal` write the keyed fields of a record in table order,
// leaving out absent optionals; a type with `JSON MarshalJSON() const`
// writes itself. Maps are written in key order.
//
// Nothing here throws: the JSON library's exceptions stay inside.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include <nlohmann/json.hpp>  // the decoders and encoders below are templates over JSON values

#include "common/error.hpp"
#include "common/format.hpp"
#include "internal/conf/fields.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::conf::jsonwrapper {

template <typename T>
concept Unmarshaler = requires(T& t, const JSON& j) {
  { t.UnmarshalJSON(j) } -> std::same_as<common::Status>;
};

template <typename T>
concept Marshaler = requires(const T& t) {
  { t.MarshalJSON() } -> std::same_as<JSON>;
};

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr int MaxDepth = 1000;

// Parses a JSON text (the whole text must be one value). When an object has
// a key twice, the last value wins. Fails with "json: ..." messages.
[[nodiscard]] common::Result<JSON> Parse(std::string_view text);

// Appends a member to an object without searching it: the caller knows that
// the key is new (objects of this type search their keys linearly).
void AppendMember(JSON& object, std::string key, JSON value);

// The compact text of a value: the one way the program writes JSON text.
// It never fails: texts often come from outside (a path name or a header of
// a request, a file name), and each byte of one that is not valid UTF-8 is
// written as U+FFFD, the replacement character.
[[nodiscard]] std::string Dump(const JSON& value);
[[nodiscard]] std::string Dump(const nlohmann::json& value);

// A text as a JSON string, quotes included, written as Dump writes it.
[[nodiscard]] std::string Quote(std::string_view text);

// A JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026,
// and U+2028 and U+2029 as \u2028 and \u2029, so that a page or script that
// embeds the text cannot read markup or a line end into it. These
// characters occur in JSON only inside strings, so the value is unchanged.
[[nodiscard]] std::string EscapeHTML(std::string_view json_text);

namespace detail {

std::string KeyPath(std::string_view path, std::string_view key);
std::string IndexPath(std::string_view path, size_t index);
common::Error TypeError(const JSON& value, std::string_view path, std::string_view type);
common::Error UnknownField(std::string_view path, std::string_view key);
common::Error NilSlice(std::string_view path);

// A class name without its namespaces ("velm::conf::Conf" is "Conf").
std::string ShortName(std::string name);

template <typename T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int64" : "uint64";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (fields::IsVector<T>) return "[]" + TypeName<typename T::value_type>();
  else if constexpr (fields::IsMap<T>) return "map[string]" + TypeName<typename T::mapped_type>();
  else return ShortName(common::fmtdetail::Demangle(typeid(T)));
}

// The keys of a record type, collected once.
template <fields::Record T>
const std::unordered_set<std::string_view>& KeysOf() {
  static const std::unordered_set<std::string_view> keys = [] {
    std::unordered_set<std::string_view> k;
    T probe{};
    (void)T::VisitFields(probe, [&](const fields::Info& info, auto&) {
      k.insert(info.key);
      return common::Ok();
    });
    return k;
  }();
  return keys;
}

template <typename T>
common::Status DecodeAt(const JSON& value, T& dst, std::string_view path);

template <fields::Record T>
common::Status DecodeFieldsAt(const JSON& value, T& dst, std::string_view path) {
  if (value.is_null()) return common::Ok();
  if (!value.is_object()) return common::Fail(TypeError(value, path, TypeName<T>()));
  const auto& keys = KeysOf<T>();
  for (const auto& item : value.items()) {
    if (!keys.contains(item.key())) return common::Fail(UnknownField(path, item.key()));
  }
  return T::VisitFields(dst, [&](const fields::Info& info, auto& field) {
    const auto it = value.find(info.key);
    if (it == value.end()) return common::Ok();
    return DecodeAt(*it, field, KeyPath(path, info.key));
  });
}

template <typename T>
common::Status DecodePlain(const JSON& value, T& dst, std::string_view path) {
  if (value.is_null()) return common::Ok();  // null leaves plain values unchanged
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return common::Fail(TypeError(value, path, TypeName<T>()));
    dst = value.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return common::Fail(TypeError(value, path, TypeName<T>()));
    dst = value.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (value.is_number_unsigned()) {
      const auto v = value.template get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return common::Fail(TypeError(value, path, TypeName<T>()));
      }
      dst = static_cast<T>(v);
    } else if (value.is_number_integer()) {
      const auto v = value.template get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return common::Fail(TypeError(value, path, TypeName<T>()));
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
          return common::Fail(TypeError(value, path, TypeName<T>()));
        }
      }
      dst = static_cast<T>(v);
    } else {
      return common::Fail(TypeError(value, path, TypeName<T>()));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return common::Fail(TypeError(value, path, TypeName<T>()));
    dst = value.template get<double>();
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
  return common::Ok();
}

template <typename T>
common::Status DecodeAt(const JSON& value, T& dst, std::string_view path) {
  if constexpr (fields::IsOptional<T>) {
    if (value.is_null()) {
      dst.reset();
      return common::Ok();
    }
    if (!dst) dst.emplace();
    return DecodeAt(value, *dst, path);
  } else if constexpr (Unmarshaler<T>) {
    return dst.UnmarshalJSON(value);
  } else if constexpr (fields::IsVector<T>) {
    using Element = typename T::value_type;
    if (value.is_null()) return common::Fail(NilSlice(path));
    if (!value.is_array()) return common::Fail(TypeError(value, path, TypeName<T>()));
    dst.clear();
    dst.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      Element e{};
      if (auto st = DecodeAt(value[i], e, IndexPath(path, i)); !st) return st;
      dst.push_back(std::move(e));
    }
    return common::Ok();
  } else if constexpr (fields::Record<T>) {
    return DecodeFieldsAt(value, dst, path);
  } else if constexpr (fields::IsMap<T>) {
    // Entries given replace the entries of the same name; each entry type
    // decodes itself.
    static_assert(Unmarshaler<typename T::mapped_type>, "map entries must decode themselves");
    if (value.is_null()) return common::Ok();
    if (!value.is_object()) return common::Fail(TypeError(value, path, TypeName<T>()));
    for (const auto& item : value.items()) {
      typename T::mapped_type entry{};
      if (auto st = entry.UnmarshalJSON(item.value()); !st) return st;
      dst.insert_or_assign(item.key(), std::move(entry));
    }
    return common::Ok();
  } else {
    return DecodePlain(value, dst, path);
  }
}

}  // namespace detail

// Decodes a parsed value into dst, starting at an empty key path. On failure
// dst may be partly changed; the caller discards it.
template <typename T>
[[nodiscard]] common::Status DecodeValue(const JSON& value, T& dst) {
  return detail::DecodeAt(value, dst, "");
}

// Decodes the fields of a record, bypassing the record's own UnmarshalJSON
// (for types that decode their fields strictly and then check them).
template <fields::Record T>
[[nodiscard]] common::Status DecodeFields(const JSON& value, T& dst) {
  return detail::DecodeFieldsAt(value, dst, "");
}

// Reads a whole JSON text and decodes it into dst.
template <typename T>
[[nodiscard]] common::Status Decode(std::string_view text, T& dst) {
  auto value = Parse(text);
  if (!value) return common::Fail(value.error());
  return DecodeValue(*value, dst);
}

// The JSON form of a value.
template <typename T>
[[nodiscard]] JSON ToJSON(const T& v) {
  if constexpr (Marshaler<T>) {
    return v.MarshalJSON();
  } else if constexpr (fields::IsOptional<T>) {
    return v ? ToJSON(*v) : JSON(nullptr);
  } else if constexpr (fields::Record<T>) {
    JSON out = JSON::object();
    (void)T::VisitFields(v, [&](const fields::Info& info, const auto& field) {
      if constexpr (fields::IsOptional<std::remove_cvref_t<decltype(field)>>) {
        if (!field) return common::Ok();
      }
      out[std::string(info.key)] = ToJSON(field);
      return common::Ok();
    });
    return out;
  } else if constexpr (fields::IsMap<T>) {
    JSON out = JSON::object();
    for (const auto& [k, e] : v) out[k] = ToJSON(e);
    return out;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return JSON(v);
  } else {
    // Lists, and the setting types built on standard containers.
    JSON out = JSON::array();
    for (const auto& e : v) out.push_back(ToJSON(e));
    return out;
  }
}

template <typename T>
[[nodiscard]] std::string Marshal(const T& v) {
  return Dump(ToJSON(v));
}

}  // namespace velm::conf::jsonwrapper
