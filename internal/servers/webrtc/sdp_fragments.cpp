/*
 * Reads ICE credentials and candidates out of SDP, rewrites the credentials of an offer, and cuts
 * a full answer down to the fragment that carries its ICE part. The functions share no state: each
 * works on its arguments and returns a new value. Most rely on the SDP library's parsed form,
 * whereas replaceICECredentials edits raw lines so that the rest of the offer stays byte for byte.
 */
#include "internal/servers/webrtc/sdp_fragments.hpp"

#include <charconv>
#include <optional>

#include "rtsplib/sdp/session_description.hpp"

namespace velm::servers::webrtc {

namespace {

namespace whip = protocols::whip;
using rivelka::sdp::Attribute;
using rivelka::sdp::MediaDescription;

std::string firstNonEmpty(const MediaDescription& m, std::string_view key) {
  auto v = m.Attribute(key);
  return v ? std::string(*v) : std::string();
}

// Looks at each attribute with the key, not just the first, so an empty one ahead of a filled one
// does not hide it.
bool hasNonEmpty(const MediaDescription& m, std::string_view key) {
  for (const Attribute& a : m.Attributes) {
    if (a.Key == key && !a.Value.empty()) return true;
  }
  return false;
}

// A media id as a media line index: a decimal number of at most 16 bits.
std::optional<uint16_t> midIndex(std::string_view mid) {
  // from_chars reports 65536 as out of range for uint16_t, takes no minus sign, and stops early on
  // text such as 1a, which the ptr check turns away.
  uint16_t v = 0;
  const char* end = mid.data() + mid.size();
  auto [ptr, ec] = std::from_chars(mid.data(), end, v);
  if (mid.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

std::string parseOfferUfrag(std::string_view offer) {
  rivelka::sdp::SessionDescription sd;
  if (!sd.Unmarshal(common::AsBytes(offer))) return {};
  for (const MediaDescription& m : sd.MediaDescriptions) {
    if (auto v = m.Attribute("ice-ufrag"); v && !v->empty()) return std::string(*v);
  }
  for (const Attribute& a : sd.Attributes) {
    if (a.Key == "ice-ufrag" && !a.Value.empty()) return a.Value;
  }
  return {};
}

std::string replaceICECredentials(std::string_view offer, std::string_view ufrag, std::string_view pwd) {
  const std::string_view sep = offer.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  out.reserve(offer.size() + 64);
  while (true) {
    const size_t end = offer.find(sep);
    const std::string_view line = offer.substr(0, end);
    if (line.starts_with("a=ice-ufrag:")) {
      out += "a=ice-ufrag:";
      out += ufrag;
    } else if (line.starts_with("a=ice-pwd:")) {
      out += "a=ice-pwd:";
      out += pwd;
    } else {
      out += line;
    }
    // The last piece has no separator after it. When the text ends in one, that piece is empty and
    // adds nothing, so the ending stays as it was.
    if (end == std::string_view::npos) break;
    out += sep;
    offer.remove_prefix(end + sep.size());
  }
  return out;
}

common::Result<iceCredentials> sdpFragmentToCredentials(const whip::SDPFragment& frag) {
  for (const MediaDescription& m : frag.Medias) {
    iceCredentials c{firstNonEmpty(m, "ice-ufrag"), firstNonEmpty(m, "ice-pwd")};
    // Both values must come from the same media; one with only half of the pair is passed over.
    if (!c.ufrag.empty() && !c.pwd.empty()) return c;
  }
  iceCredentials c;
  for (const Attribute& a : frag.Attributes) {
    // There is no break here: a later attribute overwrites an earlier one, so s1 then s2 gives s2,
    // and a trailing empty value makes the lookup fail.
    if (a.Key == "ice-ufrag") c.ufrag = a.Value;
    if (a.Key == "ice-pwd") c.pwd = a.Value;
  }
  if (!c.ufrag.empty() && !c.pwd.empty()) return c;
  return common::Fail("ICE credentials not found");
}

common::Result<std::vector<protocols::webrtc::ICECandidateInit>> sdpFragmentToCandidates(
    const whip::SDPFragment& frag) {
  std::vector<protocols::webrtc::ICECandidateInit> out;
  for (const MediaDescription& m : frag.Medias) {
    auto mid = m.Attribute("mid");
    // Checked for each media, even one without candidates; a single bad mid discards what was
    // collected so far.
    if (!mid) return common::Fail("mid attribute is missing");
    auto index = midIndex(*mid);
    if (!index) return common::Fail("invalid mid attribute");
    for (const Attribute& a : m.Attributes) {
      if (a.Key != "candidate") continue;
      out.push_back(
          {.Candidate = a.Value, .SDPMid = std::string(*mid), .SDPMLineIndex = *index, .UsernameFragment = {}});
    }
  }
  return out;
}

common::Result<whip::SDPFragment> fullAnswerToSDPFragment(std::string_view answer) {
  rivelka::sdp::SessionDescription sd;
  if (auto st = sd.Unmarshal(common::AsBytes(answer)); !st) return common::Fail(std::move(st).error());
  whip::SDPFragment frag;
  frag.Attributes.push_back({.Key = "ice-options", .Value = "trickle ice2"});
  bool added = false;
  for (const Attribute& a : sd.Attributes) {
    if (a.Key == "ice-ufrag" || a.Key == "ice-pwd") {
      frag.Attributes.push_back(a);
      added = true;
    }
  }
  for (const MediaDescription& m : sd.MediaDescriptions) {
    const bool credentials = hasNonEmpty(m, "ice-ufrag") && hasNonEmpty(m, "ice-pwd");
    // Tested before the mid, so a media with nothing to pass on may lack one.
    if (!hasNonEmpty(m, "candidate") && !credentials) continue;
    auto mid = m.Attribute("mid");
    if (!mid) return common::Fail("mid attribute is missing");
    MediaDescription out;
    out.MediaName = m.MediaName;
    out.Attributes.push_back({.Key = "mid", .Value = std::string(*mid)});
    const std::string ufrag = firstNonEmpty(m, "ice-ufrag");
    const std::string pwd = firstNonEmpty(m, "ice-pwd");
    if (!ufrag.empty() && !pwd.empty()) {
      out.Attributes.push_back({.Key = "ice-ufrag", .Value = ufrag});
      out.Attributes.push_back({.Key = "ice-pwd", .Value = pwd});
    }
    for (const Attribute& a : m.Attributes) {
      if (a.Key == "candidate") out.Attributes.push_back(a);
    }
    // Only candidate attributes were copied above, so an end marker already in the answer is not
    // doubled.
    out.Attributes.push_back({.Key = "end-of-candidates", .Value = {}});
    frag.Medias.push_back(std::move(out));
    added = true;
  }
  // The ice-options line alone does not count as content.
  if (!added) return common::Fail("no credentials or candidates found in the answer");
  return frag;
}

}  // namespace velm::servers::webrtc
