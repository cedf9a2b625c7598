// Prints what the path system's records make of real streams, for a test to
// compare with ffprobe.
//
//   defs_tool track h264|h265 IN
//       the track record (JSON) of an H.264 or H.265 format whose parameter
//       sets are the first ones of the Annex B stream IN.
//   defs_tool sdp IN.sdp
//       {"labels": [...], "info": "..."}: the labels and the one-line
//       summary of the medias of a session description.
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/defs/path.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/rtph264/rtph264.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "tests/e2e/tools/rtp_tool.hpp"

namespace e2e_tools::defs_tool {

namespace {

using namespace velm;
namespace fmt = rivelka::format;

int Track(bool h265, const std::string& path) {
  const auto nalus = fmt::rtph264::SplitNALUs(e2e::ReadFile(path), SIZE_MAX);
  std::optional<common::SharedBytes> vps, sps, pps;
  for (const auto& n : nalus.NALUs) {
    if (n.empty()) continue;
    const int t = h265 ? (n[0] >> 1) & 0x3F : n[0] & 0x1F;
    auto& slot = h265 ? (t == 32 ? vps : t == 33 ? sps : pps) : (t == 7 ? sps : pps);
    const bool wanted = h265 ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
    if (wanted && !slot) slot = n;
  }
  defs::APIPathTrack track;
  if (h265) {
    fmt::H265 f;
    f.SafeSetParams(vps, sps, pps);
    track = defs::FormatToTrack(f);
  } else {
    fmt::H264 f;
    f.SafeSetParams(sps, pps);
    track = defs::FormatToTrack(f);
  }
  std::puts(track.MarshalJSON().dump().c_str());
  return 0;
}

int SDP(const std::string& path) {
  rivelka::sdp::SessionDescription sd;
  if (auto st = sd.Unmarshal(e2e::ReadFile(path)); !st) e2e::Die(st.error().String());
  rivelka::description::Session s;
  if (auto st = s.Unmarshal(sd); !st) e2e::Die(st.error().String());
  nlohmann::ordered_json j;
  j["labels"] = formatlabel::MediasToLabels(s.Medias);
  j["info"] = defs::MediasInfo(s.Medias);
  std::puts(j.dump().c_str());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "track" && argc == 4) return Track(std::string(argv[2]) == "h265", argv[3]);
  if (mode == "sdp" && argc == 3) return SDP(argv[2]);
  std::fputs("usage: defs_tool track h264|h265 IN | sdp IN.sdp\n", stderr);
  return 2;
}

}  // namespace e2e_tools::defs_tool
