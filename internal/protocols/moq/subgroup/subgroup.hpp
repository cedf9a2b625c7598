// Subgroup streams of Media over QUIC Transport: the unidirectional streams
// that carry media and catalogs, one subgroup each.
//
//   header:  type (1 byte) | track alias (varint) | group id (varint)
//   object:  id delta (varint)
//            [properties length (varint) | property block]   with HasProperties
//            payload length (varint) | payload               length > 0
//            payload length 0 | status (varint)              3 end of group, 4 end of track
//
// The type is 0x30, plus 0x01 with properties, plus 0x40 for the first
// object; readers look only at those two bits, and no subgroup id or
// priority follows, whatever the type. This system puts exactly one object
// in a subgroup (a frame of a track, or a catalog) and closes it with an
// end-of-group status object (00, [00,] 00 03); a subgroup read must have
// that shape ("unexpected empty object", "unexpected second object").
//
// Limits, checked before anything is allocated: 131,072 bytes of properties
// ("properties too large: %d") and 10,485,760 bytes of payload ("payload
// too large: %d") per object; a status other than 3 or 4 fails with
// "unexpected status: 0x%x". The reader's payload buffer grows with the
// bytes that arrive, never to a length announced ahead of them.
//
// Writing: `Marshal` makes the whole stream content in one buffer;
// `Gather` makes the head and tail of a subgroup around a payload in pieces
// (a unit's own buffers), so that a sender writes it with one gathered
// write and no copy of the payload:
//
//   auto g = subgroup::Gather(header, {property::Timestamp{pts}}, std::move(pieces));
//   g.ForEachBuffer([&](common::ByteView b) { iov.push_back(b); });
//   conn->WriteUniStream(std::move(g).Parts());   // or as shared buffers
//
// Reading: `Parser` from bytes that arrive in pieces (a payload that lies
// whole in a shared buffer handed in becomes a slice of it), `SubGroup::Read`
// from a BufferedReader (see moq/wire/wire.hpp for the ends of a stream).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/varint/varint.hpp"
#include "internal/protocols/moq/wire/wire.hpp"

namespace velm::protocols::moq::subgroup {

inline constexpr uint64_t MaxPropertiesSize = 131072;
inline constexpr uint64_t MaxPayloadSize = 10485760;

inline constexpr uint64_t StatusEndOfGroup = 3;
inline constexpr uint64_t StatusEndOfTrack = 4;

// A receiver that gets control messages and subgroups on unidirectional
// streams tells them apart by the first byte, without consuming it.
inline constexpr uint8_t TypeMask = 0x90;
inline constexpr uint8_t TypeBits = 0x10;
[[nodiscard]] constexpr bool IsSubGroupType(uint8_t first) noexcept { return (first & TypeMask) == TypeBits; }

struct Header {
  // Every object of the subgroup carries a property block.
  bool HasProperties = false;
  // Bit 0x40 of the type; carried, not interpreted.
  bool IsFirstObject = false;
  uint64_t TrackAlias = 0;
  uint64_t GroupID = 0;

  [[nodiscard]] uint8_t Type() const noexcept;
  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Object {
  // Written as 0; stored when read and used no further.
  uint64_t IDDelta = 0;
  // Written and read only when the header's HasProperties is set.
  property::Properties Properties;
  // The object's data; empty for a status object (end of group).
  common::SharedBytes Payload;

  // The form depends on the header's HasProperties.
  [[nodiscard]] size_t MarshalSize(const subgroup::Header& h) const noexcept;
  size_t MarshalTo(const subgroup::Header& h, std::span<uint8_t> buf) const noexcept;

  friend bool operator==(const Object&, const Object&) = default;
};

struct SubGroup {
  subgroup::Header Header;
  // In stream order; a subgroup read holds exactly one.
  std::vector<Object> Objects;

  // Header, objects and the closing status object.
  [[nodiscard]] size_t MarshalSize() const noexcept;
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;
  [[nodiscard]] common::Bytes Marshal() const;

  // Reads one subgroup off the stream: the header, one object with a
  // payload and one status object, and nothing after it. The parser's
  // errors, or the stream's (ErrEOF at a boundary, ErrUnexpectedEOF inside
  // a field). On failure the subgroup is left as it was.
  [[nodiscard]] common::Status Read(common::BufferedReader& br);

  friend bool operator==(const SubGroup&, const SubGroup&) = default;
};

// A subgroup of one object, in the three parts of a gathered write: the
// bytes before the payload, the payload's pieces, and the closing status
// object.
struct Gathered {
  // Header, object id delta, properties and payload length.
  common::Bytes Head;
  std::vector<common::SharedBytes> Payload;
  std::array<uint8_t, 4> Tail{};
  uint8_t TailSize = 0;

  [[nodiscard]] size_t Size() const noexcept;
  // The buffers in stream order as shared bytes, for a transport that keeps
  // what it sends by reference until the peer acknowledged it: the head
  // moved into a buffer of its own (no copy), the payload's pieces, and a
  // closing status object shared by all subgroups.
  [[nodiscard]] std::vector<common::SharedBytes> Parts() &&;
  // Calls f(ByteView) for each non-empty buffer, in stream order.
  template <typename F>
  void ForEachBuffer(F&& f) const {
    f(common::ByteView(Head));
    for (const auto& p : Payload) {
      if (!p.empty()) f(p.View());
    }
    f(common::ByteView(Tail.data(), TailSize));
  }
};

// The gathered form of a subgroup whose one object has id delta 0, these
// properties (written when the header has HasProperties) and the payload
// made of these pieces in order, which must not all be empty (an empty
// payload is a status object).
[[nodiscard]] Gathered Gather(const Header& h, const property::Properties& properties,
                              std::vector<common::SharedBytes> payload);

// One subgroup from bytes that arrive in pieces.
class Parser {
 public:
  // True once the subgroup is complete (Take gives it); false when more
  // bytes are needed, having consumed all it could; or the first error.
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used);
  // The same over a buffer the caller shares: a payload that lies whole in
  // it becomes a slice of it, without a copy (and keeps it alive).
  [[nodiscard]] common::Result<bool> Parse(const common::SharedBytes& in, size_t& used);
  [[nodiscard]] common::Error SourceError(common::Error e) const;
  // The complete subgroup; the parser starts over for the next one.
  [[nodiscard]] SubGroup Take();

  // Bytes the parser holds allocated for the object being read.
  [[nodiscard]] size_t Allocated() const noexcept { return props_.Capacity() + payload_.Capacity(); }

 private:
  enum class Stage {
    Type,
    TrackAlias,
    GroupID,
    IDDelta,
    PropertiesLength,
    Properties,
    PayloadLength,
    Payload,
    Status,
    Done,
  };

  // Reads on through the fields; `owner` (or null) holds `in`.
  [[nodiscard]] common::Result<bool> ParseObject(common::ByteView in, const common::SharedBytes* owner, size_t& pos);
  // The current object is complete (with a payload or a status).
  [[nodiscard]] common::Result<bool> EndObject(bool has_payload);
  [[nodiscard]] common::Status SetProperties(common::ByteView block);

  Stage stage_ = Stage::Type;
  varint::Parser field_;
  wire::BlockParser props_;
  wire::BlockParser payload_;
  bool second_ = false;  // reading the object after the first
  SubGroup sg_;
  Object object_;
};

}  // namespace velm::protocols::moq::subgroup
