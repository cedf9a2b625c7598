// Recordings for the playback tests, and the playback functions over them.
//
//   playback_mux record IN.mp4 DIR START_MS SECONDS [RUN]
//       cuts a fragmented MP4 (ffmpeg's "frag_keyframe+empty_moov+
//       default_base_moof") into segments of the path "cam" under DIR, in
//       the layout the recorder writes: a new segment at the first fragment
//       that begins SECONDS or more after the segment's start, each file
//       named by its start (START_MS plus its time), holding the
//       initialisation part with the recording info box of run RUN (a
//       number; none without RUN), the movie duration and its fragments with
//       times counted from the segment's start.
//   playback_mux get DIR START_MS DURATION_MS fmp4|mp4 OUT
//       the segments from START_MS on, muxed for DURATION_MS.
//   playback_mux clip DIR START_MS DURATION_MS OUT
//       a progressive clip; prints "length MS".
//   playback_mux list DIR
//       prints "entry START_MS DURATION_MS" per joined run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/format.hpp"
#include "common/io.hpp"
#include "internal/conf/path.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/parse.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace e2e_tools::playback_mux {

namespace {

using namespace velm;
namespace fmp4 = pelkora::fmp4;
using std::chrono::milliseconds;

class FileSink final : public common::Writer {
 public:
  explicit FileSink(const std::string& path) : f_(path, std::ios::binary) {}
  [[nodiscard]] common::Status Write(common::ByteView b) override {
    f_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f_) return common::Fail("write error");
    return common::Ok();
  }

 private:
  std::ofstream f_;
};

conf::Path Conf(const std::string& dir) {
  conf::Path p = conf::Path::WithDefaults();
  p.RecordPath = dir + "/%path/%Y-%m-%d_%H-%M-%S-%f%z";
  p.RecordFormat = "fmp4";
  return p;
}

playback::TimePoint At(const std::string& ms) { return playback::TimePoint(milliseconds(std::stoll(ms))); }

int Report(const common::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.String().c_str());
  return 1;
}

int64_t TicksToNs(int64_t v, int64_t ts) { return (v / ts) * 1'000'000'000 + (v % ts) * 1'000'000'000 / ts; }
int64_t NsToTicks(int64_t ns, int64_t ts) { return (ns / 1'000'000'000) * ts + (ns % 1'000'000'000) * ts / 1'000'000'000; }

int Record(const std::string& in, const std::string& dir, const std::string& startMs, double seconds,
           const std::string& run) {
  recordstore::RegisterBoxes();
  std::ifstream f(in, std::ios::binary);
  common::Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fmp4::Init init;
  pelkora::mp4::BytesReader src(data);
  if (auto st = init.Unmarshal(src); !st) return Report(st.error());
  fmp4::Parts parts;
  if (auto st = parts.Unmarshal(common::SharedBytes(common::Bytes(data))); !st) return Report(st.error());
  init.UserData.clear();

  const conf::Path c = Conf(dir);
  const auto timescale = [&](int id) -> int64_t {
    for (const auto& t : init.Tracks) {
      if (t.ID == id) return t.TimeScale;
    }
    return 1;
  };
  // A fragment's start: its first track's base time.
  const auto startOf = [&](const fmp4::Part& p) { return TicksToNs(static_cast<int64_t>(p.Tracks[0].BaseTime), timescale(p.Tracks[0].ID)); };
  const auto endOf = [&](const fmp4::Part& p) {
    int64_t end = 0;
    for (const auto& t : p.Tracks) {
      int64_t v = static_cast<int64_t>(t.BaseTime);
      for (const auto& s : t.Samples) v += s.Duration;
      end = std::max(end, TicksToNs(v, timescale(t.ID)));
    }
    return end;
  };

  size_t i = 0;
  uint64_t number = 0;
  while (i < parts.size()) {
    const int64_t segStart = startOf(parts[i]);
    size_t j = i + 1;
    while (j < parts.size() && startOf(parts[j]) - segStart < static_cast<int64_t>(seconds * 1e9)) ++j;

    fmp4::Init segInit = init;
    if (!run.empty()) {
      auto box = std::make_shared<recordstore::Rlxi>();
      box->StreamID[0] = static_cast<uint8_t>(std::stoi(run));
      box->SegmentNumber = number;
      box->DTS = segStart;
      segInit.UserData.push_back(box);
    }
    pelkora::seekablebuffer::Buffer buf;
    if (auto st = segInit.Marshal(buf); !st) return Report(st.error());
    common::Bytes out(buf.Bytes().begin(), buf.Bytes().end());
    // The movie duration, in milliseconds (version-0 mvhd, first in moov).
    const size_t ftyp = (size_t{out[0]} << 24) | (size_t{out[1]} << 16) | (size_t{out[2]} << 8) | out[3];
    const auto ms = static_cast<uint32_t>((endOf(parts[j - 1]) - segStart) / 1'000'000);
    for (int k = 0; k < 4; ++k) out[ftyp + 32 + static_cast<size_t>(k)] = static_cast<uint8_t>(ms >> (24 - 8 * k));

    uint32_t seq = 0;
    for (size_t k = i; k < j; ++k) {
      fmp4::Part p = parts[k];
      p.SequenceNumber = seq++;
      for (auto& t : p.Tracks) t.BaseTime -= static_cast<uint64_t>(NsToTicks(segStart, timescale(t.ID)));
      pelkora::seekablebuffer::Buffer pb;
      if (auto st = p.Marshal(pb); !st) return Report(st.error());
      out.insert(out.end(), pb.Bytes().begin(), pb.Bytes().end());
    }

    recordstore::Path name{common::LocalTime{At(startMs) + std::chrono::nanoseconds(segStart), 0}, "cam"};
    const std::string file = name.Encode(recordstore::RecordPattern(c));
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    FileSink sink(file);
    if (auto st = sink.Write(out); !st) return Report(st.error());
    std::printf("segment %s\n", file.c_str());
    i = j;
    ++number;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "record") return Record(a[1], a[2], a[3], std::stod(a[4]), a.size() > 5 ? a[5] : "");
  if (a.size() == 6 && a[0] == "get") {
    const conf::Path c = Conf(a[1]);
    auto segs = recordstore::FindSegments(c, "cam", At(a[2]), std::nullopt);
    if (!segs) return Report(segs.error());
    FileSink out(a[5]);
    playback::MuxerFMP4 fm(&out);
    playback::MuxerMP4 pm(&out);
    playback::Muxer& m = a[4] == "mp4" ? static_cast<playback::Muxer&>(pm) : fm;
    auto st = playback::seekAndMux(c.RecordFormat, *segs, At(a[2]), milliseconds(std::stoll(a[3])), m);
    return st ? 0 : Report(st.error());
  }
  if (a.size() == 5 && a[0] == "clip") {
    FileSink out(a[4]);
    auto [length, st] = playback::WriteMP4ClipLen(out, Conf(a[1]), "cam", At(a[2]), milliseconds(std::stoll(a[3])));
    std::printf("length %lld\n", static_cast<long long>(std::chrono::duration_cast<milliseconds>(length).count()));
    return st ? 0 : Report(st.error());
  }
  if (a.size() == 2 && a[0] == "list") {
    const conf::Path c = Conf(a[1]);
    auto segs = recordstore::FindSegments(c, "cam", std::nullopt, std::nullopt);
    if (!segs) return Report(segs.error());
    auto list = playback::parseAndConcatenate(c.RecordFormat, *segs);
    if (!list) return Report(list.error());
    for (const auto& e : *list) {
      std::printf("entry %lld %lld\n",
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(e.Start.Time.time_since_epoch()).count()),
                  static_cast<long long>(std::chrono::duration_cast<milliseconds>(e.Duration).count()));
    }
    return 0;
  }
  std::fprintf(stderr, "usage: playback_mux record|get|clip|list ...\n");
  return 2;
}

}  // namespace e2e_tools::playback_mux
