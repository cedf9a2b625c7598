// The bytes of HTTP/3 (RFC 9114) and of WebTransport over HTTP/3 that this
// layer writes and parses itself: variable-length integers, frame headers,
// SETTINGS, the prefixes of streams, and the capsules of a session's
// CONNECT stream (RFC 9297).
//
//   common::Bytes b;
//   AppendVarint(b, frame::kSettings);
//   auto s = ParseSettings(payload);       // H3_SETTINGS_ERROR on duplicates
//   auto c = ParseCapsule(bytes, kMaxCapsule);
//
// Parsers take a buffer, check every length against it, and say how much
// they used or that more is needed; none allocates beyond its cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::httpp3 {

// The largest value of a variable-length integer (RFC 9000 16).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// The encoded size of `v` (1, 2, 4 or 8); `v` must not exceed kMaxVarint.
[[nodiscard]] size_t VarintSize(uint64_t v);
// Writes `v` at `p` (VarintSize(v) bytes) and returns the end.
uint8_t* PutVarint(uint8_t* p, uint64_t v);
void AppendVarint(common::Bytes& out, uint64_t v);

struct Varint {
  uint64_t Value = 0;
  size_t Size = 0;  // bytes used
};
// The integer at the start of `in`; none when `in` ends inside it.
[[nodiscard]] std::optional<Varint> ReadVarint(common::ByteView in);
// The size announced by a first byte.
[[nodiscard]] inline size_t VarintSizeOf(uint8_t first) { return size_t{1} << (first >> 6); }

// Frame types (RFC 9114 7.2; WebTransport's stream signal).
namespace frame {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kCancelPush = 0x03;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kPushPromise = 0x05;
inline constexpr uint64_t kGoaway = 0x07;
inline constexpr uint64_t kMaxPushID = 0x0d;
// The first bytes of a WebTransport bidirectional stream, in place of a
// frame: the type, then the session id.
inline constexpr uint64_t kWebTransportStream = 0x41;
// Types of HTTP/2 that HTTP/3 forbids (RFC 9114 7.2.8).
[[nodiscard]] bool IsReservedHTTP2(uint64_t type);
}  // namespace frame

// Types of unidirectional streams (RFC 9114 6.2, RFC 9204 4.2).
namespace stream_type {
inline constexpr uint64_t kControl = 0x00;
inline constexpr uint64_t kPush = 0x01;
inline constexpr uint64_t kQPACKEncoder = 0x02;
inline constexpr uint64_t kQPACKDecoder = 0x03;
inline constexpr uint64_t kWebTransport = 0x54;
}  // namespace stream_type

// Settings identifiers.
namespace setting {
inline constexpr uint64_t kQPACKMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQPACKBlockedStreams = 0x07;
inline constexpr uint64_t kEnableConnectProtocol = 0x08;  // RFC 9220
inline constexpr uint64_t kH3Datagram = 0x33;             // RFC 9297
// WebTransport over HTTP/3, as browsers announce and look for it.
inline constexpr uint64_t kEnableWebTransport = 0x2b603742;
inline constexpr uint64_t kWebTransportFlowControl = 0x2c7cf000;
inline constexpr uint64_t kWebTransportMaxSessions = 0x14e9cd29;
}  // namespace setting

// Error codes (RFC 9114 8.1, RFC 9204 6, WebTransport).
namespace h3error {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocol = 0x101;
inline constexpr uint64_t kInternal = 0x102;
inline constexpr uint64_t kStreamCreation = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrame = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kID = 0x108;
inline constexpr uint64_t kSettings = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
inline constexpr uint64_t kMessage = 0x10e;
inline constexpr uint64_t kConnect = 0x10f;
inline constexpr uint64_t kQPACKDecompressionFailed = 0x200;
// The session of a stream has ended.
inline constexpr uint64_t kWebTransportSessionGone = 0x170d7b68;
// A stream of a session that does not exist (and is not about to).
inline constexpr uint64_t kWebTransportBufferedStreamRejected = 0x3994bd84;
}  // namespace h3error

// A fault of the peer: the code it is answered with, and whether it ends
// the connection (CONNECTION_CLOSE) or only the stream (RESET_STREAM and
// STOP_SENDING) (RFC 9114 8).
struct ProtocolError {
  uint64_t Code = h3error::kGeneralProtocol;
  bool Connection = true;
  std::string Message;
};
template <typename T>
using Checked = tl::expected<T, ProtocolError>;
inline tl::unexpected<ProtocolError> ConnectionError(uint64_t code, std::string message) {
  return tl::unexpected<ProtocolError>(ProtocolError{code, true, std::move(message)});
}
inline tl::unexpected<ProtocolError> StreamError(uint64_t code, std::string message) {
  return tl::unexpected<ProtocolError>(ProtocolError{code, false, std::move(message)});
}

// A frame's type and payload length, and the size of that header.
struct FrameHeader {
  uint64_t Type = 0;
  uint64_t Length = 0;
  size_t Size = 0;
};
// None when `in` ends inside the header.
[[nodiscard]] std::optional<FrameHeader> ReadFrameHeader(common::ByteView in);
// The header of a frame of `type` and `length`.
void AppendFrameHeader(common::Bytes& out, uint64_t type, uint64_t length);

using Settings = std::vector<std::pair<uint64_t, uint64_t>>;
// The payload of a SETTINGS frame.
[[nodiscard]] common::Bytes EncodeSettings(const Settings& settings);
// Fails with a connection error H3_SETTINGS_ERROR for an identifier given
// twice or one of HTTP/2's (RFC 9114 7.2.4.1), H3_FRAME_ERROR for a
// truncated payload.
[[nodiscard]] Checked<Settings> ParseSettings(common::ByteView payload);
// The value of `id`, if the peer gave it.
[[nodiscard]] std::optional<uint64_t> SettingValue(const Settings& settings, uint64_t id);

// Capsules of a WebTransport session's CONNECT stream (RFC 9297 3.2),
// carried in DATA frames.
namespace capsule {
inline constexpr uint64_t kCloseSession = 0x2843;
inline constexpr uint64_t kDrainSession = 0x78ae;
}  // namespace capsule

// The most bytes of a close reason (the rest is cut at a character's end).
inline constexpr size_t kMaxCloseReason = 1024;

struct Capsule {
  uint64_t Type = 0;
  // The payload; empty for a capsule whose payload was skipped.
  common::Bytes Payload;
};
// Splits the bytes of a CONNECT stream's body into capsules, as they come.
class CapsuleReader {
 public:
  explicit CapsuleReader(size_t max_payload) : max_payload_(max_payload) {}
  // Takes the next bytes of the stream; returns the capsules they completed.
  // A capsule whose payload exceeds the cap comes back with an empty
  // payload (its bytes were dropped as they came).
  [[nodiscard]] std::vector<Capsule> Feed(common::ByteView in);

 private:
  size_t max_payload_;
  common::Bytes head_;  // the bytes of an incomplete capsule header
  std::optional<uint64_t> type_;
  uint64_t left_ = 0;  // payload bytes still to come
  bool skipping_ = false;
  common::Bytes payload_;
};

// CLOSE_WEBTRANSPORT_SESSION: a 32-bit code and a UTF-8 reason.
[[nodiscard]] common::Bytes EncodeCloseSession(uint32_t code, std::string_view reason);
struct CloseSession {
  uint32_t Code = 0;
  std::string Reason;
};
// Fails when the payload is shorter than the code or the reason too long.
[[nodiscard]] common::Result<CloseSession> ParseCloseSession(common::ByteView payload);

}  // namespace velm::protocols::httpp3
