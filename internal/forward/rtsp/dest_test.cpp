/*
 * Runs the RTSP forward destination against small scripted servers on the loopback interface and
 * checks how a run ends and what Info reports. Script serves one connection on its own thread with
 * blocking calls, notes the method of each request and lets a callback answer it, while the
 * destination runs as a coroutine on a Runtime strand. The test thread polls Requests or Info
 * until the run has reached the wanted state, then writes units or emits a cancellation, and reads
 * the end of the run from a future holding the error's text.
 */
#include "internal/forward/rtsp/dest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/forward/test_support.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"

namespace velm::forward::rtsp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using forward::testing::H264Stream;

// A scripted server: reads one request after the other and answers each
// with `answer(request text)` (nothing: no answer, the connection stays).
struct Script {
  // With `stall_after_record`, nothing more is read once RECORD is answered.
  explicit Script(std::function<std::optional<std::string>(const std::string&)> answer,
                  bool stall_after_record = false)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port = acceptor.local_endpoint().port();
    // Started in the constructor body, when all members exist: the thread uses mutex, closing_cv
    // and requests, which are declared after it. It accepts once, so a second connection gets no
    // answer from the same script.
    thread = std::thread([this, answer = std::move(answer), stall_after_record] {
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec) return;
      asio::streambuf buf;
      while (true) {
        const size_t n = asio::read_until(sock, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n));
        buf.consume(n);
        std::smatch cl;
        if (std::regex_search(req, cl, std::regex("Content-Length: (\\d+)"))) {
          const size_t body = std::stoul(cl[1]);
          // Part of the body may already be in buf. With a length of 300 and 120 bytes buffered,
          // 180 more are read and all 300 dropped; left in place, they would be taken for the
          // start of the next request.
          if (buf.size() < body) asio::read(sock, buf, asio::transfer_exactly(body - buf.size()), ec);
          buf.consume(body);
        }
        {
          // Noted before the answer is made, so a test can wait for a request that is left
          // unanswered.
          std::lock_guard lock(mutex);
          requests.push_back(req.substr(0, req.find(' ')));
        }
        auto a = answer(req);
        if (!a) continue;
        std::smatch cseq;
        std::regex_search(req, cseq, std::regex("CSeq: (\\d+)"));
        // The answer is a format string whose one %s takes the request's CSeq, by which an RTSP
        // client matches responses to requests.
        const std::string text = common::Sprintf(*a, cseq[1].str());
        asio::write(sock, asio::buffer(text), ec);
        if (stall_after_record && req.rfind("RECORD", 0) == 0) {
          std::unique_lock lock(mutex);
          // The socket stays open but unread, so what the client sends piles up in the socket
          // buffers and then in its write queue. The destructor ends the wait.
          closing_cv.wait(lock, [this] { return closing; });
          return;
        }
      }
    });
  }
  ~Script() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    closing_cv.notify_all();
    boost::system::error_code ec;
    acceptor.close(ec);
    sock.close(ec);
    thread.join();
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex);
    return requests;
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  tcp::socket sock{io};
  int port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable closing_cv;
  bool closing = false;
  std::vector<std::string> requests;
};

// Closes the stream at the end of a test.
struct Closer {
  std::shared_ptr<stream::Stream> s;
  ~Closer() { s->Close(); }
};

// Blocks the calling thread until the run is over, so it must not be called on a thread the
// Runtime needs. The lambda has to outlive its coroutine, which reaches d through the lambda's
// capture; get() sees to that.
std::string RunDest(common::Runtime& rt, Dest& d) {
  auto run = [&d]() -> common::Task<std::string> { co_return std::string((co_await d.Run()).Message()); };
  return asio::co_spawn(rt.MakeStrand(), run(), asio::use_future).get();
}

// Failures before RECORD end the run with their error and leave Info empty.
TEST(RTSPDest, FailuresBeforeRecord) {
  common::Runtime rt{2};
  stream::testing::LogCapture log;
  auto s = H264Stream(rt, log);
  ASSERT_NE(s, nullptr);
  Closer closer{s};

  Script refuse([](const std::string&) -> std::optional<std::string> {
    return std::string("RTSP/1.0 401 Unauthorized\r\nCSeq: %s\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n");
  });
  // The first URL is used as written, with a literal %d where the port belongs, so that run fails
  // without reaching the server; only the second one gets the script's port.
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"rtsp://127.0.0.1:%d/a b", "invalid port"},
      {common::Sprintf("rtsp://127.0.0.1:%d/live", refuse.port), "bad status code: 401 (Unauthorized)"},
  };
  for (const auto& c : cases) {
    Dest d;
    d.Stream = s;
    d.URL = c.url;
    d.ReadTimeout = 5s;
    d.WriteTimeout = 5s;
    d.Parent = &log;
    d.Runtime = &rt;
    const std::string got = RunDest(rt, d);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.url << ": " << got;
    EXPECT_EQ(d.Info().OutboundBytes, 0U);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(d.Info().TypeSpecific));
  }
  // The 401 must end the run: a SETUP or RECORD here would mean that it went on.
  for (const auto& r : refuse.Requests()) EXPECT_TRUE(r == "OPTIONS" || r == "ANNOUNCE") << r;
}

// Stopping the destination while the first request waits for its answer ends the run
// with "terminated".
TEST(RTSPDest, StopWhileAnnouncing) {
  common::Runtime rt{2};
  stream::testing::LogCapture log;
  auto s = H264Stream(rt, log);
  ASSERT_NE(s, nullptr);
  Closer closer{s};
  Script silent([](const std::string&) -> std::optional<std::string> { return std::nullopt; });

  Dest d;
  d.Stream = s;
  d.URL = common::Sprintf("rtsp://127.0.0.1:%d/live", silent.port);
  d.ReadTimeout = 60s;
  d.WriteTimeout = 5s;
  d.Parent = &log;
  d.Runtime = &rt;
  auto strand = rt.MakeStrand();
  asio::cancellation_signal stop;
  auto run = [&d]() -> common::Task<std::string> { co_return std::string((co_await d.Run()).Message()); };
  auto result = asio::co_spawn(strand, run(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  ASSERT_TRUE(common::testing::Eventually([&] { return !silent.Requests().empty(); }));
  // A cancellation_signal is not thread-safe, so it is emitted on the strand the coroutine runs
  // on, not from the test thread.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::all); });
  EXPECT_EQ(result.get(), "terminated");
  EXPECT_EQ(d.Info().OutboundBytes, 0U);
}

// A server that stops reading once RECORD is answered: the client's write
// queue fills up; the lost packets are counted and reported, and the
// destination goes on instead of failing.
TEST(RTSPDest, FullWriteQueueLosesPacketsOnly) {
  common::Runtime rt{2};
  stream::testing::LogCapture log;
  auto s = H264Stream(rt, log);
  ASSERT_NE(s, nullptr);
  Closer closer{s};
  std::atomic<bool> recording{false};
  Script stalled([&](const std::string& req) -> std::optional<std::string> {
    // Everything but interleaved TCP is refused with 461, so the packets share the one connection
    // the script stops reading; over UDP nothing would push back on the writer.
    if (req.rfind("SETUP", 0) == 0) {
      if (req.find("RTP/AVP/TCP") == std::string::npos) {
        return std::string("RTSP/1.0 461 Unsupported Transport\r\nCSeq: %s\r\n\r\n");
      }
      return std::string(
          "RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: 12345678\r\n"
          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    }
    if (req.rfind("RECORD", 0) == 0) {
      recording = true;
      return std::string("RTSP/1.0 200 OK\r\nCSeq: %s\r\nSession: 12345678\r\n\r\n");
    }
    return std::string("RTSP/1.0 200 OK\r\nCSeq: %s\r\n\r\n");
  }, true);

  Dest d;
  d.Stream = s;
  d.URL = common::Sprintf("rtsp://127.0.0.1:%d/live", stalled.port);
  d.ReadTimeout = 60s;
  d.WriteTimeout = 30s;
  d.Parent = &log;
  d.Runtime = &rt;
  auto strand = rt.MakeStrand();
  asio::cancellation_signal stop;
  auto run = [&d]() -> common::Task<std::string> { co_return std::string((co_await d.Run()).Message()); };
  auto result = asio::co_spawn(strand, run(), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  while (std::holds_alternative<std::monostate>(d.Info().TypeSpecific)) {
    // Doubles as the 10 ms pause between polls. result.get() is evaluated only if the run has
    // ended early, and then shows its error.
    ASSERT_NE(result.wait_for(10ms), std::future_status::ready) << result.get();
  }

  const auto& m = s->OrigDesc->Medias[0];
  const auto& f = m->Formats[0];
  stream::SubStream sub;
  sub.Stream = s.get();
  ASSERT_TRUE(sub.Initialize());
  // Big units fill the queue fast: all 2000 would make 120 MB, but the loop stops at the first
  // discard warning.
  std::vector<uint8_t> idr(60000, 0x55);
  idr[0] = 0x65;
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x26, 0xC0, 0x44, 0x00, 0x00, 0x03,
                                    0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x48, 0x99, 0x20};
  const std::vector<uint8_t> pps = {0x68, 0xCB, 0x83, 0xCB, 0x20};
  for (int i = 0; i < 2000 && log.Count("write queue is full, discarding") == 0; ++i) {
    unit::Unit u;
    u.PTS = 3000 * i;
    u.Payload = unit::PayloadH264({common::SharedBytes(sps), common::SharedBytes(pps), common::SharedBytes(idr)});
    sub.WriteUnit(*m, *f, std::move(u));
    std::this_thread::sleep_for(2ms);  // paces the peer: a publisher writes in real time
  }
  EXPECT_FALSE(log.WaitFor("write queue is full, discarding").empty());
  // A zero wait only asks whether the run has ended; timeout means it survived the lost packets.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(std::holds_alternative<defs::APIForwardDestTypeSpecificRTSP>(d.Info().TypeSpecific));

  // Stopped; the server's end goes too, so that the blocked write ends.
  asio::post(strand, [&] { stop.emit(asio::cancellation_type::all); });
  {
    boost::system::error_code ec;
    stalled.sock.shutdown(tcp::socket::shutdown_both, ec);
  }
  EXPECT_EQ(result.get(), "terminated");
  EXPECT_TRUE(recording);
}

}  // namespace
}  // namespace velm::forward::rtsp
