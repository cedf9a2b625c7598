/*
 * Reads and writes SDP fragments by way of the full SDP reader: Unmarshal puts a fixed session
 * head before the body and keeps just the attributes and media sections of the result, and Marshal
 * prints these two lists without the head.
 */
#include "internal/protocols/whip/sdp_fragment.hpp"

#include <string>
#include <string_view>

namespace velm::protocols::whip {

namespace {

// The session head a fragment lacks, so that it reads as a description.
constexpr std::string_view kSessionHead = "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

void AppendAttribute(std::string& out, const rivelka::sdp::Attribute& a) {
  out += "a=";
  out += a.Key;
  // An empty value is written without a colon, as in "a=end-of-candidates".
  if (!a.Value.empty()) {
    out += ':';
    out += a.Value;
  }
  out += "\r\n";
}

template <typename Strings>
void AppendJoined(std::string& out, const Strings& parts, char sep) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
}

}  // namespace

common::Status SDPFragment::Unmarshal(common::ByteView body) {
  common::Bytes text;
  text.reserve(kSessionHead.size() + body.size());
  text.insert(text.end(), kSessionHead.begin(), kSessionHead.end());
  text.insert(text.end(), body.begin(), body.end());
  // Parsing into a local keeps the members untouched when the reader fails; they are replaced only
  // after it succeeds.
  rivelka::sdp::SessionDescription sd;
  COMMON_RETURN_IF_ERROR(sd.Unmarshal(text));
  Attributes = std::move(sd.Attributes);
  Medias = std::move(sd.MediaDescriptions);
  return common::Ok();
}

common::Bytes SDPFragment::Marshal() const {
  std::string out;
  for (const auto& a : Attributes) AppendAttribute(out, a);
  for (const auto& m : Medias) {
    const auto& n = m.MediaName;
    out += "m=";
    out += n.Media;
    out += ' ';
    out += std::to_string(n.Port.Value);
    // Port 9 with range 2 is written "9/2", without a range just "9".
    if (n.Port.Range) {
      out += '/';
      out += std::to_string(*n.Port.Range);
    }
    out += ' ';
    // UDP, TLS, RTP and SAVPF are joined to "UDP/TLS/RTP/SAVPF".
    AppendJoined(out, n.Protos, '/');
    out += ' ';
    AppendJoined(out, n.Formats, ' ');
    out += "\r\n";
    for (const auto& a : m.Attributes) AppendAttribute(out, a);
  }
  return common::Bytes(out.begin(), out.end());
}

}  // namespace velm::protocols::whip
