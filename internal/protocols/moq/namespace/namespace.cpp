/*
 * Converts a namespace between its list of parts and its wire bytes. Sizing and writing walk the
 * same fields in the same order, so a change to one needs the same change in the other.
 */
#include "internal/protocols/moq/namespace/namespace.hpp"

#include "common/format.hpp"
#include "internal/protocols/moq/wire/wire.hpp"

namespace velm::protocols::moq::namespace_ {

common::Result<size_t> Namespace::Unmarshal(common::ByteView buf) {
  wire::Slice s(buf);
  auto count = s.Varint();
  if (!count) return common::Fail(std::move(count.error()));
  // Comes before the reserve below, so a count off the wire can't size that allocation beyond
  // MaxParts.
  if (*count > MaxParts) return common::Fail(common::Sprintf("too many namespace fields: %d", *count));
  std::vector<std::string> parts;
  parts.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto length = s.Varint();
    if (!length) return common::Fail(std::move(length.error()));
    auto part = s.Bytes(*length);
    if (!part) return common::Fail("not enough bytes for namespace part");
    parts.emplace_back(common::AsString(*part));
  }
  Parts = std::move(parts);
  // For 02 03 6C 69 76 00 this gives 6: the count byte, 1 + 3 for "liv" and 1 + 0 for the empty
  // part.
  return buf.size() - s.Left();
}

size_t Namespace::MarshalSize() const noexcept {
  size_t n = varint::Size(Parts.size());
  for (const auto& p : Parts) n += wire::PrefixedSize(p.size());
  return n;
}

size_t Namespace::MarshalTo(std::span<uint8_t> buf) const noexcept {
  wire::Cursor c(buf);
  c.Varint(Parts.size());
  for (const auto& p : Parts) c.Prefixed(common::AsBytes(p));
  return c.Written();
}

}  // namespace velm::protocols::moq::namespace_
