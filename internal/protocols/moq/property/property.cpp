/*
 * Converts between the wire form of a property block and a list of timestamps. Reading walks the
 * block once with a running type, stores type 6 and steps over the other types by their parity.
 * Writing hands the list to the shared delta-typed helpers with TypeOf as the key, so skipped
 * properties are absent from the output.
 */
#include "internal/protocols/moq/property/property.hpp"

#include "internal/protocols/moq/wire/wire.hpp"

namespace velm::protocols::moq::property {

size_t Timestamp::MarshalSize() const noexcept { return varint::Size(static_cast<uint64_t>(Value)); }

size_t Timestamp::MarshalTo(std::span<uint8_t> buf) const noexcept {
  return varint::Put(buf, static_cast<uint64_t>(Value));
}

uint64_t TypeOf(const Property& p) noexcept {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::Type; }, p);
}

common::Status Properties::Unmarshal(common::ByteView buf) {
  wire::Slice s(buf);
  uint64_t type = 0;
  while (!s.Empty()) {
    auto delta = s.Varint();
    if (!delta) return common::Fail(std::move(delta.error()));
    // Deltas add up: with deltas 2 and 4 the second property has type 6, a timestamp. A delta of 0
    // repeats the type, so a block can yield several timestamps.
    type += *delta;
    // Must come before the parity test, since 6 is even and would otherwise be skipped as unknown.
    if (type == Timestamp::Type) {
      auto v = s.Varint();
      if (!v) return common::Fail(std::move(v.error()));
      push_back(Timestamp{static_cast<int64_t>(*v)});
    } else if (type % 2 == 1) {
      auto length = s.Varint();
      if (!length) return common::Fail(std::move(length.error()));
      // The body is consumed although it is not kept, so that the next delta is read from the
      // right place.
      if (!s.Bytes(*length)) return common::Fail("not enough bytes for unknown property");
    } else {
      auto v = s.Varint();
      if (!v) return common::Fail(std::move(v.error()));
    }
  }
  return common::Ok();
}

size_t Properties::MarshalSize() const noexcept {
  return wire::DeltaTypedSize(*this, [](const Property& p) { return TypeOf(p); });
}

size_t Properties::MarshalTo(std::span<uint8_t> buf) const noexcept {
  return wire::MarshalDeltaTyped(
      *this, [](const Property& p) { return TypeOf(p); }, buf);
}

std::optional<int64_t> FindTimestamp(const Properties& ps) noexcept {
  for (const auto& p : ps) {
    if (const auto* t = std::get_if<Timestamp>(&p)) return t->Value;
  }
  return std::nullopt;
}

}  // namespace velm::protocols::moq::property
