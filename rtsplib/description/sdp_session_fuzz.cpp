// Fuzz target: the tolerant SDP reader and the session descriptions built
// on it. What our writers make of an accepted input must read again: the SDP
// record's text with the same number of medias, and the session's text into
// a session with the same medias, IDs, controls and formats.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtsplib/description/session.hpp"
#include "rtsplib/sdp/session_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::sdp::SessionDescription sd;
  if (!sd.Unmarshal(common::ByteView(data, size))) return 0;

  // (Without an o= line the written origin lacks its network type, which
  // the reader rightly refuses. The tolerant origin reader takes the first
  // " IN IP4 " of the line, after mending " IN IPV4 " and " IP IP4 ", and
  // everything after it as the address, so a user name or address holding
  // such text is read apart differently when written again.)
  const auto origin_marker = [](const std::string& field) {
    return field.find("IN IP") != std::string::npos || field.find("IP IP") != std::string::npos;
  };
  if (!sd.Origin.NetworkType.empty() && !origin_marker(sd.Origin.Username) &&
      !origin_marker(sd.Origin.UnicastAddress)) {
    rivelka::sdp::SessionDescription again;
    if (!again.Unmarshal(sd.Marshal())) std::abort();
    if (again.MediaDescriptions.size() != sd.MediaDescriptions.size()) std::abort();
  }

  rivelka::description::Session s;
  if (!s.Unmarshal(sd)) return 0;
  (void)sd.Attribute("control");
  for (const auto& m : s.Medias) (void)m->URL(rivelka::base::ParseURL("rtsp://user:pass@host:554/path/").value());

  auto text = s.Marshal();
  if (!text) std::abort();
  rivelka::sdp::SessionDescription sd2;
  rivelka::description::Session back;
  if (!sd2.Unmarshal(*text) || !back.Unmarshal(sd2)) std::abort();
  if (back.Medias.size() != s.Medias.size()) std::abort();
  for (size_t i = 0; i < s.Medias.size(); ++i) {
    if (back.Medias[i]->Formats.size() != s.Medias[i]->Formats.size()) std::abort();
    if (back.Medias[i]->ID != s.Medias[i]->ID || back.Medias[i]->Control != s.Medias[i]->Control) std::abort();
  }
  return 0;
}
