// Properties of Media over QUIC objects and tracks. The only property known
// is the timestamp.
//
// A property block is a run of properties that fills the whole block (its
// length comes from the enclosing structure); each is its type as a delta
// to the type before it (the first to 0), then its body, whose form follows
// the parity of the type:
//
//   even type: one varint           odd type: length (varint), that many bytes
//
// Reading keeps the timestamps (type 6) and skips every other property;
// "not enough bytes" when a varint runs past the block, "not enough bytes
// for unknown property" when an odd property is longer than what is left.
//
//   property::Properties ps{property::Timestamp{90000}};
//   common::Bytes out(ps.MarshalSize());
//   ps.MarshalTo(out);                      // 06 C1 5F 90
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::moq::property {

// The media time of an object, in its track's clock rate; carried as the
// varint of its 64-bit pattern (a negative time takes 9 bytes).
struct Timestamp {
  static constexpr uint64_t Type = 6;

  int64_t Value = 0;

  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// A property: one of the kinds this package knows.
using Property = std::variant<Timestamp>;

// The type number of a property.
[[nodiscard]] uint64_t TypeOf(const Property& p) noexcept;

struct Properties : std::vector<Property> {
  using std::vector<Property>::vector;

  // Reads all of buf as one property block and appends the properties it
  // knows. On failure the list holds those read before.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // The block, without a length in front.
  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;
};

// The value of the first timestamp of a list, or nothing.
[[nodiscard]] std::optional<int64_t> FindTimestamp(const Properties& ps) noexcept;

}  // namespace velm::protocols::moq::property
