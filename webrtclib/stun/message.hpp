// STUN messages (RFC 8489): reading, writing, short- and long-term message
// integrity and FINGERPRINT.
//
// A message is read in place: `Parse` checks the header and the attribute
// framing and returns views into the caller's buffer, which must outlive the
// `Message`. A message is written with a `Builder`, attribute by attribute,
// integrity and fingerprint last:
//
//   auto m = stun::Parse(datagram);                         // error: drop the datagram
//   if (m && m->Is(stun::MethodBinding, stun::Class::Request) && m->VerifyIntegrity(key)) ...
//
//   stun::Builder b(stun::MethodBinding, stun::Class::SuccessResponse, m->TransactionID);
//   b.AddXorAddress(stun::AttrXorMappedAddress, from);
//   b.AddIntegrity(key);
//   b.AddFingerprint();
//   send(b.Bytes());
//
//      0                   1                   2                   3
//      0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |0 0|     STUN Message Type     |         Message Length        |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                   Magic Cookie (0x2112A442)                   |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//     |                Transaction ID (96 bits)                       |
//     +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   then attributes: type (16 bits), length (16 bits), value padded to 4 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "webrtclib/address.hpp"

namespace webrtclib::stun {

inline constexpr uint32_t MagicCookie = 0x2112A442;
inline constexpr size_t HeaderSize = 20;
// The most attributes a message may carry: STUN sets no limit, a real
// message has a dozen.
inline constexpr size_t MaxAttributes = 64;

// Methods (RFC 8489 section 18.2, RFC 8656 section 17).
inline constexpr uint16_t MethodBinding = 0x001;
inline constexpr uint16_t MethodAllocate = 0x003;
inline constexpr uint16_t MethodRefresh = 0x004;
inline constexpr uint16_t MethodSend = 0x006;
inline constexpr uint16_t MethodData = 0x007;
inline constexpr uint16_t MethodCreatePermission = 0x008;
inline constexpr uint16_t MethodChannelBind = 0x009;

enum class Class : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };

// Attributes of STUN (RFC 8489 section 18.3), ICE (RFC 8445 section 16.1)
// and TURN (RFC 8656 section 18). Types below 0x8000 are
// comprehension-required.
inline constexpr uint16_t AttrMappedAddress = 0x0001;
inline constexpr uint16_t AttrUsername = 0x0006;
inline constexpr uint16_t AttrMessageIntegrity = 0x0008;
inline constexpr uint16_t AttrErrorCode = 0x0009;
inline constexpr uint16_t AttrUnknownAttributes = 0x000A;
inline constexpr uint16_t AttrChannelNumber = 0x000C;
inline constexpr uint16_t AttrLifetime = 0x000D;
inline constexpr uint16_t AttrXorPeerAddress = 0x0012;
inline constexpr uint16_t AttrData = 0x0013;
inline constexpr uint16_t AttrRealm = 0x0014;
inline constexpr uint16_t AttrNonce = 0x0015;
inline constexpr uint16_t AttrXorRelayedAddress = 0x0016;
inline constexpr uint16_t AttrRequestedAddressFamily = 0x0017;
inline constexpr uint16_t AttrEvenPort = 0x0018;
inline constexpr uint16_t AttrRequestedTransport = 0x0019;
inline constexpr uint16_t AttrDontFragment = 0x001A;
inline constexpr uint16_t AttrMessageIntegritySHA256 = 0x001C;
inline constexpr uint16_t AttrPasswordAlgorithm = 0x001D;
inline constexpr uint16_t AttrUserhash = 0x001E;
inline constexpr uint16_t AttrXorMappedAddress = 0x0020;
inline constexpr uint16_t AttrReservationToken = 0x0022;
inline constexpr uint16_t AttrPriority = 0x0024;
inline constexpr uint16_t AttrUseCandidate = 0x0025;
inline constexpr uint16_t AttrPasswordAlgorithms = 0x8002;
inline constexpr uint16_t AttrAlternateDomain = 0x8003;
inline constexpr uint16_t AttrSoftware = 0x8022;
inline constexpr uint16_t AttrAlternateServer = 0x8023;
inline constexpr uint16_t AttrFingerprint = 0x8028;
inline constexpr uint16_t AttrICEControlled = 0x8029;
inline constexpr uint16_t AttrICEControlling = 0x802A;

// Error codes used by the stack.
inline constexpr int CodeTryAlternate = 300;
inline constexpr int CodeBadRequest = 400;
inline constexpr int CodeUnauthorized = 401;
inline constexpr int CodeForbidden = 403;
inline constexpr int CodeUnknownAttribute = 420;
inline constexpr int CodeAllocationMismatch = 437;
inline constexpr int CodeStaleNonce = 438;
inline constexpr int CodeRoleConflict = 487;
inline constexpr int CodeServerError = 500;

using TransactionID = std::array<uint8_t, 12>;

// A fresh transaction identifier from the secure random source.
[[nodiscard]] TransactionID NewTransactionID();

// Whether a datagram or a frame looks like a STUN message: at least a
// header, the two top bits zero, the magic cookie, and a length that is a
// multiple of 4 and covers exactly the rest of the bytes. The cheap test
// that tells STUN from DTLS, RTP and TURN channel data (RFC 7983).
[[nodiscard]] bool IsMessage(common::ByteView b) noexcept;

struct Attribute {
  uint16_t Type = 0;
  common::ByteView Value;
  size_t Offset = 0;  // of the attribute's header in the message
};

struct ErrorCode {
  int Code = 0;  // 300 to 699
  std::string Reason;
};

class Message {
 public:
  uint16_t Method = 0;
  stun::Class Class = Class::Request;
  stun::TransactionID TransactionID{};
  // In message order; attributes that follow MESSAGE-INTEGRITY (other than
  // FINGERPRINT and MESSAGE-INTEGRITY-SHA256) are left out, as receivers
  // must ignore them.
  std::vector<Attribute> Attributes;
  // The bytes the message was read from.
  common::ByteView Raw;

  [[nodiscard]] bool Is(uint16_t method, stun::Class c) const noexcept { return Method == method && Class == c; }
  // The value of the first attribute of that type.
  [[nodiscard]] std::optional<common::ByteView> Get(uint16_t type) const noexcept;
  [[nodiscard]] bool Has(uint16_t type) const noexcept { return Get(type).has_value(); }

  // Typed reads of an attribute; nothing when it is absent or malformed.
  [[nodiscard]] std::optional<std::string_view> GetString(uint16_t type) const noexcept;
  [[nodiscard]] std::optional<uint32_t> GetU32(uint16_t type) const noexcept;
  [[nodiscard]] std::optional<uint64_t> GetU64(uint16_t type) const noexcept;
  [[nodiscard]] std::optional<Address> GetXorAddress(uint16_t type) const noexcept;
  [[nodiscard]] std::optional<Address> GetAddress(uint16_t type) const noexcept;
  [[nodiscard]] std::optional<stun::ErrorCode> GetErrorCode() const;

  // Checks MESSAGE-INTEGRITY (HMAC-SHA1) with the key: the password for
  // short-term credentials, LongTermKey for long-term ones. False when the
  // message has none.
  [[nodiscard]] bool VerifyIntegrity(common::ByteView key) const;
  // Whether the message ends with a FINGERPRINT, and whether it is right.
  [[nodiscard]] bool HasFingerprint() const noexcept { return fingerprint_offset_ != 0; }
  [[nodiscard]] bool VerifyFingerprint() const noexcept;

  // The comprehension-required attribute types (below 0x8000) of the
  // message that are not in `known`, each once: the content of a 420 answer
  // (RFC 8489 section 6.3).
  [[nodiscard]] std::vector<uint16_t> UnknownRequired(std::span<const uint16_t> known) const;

 private:
  friend common::Result<Message> Parse(common::ByteView b);
  size_t integrity_offset_ = 0;    // 0: none
  size_t fingerprint_offset_ = 0;  // 0: none
};

// Reads a message that fills `b` exactly (a datagram, or a frame cut from a
// stream). Fails with "not a STUN message" (no header, or top bits, cookie or
// length wrong), "STUN attribute %d exceeds the message", "STUN attribute
// after FINGERPRINT", "too many STUN attributes", or "invalid
// MESSAGE-INTEGRITY" / "invalid FINGERPRINT" for one of the wrong length.
[[nodiscard]] common::Result<Message> Parse(common::ByteView b);

// The key of long-term credentials (RFC 8489 section 9.2.2, MD5):
// MD5(username ":" realm ":" password).
[[nodiscard]] common::Bytes LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

// The CRC-32 of ISO HDLC (the one of zlib and Ethernet), as FINGERPRINT uses it.
[[nodiscard]] uint32_t CRC32(common::ByteView b) noexcept;

// Writes one message. Attributes are added in order; AddIntegrity and then
// AddFingerprint come last.
class Builder {
 public:
  Builder(uint16_t method, stun::Class c, const TransactionID& id);

  Builder& Add(uint16_t type, common::ByteView value);
  Builder& AddString(uint16_t type, std::string_view value) { return Add(type, common::AsBytes(value)); }
  Builder& AddU32(uint16_t type, uint32_t value);
  Builder& AddU64(uint16_t type, uint64_t value);
  Builder& AddFlag(uint16_t type) { return Add(type, {}); }
  Builder& AddXorAddress(uint16_t type, const Address& a);
  Builder& AddAddress(uint16_t type, const Address& a);
  Builder& AddErrorCode(int code, std::string_view reason);
  Builder& AddUnknownAttributes(std::span<const uint16_t> types);
  // MESSAGE-INTEGRITY over what was written so far.
  Builder& AddIntegrity(common::ByteView key);
  Builder& AddFingerprint();

  [[nodiscard]] const common::Bytes& Bytes() const noexcept { return buf_; }
  [[nodiscard]] common::Bytes Take() noexcept { return std::move(buf_); }

 private:
  void SetLength(size_t body);
  uint8_t* Reserve(uint16_t type, size_t length);

  common::Bytes buf_;
  TransactionID id_;
};

// The message type field of a method and class, and back.
[[nodiscard]] uint16_t MessageType(uint16_t method, stun::Class c) noexcept;

}  // namespace webrtclib::stun
