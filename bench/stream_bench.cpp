// The stream's fan-out: one writer, a 4 Mbit/s 720p30 H.264 + AAC feed, a
// thousand readers.
//
//   cmake --preset bench && cmake --build build/bench --target stream_bench
//   build/bench/bench/stream_bench
//
// WriteUnit/1000: the writer's cost (its thread's CPU time) of one WriteUnit (completion, RTP
// packetisation, pushes into every reader's queue and the batched wake-up),
// with the readers asleep before each unit as between the units of a live
// feed.
//
// GatheredWrites/1000: every reader sends each unit to a loopback UDP socket
// in one gathered write (writev of the unit's NAL units or access units),
// the feed written in real time for 3 s; compared in the same run with a
// plain loop that makes the same writes from one thread. "cpu_ratio" is the
// process CPU time of the stream run over that of the plain loop;
// "writer_us" the writer's mean cost per unit in that run.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace {

using namespace velm;
namespace fmt = rivelka::format;
using Clock = std::chrono::steady_clock;

class NullLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

common::SharedBytes Bytes(size_t n, uint8_t first) {
  common::Bytes b(n, 0xAB);
  b[0] = first;
  return common::SharedBytes(std::move(b));
}

// One unit of the feed: which media, its PTS, its payload.
struct FeedUnit {
  size_t media;
  int64_t pts;
  unit::Payload payload;
  Clock::duration at;  // when it is due, from the start
};

// `seconds` of a 4 Mbit/s 720p30 feed: 30 frames a second (a key frame of
// 60 kB every 2 s, others of 16 kB) and AAC at 48 kHz (47 access units of
// 370 bytes a second), in due order.
std::vector<FeedUnit> Feed(int seconds) {
  const common::SharedBytes sps = Bytes(25, 0x67), pps = Bytes(4, 0x68), sei = Bytes(30, 0x06);
  const common::SharedBytes idr = Bytes(60000, 0x65), slice = Bytes(16000, 0x41), aac = Bytes(370, 0x21);
  std::vector<FeedUnit> out;
  for (int i = 0; i < 30 * seconds; ++i) {
    unit::Payload p = i % 60 == 0 ? unit::Payload(unit::PayloadH264({sps, pps, sei, idr}))
                                  : unit::Payload(unit::PayloadH264({sei, slice}));
    out.push_back({0, int64_t{3000} * i, std::move(p), std::chrono::microseconds(33333) * i});
  }
  for (int i = 0; i < 47 * seconds; ++i) {
    out.push_back({1, int64_t{1024} * i, unit::PayloadMPEG4Audio({aac}),
                   std::chrono::nanoseconds(int64_t{1024} * i * 1'000'000'000 / 48000)});
  }
  std::stable_sort(out.begin(), out.end(), [](const FeedUnit& a, const FeedUnit& b) { return a.at < b.at; });
  return out;
}

// A stream of the feed's two medias, written as payloads.
struct Setup {
  explicit Setup(common::Runtime& runtime) {
    auto h264 = std::make_shared<fmt::H264>();
    h264->PayloadTyp = 96;
    h264->PacketizationMode = 1;
    h264->SafeSetParams(Bytes(25, 0x67), Bytes(4, 0x68));
    auto aac = std::make_shared<fmt::MPEG4Audio>();
    aac->PayloadTyp = 97;
    aac->SizeLength = 13;
    aac->IndexLength = 3;
    aac->IndexDeltaLength = 3;
    auto desc = std::make_shared<rivelka::description::Session>();
    for (auto f : std::vector<std::shared_ptr<fmt::Format>>{h264, aac}) {
      auto m = std::make_shared<rivelka::description::Media>();
      m->Type = f == h264 ? "video" : "audio";
      m->Formats.push_back(f);
      desc->Medias.push_back(m);
    }
    s.OrigDesc = desc;
    s.WriteQueueSize = 512;
    s.RTPMaxPayloadSize = 1460;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (!s.Initialize()) std::abort();
    sub.Stream = &s;
    if (!sub.Initialize()) std::abort();
  }
  ~Setup() { s.Close(); }

  void Write(const FeedUnit& f) {
    const auto& m = *s.OrigDesc->Medias[f.media];
    unit::Unit u;
    u.PTS = f.pts;
    u.Payload = f.payload;
    sub.WriteUnit(m, *m.Formats[0], std::move(u));
  }

  NullLog log;
  stream::Stream s;
  stream::SubStream sub;
};

// The byte strings of a payload as an iovec array.
size_t Gather(const unit::Payload& p, iovec* iov, size_t max) {
  const std::vector<common::SharedBytes>* list = nullptr;
  if (const auto* v = std::get_if<unit::PayloadH264>(&p)) list = v->Value ? &*v->Value : nullptr;
  if (const auto* a = std::get_if<unit::PayloadMPEG4Audio>(&p)) list = a->Value ? &*a->Value : nullptr;
  if (list == nullptr) return 0;
  size_t n = 0;
  for (const auto& b : *list) {
    if (n == max) break;
    iov[n++] = {const_cast<uint8_t*>(b.data()), b.size()};
  }
  return n;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void WriteUnit(benchmark::State& state) {
  const auto readers = static_cast<size_t>(state.range(0));
  common::Runtime runtime;
  Setup setup(runtime);
  std::atomic<uint64_t> delivered{0};
  std::vector<std::unique_ptr<stream::Reader>> rs;
  for (size_t i = 0; i < readers; ++i) {
    rs.push_back(std::make_unique<stream::Reader>());
    rs.back()->Parent = &setup.log;
    for (const auto& m : setup.s.OrigDesc->Medias) {
      rs.back()->OnData(m, m->Formats[0], [&](const unit::Unit&) {
        delivered.fetch_add(1, std::memory_order_relaxed);
        return common::Status();
      });
    }
    if (!setup.s.AddReader(*rs.back())) std::abort();
  }
  const auto feed = Feed(4);
  size_t next = 0;
  uint64_t written = 0;
  for (auto _ : state) {
    // Readers asleep, as between the units of a live feed.
    while (delivered.load(std::memory_order_relaxed) < written * readers) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const FeedUnit& f = feed[next++ % feed.size()];
    // The writer thread's CPU time: on a loaded machine its wall time also
    // counts the time it waits for a core.
    const double start = ThreadCPUSeconds();
    setup.Write(f);
    state.SetIterationTime(ThreadCPUSeconds() - start);
    ++written;
  }
  for (auto& r : rs) setup.s.RemoveReader(*r);
}
BENCHMARK(WriteUnit)->Arg(1000)->Arg(100)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// UDP sockets connected to one loopback sink that is never read (the
// kernel drops what does not fit: each write still costs the whole send).
struct Sockets {
  explicit Sockets(size_t n) {
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
    socklen_t len = sizeof(a);
    getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
    for (size_t i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
      fds.push_back(fd);
    }
  }
  ~Sockets() {
    for (int fd : fds) close(fd);
    close(sink);
  }
  int sink;
  std::vector<int> fds;
};

void GatheredWrites(benchmark::State& state) {
  const auto readers = static_cast<size_t>(state.range(0));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const auto feed = Feed(3);
  for (auto _ : state) {
    Sockets sockets(readers);

    // The stream: every reader writes each unit to its own socket.
    double stream_cpu = 0, writer_seconds = 0;
    uint64_t discarded = 0;
    {
      common::Runtime runtime;
      Setup setup(runtime);
      std::atomic<uint64_t> delivered{0};
      std::vector<std::unique_ptr<stream::Reader>> rs;
      for (size_t i = 0; i < readers; ++i) {
        rs.push_back(std::make_unique<stream::Reader>());
        rs.back()->Parent = &setup.log;
        const int fd = sockets.fds[i];
        for (const auto& m : setup.s.OrigDesc->Medias) {
          rs.back()->OnData(m, m->Formats[0], [&delivered, fd](const unit::Unit& u) {
            iovec iov[8];
            const size_t n = Gather(u.Payload, iov, 8);
            (void)writev(fd, iov, static_cast<int>(n));
            delivered.fetch_add(1, std::memory_order_relaxed);
            return common::Status();
          });
        }
        if (!setup.s.AddReader(*rs.back())) std::abort();
      }
      const double cpu0 = ProcessCPUSeconds();
      const auto start = Clock::now();
      for (const auto& f : feed) {
        std::this_thread::sleep_until(start + f.at);
        const double t0 = ThreadCPUSeconds();
        setup.Write(f);
        writer_seconds += ThreadCPUSeconds() - t0;
      }
      while (delivered.load() + [&] {
        uint64_t d = 0;
        for (auto& r : rs) d += r->OutboundFramesDiscarded();
        return d;
      }() < feed.size() * readers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      stream_cpu = ProcessCPUSeconds() - cpu0;
      for (auto& r : rs) discarded += r->OutboundFramesDiscarded();
      for (auto& r : rs) setup.s.RemoveReader(*r);
    }

    // The plain loop: the same writes, one after the other.
    const double cpu0 = ProcessCPUSeconds();
    for (const auto& f : feed) {
      iovec iov[8];
      const size_t n = Gather(f.payload, iov, 8);
      for (int fd : sockets.fds) (void)writev(fd, iov, static_cast<int>(n));
    }
    const double plain_cpu = ProcessCPUSeconds() - cpu0;

    state.counters["stream_cpu_s"] = stream_cpu;
    state.counters["plain_cpu_s"] = plain_cpu;
    state.counters["cpu_ratio"] = stream_cpu / plain_cpu;
    state.counters["writer_us"] = writer_seconds * 1e6 / static_cast<double>(feed.size());
    state.counters["discarded"] = static_cast<double>(discarded);
    state.counters["writes"] = static_cast<double>(feed.size() * readers);
  }
}
BENCHMARK(GatheredWrites)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
