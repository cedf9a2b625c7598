// Reads an HLS playlist with the library's playlist reader and prints the
// record it gives as one JSON object, or writes the record back as a
// playlist, so that a test can compare it with what ffmpeg wrote and let
// ffmpeg play the rewritten playlist:
//
//   hls_playlist read FILE.m3u8            {"kind":"media","version":3,...}
//   hls_playlist rewrite IN.m3u8 OUT.m3u8
//
// Durations are printed in nanoseconds, dates as written into playlists.
// A reading error is printed on stderr and the exit status is 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"

namespace e2e_tools::hls_playlist {

namespace {

using namespace sundrel::playlist;
using nlohmann::json;

template <typename T>
void Put(json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

json Describe(const Media& m) {
  json j = {{"kind", "media"},         {"version", m.Version},
            {"target_duration", m.TargetDuration}, {"media_sequence", m.MediaSequence},
            {"independent_segments", m.IndependentSegments}, {"endlist", m.Endlist}};
  Put(j, "playlist_type", m.PlaylistType);
  if (m.Map) {
    j["map"] = {{"uri", m.Map->URI}};
    Put(j["map"], "length", m.Map->ByteRangeLength);
    Put(j["map"], "start", m.Map->ByteRangeStart);
  }
  j["segments"] = json::array();
  for (const auto& s : m.Segments) {
    json js = {{"duration", s.Duration.count()}, {"uri", s.URI}, {"title", s.Title}};
    if (s.DateTime) js["date_time"] = MarshalTime(*s.DateTime);
    Put(js, "length", s.ByteRangeLength);
    Put(js, "start", s.ByteRangeStart);
    if (s.Discontinuity) js["discontinuity"] = true;
    j["segments"].push_back(js);
  }
  return j;
}

json Describe(const Multivariant& m) {
  json j = {{"kind", "multivariant"}, {"version", m.Version}, {"independent_segments", m.IndependentSegments}};
  j["variants"] = json::array();
  for (const auto& v : m.Variants) {
    json jv = {{"bandwidth", v.Bandwidth}, {"codecs", v.Codecs},         {"uri", v.URI},
               {"resolution", v.Resolution}, {"audio", v.Audio},         {"video", v.Video}};
    Put(jv, "average_bandwidth", v.AverageBandwidth);
    Put(jv, "frame_rate", v.FrameRate);
    j["variants"].push_back(jv);
  }
  j["renditions"] = json::array();
  for (const auto& r : m.Renditions) {
    json jr = {{"type", r.Type},         {"group_id", r.GroupID}, {"name", r.Name},
               {"language", r.Language}, {"default", r.Default},  {"autoselect", r.Autoselect}};
    Put(jr, "uri", r.URI);
    Put(jr, "channels", r.Channels);
    j["renditions"].push_back(jr);
  }
  return j;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[1] : "";
  if (!(mode == "read" && argc == 3) && !(mode == "rewrite" && argc == 4)) {
    std::fprintf(stderr, "usage: hls_playlist read FILE | hls_playlist rewrite IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pl = Unmarshal(common::AsBytes(text));
  if (!pl) {
    std::fprintf(stderr, "%s\n", pl.error().String().c_str());
    return 1;
  }
  if (mode == "rewrite") {
    std::ofstream(argv[3], std::ios::binary) << *(*pl)->Marshal();
    return 0;
  }
  json j;
  if (const auto* m = dynamic_cast<const Media*>(pl->get())) j = Describe(*m);
  if (const auto* m = dynamic_cast<const Multivariant*>(pl->get())) j = Describe(*m);
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

}  // namespace e2e_tools::hls_playlist
