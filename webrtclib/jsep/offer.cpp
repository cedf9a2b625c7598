/*
 * Builds this side's SDP offers and checks the remote answers to them. CreateOffer works in two
 * steps: it fills Offer::Media, one record per section, then writes the SDP text from those
 * records. ApplyAnswer reads the records back, not the text, and walks the answer's sections
 * beside them by index, so it needs the Offer as CreateOffer returned it. Accepted sections are
 * gathered on the way, and their shared transport is read once, after the last section.
 */
#include "webrtclib/jsep/offer.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "webrtclib/jsep/section.hpp"

namespace webrtclib::jsep {

using namespace detail;

namespace {

// The codecs a section of the kind offers: every registered one, and the
// retransmission codecs whose "apt" names one of them.
std::vector<Codec> OfferedCodecs(MediaKind kind, const CodecRegistry& reg) {
  const auto& all = reg.Codecs(kind);
  std::vector<Codec> out;
  // Primary codecs go in first, so the second loop finds the target of an "apt" whatever the
  // registration order.
  for (const Codec& c : all) {
    if (!IsRtx(c)) out.push_back(c);
  }
  for (const Codec& c : all) {
    if (!IsRtx(c)) continue;
    auto apt = Apt(c);
    // With VP8 at 96, an rtx codec at 97 with "apt=96" is offered; one whose apt is absent or
    // names an unregistered payload type is left out.
    if (apt && std::any_of(out.begin(), out.end(), [&](const Codec& p) { return p.PayloadType == *apt; })) {
      out.push_back(c);
    }
  }
  return out;
}

// The offered codecs an answered section keeps, in the answer's order:
// those of a payload type of the offer that is the same codec, then the
// retransmission codecs of kept ones.
std::vector<Codec> KeptCodecs(MediaKind kind, const std::vector<Codec>& answered, const std::vector<Codec>& offered) {
  auto offered_as = [&](const Codec& a) -> const Codec* {
    auto it =
        std::find_if(offered.begin(), offered.end(), [&](const Codec& o) { return o.PayloadType == a.PayloadType; });
    return it == offered.end() ? nullptr : &*it;
  };
  std::vector<Codec> out;
  for (const Codec& a : answered) {
    const Codec* o = offered_as(a);
    // The offered codec is kept, not the answered one, so parameters rewritten by the peer do not
    // enter the result.
    if (o && !IsRtx(a) && !IsRtx(*o) && CodecsMatch(kind, a, *o)) out.push_back(*o);
  }
  // Counted before the retransmission codecs join `out`, so they are checked against primary
  // codecs only. The end iterator is rebuilt from this count on each round because push_back may
  // reallocate `out`.
  const size_t primaries = out.size();
  for (const Codec& a : answered) {
    const Codec* o = offered_as(a);
    if (!o || !IsRtx(a) || !IsRtx(*o) || a.ClockRate != o->ClockRate || Apt(a) != Apt(*o)) continue;
    // Has a value for offers of CreateOffer, as OfferedCodecs drops retransmission codecs without
    // an apt. An answer that keeps 125 (apt 102) but drops 102 loses 125 too.
    auto apt = Apt(*o);
    if (std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(primaries),
                    [&](const Codec& p) { return p.PayloadType == *apt; })) {
      out.push_back(*o);
    }
  }
  return out;
}

}  // namespace

// The registry is dereferenced for each transceiver; only an offer of data channels alone does
// without it. Every failure returns before any SDP text is written.
common::Result<Offer> CreateOffer(const OfferSettings& s) {
  if (s.Transceivers.empty() && !s.DataChannels) return common::Fail("offer has no media sections");
  Offer offer;
  // One id per URI across the bundle, as its sections share one RTP session.
  std::map<std::string, uint16_t> ext_ids;
  for (size_t i = 0; i < s.Transceivers.size(); ++i) {
    const Transceiver& t = s.Transceivers[i];
    if (t.Dir != Direction::SendOnly && t.Dir != Direction::RecvOnly) {
      return common::Fail(fmt::format("invalid transceiver direction \"{}\"", String(t.Dir)));
    }
    OfferedMedia o;
    // The mid is the section's index as text; ApplyAnswer compares it with the answer's mid at the
    // same index.
    o.Mid = std::to_string(i);
    o.Media = std::string(String(t.Kind));
    o.Dir = t.Dir;
    o.Codecs = OfferedCodecs(t.Kind, *s.Codecs);
    if (o.Codecs.empty()) return common::Fail(fmt::format("no {} codec registered", String(t.Kind)));
    for (const Codec& c : o.Codecs) {
      if (IsRtx(c)) continue;
      for (const Feedback& f : s.Codecs->Feedbacks(t.Kind)) o.RTCPFeedback.emplace_back(c.PayloadType, f);
    }
    for (const std::string& uri : s.Codecs->HeaderExtensions(t.Kind)) {
      // size() + 1 is evaluated before the insertion, so the first URI gets id 1. A URI already
      // numbered by an earlier section keeps its id and adds nothing to the count.
      auto [it, added] = ext_ids.try_emplace(uri, static_cast<uint16_t>(ext_ids.size() + 1));
      // The new URI is already in the map here, so 14 distinct ones pass and the 15th fails.
      if (added && ext_ids.size() > MaxHeaderExtensions) {
        return common::Fail(fmt::format("too many header extensions (more than {})", MaxHeaderExtensions));
      }
      o.Extensions.push_back({it->second, uri});
    }
    offer.Media.push_back(std::move(o));
  }
  // Comes after the transceivers, so that Media[i] and Transceivers[i] stay the same section for
  // the text below.
  if (s.DataChannels) {
    OfferedMedia o;
    o.Mid = std::to_string(s.Transceivers.size());
    o.Media = "application";
    o.Dir = Direction::SendRecv;
    offer.Media.push_back(std::move(o));
  }

  std::string out;
  out.reserve(4096);
  // Views into offer.Media, taken once it is complete: a later push_back could move the strings
  // and leave the views dangling.
  std::vector<std::string_view> mids;
  for (const auto& o : offer.Media) mids.push_back(o.Mid);
  AppendSessionHead(out, s.SessionID, s.SessionVersion, mids, true);
  for (size_t i = 0; i < offer.Media.size(); ++i) {
    const OfferedMedia& o = offer.Media[i];
    if (o.Media == "application") {
      out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
      AppendTransport(out, s.ICE, s.Fingerprint, "actpass", o.Mid);
      fmt::format_to(std::back_inserter(out), "a=sctp-port:{}\r\na=max-message-size:{}\r\n", s.SCTPPort,
                     s.MaxMessageSize);
    } else {
      const Transceiver& t = s.Transceivers[i];
      std::vector<unsigned> pts;
      for (const auto& c : o.Codecs) pts.push_back(c.PayloadType);
      fmt::format_to(std::back_inserter(out), "m={} 9 UDP/TLS/RTP/SAVPF {}\r\n", o.Media, fmt::join(pts, " "));
      AppendTransport(out, s.ICE, s.Fingerprint, "actpass", o.Mid);
      for (const auto& e : o.Extensions) fmt::format_to(std::back_inserter(out), "a=extmap:{} {}\r\n", e.ID, e.URI);
      fmt::format_to(std::back_inserter(out), "a={}\r\n", String(o.Dir));
      if (o.Dir == Direction::SendOnly) AppendMsid(out, t.Track);
      out += "a=rtcp-mux\r\na=rtcp-rsize\r\n";
      AppendCodecs(out, o.Codecs, o.RTCPFeedback);
      if (o.Dir == Direction::SendOnly) {
        AppendSSRCs(out, t.Track, std::any_of(o.Codecs.begin(), o.Codecs.end(), IsRtx));
      }
    }
    // All sections share the bundled transport, so the candidates stand in the first one only.
    if (i == 0) AppendCandidates(out, s.Candidates, s.EndOfCandidates);
  }
  offer.SDP = std::move(out);
  return offer;
}

common::Result<AppliedAnswer> ApplyAnswer(std::string_view text, const Offer& offer,
                                          const std::optional<ICECredentials>& previous_remote) {
  SessionDescription sd;
  COMMON_RETURN_IF_ERROR(Parse(text, sd));
  if (sd.MediaDescriptions.size() != offer.Media.size()) {
    return common::Fail(
        fmt::format("answer has {} media sections, the offer {}", sd.MediaDescriptions.size(), offer.Media.size()));
  }
  const auto bundle = BundleGroup(sd);
  AppliedAnswer applied;
  std::vector<std::string_view> mids;
  std::vector<const MediaDescription*> taken;
  for (size_t i = 0; i < sd.MediaDescriptions.size(); ++i) {
    const MediaDescription& m = sd.MediaDescriptions[i];
    const OfferedMedia& o = offer.Media[i];
    if (m.MediaName.Media != o.Media) {
      return common::Fail(fmt::format("answer's media section {} is \"{}\", offered \"{}\"", i,
                                      std::string_view(m.MediaName.Media).substr(0, 64), o.Media));
    }
    // Starts out rejected, which is cleared only after the section's own checks, so a section
    // skipped by `continue` still yields its entry.
    NegotiatedMedia n;
    n.Mid = o.Mid;
    n.Media = o.Media;
    n.Rejected = true;
    // Read ahead of the port test, so a malformed mid fails the answer even in a section the peer
    // refused.
    auto mid = SectionMid(m, mids);
    if (!mid) return common::Fail(mid.error());
    // Port 0 refuses a section, unless "a=bundle-only" says that it lives on the bundle's
    // transport.
    if (m.MediaName.Port.Value == 0 && !HasAttribute(m, "bundle-only")) {
      applied.Media.push_back(std::move(n));
      continue;
    }
    if (!*mid) return common::Fail(fmt::format("media section {} has no mid", i));
    if (**mid != o.Mid) {
      return common::Fail(fmt::format("answer's media section {} has mid \"{}\", offered \"{}\"", i, **mid, o.Mid));
    }
    // Offered with max-bundle: every section the answer takes shares the
    // first one's transport.
    const bool in_bundle =
        bundle.empty() ? taken.empty() : std::find(bundle.begin(), bundle.end(), o.Mid) != bundle.end();
    // Without a group only the first section taken passes, as a second one would need a transport
    // of its own.
    if (!in_bundle) return common::Fail(fmt::format("answer does not bundle media section \"{}\"", o.Mid));

    if (o.Media == "application") {
      if (IsDataChannelProto(m)) {
        auto port = ParseNumber<uint16_t>(m.Attribute("sctp-port").value_or("5000"));
        // Without the attribute a peer takes 64 KiB (RFC 8841 section 6.1).
        auto max_size = ParseNumber<uint64_t>(m.Attribute("max-message-size").value_or("65536"));
        // An unreadable or zero port, or an unreadable size, rejects this section alone; the audio
        // and video sections still stand.
        if (port && *port != 0 && max_size) {
          n.Rejected = false;
          n.Dir = Direction::SendRecv;
          applied.Remote.SCTPPort = *port;
          applied.Remote.MaxMessageSize = *max_size;
          taken.push_back(&m);
        }
      }
      applied.Media.push_back(std::move(n));
      continue;
    }

    const MediaKind kind = o.Media == "audio" ? MediaKind::Audio : MediaKind::Video;
    if (!HasAttribute(m, "rtcp-mux")) {
      return common::Fail(fmt::format("answer's media section \"{}\" has no rtcp-mux", o.Mid));
    }
    n.Codecs = KeptCodecs(kind, SectionCodecs(m), o.Codecs);
    if (n.Codecs.empty()) {
      return common::Fail(fmt::format("answer's media section \"{}\" has no codec of the offer", o.Mid));
    }
    const Direction remote = SectionDirection(m, sd);
    // The answer's direction is the peer's view: its "recvonly" makes this side SendOnly, and its
    // "inactive" makes it Inactive.
    if (o.Dir == Direction::SendOnly) {
      n.Dir = Receives(remote) ? Direction::SendOnly : Direction::Inactive;
    } else {
      n.Dir = Sends(remote) ? Direction::RecvOnly : Direction::Inactive;
      if (n.Dir == Direction::RecvOnly) n.SSRCs = SignalledSSRCs(m);
    }
    // MatchFeedback takes plain feedback types, so the offer's pairs are reduced to distinct ones:
    // 33 pairs over 11 codecs become 3.
    std::vector<Feedback> ours;
    for (const auto& [pt, fb] : o.RTCPFeedback) {
      if (std::find(ours.begin(), ours.end(), fb) == ours.end()) ours.push_back(fb);
    }
    n.RTCPFeedback = MatchFeedback(m, n.Codecs, ours);
    // Keep only what was offered for that payload type.
    std::erase_if(n.RTCPFeedback, [&](const std::pair<uint8_t, Feedback>& f) {
      return std::find(o.RTCPFeedback.begin(), o.RTCPFeedback.end(), f) == o.RTCPFeedback.end();
    });
    std::vector<std::string> uris;
    for (const auto& e : o.Extensions) uris.push_back(e.URI);
    n.Extensions = MatchExtensions(m, uris);
    n.ReducedSizeRTCP = HasAttribute(m, "rtcp-rsize");
    n.Rejected = false;
    applied.Media.push_back(std::move(n));
    taken.push_back(&m);
  }
  // Also guards the taken.front() below.
  if (taken.empty()) return common::Fail("answer takes no media section");

  auto transport = ReadTransport(sd, *taken.front(), taken, SetupOf::Answer);
  if (!transport) return common::Fail(transport.error());
  // The assignment replaces Remote as a whole, so the values read from the data-channel section
  // are carried across it.
  const uint16_t sctp_port = applied.Remote.SCTPPort;
  const uint64_t max_message = applied.Remote.MaxMessageSize;
  applied.Remote = std::move(transport->Remote);
  applied.Remote.SCTPPort = sctp_port;
  applied.Remote.MaxMessageSize = max_message;
  applied.Role = transport->Role;
  applied.ICERestart = IsICERestart(previous_remote, applied.Remote.ICE);
  return applied;
}

}  // namespace webrtclib::jsep
