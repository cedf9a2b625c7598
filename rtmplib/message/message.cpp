/*
 * Converts control, user control and AMF0 records to and from raw messages, and chooses the record
 * type for a received one. On the way out, the free Marshal visits the variant and calls the held
 * record's own Marshal, which builds a body and wraps it with Raw. On the way in, the free
 * Unmarshal joins a split body, switches on the message type and, where needed, on the first
 * bytes, then Read fills one record and puts it in the variant. Fixed-size records check the body
 * length before reading at fixed offsets. Bad input comes back as a failed result, not as an
 * exception.
 */
#include "rtmplib/message/message.hpp"

#include <cmath>
#include <stdexcept>

#include "common/format.hpp"
#include "rtmplib/message/wire.hpp"

namespace marvoth::message {

using namespace wire;

namespace {

const char* const invalidBodySize = "invalid body size";

// A control message: chunk stream 2, message stream 0, timestamp 0.
rawmessage::Message Control(Type t, common::Bytes body) {
  return Raw(ControlChunkStreamID, {}, t, 0, std::move(body));
}

// The four-byte body shared by the control records that carry one number; SetPeerBandwidth appends
// a fifth byte to it.
common::Bytes Value32(uint32_t v) {
  common::Bytes b;
  Put32(b, v);
  return b;
}

// The body is the two-byte event followed by four bytes per value, so one value gives 6 bytes and
// two give 10. These are the exact sizes the matching Unmarshal methods demand. StreamBegin for
// stream 1 becomes 00 00 00 00 00 01.
rawmessage::Message UserControl(UserControlType event, std::initializer_list<uint32_t> values) {
  common::Bytes b;
  Put16(b, event);
  for (uint32_t v : values) Put32(b, v);
  return Control(TypeUserControl, std::move(b));
}

// Demands an exact size, so a longer body fails just as a short one does. The fixed-offset BE32
// reads that follow depend on it. It looks at m.Body only, so a message with a non-empty Head has
// to go through the free Unmarshal, which joins the two first.
common::Status Check(const rawmessage::Message& m, size_t size, const char* err = invalidBodySize) {
  if (m.Body.size() != size) return common::Fail(err);
  return common::Ok();
}

}  // namespace

// --- protocol control ---

common::Result<rawmessage::Message> SetChunkSize::Marshal() const { return Control(TypeSetChunkSize, Value32(Value)); }
common::Status SetChunkSize::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 4); !ok) return ok;
  Value = BE32(m.Body, 0);
  return common::Ok();
}

common::Result<rawmessage::Message> AbortMessage::Marshal() const {
  return Control(TypeAbortMessage, Value32(ChunkStreamID));
}
common::Status AbortMessage::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 4); !ok) return ok;
  ChunkStreamID = BE32(m.Body, 0);
  return common::Ok();
}

common::Result<rawmessage::Message> Acknowledge::Marshal() const { return Control(TypeAcknowledge, Value32(Value)); }
common::Status Acknowledge::Unmarshal(const rawmessage::Message& m) {
  // Passes its own error text, so a wrong size here reads differently from the other fixed-size
  // records.
  if (auto ok = Check(m, 4, "unexpected body size"); !ok) return ok;
  Value = BE32(m.Body, 0);
  return common::Ok();
}

common::Result<rawmessage::Message> SetWindowAckSize::Marshal() const {
  return Control(TypeSetWindowAckSize, Value32(Value));
}
common::Status SetWindowAckSize::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 4); !ok) return ok;
  Value = BE32(m.Body, 0);
  return common::Ok();
}

common::Result<rawmessage::Message> SetPeerBandwidth::Marshal() const {
  // Four bytes of value, then the limit type: Value 2500000 with Type 2 gives 00 26 25 A0 02.
  common::Bytes b = Value32(Value);
  b.push_back(Type);
  return Control(TypeSetPeerBandwidth, std::move(b));
}
common::Status SetPeerBandwidth::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 5); !ok) return ok;
  Value = BE32(m.Body, 0);
  Type = m.Body[4];
  return common::Ok();
}

// --- user control ---

common::Result<rawmessage::Message> UserControlStreamBegin::Marshal() const {
  return UserControl(UserControlTypeStreamBegin, {StreamID});
}
common::Status UserControlStreamBegin::Unmarshal(const rawmessage::Message& m) {
  // Six bytes are the event plus one number. The value starts at offset 2, after the event, which
  // is not compared again here: the free Unmarshal has already chosen this record by it. The other
  // single-value events follow the same layout.
  if (auto ok = Check(m, 6); !ok) return ok;
  StreamID = BE32(m.Body, 2);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlStreamEOF::Marshal() const {
  return UserControl(UserControlTypeStreamEOF, {StreamID});
}
common::Status UserControlStreamEOF::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 6); !ok) return ok;
  StreamID = BE32(m.Body, 2);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlStreamDry::Marshal() const {
  return UserControl(UserControlTypeStreamDry, {StreamID});
}
common::Status UserControlStreamDry::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 6); !ok) return ok;
  StreamID = BE32(m.Body, 2);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlSetBufferLength::Marshal() const {
  return UserControl(UserControlTypeSetBufferLength, {StreamID, BufferLength});
}
common::Status UserControlSetBufferLength::Unmarshal(const rawmessage::Message& m) {
  // Two event bytes plus two numbers: the stream at offset 2 and the length at offset 6.
  if (auto ok = Check(m, 10); !ok) return ok;
  StreamID = BE32(m.Body, 2);
  BufferLength = BE32(m.Body, 6);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlStreamIsRecorded::Marshal() const {
  return UserControl(UserControlTypeStreamIsRecorded, {StreamID});
}
common::Status UserControlStreamIsRecorded::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 6); !ok) return ok;
  StreamID = BE32(m.Body, 2);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlPingRequest::Marshal() const {
  return UserControl(UserControlTypePingRequest, {ServerTime});
}
common::Status UserControlPingRequest::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 6); !ok) return ok;
  ServerTime = BE32(m.Body, 2);
  return common::Ok();
}

common::Result<rawmessage::Message> UserControlPingResponse::Marshal() const {
  return UserControl(UserControlTypePingResponse, {ServerTime});
}
common::Status UserControlPingResponse::Unmarshal(const rawmessage::Message& m) {
  if (auto ok = Check(m, 6); !ok) return ok;
  ServerTime = BE32(m.Body, 2);
  return common::Ok();
}

// Throws instead of returning a failed result, and the free Marshal lets the exception through.
// Code that writes received records back must skip this type first.
common::Result<rawmessage::Message> UserControlUndocumented::Marshal() const {
  // Nothing in the system sends these events.
  throw std::logic_error("unimplemented");
}
common::Status UserControlUndocumented::Unmarshal(const rawmessage::Message&) { return common::Ok(); }

// --- commands and data ---

common::Result<rawmessage::Message> CommandAMF0::Marshal() const {
  amf0::Data d;
  d.reserve(2 + Arguments.size());
  d.emplace_back(Name);
  // AMF0 numbers are doubles, so the id is exact up to 2^53 in magnitude and may be rounded beyond
  // that.
  d.emplace_back(static_cast<double>(CommandID));
  d.insert(d.end(), Arguments.begin(), Arguments.end());
  auto body = d.Marshal();
  if (!body) return common::Fail(body.error());
  return Raw(ChunkStreamID, {}, TypeCommandAMF0, MessageStreamID, std::move(*body));
}

// Takes the ids from the raw message and the rest from the AMF0 values in order: name, number,
// arguments. The ids are stored before decoding, so a failed call leaves the record partly
// overwritten; Read drops such a record.
common::Status CommandAMF0::Unmarshal(const rawmessage::Message& m) {
  ChunkStreamID = m.ChunkStreamID;
  MessageStreamID = m.MessageStreamID;
  auto d = amf0::Unmarshal(m.Body);
  if (!d) return common::Fail(d.error());
  // Name, number and at least one argument are required. This check also makes the indexing below
  // and the begin() + 2 valid.
  if (d->size() < 3) return common::Fail("invalid command payload");
  // get_if gives null when the value holds another type, so a wrong type becomes an error rather
  // than an exception.
  const auto* name = std::get_if<std::string>(&(*d)[0]);
  const auto* id = std::get_if<double>(&(*d)[1]);
  if (name == nullptr || id == nullptr) return common::Fail("invalid command payload");
  // The transaction number comes from the peer as a double: only values an
  // integer can hold are taken (truncated toward zero).
  if (!std::isfinite(*id) || *id < -9223372036854775808.0 || *id >= 9223372036854775808.0) {
    // The upper bound is excluded because 2^63 is one more than int64_t can hold, while -2^63
    // itself fits. NaN and infinities are refused too, since converting any of these would be
    // undefined.
    return common::Fail("invalid command payload");
  }
  Name = *name;
  CommandID = static_cast<int64_t>(*id);
  // Moves the values out of the decoded list from the third on; name and id point at the first
  // two, which stay untouched.
  Arguments.assign(std::make_move_iterator(d->begin() + 2), std::make_move_iterator(d->end()));
  return common::Ok();
}

std::string CommandAMF0::String() const {
  return common::Sprintf("&{ChunkStreamID:%d MessageStreamID:%d Name:%s CommandID:%d Arguments:%s}", ChunkStreamID,
                         MessageStreamID, Name, CommandID, Arguments.String());
}

common::Result<rawmessage::Message> DataAMF0::Marshal() const {
  auto body = Payload.Marshal();
  if (!body) return common::Fail(body.error());
  return Raw(ChunkStreamID, {}, TypeDataAMF0, MessageStreamID, std::move(*body));
}

// Keeps whatever values the AMF0 decoder accepts, with no check of their number or types. The raw
// timestamp is not kept, as the record has no field for it.
common::Status DataAMF0::Unmarshal(const rawmessage::Message& m) {
  ChunkStreamID = m.ChunkStreamID;
  MessageStreamID = m.MessageStreamID;
  auto d = amf0::Unmarshal(m.Body);
  if (!d) return common::Fail(d.error());
  Payload = std::move(*d);
  return common::Ok();
}

// --- dispatch ---

common::Result<rawmessage::Message> Marshal(const Message& m) {
  // The lambda is compiled for every alternative, so a type added to Message needs a const Marshal
  // with this same result type.
  return std::visit([](const auto& r) { return r.Marshal(); }, m);
}

namespace {

// Fills a default-built R and wraps it in the variant. On failure only the error text goes on, so
// callers never see a half-filled record.
template <typename R>
common::Result<Message> Read(const rawmessage::Message& m) {
  R r;
  if (auto ok = r.Unmarshal(m); !ok) return common::Fail(ok.error());
  return Message(std::move(r));
}

}  // namespace

common::Result<Message> Unmarshal(const rawmessage::Message& m) {
  if (!m.Head.empty()) {
    // A message built for sending: read its body joined.
    rawmessage::Message joined = m;
    joined.Body = common::SharedBytes(m.Joined());
    // Clearing Head ends the recursion: the second call takes the switch below.
    joined.Head = {};
    return Unmarshal(joined);
  }
  const common::ByteView b = m.Body;
  switch (m.Type) {
    case TypeSetChunkSize: return Read<SetChunkSize>(m);
    case TypeAbortMessage: return Read<AbortMessage>(m);
    case TypeAcknowledge: return Read<Acknowledge>(m);
    case TypeUserControl: {
      // Must come before BE16, which reads two bytes. The chosen record then checks the full size
      // itself.
      if (b.size() < 2) return common::Fail("not enough bytes");
      const UserControlType t = BE16(b, 0);
      switch (t) {
        case UserControlTypeStreamBegin: return Read<UserControlStreamBegin>(m);
        case UserControlTypeStreamEOF: return Read<UserControlStreamEOF>(m);
        case UserControlTypeStreamDry: return Read<UserControlStreamDry>(m);
        case UserControlTypeSetBufferLength: return Read<UserControlSetBufferLength>(m);
        case UserControlTypeStreamIsRecorded: return Read<UserControlStreamIsRecorded>(m);
        case UserControlTypePingRequest: return Read<UserControlPingRequest>(m);
        case UserControlTypePingResponse: return Read<UserControlPingResponse>(m);
        case userControlTypeUndocumented1:
        case userControlTypeUndocumented2: return Read<UserControlUndocumented>(m);
        // Event 5, for example, has no case and ends here.
        default: return common::Fail(common::Sprintf("invalid user control type: %v", t));
      }
    }
    case TypeSetWindowAckSize: return Read<SetWindowAckSize>(m);
    case TypeSetPeerBandwidth: return Read<SetPeerBandwidth>(m);
    case TypeAudio: {
      // A high nibble of 9 marks the enhanced form, and the low nibble is then the packet type:
      // 0x91 is coded frames, while 0xAF has high nibble 10 and is classic audio. The empty test
      // comes first to guard b[0]; an empty body is left to the classic record to judge.
      if (b.empty() || (b[0] >> 4) != 9) return Read<Audio>(m);
      switch (b[0] & 0x0F) {
        case AudioExTypeSequenceStart: return Read<AudioExSequenceStart>(m);
        case AudioExTypeCodedFrames: return Read<AudioExCodedFrames>(m);
        case AudioExTypeSequenceEnd: return Read<AudioExSequenceEnd>(m);
        case AudioExTypeMultichannelConfig: return Read<AudioExMultichannelConfig>(m);
        case AudioExTypeMultitrack: return Read<AudioExMultitrack>(m);
        default: return common::Fail(common::Sprintf("unsupported audio extended type: %v", b[0] & 0x0F));
      }
    }
    case TypeVideo: {
      if (b.empty()) return common::Fail("not enough bytes");
      // The top bit marks the enhanced form. 0x17 has it clear and is classic video; 0x91 has it
      // set, with frame type 1 in bits 6-4 and packet type 1, coded frames, in the low nibble.
      if ((b[0] & 0x80) == 0) return Read<Video>(m);
      switch (b[0] & 0x0F) {
        case VideoExTypeSequenceStart: return Read<VideoExSequenceStart>(m);
        case VideoExTypeCodedFrames: return Read<VideoExCodedFrames>(m);
        case VideoExTypeSequenceEnd: return Read<VideoExSequenceEnd>(m);
        case VideoExTypeFramesX: return Read<VideoExFramesX>(m);
        case VideoExTypeMetadata: return Read<VideoExMetadata>(m);
        case VideoExTypeMultitrack: return Read<VideoExMultitrack>(m);
        // The MPEG2TS sequence start, type 5, has a constant but no case, so it is refused here.
        default: return common::Fail(common::Sprintf("unsupported video extended type: %v", b[0] & 0x0F));
      }
    }
    case TypeDataAMF0: return Read<DataAMF0>(m);
    case TypeCommandAMF0: return Read<CommandAMF0>(m);
    // The AMF3 data and command types, 15 and 17, also end here.
    default: return common::Fail(common::Sprintf("invalid message type: %v", m.Type));
  }
}

// Shifts by 24, 16, 8 and 0, and the cast keeps the low byte each time: 0x61763031 gives 'a', 'v',
// '0', '1'. Bytes are not checked for being printable, so an unknown code from a peer may give odd
// characters.
std::string FourCCString(FourCC f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(f >> (24 - 8 * i));
  return s;
}

}  // namespace marvoth::message
