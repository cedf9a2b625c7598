/*
 * Encodes and decodes the payloads of control messages, and takes framed messages out of a stream
 * that arrives in pieces. For writing, PayloadSize and MarshalPayload must agree byte for byte,
 * since the framing announces the first as the length and sizes the buffer by it. For reading,
 * `Parser` collects type, length and payload, then the free `Unmarshal` picks the record by type
 * and lets it decode its fields in the order they were written. A change to one record's layout
 * therefore touches its three methods together.
 */
#include "internal/protocols/moq/controlmessage/controlmessage.hpp"

#include "common/format.hpp"

namespace velm::protocols::moq::controlmessage {

namespace {

constexpr uint64_t kOptionPath = 1;
constexpr uint64_t kOptionAuthority = 5;

// The next varint, into `field`.
common::Status ReadVarint(wire::Slice& s, uint64_t& field) {
  auto v = s.Varint();
  if (!v) return common::Fail(std::move(v.error()));
  field = *v;
  return common::Ok();
}

// The track name of SUBSCRIBE and PUBLISH: its own error when it is longer
// than the bytes left.
common::Result<std::string> ReadTrackName(wire::Slice& s) {
  auto length = s.Varint();
  if (!length) return common::Fail(std::move(length.error()));
  auto name = s.Bytes(*length);
  if (!name) return common::Fail(common::Sprintf("invalid track name length: %d", *length));
  // Copied out, because the slice only views the payload, which may lie in the caller's read
  // buffer.
  return std::string(common::AsString(*name));
}

// What SUBSCRIBE and PUBLISH begin with: the request ID, the namespace and
// the track name.
common::Status ReadTrackHead(wire::Slice& s, uint64_t& id, namespace_::Namespace& ns, std::string& track) {
  // A failure further on leaves the fields read so far filled in; Decode drops such a record
  // whole.
  COMMON_RETURN_IF_ERROR(ReadVarint(s, id));
  // The namespace decodes from a view of the remaining bytes and reports how many it took. The
  // slice does not move by itself, so the Skip below is what brings it to the track name.
  auto used = ns.Unmarshal(s.Rest());
  if (!used) return common::Fail(std::move(used.error()));
  s.Skip(*used);
  auto name = ReadTrackName(s);
  if (!name) return common::Fail(std::move(name.error()));
  track = std::move(*name);
  return common::Ok();
}

// A parameter count and that many parameters.
common::Status ReadParameters(wire::Slice& s, parameter::Parameters& out) {
  auto count = s.Varint();
  if (!count) return common::Fail(std::move(count.error()));
  // The count bounds the parameters, so bytes after them remain in the slice for the caller, such
  // as the track properties.
  auto used = out.Unmarshal(*count, s.Rest());
  if (!used) return common::Fail(std::move(used.error()));
  s.Skip(*used);
  return common::Ok();
}

// Must match WriteParameters: the count first, then the parameters.
size_t ParametersSize(const parameter::Parameters& ps) noexcept { return varint::Size(ps.size()) + ps.MarshalSize(); }

void WriteParameters(wire::Cursor& c, const parameter::Parameters& ps) noexcept {
  c.Varint(ps.size());
  // MarshalTo writes through the raw span behind the cursor's back, so the cursor is moved by the
  // count it returns.
  c.Skip(ps.MarshalTo(c.Rest()));
}

}  // namespace

// Setup options.

size_t SetupFields::PayloadSize() const noexcept {
  size_t n = 0;
  // An empty option is not written at all, so the receiver cannot tell an empty path from an
  // absent one.
  if (!Path.empty()) n += varint::Size(kOptionPath) + wire::PrefixedSize(Path.size());
  if (!Authority.empty()) {
    // The type is sent as the distance from the previous option: 5 - 1 = 4 after a path, 5 without
    // one. MarshalPayload reaches the same numbers through `previous`.
    n += varint::Size(Path.empty() ? kOptionAuthority : kOptionAuthority - kOptionPath) +
         wire::PrefixedSize(Authority.size());
  }
  return n;
}

void SetupFields::MarshalPayload(wire::Cursor& c) const noexcept {
  uint64_t previous = 0;
  if (!Path.empty()) {
    c.Varint(kOptionPath);
    c.Prefixed(common::AsBytes(Path));
    previous = kOptionPath;
  }
  if (!Authority.empty()) {
    // Deltas are unsigned, so options must be written in ascending type order.
    c.Varint(kOptionAuthority - previous);
    c.Prefixed(common::AsBytes(Authority));
  }
}

common::Status SetupFields::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  uint64_t type = 0;
  // An empty payload is valid and leaves both fields as they were.
  while (!s.Empty()) {
    auto delta = s.Varint();
    if (!delta) return common::Fail(std::move(delta.error()));
    // Deltas 1 and 4 give types 1 and 5; a delta of 0 repeats the previous type.
    type += *delta;
    // Parity alone tells the value's form, so unknown options can be stepped over too. An even
    // option's varint is read just to reach the next option.
    if (type % 2 == 1) {
      auto length = s.Varint();
      if (!length) return common::Fail(std::move(length.error()));
      auto value = s.Bytes(*length);
      if (!value) return common::Fail("not enough bytes for setup option");
      if (type == kOptionPath) {
        Path.assign(common::AsString(*value));
      } else if (type == kOptionAuthority) {
        Authority.assign(common::AsString(*value));
      }
    } else if (auto v = s.Varint(); !v) {
      return common::Fail(std::move(v.error()));
    }
  }
  return common::Ok();
}

// SUBSCRIBE.

size_t Subscribe::PayloadSize() const noexcept {
  // The same fields in the same order as MarshalPayload; a field added to one must be added to the
  // other and to Unmarshal.
  return varint::Size(RequestID) + Namespace.MarshalSize() + wire::PrefixedSize(TrackName.size()) +
         ParametersSize(Parameters);
}

void Subscribe::MarshalPayload(wire::Cursor& c) const noexcept {
  c.Varint(RequestID);
  c.Skip(Namespace.MarshalTo(c.Rest()));
  c.Prefixed(common::AsBytes(TrackName));
  WriteParameters(c, Parameters);
}

common::Status Subscribe::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  COMMON_RETURN_IF_ERROR(ReadTrackHead(s, RequestID, Namespace, TrackName));
  return ReadParameters(s, Parameters);
}

// SUBSCRIBE_OK.

size_t SubscribeOk::PayloadSize() const noexcept {
  return varint::Size(TrackAlias) + ParametersSize(Parameters) + TrackProperties.MarshalSize();
}

void SubscribeOk::MarshalPayload(wire::Cursor& c) const noexcept {
  c.Varint(TrackAlias);
  WriteParameters(c, Parameters);
  c.Skip(TrackProperties.MarshalTo(c.Rest()));
}

common::Status SubscribeOk::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  COMMON_RETURN_IF_ERROR(ReadVarint(s, TrackAlias));
  COMMON_RETURN_IF_ERROR(ReadParameters(s, Parameters));
  // The properties have no count or length in front: they take everything up to the payload's end,
  // and so must stay the last field.
  return TrackProperties.Unmarshal(s.Rest());
}

// PUBLISH.

size_t Publish::PayloadSize() const noexcept {
  return varint::Size(RequestID) + Namespace.MarshalSize() + wire::PrefixedSize(TrackName.size()) +
         varint::Size(TrackAlias) + ParametersSize(Parameters) + TrackProperties.MarshalSize();
}

void Publish::MarshalPayload(wire::Cursor& c) const noexcept {
  c.Varint(RequestID);
  c.Skip(Namespace.MarshalTo(c.Rest()));
  c.Prefixed(common::AsBytes(TrackName));
  c.Varint(TrackAlias);
  WriteParameters(c, Parameters);
  c.Skip(TrackProperties.MarshalTo(c.Rest()));
}

common::Status Publish::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  COMMON_RETURN_IF_ERROR(ReadTrackHead(s, RequestID, Namespace, TrackName));
  // The alias sits between the shared head and the parameters, which is why ReadTrackHead stops at
  // the name.
  COMMON_RETURN_IF_ERROR(ReadVarint(s, TrackAlias));
  COMMON_RETURN_IF_ERROR(ReadParameters(s, Parameters));
  return TrackProperties.Unmarshal(s.Rest());
}

// PUBLISH_OK and REQUEST_OK.

size_t RequestOkFields::PayloadSize() const noexcept {
  // Without parameters the count is still written, as 0, because ReadParameters expects one.
  return ParametersSize(Parameters) + TrackProperties.MarshalSize();
}

void RequestOkFields::MarshalPayload(wire::Cursor& c) const noexcept {
  WriteParameters(c, Parameters);
  c.Skip(TrackProperties.MarshalTo(c.Rest()));
}

common::Status RequestOkFields::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  COMMON_RETURN_IF_ERROR(ReadParameters(s, Parameters));
  return TrackProperties.Unmarshal(s.Rest());
}

// REQUEST_ERROR.

size_t RequestError::PayloadSize() const noexcept { return varint::Size(Code) + 1 + wire::PrefixedSize(Reason.size()); }

void RequestError::MarshalPayload(wire::Cursor& c) const noexcept {
  c.Varint(Code);
  // This zero is the single byte that PayloadSize adds as a plain 1; another value could need
  // more.
  c.Varint(0);  // retry interval
  c.Prefixed(common::AsBytes(Reason));
}

common::Status RequestError::Unmarshal(common::ByteView payload) {
  wire::Slice s(payload);
  COMMON_RETURN_IF_ERROR(ReadVarint(s, Code));
  // Read to get past it to the reason's length; the value is not kept.
  if (auto retry = s.Varint(); !retry) return common::Fail(std::move(retry.error()));
  auto length = s.Varint();
  if (!length) return common::Fail(std::move(length.error()));
  auto reason = s.Bytes(*length);
  if (!reason) return common::Fail("not enough bytes");
  Reason.assign(common::AsString(*reason));
  return common::Ok();
}

// Messages.

uint64_t TypeOf(const Message& m) noexcept {
  // `v` is a const reference, so decay_t strips it down to the record type that holds the
  // constant.
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::Type; }, m);
}

common::Result<common::Bytes> Marshal(const Message& m) {
  return std::visit([](const auto& v) { return v.Marshal(); }, m);
}

namespace {

template <typename M>
common::Result<Message> Decode(common::ByteView payload) {
  // Decoded into a local, so a failure part way never hands out a half-filled record.
  M m;
  COMMON_RETURN_IF_ERROR(m.Unmarshal(payload));
  return Message(std::move(m));
}

}  // namespace

common::Result<Message> Unmarshal(uint64_t type, common::ByteView payload) {
  switch (type) {
    case Subscribe::Type: return Decode<Subscribe>(payload);
    case SubscribeOk::Type: return Decode<SubscribeOk>(payload);
    case RequestError::Type: return Decode<RequestError>(payload);
    case RequestOk::Type: return Decode<RequestOk>(payload);
    case Publish::Type: return Decode<Publish>(payload);
    case PublishOk::Type: return Decode<PublishOk>(payload);
    case ClientSetup::Type: return Decode<ClientSetup>(payload);
    case ServerSetup::Type: return Decode<ServerSetup>(payload);
    case Setup::Type: return Decode<Setup>(payload);
    // Parser counts the payload as consumed before it gets here, so the stream already stands at
    // the next message.
    default: return common::Fail(common::Sprintf("unknown message type: 0x%x", type));
  }
}

common::Result<bool> Parser::Parse(common::ByteView in, size_t& used) {
  size_t pos = 0;
  // The stages are successive ifs rather than a switch, so one call goes as far as its bytes
  // allow, and a later call resumes at the stage where the last one stopped.
  if (stage_ == Stage::Type) {
    if (!type_.Parse(in, pos)) {
      used += pos;
      return false;
    }
    stage_ = Stage::Length;
  }
  if (stage_ == Stage::Length) {
    while (length_got_ < 2 && pos < in.size()) length_[length_got_++] = in[pos++];
    // The two length bytes may arrive in separate calls; length_got_ remembers how many are in.
    if (length_got_ < 2) {
      used += pos;
      return false;
    }
    // Big-endian: bytes 01 02 give 0x0102, or 258.
    const size_t size = (size_t{length_[0]} << 8) | length_[1];
    const common::ByteView rest = in.subspan(pos);
    // Also true for a size of 0, so an empty payload is decoded at once and never enters the
    // Payload stage.
    if (rest.size() >= size) {
      // The whole payload is at hand: read from it where it lies.
      pos += size;
      // Counted before decoding, so a message that fails to decode is still consumed. The reset
      // follows the decoding, which needs the type, and precedes the error return, so the parser
      // is ready for the next message either way.
      used += pos;
      auto m = Unmarshal(type_.Value(), rest.first(size));
      *this = Parser();
      if (!m) return common::Fail(std::move(m.error()));
      msg_ = std::move(*m);
      stage_ = Stage::Done;
      return true;
    }
    payload_.Reset(size);
    stage_ = Stage::Payload;
  }
  if (stage_ == Stage::Payload) {
    // The view is formed from the current pos before the call advances it, so it starts just after
    // the length or, on a resumed call, at the first byte.
    const bool done = payload_.Parse(in.subspan(pos), pos);
    used += pos;
    if (!done) return false;
    // The view looks into payload_, so decoding has to finish before the reset replaces it.
    auto m = Unmarshal(type_.Value(), payload_.View());
    *this = Parser();
    if (!m) return common::Fail(std::move(m.error()));
    msg_ = std::move(*m);
    stage_ = Stage::Done;
  }
  // In the Done stage, a further Parse consumes nothing and returns true until Take is called.
  return true;
}

common::Error Parser::SourceError(common::Error e) const {
  bool inside = false;
  switch (stage_) {
    case Stage::Type: inside = type_.Inside(); break;
    // Judged per field: an end after the whole type but before the first length byte counts as a
    // boundary, while an end between the two length bytes does not.
    case Stage::Length: inside = length_got_ == 1; break;
    case Stage::Payload: inside = payload_.Inside(); break;
    case Stage::Done: break;
  }
  return wire::SourceError(std::move(e), inside);
}

Message Parser::Take() {
  // Moved out first, since the reset overwrites msg_. Call this only after Parse returned true;
  // before that it yields a default Subscribe, the variant's first alternative.
  Message m = std::move(msg_);
  *this = Parser();
  return m;
}

common::Result<Message> Read(common::BufferedReader& br) {
  // A new parser for each call, so nothing carries over from a message that failed.
  Parser p;
  COMMON_RETURN_IF_ERROR(wire::RunParser(br, p));
  return p.Take();
}

}  // namespace velm::protocols::moq::controlmessage
