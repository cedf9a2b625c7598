// Request parameters of Media over QUIC Transport (SUBSCRIBE, PUBLISH and
// their answers). The only parameter known is the authorization token.
//
// A list is a run of parameters whose count the enclosing message carries;
// each is its type as a delta to the type before it (the first to 0), then
// its body:
//
//   type delta (varint) | body
//   authorization token (type 3) body:
//     length L (varint) | alias type (varint) | token type (varint) | value (rest of L)
//
// Reading fails on any type but 3 ("unsupported parameter type: %d", the
// accumulated type): an unknown parameter is never skipped, and fails the
// message that carries it. A token body fails as "failed to unmarshal
// authorization token: %w" with its cause: "not enough bytes for parameter
// value" (L beyond the bytes left), "unsupported token alias type: %d" (only
// USE_VALUE, 3, is read) or "not enough bytes" (a varint past L).
//
//   parameter::Parameters ps{parameter::AuthorizationToken{.TokenValue = ...}};
//   common::Bytes out(ps.MarshalSize());
//   ps.MarshalTo(out);
//   auto used = read.Unmarshal(count, payload_rest);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::moq::parameter {

// How a token is given.
using AuthorizationTokenAliasType = uint64_t;
// The token is carried whole: the only alias type read.
inline constexpr AuthorizationTokenAliasType AuthorizationTokenAliasTypeUseValue = 3;

struct AuthorizationToken {
  static constexpr uint64_t Type = 3;

  AuthorizationTokenAliasType AliasType = AuthorizationTokenAliasTypeUseValue;
  // Carried unchanged; nothing interprets it.
  uint64_t TokenType = 0;
  // "Basic " and base64 of user:password, or "Bearer " and a token.
  common::Bytes TokenValue;

  // Reads the body that follows the type; returns the bytes used.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  // The body alone.
  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;

  friend bool operator==(const AuthorizationToken&, const AuthorizationToken&) = default;
};

// A parameter: one of the kinds this package knows.
using Parameter = std::variant<AuthorizationToken>;

// The type number of a parameter.
[[nodiscard]] uint64_t TypeOf(const Parameter& p) noexcept;

struct Parameters : std::vector<Parameter> {
  using std::vector<Parameter>::vector;

  // Reads exactly `count` parameters from the front of buf, appends them and
  // returns the bytes used. On failure the list holds those read before.
  [[nodiscard]] common::Result<size_t> Unmarshal(uint64_t count, common::ByteView buf);

  // The parameters without their count.
  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;
};

}  // namespace velm::protocols::moq::parameter
