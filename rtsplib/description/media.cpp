#include "rtsplib/description/media.hpp"

#include <span>
#include <unordered_map>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/description/alpha_numeric.hpp"
#include "rtsplib/format/smart.hpp"

namespace rivelka::description {

namespace detail {

std::string OneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

common::Result<std::optional<mikey::Message>> UnmarshalKeyMgmt(std::string_view value) {
  if (value.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "mikey ";
  if (!value.starts_with(kPrefix)) return common::Fail(common::Sprintf("unsupported key-mgmt: %v", value));
  auto bytes = common::Base64Decode(value.substr(kPrefix.size()));
  if (!bytes) return common::Fail(bytes.error());
  mikey::Message m;
  if (auto ok = m.Unmarshal(*bytes); !ok) return common::Fail(ok.error());
  return m;
}

common::Result<std::string> MarshalKeyMgmt(const mikey::Message& m) {
  auto bytes = m.Marshal();
  if (!bytes) return common::Fail(bytes.error());
  return "mikey " + common::Base64Encode(*bytes);
}

}  // namespace detail

namespace {

// The fmtp parameters as "key=value" joined by "; ", keys in ascending byte
// order (the map's order).
std::string JoinFMTP(const format::FMTPMap& fmtp) {
  std::string out;
  for (const auto& [k, v] : fmtp) {
    if (!out.empty()) out += "; ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// What a format token stands for: a decimal payload type (leading zeros
// do not count), any token of the "smart" form (it stands for the payload
// type of the media's first rtpmap of that form), or another text.
std::string PayloadTypeKey(std::string_view token) {
  if (format::detail::MatchSmartPayloadType(token)) return "smart";
  if (!token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos) {
    const size_t first = token.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(token.substr(first));
  }
  return "token " + std::string(token);
}

}  // namespace

common::Status Media::Unmarshal(const sdp::MediaDescription& md) {
  Type = md.MediaName.Media;

  ID = std::string(md.Attribute("mid").value_or(""));
  if (!ID.empty() && !isAlphaNumeric(ID)) return common::Fail(common::Sprintf("invalid mid: %v", ID));

  IsBackChannel = md.Attribute("sendonly").has_value();

  // RTP/SAVPF is WebRTC's profile, not the SRTP one of RTSP.
  Profile = headers::TransportProfileAVP;
  for (const auto& p : md.MediaName.Protos) {
    if (p == "SAVP") Profile = headers::TransportProfileSAVP;
  }

  if (const auto v = md.Attribute("key-mgmt")) {
    auto m = detail::UnmarshalKeyMgmt(*v);
    if (!m) return common::Fail(m.error());
    if (*m) KeyMgmtMikey = std::move(**m);
  }

  if (const auto v = md.Attribute("crypto"); v && !v->empty()) {
    sdes::SDES s;
    if (auto ok = s.Unmarshal(*v); !ok) return ok;
    KeyMgmtSDES = std::move(s);
  }

  Control = std::string(md.Attribute("control").value_or(""));

  // The factory reads only the media type, the payload type that a token
  // stands for and the rtpmap and fmtp attributes, so tokens of one payload
  // type give formats of equal fields: each payload type is built once and
  // cloned for its repeats. Without this an m= line of thousands of tokens
  // over thousands of attributes would cost their product.
  std::vector<format::AttributeView> attributes;
  attributes.reserve(md.Attributes.size());
  for (const auto& a : md.Attributes) attributes.push_back({a.Key, a.Value});
  std::unordered_map<std::string, std::shared_ptr<format::Format>> built;

  Formats.clear();
  for (const auto& token : md.MediaName.Formats) {
    const std::string key = PayloadTypeKey(token);
    if (const auto it = built.find(key); it != built.end()) {
      Formats.push_back(it->second->Clone());
      continue;
    }
    auto f = format::Unmarshal(md.MediaName.Media, std::span<const format::AttributeView>(attributes), token);
    if (!f) return common::Fail(f.error());
    built.emplace(key, *f);
    Formats.push_back(std::move(*f));
  }
  if (Formats.empty()) return common::Fail("no formats found");
  return common::Ok();
}

common::Result<sdp::MediaDescription> Media::Marshal() const {
  sdp::MediaDescription md;
  md.MediaName.Media = Type;
  md.MediaName.Port.Value = 0;
  md.MediaName.Protos = {"RTP", Profile == headers::TransportProfileSAVP ? "SAVP" : "AVP"};
  for (const auto& f : Formats) md.MediaName.Formats.push_back(std::to_string(f->PayloadType()));

  if (!ID.empty()) md.Attributes.push_back({"mid", detail::OneLine(ID)});
  if (IsBackChannel) md.Attributes.push_back({"sendonly", ""});
  if (KeyMgmtMikey) {
    auto v = detail::MarshalKeyMgmt(*KeyMgmtMikey);
    if (!v) return common::Fail(v.error());
    md.Attributes.push_back({"key-mgmt", std::move(*v)});
  }
  md.Attributes.push_back({"control", detail::OneLine(Control)});

  for (const auto& f : Formats) {
    const std::string pt = std::to_string(f->PayloadType());
    if (const auto rtpmap = f->RTPMap(); !rtpmap.empty()) md.Attributes.push_back({"rtpmap", pt + " " + rtpmap});
    if (const auto fmtp = f->FMTP(); !fmtp.empty()) md.Attributes.push_back({"fmtp", pt + " " + JoinFMTP(fmtp)});
  }
  return md;
}

common::Result<base::URL> Media::URL(const std::optional<base::URL>& base_url) const {
  if (!base_url) return common::Fail("Content-Base header not provided");
  if (Control.empty()) return *base_url;

  if (Control.starts_with("rtsp://") || Control.starts_with("rtsps://")) {
    auto u = base::ParseURL(Control);
    if (!u) return u;
    u->Host = base_url->Host;
    u->User = base_url->User;
    return u;
  }

  std::string text = base_url->String();
  if (!Control.starts_with('?') && !Control.starts_with('/') && !text.ends_with('/')) text += '/';
  text += Control;
  return base::ParseURL(text);
}

}  // namespace rivelka::description
