/*
 * Turns a subgroup into stream bytes and back. Writing has two ways that share WriteClosing:
 * SubGroup::Marshal fills one buffer, while Gather builds a head and a tail around payload pieces
 * it leaves alone. Reading is a state machine: stage_ names the field that comes next and, with
 * the partly filled field_, props_ and payload_, lasts from one Parse call to the next.
 * ParseObject fills object_, EndObject moves the first one into sg_, and Take hands sg_ out once
 * Parse has given true.
 */
#include "internal/protocols/moq/subgroup/subgroup.hpp"

#include "common/format.hpp"

namespace velm::protocols::moq::subgroup {

namespace {

constexpr uint8_t kTypeBase = 0x30;
constexpr uint8_t kTypeProperties = 0x01;
constexpr uint8_t kTypeFirstObject = 0x40;

// The closing status object: id delta 0, [properties length 0,] payload
// length 0, end of group.
size_t WriteClosing(const Header& h, std::span<uint8_t> out) noexcept {
  size_t n = 0;
  out[n++] = 0;
  if (h.HasProperties) out[n++] = 0;
  out[n++] = 0;
  out[n++] = static_cast<uint8_t>(StatusEndOfGroup);
  return n;
}

// Must agree with what WriteClosing writes: SubGroup::MarshalSize adds this number before a byte
// is written, and Marshal allocates by it.
size_t ClosingSize(const Header& h) noexcept { return h.HasProperties ? 4 : 3; }

}  // namespace

// Both flags give 0x30 | 0x01 | 0x40 = 0x71, neither gives 0x30.
uint8_t Header::Type() const noexcept {
  return static_cast<uint8_t>(kTypeBase | (HasProperties ? kTypeProperties : 0) |
                              (IsFirstObject ? kTypeFirstObject : 0));
}

// The 1 is the type byte. Alias 16384 takes 3 bytes and group 16383 takes 2, so that header has 6.
size_t Header::MarshalSize() const noexcept { return 1 + varint::Size(TrackAlias) + varint::Size(GroupID); }

size_t Header::MarshalTo(std::span<uint8_t> buf) const noexcept {
  wire::Cursor c(buf);
  c.Byte(Type());
  c.Varint(TrackAlias);
  c.Varint(GroupID);
  return c.Written();
}

size_t Object::MarshalSize(const subgroup::Header& h) const noexcept {
  size_t n = varint::Size(IDDelta);
  if (h.HasProperties) n += wire::PrefixedSize(Properties.MarshalSize());
  // An empty payload costs 2 bytes: the length 0 and a one-byte status.
  n += Payload.empty() ? 2 : wire::PrefixedSize(Payload.size());
  return n;
}

size_t Object::MarshalTo(const subgroup::Header& h, std::span<uint8_t> buf) const noexcept {
  wire::Cursor c(buf);
  c.Varint(IDDelta);
  if (h.HasProperties) {
    c.Varint(Properties.MarshalSize());
    // The properties are written straight into the space left, and Skip then moves the cursor past
    // the bytes they took.
    c.Skip(Properties.MarshalTo(c.Rest()));
  }
  // A length of 0 tells the reader that a status follows instead of data. An empty first object
  // can thus be written, but Parser refuses it.
  if (Payload.empty()) {
    c.Varint(0);
    c.Varint(StatusEndOfGroup);
  } else {
    c.Prefixed(Payload.View());
  }
  return c.Written();
}

size_t SubGroup::MarshalSize() const noexcept {
  size_t n = Header.MarshalSize();
  for (const auto& o : Objects) n += o.MarshalSize(Header);
  return n + ClosingSize(Header);
}

// buf must hold at least MarshalSize() bytes. Each part starts where the one before it ended, so n
// is both the offset and the running total.
size_t SubGroup::MarshalTo(std::span<uint8_t> buf) const noexcept {
  size_t n = Header.MarshalTo(buf);
  for (const auto& o : Objects) n += o.MarshalTo(Header, buf.subspan(n));
  return n + WriteClosing(Header, buf.subspan(n));
}

common::Bytes SubGroup::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

common::Status SubGroup::Read(common::BufferedReader& br) {
  // The subgroup is built inside p and moved over only after success, which keeps this object
  // untouched when the read fails.
  Parser p;
  COMMON_RETURN_IF_ERROR(wire::RunParser(br, p));
  *this = p.Take();
  return common::Ok();
}

size_t Gathered::Size() const noexcept {
  size_t n = Head.size() + TailSize;
  for (const auto& p : Payload) n += p.size();
  return n;
}

std::vector<common::SharedBytes> Gathered::Parts() && {
  // The two forms of the closing status object, with and without a
  // properties length.
  static const common::SharedBytes kClosing(common::Bytes{0, 0, 0, static_cast<uint8_t>(StatusEndOfGroup)});
  std::vector<common::SharedBytes> parts;
  parts.reserve(Payload.size() + 2);
  parts.emplace_back(std::move(Head));
  for (auto& p : Payload) {
    // Empty pieces add nothing to the stream and are left out, as in ForEachBuffer.
    if (!p.empty()) parts.push_back(std::move(p));
  }
  // A TailSize of 4 takes all of 00 00 00 03; a TailSize of 3 starts one byte later and gives 00
  // 00 03.
  parts.push_back(kClosing.Slice(kClosing.size() - TailSize));
  return parts;
}

Gathered Gather(const Header& h, const property::Properties& properties, std::vector<common::SharedBytes> payload) {
  Gathered g;
  size_t payload_size = 0;
  // The pieces form one payload on the wire, so the length written in the head is their sum.
  for (const auto& p : payload) payload_size += p.size();
  const size_t props_size = h.HasProperties ? properties.MarshalSize() : 0;
  // The 1 is the id delta. A 3-byte header without properties and a 2-byte payload give 3 + 1 + 1
  // = 5 bytes, such as 70 01 00 00 02. The size has to be exact, since all of Head is sent.
  size_t head = h.MarshalSize() + 1 + varint::Size(payload_size);
  if (h.HasProperties) head += wire::PrefixedSize(props_size);
  g.Head.resize(head);
  wire::Cursor c(g.Head);
  c.Skip(h.MarshalTo(c.Rest()));
  c.Varint(0);  // object id delta
  if (h.HasProperties) {
    c.Varint(props_size);
    c.Skip(properties.MarshalTo(c.Rest()));
  }
  c.Varint(payload_size);
  g.Payload = std::move(payload);
  g.TailSize = static_cast<uint8_t>(WriteClosing(h, g.Tail));
  return g;
}

common::Result<bool> Parser::Parse(common::ByteView in, size_t& used) {
  size_t pos = 0;
  auto done = ParseObject(in, nullptr, pos);
  // Adds to the caller's count instead of setting it, also on failure, so a caller can keep a
  // running total over several calls.
  used += pos;
  return done;
}

common::Result<bool> Parser::Parse(const common::SharedBytes& in, size_t& used) {
  size_t pos = 0;
  auto done = ParseObject(in.View(), &in, pos);
  used += pos;
  return done;
}

common::Result<bool> Parser::ParseObject(common::ByteView in, const common::SharedBytes* owner, size_t& pos) {
  // Reads the varint of the current stage; false when it needs more bytes.
  auto field = [&]() {
    // field_ keeps the bytes of an unfinished varint until the next call. The stages read Value()
    // after the Reset below, so Reset has to leave the value in place.
    if (!field_.Parse(in.subspan(pos), pos)) return false;
    field_.Reset();
    return true;
  };
  // Runs until the input is used up, the subgroup is complete or a field is refused. After false,
  // the next call resumes at the same stage.
  while (true) {
    switch (stage_) {
      case Stage::Type: {
        if (pos == in.size()) return false;
        const uint8_t type = in[pos++];
        sg_.Header.HasProperties = (type & kTypeProperties) != 0;
        sg_.Header.IsFirstObject = (type & kTypeFirstObject) != 0;
        stage_ = Stage::TrackAlias;
        break;
      }
      case Stage::TrackAlias:
        if (!field()) return false;
        sg_.Header.TrackAlias = field_.Value();
        stage_ = Stage::GroupID;
        break;
      case Stage::GroupID:
        if (!field()) return false;
        sg_.Header.GroupID = field_.Value();
        stage_ = Stage::IDDelta;
        break;
      case Stage::IDDelta:
        if (!field()) return false;
        object_.IDDelta = field_.Value();
        stage_ = sg_.Header.HasProperties ? Stage::PropertiesLength : Stage::PayloadLength;
        break;
      case Stage::PropertiesLength: {
        if (!field()) return false;
        const uint64_t size = field_.Value();
        stage_ = Stage::PayloadLength;
        if (size == 0) break;
        // Comes before props_ is told the size, and also bounds the casts to size_t below.
        if (size > MaxPropertiesSize) return common::Fail(common::Sprintf("properties too large: %d", size));
        if (in.size() - pos >= size) {
          // The whole block is at hand: read it where it lies.
          COMMON_RETURN_IF_ERROR(SetProperties(in.subspan(pos, static_cast<size_t>(size))));
          pos += static_cast<size_t>(size);
          break;
        }
        // Only part of the block is here, so props_ gathers it over further calls.
        props_.Reset(static_cast<size_t>(size));
        stage_ = Stage::Properties;
        break;
      }
      case Stage::Properties:
        if (!props_.Parse(in.subspan(pos), pos)) return false;
        COMMON_RETURN_IF_ERROR(SetProperties(props_.View()));
        // Only after SetProperties, which still reads the block through View().
        props_.Reset(0);
        stage_ = Stage::PayloadLength;
        break;
      case Stage::PayloadLength: {
        if (!field()) return false;
        const uint64_t size = field_.Value();
        if (size == 0) {
          stage_ = Stage::Status;
          break;
        }
        if (size > MaxPayloadSize) return common::Fail(common::Sprintf("payload too large: %d", size));
        // Nothing may follow the first object but the status object: no
        // need to take in the payload of a second one.
        if (second_) return common::Fail("unexpected second object");
        // Without an owner there is nothing to slice, so a plain view goes through payload_ even
        // when the whole payload is present.
        if (owner != nullptr && in.size() - pos >= size) {
          // The whole payload lies in the caller's buffer: share it.
          object_.Payload = owner->Slice(pos, static_cast<size_t>(size));
          pos += static_cast<size_t>(size);
          auto done = EndObject(true);
          // Returns on failure or completion. After the first object EndObject gives false, and
          // the loop goes on to the closing object in the same call.
          if (!done || *done) return done;
          break;
        }
        payload_.Reset(static_cast<size_t>(size));
        stage_ = Stage::Payload;
        break;
      }
      case Stage::Payload: {
        if (!payload_.Parse(in.subspan(pos), pos)) return false;
        object_.Payload = payload_.Take();
        auto done = EndObject(true);
        if (!done || *done) return done;
        break;
      }
      case Stage::Status: {
        if (!field()) return false;
        const uint64_t status = field_.Value();
        // Either status closes the subgroup, and which one it was is not kept.
        if (status != StatusEndOfGroup && status != StatusEndOfTrack) {
          return common::Fail(common::Sprintf("unexpected status: 0x%x", status));
        }
        auto done = EndObject(false);
        if (!done || *done) return done;
        break;
      }
      // Until Take is called, further calls give true and consume nothing.
      case Stage::Done: return true;
    }
  }
}

common::Result<bool> Parser::EndObject(bool has_payload) {
  if (second_) {
    // The status object that closes the subgroup: its fields are dropped.
    object_ = Object();
    stage_ = Stage::Done;
    return true;
  }
  if (!has_payload) return common::Fail("unexpected empty object");
  sg_.Objects.push_back(std::move(object_));
  // Moving leaves the old IDDelta behind, so a fresh object keeps the first one's fields out of
  // the second.
  object_ = Object();
  second_ = true;
  // Back to the id delta, not the type: the header comes once per subgroup.
  stage_ = Stage::IDDelta;
  return false;
}

// Also runs for the closing object, so a malformed block there fails the read although its
// properties are dropped.
common::Status Parser::SetProperties(common::ByteView block) { return object_.Properties.Unmarshal(block); }

common::Error Parser::SourceError(common::Error e) const {
  // Tells wire::SourceError whether the stream ended in the middle of a field. The type is a
  // single byte and cannot be cut, so that stage is never inside.
  bool inside = false;
  switch (stage_) {
    case Stage::Type:
    case Stage::Done: break;
    case Stage::Properties: inside = props_.Inside(); break;
    case Stage::Payload: inside = payload_.Inside(); break;
    default: inside = field_.Inside(); break;
  }
  return wire::SourceError(std::move(e), inside);
}

// Meant for after Parse gave true; earlier, it would hand out a partial subgroup and lose the
// progress made.
SubGroup Parser::Take() {
  SubGroup sg = std::move(sg_);
  *this = Parser();
  return sg;
}

}  // namespace velm::protocols::moq::subgroup
