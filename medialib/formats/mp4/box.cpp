/*
 * Encodes box records to bytes, decodes payload fields and finds the record that belongs to a
 * type. The integer reads of ByteReader all go through Take, which holds the bounds check, while
 * the Put helpers append big-endian bytes to a vector. MarshalBox frames a record's payload with
 * its size and type. NewBox asks one process-wide registry, guarded by a shared mutex, for an
 * empty record.
 */
#include "medialib/formats/mp4/box.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/format.hpp"

namespace pelkora::mp4 {
namespace {

bool IsPrintableByte(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0xA9; }

struct Registry {
  std::shared_mutex mu;
  std::map<BoxType, BoxKind> kinds;

  Registry() {
    detail::AddStandardBoxKinds([this](BoxType t, BoxKind k) { kinds[t] = std::move(k); });
  }
};

Registry& TheRegistry() {
  // The language constructs this once, on first use, and makes other threads wait, so the
  // constructor can fill the map without taking the lock.
  static Registry r;
  return r;
}

}  // namespace

bool BoxType::IsPrintable() const {
  for (uint8_t c : Bytes) {
    if (!IsPrintableByte(c)) return false;
  }
  return true;
}

std::string BoxType::String() const {
  if (!IsPrintable()) return common::Sprintf("0x%02x%02x%02x%02x", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
  std::string s;
  for (uint8_t c : Bytes) {
    if (c == 0xA9) {
      // The single byte 0xA9 becomes its two-byte UTF-8 form, so the string of such a type is
      // longer than four bytes.
      s += "\xC2\xA9";  // ©
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

uint8_t ByteReader::U8() {
  auto b = Take(1);
  return b.empty() ? 0 : b[0];
}

uint16_t ByteReader::U16() {
  auto b = Take(2);
  return b.empty() ? 0 : static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t ByteReader::U24() {
  auto b = Take(3);
  return b.empty() ? 0 : (uint32_t{b[0]} << 16) | (uint32_t{b[1]} << 8) | b[2];
}

uint32_t ByteReader::U32() {
  auto b = Take(4);
  return b.empty() ? 0 : (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t ByteReader::U64() {
  // The high half needs its own statement because the operands of | have no fixed evaluation
  // order. With 4 to 7 bytes left, the high half is real and the low half 0, so the value counts
  // only while Ok holds.
  const uint64_t hi = U32();
  return (hi << 32) | U32();
}

common::ByteView ByteReader::Take(size_t n) {
  if (!Has(n)) {
    // The position stays where it was, but Has is false from now on, so even a shorter read that
    // would fit fails.
    ok_ = false;
    return {};
  }
  auto v = buf_.subspan(pos_, n);
  pos_ += n;
  return v;
}

void PutU8(common::Bytes& out, uint8_t v) { out.push_back(v); }
void PutU16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Bits 24 to 31 are dropped: 0x01020304 is written as 02 03 04.
void PutU24(common::Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
void PutU32(common::Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
void PutU64(common::Bytes& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}
void PutBytes(common::Bytes& out, common::ByteView v) { out.insert(out.end(), v.begin(), v.end()); }
void PutZeros(common::Bytes& out, size_t n) { out.insert(out.end(), n, 0); }

void FullBox::PutFullHeader(common::Bytes& out) const {
  PutU8(out, Version);
  PutU24(out, Flags);
}

void FullBox::ReadFullHeader(ByteReader& r) {
  Version = r.U8();
  Flags = r.U24();
}

common::Status UnknownBox::MarshalPayload(common::Bytes& out) const {
  PutBytes(out, Data);
  return common::Ok();
}

common::Result<size_t> UnknownBox::UnmarshalPayload(common::ByteView payload) {
  Data.assign(payload.begin(), payload.end());
  return payload.size();
}

common::Result<common::Bytes> MarshalBox(const Box& box) {
  // Eight bytes are held open for the header, whose size is known only after the payload is
  // appended. MarshalPayload must therefore append to out and leave its start alone.
  common::Bytes out(8);
  if (auto ok = box.MarshalPayload(out); !ok) return common::Fail(ok.error());
  // The header written here has only a 32-bit size field, so a larger box is refused instead of
  // having its size cut.
  if (out.size() > UINT32_MAX) return common::Fail("header size changed");
  const auto size = static_cast<uint32_t>(out.size());
  const BoxType t = box.Type();
  const uint8_t header[8] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size),
                             t.Bytes[0], t.Bytes[1], t.Bytes[2], t.Bytes[3]};
  std::copy(std::begin(header), std::end(header), out.begin());
  return out;
}

void RegisterBoxType(BoxType type, BoxKind kind) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.kinds[type] = std::move(kind);
}

std::optional<BoxKind> FindBoxKind(BoxType type) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.kinds.find(type);
  if (it == r.kinds.end()) return std::nullopt;
  // The kind is copied while the lock is held, so the caller's copy stays usable if another thread
  // replaces the entry.
  return it->second;
}

std::unique_ptr<Box> NewBox(BoxType type) {
  // A kind registered with an empty factory also falls through to UnknownBox, since calling an
  // empty std::function would throw.
  if (auto kind = FindBoxKind(type); kind && kind->New) return kind->New();
  return std::make_unique<UnknownBox>(type);
}

}  // namespace pelkora::mp4
