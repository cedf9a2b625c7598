/*
 * Starts real servers on loopback ports or in-memory pipes and checks their replies, close reasons
 * and error texts word for word. Tests of connections and sessions set fields and handlers first,
 * then call Start, then talk to the server as a client and wait for what the handlers recorded.
 * Handlers run on the threads of the Runtime, so what they see reaches the test thread through
 * Collected, whose WaitFor blocks until enough entries are there. Server settings, address
 * helpers, the multicast pool and the UDP listener have their own tests, which need no RTSP
 * client.
 */
#include "rtsplib/server/server.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fcntl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/error_code.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/test_util.hpp"
#include "rtsplib/server/udp_listener.hpp"

namespace rivelka {
namespace {

using common::testing::Collected;
using common::testing::ErrorOf;
using namespace std::chrono_literals;
namespace asio = common::asio;

// Probes by binding a throwaway socket, which closes on return, so the probe itself does not hold
// the port. A failing bind of whatever kind counts as not free.
bool UDPPortFree(int port) {
  asio::io_context ctx;
  asio::ip::udp::socket s(ctx);
  s.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  s.bind({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  return !ec;
}

// Each row changes one thing in a server that would otherwise start and gives the exact error text
// of Start. A refused server must leave both UDP ports free, which is probed while the server
// object still exists and before its Close.
TEST(ServerStart, SettingsAreCheckedAndNothingStaysOpen) {
  common::Runtime runtime(1);
  asio::io_context ctx;
  // Port 0 lets the system pick a port. The acceptor listens on it until the test ends, so the
  // last row is sure to find that TCP port in use.
  asio::ip::tcp::acceptor taken(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  // Rows that use this pair need an even port and the one after it, or the port rules would refuse
  // them before the error they are about.
  const int pair = testing::FreeUDPPair();
  const std::string rtp = "127.0.0.1:" + std::to_string(pair);
  const std::string rtcp = "127.0.0.1:" + std::to_string(pair + 1);
  struct Case {
    std::string name;
    std::function<void(Server&)> set;
    // Empty when Start must succeed, since ErrorOf gives an empty text for a result without an
    // error.
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no address", [](Server& s) { s.RTSPAddress.clear(); }, "RTSPAddress not provided"},
      {"RTP alone", [&](Server& s) { s.UDPRTPAddress = rtp; },
       "UDPRTPAddress and UDPRTCPAddress must be used together"},
      {"RTCP alone", [&](Server& s) { s.UDPRTCPAddress = rtcp; },
       "UDPRTPAddress and UDPRTCPAddress must be used together"},
      {"ports apart",
       [](Server& s) {
         // 8000 is even, so only the gap of two to 8002 can be refused here.
         s.UDPRTPAddress = "127.0.0.1:8000";
         s.UDPRTCPAddress = "127.0.0.1:8002";
       },
       "RTP (8000) and RTCP (8002) ports must be consecutive"},
      {"odd RTP port",
       [](Server& s) {
         // 8001 and 8002 are consecutive, so only the odd RTP port can be refused here.
         s.UDPRTPAddress = "127.0.0.1:8001";
         s.UDPRTCPAddress = "127.0.0.1:8002";
       },
       "RTP port (8001) must be even"},
      {"queue size", [](Server& s) { s.WriteQueueSize = 100; }, "WriteQueueSize (100) must be a power of two"},
      {"queue size 512", [](Server& s) { s.WriteQueueSize = 512; }, ""},
      {"packet size", [](Server& s) { s.MaxPacketSize = 1500; }, "MaxPacketSize (1500) must be less than 1472"},
      {"packet size 1472", [](Server& s) { s.MaxPacketSize = 1472; }, ""},
      {"range without ports",
       [&](Server& s) {
         // A valid UDP pair does not make up for the multicast ports: the range still needs its
         // own two.
         s.UDPRTPAddress = rtp;
         s.UDPRTCPAddress = rtcp;
         s.MulticastIPRange = "224.1.0.0/16";
       },
       "MulticastIPRange, MulticastRTPPort and MulticastRTCPPort must be used together"},
      {"ports without range",
       [](Server& s) {
         s.MulticastRTPPort = 8002;
         s.MulticastRTCPPort = 8003;
       },
       "MulticastIPRange, MulticastRTPPort and MulticastRTCPPort must be used together"},
      {"odd multicast port",
       [&](Server& s) {
         s.UDPRTPAddress = rtp;
         s.UDPRTCPAddress = rtcp;
         s.MulticastIPRange = "224.1.0.0/16";
         s.MulticastRTPPort = 8001;
         s.MulticastRTCPPort = 8002;
       },
       "RTP port (8001) must be even"},
      {"multicast ports apart",
       [](Server& s) {
         // 8002 is even and the range is well formed, which leaves only the gap to 8004 as the
         // reason.
         s.MulticastIPRange = "224.1.0.0/16";
         s.MulticastRTPPort = 8002;
         s.MulticastRTCPPort = 8004;
       },
       "multicast RTP (8002) and RTCP (8004) ports must be consecutive"},
      {"bad range",
       [](Server& s) {
         // The ports are valid, so the refusal comes from the range, which lacks a prefix length
         // such as /16.
         s.MulticastIPRange = "224.1.0.0";
         s.MulticastRTPPort = 8002;
         s.MulticastRTCPPort = 8003;
       },
       "invalid CIDR address: 224.1.0.0"},
      {"TCP port taken",
       [&](Server& s) {
         // The UDP pair is valid and free, so Start gets as far as the TCP address. The port
         // probes after the failure then show that no UDP socket was left behind.
         s.UDPRTPAddress = rtp;
         s.UDPRTCPAddress = rtcp;
         s.RTSPAddress = taken_address;
       },
       "listen tcp " + taken_address + ": Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.Runtime = &runtime;
    // Set before the row's own change, so that a row can override it, as the one without an
    // address does by clearing it.
    s.RTSPAddress = "127.0.0.1:0";
    c.set(s);
    auto ok = s.Start();
    EXPECT_EQ(ErrorOf(ok), c.err);
    // Rows that start are not probed; they set no UDP addresses, so the pair says nothing about
    // them.
    if (!ok) {
      EXPECT_TRUE(UDPPortFree(pair));
      EXPECT_TRUE(UDPPortFree(pair + 1));
    }
    // Also runs after a refused Start, so Close has to cope with a server that never listened.
    s.Close();
  }
}

// The fields are read after Start, so whichever step fills them in, a caller must find the values
// in force there.
TEST(ServerStart, DefaultsStayVisible) {
  common::Runtime runtime(1);
  Server s;
  s.Runtime = &runtime;
  s.RTSPAddress = "127.0.0.1:0";
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.ReadTimeout, 10s);
  EXPECT_EQ(s.WriteTimeout, 10s);
  EXPECT_EQ(s.IdleTimeout, 60s);
  EXPECT_EQ(s.WriteQueueSize, 256);
  EXPECT_EQ(s.MaxPacketSize, 1472);
  EXPECT_EQ(s.AuthMethods, (std::vector{auth::VerifyMethodBasic, auth::VerifyMethodDigestMD5}));
  // No UDP address was given, so there is no RTP listener, and the accessor answers null.
  EXPECT_EQ(s.UDPRTPListener(), nullptr);
  s.Close();
  EXPECT_EQ(ErrorOf(s.Wait()), "terminated");
}

TEST(ServerStart, UnspecifiedIPv4HostListensOnIPv4Only) {
  EXPECT_EQ(conn::RestrictNetwork("tcp", "0.0.0.0:8554"), "tcp4");
  EXPECT_EQ(conn::RestrictNetwork("udp", "0.0.0.0:8000"), "udp4");
  EXPECT_EQ(conn::RestrictNetwork("tcp", ":8554"), "tcp");
  EXPECT_EQ(conn::RestrictNetwork("tcp", "[::]:8554"), "tcp");
  EXPECT_EQ(conn::RestrictNetwork("tcp", "nonsense"), "tcp");

  common::Runtime runtime(1);
  Server s;
  s.Runtime = &runtime;
  s.RTSPAddress = "0.0.0.0:0";
  std::string network;
  auto plain = conn::ListenTCP(runtime.Context().get_executor());
  // Notes the network name the server asks for and then listens as usual, so the test sees both
  // the request and the address that comes of it. The name is copied into a string because the
  // argument is only a view.
  s.Listen = [&](std::string_view n, std::string_view a) {
    network = n;
    return plain(n, a);
  };
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(network, "tcp4");
  EXPECT_TRUE(s.NetListener()->Addr().address().is_v4());
}

// The port is what follows the last colon outside the brackets, so ::1 in brackets is no obstacle.
// 70000 is refused because a port has 16 bits and ends at 65535.
TEST(ServerHelpers, ExtractPort) {
  EXPECT_EQ(ExtractPort("127.0.0.1:8554").value(), 8554);
  EXPECT_EQ(ExtractPort("[::1]:322").value(), 322);
  EXPECT_EQ(ErrorOf(ExtractPort("127.0.0.1")), "address 127.0.0.1: missing port in address");
  EXPECT_FALSE(ExtractPort("h:70000"));
}

// The pool starts one past the base address and wraps within the prefix. A /30 holds four
// addresses, so six calls give .1, .2, .3, .0, .1, .2: the base itself is handed out, but last in
// each round.
TEST(ServerPool, MulticastAddressesCycleThroughTheRange) {
  common::Runtime runtime(1);
  // Runs the coroutine on a strand of the server's runtime and blocks for its result. An address
  // and an error both come back as text, so one comparison serves for either.
  auto next = [](Server& s) {
    return testing::RunTask<std::string>(asio::make_strand(s.Runtime->Context()),
                                         [&]() -> common::Task<std::string> {
                                           auto ip = co_await s.GetMulticastIP();
                                           co_return ip ? ip->to_string() : std::string(ip.error().Message());
                                         });
  };
  Server s;
  s.Runtime = &runtime;
  s.RTSPAddress = "127.0.0.1:0";
  s.MulticastIPRange = "224.1.0.0/30";
  s.MulticastRTPPort = 8002;
  s.MulticastRTCPPort = 8003;
  ASSERT_TRUE(s.Start());
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(next(s));
  EXPECT_EQ(got, (std::vector<std::string>{"224.1.0.1", "224.1.0.2", "224.1.0.3", "224.1.0.0", "224.1.0.1",
                                           "224.1.0.2"}));
  s.Close();
  // A closed server hands out no more addresses; the error has the same text as Wait after a
  // Close.
  EXPECT_EQ(next(s), "terminated");

  Server one;
  one.Runtime = &runtime;
  one.RTSPAddress = "127.0.0.1:0";
  // A /32 has no bits to count in, so the base is the only address and comes back each time.
  one.MulticastIPRange = "239.9.9.9/32";
  one.MulticastRTPPort = 8002;
  one.MulticastRTCPPort = 8003;
  ASSERT_TRUE(one.Start());
  EXPECT_EQ(next(one), "239.9.9.9");
  EXPECT_EQ(next(one), "239.9.9.9");
}

TEST(ServerUDP, DatagramsReachTheReaderOfTheirSenderOnly) {
  common::Runtime runtime(1);
  detail::ServerUDPListener l;
  // The listener opens its socket through this function, so it must be set before Initialize.
  l.ListenPacket = multicast::ListenUDP(runtime.Context().get_executor());
  l.Address = "127.0.0.1:0";
  l.WriteTimeout = 1s;
  ASSERT_TRUE(l.Initialize(runtime));

  asio::io_context ctx;
  asio::ip::udp::socket registered(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket other(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  Collected<std::string> got;
  // Registered with the 4-byte form; the listener sees senders in any form.
  l.AddClient(asio::ip::make_address("127.0.0.1"), registered.local_endpoint().port(),
              [&](common::Bytes& buf, size_t n) {
                // The buffer may be longer than the datagram; only its first n bytes belong to it.
                got.Add(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
                return false;
              });
  // The port is known only after Initialize, because the address asked for port 0.
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(l.Port()));
  // Sent before the others from a port nobody registered. If it were handed on, it would be the
  // first entry in got and the comparison would fail.
  other.send_to(asio::buffer(std::string("dropped")), to);
  registered.send_to(asio::buffer(std::string("first")), to);
  // Longer than the listener's read buffer: the reader gets the first UDPReadBufferSize bytes, and
  // the datagram is not discarded.
  registered.send_to(asio::buffer(std::string(1500, 'x')), to);
  EXPECT_EQ(got.WaitFor(2), (std::vector<std::string>{"first", std::string(detail::UDPReadBufferSize, 'x')}));

  // Writes go out as datagrams, several in one call.
  const auto dest = registered.local_endpoint();
  // Each entry points to its destination instead of holding it, so dest has to live until
  // WriteMany returns.
  const std::vector<detail::UDPDatagram> out = {{common::AsBytes("a"), &dest}, {common::AsBytes("bc"), &dest}};
  ASSERT_TRUE(l.WriteMany(out));
  char buf[16];
  // One receive returns one datagram, so sizes 1 and then 2 show that the two were neither joined
  // nor swapped.
  EXPECT_EQ(registered.receive(asio::buffer(buf)), 1u);
  EXPECT_EQ(registered.receive(asio::buffer(buf)), 2u);
  l.Close();
}

// A drain returns once every datagram that came before it has reached its
// reader: a publisher's last packets before its TEARDOWN are not lost.
TEST(ServerUDP, DrainReturnsOnceWhatTheSocketHeldIsRead) {
  common::Runtime runtime(2);
  common::ManualClock clock;  // the drain's limit never passes
  detail::ServerUDPListener l;
  l.ListenPacket = multicast::ListenUDP(runtime.Context().get_executor());
  l.Address = "0.0.0.0:0";  // markers go to the loopback address then
  ASSERT_TRUE(l.Initialize(runtime));

  asio::io_context ctx;
  asio::ip::udp::socket peer(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // Atomic because the reader runs on a pool thread while the test thread compares the count.
  std::atomic<int> got{0};
  l.AddClient(asio::ip::make_address("127.0.0.1"), peer.local_endpoint().port(), [&](common::Bytes&, size_t) {
    ++got;
    return false;
  });
  // The listener is bound to the unspecified address, which is no destination, so the peer sends
  // to loopback.
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(l.Port()));
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 50; ++i) peer.send_to(asio::buffer(std::string(100, 'p')), to);
    // The count is compared right after the drain, with no further wait: 50, 100 and 150 must be
    // complete by then. A drain that returned early would show as a lower number.
    common::RunBlocking(runtime, l.Drain(clock, 1s));
    EXPECT_EQ(got.load(), 50 * round);
  }
  // Once the read task has ended, a drain returns at once.
  l.Close();
  common::RunBlocking(runtime, l.Drain(clock, 1s));
}

// A server on a free loopback port whose handler records how connections end.
struct Fixture {
  // Members are destroyed in reverse order, so the server goes first, while the record its handler
  // writes to and the threads it runs on still exist.
  common::Runtime runtime{2};
  Collected<std::string> closed;  // close reasons
  Server s;

  Fixture() {
    s.Runtime = &runtime;
    s.RTSPAddress = "127.0.0.1:0";
    // The handler holds this, so a Fixture has to stay where it was built while its server lives.
    s.Handler.OnConnClose = [this](ServerHandlerOnConnCloseCtx ctx) -> common::Task<void> {
      closed.Add(std::string(ctx.Error.Message()));
      co_return;
    };
  }
};

TEST(ServerConnLife, ProtocolErrorsAndTimeoutsEndTheConnection) {
  struct Case {
    std::string send;
    std::string reason;
  };
  // The first row passes its length, 5, because the frame header contains a zero byte that would
  // end a C string: '$', channel 0, length 0x0001, then the one payload byte.
  const std::vector<Case> cases = {
      {std::string("\x24\x00\x00\x01"
                   "a",
                   5),
       "received unexpected interleaved frame"},
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "received unexpected response"},
      {"OPTIONS * RTSP/1.0\r\n\r\n", "CSeq is missing"},
      {"TEARDOWN rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\nSession: 1234\r\n\r\n", "session not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh server for each row, so that the list of close reasons holds just the one that
    // belongs to it.
    Fixture f;
    f.s.IdleTimeout = 300ms;
    ASSERT_TRUE(f.s.Start());
    testing::TestClient cl(testing::PortOf(f.s));
    cl.Send(c.send);
    EXPECT_TRUE(cl.Closed());
    EXPECT_EQ(f.closed.WaitFor(1), std::vector<std::string>{c.reason});
  }
}

// A new connection has the read time-out for its first request (and a
// tunnel's HTTP request); the requests after it may take the idle
// time-out, which players waiting between requests have.
TEST(ServerConnLife, SilentNewConnectionsEndAfterTheReadTimeout) {
  using std::chrono::hours;
  struct Case {
    std::string send;
    bool short_read;  // ReadTimeout short and IdleTimeout long, or the other way round
  };
  // The first four rows never complete a request: nothing, part of a method, a tunnel's GET
  // without its blank line, a request without its blank line. The last completes one and stops
  // within the second, where the idle time-out applies.
  const std::vector<Case> cases = {
      {"", true},
      {"GE", true},
      {"GET /x HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n", true},
      {"OPTIONS rtsp://h/p RTSP/1.0\r\n", true},
      {"OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS rtsp://h/p RTSP/1.0\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    Fixture f;
    // Both time-outs end with the same text, so the one that must not apply is set to an hour. A
    // connection watched by the wrong timer would stay open instead of passing.
    f.s.ReadTimeout = c.short_read ? std::chrono::nanoseconds(300ms) : std::chrono::nanoseconds(hours(1));
    f.s.IdleTimeout = c.short_read ? std::chrono::nanoseconds(hours(1)) : std::chrono::nanoseconds(300ms);
    ASSERT_TRUE(f.s.Start());
    testing::TestClient cl(testing::PortOf(f.s));
    if (!c.send.empty()) cl.Send(c.send);
    EXPECT_TRUE(cl.Closed());
    EXPECT_EQ(f.closed.WaitFor(1), std::vector<std::string>{"i/o timeout"});
  }
}

// Now is used instead of WaitFor: Close may return only after the close handler of both
// connections has run, so the two entries must already be there.
TEST(ServerConnLife, CloseEndsEveryConnectionWithTerminated) {
  Fixture f;
  ASSERT_TRUE(f.s.Start());
  testing::TestClient a(testing::PortOf(f.s));
  testing::TestClient b(testing::PortOf(f.s));
  // Both are served before the server closes.
  ASSERT_EQ(a.Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")->StatusCode, 200);
  ASSERT_EQ(b.Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")->StatusCode, 200);
  f.s.Close();
  EXPECT_EQ(f.closed.Now(), (std::vector<std::string>{"terminated", "terminated"}));
  EXPECT_EQ(ErrorOf(f.s.Wait()), "terminated");
  EXPECT_TRUE(a.Closed());
  EXPECT_TRUE(b.Closed());
}

// A path's stream may hold the last reference to a server that was closed
// before, and drop it in a task of the pool.
TEST(ServerConnLife, AClosedServerMayBeDroppedOnAPoolThread) {
  common::Runtime runtime{2};
  auto s = std::make_shared<Server>();
  s->Runtime = &runtime;
  s->RTSPAddress = "127.0.0.1:0";
  ASSERT_TRUE(s->Start());
  s->Close();
  std::promise<bool> dropped;
  // The pointer is moved into the task, which makes it the last owner, and reset then runs the
  // destructor on the pool. The lambda is mutable so that it can reset its capture.
  asio::post(runtime.MakeStrand(), [&dropped, s = std::move(s)]() mutable {
    s.reset();
    // Set only after the reset has returned. A destructor that waited for its own thread would
    // leave the future unset and the test hanging here.
    dropped.set_value(common::Runtime::OnPoolThread());
  });
  EXPECT_TRUE(dropped.get_future().get());
}

TEST(ServerConnLife, RequestsAreAnsweredInOrderOnOneConnection) {
  Fixture f;
  ASSERT_TRUE(f.s.Start());
  testing::TestClient cl(testing::PortOf(f.s));
  // Two requests in one segment, then an unknown method: 501 keeps the
  // connection open.
  cl.Send(
      "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
      "GET_PARAMETER rtsp://h/p RTSP/1.0\r\nCSeq: 2\r\n\r\n"
      "RECORD rtsp://h/p RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  for (int cseq = 1; cseq <= 3; ++cseq) {
    auto res = cl.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Header["CSeq"], base::HeaderValue{std::to_string(cseq)});
    // Fixture sets no handler for GET_PARAMETER or RECORD, so requests 2 and 3 get 501, while
    // OPTIONS is answered without one.
    EXPECT_EQ(res->StatusCode, cseq == 1 ? 200 : 501);
  }
  EXPECT_EQ(cl.Do("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n")->StatusCode, 200);
}

// A publisher's connection, once it reads interleaved frames, takes them
// however the stream cuts them (a frame's header or a request may arrive a
// byte at a time), answers requests that come between them, and ends when
// nothing comes for ReadTimeout. Each piece is one read of the server.
TEST(ServerConnLife, ARecordingConnectionTakesFramesAndRequestsCutAnyHow) {
  Fixture f;
  // Serves two ends: no pause between pieces may reach it, and once all is sent it is what closes
  // the connection with the expected time-out.
  f.s.ReadTimeout = 500ms;
  testing::PipeListener listener;
  // Replaces TCP with pipes, so that the sizes sent are the sizes read. It must be in place before
  // Start, which calls it.
  f.s.Listen = listener.Listen();
  Collected<int> seqs;
  auto ok = [] {
    ServerAnswer a;
    a.Response.StatusCode = base::StatusOK;
    return a;
  };
  f.s.Handler.OnAnnounce = [&](ServerHandlerOnAnnounceCtx) -> common::Task<ServerAnswer> { co_return ok(); };
  // The answer carries a status but no stream, since this session sends media to the server and
  // reads none from it.
  f.s.Handler.OnSetup = [](ServerHandlerOnSetupCtx) -> common::Task<ServerStreamAnswer> {
    ServerStreamAnswer a;
    a.Response.StatusCode = base::StatusOK;
    co_return a;
  };
  f.s.Handler.OnRecord = [&](ServerHandlerOnRecordCtx ctx) -> common::Task<ServerAnswer> {
    // Registered before the 200 goes out, so no frame sent after that answer can come before there
    // is a callback for it.
    ctx.Session->OnPacketRTPAny([&](const auto&, const auto&, const rtp::Packet& p) { seqs.Add(p.SequenceNumber); });
    co_return ok();
  };
  f.s.Handler.OnGetParameter = [&](ServerHandlerOnGetParameterCtx) -> common::Task<ServerAnswer> { co_return ok(); };
  ASSERT_TRUE(f.s.Start());
  testing::Pipe cl;
  listener.Accept(cl.ServerSide());
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Pub\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=0\r\n";
  auto res = cl.Do(
      "ANNOUNCE rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
      "Content-Length: " +
      std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  res = cl.Do(
      "SETUP rtsp://127.0.0.1/pub/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);
  // The header may carry parameters after the id, so only the first 32 characters are taken.
  const std::string id = res->Header["Session"].at(0).substr(0, 32);
  res = cl.Do("RECORD rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->StatusCode, 200);

  // Frames with a request after every fourth, sent in pieces of these
  // sizes in turn, each piece read on its own; then, once the connection
  // waits again, a few more in one piece (the request last).
  int cseq = 4;
  // Builds the bytes for the packets from..to and adds a request after each number divisible by
  // four. It raises cseq as it goes: 1 to 12 uses CSeq 4, 5 and 6, and 13 to 16 uses 7, leaving
  // cseq at 8.
  auto stream = [&](int from, int to) {
    std::string bytes;
    for (int seq = from; seq <= to; ++seq) {
      rtp::Packet p;
      p.PayloadType = 0;
      p.SSRC = 77;
      p.SequenceNumber = static_cast<uint16_t>(seq);
      // Payloads of 10, 19, 28 and 1 bytes in turn, so frames differ in length and the cuts fall
      // at different places in them.
      p.Payload = common::SharedBytes::Copy(common::AsBytes(std::string(static_cast<size_t>(seq % 4 * 9 + 1), 'x')));
      auto raw = p.Marshal();
      EXPECT_TRUE(raw);
      if (!raw) return bytes;
      // An interleaved frame: '$', the channel, then the length in two bytes, high byte first.
      // Channel 0 is the RTP one of the 0-1 asked for in SETUP. Packet 1 has a 12-byte header and
      // 10 bytes of payload, so its length is 22, sent as 0x00 0x16.
      bytes += '$';
      bytes += '\0';
      bytes += static_cast<char>(raw->size() >> 8);
      bytes += static_cast<char>(raw->size() & 0xFF);
      bytes.append(reinterpret_cast<const char*>(raw->data()), raw->size());
      if (seq % 4 == 0) {
        bytes += "GET_PARAMETER rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                 "\r\nSession: " + id + "\r\n\r\n";
      }
    }
    return bytes;
  };
  const std::string cut = stream(1, 12);
  const std::vector<size_t> pieces = {1, 2, 1, 5, 11, 3, 64, 1, 29};
  for (size_t at = 0, i = 0; at < cut.size(); ++i) {
    // The sizes repeat from the start when used up, and the last piece is cut to what is left, so
    // at ends exactly at the size of cut.
    const size_t n = std::min(pieces[i % pieces.size()], cut.size() - at);
    cl.Send(cut.substr(at, n));
    at += n;
  }
  cl.WaitReading();
  cl.Send(stream(13, 16));
  // One answer for each request in both batches, CSeq 4 to 7, in the order they were sent among
  // the frames.
  for (int want = 4; want < cseq; ++want) {
    auto r = cl.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Header["CSeq"], base::HeaderValue{std::to_string(want)});
  }
  std::vector<int> want;
  for (int seq = 1; seq <= 16; ++seq) want.push_back(seq);
  // Equal to 1 to 16 in order, so no frame was lost, repeated or overtaken, whichever way it was
  // cut.
  EXPECT_EQ(seqs.WaitFor(16), want);
  EXPECT_EQ(f.closed.WaitFor(1), std::vector<std::string>{"i/o timeout"});
  cl.WaitClosed();
}

// The server's table of sessions: a session is found by its id from the
// address that made it (any port, either form of an IPv4 address), refused
// from another address, and a request naming none finds none.
TEST(ServerSessionLife, SessionsAreFoundFromTheSameAddressOnly) {
  Fixture f;
  testing::PipeListener listener;
  f.s.Listen = listener.Listen();
  f.s.Handler.OnSetup = [](ServerHandlerOnSetupCtx) -> common::Task<ServerStreamAnswer> {
    ServerStreamAnswer a;
    a.Response.StatusCode = base::StatusNotFound;
    co_return a;
  };
  ASSERT_TRUE(f.s.Start());
  // A connection object that was never accepted: its second argument is null, and the remote
  // address and port are all that differs between them.
  auto conn = [&](const std::string& ip, int port) {
    return std::make_shared<ServerConn>(&f.s, nullptr, f.runtime.MakeStrand(),
                                        conn::TCPEndpoint(asio::ip::make_address(ip), static_cast<uint16_t>(port)));
  };
  // Looks the session up on a strand and waits for the result. The task takes the connection and
  // the id by value, so both outlive the arguments of the call.
  auto find = [&](std::shared_ptr<ServerConn> c, std::string id, bool create) {
    return testing::RunTask<common::Result<std::shared_ptr<ServerSession>>>(
        asio::make_strand(f.runtime.Context()),
        [&f, c, id, create]() { return f.s.FindOrCreateSession(c, id, create); });
  };
  // With create set, an id that is not in the table leads to a new session. It gets an id of its
  // own, 32 characters long, and not the one asked for.
  auto made = find(conn("127.0.0.1", 40000), "unknown", true);
  ASSERT_TRUE(made);
  const std::string id = (*made)->SecretID();
  EXPECT_EQ(id.size(), 32u);
  struct Case {
    std::string ip;
    int port;
    std::string error;
  };
  // The second row is the IPv4 address in its IPv6-mapped form. The third keeps the port of the
  // maker and changes only the address, so the refusal cannot be due to the port.
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 50000, ""},
                                         {"::ffff:127.0.0.1", 50001, ""},
                                         {"127.0.0.2", 40000, "cannot use a session created with a different IP"}}) {
    SCOPED_TRACE(c.ip);
    auto got = find(conn(c.ip, c.port), id, false);
    EXPECT_EQ(got ? "" : std::string(got.error().Message()), c.error);
    if (got) {
      // Compares the pointers: it must be the very session made above, not a second one with the
      // same id.
      EXPECT_EQ(*got, *made);
    }
  }
  // Without create, an unknown id is an error even from the address that owns a session.
  EXPECT_EQ(ErrorOf(find(conn("127.0.0.1", 40000), "0123", false)), "session not found");
}

// A client sends the POST half of an HTTP tunnel the moment it has read the
// GET half's answer; the server must know the GET half by then. Many
// tunnels at once keep the server busy between answer and POST.
TEST(ServerTunnel, APostSentAsTheGetIsAnsweredIsPaired) {
  Fixture f;
  ASSERT_TRUE(f.s.Start());
  const int port = testing::PortOf(f.s);
  constexpr int kTunnels = 64;
  // Has its full size before the threads start. Each thread writes only its own element and the
  // vector never grows, so no lock is needed; the elements are read after the joins.
  std::vector<std::string> failures(kTunnels);
  auto open = [&](int k) {
    std::string& failed = failures[static_cast<size_t>(k)];
    // The cookie is what ties a GET to its POST, so each tunnel needs one that no other uses.
    const std::string cookie = "tunnel" + std::to_string(k);
    testing::TestClient get(port);
    testing::TestClient post(port);
    // All of the POST but its last byte is on its way before the GET.
    const std::string post_head = "POST /p HTTP/1.0\r\nX-Sessioncookie: " + cookie +
                                  "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n";
    // The byte held back is the last line feed of the blank line, so the server cannot finish
    // reading the POST's header yet.
    post.Send(std::string_view(post_head).substr(0, post_head.size() - 1));
    get.Send("GET /p HTTP/1.0\r\nX-Sessioncookie: " + cookie + "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      boost::system::error_code ec;
      // One byte at a time, so that nothing after the blank line is taken from the socket;
      // ReadResponse needs the RTSP answer from its first byte.
      asio::read(get.Socket(), asio::buffer(&c, 1), ec);
      if (ec) {
        failed = "GET half closed: " + answer;
        return;
      }
      answer += c;
    }
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The line feed completes the POST's header and the request follows in the same write, in
    // Base64 as the tunnel requires. The answer comes back on the GET half.
    post.Send("\n" + common::Base64Encode(common::AsBytes(options)));
    auto res = get.ReadResponse();
    if (!res) {
      failed = "no answer through the tunnel: " + std::string(res.error().Message());
    } else if (res->StatusCode != 200) {
      failed = "status " + std::to_string(res->StatusCode);
    }
  };
  std::vector<std::thread> clients;
  for (int k = 0; k < kTunnels; ++k) clients.emplace_back(open, k);
  for (auto& t : clients) t.join();
  for (int k = 0; k < kTunnels; ++k) EXPECT_EQ(failures[static_cast<size_t>(k)], "") << "tunnel " << k;
}

// SETUP is answered with 404 by the handler, yet a session exists and its id is in the answer. It
// never streams, which is the state the second half needs.
TEST(ServerSessionLife, SessionsEndWhenTornDownOrLeftAlone) {
  Fixture f;
  Collected<std::string> sessions;
  f.s.Handler.OnSetup = [](ServerHandlerOnSetupCtx) -> common::Task<ServerStreamAnswer> {
    ServerStreamAnswer a;
    a.Response.StatusCode = base::StatusNotFound;
    co_return a;
  };
  f.s.Handler.OnSessionClose = [&](ServerHandlerOnSessionCloseCtx ctx) -> common::Task<void> {
    sessions.Add(std::string(ctx.Error.Message()));
    co_return;
  };
  ASSERT_TRUE(f.s.Start());
  const std::string setup =
      "SETUP rtsp://127.0.0.1/cam/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";

  // TEARDOWN: 200 without Session header; the connection stays, unlinked.
  auto a = std::make_unique<testing::TestClient>(testing::PortOf(f.s));
  auto res = a->Do(setup);
  ASSERT_TRUE(res);
  const std::string id = res->Header["Session"].at(0).substr(0, 32);
  res = a->Do("TEARDOWN rtsp://127.0.0.1/cam RTSP/1.0\r\nCSeq: 2\r\nSession: " + id + "\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Header.count("Session"), 0u);
  // The close reason names the address of the connection that sent the TEARDOWN, and the client's
  // local port is the server's remote one.
  const auto port = a->Socket().local_endpoint().port();
  EXPECT_EQ(sessions.WaitFor(1), std::vector<std::string>{"torn down by 127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(a->Do("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n")->StatusCode, 200);

  // The last connection of a session that does not stream goes: not in use.
  auto b = std::make_unique<testing::TestClient>(testing::PortOf(f.s));
  ASSERT_TRUE(b->Do(setup));
  // Destroying the client closes its socket without a TEARDOWN, so the session ends for want of a
  // connection. Its reason is entry 1, after the torn down session's entry 0.
  b.reset();
  EXPECT_EQ(sessions.WaitFor(2).at(1), "not in use");
}

// A listener whose first accepts fail as told, then passes through.
class FailingListener : public conn::Listener {
 public:
  FailingListener(std::unique_ptr<conn::Listener> inner, std::vector<common::Error> failures)
      : inner_(std::move(inner)), failures_(std::move(failures)) {}
  common::Task<common::Result<std::unique_ptr<conn::NetConn>>> Accept() override {
    // Gives each stored error once, in order. After the last, the index stays at the end and every
    // later call goes to the inner listener.
    if (next_ < failures_.size()) co_return common::Fail(failures_[next_++]);
    co_return co_await inner_->Accept();
  }
  // Close and Addr skip the stored failures, so the port can be asked for while accepts still
  // fail.
  void Close() override { inner_->Close(); }
  conn::TCPEndpoint Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<conn::Listener> inner_;
  std::vector<common::Error> failures_;
  size_t next_ = 0;
};

// Runs a server whose listener fails first with these errors.
struct FailingFixture : Fixture {
  Collected<std::string> logged;
  explicit FailingFixture(std::vector<common::Error> failures) {
    auto plain = conn::ListenTCP(runtime.Context().get_executor());
    // Stored in the server and called at Start, after this constructor has returned, so it
    // captures by value. The return type is spelled out because the two returns have different
    // types.
    s.Listen = [plain, failures](std::string_view n, std::string_view a) -> common::Result<std::unique_ptr<conn::Listener>> {
      auto l = plain(n, a);
      if (!l) return l;
      return std::unique_ptr<conn::Listener>(std::make_unique<FailingListener>(std::move(*l), failures));
    };
    // Set before Start, so that the line of the very first failed accept is caught.
    detail::ServerTestAccess::SetLog(s, [this](std::string_view line) { logged.Add(std::string(line)); });
  }
  // The log is a member of this struct and would be destroyed before the server in the base.
  // Closing the server here ends its work while the log can still be written to.
  ~FailingFixture() { s.Close(); }
};

// The lowest file descriptor number not in use.
int LowestFreeDescriptor() {
  // F_GETFD fails on a number that is not open, so the scan stops at the first gap: with 0 to 11
  // open it returns 12.
  for (int fd = 0;; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) return fd;
  }
}

TEST(ServerAccept, FailuresThatPassAreRetriedOthersEndTheServer) {
  // The error's kind, not its text, marks it as one that passes; the last error of this test has
  // no such kind and ends the server.
  const common::Error emfile(conn::ErrAcceptTemporary, "accept tcp: too many open files");
  {
    FailingFixture f({emfile, emfile, emfile});
    ASSERT_TRUE(f.s.Start());
    testing::TestClient cl(testing::PortOf(f.s));
    EXPECT_EQ(cl.Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")->StatusCode, 200);
    // The client was answered, so all three failures lie behind and their lines are there without
    // waiting. The delay starts at 5 ms and doubles with each failure in a row: 5, 10, 20.
    EXPECT_EQ(f.logged.Now(), (std::vector<std::string>{"accept tcp: too many open files; retrying in 5ms",
                                                         "accept tcp: too many open files; retrying in 10ms",
                                                         "accept tcp: too many open files; retrying in 20ms"}));
  }
  FailingFixture f({common::Error("accept tcp: invalid argument")});
  ASSERT_TRUE(f.s.Start());
  // Nobody calls Close before this: Wait returns because the accept failed, and gives that error
  // instead of the usual text.
  EXPECT_EQ(ErrorOf(f.s.Wait()), "accept tcp: invalid argument");
}

TEST(ServerAccept, RunningOutOfDescriptorsDoesNotStopTheServer) {
  // The sanitizers look a type up the first time they check it, which needs
  // a file descriptor: go through the retry once before none is left.
  {
    FailingFixture warm({common::Error(conn::ErrAcceptTemporary, "accept tcp: warming up")});
    ASSERT_TRUE(warm.s.Start());
    testing::TestClient cl(testing::PortOf(warm.s));
    EXPECT_EQ(cl.Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")->StatusCode, 200);
    // The system's error texts, as the real failure below reads them
    // (clang's checks look up the error category's type).
    for (const auto* category : {&boost::system::system_category(), &boost::system::generic_category()}) {
      EXPECT_FALSE(boost::system::error_code(EMFILE, *category).message().empty());
    }
  }

  // Declared before the fixture, so it outlives the server whose log callback refers to it.
  Collected<std::string> logged;
  Fixture f;
  detail::ServerTestAccess::SetLog(f.s, [&](std::string_view line) { logged.Add(std::string(line)); });
  ASSERT_TRUE(f.s.Start());
  const int port = testing::PortOf(f.s);

  // Held by pointer so that it can be closed midway, which is how descriptors are freed again.
  auto first = std::make_unique<testing::TestClient>(port);
  ASSERT_EQ(first->Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")->StatusCode, 200);
  // Made now but connected later: its own descriptor has to exist before the limit leaves none.
  testing::TestClient pending(port, true);

  // No descriptor left: the next connection waits in the listen queue while
  // the server cannot accept it.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The limit is one above the highest number that may be opened. All numbers below the lowest
  // free one are in use, so nothing can be opened at this limit. Only the soft limit changes,
  // which lets the process raise it again.
  low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  pending.Connect();
  // Waits for the first retry line while the limit holds, which proves that an accept really
  // failed. The content is checked only after the limit is back.
  const auto lines = logged.WaitFor(1);

  // Descriptors are freed: the waiting client is accepted and served.
  first.reset();
  // Served while the limit is still low: the accept has to reuse a number that closing the first
  // client gave back.
  auto res = pending.Do("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  // Comes before the checks on lines and res, because a failing ASSERT leaves the test at once and
  // would leave the low limit to the tests after it.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Too many open files; retrying in 5ms"), std::string::npos) << lines[0];
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->StatusCode, 200);
}

}  // namespace
}  // namespace rivelka
