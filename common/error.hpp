// Errors as values.
//
// An `Error` carries a lower-case message, optionally the error it wraps and
// optionally a kind. Kinds are the errors callers test for (a depacketiser's
// "more packets needed", "connection not found"): each is one `ErrorKind`
// constant, compared by address, and `Is` finds it anywhere in the wrap chain.
//
//   inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
//   ...
//   return common::Fail(ErrMorePacketsNeeded);           // no allocation
//   return common::Fail("invalid length");
//   return common::Fail(common::Errorf("unable to parse payload %d: %w", t, err));
//   if (res.error().Is(ErrMorePacketsNeeded)) { ... }
//
// `Result<T>` is the return type of everything that can fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace common {

// The identity of an error that callers test for. Define each kind once, as an
// inline constexpr variable of namespace scope, so its address is unique.
struct ErrorKind {
  std::string_view message;
};

class Error {
 public:
  // An error of the given kind, with the kind's message. Never allocates.
  Error(const ErrorKind& kind) noexcept : kind_(&kind) {}  // NOLINT(google-explicit-constructor)

  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(const ErrorKind& kind, std::string message);

  // The whole text: for a wrapped error it already contains the cause's text.
  [[nodiscard]] std::string_view Message() const noexcept;
  [[nodiscard]] std::string String() const { return std::string(Message()); }

  // The kind of this error itself (not of its causes), or nullptr.
  [[nodiscard]] const ErrorKind* Kind() const noexcept { return kind_; }

  // The wrapped error, or nullptr.
  [[nodiscard]] const Error* Cause() const noexcept;

  // True when this error or any error it wraps has the given kind.
  [[nodiscard]] bool Is(const ErrorKind& kind) const noexcept;

 private:
  struct Detail;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Detail> detail_;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(const ErrorKind& kind) { return tl::unexpected<Error>(Error(kind)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const char* message) { return Fail(std::string(message)); }

// The success value of a `Status`.
inline Status Ok() { return {}; }

}  // namespace common

// Returns the error of an expression that gives a Result (or Status) from
// the enclosing function, which returns a Result of any type; the error is
// passed on as it is:
//
//   COMMON_RETURN_IF_ERROR(w.WriteBoxStart(box));
#define COMMON_RETURN_IF_ERROR(expr)                            \
  do {                                                          \
    if (auto common_result_ = (expr); !common_result_) {        \
      return ::common::Fail(std::move(common_result_).error()); \
    }                                                           \
  } while (false)
