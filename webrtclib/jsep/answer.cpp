#include "webrtclib/jsep/answer.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "rtsplib/sdp/session_description.hpp"

namespace webrtclib::jsep {

namespace {

using rivelka::sdp::MediaDescription;
using rivelka::sdp::SessionDescription;

bool IsICEChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsTokenOf(std::string_view s, size_t max, bool (*ok)(char)) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

// rid-id of RFC 8851: letters, digits, "-" and "_".
bool IsRidChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// identification-tag of RFC 5888 is a token (RFC 4566): visible characters
// but a few separators.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at the first blank.
std::pair<std::string_view, std::string_view> Cut(std::string_view s) {
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

std::optional<std::string_view> MediaOrSession(const MediaDescription& m, const SessionDescription& sd,
                                               std::string_view key) {
  if (auto v = m.Attribute(key)) return v;
  return sd.Attribute(key);
}

bool HasAttribute(const MediaDescription& m, std::string_view key) { return m.Attribute(key).has_value(); }

Direction OfferedDirection(const MediaDescription& m, const SessionDescription& sd) {
  for (auto [key, dir] : {std::pair{"sendonly", Direction::SendOnly}, std::pair{"recvonly", Direction::RecvOnly},
                          std::pair{"inactive", Direction::Inactive}, std::pair{"sendrecv", Direction::SendRecv}}) {
    if (m.Attribute(key)) return dir;
  }
  for (auto [key, dir] : {std::pair{"sendonly", Direction::SendOnly}, std::pair{"recvonly", Direction::RecvOnly},
                          std::pair{"inactive", Direction::Inactive}}) {
    if (sd.Attribute(key)) return dir;
  }
  return Direction::SendRecv;
}

bool Sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool Receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// The offered codecs of a section, in the order of its m= line: rtpmap and
// fmtp per payload type, and the static types of RFC 3551 without rtpmap.
std::vector<Codec> OfferedCodecs(const MediaDescription& m) {
  std::map<uint8_t, Codec> by_pt;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rtpmap" && a.Key != "fmtp") continue;
    auto [pt_text, rest] = Cut(a.Value);
    auto pt = ParseNumber<uint8_t>(pt_text);
    if (!pt || *pt > 127) continue;
    Codec& c = by_pt[*pt];
    c.PayloadType = *pt;
    if (a.Key == "fmtp") {
      if (c.Fmtp.empty()) c.Fmtp = std::string(rest);
      continue;
    }
    if (!c.MimeType.empty()) continue;
    // <encoding name>/<clock rate>[/<channels>]
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto clock_text = rest.substr(slash + 1);
    auto slash2 = clock_text.find('/');
    auto clock = ParseNumber<uint32_t>(clock_text.substr(0, slash2));
    if (!clock) continue;
    if (slash2 != std::string_view::npos) {
      auto ch = ParseNumber<uint16_t>(clock_text.substr(slash2 + 1));
      if (!ch) continue;
      c.Channels = *ch;
    }
    c.MimeType = fmt::format("{}/{}", m.MediaName.Media, rest.substr(0, slash));
    c.ClockRate = *clock;
  }
  std::vector<Codec> out;
  std::set<uint8_t> seen;
  for (const auto& f : m.MediaName.Formats) {
    auto pt = ParseNumber<uint8_t>(f);
    if (!pt || *pt > 127 || !seen.insert(*pt).second) continue;
    auto it = by_pt.find(*pt);
    if (it != by_pt.end() && !it->second.MimeType.empty()) {
      out.push_back(it->second);
      continue;
    }
    static constexpr struct {
      uint8_t pt;
      const char* mime;
    } kStatic[] = {{0, "audio/PCMU"}, {8, "audio/PCMA"}, {9, "audio/G722"}};
    for (const auto& s : kStatic) {
      if (s.pt == *pt && m.MediaName.Media == "audio") out.push_back({s.mime, 8000, 0, "", s.pt});
    }
  }
  return out;
}

bool IsRtx(const Codec& c) {
  auto n = c.Name();
  return n.size() == 3 && (n[0] | 0x20) == 'r' && (n[1] | 0x20) == 't' && (n[2] | 0x20) == 'x';
}

// The accepted codecs of one audio or video section, with the fmtp lines
// this side writes.
std::vector<Codec> MatchCodecs(MediaKind kind, const std::vector<Codec>& offered, const CodecRegistry& reg) {
  std::vector<Codec> primary;
  for (const Codec& o : offered) {
    if (IsRtx(o)) continue;
    if (const Codec* r = reg.FindMatch(kind, o)) {
      Codec c = *r;
      c.PayloadType = o.PayloadType;
      primary.push_back(std::move(c));
    }
  }
  std::vector<Codec> rtx;
  for (const Codec& o : offered) {
    if (!IsRtx(o) || !reg.HasRtx(kind, o.ClockRate)) continue;
    auto apt = FmtpParameter(o.Fmtp, "apt");
    auto apt_pt = apt ? ParseNumber<uint8_t>(*apt) : std::nullopt;
    if (!apt_pt) continue;
    bool known = std::any_of(primary.begin(), primary.end(), [&](const Codec& p) { return p.PayloadType == *apt_pt; });
    if (known)
      rtx.push_back(
          {fmt::format("{}/rtx", String(kind)), o.ClockRate, 0, fmt::format("apt={}", *apt_pt), o.PayloadType});
  }
  primary.insert(primary.end(), rtx.begin(), rtx.end());
  return primary;
}

std::vector<std::pair<uint8_t, Feedback>> MatchFeedback(MediaKind kind, const MediaDescription& m,
                                                        const std::vector<Codec>& codecs, const CodecRegistry& reg) {
  std::vector<std::pair<uint8_t, Feedback>> out;
  const auto& ours = reg.Feedbacks(kind);
  for (const Codec& c : codecs) {
    if (IsRtx(c)) continue;
    std::vector<std::string_view> offered;
    for (const auto& a : m.Attributes) {
      if (a.Key != "rtcp-fb") continue;
      auto [pt, fb] = Cut(a.Value);
      if (pt == "*" || ParseNumber<uint8_t>(pt) == c.PayloadType) offered.push_back(fb);
    }
    for (const Feedback& f : ours) {
      if (std::find(offered.begin(), offered.end(), f) != offered.end()) out.emplace_back(c.PayloadType, f);
    }
  }
  return out;
}

std::vector<HeaderExtension> MatchExtensions(MediaKind kind, const MediaDescription& m, const CodecRegistry& reg) {
  std::vector<HeaderExtension> out;
  const auto& ours = reg.HeaderExtensions(kind);
  for (const auto& a : m.Attributes) {
    if (a.Key != "extmap") continue;
    // <id>[/<direction>] <uri> [<attributes>] (RFC 8285 section 8)
    auto [id_text, rest] = Cut(a.Value);
    id_text = id_text.substr(0, id_text.find('/'));
    auto uri = Cut(rest).first;
    auto id = ParseNumber<uint16_t>(id_text);
    if (!id || *id == 0 || *id == 15 || *id > 255) continue;
    if (std::find(ours.begin(), ours.end(), uri) == ours.end()) continue;
    bool taken =
        std::any_of(out.begin(), out.end(), [&](const HeaderExtension& e) { return e.ID == *id || e.URI == uri; });
    if (!taken) out.push_back({*id, std::string(uri)});
  }
  return out;
}

common::Result<std::vector<std::string>> OfferedRids(const MediaDescription& m, std::string_view mid) {
  std::vector<std::string> rids;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rid") continue;
    auto [id, rest] = Cut(a.Value);
    if (Cut(rest).first != "send") continue;
    if (rids.size() == MaxRids) {
      return common::Fail(fmt::format("too many rids in media section \"{}\" (more than {})", mid, MaxRids));
    }
    if (!IsTokenOf(id, MaxRidLength, IsRidChar)) {
      return common::Fail(fmt::format("invalid rid \"{}\"", id.substr(0, 64)));
    }
    if (std::find(rids.begin(), rids.end(), id) == rids.end()) rids.emplace_back(id);
  }
  return rids;
}

struct Transport {
  RemoteTransport remote;
  dtls::Role role = dtls::Role::Server;
};

// The remote transport, from the first taken section (with the session
// level as fallback); candidates from every taken section.
common::Result<Transport> ReadTransport(const SessionDescription& sd, const MediaDescription& first,
                                        const std::vector<const MediaDescription*>& taken) {
  Transport t;
  auto ufrag = MediaOrSession(first, sd, "ice-ufrag");
  auto pwd = MediaOrSession(first, sd, "ice-pwd");
  if (!ufrag || !pwd) return common::Fail("offer has no ICE credentials");
  t.remote.ICE = {std::string(*ufrag), std::string(*pwd)};
  COMMON_RETURN_IF_ERROR(ValidateCredentials(t.remote.ICE));

  auto fp_text = MediaOrSession(first, sd, "fingerprint");
  if (!fp_text) return common::Fail("offer has no fingerprint");
  auto fp = dtls::Fingerprint::Parse(*fp_text);
  if (!fp) return common::Fail(common::Error("invalid fingerprint attribute: " + fp.error().String(), fp.error()));
  t.remote.Fingerprint = std::move(*fp);

  // A missing attribute means "active" (RFC 4145 section 4).
  std::string_view setup = MediaOrSession(first, sd, "setup").value_or("active");
  if (setup == "actpass" || setup == "active") {
    t.role = dtls::Role::Server;
  } else if (setup == "passive") {
    t.role = dtls::Role::Client;
  } else {
    return common::Fail(fmt::format("invalid setup \"{}\"", setup.substr(0, 64)));
  }

  auto options = MediaOrSession(first, sd, "ice-options").value_or("");
  for (std::string_view rest = options; !rest.empty();) {
    auto [opt, tail] = Cut(rest);
    if (opt == "trickle") t.remote.Trickle = true;
    rest = tail;
  }

  size_t count = 0;
  for (const MediaDescription* m : taken) {
    for (const auto& a : m->Attributes) {
      if (a.Key == "end-of-candidates") t.remote.EndOfCandidates = true;
      if (a.Key != "candidate") continue;
      if (++count > MaxCandidates)
        return common::Fail(fmt::format("too many candidates (more than {})", MaxCandidates));
      auto c = ice::ParseCandidate(a.Value);
      if (!c) {
        // Names (mDNS among them) are not resolved: such a candidate is
        // left out, as an unreachable one would be.
        if (c.error().Message().starts_with("unsupported candidate address")) continue;
        return common::Fail(c.error());
      }
      if (c->Component != 1) continue;  // rtcp-mux: RTP's component only
      t.remote.Candidates.push_back(std::move(*c));
    }
  }
  if (sd.Attribute("end-of-candidates")) t.remote.EndOfCandidates = true;
  return t;
}

std::vector<std::string_view> BundleGroup(const SessionDescription& sd) {
  std::vector<std::string_view> mids;
  for (const auto& a : sd.Attributes) {
    if (a.Key != "group") continue;
    auto [semantics, rest] = Cut(a.Value);
    if (semantics != "BUNDLE") continue;
    while (!rest.empty()) {
      auto [mid, tail] = Cut(rest);
      if (!mid.empty()) mids.push_back(mid);
      rest = tail;
    }
    break;  // one bundle: the first group
  }
  return mids;
}

bool IsRtpProto(const MediaDescription& m) {
  const auto& p = m.MediaName.Protos;
  return p.size() == 4 && (p[0] == "UDP" || p[0] == "TCP") && p[1] == "TLS" && p[2] == "RTP" && p[3] == "SAVPF";
}

bool IsDataChannelProto(const MediaDescription& m) {
  const auto& p = m.MediaName.Protos;
  return p.size() == 3 && (p[0] == "UDP" || p[0] == "TCP") && p[1] == "DTLS" && p[2] == "SCTP" &&
         m.MediaName.Formats.size() == 1 && m.MediaName.Formats[0] == "webrtc-datachannel";
}

std::string Protos(const MediaDescription& m) { return fmt::format("{}", fmt::join(m.MediaName.Protos, "/")); }

void AppendTransport(std::string& out, const AnswerSettings& s, dtls::Role role, const std::string& mid) {
  fmt::format_to(std::back_inserter(out),
                 "c=IN IP4 0.0.0.0\r\na=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n"
                 "a=fingerprint:{}\r\na=setup:{}\r\na=mid:{}\r\n",
                 s.ICE.Ufrag, s.ICE.Pwd, s.Fingerprint.String(), role == dtls::Role::Server ? "passive" : "active",
                 mid);
}

void AppendCandidates(std::string& out, const AnswerSettings& s) {
  for (const auto& c : s.Candidates) fmt::format_to(std::back_inserter(out), "a=candidate:{}\r\n", c.Marshal());
  if (s.EndOfCandidates) out += "a=end-of-candidates\r\n";
}

}  // namespace

std::string_view String(Direction d) {
  switch (d) {
    case Direction::SendRecv: return "sendrecv";
    case Direction::SendOnly: return "sendonly";
    case Direction::RecvOnly: return "recvonly";
    case Direction::Inactive: break;
  }
  return "inactive";
}

common::Status ValidateCredentials(const ICECredentials& c) {
  if (c.Ufrag.size() < 4 || !IsTokenOf(c.Ufrag, 256, IsICEChar)) {
    return common::Fail(fmt::format("invalid ice-ufrag \"{}\"", std::string_view(c.Ufrag).substr(0, 64)));
  }
  if (c.Pwd.size() < 22 || !IsTokenOf(c.Pwd, 256, IsICEChar)) return common::Fail("invalid ice-pwd");
  return common::Ok();
}

common::Result<Answer> CreateAnswer(std::string_view offer, const AnswerSettings& s) {
  if (offer.size() > MaxDescriptionSize) {
    return common::Fail(
        fmt::format("session description too large: {} bytes (at most {})", offer.size(), MaxDescriptionSize));
  }
  SessionDescription sd;
  COMMON_RETURN_IF_ERROR(sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(offer.data()), offer.size())));
  if (sd.MediaDescriptions.empty()) return common::Fail("offer has no media sections");
  if (sd.MediaDescriptions.size() > MaxMediaSections) return common::Fail("too many media sections");

  const auto bundle = BundleGroup(sd);
  Answer answer;
  std::set<std::string_view> mids;
  bool sender_used[2] = {false, false};
  bool data_taken = false;
  std::vector<const MediaDescription*> taken;

  for (size_t i = 0; i < sd.MediaDescriptions.size(); ++i) {
    const MediaDescription& m = sd.MediaDescriptions[i];
    NegotiatedMedia n;
    n.Media = m.MediaName.Media;
    n.Rejected = true;
    const bool offered_rejected = m.MediaName.Port.Value == 0 && !HasAttribute(m, "bundle-only");
    auto mid = m.Attribute("mid");
    if (!mid && !offered_rejected) return common::Fail(fmt::format("media section {} has no mid", i));
    if (mid) {
      if (!IsTokenOf(*mid, MaxMidLength, IsTokenChar)) {
        return common::Fail(fmt::format("invalid mid \"{}\"", mid->substr(0, 64)));
      }
      if (!mids.insert(*mid).second) return common::Fail(fmt::format("duplicate mid \"{}\"", *mid));
      n.Mid = std::string(*mid);
    }
    // One transport: the sections of the bundle group, or the first section
    // when the offer bundles nothing.
    const bool in_bundle =
        bundle.empty() ? taken.empty() : std::find(bundle.begin(), bundle.end(), n.Mid) != bundle.end();
    if (offered_rejected || !in_bundle) {
      answer.Media.push_back(std::move(n));
      continue;
    }

    if (m.MediaName.Media == "application") {
      if (s.DataChannels && !data_taken && IsDataChannelProto(m)) {
        auto port = ParseNumber<uint16_t>(m.Attribute("sctp-port").value_or("5000"));
        // Without the attribute a peer takes 64 KiB (RFC 8841 section 6.1).
        auto max_size = ParseNumber<uint64_t>(m.Attribute("max-message-size").value_or("65536"));
        if (port && *port != 0 && max_size) {
          data_taken = true;
          n.Rejected = false;
          n.Dir = Direction::SendRecv;
          answer.Remote.SCTPPort = *port;
          answer.Remote.MaxMessageSize = *max_size;
          taken.push_back(&m);
        }
      }
      answer.Media.push_back(std::move(n));
      continue;
    }

    if ((m.MediaName.Media != "audio" && m.MediaName.Media != "video") || !IsRtpProto(m) ||
        !HasAttribute(m, "rtcp-mux")) {
      answer.Media.push_back(std::move(n));
      continue;
    }
    const MediaKind kind = m.MediaName.Media == "audio" ? MediaKind::Audio : MediaKind::Video;
    const Direction offered = OfferedDirection(m, sd);
    Direction dir = Direction::Inactive;
    if (s.Publish) {
      auto it = std::find_if(s.Tracks.begin(), s.Tracks.end(), [kind](const LocalTrack& t) { return t.Kind == kind; });
      if (it != s.Tracks.end() && !sender_used[static_cast<int>(kind)] && Receives(offered)) {
        dir = Direction::SendOnly;
        sender_used[static_cast<int>(kind)] = true;
      }
    } else if (Sends(offered)) {
      dir = Direction::RecvOnly;
    }
    n.Codecs = MatchCodecs(kind, OfferedCodecs(m), *s.Codecs);
    if (n.Codecs.empty()) {
      if (dir == Direction::SendOnly) {
        return common::Fail(common::Error(
            ErrNoCommonCodec, fmt::format("no codec in common with the offer for the {} track", String(kind))));
      }
      answer.Media.push_back(std::move(n));
      continue;
    }
    auto rids = OfferedRids(m, n.Mid);
    if (!rids) return common::Fail(rids.error());
    if (dir == Direction::RecvOnly && kind == MediaKind::Video) n.Rids = std::move(*rids);
    n.Rejected = false;
    n.Dir = dir;
    n.RTCPFeedback = MatchFeedback(kind, m, n.Codecs, *s.Codecs);
    n.Extensions = MatchExtensions(kind, m, *s.Codecs);
    n.ReducedSizeRTCP = HasAttribute(m, "rtcp-rsize");
    answer.Media.push_back(std::move(n));
    taken.push_back(&m);
  }
  if (taken.empty()) return common::Fail("offer takes no media section");

  auto transport = ReadTransport(sd, *taken.front(), taken);
  if (!transport) return common::Fail(transport.error());
  answer.Remote = [&] {
    RemoteTransport r = std::move(transport->remote);
    r.SCTPPort = answer.Remote.SCTPPort;
    r.MaxMessageSize = answer.Remote.MaxMessageSize;
    return r;
  }();
  answer.Role = transport->role;

  // The text (RFC 8829 section 5.3.1), with every transport attribute
  // repeated in each bundled section and the candidates in the first.
  std::string out;
  out.reserve(4096);
  fmt::format_to(std::back_inserter(out), "v=0\r\no=- {} {} IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", s.SessionID,
                 s.SessionVersion);
  std::vector<std::string_view> accepted;
  for (const auto& n : answer.Media) {
    if (!n.Rejected) accepted.push_back(n.Mid);
  }
  fmt::format_to(std::back_inserter(out), "a=group:BUNDLE {}\r\n", fmt::join(accepted, " "));
  if (sd.Attribute("extmap-allow-mixed")) out += "a=extmap-allow-mixed\r\n";
  out += "a=msid-semantic: WMS\r\n";

  bool first = true;
  bool sender_written[2] = {false, false};
  for (size_t i = 0; i < answer.Media.size(); ++i) {
    const NegotiatedMedia& n = answer.Media[i];
    const MediaDescription& m = sd.MediaDescriptions[i];
    if (n.Rejected) {
      fmt::format_to(std::back_inserter(out), "m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.MediaName.Media, Protos(m),
                     fmt::join(m.MediaName.Formats, " "));
      if (!n.Mid.empty()) fmt::format_to(std::back_inserter(out), "a=mid:{}\r\n", n.Mid);
      continue;
    }
    if (n.Media == "application") {
      fmt::format_to(std::back_inserter(out), "m=application 9 {} webrtc-datachannel\r\n", Protos(m));
      AppendTransport(out, s, answer.Role, n.Mid);
      fmt::format_to(std::back_inserter(out), "a=sctp-port:{}\r\na=max-message-size:{}\r\n", s.SCTPPort,
                     s.MaxMessageSize);
    } else {
      const MediaKind kind = n.Media == "audio" ? MediaKind::Audio : MediaKind::Video;
      std::vector<unsigned> pts;
      for (const auto& c : n.Codecs) pts.push_back(c.PayloadType);
      fmt::format_to(std::back_inserter(out), "m={} 9 {} {}\r\n", n.Media, Protos(m), fmt::join(pts, " "));
      AppendTransport(out, s, answer.Role, n.Mid);
      for (const auto& e : n.Extensions) fmt::format_to(std::back_inserter(out), "a=extmap:{} {}\r\n", e.ID, e.URI);
      fmt::format_to(std::back_inserter(out), "a={}\r\n", String(n.Dir));
      const LocalTrack* track = nullptr;
      if (n.Dir == Direction::SendOnly && !sender_written[static_cast<int>(kind)]) {
        sender_written[static_cast<int>(kind)] = true;
        auto it =
            std::find_if(s.Tracks.begin(), s.Tracks.end(), [kind](const LocalTrack& t) { return t.Kind == kind; });
        if (it != s.Tracks.end()) track = &*it;
      }
      if (track) fmt::format_to(std::back_inserter(out), "a=msid:{} {}\r\n", track->StreamID, track->TrackID);
      out += "a=rtcp-mux\r\n";
      if (n.ReducedSizeRTCP) out += "a=rtcp-rsize\r\n";
      bool has_rtx = false;
      for (const auto& c : n.Codecs) {
        has_rtx = has_rtx || IsRtx(c);
        if (c.Channels != 0) {
          fmt::format_to(std::back_inserter(out), "a=rtpmap:{} {}/{}/{}\r\n", c.PayloadType, c.Name(), c.ClockRate,
                         c.Channels);
        } else {
          fmt::format_to(std::back_inserter(out), "a=rtpmap:{} {}/{}\r\n", c.PayloadType, c.Name(), c.ClockRate);
        }
        for (const auto& [pt, fb] : n.RTCPFeedback) {
          if (pt == c.PayloadType) fmt::format_to(std::back_inserter(out), "a=rtcp-fb:{} {}\r\n", pt, fb);
        }
        if (!c.Fmtp.empty()) fmt::format_to(std::back_inserter(out), "a=fmtp:{} {}\r\n", c.PayloadType, c.Fmtp);
      }
      if (!n.Rids.empty()) {
        for (const auto& r : n.Rids) fmt::format_to(std::back_inserter(out), "a=rid:{} recv\r\n", r);
        fmt::format_to(std::back_inserter(out), "a=simulcast:recv {}\r\n", fmt::join(n.Rids, ";"));
      }
      if (track && track->SSRC != 0) {
        const bool rtx = has_rtx && track->RtxSSRC != 0;
        if (rtx) fmt::format_to(std::back_inserter(out), "a=ssrc-group:FID {} {}\r\n", track->SSRC, track->RtxSSRC);
        for (uint32_t ssrc : {track->SSRC, rtx ? track->RtxSSRC : 0u}) {
          if (ssrc == 0) continue;
          fmt::format_to(std::back_inserter(out), "a=ssrc:{} cname:{}\r\na=ssrc:{} msid:{} {}\r\n", ssrc, track->CNAME,
                         ssrc, track->StreamID, track->TrackID);
        }
      }
    }
    if (first) AppendCandidates(out, s);
    first = false;
  }
  answer.SDP = std::move(out);
  return answer;
}

}  // namespace webrtclib::jsep
