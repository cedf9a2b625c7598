/*
 * Turns a session record into SDP text and finds attributes by key, while reading is left to
 * sdpunmarshaler and its result is moved in whole. Marshal walks the record once in a fixed order;
 * for each line the Writer puts down the key and hands out its buffer, and an Append overload or a
 * plain string addition supplies the value. Finish closes the last line and copies the buffer out.
 */
#include "rtsplib/sdp/session_description.hpp"

#include <string>

#include "rtsplib/sdpunmarshaler/unmarshal.hpp"

namespace rivelka::sdp {
namespace {

// Scans in list order, so the earliest of duplicate keys wins. A key without a value gives an
// empty view, which is not the same as none. The view is valid only while `attributes` stays
// unchanged.
std::optional<std::string_view> FirstAttribute(const std::vector<sdp::Attribute>& attributes, std::string_view key) {
  for (const auto& a : attributes) {
    if (a.Key == key) return std::string_view(a.Value);
  }
  return std::nullopt;
}

// Appends the lines of a record, each "<key>=<value>\r\n".
class Writer {
 public:
  // The CR LF of a line is written when the next one starts, so callers can go on appending to the
  // returned buffer. Text added after a further Line() call lands in that newer line.
  std::string& Line(char key) {
    if (open_) out_ += "\r\n";
    out_ += key;
    out_ += '=';
    open_ = true;
    return out_;
  }

  common::Bytes Finish() {
    if (open_) out_ += "\r\n";
    return common::Bytes(out_.begin(), out_.end());
  }

 private:
  std::string out_;
  bool open_ = false;
};

void Append(std::string& out, const ConnectionInformation& c) {
  out += c.NetworkType;
  out += ' ';
  out += c.AddressType;
  // Either number is written by itself when set: Range 3 without TTL gives "/3". The reader leaves
  // both unset and keeps such a suffix in the address text.
  if (c.Address) {
    out += ' ';
    out += c.Address->Address;
    if (c.Address->TTL) out += "/" + std::to_string(*c.Address->TTL);
    if (c.Address->Range) out += "/" + std::to_string(*c.Address->Range);
  }
}

void Append(std::string& out, const BandwidthInfo& b) {
  if (b.Experimental) out += "X-";
  out += b.Type;
  out += ':';
  out += std::to_string(b.Bandwidth);
}

void Append(std::string& out, const sdp::Attribute& a) {
  out += a.Key;
  if (!a.Value.empty()) {
    out += ':';
    out += a.Value;
  }
}

void Append(std::string& out, const MediaName& m) {
  out += m.Media;
  out += ' ';
  out += std::to_string(m.Port.Value);
  if (m.Port.Range) out += "/" + std::to_string(*m.Port.Range);
  out += ' ';
  for (size_t i = 0; i < m.Protos.size(); ++i) {
    if (i > 0) out += '/';
    out += m.Protos[i];
  }
  for (const auto& f : m.Formats) {
    out += ' ';
    out += f;
  }
}

}  // namespace

std::optional<std::string_view> MediaDescription::Attribute(std::string_view key) const {
  return FirstAttribute(Attributes, key);
}

std::optional<std::string_view> SessionDescription::Attribute(std::string_view key) const {
  return FirstAttribute(Attributes, key);
}

common::Status SessionDescription::Unmarshal(common::ByteView text) {
  auto sd = sdpunmarshaler::Unmarshal(text);
  if (!sd) return common::Fail(sd.error());
  *this = std::move(*sd);
  return common::Ok();
}

// RFC 8866 section 5: v o s i u e p c b (t r)* z k a, then per media m i c b k a.
common::Bytes SessionDescription::Marshal() const {
  Writer w;
  w.Line('v') += std::to_string(Version);
  w.Line('o') += Origin.Username + " " + std::to_string(Origin.SessionID) + " " +
                 std::to_string(Origin.SessionVersion) + " " + Origin.NetworkType + " " + Origin.AddressType + " " +
                 Origin.UnicastAddress;
  w.Line('s') += SessionName;
  if (SessionInformation) w.Line('i') += *SessionInformation;
  if (URI) w.Line('u') += URI->String();
  if (EmailAddress) w.Line('e') += *EmailAddress;
  if (PhoneNumber) w.Line('p') += *PhoneNumber;
  if (ConnectionInformation) Append(w.Line('c'), *ConnectionInformation);
  for (const auto& b : Bandwidth) Append(w.Line('b'), b);
  // Each r= must follow its own t=, since the reader attaches it to the latest one.
  for (const auto& td : TimeDescriptions) {
    w.Line('t') += std::to_string(td.Timing.StartTime) + " " + std::to_string(td.Timing.StopTime);
    for (const auto& r : td.RepeatTimes) {
      std::string& out = w.Line('r');
      out += std::to_string(r.Interval) + " " + std::to_string(r.Duration);
      for (const auto o : r.Offsets) {
        out += ' ';
        out += std::to_string(o);
      }
    }
  }
  // All pairs share one line, so an empty list is skipped here to avoid a bare "z=".
  if (!TimeZones.empty()) {
    std::string& out = w.Line('z');
    for (size_t i = 0; i < TimeZones.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(TimeZones[i].AdjustmentTime) + " " + std::to_string(TimeZones[i].Offset);
    }
  }
  if (EncryptionKey) w.Line('k') += *EncryptionKey;
  for (const auto& a : Attributes) Append(w.Line('a'), a);

  // After the first m= the reader takes every line as part of the latest media, so all session
  // lines must be written before this loop.
  for (const auto& md : MediaDescriptions) {
    Append(w.Line('m'), md.MediaName);
    if (md.MediaTitle) w.Line('i') += *md.MediaTitle;
    if (md.ConnectionInformation) Append(w.Line('c'), *md.ConnectionInformation);
    for (const auto& b : md.Bandwidth) Append(w.Line('b'), b);
    if (md.EncryptionKey) w.Line('k') += *md.EncryptionKey;
    for (const auto& a : md.Attributes) Append(w.Line('a'), a);
  }
  return w.Finish();
}

}  // namespace rivelka::sdp
