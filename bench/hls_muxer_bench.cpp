// The HLS muxer: CPU and memory per path, and readers served over HTTP.
//
//   HLS_BENCH_INPUT=in.ts build/bench/bench/hls_muxer_bench
//   python3 bench/hls_muxer_bench.py          # makes the input, compares with ffmpeg
//
// Input: an MPEG-TS file of H.264 and AAC (the script makes 4 Mbit/s).
// - Mux/<variant>: every unit of the file muxed as fast as possible, in
//   memory. Counters: CPU seconds per second of media, and the heap in use
//   beyond the stored segments and parts the muxer keeps.
// - Readers/<variant>/<n>: the file fed at real-time pace for 10 s while n
//   readers on loopback fetch the playlist and every new segment (MPEG-TS,
//   polling every half second) or every new part through blocking reloads
//   (low latency). Counters: CPU per reader per second of the server's two
//   threads and of the whole process, the most requests waiting at once in
//   the muxer, and the threads of the process (waiting readers hold none).
//   Responses go out as views of the stored bytes, in one gathered write.
//
// The HTTP server is the small one of the test tools
// (tests/e2e/tools/hls_http_server.hpp).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

#include "common/io.hpp"
#include "hlslib/muxer/access_test_util.hpp"
#include "hlslib/muxer/dts_test_util.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "tests/e2e/tools/hls_http_server.hpp"

namespace {

namespace asio = common::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace pelkora;

struct Unit {
  bool video = false;
  int64_t time90 = 0;
  int64_t pts = 0;
  std::vector<common::Bytes> payloads;
};

struct Input {
  sundrel::codecs::MPEG4Audio audio;
  std::vector<Unit> units;
  double seconds = 0;
  bool ok = false;
};

const Input& LoadInput() {
  static const Input input = [] {
    Input in;
    const char* path = std::getenv("HLS_BENCH_INPUT");
    if (path == nullptr) return in;
    std::ifstream f(path, std::ios::binary);
    const common::Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    common::BytesReader src(file);
    mpegts::Reader r;
    r.R = &src;
    if (!r.Initialize()) return in;
    for (const auto& t : r.Tracks()) {
      if (dynamic_cast<const mpegts::codecs::H264*>(t->Codec.get()) != nullptr) {
        r.OnDataH264(*t, [&](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
          Unit u{true, dts, pts, {}};
          for (const auto& n : au) u.payloads.emplace_back(n.begin(), n.end());
          in.units.push_back(std::move(u));
          return common::Ok();
        });
      } else if (const auto* a = dynamic_cast<const mpegts::codecs::MPEG4Audio*>(t->Codec.get())) {
        in.audio.Config = a->Config;
        const int rate = a->Config.SampleRate;
        r.OnDataMPEG4Audio(*t, [&, rate](int64_t pts, std::span<const common::SharedBytes> aus) {
          Unit u{false, pts, pts * rate / 90000, {}};
          for (const auto& au : aus) u.payloads.emplace_back(au.begin(), au.end());
          in.units.push_back(std::move(u));
          return common::Ok();
        });
      }
    }
    while (r.Read()) {
    }
    if (in.units.size() < 2) return in;
    in.seconds = static_cast<double>(in.units.back().time90 - in.units.front().time90) / 90000;
    in.ok = true;
    return in;
  }();
  return input;
}

double ThreadCPUSeconds(std::thread& t) {
  clockid_t id{};
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Heap bytes in use (glibc's count of live allocations, mapped ones
// included): unlike the resident size, it falls when memory is freed.
double HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks + mi.hblkhd);
}

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string key;
  while (f >> key) {
    if (key == "Threads:") {
      int n = 0;
      f >> n;
      return n;
    }
  }
  return 0;
}

struct Path {
  sundrel::Muxer muxer;
  std::shared_ptr<sundrel::Track> video = std::make_shared<sundrel::Track>();
  std::shared_ptr<sundrel::Track> audio = std::make_shared<sundrel::Track>();

  explicit Path(sundrel::MuxerVariant variant) {
    video->Codec = sundrel::codecs::H264{};
    video->ClockRate = 90000;
    audio->Codec = LoadInput().audio;
    audio->ClockRate = LoadInput().audio.Config.SampleRate;
    muxer.Tracks = {video, audio};
    muxer.Variant = variant;
    muxer.OnEncodeError = [](const common::Error&) {};
  }

  common::Status Write(const Unit& u) {
    std::vector<common::ByteView> views(u.payloads.begin(), u.payloads.end());
    const auto now = std::chrono::system_clock::now();
    if (!u.video) return muxer.WriteMPEG4Audio(*audio, now, u.pts, views);
    auto d = dts.H264(views, u.pts);
    if (!d) return common::Fail(d.error());
    return muxer.WriteH264(*video, now, u.pts, *d, views);
  }

  // As a stream reader gets them.
  sundrel::testing::DecodeTimes dts;

  // Bytes of the segments and parts the muxer keeps.
  uint64_t Kept() {
    auto& st = sundrel::MuxerTestAccess::State(muxer);
    std::lock_guard lock(st.Mutex);
    uint64_t n = 0;
    for (const auto& s : st.Streams) {
      for (const auto& seg : s->Segments) n += seg->Size();
      if (const auto* seg = dynamic_cast<const sundrel::MuxerFileSegment*>(s->NextSegment.get())) n += seg->PayloadSize;
    }
    return n;
  }
};

void Mux(benchmark::State& state, sundrel::MuxerVariant variant) {
  const Input& in = LoadInput();
  if (!in.ok) {
    state.SkipWithError("set HLS_BENCH_INPUT to an MPEG-TS file of H.264 and AAC");
    return;
  }
  double cpu = 0;
  double overhead = 0;
  for (auto _ : state) {
    const double heap_before = HeapInUse();
    const double cpu_before = CPUSeconds();
    Path p(variant);
    if (!p.muxer.Start()) state.SkipWithError("start");
    for (const auto& u : in.units) {
      if (!p.Write(u)) {
        state.SkipWithError("write");
        break;
      }
    }
    cpu += CPUSeconds() - cpu_before;
    overhead = std::max(overhead, HeapInUse() - heap_before - static_cast<double>(p.Kept()));
    p.muxer.Close();
  }
  state.counters["cpu_per_media_s"] = cpu / static_cast<double>(state.iterations()) / in.seconds;
  state.counters["mem_beyond_kept_MiB"] = overhead / (1 << 20);
}

// One reader: a keep-alive connection that follows the stream.
common::Task<void> Reader(tcp::endpoint ep, bool low_latency, std::atomic<bool>& stop, std::atomic<uint64_t>& bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  co_await socket.async_connect(ep, asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  const auto get = [&](std::string target) -> common::Task<std::string> {
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    co_await http::async_write(socket, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(socket, buffer, res, asio::use_awaitable);
    bytes += res.body().size();
    co_return res.body();
  };
  const std::string playlist = low_latency ? "/video1_stream.m3u8" : "/main_stream.m3u8";
  std::string last;
  asio::steady_timer timer(ex);
  uint64_t msn = 0, part = 0;
  while (!stop) {
    std::string target = playlist;
    if (low_latency && msn != 0) target += "?_HLS_msn=" + std::to_string(msn) + "&_HLS_part=" + std::to_string(part);
    const std::string text = co_await get(target);
    if (low_latency) {
      // Fetch the newest part, then ask for the next one.
      const size_t hint = text.find("#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"");
      const size_t seq_at = text.find("#EXT-X-MEDIA-SEQUENCE:");
      if (hint == std::string::npos || seq_at == std::string::npos) continue;
      const size_t last_part = text.rfind("#EXT-X-PART:");
      if (last_part != std::string::npos) {
        const size_t uri = text.find("URI=\"", last_part) + 5;
        const std::string name = text.substr(uri, text.find('"', uri) - uri);
        if (name != last) {
          (void)co_await get("/" + name);
          last = name;
        }
      }
      // The next part: of the segment in progress, after its listed parts.
      const uint64_t seq = std::stoull(text.substr(seq_at + 22));
      size_t segments = 0;
      for (size_t at = text.find("#EXTINF"); at != std::string::npos; at = text.find("#EXTINF", at + 1)) ++segments;
      size_t trailing = 0;
      const size_t last_inf = text.rfind("#EXTINF");
      const size_t after = text.find('\n', text.find('\n', last_inf) + 1);
      for (size_t at = text.find("#EXT-X-PART:", after); at != std::string::npos && at < hint;
           at = text.find("#EXT-X-PART:", at + 1)) {
        ++trailing;
      }
      msn = seq + segments;
      part = trailing;
    } else {
      // Every new segment, then the playlist again in half a second.
      const size_t at = text.rfind("_seg");
      if (at != std::string::npos) {
        const size_t begin = text.rfind('\n', at) + 1;
        const std::string name = text.substr(begin, text.find('\n', at) - begin);
        if (name != last) {
          (void)co_await get("/" + name);
          last = name;
        }
      }
      timer.expires_after(std::chrono::milliseconds(500));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

void Readers(benchmark::State& state, sundrel::MuxerVariant variant) {
  const Input& in = LoadInput();
  if (!in.ok) {
    state.SkipWithError("set HLS_BENCH_INPUT to an MPEG-TS file of H.264 and AAC");
    return;
  }
  const int readers = static_cast<int>(state.range(0));
  constexpr double kSeconds = 10;
  for (auto _ : state) {
    Path p(variant);
    if (!p.muxer.Start()) state.SkipWithError("start");
    asio::io_context server_io, client_io;
    tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(server_io, hlstest::Accept(acceptor, p.muxer, nullptr), asio::detached);
    auto server_work = asio::make_work_guard(server_io);
    std::vector<std::thread> server_threads;
    for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_io.run(); });

    // The feed, at real-time pace, from a thread of its own.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread feeder([&] {
      const int64_t first = in.units.front().time90;
      for (const auto& u : in.units) {
        const auto due = start + std::chrono::microseconds((u.time90 - first) * 1000 / 90);
        if (due - start > std::chrono::duration<double>(kSeconds + 3)) break;
        std::this_thread::sleep_until(due);
        if (!p.Write(u)) break;
      }
    });
    // Readers start once the stream has content.
    while (sundrel::MuxerTestAccess::State(p.muxer).Streams.front()->Segments.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool low_latency = variant == sundrel::MuxerVariant::LowLatency;
    for (int i = 0; i < readers; ++i) {
      asio::co_spawn(client_io, Reader(acceptor.local_endpoint(), low_latency, stop, bytes),
                     [&failures](const std::exception_ptr& e) {
                       if (e) ++failures;
                     });
    }
    std::thread client([&] { client_io.run(); });

    const auto server_cpu = [&] {
      double sum = 0;
      for (auto& t : server_threads) sum += ThreadCPUSeconds(t);
      return sum;
    };
    const double cpu_before = CPUSeconds();
    const double server_before = server_cpu();
    size_t peak_waiting = 0;
    int threads = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
    while (std::chrono::steady_clock::now() < until) {
      peak_waiting = std::max(peak_waiting, sundrel::MuxerTestAccess::State(p.muxer).Changed.Waiting());
      threads = std::max(threads, Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu = CPUSeconds() - cpu_before;
    const double served = server_cpu() - server_before;
    stop = true;
    feeder.join();
    p.muxer.Close();  // wakes the waiting requests
    client_io.stop();
    client.join();
    server_work.reset();
    server_io.stop();
    for (auto& t : server_threads) t.join();

    // The server's threads alone, and the whole process (the in-process
    // clients parse and copy every response).
    state.counters["server_cpu_per_reader_per_s"] = served / readers / kSeconds;
    state.counters["process_cpu_per_reader_per_s"] = cpu / readers / kSeconds;
    state.counters["peak_waiting"] = static_cast<double>(peak_waiting);
    state.counters["threads"] = threads;
    state.counters["MiB_served"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["failed_readers"] = failures.load();
  }
}

}  // namespace

BENCHMARK_CAPTURE(Mux, MPEGTS, sundrel::MuxerVariant::MPEGTS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Mux, LowLatency, sundrel::MuxerVariant::LowLatency)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Readers, MPEGTS, sundrel::MuxerVariant::MPEGTS)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Readers, LowLatency, sundrel::MuxerVariant::LowLatency)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
