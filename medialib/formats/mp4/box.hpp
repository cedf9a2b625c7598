// MP4 boxes (ISO/IEC 14496-12 section 4.2): the record interface, the
// four-character type, the byte helpers of box payloads and the registry of
// box kinds.
//
// A box record holds the fields of one box type and encodes and decodes its
// payload: the bytes after the 8-byte header, child boxes excluded. Container
// records (moov, stsd, sample entries) decode only their own leading fields;
// their children follow in the payload and are visited by the walker
// (box_reader.hpp) and written by the writer (writer.hpp) as boxes of their
// own.
//
// The registry maps a type to a factory of its record. The standard kinds are
// registered from the start; an application adds its own with
// `RegisterBoxType` before it reads them. A box of an unregistered type is read
// as an `UnknownBox`, which keeps the payload bytes and writes them back
// unchanged.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mp4 {

// A four-character box type, such as "moov" or "avc1".
struct BoxType {
  std::array<uint8_t, 4> Bytes{};

  constexpr BoxType() = default;
  constexpr BoxType(const char (&s)[5])  // NOLINT(google-explicit-constructor)
      : Bytes{static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2]),
              static_cast<uint8_t>(s[3])} {}
  constexpr explicit BoxType(uint32_t v)
      : Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
              static_cast<uint8_t>(v)} {}

  [[nodiscard]] constexpr uint32_t Uint32() const {
    return (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) | Bytes[3];
  }

  // True when every byte is a printable character (ASCII, or the © of
  // QuickTime metadata types): the type reads as four characters.
  [[nodiscard]] bool IsPrintable() const;

  // The four characters, or "0x" and eight hexadecimal digits when the type
  // is not printable.
  [[nodiscard]] std::string String() const;

  friend constexpr bool operator==(const BoxType&, const BoxType&) = default;
  friend constexpr auto operator<=>(const BoxType&, const BoxType&) = default;
};

// Errors of payload decoding.
inline constexpr common::ErrorKind ErrBoxTooShort{"unexpected end of box payload"};

// A bounds-checked big-endian reader of a box payload. Reads past the end
// return zeros and make the reader fail for good; a decoder reads a run of
// fields and then tests `Ok` (or returns `Status`).
class ByteReader {
 public:
  explicit ByteReader(common::ByteView b) : buf_(b) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U24();
  uint32_t U32();
  uint64_t U64();
  // The next n bytes as a view into the payload; empty and failed when fewer
  // remain.
  common::ByteView Take(size_t n);
  void Skip(size_t n) { (void)Take(n); }

  [[nodiscard]] bool Has(size_t n) const { return ok_ && n <= buf_.size() - pos_; }
  [[nodiscard]] size_t Remaining() const { return ok_ ? buf_.size() - pos_ : 0; }
  [[nodiscard]] size_t Pos() const { return pos_; }
  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] common::Status Status() const {
    if (!ok_) return common::Fail(ErrBoxTooShort);
    return common::Ok();
  }
  // What a decoder returns after its last field: the bytes it took, or the
  // failure of a read past the end.
  [[nodiscard]] common::Result<size_t> Consumed() const {
    if (!ok_) return common::Fail(ErrBoxTooShort);
    return pos_;
  }

 private:
  common::ByteView buf_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Big-endian appenders.
void PutU8(common::Bytes& out, uint8_t v);
void PutU16(common::Bytes& out, uint16_t v);
void PutU24(common::Bytes& out, uint32_t v);
void PutU32(common::Bytes& out, uint32_t v);
void PutU64(common::Bytes& out, uint64_t v);
void PutBytes(common::Bytes& out, common::ByteView v);
void PutZeros(common::Bytes& out, size_t n);

class Box {
 public:
  virtual ~Box() = default;

  [[nodiscard]] virtual BoxType Type() const = 0;

  // Appends the payload (without header and children) to out. Fails when a
  // field cannot be encoded (a list longer than its count field allows, a
  // value wider than its bits); out is then to be discarded.
  [[nodiscard]] virtual common::Status MarshalPayload(common::Bytes& out) const = 0;

  // Fills the record from a payload and returns the number of bytes it took.
  // A container gets only the leading part of its payload (at most
  // `MaxContainerHeadSize` bytes) and returns where its children start; a
  // leaf box gets the whole payload, and bytes it does not take are ignored.
  // On failure the record is to be discarded.
  [[nodiscard]] virtual common::Result<size_t> UnmarshalPayload(common::ByteView payload) = 0;
};

// A box with version and flags (FullBox of ISO/IEC 14496-12 4.2).
class FullBox : public Box {
 public:
  uint8_t Version = 0;
  uint32_t Flags = 0;  // 24 bits

 protected:
  void PutFullHeader(common::Bytes& out) const;
  void ReadFullHeader(ByteReader& r);
};

// The leading part of a container's payload given to its record: enough for
// every sample entry of ISO/IEC 14496-12 and of QuickTime.
inline constexpr size_t MaxContainerHeadSize = 256;

// A box of a type that has no record: its payload is kept as it was read.
class UnknownBox final : public Box {
 public:
  explicit UnknownBox(BoxType type) : type_(type) {}
  UnknownBox(BoxType type, common::Bytes data) : Data(std::move(data)), type_(type) {}

  common::Bytes Data;

  [[nodiscard]] BoxType Type() const override { return type_; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;

 private:
  BoxType type_;
};

// A box that holds only child boxes (moov, trak, mdia, minf, stbl, ...).
class ContainerBox final : public Box {
 public:
  explicit ContainerBox(BoxType type) : type_(type) {}

  [[nodiscard]] BoxType Type() const override { return type_; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes&) const override { return common::Ok(); }
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView) override { return size_t{0}; }

 private:
  BoxType type_;
};

// The whole box: 8-byte header and payload (no children).
[[nodiscard]] common::Result<common::Bytes> MarshalBox(const Box& box);

// What the registry knows of a box type.
struct BoxKind {
  std::function<std::unique_ptr<Box>()> New;
  bool HasChildren = false;  // children follow the record's own fields
};

// Registers (or replaces) the record of a box type. Call it before reading
// or writing boxes of that type, typically once at program start; it is safe
// from any thread.
void RegisterBoxType(BoxType type, BoxKind kind);

// The kind of a registered type, or nothing.
[[nodiscard]] std::optional<BoxKind> FindBoxKind(BoxType type);

// A new record for the type: the registered one, or an UnknownBox.
[[nodiscard]] std::unique_ptr<Box> NewBox(BoxType type);

namespace detail {
// The kinds of the standard boxes (boxes.cpp), registered from the start.
void AddStandardBoxKinds(const std::function<void(BoxType, BoxKind)>& add);
}  // namespace detail

}  // namespace pelkora::mp4
