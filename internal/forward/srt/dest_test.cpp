#include "internal/forward/srt/dest.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "common/format.hpp"
#include "common/test_util.hpp"
#include "internal/forward/test_support.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"

namespace velm::forward::srt {
namespace {

namespace psrt = protocols::srt;
using namespace std::chrono_literals;

TEST(SRTDest, LingerTime) {
  const std::pair<const char*, std::chrono::milliseconds> cases[] = {
      {"srt://h:1", 0ms},
      {"srt://h:1?latency=3000", 4000ms},
      {"srt://h:1?latency=2999", 0ms},
      {"srt://h:1?latency=200000", 120000ms},
      {"srt://h:1?peerlatency=5000", 6000ms},
  };
  for (const auto& [url, want] : cases) {
    psrt::Config c;
    ASSERT_TRUE(c.UnmarshalURL(url)) << url;
    ASSERT_TRUE(c.Validate()) << url;
    EXPECT_EQ(lingerTime(c), want) << url;
  }
}

// Accepted connections of a local listener, to linger with.
struct Pair {
  Pair() {
    auto l = psrt::Listener::Listen("127.0.0.1:0", psrt::Config{}, [](psrt::ConnRequest&) { return psrt::Accept; });
    EXPECT_TRUE(l);
    listener = std::move(*l);
  }
  std::shared_ptr<psrt::Conn> Dial() {
    psrt::Dialer d;
    auto c = d.Dial(common::Sprintf("127.0.0.1:%d", listener->LocalAddr().Port), psrt::Config{});
    EXPECT_TRUE(c) << common::testing::ErrorOf(c);
    auto accepted = listener->Accept();
    EXPECT_TRUE(accepted);
    peers.push_back(std::move(*accepted));
    return std::shared_ptr<psrt::Conn>(std::move(*c));
  }
  // Whether the peer of the n-th connection saw it end.
  bool PeerEnded(size_t n) {
    peers[n]->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    std::vector<uint8_t> buf(1500);
    auto r = peers[n]->Read(buf);
    return !r && !r.error().Is(psrt::ErrDeadlineExceeded);
  }
  std::unique_ptr<psrt::Listener> listener;
  std::vector<std::unique_ptr<psrt::Conn>> peers;
};

// On the injected clock: a connection lingers for its time, a new one under
// the same key ends the old one first, and closing ends them all.
TEST(SRTDest, Lingering) {
  common::Runtime rt{2};
  common::ManualClock clock;
  Lingering l(rt, clock);
  Pair p;

  auto a = p.Dial();
  l.Linger("127.0.0.1:1 read:cam", a, 4s);
  EXPECT_EQ(clock.AwaitArmed(1), 1U);
  EXPECT_EQ(clock.Advance(3999ms), 0U);
  EXPECT_EQ(l.Count(), 1U);
  EXPECT_EQ(clock.Advance(1ms), 1U);
  EXPECT_TRUE(p.PeerEnded(0));
  EXPECT_EQ(l.Count(), 0U);

  auto b = p.Dial();
  auto c = p.Dial();
  l.Linger("k", b, 120s);
  l.Linger("k", c, 120s);  // a new connection under the key ends the old one
  EXPECT_TRUE(p.PeerEnded(1));
  EXPECT_EQ(l.Count(), 1U);
  l.EndLingerOf("k");
  EXPECT_TRUE(p.PeerEnded(2));
  EXPECT_EQ(l.Count(), 0U);

  auto d = p.Dial();
  l.Linger("other", d, 120s);
  l.CloseAll();
  EXPECT_TRUE(p.PeerEnded(3));
  EXPECT_EQ(l.Count(), 0U);
}

// Bad options fail before any network activity.
TEST(SRTDest, BadURLs) {
  common::Runtime rt{1};
  Lingering l(rt);
  const std::pair<const char*, const char*> cases[] = {
      {"udp://127.0.0.1:9", "the URL doesn't seem to be an srt:// URL"},
      {"srt://127.0.0.1:9?transtype=file", "config: TransmissionType must be 'live'"},
  };
  for (const auto& [url, want] : cases) {
    Dest d;
    d.URL = url;
    d.UDPMaxPayloadSize = 1452;
    d.Linger = &l;
    auto run = [&d]() -> common::Task<std::string> { co_return std::string((co_await d.Run()).Message()); };
    EXPECT_EQ(boost::asio::co_spawn(rt.Context(), run(), boost::asio::use_future).get(), want) << url;
    EXPECT_EQ(d.Info().OutboundBytes, 0U);
  }
}

// A path's H.264 stream forwarded to a listener: the listener gets MPEG-TS
// in payloads of whole packets (1316 bytes, whatever "payloadsize" says),
// with the stream id of the URL; a stop with latency=3000 leaves the
// connection lingering, a new run to the same listener ends it first.
TEST(SRTDest, ForwardsAndLingers) {
  common::Runtime rt{2};
  stream::testing::LogCapture log;
  auto s = forward::testing::H264Stream(rt, log);
  ASSERT_NE(s, nullptr);
  const auto& m = s->OrigDesc->Medias[0];
  const auto& f = m->Formats[0];
  stream::SubStream sub;
  sub.Stream = s.get();
  ASSERT_TRUE(sub.Initialize());

  std::vector<std::string> ids;
  std::mutex ids_mutex;
  auto l = psrt::Listener::Listen("127.0.0.1:0", psrt::Config{}, [&](psrt::ConnRequest& req) {
    std::lock_guard lock(ids_mutex);
    ids.push_back(req.StreamID());
    return psrt::Accept;
  });
  ASSERT_TRUE(l);
  Lingering lingering(rt);
  Dest d;
  d.Stream = s;
  d.URL = common::Sprintf("srt://127.0.0.1:%d?streamid=publish:cam&latency=3000&payloadsize=1456",
                          (*l)->LocalAddr().Port);
  d.WriteTimeout = 5s;
  d.UDPMaxPayloadSize = 1452;
  d.Parent = &log;
  d.Linger = &lingering;
  auto strand = rt.MakeStrand();
  boost::asio::cancellation_signal stop;
  auto run = [&d]() -> common::Task<std::string> { co_return std::string((co_await d.Run()).Message()); };
  auto result = boost::asio::co_spawn(strand, run(),
                                      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
  auto peer = (*l)->Accept();
  ASSERT_TRUE(peer);

  // Units until the listener has a payload; the reader is on the stream
  // once the connection is up.
  namespace tu = protocols::mpegts::testing;
  std::vector<uint8_t> buf(2000);
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::thread writer([&] {
    for (int i = 0; i < 200 && d.Info().OutboundBytes < 5000; ++i) {
      unit::Unit u;
      u.PTS = 3000 * i;
      u.Payload = unit::PayloadH264({tu::B(tu::kSPS), tu::B(tu::kPPS), tu::B(tu::kIDR)});
      sub.WriteUnit(*m, *f, std::move(u));
      std::this_thread::sleep_for(10ms);  // paces the peer: a publisher writes in real time
    }
  });
  auto n = (*peer)->Read(buf);
  writer.join();
  ASSERT_TRUE(n) << common::testing::ErrorOf(n);
  EXPECT_EQ(*n % 188, 0U);
  EXPECT_LE(*n, 1316U);
  EXPECT_EQ(buf[0], 0x47);
  const auto info = d.Info();
  EXPECT_GT(info.OutboundBytes, 0U);
  ASSERT_TRUE(std::holds_alternative<defs::APIForwardDestTypeSpecificSRT>(info.TypeSpecific));
  {
    std::lock_guard lock(ids_mutex);
    EXPECT_EQ(ids, std::vector<std::string>{"publish:cam"});
  }

  // A clean stop lingers.
  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::all); });
  (void)result.get();
  EXPECT_EQ(lingering.Count(), 1U);
  EXPECT_EQ(d.Info().OutboundBytes, 0U);

  // A new run to the same listener and stream id ends the lingering
  // connection before it dials; the end of the stream closes at once.
  auto again = boost::asio::co_spawn(strand, run(), boost::asio::use_future);
  auto peer2 = (*l)->Accept();
  ASSERT_TRUE(peer2);
  EXPECT_EQ(lingering.Count(), 0U);
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  while (true) {
    auto r = (*peer)->Read(buf);
    if (!r) {
      EXPECT_FALSE(r.error().Is(psrt::ErrDeadlineExceeded));
      break;
    }
  }
  // A listener that goes away fails the next writes: no lingering then.
  (*peer2)->Close();
  for (int i = 0; i < 1000 && again.wait_for(10ms) != std::future_status::ready; ++i) {
    unit::Unit u;
    u.PTS = 3000 * (1000 + i);
    u.Payload = unit::PayloadH264({tu::B(tu::kSPS), tu::B(tu::kPPS), tu::B(tu::kIDR)});
    sub.WriteUnit(*m, *f, std::move(u));
  }
  EXPECT_NE(again.get(), "terminated");
  EXPECT_EQ(lingering.Count(), 0U);
  s->Close();
}

}  // namespace
}  // namespace velm::forward::srt
