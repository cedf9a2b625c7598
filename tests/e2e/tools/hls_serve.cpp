// Serves one HLS muxer over HTTP, fed at real-time pace from an MPEG-TS
// file (H.264 and AAC), so that tests can play it with ffmpeg and talk to it
// with curl. The HTTP server is a small one of this tool (Beast's request
// parser, one coroutine per connection), adapted to the muxer's Request and
// Response.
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
#include <sys/socket.h>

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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/asio.hpp"
#include "common/io.hpp"
#include "hlslib/muxer.hpp"
#include "hlslib/muxer_access_test.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace {

namespace asio = common::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace pelkora;

std::mutex print_mutex;
void Print(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class SocketRequest final : public sundrel::Request {
 public:
  SocketRequest(tcp::socket& s, std::string path, std::string query)
      : socket_(s), path_(std::move(path)), query_(std::move(query)) {}
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }

  // The connection becomes readable: at its end (the client closed it) or
  // with bytes of a next request, after which a hang-up is not seen.
  common::Task<void> ClientGone() override {
    while (true) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        // Cancelled: another wait won. Leave without reporting anything.
        asio::steady_timer forever(socket_.get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (ec) break;
      char c = 0;
      const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) {
        asio::steady_timer forever(socket_.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
    gone = true;
  }
  bool gone = false;

 private:
  tcp::socket& socket_;
  std::string path_;
  std::string query_;
};

class BufferedResponse final : public sundrel::Response {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    headers += std::string(name) + ": " + std::string(value) + "\r\n";
  }
  void WriteHeader(int s) override { status = s; }
  common::Task<common::Status> Write(common::SharedBytes bytes) override {
    if (status == 0) status = 200;
    size += bytes.size();
    body.push_back(std::move(bytes));  // shared, not copied
    co_return common::Ok();
  }
  int status = 0;
  std::string headers;
  std::vector<common::SharedBytes> body;
  size_t size = 0;
};

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Service Unavailable";
  }
}

common::Task<void> Session(tcp::socket socket, sundrel::Muxer& muxer) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string target(req.target());
    const size_t q = target.find('?');
    SocketRequest r(socket, target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
    BufferedResponse w;
    co_await muxer.Handle(r, w);
    Print("done " + target + " " + std::to_string(w.status));
    if (r.gone) co_return;
    if (w.status == 0) w.status = 404;  // a name the muxer does not serve
    std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " + Reason(w.status) + "\r\n" + w.headers +
                       "Content-Length: " + std::to_string(w.size) + "\r\n\r\n";
    std::vector<asio::const_buffer> out = {asio::buffer(head)};
    for (const auto& b : w.body) out.push_back(asio::buffer(b.data(), b.size()));
    auto [wec, written] = co_await asio::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

common::Task<void> Accept(tcp::acceptor& acceptor, sundrel::Muxer& muxer) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(ex, Session(tcp::socket(ex, tcp::v4(), socket.release()), muxer), asio::detached);
  }
}

struct Unit {
  bool video = false;
  int64_t time90 = 0;  // decode time, 90 kHz
  int64_t pts = 0;     // in the track's clock
  std::vector<common::Bytes> payloads;
};

}  // namespace

int main(int argc, char** argv) {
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
  asio::co_spawn(io, Accept(acceptor, muxer), asio::detached);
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
    for (const auto& u : units) {
      const auto due = start + std::chrono::microseconds((u.time90 - first) * 1000 / 90);
      std::unique_lock lock(feed_mutex);
      feed_changed.wait_until(lock, due, [&] { return stop; });
      feed_changed.wait(lock, [&] { return stop || !paused; });
      if (stop) return;
      lock.unlock();
      std::vector<common::ByteView> views(u.payloads.begin(), u.payloads.end());
      const auto now = std::chrono::system_clock::now();
      auto ok = u.video ? muxer.WriteH264(*video, now, u.pts, views) : muxer.WriteMPEG4Audio(*audio, now, u.pts, views);
      if (!ok) {
        Print("write error " + ok.error().String());
        return;
      }
    }
    Print("fed");
  });

  auto& changed = sundrel::MuxerTestAccess::State(muxer).changed;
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
