// The control messages of Media over QUIC Transport that this system sends
// and understands (drafts 16 to 19 encode them alike), and their framing:
//
//   type (varint) | payload length (16 bits, big-endian) | payload
//
//   0x03 SUBSCRIBE      Subscribe      0x1D PUBLISH        Publish
//   0x04 SUBSCRIBE_OK   SubscribeOk    0x1E PUBLISH_OK     PublishOk
//   0x05 REQUEST_ERROR  RequestError   0x20 CLIENT_SETUP   ClientSetup
//   0x07 REQUEST_OK     RequestOk      0x21 SERVER_SETUP   ServerSetup
//                                      0x2F00 SETUP        Setup (AF 00 on the wire)
//
// Each record writes itself whole, in two steps (MarshalSize, then MarshalTo
// into a buffer of that size) or at once (Marshal). A payload holds at most
// 65,535 bytes: a record whose fields make more is refused ("control
// message payload too large: %d") rather than framed with a truncated
// length. `Unmarshal` of a record reads a payload alone; the errors of the
// namespace, parameters and properties come through unchanged, so an unknown
// parameter fails the whole message.
//
// `Parser` takes one framed message off a stream that arrives in pieces, and
// `Read` takes one off a BufferedReader (see moq/wire/wire.hpp for how a
// stream's end is reported). A message of an unknown type fails with
// "unknown message type: 0x%x" once its payload is consumed. Callers tell
// the kind of a message by its alternative and treat an unexpected one as
// their own failure:
//
//   auto m = controlmessage::Read(br);
//   if (!m) return m.error();
//   if (const auto* s = std::get_if<controlmessage::Subscribe>(&*m)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/protocols/moq/namespace/namespace.hpp"
#include "internal/protocols/moq/parameter/parameter.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/varint/varint.hpp"
#include "internal/protocols/moq/wire/wire.hpp"

namespace velm::protocols::moq::controlmessage {

// The largest payload the 16-bit length can announce.
inline constexpr size_t MaxPayloadSize = 65535;

namespace detail {

// Framing of a record that has PayloadSize() and MarshalPayload(Cursor&).
template <typename Self>
struct Framed {
  // The framed size, or the refusal of a payload above MaxPayloadSize.
  [[nodiscard]] common::Result<size_t> MarshalSize() const;
  // buf holds the MarshalSize() bytes of a record that MarshalSize
  // accepted; returns the count written.
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept;
  // The framed message in a new buffer of its exact size.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const Framed&, const Framed&) = default;
};

}  // namespace detail

// The three setup messages share their fields and payload: a run of setup
// options (type delta, then for an odd type a length and bytes, for an even
// type a varint), of which option 1 is Path and option 5 Authority.
struct SetupFields {
  std::string Path;
  std::string Authority;

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  // "not enough bytes for setup option" when an option is longer than the
  // bytes left; other options are dropped, a repeated one overrides.
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const SetupFields&, const SetupFields&) = default;
};

struct Setup : SetupFields, detail::Framed<Setup> {
  static constexpr uint64_t Type = 0x2F00;

  friend bool operator==(const Setup&, const Setup&) = default;
};
struct ClientSetup : SetupFields, detail::Framed<ClientSetup> {
  static constexpr uint64_t Type = 0x20;

  friend bool operator==(const ClientSetup&, const ClientSetup&) = default;
};
struct ServerSetup : SetupFields, detail::Framed<ServerSetup> {
  static constexpr uint64_t Type = 0x21;

  friend bool operator==(const ServerSetup&, const ServerSetup&) = default;
};

struct Subscribe : detail::Framed<Subscribe> {
  static constexpr uint64_t Type = 0x03;

  uint64_t RequestID = 0;
  namespace_::Namespace Namespace;
  std::string TrackName;
  parameter::Parameters Parameters;

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  // Bytes after the parameters are ignored.
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

struct SubscribeOk : detail::Framed<SubscribeOk> {
  static constexpr uint64_t Type = 0x04;

  uint64_t TrackAlias = 0;
  parameter::Parameters Parameters;
  property::Properties TrackProperties;  // the rest of the payload

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const SubscribeOk&, const SubscribeOk&) = default;
};

struct Publish : detail::Framed<Publish> {
  static constexpr uint64_t Type = 0x1D;

  uint64_t RequestID = 0;
  namespace_::Namespace Namespace;
  std::string TrackName;
  uint64_t TrackAlias = 0;
  parameter::Parameters Parameters;
  property::Properties TrackProperties;  // the rest of the payload

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const Publish&, const Publish&) = default;
};

// PUBLISH_OK and REQUEST_OK: the same payload under two types.
struct RequestOkFields {
  parameter::Parameters Parameters;
  property::Properties TrackProperties;  // the rest of the payload

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const RequestOkFields&, const RequestOkFields&) = default;
};

struct PublishOk : RequestOkFields, detail::Framed<PublishOk> {
  static constexpr uint64_t Type = 0x1E;

  friend bool operator==(const PublishOk&, const PublishOk&) = default;
};
struct RequestOk : RequestOkFields, detail::Framed<RequestOk> {
  static constexpr uint64_t Type = 0x07;

  friend bool operator==(const RequestOk&, const RequestOk&) = default;
};

// Why a request failed. The server session sends these.
using RequestErrorCode = uint64_t;
inline constexpr RequestErrorCode RequestErrorCodeUnauthorized = 1;
inline constexpr RequestErrorCode RequestErrorCodeSubscribeFailed = 3;
inline constexpr RequestErrorCode RequestErrorCodeDoesNotExist = 16;
inline constexpr RequestErrorCode RequestErrorCodePublishFailed = 32;

struct RequestError : detail::Framed<RequestError> {
  static constexpr uint64_t Type = 0x05;

  RequestErrorCode Code = 0;
  // A text for people. The retry interval between code and reason is
  // written as 0 and dropped when read.
  std::string Reason;

  [[nodiscard]] size_t PayloadSize() const noexcept;
  void MarshalPayload(wire::Cursor& c) const noexcept;
  // Bytes after the reason are ignored; "not enough bytes" when the reason
  // is longer than the bytes left.
  [[nodiscard]] common::Status Unmarshal(common::ByteView payload);

  friend bool operator==(const RequestError&, const RequestError&) = default;
};

using Message =
    std::variant<Subscribe, SubscribeOk, RequestError, RequestOk, Publish, PublishOk, ClientSetup, ServerSetup, Setup>;

// The type number of a message.
[[nodiscard]] uint64_t TypeOf(const Message& m) noexcept;

// The framed message in a new buffer of its exact size, or the refusal of
// an oversized payload.
[[nodiscard]] common::Result<common::Bytes> Marshal(const Message& m);

// The record of a payload of the given type: "unknown message type: 0x%x",
// or the record's error.
[[nodiscard]] common::Result<Message> Unmarshal(uint64_t type, common::ByteView payload);

// One framed message from bytes that arrive in pieces (see wire.hpp). The
// payload is gathered as it arrives (at most 65,535 bytes), and not at all
// when it is at hand whole.
class Parser {
 public:
  // True once a message is complete (Take gives it); false when more bytes
  // are needed, having consumed all it could; or the message's error, its
  // bytes consumed.
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used);
  [[nodiscard]] common::Error SourceError(common::Error e) const;
  // The complete message; the parser starts over for the next one.
  [[nodiscard]] Message Take();

 private:
  enum class Stage { Type, Length, Payload, Done };
  Stage stage_ = Stage::Type;
  varint::Parser type_;
  uint8_t length_[2] = {0, 0};
  uint8_t length_got_ = 0;
  wire::BlockParser payload_;
  Message msg_;
};

// Takes exactly one framed message off the stream: the parser's errors, or
// the stream's (ErrEOF at a boundary, ErrUnexpectedEOF inside a field).
[[nodiscard]] common::Result<Message> Read(common::BufferedReader& br);

template <typename Self>
common::Result<size_t> detail::Framed<Self>::MarshalSize() const {
  const size_t payload = static_cast<const Self&>(*this).PayloadSize();
  if (payload > MaxPayloadSize) {
    return common::Fail(common::Error("control message payload too large: " + std::to_string(payload)));
  }
  return varint::Size(Self::Type) + 2 + payload;
}

template <typename Self>
size_t detail::Framed<Self>::MarshalTo(std::span<uint8_t> buf) const noexcept {
  const Self& self = static_cast<const Self&>(*this);
  wire::Cursor c(buf);
  c.Varint(Self::Type);
  c.Uint16(static_cast<uint16_t>(self.PayloadSize()));
  self.MarshalPayload(c);
  return c.Written();
}

template <typename Self>
common::Result<common::Bytes> detail::Framed<Self>::Marshal() const {
  auto size = MarshalSize();
  if (!size) return common::Fail(std::move(size.error()));
  common::Bytes out(*size);
  MarshalTo(out);
  return out;
}

}  // namespace velm::protocols::moq::controlmessage
