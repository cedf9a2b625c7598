#include "rtsplib/description/session.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/format.hpp"

namespace rivelka::description {
namespace {

// Splits at every single blank.
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const size_t at = s.find(' ');
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

common::Status Session::Unmarshal(const sdp::SessionDescription& sd) {
  Title = sd.SessionName == " " ? "" : sd.SessionName;

  if (const auto v = sd.Attribute("key-mgmt")) {
    auto m = detail::UnmarshalKeyMgmt(*v);
    if (!m) return common::Fail(m.error());
    if (*m) KeyMgmtMikey = std::move(**m);
  }

  if (sd.MediaDescriptions.empty()) return common::Fail("no media streams are present in SDP");

  Medias.clear();
  Medias.reserve(sd.MediaDescriptions.size());
  std::unordered_set<std::string> ids;
  for (size_t i = 0; i < sd.MediaDescriptions.size(); ++i) {
    auto m = std::make_shared<Media>();
    if (auto ok = m->Unmarshal(sd.MediaDescriptions[i]); !ok) {
      return common::Fail(common::Errorf("media %d is invalid: %w", i + 1, ok.error()));
    }
    if (!m->ID.empty() && !ids.insert(m->ID).second) return common::Fail("duplicate media IDs");
    Medias.push_back(std::move(m));
  }

  const bool any_id = std::any_of(Medias.begin(), Medias.end(), [](const auto& m) { return !m->ID.empty(); });
  const bool all_ids = std::all_of(Medias.begin(), Medias.end(), [](const auto& m) { return !m->ID.empty(); });
  if (any_id && !all_ids) return common::Fail("media IDs sent partially");

  // A description whose medias all flow from the reader is an ordinary one.
  if (std::all_of(Medias.begin(), Medias.end(), [](const auto& m) { return m->IsBackChannel; })) {
    for (auto& m : Medias) m->IsBackChannel = false;
  }

  for (const auto& a : sd.Attributes) {
    if (a.Key != "group" || !a.Value.starts_with("FEC ")) continue;
    SessionFECGroup group = SplitBlanks(std::string_view(a.Value).substr(4));
    for (const auto& id : group) {
      // Medias without IDs have the empty one.
      const bool found = id.empty() ? !all_ids : ids.contains(id);
      if (!found) return common::Fail(common::Sprintf("FEC group points to an invalid media ID: %v", id));
    }
    FECGroups.push_back(std::move(group));
  }
  return common::Ok();
}

common::Result<common::Bytes> Session::Marshal() const {
  sdp::SessionDescription sd;
  sd.Origin = {"-", 0, 0, "IN", "IP4", "127.0.0.1"};
  // RFC 8866 section 5.3: a session without a name has one blank as name.
  sd.SessionName = Title.empty() ? " " : detail::OneLine(Title);
  sd.ConnectionInformation =
      sdp::ConnectionInformation{"IN", "IP4", sdp::ConnectionAddress{Multicast ? "224.1.0.0" : "0.0.0.0", {}, {}}};
  sd.TimeDescriptions.push_back({});

  for (const auto& group : FECGroups) {
    std::string value = "FEC ";
    for (size_t i = 0; i < group.size(); ++i) value += (i > 0 ? " " : "") + group[i];
    sd.Attributes.push_back({"group", std::move(value)});
  }
  if (KeyMgmtMikey) {
    auto v = detail::MarshalKeyMgmt(*KeyMgmtMikey);
    if (!v) return common::Fail(v.error());
    sd.Attributes.push_back({"key-mgmt", std::move(*v)});
  }

  const bool has_back_channels =
      std::any_of(Medias.begin(), Medias.end(), [](const auto& m) { return m->IsBackChannel; });
  for (const auto& m : Medias) {
    auto md = m->Marshal();
    if (!md) return common::Fail(md.error());
    if (has_back_channels && !m->IsBackChannel) md->Attributes.push_back({"recvonly", ""});
    sd.MediaDescriptions.push_back(std::move(*md));
  }
  return sd.Marshal();
}

}  // namespace rivelka::description
