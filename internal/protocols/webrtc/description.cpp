#include "internal/protocols/webrtc/description.hpp"

#include "common/format.hpp"

namespace velm::protocols::webrtc {

common::Status TracksAreValid(std::span<const rivelka::sdp::MediaDescription> medias) {
  bool video = false;
  bool audio = false;
  for (const auto& m : medias) {
    const std::string& type = m.MediaName.Media;
    bool* seen = type == "video" ? &video : type == "audio" ? &audio : nullptr;
    if (seen == nullptr) return common::Fail(common::Sprintf("unsupported media '%s'", type));
    if (*seen) return common::Fail("only a single video and a single audio track are supported");
    *seen = true;
  }
  if (!video && !audio) return common::Fail("no valid tracks found");
  return common::Ok();
}

std::map<std::string, int> ridIndexByMedia(const rivelka::sdp::MediaDescription& m) {
  std::map<std::string, int> out;
  for (const auto& a : m.Attributes) {
    if (a.Key != "rid" || a.Value.empty()) continue;
    const size_t sp = a.Value.find(' ');
    // A value that begins with a blank is taken whole.
    std::string rid = sp == std::string::npos || sp == 0 ? a.Value : a.Value.substr(0, sp);
    const int index = static_cast<int>(out.size());
    out[std::move(rid)] = index;
  }
  return out;
}

}  // namespace velm::protocols::webrtc
