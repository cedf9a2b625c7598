/*
 * Implements both directions of the STUN wire format. Reading enters at Parse, which lets
 * IsMessage vet the header, walks the attributes once and records the offsets of the integrity and
 * fingerprint attributes; the getters and verifiers then work from those stored views and offsets.
 * Writing goes through Builder, whose Add methods all end up in Reserve, which appends a zeroed
 * slot and keeps the header's length current. The MAC and the CRC cover a header length that
 * already counts the attribute being computed, so the arithmetic of the writing and the verifying
 * side must change together.
 */
#include "webrtclib/stun/message.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "common/big_endian.hpp"
#include "common/format.hpp"
#include "common/random.hpp"

namespace webrtclib::stun {
namespace {

// Size of the value alone; with its 4-byte attribute header it takes 24 bytes in the message.
constexpr size_t kIntegritySize = 20;  // HMAC-SHA1
constexpr size_t kFingerprintSize = 4;
// Applied to the CRC both by AddFingerprint and by VerifyFingerprint; CRC32 itself returns the
// plain checksum.
constexpr uint32_t kFingerprintXor = 0x5354554e;  // "STUN"

using common::bigendian::Get16;
using common::bigendian::Get32;
using common::bigendian::Put16;
using common::bigendian::Put32;

// Rounds up to a multiple of 4: 11 gives 12, while 12 and 0 stay as they are.
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

// Entry i is the CRC remainder of the single byte i, worked out bit by bit from the lowest bit up.
// That order matches the right shifts in CRC32; the two must use the same direction.
constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCRCTable = MakeCRCTable();

// HMAC-SHA1 of `a` followed by `b`. Integrity covers a header whose length
// field differs from the message's, hence two parts.
// Nothing when OpenSSL fails (out of memory).
std::optional<std::array<uint8_t, kIntegritySize>> HMACSHA1(common::ByteView key, common::ByteView a,
                                                            common::ByteView b) {
  // Fetched once: the fetch is the costly part of a MAC, and the algorithm
  // object may be shared by threads.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::array<uint8_t, kIntegritySize> out{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // A mutable array because the OpenSSL parameter constructor takes a non-const pointer. The size
  // 0 passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  size_t len = 0;
  // The && chain stops at the first failing step, so a null context is never handed to
  // EVP_MAC_init.
  const bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, a.data(), a.size()) == 1 && EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  // Runs on success and failure alike; freeing a null context does nothing.
  EVP_MAC_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Decodes the (X)OR'd address attribute value.
std::optional<Address> DecodeAddress(common::ByteView v, const TransactionID* xor_id) {
  // Byte 0 is skipped, byte 1 is the family, bytes 2 and 3 the port. Fewer than 4 bytes cannot
  // hold these fields.
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = Get16(v.data() + 2);
  // The port is masked with the upper half of the cookie: 0xA147 ^ 0x2112 = 0x8055, port 32853.
  if (xor_id != nullptr) port ^= static_cast<uint16_t>(MagicCookie >> 16);
  // Family and size must agree: 4 bytes of fields plus a 4-byte address here, plus 16 bytes for
  // the other family. Any other pairing yields nothing.
  if (family == 0x01 && v.size() == 8) {
    uint8_t ip[4];
    std::memcpy(ip, v.data() + 4, 4);
    if (xor_id != nullptr) {
      uint8_t cookie[4];
      Put32(cookie, MagicCookie);
      for (int i = 0; i < 4; ++i) ip[i] ^= cookie[i];
    }
    return Address::FromBytes({ip, 4}, port);
  }
  if (family == 0x02 && v.size() == 20) {
    uint8_t ip[16];
    std::memcpy(ip, v.data() + 4, 16);
    if (xor_id != nullptr) {
      // An IPv6 address is longer than the cookie, so the mask goes on with the 12 bytes of the
      // transaction ID. Decoding therefore needs the ID of the same message.
      uint8_t mask[16];
      Put32(mask, MagicCookie);
      std::memcpy(mask + 4, xor_id->data(), 12);
      for (int i = 0; i < 16; ++i) ip[i] ^= mask[i];
    }
    return Address::FromBytes({ip, 16}, port);
  }
  return std::nullopt;
}

}  // namespace

TransactionID NewTransactionID() {
  TransactionID id;
  common::RandomBytes(id);
  return id;
}

// The class bits sit in between the method bits. Method bits 0-3 stay, 4-6 move up by one and 7-11
// by two, which frees bits 4 and 8 for the class. Method 0x001 with class 3 gives 0x001 | 0x100 |
// 0x010 = 0x0111. Method bits above the twelfth are dropped, so the two top bits of the result
// stay zero.
uint16_t MessageType(uint16_t method, stun::Class c) noexcept {
  const auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>(((method & 0x0F80) << 2) | ((method & 0x0070) << 1) | (method & 0x000F) |
                               ((cls & 2) << 7) | ((cls & 1) << 4));
}

bool IsMessage(common::ByteView b) noexcept {
  // The size test comes first because the reads below reach up to byte 7.
  if (b.size() < HeaderSize || (b[0] & 0xC0) != 0) return false;
  const uint16_t length = Get16(b.data() + 2);
  // The sum is made in size_t so that a length near 65535 cannot wrap. Equality also turns away
  // trailing bytes.
  return (length & 3) == 0 && size_t{length} + HeaderSize == b.size() && Get32(b.data() + 4) == MagicCookie;
}

// Starts from all ones and inverts at the end. Each byte is folded into the low 8 bits, which pick
// the table entry.
uint32_t CRC32(common::ByteView b) noexcept {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCRCTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

common::Result<Message> Parse(common::ByteView b) {
  if (!IsMessage(b)) return common::Fail("not a STUN message");
  Message m;
  m.Raw = b;
  const uint16_t type = Get16(b.data());
  // Undoes MessageType: 0x0111 gives method 0x001 here and class 2 | 1 = 3 below.
  m.Method = static_cast<uint16_t>(((type >> 2) & 0x0F80) | ((type >> 1) & 0x0070) | (type & 0x000F));
  m.Class = static_cast<stun::Class>(((type >> 7) & 2) | ((type >> 4) & 1));
  std::memcpy(m.TransactionID.data(), b.data() + 8, 12);
  size_t pos = HeaderSize;
  while (pos < b.size()) {
    if (b.size() - pos < 4) return common::Fail("STUN attribute header exceeds the message");
    const uint16_t at = Get16(b.data() + pos);
    const size_t len = Get16(b.data() + pos + 2);
    // Written as a subtraction from what is left, which cannot underflow after the check above.
    // The padding must lie inside the message too, so the step at the end of the loop never passes
    // its end.
    if (Padded(len) > b.size() - pos - 4)
      return common::Fail(common::Errorf("STUN attribute %d exceeds the message", at));
    // Tested before the type is looked at, so a second FINGERPRINT is refused like any other
    // follower.
    if (m.fingerprint_offset_ != 0) return common::Fail("STUN attribute after FINGERPRINT");
    const common::ByteView value = b.subspan(pos + 4, len);
    if (at == AttrFingerprint) {
      if (len != kFingerprintSize) return common::Fail("invalid FINGERPRINT");
      // Attributes start at offset 20 at the earliest, which leaves 0 free to mean "none".
      m.fingerprint_offset_ = pos;
    } else if (at == AttrMessageIntegrity) {
      if (len != kIntegritySize) return common::Fail("invalid MESSAGE-INTEGRITY");
      // The first MESSAGE-INTEGRITY wins. A later one still has its length checked, but is then
      // ignored because its position differs.
      if (m.integrity_offset_ == 0) m.integrity_offset_ = pos;
    }
    // After MESSAGE-INTEGRITY only its SHA-256 sibling and FINGERPRINT count.
    const bool ignored = m.integrity_offset_ != 0 && m.integrity_offset_ != pos && at != AttrFingerprint &&
                         at != AttrMessageIntegritySHA256;
    // Ignored attributes have passed the framing checks above, but they do not count towards
    // MaxAttributes.
    if (!ignored) {
      if (m.Attributes.size() == MaxAttributes) return common::Fail("too many STUN attributes");
      // The stored value is a view without the padding.
      m.Attributes.push_back({at, value, pos});
    }
    pos += 4 + Padded(len);
  }
  return m;
}

std::optional<common::ByteView> Message::Get(uint16_t type) const noexcept {
  for (const auto& a : Attributes) {
    if (a.Type == type) return a.Value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Message::GetString(uint16_t type) const noexcept {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return common::AsString(*v);
}

std::optional<uint32_t> Message::GetU32(uint16_t type) const noexcept {
  auto v = Get(type);
  // A value of another length is treated like an absent one, so callers cannot tell the two apart.
  if (!v || v->size() != 4) return std::nullopt;
  return Get32(v->data());
}

std::optional<uint64_t> Message::GetU64(uint16_t type) const noexcept {
  auto v = Get(type);
  if (!v || v->size() != 8) return std::nullopt;
  return (uint64_t{Get32(v->data())} << 32) | Get32(v->data() + 4);
}

std::optional<Address> Message::GetXorAddress(uint16_t type) const noexcept {
  auto v = Get(type);
  if (!v) return std::nullopt;
  // A non-null ID is what switches the unmasking on in DecodeAddress; GetAddress passes null for
  // the plain form.
  return DecodeAddress(*v, &TransactionID);
}

std::optional<Address> Message::GetAddress(uint16_t type) const noexcept {
  auto v = Get(type);
  if (!v) return std::nullopt;
  return DecodeAddress(*v, nullptr);
}

std::optional<ErrorCode> Message::GetErrorCode() const {
  auto v = Get(AttrErrorCode);
  if (!v || v->size() < 4) return std::nullopt;
  // The hundreds digit and the remainder travel in separate bytes: 4 and 38 make 438. The reason
  // text is copied into a string, so the result does not depend on the message buffer.
  const int cls = (*v)[2] & 0x07;
  const int number = (*v)[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, std::string(common::AsString(v->subspan(4)))};
}

bool Message::VerifyIntegrity(common::ByteView key) const {
  if (integrity_offset_ == 0) return false;
  // The header's length covers the message up to and including
  // MESSAGE-INTEGRITY (RFC 8489 section 14.5).
  uint8_t header[HeaderSize];
  // Works on a copy, since Raw is only a view and the length has to be replaced.
  std::memcpy(header, Raw.data(), HeaderSize);
  // With MESSAGE-INTEGRITY at offset 48 this is 48 + 4 + 20 - 20 = 52, even if a FINGERPRINT
  // behind it makes the length in Raw 60.
  Put16(header + 2, static_cast<uint16_t>(integrity_offset_ + 4 + kIntegritySize - HeaderSize));
  const auto mac = HMACSHA1(key, {header, HeaderSize}, Raw.subspan(HeaderSize, integrity_offset_ - HeaderSize));
  // Constant time: the comparison must not tell how much of a forged MAC was right.
  return mac && CRYPTO_memcmp(mac->data(), Raw.data() + integrity_offset_ + 4, kIntegritySize) == 0;
}

bool Message::VerifyFingerprint() const noexcept {
  if (fingerprint_offset_ == 0) return false;
  // The header's length already covers FINGERPRINT, the last attribute.
  const uint32_t expected = CRC32(Raw.first(fingerprint_offset_)) ^ kFingerprintXor;
  return Get32(Raw.data() + fingerprint_offset_ + 4) == expected;
}

std::vector<uint16_t> Message::UnknownRequired(std::span<const uint16_t> known) const {
  std::vector<uint16_t> out;
  for (const auto& a : Attributes) {
    // Optional types and known ones are passed over; the search in `out` below keeps the order of
    // first appearance.
    if (a.Type >= 0x8000 || std::find(known.begin(), known.end(), a.Type) != known.end()) continue;
    if (std::find(out.begin(), out.end(), a.Type) == out.end()) out.push_back(a.Type);
  }
  return out;
}

common::Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  common::Bytes key(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &len, EVP_md5(), nullptr);
  return key;
}

// Leaves a complete message without attributes, its length field zero. The ID is also kept in id_,
// because AddXorAddress needs it for the mask.
Builder::Builder(uint16_t method, stun::Class c, const TransactionID& id) : id_(id) {
  buf_.reserve(128);
  buf_.resize(HeaderSize);
  Put16(buf_.data(), MessageType(method, c));
  Put32(buf_.data() + 4, MagicCookie);
  std::memcpy(buf_.data() + 8, id.data(), id.size());
}

void Builder::SetLength(size_t body) { Put16(buf_.data() + 2, static_cast<uint16_t>(body)); }

// Appends an attribute header and a zeroed value, and returns where the value starts. The
// attribute's length is the unpadded one while the header's length includes padding: 11 bytes are
// recorded as 11 but grow the message by 16. The pointer holds only until the next call that grows
// buf_.
uint8_t* Builder::Reserve(uint16_t type, size_t length) {
  const size_t pos = buf_.size();
  buf_.resize(pos + 4 + Padded(length), 0);
  Put16(buf_.data() + pos, type);
  Put16(buf_.data() + pos + 2, static_cast<uint16_t>(length));
  SetLength(buf_.size() - HeaderSize);
  return buf_.data() + pos + 4;
}

Builder& Builder::Add(uint16_t type, common::ByteView value) {
  uint8_t* p = Reserve(type, value.size());
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t value) {
  Put32(Reserve(type, 4), value);
  return *this;
}

Builder& Builder::AddU64(uint16_t type, uint64_t value) {
  uint8_t* p = Reserve(type, 8);
  Put32(p, static_cast<uint32_t>(value >> 32));
  Put32(p + 4, static_cast<uint32_t>(value));
  return *this;
}

Builder& Builder::AddAddress(uint16_t type, const Address& a) {
  const auto ip = a.IPBytes();
  uint8_t* p = Reserve(type, 4 + ip.size());
  // Byte 0 keeps the zero that Reserve put there.
  p[1] = a.IsV4() ? 0x01 : 0x02;
  Put16(p + 2, a.Port);
  std::memcpy(p + 4, ip.data(), ip.size());
  return *this;
}

Builder& Builder::AddXorAddress(uint16_t type, const Address& a) {
  const auto ip = a.IPBytes();
  uint8_t* p = Reserve(type, 4 + ip.size());
  p[1] = a.IsV4() ? 0x01 : 0x02;
  Put16(p + 2, static_cast<uint16_t>(a.Port ^ (MagicCookie >> 16)));
  uint8_t mask[16];
  Put32(mask, MagicCookie);
  std::memcpy(mask + 4, id_.data(), 12);
  // For IPv4 the loop ends after the 4 cookie bytes; the transaction ID part of the mask matters
  // only for IPv6.
  for (size_t i = 0; i < ip.size(); ++i) p[4 + i] = ip[i] ^ mask[i];
  return *this;
}

Builder& Builder::AddErrorCode(int code, std::string_view reason) {
  uint8_t* p = Reserve(AttrErrorCode, 4 + reason.size());
  p[2] = static_cast<uint8_t>(code / 100);
  p[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(p + 4, reason.data(), reason.size());
  return *this;
}

Builder& Builder::AddUnknownAttributes(std::span<const uint16_t> types) {
  // An odd number of types leaves two padding bytes: three types record a length of 6 and occupy
  // 8.
  uint8_t* p = Reserve(AttrUnknownAttributes, 2 * types.size());
  for (size_t i = 0; i < types.size(); ++i) Put16(p + 2 * i, types[i]);
  return *this;
}

Builder& Builder::AddIntegrity(common::ByteView key) {
  // The length field counts the integrity attribute while it is computed.
  const size_t pos = buf_.size();
  // Must precede the MAC, which reads the header from buf_. Add then arrives at the same length,
  // so the bytes that were signed stay unchanged.
  SetLength(pos + 4 + kIntegritySize - HeaderSize);
  const auto mac = HMACSHA1(key, common::ByteView(buf_), {});
  return Add(AttrMessageIntegrity, mac.value_or(std::array<uint8_t, kIntegritySize>{}));
}

Builder& Builder::AddFingerprint() {
  const size_t pos = buf_.size();
  // Same order as in AddIntegrity: at offset 72 the length becomes 72 + 8 - 20 = 60 before the CRC
  // is taken. Anything added afterwards changes the length and makes Parse refuse the message.
  SetLength(pos + 4 + kFingerprintSize - HeaderSize);
  const uint32_t crc = CRC32(common::ByteView(buf_)) ^ kFingerprintXor;
  return AddU32(AttrFingerprint, crc);
}

}  // namespace webrtclib::stun
