// Serves one HLS muxer over HTTP, fed at real-time pace from an MPEG-TS
// file (H.264 and AAC), so that tests can play it with ffmpeg and talk to it
// with curl. The HTTP server is the small one of hls_http_server.hpp.
//
//   hls_serve mpegts|fmp4|lowLatency IN.ts
//
// Prints "listening PORT" once it accepts connections on 127.0.0.1, and
// "done TARGET STATUS" after each request (STATUS 0 when the muxer wrote
// nothing, as for a client that went away while waiting). Commands on
// standard input, one per line: "pause" and "resume" the feed; "waiters N"
// waits until N requests wait for the muxer and prints "waiters ok";
// "nowaiters" likewise for none; "close" closes the muxer ("closed");
// "quit" ends the program.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/io.hpp"
#include "hlslib/muxer/access_test_util.hpp"
#include "hlslib/muxer/dts_test_util.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "tests/e2e/tools/hls_http_server.hpp"

namespace e2e_tools::hls_serve {

namespace {

namespace asio = common::asio;
using tcp = asio::ip::tcp;
using namespace pelkora;

std::mutex print_mutex;
void Print(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Unit {
  bool video = false;
  int64_t time90 = 0;  // decode time, 90 kHz
  int64_t pts = 0;     // in the track's clock
  std::vector<common::Bytes> payloads;
};

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hls_serve mpegts|fmp4|lowLatency IN.ts\n");
    return 2;
  }
  const std::string variant = argv[1];
  std::ifstream f(argv[2], std::ios::binary);
  const common::Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

  // Every unit of the file, in file order.
  sundrel::Muxer muxer;
  muxer.Variant = variant == "mpegts" ? sundrel::MuxerVariantMPEGTS
                  : variant == "fmp4" ? sundrel::MuxerVariantFMP4
                                      : sundrel::MuxerVariantLowLatency;
  std::shared_ptr<sundrel::Track> video, audio;
  std::vector<Unit> units;
  {
    common::BytesReader src(file);
    mpegts::Reader r;
    r.R = &src;
    if (auto ok = r.Initialize(); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().String().c_str());
      return 1;
    }
    for (const auto& t : r.Tracks()) {
      if (dynamic_cast<const mpegts::codecs::H264*>(t->Codec.get()) != nullptr) {
        video = std::make_shared<sundrel::Track>();
        video->Codec = sundrel::codecs::H264{};
        video->ClockRate = 90000;
        r.OnDataH264(*t, [&](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
          Unit u{true, dts, pts, {}};
          for (const auto& n : au) u.payloads.emplace_back(n.begin(), n.end());
          units.push_back(std::move(u));
          return common::Ok();
        });
      } else if (const auto* a = dynamic_cast<const mpegts::codecs::MPEG4Audio*>(t->Codec.get())) {
        audio = std::make_shared<sundrel::Track>();
        audio->Codec = sundrel::codecs::MPEG4Audio{a->Config};
        audio->ClockRate = a->Config.SampleRate;
        const int rate = a->Config.SampleRate;
        r.OnDataMPEG4Audio(*t, [&, rate](int64_t pts, std::span<const common::SharedBytes> aus) {
          Unit u{false, pts, pts * rate / 90000, {}};
          for (const auto& au : aus) u.payloads.emplace_back(au.begin(), au.end());
          units.push_back(std::move(u));
          return common::Ok();
        });
      }
    }
    while (r.Read()) {
    }
  }
  if (video) muxer.Tracks.push_back(video);
  if (audio) muxer.Tracks.push_back(audio);
  if (auto ok = muxer.Start(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().String().c_str());
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto on_done = [](const std::string& target, int status) {
    Print("done " + target + " " + std::to_string(status));
  };
  asio::co_spawn(io, hlstest::Accept(acceptor, muxer, on_done), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  Print("listening " + std::to_string(acceptor.local_endpoint().port()));

  // The feed, at the pace of the decode times.
  std::mutex feed_mutex;
  std::condition_variable feed_changed;
  bool paused = false;
  bool stop = false;
  std::thread feeder([&] {
    const auto start = std::chrono::steady_clock::now();
    const int64_t first = units.empty() ? 0 : units.front().time90;
    sundrel::testing::DecodeTimes dts;
    for (const auto& u : units) {
      const auto due = start + std::chrono::microseconds((u.time90 - first) * 1000 / 90);
      std::unique_lock lock(feed_mutex);
      feed_changed.wait_until(lock, due, [&] { return stop; });
      feed_changed.wait(lock, [&] { return stop || !paused; });
      if (stop) return;
      lock.unlock();
      std::vector<common::ByteView> views(u.payloads.begin(), u.payloads.end());
      const auto now = std::chrono::system_clock::now();
      common::Status ok = common::Ok();
      if (u.video) {
        auto d = dts.H264(views, u.pts);
        ok = d ? muxer.WriteH264(*video, now, u.pts, *d, views) : common::Fail(d.error());
      } else {
        ok = muxer.WriteMPEG4Audio(*audio, now, u.pts, views);
      }
      if (!ok) {
        Print("write error " + ok.error().String());
        return;
      }
    }
    Print("fed");
  });

  auto& changed = sundrel::MuxerTestAccess::State(muxer).Changed;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "pause" || line == "resume") {
      std::lock_guard lock(feed_mutex);
      paused = line == "pause";
      feed_changed.notify_all();
      Print(line + " ok");
    } else if (line.rfind("waiters ", 0) == 0) {
      const size_t n = std::stoul(line.substr(8));
      while (changed.Waiting() < n) std::this_thread::yield();
      Print("waiters ok");
    } else if (line == "nowaiters") {
      while (changed.Waiting() != 0) std::this_thread::yield();
      Print("nowaiters ok");
    } else if (line == "close") {
      {
        std::lock_guard lock(feed_mutex);
        stop = true;
        feed_changed.notify_all();
      }
      feeder.join();
      muxer.Close();
      Print("closed");
    } else if (line == "quit") {
      break;
    }
  }
  {
    std::lock_guard lock(feed_mutex);
    stop = true;
    feed_changed.notify_all();
  }
  if (feeder.joinable()) feeder.join();
  muxer.Close();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace e2e_tools::hls_serve
