// Type-safe printf-style formatting with the verbs of the system's messages.
//
//   common::Sprintf("access unit size (%d) is too big, maximum is %d", size, max)
//   common::Errorf("unable to parse payload %d: %w", type, err)   // wraps err
//
// Verbs: %v (default form), %s, %d, %q (quoted), %x %X (hex of numbers, strings
// and bytes), %o, %b, %c, %t, %f %e %g, %p, %T (type name), %w (Errorf only:
// the error's text, and the error becomes the cause) and %%; flags "-+# 0",
// width and precision. The argument list is checked while formatting: a
// missing argument prints "%!d(MISSING)", an argument of the wrong kind
// "%!d(string=abc)" and unused arguments "%!(EXTRA int=1)". Nothing is ever
// read past the arguments given.
//
// Accepted arguments: bool, integers, enums, floating point, characters (as
// code points), strings and C strings, byte vectors and spans, `Error` and
// `ErrorKind`, std::chrono durations (printed as "1.5s", "20ms"), objects with
// a `String()` member, pointers and shared pointers, and vectors of any of
// these. Enumerations print as numbers, or by their label where a free
// `String(value)` function exists.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/error.hpp"

namespace common {

namespace fmtdetail {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

struct Arg;
// Prints the value for the verb of `spec`; returns false, having printed
// nothing, when the verb does not apply to the value's kind.
using FormatFn = bool (*)(std::string& out, const Spec& spec, const void* value);

// One argument, type-erased: a pointer to the caller's value and the functions
// that know how to print it. Values live until the formatting call returns.
struct Arg {
  const void* value;
  FormatFn format;
  std::string (*type_name)(const void* value);
  const Error* error = nullptr;     // set when the argument is an Error
  const ErrorKind* kind = nullptr;  // set when the argument is an ErrorKind
};

// Printers for the basic kinds (%T is handled by the caller).
bool FormatBool(std::string& out, const Spec& spec, bool v);
bool FormatSigned(std::string& out, const Spec& spec, int64_t v);
bool FormatUnsigned(std::string& out, const Spec& spec, uint64_t v);
bool FormatRune(std::string& out, const Spec& spec, char32_t v);
bool FormatFloat(std::string& out, const Spec& spec, double v);
bool FormatString(std::string& out, const Spec& spec, std::string_view v);
bool FormatBytes(std::string& out, const Spec& spec, std::span<const uint8_t> v);
bool FormatPointer(std::string& out, const Spec& spec, const void* v);
bool FormatDurationArg(std::string& out, const Spec& spec, int64_t nanoseconds);

std::string Demangle(const std::type_info& info);

template <typename T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};

// Enumerations print their label with %v, %s and %q when a free function
// `String(value)` exists beside them (found by argument-dependent lookup), and
// their number otherwise.
template <typename T>
concept HasFreeString = std::is_enum_v<T> && requires(const T& t) {
  { String(t) } -> std::convertible_to<std::string_view>;
};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
constexpr bool IsByteSequence =
    std::is_convertible_v<const T&, std::span<const uint8_t>> && !std::is_pointer_v<T>;

template <typename T>
std::string_view IntegerTypeName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <typename T>
std::string TypeNameOf(const T& v);

template <typename T>
bool FormatValue(std::string& out, const Spec& spec, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatBool(out, spec, v);
  } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t> || std::is_same_v<T, char16_t>) {
    return FormatRune(out, spec, static_cast<char32_t>(static_cast<std::make_unsigned_t<T>>(v)));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return FormatSigned(out, spec, v);
    else return FormatUnsigned(out, spec, v);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (HasFreeString<T>) {
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
        const std::string text(String(v));
        return FormatString(out, spec, text);
      }
    }
    return FormatValue(out, spec, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(out, spec, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Error>) {
    return FormatString(out, spec, v.Message());
  } else if constexpr (std::is_same_v<T, ErrorKind>) {
    return FormatString(out, spec, v.message);
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return FormatString(out, spec, v != nullptr ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return FormatString(out, spec, std::string_view(v));
  } else if constexpr (IsByteSequence<T>) {
    return FormatBytes(out, spec, std::span<const uint8_t>(v));
  } else if constexpr (IsDuration<T>::value) {
    return FormatDurationArg(out, spec, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (HasStringMethod<T>) {
    const std::string text(v.String());
    return FormatString(out, spec, text);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      if (!FormatValue(out, spec, e)) FormatValue(out, Spec{}, e);
    }
    out += ']';
    return true;
  } else if constexpr (IsSharedPtr<T>::value) {
    return FormatPointer(out, spec, v.get());
  } else if constexpr (std::is_pointer_v<T>) {
    return FormatPointer(out, spec, static_cast<const void*>(v));
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it a String() method");
  }
}

template <typename T>
std::string TypeNameOf(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t> || std::is_same_v<T, char16_t>) return "int32";
  else if constexpr (std::is_integral_v<T>) return std::string(IntegerTypeName<T>());
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::is_same_v<T, Error> || std::is_same_v<T, ErrorKind>) return "error";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return "string";
  else if constexpr (IsByteSequence<T>) return "[]uint8";
  else if constexpr (IsDuration<T>::value) return "time.Duration";
  else if constexpr (IsSharedPtr<T>::value || std::is_pointer_v<T>) {
    if (v == nullptr) return "nil";
    using Pointee = std::remove_cv_t<std::remove_reference_t<decltype(*v)>>;
    if constexpr (std::is_polymorphic_v<Pointee>) return "*" + Demangle(typeid(*v));
    else return "*" + Demangle(typeid(Pointee));
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeNameOf(typename T::value_type{});
  } else if constexpr (std::is_polymorphic_v<T>) return Demangle(typeid(v));
  else return Demangle(typeid(T));
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a{
      &v,
      [](std::string& out, const Spec& spec, const void* p) { return FormatValue(out, spec, *static_cast<const T*>(p)); },
      [](const void* p) { return TypeNameOf(*static_cast<const T*>(p)); },
  };
  if constexpr (std::is_same_v<T, Error>) a.error = &v;
  if constexpr (std::is_same_v<T, ErrorKind>) a.kind = &v;
  return a;
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args, std::optional<Error>* wrapped);

}  // namespace fmtdetail

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<fmtdetail::Arg, sizeof...(Args)> list{fmtdetail::MakeArg(args)...};
  return fmtdetail::FormatArgs(format, list, nullptr);
}

// Like Sprintf, but returns an error; the argument of the first %w (an Error)
// becomes the wrapped cause, so `Is` still finds its kind.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<fmtdetail::Arg, sizeof...(Args)> list{fmtdetail::MakeArg(args)...};
  std::optional<Error> wrapped;
  std::string message = fmtdetail::FormatArgs(format, list, &wrapped);
  if (wrapped) return Error(std::move(message), std::move(*wrapped));
  return Error(std::move(message));
}

// Go's duration text: "0s", "1.5s", "2m0s", "1h0m0s", "20ms", "1.5µs", "100ns".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's double-quoted string form with backslash escapes.
std::string Quote(std::string_view s);

}  // namespace common
