/*
 * Reads and writes lists of typed parameters: the list methods handle the type deltas, and each
 * token handles its own length-prefixed body. A token read reports the bytes it used, which is how
 * the list finds the next delta.
 */
#include "internal/protocols/moq/parameter/parameter.hpp"

#include "common/format.hpp"
#include "internal/protocols/moq/wire/wire.hpp"

namespace velm::protocols::moq::parameter {

common::Result<size_t> AuthorizationToken::Unmarshal(common::ByteView buf) {
  wire::Slice s(buf);
  auto length = s.Varint();
  if (!length) return common::Fail(std::move(length.error()));
  auto body = s.Bytes(*length);
  if (!body) return common::Fail("not enough bytes for parameter value");

  // A second slice over the body alone keeps the fields below from running into the next
  // parameter.
  wire::Slice b(*body);
  auto alias = b.Varint();
  if (!alias) return common::Fail(std::move(alias.error()));
  AliasType = *alias;
  if (AliasType != AuthorizationTokenAliasTypeUseValue) {
    return common::Fail(common::Sprintf("unsupported token alias type: %d", AliasType));
  }
  auto token_type = b.Varint();
  if (!token_type) return common::Fail(std::move(token_type.error()));
  TokenType = *token_type;
  TokenValue.assign(b.Rest().begin(), b.Rest().end());
  // Measured on the outer slice, which is already past the length and the whole body: 06 03 00 61
  // 62 63 64 gives 7.
  return buf.size() - s.Left();
}

size_t AuthorizationToken::MarshalSize() const noexcept {
  return wire::PrefixedSize(varint::Size(AliasType) + varint::Size(TokenType) + TokenValue.size());
}

size_t AuthorizationToken::MarshalTo(std::span<uint8_t> buf) const noexcept {
  wire::Cursor c(buf);
  // The same sum as in MarshalSize, less the prefix's own size; the two must change together.
  c.Varint(varint::Size(AliasType) + varint::Size(TokenType) + TokenValue.size());
  c.Varint(AliasType);
  c.Varint(TokenType);
  c.Bytes(TokenValue);
  return c.Written();
}

uint64_t TypeOf(const Parameter& p) noexcept {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::Type; }, p);
}

common::Result<size_t> Parameters::Unmarshal(uint64_t count, common::ByteView buf) {
  wire::Slice s(buf);
  uint64_t type = 0;
  // Each parameter takes at least two bytes, so a count beyond the buffer
  // ends at its first missing one; nothing is reserved by the count.
  for (uint64_t i = 0; i < count; ++i) {
    auto delta = s.Varint();
    if (!delta) return common::Fail(std::move(delta.error()));
    // A second token has delta 0 and stays at type 3, while a delta of 1 there gives 4 and fails.
    type += *delta;
    if (type != AuthorizationToken::Type) {
      return common::Fail(common::Sprintf("unsupported parameter type: %d", type));
    }
    AuthorizationToken token;
    auto used = token.Unmarshal(s.Rest());
    if (!used) return common::Fail(common::Errorf("failed to unmarshal authorization token: %w", used.error()));
    // The token was read through a view of the rest, so this slice still has to move past it.
    s.Skip(*used);
    push_back(std::move(token));
  }
  return buf.size() - s.Left();
}

size_t Parameters::MarshalSize() const noexcept {
  return wire::DeltaTypedSize(*this, [](const Parameter& p) { return TypeOf(p); });
}

size_t Parameters::MarshalTo(std::span<uint8_t> buf) const noexcept {
  return wire::MarshalDeltaTyped(
      *this, [](const Parameter& p) { return TypeOf(p); }, buf);
}

}  // namespace velm::protocols::moq::parameter
