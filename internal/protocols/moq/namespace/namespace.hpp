// The track namespace of Media over QUIC Transport: an ordered list of parts,
// each a byte string (kept as text, its encoding unchecked).
//
//   count (varint) | for each part: length (varint), bytes
//
// A namespace that is read has at most MaxParts parts ("too many namespace
// fields: %d"); a part longer than the bytes left fails with "not enough
// bytes for namespace part". Parts may be empty. The writer writes what it
// is given: no writer of this system makes more than MaxParts parts.
//
// The package is named after the wire element; its C++ namespace carries a
// trailing underscore, as `namespace` is a keyword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::moq::namespace_ {

inline constexpr size_t MaxParts = 32;

struct Namespace {
  std::vector<std::string> Parts;

  // Reads a namespace from the front of buf and returns the bytes used; on
  // success Parts is replaced by the parts read, on failure left as it was.
  // Nothing is allocated before the count is checked, and each part at most
  // as long as the bytes left.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const noexcept;
  // buf holds at least MarshalSize() bytes; returns the count written.
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;

  friend bool operator==(const Namespace&, const Namespace&) = default;
};

}  // namespace velm::protocols::moq::namespace_
