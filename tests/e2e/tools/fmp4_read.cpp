// Reads a fragmented MP4 file with the library's fMP4 readers and prints
// what they give, one JSON object per line: first one per track of the init
// segment, then one per sample, in file order.
//
//   fmp4_read in.mp4
//   {"track":1,"timescale":12800,"codec":"h264"}
//   {"track":1,"seq":1,"dts":0,"pts_offset":1024,"duration":512,"size":1502,"key":true,"offset":812,"units":3}
//
// "offset" is where the payload lies in the file (the payloads are views into
// the file's bytes); "units" is the number of NAL units or OBUs that the
// access-unit conversion finds in a video sample (absent for audio). A
// failure prints the error on stderr and exits with 1.
//
// With "errors", reads each file and prints one line per file instead: its
// error, or "ok":
//
//   fmp4_read errors bad1.mp4 bad2.mp4
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "common/format.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"

namespace e2e_tools::fmp4_read {

namespace {

using namespace pelkora;

const char* CodecName(const mp4::codecs::Codec& c) {
  static constexpr const char* kNames[] = {"av1",  "vp9",  "hevc", "h264", "mpeg4", "mpeg1video", "mjpeg",
                                           "opus", "aac",  "mp3",  "ac3",  "eac3",  "pcm",        "flac"};
  return kNames[c.index()];
}

// Reads a file; prints its tracks and samples when print is set.
common::Status Read(const char* path, bool print) {
  std::ifstream in(path, std::ios::binary);
  const common::SharedBytes file(
      common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  fmp4::Init init;
  mp4::BytesReader src(file);
  if (auto ok = init.Unmarshal(src); !ok) return ok;
  std::map<int, mp4::codecs::Codec> codecs;
  for (const auto& t : init.Tracks) {
    if (print) std::printf("{\"track\":%d,\"timescale\":%u,\"codec\":\"%s\"}\n", t.ID, t.TimeScale, CodecName(t.Codec));
    codecs.emplace(t.ID, t.Codec);
  }

  fmp4::Parts parts;
  if (auto ok = parts.Unmarshal(file); !ok) return ok;
  for (const auto& part : parts) {
    for (const auto& track : part.Tracks) {
      auto codec = codecs.find(track.ID);
      if (codec == codecs.end()) return common::Fail(common::Errorf("track %d is not in the init segment", track.ID));
      uint64_t dts = track.BaseTime;
      for (const auto& s : track.Samples) {
        common::Result<size_t> n = size_t{0};
        if (std::holds_alternative<mp4::codecs::H264>(codec->second)) {
          auto au = s.GetH264();
          n = au ? common::Result<size_t>(au->size()) : common::Fail(au.error());
        } else if (std::holds_alternative<mp4::codecs::H265>(codec->second)) {
          auto au = s.GetH265();
          n = au ? common::Result<size_t>(au->size()) : common::Fail(au.error());
        } else if (std::holds_alternative<mp4::codecs::AV1>(codec->second)) {
          auto tu = s.GetAV1();
          n = tu ? common::Result<size_t>(tu->size()) : common::Fail(tu.error());
        }
        if (!n) return common::Fail(n.error());
        if (print) {
          const std::string units =
              mp4::codecs::IsVideo(codec->second) ? common::Sprintf(",\"units\":%d", *n) : std::string();
          std::printf(
              "{\"track\":%d,\"seq\":%u,\"dts\":%llu,\"pts_offset\":%d,\"duration\":%u,\"size\":%zu,"
              "\"key\":%s,\"offset\":%td%s}\n",
              track.ID, part.SequenceNumber, static_cast<unsigned long long>(dts), s.PTSOffset, s.Duration,
              s.Payload.size(), s.IsNonSyncSample ? "false" : "true", s.Payload.data() - file.data(), units.c_str());
        }
        dts += s.Duration;
      }
    }
  }
  return common::Ok();
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc == 2) {
    if (auto ok = Read(argv[1], true); !ok) {
      std::fprintf(stderr, "%s\n", std::string(ok.error().Message()).c_str());
      return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "errors") {
    for (int i = 2; i < argc; ++i) {
      auto ok = Read(argv[i], false);
      std::printf("%s\n", ok ? "ok" : std::string(ok.error().Message()).c_str());
    }
    return 0;
  }
  std::fputs("usage: fmp4_read in.mp4 | fmp4_read errors in.mp4...\n", stderr);
  return 2;
}

}  // namespace e2e_tools::fmp4_read
