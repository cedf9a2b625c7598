// The recorder's cost per path: a 4 Mbit/s 720p30 H.264 + AAC feed recorded
// into fMP4 and into MPEG-TS segments.
//
//   cmake --preset bench && cmake --build build/bench --target recorder_bench
//   python3 bench/recorder_bench.py      (makes the input, runs ffmpeg and this)
//
// Record/<format>: the feed (RECORDER_BENCH_INPUT, an MPEG-TS file) is read
// into units once, then written into a stream whose only reader is a
// recorder, as fast as the recorder takes it. "cpu_per_media_s" is the
// process CPU time per second of media less the stream's own cost of the
// same feed without readers, "writes_per_media_s" the write system calls
// (from /proc/self/io) per second of media; each the median of the
// iterations.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/stream/stream.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace {

using namespace velm;
namespace fmt = rivelka::format;

// Drops every message and reports each level as disabled, so logging adds next to nothing to the
// measured CPU time and write calls.
class NullLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// The whole input in memory, reused by every iteration. `media` indexes `desc->Medias` (0 video, 1
// audio), and `seconds` is the media time by which the counters are divided.
struct Feed {
  std::shared_ptr<rivelka::description::Session> desc;
  struct Item {
    size_t media;
    unit::Unit u;
  };
  std::vector<Item> units;
  double seconds = 0;
};

// Demuxes the file through callbacks that append to `feed.units`, in the order the reader delivers
// them. On a failed read or reader start `desc` stays null, which `Record` checks for.
Feed Load(const std::string& path) {
  Feed feed;
  auto bytes = platform::ReadFile(path, 1 << 30);
  if (!bytes) return feed;
  common::BytesReader br(common::ByteView(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  pelkora::mpegts::Reader r;
  r.R = &br;
  if (!r.Initialize()) return feed;
  auto h264 = std::make_shared<fmt::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  auto aac = std::make_shared<fmt::MPEG4Audio>();
  aac->PayloadTyp = 97;
  aac->SizeLength = 13;
  aac->IndexLength = 3;
  aac->IndexDeltaLength = 3;
  const auto base = std::chrono::system_clock::now();
  // -1 means no unit seen yet; the first unit of either track replaces it.
  int64_t first = -1;
  int64_t last = 0;
  // `pts` is in the clock of the unit's own format, `pts90k` the same instant in 90 kHz ticks. The
  // second puts both tracks on one time line for the NTP time and the feed's length.
  auto add = [&](size_t media, int64_t pts, int64_t pts90k, unit::Payload p) {
    if (first < 0) first = pts90k;
    last = pts90k;
    unit::Unit u;
    u.PTS = pts;
    // One 90 kHz tick is 100000/9 ns; multiplying first keeps the precision: 90000 ticks give
    // 1,000,000,000 ns, one second after `base`.
    u.NTP = base + std::chrono::nanoseconds(pts90k * 100000 / 9);
    u.Payload = std::move(p);
    feed.units.push_back({media, std::move(u)});
  };
  for (const auto& t : r.Tracks()) {
    namespace c = pelkora::mpegts::codecs;
    if (dynamic_cast<const c::H264*>(t->Codec.get()) != nullptr) {
      r.OnDataH264(*t, [&](int64_t pts, int64_t, std::span<const common::SharedBytes> au) {
        add(0, pts, pts, unit::PayloadH264(std::vector<common::SharedBytes>(au.begin(), au.end())));
        return common::Ok();
      });
    } else if (const auto* a = dynamic_cast<const c::MPEG4Audio*>(t->Codec.get()); a != nullptr) {
      // `aac` is the object that goes into the description below, so the recorder sees the
      // configuration found in the file.
      aac->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
      r.OnDataMPEG4Audio(*t, [&](int64_t pts, std::span<const common::SharedBytes> aus) {
        // From 90 kHz ticks to samples at 48 kHz: 1920 ticks become 1024, the length of one AAC
        // frame. The factor holds for 48 kHz audio only.
        add(1, pts * 48000 / 90000, pts,
            unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(aus.begin(), aus.end())));
        return common::Ok();
      });
    }
  }
  // Each call may run the callbacks above, so they must be set before this loop. It stops at the
  // first failed read, end of file included, and keeps the units gathered so far.
  while (r.Read()) {
  }
  auto d = std::make_shared<rivelka::description::Session>();
  // The order matters: video must be media 0 and audio media 1, the indexes the callbacks gave to
  // `add`.
  for (const auto& [type, f] : std::vector<std::pair<std::string, std::shared_ptr<fmt::Format>>>{
           {"video", h264}, {"audio", aac}}) {
    auto m = std::make_shared<rivelka::description::Media>();
    m->Type = type;
    m->Formats.push_back(f);
    d->Medias.push_back(m);
  }
  feed.desc = d;
  feed.seconds = static_cast<double>(last - first) / 90000;
  return feed;
}

// User plus system time of all threads, so work done on the runtime's threads counts as well as
// the writing loop's.
double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// 3 for {1, 2, 3, 4}.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The file holds "name: value" pairs; `syscw:` counts the process's write system calls so far, so
// callers need the difference of two readings. Returns 0 if the entry cannot be read.
uint64_t WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v) {
    if (key == "syscw:") return v;
  }
  return 0;
}

void Record(benchmark::State& state, const std::string& format) {
  const char* input = std::getenv("RECORDER_BENCH_INPUT");
  if (input == nullptr) {
    state.SkipWithError("RECORDER_BENCH_INPUT is not set");
    return;
  }
  // Static, so both formats share one load, and its cost stays outside the iterations.
  static const Feed feed = Load(input);
  if (feed.desc == nullptr || feed.units.empty()) {
    state.SkipWithError("cannot read the input");
    return;
  }
  const std::string dir = std::filesystem::temp_directory_path() / "velm-recorder-bench";
  std::vector<double> cpu, writes;
  for (auto _ : state) {
    double base_cpu = 0;
    std::filesystem::remove_all(dir);
    // Declared before the streams and the recorder, which hold references to it, so it is
    // destroyed after them.
    common::Runtime runtime(2);
    NullLog log;
    {
      // The stream's own cost of the feed, without readers: taken off.
      stream::Stream s;
      s.OrigDesc = feed.desc;
      s.WriteQueueSize = 1 << 16;
      s.RTPMaxPayloadSize = 1460;
      s.Parent = &log;
      s.Runtime = &runtime;
      stream::SubStream sub;
      sub.Stream = &s;
      if (!s.Initialize() || !sub.Initialize()) {
        state.SkipWithError("stream");
        return;
      }
      const double c0 = ProcessCPU();
      for (const auto& item : feed.units) {
        const auto& m = s.OrigDesc->Medias[item.media];
        // `WriteUnit` is given an rvalue, while the feed must survive for the next run, hence the
        // copy. The recorded run copies too, so that cost cancels out in the subtraction.
        unit::Unit u = item.u;
        sub.WriteUnit(*m, *m->Formats[0], std::move(u));
      }
      base_cpu = ProcessCPU() - c0;
      s.Close();
    }
    // Same settings as the stream above; a difference here would show up as recorder cost.
    stream::Stream s;
    s.OrigDesc = feed.desc;
    s.WriteQueueSize = 1 << 16;
    s.RTPMaxPayloadSize = 1460;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (!s.Initialize()) {
      state.SkipWithError("stream");
      return;
    }
    stream::SubStream sub;
    sub.Stream = &s;
    if (!sub.Initialize()) {
      state.SkipWithError("sub-stream");
      return;
    }
    recorder::Recorder rec(runtime);
    rec.PathFormat = dir + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    rec.Format = format;
    rec.PartDuration = std::chrono::seconds(1);
    rec.MaxPartSize = 50 * 1024 * 1024;
    // The wait below divides the feed's length by the same 4 seconds, so change both together. A
    // 30 s feed gives 30 / 4 - 1 = 6 segments to wait for; one under 8 s gives none.
    rec.SegmentDuration = std::chrono::seconds(4);
    rec.PathName = "bench";
    rec.Stream = &s;
    rec.Parent = &log;
    // Atomic because the callback may run on a runtime thread while this one polls the count.
    std::atomic<int> completed{0};
    rec.OnSegmentComplete = [&](const std::string&, std::chrono::nanoseconds) { completed.fetch_add(1); };
    rec.Initialize();
    // Read after `Initialize`, so the setup done in that call is not charged to the recorder.
    const double cpu0 = ProcessCPU();
    const uint64_t w0 = WriteCalls();
    for (const auto& item : feed.units) {
      const auto& m = s.OrigDesc->Medias[item.media];
      unit::Unit u = item.u;
      sub.WriteUnit(*m, *m->Formats[0], std::move(u));
    }
    // Every unit taken: the segments before the last one are complete.
    const int want = static_cast<int>(feed.seconds / 4) - 1;
    while (completed.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Closed before the final readings, so the work of finishing the recording is included; the
    // stream is closed after them, as in the baseline.
    rec.Close();
    // With 1.5 s used, a baseline of 0.3 s and a 60 s feed, this records 0.02 CPU seconds per
    // second of media.
    cpu.push_back((ProcessCPU() - cpu0 - base_cpu) / feed.seconds);
    writes.push_back(static_cast<double>(WriteCalls() - w0) / feed.seconds);
    s.Close();
  }
  std::filesystem::remove_all(dir);
  state.counters["cpu_per_media_s"] = Median(cpu);
  state.counters["writes_per_media_s"] = Median(writes);
}

// Seven runs, an odd number, give `Median` a true middle value. The time the library itself
// reports spans the whole iteration, baseline and cleanup included, so compare the two counters
// instead.
BENCHMARK_CAPTURE(Record, fMP4, std::string("fmp4"))->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(Record, MPEGTS, std::string("mpegts"))->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
