// Runs the library's HLS client against a URL and prints what happens, one
// line each, so that a test can compare it with what the server served:
//
//   hls_client [options] URL
//     --segments           hand the segments to a test processor that prints
//                          "segment STREAM SIZE SHA256" and consumes one
//                          segment per --pace seconds (default 1), instead
//                          of the real processors
//     --pace S             seconds per segment of the test processor
//     --pause-after N      the test processor stops pulling after N
//                          segments, prints "paused" and goes on once a
//                          line comes on the standard input
//     --start-distance N, --max-distance N
//     --max-units N        close the client after N units
//
// Lines: "primary URL", "stream URL", "segment-request URL", "part URL",
// "tracks N", "track I CODEC CLOCKRATE NAME", "unit I PTS DTS NTP SIZE COUNT"
// (NTP in nanoseconds since 1970, or "-"; SIZE the bytes of all the unit's
// COUNT pieces), "decode-error TEXT", "paused" and finally "end TEXT".
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <boost/asio/steady_timer.hpp>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "hlslib/client/client.hpp"
#include "hlslib/client/internal.hpp"
#include "internal/protocols/hls/client_http.hpp"

namespace e2e_tools::hls_client {

namespace {

namespace asio = common::asio;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

struct Options {
  bool segments = false;
  double pace = 1;
  int pause_after = -1;
  int start_distance = 0;
  int max_distance = 0;
  long max_units = -1;
  std::string url;
};

std::string CodecName(const sundrel::codecs::Codec& c) {
  static const char* names[] = {"AV1", "FLAC", "H264", "H265", "KLV", "MPEG4Audio", "Opus", "VP9"};
  return names[c.index()];
}

common::Task<void> SleepSeconds(double s) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
  co_await t.async_wait(asio::use_awaitable);
}

// Prints "paused" and waits, without holding a thread of the runtime, until
// a line (or the end) comes on the standard input.
common::Task<void> LineOnStandardInput() {
  auto line = std::make_shared<common::Signal>();
  Print("paused");
  std::thread([line] {
    std::string text;
    std::getline(std::cin, text);
    line->Set();
  }).detach();
  co_await line->Wait();
}

// Announces one track per stream and prints every segment it is given.
class TestProcessor final : public sundrel::ClientRunnable {
 public:
  TestProcessor(const Options& o, sundrel::ClientStreamProcessorParams p) : o_(o), p_(std::move(p)) {}

  common::Task<common::Status> run() override {
    auto track = std::make_shared<sundrel::Track>();
    track->ClockRate = 90000;
    track->Name = p_.Rendition ? p_.Rendition->Name : std::string("main");
    std::vector<std::shared_ptr<sundrel::Track>> tracks = {track};
    co_await p_.StreamDownloader->setTracks(std::move(tracks));
    if (p_.InitFile) Print("init " + track->Name + " " + std::to_string(p_.InitFile->size()));
    int n = 0;
    while (true) {
      sundrel::ClientSegmentData d = co_await p_.SegmentQueue->pull();
      if (d.Error) {
        co_await p_.StreamDownloader->onProcessorError(*d.Error);
        co_await p_.Pool->waitClosed();
        co_return common::Fail(common::ErrTerminated);
      }
      uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(d.Payload.data(), d.Payload.size(), digest);
      Print("segment " + track->Name + " " + std::to_string(d.Payload.size()) + " " +
            common::HexEncode(common::ByteView(digest, sizeof(digest))));
      ++n;
      if (n == o_.pause_after) {
        co_await LineOnStandardInput();
      } else if (o_.pace > 0) {
        co_await SleepSeconds(o_.pace);
      }
    }
  }

 private:
  Options o_;
  sundrel::ClientStreamProcessorParams p_;
};

// The bytes of all pieces, and their count.
std::string Sizes(const sundrel::Client::Units& units) {
  size_t n = 0;
  for (const auto& u : units) n += u.size();
  return std::to_string(n) + " " + std::to_string(units.size());
}

}  // namespace

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value of %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--segments") {
      o.segments = true;
    } else if (a == "--pace") {
      o.pace = std::stod(next());
    } else if (a == "--pause-after") {
      o.pause_after = std::stoi(next());
    } else if (a == "--start-distance") {
      o.start_distance = std::stoi(next());
    } else if (a == "--max-distance") {
      o.max_distance = std::stoi(next());
    } else if (a == "--max-units") {
      o.max_units = std::stol(next());
    } else {
      o.url = a;
    }
  }

  common::Runtime rt(2);
  common::Signal enough;
  long units = 0;
  std::mutex units_mutex;
  {
    sundrel::Client c(rt);
    c.URI = o.url;
    c.HTTPClient = velm::protocols::hls::NewClientHTTP();
    c.StartDistance = o.start_distance;
    c.MaxDistance = o.max_distance;
    c.OnDownloadPrimaryPlaylist = [](const std::string& u) { Print("primary " + u); };
    c.OnDownloadStreamPlaylist = [](const std::string& u) { Print("stream " + u); };
    c.OnDownloadSegment = [](const std::string& u) { Print("segment-request " + u); };
    c.OnDownloadPart = [](const std::string& u) { Print("part " + u); };
    c.OnDecodeError = [](const common::Error& e) { Print("decode-error " + e.String()); };
    if (o.segments) {
      c.NewStreamProcessor = [&o](sundrel::ClientStreamProcessorParams p) -> std::shared_ptr<sundrel::ClientRunnable> {
        return std::make_shared<TestProcessor>(o, std::move(p));
      };
    }
    c.OnTracks = [&](const std::vector<const sundrel::Track*>& tracks) -> common::Status {
      Print("tracks " + std::to_string(tracks.size()));
      for (size_t i = 0; i < tracks.size(); ++i) {
        const sundrel::Track* t = tracks[i];
        Print("track " + std::to_string(i) + " " + CodecName(t->Codec) + " " + std::to_string(t->ClockRate) + " " +
              (t->Name.empty() ? "-" : t->Name));
        const auto unit = [&, i, t](int64_t pts, int64_t dts, const sundrel::Client::Units& data) {
          auto ntp = c.AbsoluteTime(t);
          const std::string ntp_text =
              ntp ? std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(ntp->time_since_epoch()).count())
                  : "-";
          Print("unit " + std::to_string(i) + " " + std::to_string(pts) + " " + std::to_string(dts) + " " + ntp_text +
                " " + Sizes(data));
          std::lock_guard lock(units_mutex);
          if (++units == o.max_units) enough.Set();
        };
        std::visit(
            [&](const auto& codec) {
              using C = std::decay_t<decltype(codec)>;
              if constexpr (std::is_same_v<C, sundrel::codecs::H264> || std::is_same_v<C, sundrel::codecs::H265>) {
                c.OnDataH26x(t, unit);
              } else if constexpr (std::is_same_v<C, sundrel::codecs::MPEG4Audio>) {
                c.OnDataMPEG4Audio(t, [unit](int64_t pts, const sundrel::Client::Units& d) { unit(pts, pts, d); });
              } else if constexpr (std::is_same_v<C, sundrel::codecs::Opus>) {
                c.OnDataOpus(t, [unit](int64_t pts, const sundrel::Client::Units& d) { unit(pts, pts, d); });
              } else if constexpr (std::is_same_v<C, sundrel::codecs::AV1>) {
                c.OnDataAV1(t, [unit](int64_t pts, const sundrel::Client::Units& d) { unit(pts, pts, d); });
              } else {
                const auto one = [unit](int64_t pts, const common::SharedBytes& b) {
                  unit(pts, pts, sundrel::Client::Units{b});
                };
                if constexpr (std::is_same_v<C, sundrel::codecs::VP9>) c.OnDataVP9(t, one);
                if constexpr (std::is_same_v<C, sundrel::codecs::FLAC>) c.OnDataFLAC(t, one);
                if constexpr (std::is_same_v<C, sundrel::codecs::KLV>) c.OnDataKLV(t, one);
              }
            },
            t->Codec);
      }
      return common::Ok();
    };
    if (auto st = c.Start(); !st) {
      Print("end " + st.error().String());
      return 1;
    }
    // The end of the client, or enough units.
    std::thread waiter([&] {
      auto st = c.Wait2();
      Print("end " + (st ? std::string("no error") : st.error().String()));
      enough.Set();
    });
    enough.WaitBlocking();
    c.Close();
    waiter.join();
  }
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::hls_client
