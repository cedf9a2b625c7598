/*
 * Turns the attribute lines that offers and answers share into typed values, and writes this
 * side's lines as SDP text. Parse fills a SessionDescription, which the readers then walk,
 * splitting values with Cut and checking them with ParseNumber and IsTokenOf. Several results are
 * views into that description, so it has to outlive them. Unusable codec, extension and SSRC lines
 * are skipped, while a bad mid, send rid, fingerprint or setup ends the read with an error. The
 * Append functions keep no state: they add CRLF-ended lines to the caller's string, so the order
 * of calls is the order of lines.
 */
#include "webrtclib/jsep/section.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace webrtclib::jsep::detail {

namespace {

// rid-id of RFC 8851: letters, digits, "-" and "_".
bool IsRidChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Both halves are views into `s`. "96 VP8/90000" gives {"96", "VP8/90000"}; without a blank the
// second half is empty, which is what ends the callers' loops over blank-separated lists. Two
// blanks in a row make such a loop see one empty item.
std::pair<std::string_view, std::string_view> Cut(std::string_view s) {
  auto sp = s.find(' ');
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), s.substr(sp + 1)};
}

bool IsICEChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsTokenChar(char c) {
  // The range leaves printable ASCII without the blank. Bytes from 0x80 up fail it whether char is
  // signed (they are negative) or unsigned (they are above 0x7f).
  return c > 0x20 && c < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

bool IsTokenOf(std::string_view s, size_t max, bool (*ok)(char)) {
  // all_of is true for an empty range, so emptiness needs its own test. The length comes before
  // the scan, so overlong input is refused without reading it.
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

common::Status Parse(std::string_view text, SessionDescription& sd) {
  // The cap comes before Unmarshal, so oversized text costs no parsing. A text of exactly
  // MaxDescriptionSize bytes still passes.
  if (text.size() > MaxDescriptionSize) {
    return common::Fail(
        fmt::format("session description too large: {} bytes (at most {})", text.size(), MaxDescriptionSize));
  }
  return sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<std::string_view> MediaOrSession(const MediaDescription& m, const SessionDescription& sd,
                                               std::string_view key) {
  // Presence decides, not content: an attribute that the section states with an empty value still
  // hides the session's.
  if (auto v = m.Attribute(key)) return v;
  return sd.Attribute(key);
}

bool HasAttribute(const MediaDescription& m, std::string_view key) { return m.Attribute(key).has_value(); }

Direction SectionDirection(const MediaDescription& m, const SessionDescription& sd) {
  // The order of this list decides when a section states several directions: "sendonly" wins over
  // "inactive". "sendrecv" must be looked up here because it overrides the session level: a
  // session "inactive" with a section "sendrecv" gives SendRecv.
  for (auto [key, dir] : {std::pair{"sendonly", Direction::SendOnly}, std::pair{"recvonly", Direction::RecvOnly},
                          std::pair{"inactive", Direction::Inactive}, std::pair{"sendrecv", Direction::SendRecv}}) {
    if (m.Attribute(key)) return dir;
  }
  // "sendrecv" is not looked up at this level, as it is the result below anyway.
  for (auto [key, dir] : {std::pair{"sendonly", Direction::SendOnly}, std::pair{"recvonly", Direction::RecvOnly},
                          std::pair{"inactive", Direction::Inactive}}) {
    if (sd.Attribute(key)) return dir;
  }
  return Direction::SendRecv;
}

bool Sends(Direction d) { return d == Direction::SendRecv || d == Direction::SendOnly; }
bool Receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// Works in two passes, since rtpmap and fmtp lines may come in either order: the first collects
// them by payload type, the second follows the formats of the m= line. With formats "111 0" and
// "rtpmap:111 opus/48000/2" the result is audio/opus (48000, 2 channels), then audio/PCMU. A
// payload type that the m= line does not list is left out.
std::vector<Codec> SectionCodecs(const MediaDescription& m) {
  std::map<uint8_t, Codec> by_pt;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rtpmap" && a.Key != "fmtp") continue;
    auto [pt_text, rest] = Cut(a.Value);
    auto pt = ParseNumber<uint8_t>(pt_text);
    // RTP has seven bits for the payload type, so 127 is the largest.
    if (!pt || *pt > 127) continue;
    // This creates the entry at the first mention, even by an fmtp line alone. An empty MimeType
    // marks an entry that has no usable rtpmap yet.
    Codec& c = by_pt[*pt];
    c.PayloadType = *pt;
    if (a.Key == "fmtp") {
      if (c.Fmtp.empty()) c.Fmtp = std::string(rest);
      continue;
    }
    // The first usable rtpmap stands. One that fails a check below leaves MimeType empty, so a
    // later line for the same payload type can still fill it.
    if (!c.MimeType.empty()) continue;
    // <encoding name>/<clock rate>[/<channels>]
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    auto clock_text = rest.substr(slash + 1);
    auto slash2 = clock_text.find('/');
    // Without a second slash `slash2` is npos and substr takes the whole text: "90000" is read as
    // it is, while "48000/2" is read as 48000 here and 2 below.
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
    // A format repeated on the m= line counts once, at its first place.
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
    // The 8000 holds for G722 too: RFC 3551 sets its RTP clock to 8000 although it samples at 16
    // kHz. Channels stays 0, which AppendCodecs takes as "not stated".
    for (const auto& s : kStatic) {
      if (s.pt == *pt && m.MediaName.Media == "audio") out.push_back({s.mime, 8000, 0, "", s.pt});
    }
  }
  return out;
}

bool IsRtx(const Codec& c) {
  auto n = c.Name();
  // Setting bit 0x20 folds ASCII upper case to lower, so "RTX" and "rtx" both match; encoding
  // names are case-insensitive.
  return n.size() == 3 && (n[0] | 0x20) == 'r' && (n[1] | 0x20) == 't' && (n[2] | 0x20) == 'x';
}

std::optional<uint8_t> Apt(const Codec& c) {
  auto apt = FmtpParameter(c.Fmtp, "apt");
  auto pt = apt ? ParseNumber<uint8_t>(*apt) : std::nullopt;
  // ParseNumber wants the whole text to be a number, so "apt=96" gives 96, while "apt=96x" and
  // "apt=200" give none.
  if (!pt || *pt > 127) return std::nullopt;
  return pt;
}

// The result goes codec by codec, in the order of `ours` within each. For payload types 96 and
// 102, `ours` of "nack" and "nack pli", and the lines "* nack" and "96 nack pli", it is (96,
// nack), (96, nack pli), (102, nack).
std::vector<std::pair<uint8_t, Feedback>> MatchFeedback(const MediaDescription& m, const std::vector<Codec>& codecs,
                                                        const std::vector<Feedback>& ours) {
  std::vector<std::pair<uint8_t, Feedback>> out;
  for (const Codec& c : codecs) {
    if (IsRtx(c)) continue;
    std::vector<std::string_view> listed;
    for (const auto& a : m.Attributes) {
      if (a.Key != "rtcp-fb") continue;
      auto [pt, fb] = Cut(a.Value);
      // An unreadable payload type parses to nullopt, which equals no codec's. The rest of the
      // line is compared as a whole later, so "nack pli" does not count as "nack".
      if (pt == "*" || ParseNumber<uint8_t>(pt) == c.PayloadType) listed.push_back(fb);
    }
    for (const Feedback& f : ours) {
      if (std::find(listed.begin(), listed.end(), f) != listed.end()) out.emplace_back(c.PayloadType, f);
    }
  }
  return out;
}

std::vector<HeaderExtension> MatchExtensions(const MediaDescription& m, const std::vector<std::string>& ours) {
  std::vector<HeaderExtension> out;
  for (const auto& a : m.Attributes) {
    if (a.Key != "extmap") continue;
    // <id>[/<direction>] <uri> [<attributes>] (RFC 8285 section 8)
    auto [id_text, rest] = Cut(a.Value);
    id_text = id_text.substr(0, id_text.find('/'));
    auto uri = Cut(rest).first;
    auto id = ParseNumber<uint16_t>(id_text);
    // In RFC 8285 the id 0 is padding, 15 is reserved in the one-byte form, and the two-byte form
    // has eight bits for the id.
    if (!id || *id == 0 || *id == 15 || *id > 255) continue;
    if (std::find(ours.begin(), ours.end(), uri) == ours.end()) continue;
    // The first line wins for the id and for the URI alike, so neither can map to two things.
    bool taken =
        std::any_of(out.begin(), out.end(), [&](const HeaderExtension& e) { return e.ID == *id || e.URI == uri; });
    if (!taken) out.push_back({*id, std::string(uri)});
  }
  return out;
}

common::Result<std::vector<std::string>> SendRids(const MediaDescription& m, std::string_view mid) {
  std::vector<std::string> rids;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rid") continue;
    auto [id, rest] = Cut(a.Value);
    if (Cut(rest).first != "send") continue;
    // Distinct rids count towards the cap. It is tested before the duplicate check, so with the
    // list full a further send line fails even if it repeats a known rid.
    if (rids.size() == MaxRids) {
      return common::Fail(fmt::format("too many rids in media section \"{}\" (more than {})", mid, MaxRids));
    }
    if (!IsTokenOf(id, MaxRidLength, IsRidChar)) {
      // The cut keeps overlong outside text from filling the error message.
      return common::Fail(fmt::format("invalid rid \"{}\"", id.substr(0, 64)));
    }
    if (std::find(rids.begin(), rids.end(), id) == rids.end()) rids.emplace_back(id);
  }
  return rids;
}

std::vector<uint32_t> SignalledSSRCs(const MediaDescription& m) {
  std::vector<uint32_t> ssrcs;
  for (const auto& a : m.Attributes) {
    // Beyond the cap lines are skipped, not refused. The same SSRC usually stands on several lines
    // (cname, msid), hence the duplicate check below.
    if (a.Key != "ssrc" || ssrcs.size() == MaxSignalledSSRCs) continue;
    auto ssrc = ParseNumber<uint32_t>(Cut(a.Value).first);
    if (ssrc && std::find(ssrcs.begin(), ssrcs.end(), *ssrc) == ssrcs.end()) ssrcs.push_back(*ssrc);
  }
  return ssrcs;
}

common::Result<std::optional<std::string_view>> SectionMid(const MediaDescription& m,
                                                           std::vector<std::string_view>& seen) {
  auto mid = m.Attribute("mid");
  if (!mid) return std::optional<std::string_view>();
  if (!IsTokenOf(*mid, MaxMidLength, IsTokenChar)) {
    return common::Fail(fmt::format("invalid mid \"{}\"", mid->substr(0, 64)));
  }
  if (std::find(seen.begin(), seen.end(), *mid) != seen.end()) {
    return common::Fail(fmt::format("duplicate mid \"{}\"", *mid));
  }
  // Recorded only once it has passed both checks. `seen` holds views, so the description must
  // outlive it; a section without a mid adds nothing.
  seen.push_back(*mid);
  return mid;
}

common::Result<Transport> ReadTransport(const SessionDescription& sd, const MediaDescription& first,
                                        const std::vector<const MediaDescription*>& taken, SetupOf setup_of) {
  const char* what = setup_of == SetupOf::Offer ? "offer" : "answer";
  Transport t;
  auto ufrag = MediaOrSession(first, sd, "ice-ufrag");
  auto pwd = MediaOrSession(first, sd, "ice-pwd");
  // Each is looked up on its own, so one may come from the section and the other from the session
  // level.
  if (!ufrag || !pwd) return common::Fail(fmt::format("{} has no ICE credentials", what));
  t.Remote.ICE = {std::string(*ufrag), std::string(*pwd)};
  COMMON_RETURN_IF_ERROR(ValidateCredentials(t.Remote.ICE));

  auto fp_text = MediaOrSession(first, sd, "fingerprint");
  if (!fp_text) return common::Fail(fmt::format("{} has no fingerprint", what));
  auto fp = dtls::Fingerprint::Parse(*fp_text);
  if (!fp) return common::Fail(common::Error("invalid fingerprint attribute: " + fp.error().String(), fp.error()));
  t.Remote.Fingerprint = std::move(*fp);

  // A missing attribute means "active" (RFC 4145 section 4); an answer
  // chooses a role, so "actpass" is no answer (RFC 8842 section 5.3).
  std::string_view setup = MediaOrSession(first, sd, "setup").value_or("active");
  // "actpass" leaves the choice to this side, which then takes the server's part and waits for the
  // ClientHello. A peer that is "active" is the client, so this side is the server; "passive"
  // turns that round. In an answer "actpass" ends in the error below.
  if ((setup == "actpass" && setup_of == SetupOf::Offer) || setup == "active") {
    t.Role = dtls::Role::Server;
  } else if (setup == "passive") {
    t.Role = dtls::Role::Client;
  } else {
    return common::Fail(fmt::format("invalid setup \"{}\"", setup.substr(0, 64)));
  }

  auto options = MediaOrSession(first, sd, "ice-options").value_or("");
  // "ice2 trickle" is read as "ice2", then "trickle"; the empty tail ends the loop. Unknown
  // options are passed over.
  for (std::string_view rest = options; !rest.empty();) {
    auto [opt, tail] = Cut(rest);
    if (opt == "trickle") t.Remote.Trickle = true;
    rest = tail;
  }

  size_t count = 0;
  for (const MediaDescription* m : taken) {
    for (const auto& a : m->Attributes) {
      if (a.Key == "end-of-candidates") t.Remote.EndOfCandidates = true;
      if (a.Key != "candidate") continue;
      // Counts every candidate line of all taken sections, also those skipped below, so the cap
      // bounds the parsing and not just the result.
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
      t.Remote.Candidates.push_back(std::move(*c));
    }
  }
  if (sd.Attribute("end-of-candidates")) t.Remote.EndOfCandidates = true;
  return t;
}

// Keeps the group's order and returns views into `sd`. Whether a section with such a mid exists is
// not checked here.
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

void AppendSessionHead(std::string& out, uint64_t session_id, uint64_t version,
                       const std::vector<std::string_view>& bundle, bool extmap_allow_mixed) {
  fmt::format_to(std::back_inserter(out), "v=0\r\no=- {} {} IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", session_id, version);
  fmt::format_to(std::back_inserter(out), "a=group:BUNDLE {}\r\n", fmt::join(bundle, " "));
  if (extmap_allow_mixed) out += "a=extmap-allow-mixed\r\n";
  out += "a=msid-semantic: WMS\r\n";
}

void AppendTransport(std::string& out, const ICECredentials& ice, const dtls::Fingerprint& fp, std::string_view setup,
                     std::string_view mid) {
  // The c= line opens the block because SDP wants a section's connection line ahead of its
  // attributes, so this belongs right after the m= line.
  fmt::format_to(std::back_inserter(out),
                 "c=IN IP4 0.0.0.0\r\na=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n"
                 "a=fingerprint:{}\r\na=setup:{}\r\na=mid:{}\r\n",
                 ice.Ufrag, ice.Pwd, fp.String(), setup, mid);
}

void AppendCandidates(std::string& out, const std::vector<ice::Candidate>& candidates, bool end) {
  for (const auto& c : candidates) fmt::format_to(std::back_inserter(out), "a=candidate:{}\r\n", c.Marshal());
  if (end) out += "a=end-of-candidates\r\n";
}

void AppendCodecs(std::string& out, const std::vector<Codec>& codecs,
                  const std::vector<std::pair<uint8_t, Feedback>>& feedback) {
  for (const auto& c : codecs) {
    // Zero channels leave the last field out: "VP8/90000" against "opus/48000/2".
    if (c.Channels != 0) {
      fmt::format_to(std::back_inserter(out), "a=rtpmap:{} {}/{}/{}\r\n", c.PayloadType, c.Name(), c.ClockRate,
                     c.Channels);
    } else {
      fmt::format_to(std::back_inserter(out), "a=rtpmap:{} {}/{}\r\n", c.PayloadType, c.Name(), c.ClockRate);
    }
    for (const auto& [pt, fb] : feedback) {
      if (pt == c.PayloadType) fmt::format_to(std::back_inserter(out), "a=rtcp-fb:{} {}\r\n", pt, fb);
    }
    if (!c.Fmtp.empty()) fmt::format_to(std::back_inserter(out), "a=fmtp:{} {}\r\n", c.PayloadType, c.Fmtp);
  }
}

void AppendMsid(std::string& out, const LocalTrack& track) {
  fmt::format_to(std::back_inserter(out), "a=msid:{} {}\r\n", track.StreamID, track.TrackID);
}

void AppendSSRCs(std::string& out, const LocalTrack& track, bool rtx) {
  // Zero means that no SSRC was set, and then nothing is written, not even the group line.
  if (track.SSRC == 0) return;
  rtx = rtx && track.RtxSSRC != 0;
  // FID names the primary SSRC first and its retransmission second: with SSRC 1000 and RtxSSRC
  // 2000 the line ends in "FID 1000 2000".
  if (rtx) fmt::format_to(std::back_inserter(out), "a=ssrc-group:FID {} {}\r\n", track.SSRC, track.RtxSSRC);
  // Without retransmission the second entry is 0 and is skipped, so one loop serves both cases.
  for (uint32_t ssrc : {track.SSRC, rtx ? track.RtxSSRC : 0u}) {
    if (ssrc == 0) continue;
    fmt::format_to(std::back_inserter(out), "a=ssrc:{} cname:{}\r\na=ssrc:{} msid:{} {}\r\n", ssrc, track.CNAME, ssrc,
                   track.StreamID, track.TrackID);
  }
}

}  // namespace webrtclib::jsep::detail
