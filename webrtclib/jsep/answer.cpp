/*
 * Turns an offer into an answer in two passes. The first walks the offered sections in order and
 * records for each whether it is taken, and with which codecs, direction and stream identifiers;
 * the second writes the SDP text from these records and the offer. Between the two, the transport
 * is read from the taken sections, which settles the DTLS role that the text states. Both passes
 * use one index for answer.Media and the offer's sections, so the first must push exactly one
 * record per section, refused ones included.
 */
#include "webrtclib/jsep/answer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webrtclib/jsep/section.hpp"

namespace webrtclib::jsep {

using namespace detail;

namespace {

// The accepted codecs of one audio or video section, with the fmtp lines
// this side writes.
std::vector<Codec> MatchCodecs(MediaKind kind, const std::vector<Codec>& offered, const CodecRegistry& reg) {
  // Media codecs are gathered first because a retransmission codec is kept only if its apt names
  // one of them, and the offer may list the two in either order.
  std::vector<Codec> primary;
  for (const Codec& o : offered) {
    if (IsRtx(o)) continue;
    if (const Codec* r = reg.FindMatch(kind, o)) {
      Codec c = *r;
      // The registry's entry supplies the codec and its parameters, the offer its number: opus
      // registered at 97 and offered at 111 is answered as 111.
      c.PayloadType = o.PayloadType;
      primary.push_back(std::move(c));
    }
  }
  std::vector<Codec> rtx;
  for (const Codec& o : offered) {
    if (!IsRtx(o) || !reg.HasRtx(kind, o.ClockRate)) continue;
    auto apt = Apt(o);
    if (!apt) continue;
    bool known = std::any_of(primary.begin(), primary.end(), [&](const Codec& p) { return p.PayloadType == *apt; });
    if (known)
      rtx.push_back({fmt::format("{}/rtx", String(kind)), o.ClockRate, 0, fmt::format("apt={}", *apt), o.PayloadType});
  }
  primary.insert(primary.end(), rtx.begin(), rtx.end());
  return primary;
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
    // The value comes from the peer, so the error quotes at most 64 characters of it.
    return common::Fail(fmt::format("invalid ice-ufrag \"{}\"", std::string_view(c.Ufrag).substr(0, 64)));
  }
  // The password is a secret and is left out of the message.
  if (c.Pwd.size() < 22 || !IsTokenOf(c.Pwd, 256, IsICEChar)) return common::Fail("invalid ice-pwd");
  return common::Ok();
}

bool IsICERestart(const std::optional<ICECredentials>& previous, const ICECredentials& now) {
  return previous && *previous != now;
}

common::Result<Answer> CreateAnswer(std::string_view offer, const AnswerSettings& s) {
  SessionDescription sd;
  COMMON_RETURN_IF_ERROR(Parse(offer, sd));
  if (sd.MediaDescriptions.empty()) return common::Fail("offer has no media sections");
  if (sd.MediaDescriptions.size() > MaxMediaSections) return common::Fail("too many media sections");

  const auto bundle = BundleGroup(sd);
  Answer answer;
  std::vector<std::string_view> mids;
  // Indexed by MediaKind. Once a section of a kind sends, later sections of that kind get no
  // sender.
  bool sender_used[2] = {false, false};
  bool data_taken = false;
  // These pointers refer to sections inside sd, so sd.MediaDescriptions must not change while they
  // are in use.
  std::vector<const MediaDescription*> taken;

  for (size_t i = 0; i < sd.MediaDescriptions.size(); ++i) {
    const MediaDescription& m = sd.MediaDescriptions[i];
    NegotiatedMedia n;
    n.Media = m.MediaName.Media;
    n.Rejected = true;
    // Port 0 refuses a section, except beside bundle-only, where it means that the section exists
    // only on the bundle's transport.
    const bool offered_rejected = m.MediaName.Port.Value == 0 && !HasAttribute(m, "bundle-only");
    auto mid = SectionMid(m, mids);
    if (!mid) return common::Fail(mid.error());
    // A section the offerer has already refused may lack a mid. Any other needs one, since the
    // bundle group refers to sections by mid.
    if (!*mid && !offered_rejected) return common::Fail(fmt::format("media section {} has no mid", i));
    if (*mid) n.Mid = std::string(**mid);
    // One transport: the sections of the bundle group, or the first section
    // when the offer bundles nothing.
    const bool in_bundle =
        bundle.empty() ? taken.empty() : std::find(bundle.begin(), bundle.end(), n.Mid) != bundle.end();
    // Without a group, taken stays empty until a section is accepted, so a refused first section
    // leaves the transport to the next one.
    if (offered_rejected || !in_bundle) {
      answer.Media.push_back(std::move(n));
      continue;
    }

    if (m.MediaName.Media == "application") {
      if (s.DataChannels && !data_taken && IsDataChannelProto(m)) {
        auto port = ParseNumber<uint16_t>(m.Attribute("sctp-port").value_or("5000"));
        // Without the attribute a peer takes 64 KiB (RFC 8841 section 6.1).
        auto max_size = ParseNumber<uint64_t>(m.Attribute("max-message-size").value_or("65536"));
        // A port or size that does not parse, or port 0, refuses this section but does not fail
        // the offer.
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

    // RTCP gets no transport of its own here, so a section that does not offer rtcp-mux is
    // refused.
    if ((m.MediaName.Media != "audio" && m.MediaName.Media != "video") || !IsRtpProto(m) ||
        !HasAttribute(m, "rtcp-mux")) {
      answer.Media.push_back(std::move(n));
      continue;
    }
    const MediaKind kind = m.MediaName.Media == "audio" ? MediaKind::Audio : MediaKind::Video;
    const Direction offered = SectionDirection(m, sd);
    // A section that stays Inactive is still accepted when its codecs match. Audio and video are
    // never answered with sendrecv.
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
    n.Codecs = MatchCodecs(kind, SectionCodecs(m), *s.Codecs);
    if (n.Codecs.empty()) {
      // With a track waiting to be sent, a missing codec fails the whole answer; otherwise it
      // costs only this section.
      if (dir == Direction::SendOnly) {
        return common::Fail(common::Error(
            ErrNoCommonCodec, fmt::format("no codec in common with the offer for the {} track", String(kind))));
      }
      answer.Media.push_back(std::move(n));
      continue;
    }
    // The identifiers are read even where they are then dropped, as for audio or when publishing,
    // so a bad one still fails the offer.
    auto rids = SendRids(m, n.Mid);
    if (!rids) return common::Fail(rids.error());
    if (dir == Direction::RecvOnly && kind == MediaKind::Video) n.Rids = std::move(*rids);
    if (dir == Direction::RecvOnly) n.SSRCs = SignalledSSRCs(m);
    n.Rejected = false;
    n.Dir = dir;
    n.RTCPFeedback = MatchFeedback(m, n.Codecs, s.Codecs->Feedbacks(kind));
    n.Extensions = MatchExtensions(m, s.Codecs->HeaderExtensions(kind));
    n.ReducedSizeRTCP = HasAttribute(m, "rtcp-rsize");
    answer.Media.push_back(std::move(n));
    taken.push_back(&m);
  }
  if (taken.empty()) return common::Fail("offer takes no media section");

  auto transport = ReadTransport(sd, *taken.front(), taken, SetupOf::Offer);
  if (!transport) return common::Fail(transport.error());
  // The loop above stored the SCTP values in answer.Remote. They are carried over here because
  // assigning the transport as a whole would overwrite them.
  answer.Remote = [&] {
    RemoteTransport r = std::move(transport->Remote);
    r.SCTPPort = answer.Remote.SCTPPort;
    r.MaxMessageSize = answer.Remote.MaxMessageSize;
    return r;
  }();
  answer.Role = transport->Role;
  // Compares the credentials just stored in answer.Remote, so it must follow that assignment.
  answer.ICERestart = IsICERestart(s.PreviousRemoteICE, answer.Remote.ICE);

  // The text (RFC 8829 section 5.3.1), with every transport attribute
  // repeated in each bundled section and the candidates in the first.
  std::string out;
  out.reserve(4096);
  std::vector<std::string_view> accepted;
  for (const auto& n : answer.Media) {
    if (!n.Rejected) accepted.push_back(n.Mid);
  }
  AppendSessionHead(out, s.SessionID, s.SessionVersion, accepted, sd.Attribute("extmap-allow-mixed").has_value());
  const std::string_view setup = answer.Role == dtls::Role::Server ? "passive" : "active";

  bool first = true;
  bool sender_written[2] = {false, false};
  for (size_t i = 0; i < answer.Media.size(); ++i) {
    const NegotiatedMedia& n = answer.Media[i];
    const MediaDescription& m = sd.MediaDescriptions[i];
    if (n.Rejected) {
      // An answer needs as many media lines as the offer, in the same order, so a refused section
      // keeps its line with port 0 and its protocols and formats are echoed.
      fmt::format_to(std::back_inserter(out), "m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.MediaName.Media, Protos(m),
                     fmt::join(m.MediaName.Formats, " "));
      if (!n.Mid.empty()) fmt::format_to(std::back_inserter(out), "a=mid:{}\r\n", n.Mid);
      continue;
    }
    if (n.Media == "application") {
      // Port 9 is SDP's customary placeholder under ICE; the usable addresses are in the
      // candidates.
      fmt::format_to(std::back_inserter(out), "m=application 9 {} webrtc-datachannel\r\n", Protos(m));
      AppendTransport(out, s.ICE, s.Fingerprint, setup, n.Mid);
      fmt::format_to(std::back_inserter(out), "a=sctp-port:{}\r\na=max-message-size:{}\r\n", s.SCTPPort,
                     s.MaxMessageSize);
    } else {
      const MediaKind kind = n.Media == "audio" ? MediaKind::Audio : MediaKind::Video;
      std::vector<unsigned> pts;
      for (const auto& c : n.Codecs) pts.push_back(c.PayloadType);
      fmt::format_to(std::back_inserter(out), "m={} 9 {} {}\r\n", n.Media, Protos(m), fmt::join(pts, " "));
      AppendTransport(out, s.ICE, s.Fingerprint, setup, n.Mid);
      for (const auto& e : n.Extensions) fmt::format_to(std::back_inserter(out), "a=extmap:{} {}\r\n", e.ID, e.URI);
      fmt::format_to(std::back_inserter(out), "a={}\r\n", String(n.Dir));
      // Stays null unless this section sends. It is then the first track of the kind, the same one
      // the first pass found.
      const LocalTrack* track = nullptr;
      if (n.Dir == Direction::SendOnly && !sender_written[static_cast<int>(kind)]) {
        sender_written[static_cast<int>(kind)] = true;
        auto it =
            std::find_if(s.Tracks.begin(), s.Tracks.end(), [kind](const LocalTrack& t) { return t.Kind == kind; });
        if (it != s.Tracks.end()) track = &*it;
      }
      if (track) AppendMsid(out, *track);
      out += "a=rtcp-mux\r\n";
      if (n.ReducedSizeRTCP) out += "a=rtcp-rsize\r\n";
      AppendCodecs(out, n.Codecs, n.RTCPFeedback);
      if (!n.Rids.empty()) {
        for (const auto& r : n.Rids) fmt::format_to(std::back_inserter(out), "a=rid:{} recv\r\n", r);
        fmt::format_to(std::back_inserter(out), "a=simulcast:recv {}\r\n", fmt::join(n.Rids, ";"));
      }
      // An accepted rtx codec decides whether the retransmission SSRC is announced as well.
      if (track) AppendSSRCs(out, *track, std::any_of(n.Codecs.begin(), n.Codecs.end(), IsRtx));
    }
    // Refused sections have already left through continue, so the first one to get here is the
    // first taken.
    if (first) AppendCandidates(out, s.Candidates, s.EndOfCandidates);
    first = false;
  }
  answer.SDP = std::move(out);
  return answer;
}

}  // namespace webrtclib::jsep
