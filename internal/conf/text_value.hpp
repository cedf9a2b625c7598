// Building blocks of the setting value types.
//
// Every value type reads itself from JSON, writes itself to JSON and reads
// itself from one environment variable. Most are a text or a number with a
// text form: they read their JSON value as a text with the strict decoder
// (null reads as the empty text, any other kind fails with the JSON reader's
// type message), and from the environment they put the variable's value,
// unescaped, between double quotes and read that as JSON (so a value holding
// a double quote or a backslash fails with the JSON reader's message).
//
// `TextValue<Derived>` is such a text: Derived provides
// `static common::Status Normalize(std::string& text)`, which refuses a text or
// normalises it. `WordValue<Derived>` is a number written as a word: Derived
// provides `static common::Result<int> FromWord(std::string_view)` and
// `static std::string_view ToWord(int)`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::conf {

namespace detail {

using jsonwrapper::JSON;

// The JSON value read as a text.
[[nodiscard]] common::Result<std::string> DecodeText(const JSON& value);
// A variable's value between double quotes, parsed as JSON.
[[nodiscard]] common::Result<JSON> EnvJSON(std::string_view value);
// A variable's value split at "," as a JSON array of texts (an empty value
// gives an empty array), for the list types.
[[nodiscard]] JSON EnvListJSON(std::string_view value);

using CheckFn = common::Status (*)(std::string&);
[[nodiscard]] common::Status UnmarshalTextJSON(const JSON& value, std::string& out, CheckFn check);
[[nodiscard]] common::Status UnmarshalTextEnv(std::string_view value, std::string& out, CheckFn check);

using FromWordFn = common::Result<int> (*)(std::string_view);

// JSON as a type that depends on T, so that inline members of the templates
// below may return it while the JSON library is only declared.
template <typename T>
struct Dependent {
  using JSON = jsonwrapper::JSON;
};

// A text as JSON, built only where the JSON library is complete.
template <typename T>
typename Dependent<T>::JSON TextJSONOf(std::string_view text) {
  return typename Dependent<T>::JSON(std::string(text));
}
[[nodiscard]] common::Status UnmarshalWordJSON(const JSON& value, int& out, FromWordFn from);
[[nodiscard]] common::Status UnmarshalWordEnv(std::string_view value, int& out, FromWordFn from);

}  // namespace detail

template <typename Derived>
struct TextValue {
  std::string Value;

  TextValue() = default;
  TextValue(std::string v) : Value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  TextValue(const char* v) : Value(v) {}             // NOLINT(google-explicit-constructor)

  [[nodiscard]] const std::string& String() const { return Value; }

  [[nodiscard]] common::Status UnmarshalJSON(const detail::JSON& v) {
    return detail::UnmarshalTextJSON(v, Value, &Derived::Normalize);
  }
  [[nodiscard]] typename detail::Dependent<Derived>::JSON MarshalJSON() const {
    return detail::TextJSONOf<Derived>(Value);
  }
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view /*name*/, std::string_view value) {
    return detail::UnmarshalTextEnv(value, Value, &Derived::Normalize);
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.Value == b.Value; }
  friend bool operator==(const Derived& a, std::string_view b) { return a.Value == b; }
  friend bool operator==(const Derived& a, const char* b) { return a.Value == b; }
};

template <typename Derived>
struct WordValue {
  int Value = 0;

  constexpr WordValue() = default;
  constexpr WordValue(int v) : Value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator int() const { return Value; }  // NOLINT(google-explicit-constructor)

  [[nodiscard]] std::string String() const { return std::string(Derived::ToWord(Value)); }

  [[nodiscard]] common::Status UnmarshalJSON(const detail::JSON& v) {
    return detail::UnmarshalWordJSON(v, Value, &Derived::FromWord);
  }
  [[nodiscard]] typename detail::Dependent<Derived>::JSON MarshalJSON() const {
    return detail::TextJSONOf<Derived>(Derived::ToWord(Value));
  }
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view /*name*/, std::string_view value) {
    return detail::UnmarshalWordEnv(value, Value, &Derived::FromWord);
  }
};

}  // namespace velm::conf
