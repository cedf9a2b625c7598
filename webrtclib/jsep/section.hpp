// Reading and writing the parts of a session description that offers and
// answers share: media sections' codecs, feedback, header extensions and
// directions, the bundled transport (ICE credentials, fingerprint, setup,
// candidates), and the lines this side writes for them. Used by offer.cpp
// and answer.cpp only; every reader here takes outside input and checks it.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "webrtclib/jsep/answer.hpp"

namespace webrtclib::jsep::detail {

using rivelka::sdp::MediaDescription;
using rivelka::sdp::SessionDescription;

template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Splits at the first blank.
std::pair<std::string_view, std::string_view> Cut(std::string_view s);

bool IsICEChar(char c);
// identification-tag of RFC 5888, a token of RFC 4566.
bool IsTokenChar(char c);
bool IsTokenOf(std::string_view s, size_t max, bool (*ok)(char));

// Checks the size cap (MaxDescriptionSize) and parses.
[[nodiscard]] common::Status Parse(std::string_view text, SessionDescription& sd);

std::optional<std::string_view> MediaOrSession(const MediaDescription& m, const SessionDescription& sd,
                                               std::string_view key);
bool HasAttribute(const MediaDescription& m, std::string_view key);
// The direction attribute of a section, the session's as fallback, sendrecv
// when neither states one.
Direction SectionDirection(const MediaDescription& m, const SessionDescription& sd);
bool Sends(Direction d);
bool Receives(Direction d);

// The codecs of a section, in the order of its m= line: rtpmap and fmtp per
// payload type, and the static types of RFC 3551 without rtpmap.
std::vector<Codec> SectionCodecs(const MediaDescription& m);
bool IsRtx(const Codec& c);
// The payload type an rtx codec repairs ("apt"), or none.
std::optional<uint8_t> Apt(const Codec& c);

// Per codec of `codecs` that is no retransmission codec, the feedback of
// `ours` that the section lists for its payload type (or for "*").
std::vector<std::pair<uint8_t, Feedback>> MatchFeedback(const MediaDescription& m, const std::vector<Codec>& codecs,
                                                        const std::vector<Feedback>& ours);
// The section's header extensions whose URI is among `ours`, each id and URI
// once.
std::vector<HeaderExtension> MatchExtensions(const MediaDescription& m, const std::vector<std::string>& ours);
// The RTP stream identifiers the section sends ("a=rid:<id> send"), capped.
common::Result<std::vector<std::string>> SendRids(const MediaDescription& m, std::string_view mid);
// The SSRCs the section names ("a=ssrc:<ssrc> ..." of RFC 5576), each once,
// in order; those beyond MaxSignalledSSRCs and unreadable ones are left out.
std::vector<uint32_t> SignalledSSRCs(const MediaDescription& m);

// The mid of a section: none, or checked for its characters, length
// and uniqueness among `seen`.
common::Result<std::optional<std::string_view>> SectionMid(const MediaDescription& m,
                                                           std::vector<std::string_view>& seen);

// Whose setup is read: an offer's "actpass" and "active" make this side the
// DTLS server; an answer must choose ("active" or "passive").
enum class SetupOf : uint8_t { Offer, Answer };

struct Transport {
  RemoteTransport Remote;
  dtls::Role Role = dtls::Role::Server;  // this side's
};

// The remote transport, from the first taken section (with the session
// level as fallback); candidates from every taken section, capped.
common::Result<Transport> ReadTransport(const SessionDescription& sd, const MediaDescription& first,
                                        const std::vector<const MediaDescription*>& taken, SetupOf setup);

// The mids of the first BUNDLE group.
std::vector<std::string_view> BundleGroup(const SessionDescription& sd);
bool IsRtpProto(const MediaDescription& m);
bool IsDataChannelProto(const MediaDescription& m);
std::string Protos(const MediaDescription& m);

// "o=", "s=", "t=" and the session-level lines this side writes.
void AppendSessionHead(std::string& out, uint64_t session_id, uint64_t version,
                       const std::vector<std::string_view>& bundle, bool extmap_allow_mixed);
// ICE credentials, fingerprint, setup and mid of one bundled section.
void AppendTransport(std::string& out, const ICECredentials& ice, const dtls::Fingerprint& fp, std::string_view setup,
                     std::string_view mid);
void AppendCandidates(std::string& out, const std::vector<ice::Candidate>& candidates, bool end);
// rtpmap, rtcp-fb and fmtp of each codec.
void AppendCodecs(std::string& out, const std::vector<Codec>& codecs,
                  const std::vector<std::pair<uint8_t, Feedback>>& feedback);
// msid, then (after the codecs) the sender's SSRCs.
void AppendMsid(std::string& out, const LocalTrack& track);
void AppendSSRCs(std::string& out, const LocalTrack& track, bool rtx);

}  // namespace webrtclib::jsep::detail
