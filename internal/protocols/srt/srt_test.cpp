/*
 * Runs the SRT module end to end over loopback: a listener on a port the system picks, callers
 * that dial it by URL or through a config, and patterned bytes compared at the far end. The
 * listener's hook runs on libsrt's thread, records the request, then asks a decision function that
 * a test may replace before it dials. A dial returns once the handshake is over, and the matching
 * server connection is then taken with an accept, so tests dial first and accept second on one
 * thread. Where a test closes or cancels from a second thread, that thread first waits until the
 * blocking call is seen waiting.
 */
#include "internal/protocols/srt/srt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::protocols::srt {
namespace {

using common::testing::Collected;
using common::testing::ErrorOf;
using namespace std::chrono_literals;

// Own copies of the stream id and address: the hook gets its request by reference, so a test that
// looks later needs its own values.
struct Request {
  std::string stream_id;
  Addr remote;
};

// A listener on a free loopback port whose hook records every request and
// answers with `decide`.
struct TestListener {
  // Declared before the listener, as is `decide`: members are destroyed in reverse order, so both
  // outlive the listener whose hook uses them.
  Collected<Request> requests;
  // The hook reads this on libsrt's thread without a lock, so replace it only while no dial is
  // under way.
  std::function<int(ConnRequest&)> decide = [](ConnRequest&) { return Accept; };
  std::unique_ptr<Listener> listener;

  explicit TestListener(Config config = {}) {
    // The hook captures `this`, so the object has to stay where it was built.
    auto l = Listener::Listen("127.0.0.1:0", std::move(config), [this](ConnRequest& req) {
      // Recorded before the decision, so refused requests and those whose decision throws are kept
      // too.
      requests.Add({req.StreamID(), req.RemoteAddr()});
      return decide(req);
    });
    // An ASSERT cannot be used in a constructor. A failed Listen leaves `listener` null, hence
    // each test's own check before it calls Address, which dereferences it.
    EXPECT_TRUE(l) << ErrorOf(l);
    if (l) listener = std::move(*l);
  }
  [[nodiscard]] std::string Address() const { return common::Sprintf("127.0.0.1:%d", listener->LocalAddr().Port); }
};

common::Result<std::unique_ptr<Conn>> DialURL(const std::string& url) {
  Config config;
  auto address = config.UnmarshalURL(url);
  if (!address) return common::Fail(address.error());
  Dialer d;
  return d.Dial(*address, config);
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, while byte 256 is 1792
  // + 1, which is 1 modulo 256. A block lost or moved by 256 bytes therefore shows in a
  // comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Reads exactly n bytes.
std::vector<uint8_t> ReadAll(Conn& c, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(700);  // smaller than a packet: packets come out in parts
  while (out.size() < n) {
    // Renewed for each read, so the 10 seconds limit one wait and not the whole transfer.
    c.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    // A full 1456-byte packet comes out as 700, 700 and 56 bytes.
    auto r = c.Read(buf);
    if (!r) {
      // Not fatal: the bytes so far are returned, and the caller's comparison then fails as well
      // instead of the test hanging.
      ADD_FAILURE() << "read: " << r.error().Message();
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  return out;
}

// Waits until the sender's buffer is empty, so that everything written was
// acknowledged.
void Drain(const Conn& c) {
  EXPECT_TRUE(common::testing::Eventually([&] { return c.Stats().PacketsSendBuf == 0; }));
}

TEST(SRT, StreamIDAddressAndBytesBothWays) {
  TestListener l;
  ASSERT_TRUE(l.listener);
  // The stream id is percent-encoded because a bare # would begin the URL's fragment; the hook
  // must see it decoded, as "#!::r=live/cam,m=publish".
  auto caller = DialURL("srt://" + l.Address() + "?streamid=%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish");
  ASSERT_TRUE(caller) << ErrorOf(caller);
  auto server = l.listener->Accept();
  ASSERT_TRUE(server) << ErrorOf(server);

  auto reqs = l.requests.WaitFor(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].stream_id, "#!::r=live/cam,m=publish");
  // Both ends are on loopback with no address translation between, so the hook sees exactly the
  // caller's local address and port.
  EXPECT_EQ(reqs[0].remote, (*caller)->LocalAddr());
  EXPECT_EQ(reqs[0].remote.IP, "127.0.0.1");
  EXPECT_EQ((*server)->StreamID(), "#!::r=live/cam,m=publish");
  EXPECT_EQ((*server)->RemoteAddr(), (*caller)->LocalAddr());
  EXPECT_EQ((*caller)->RemoteAddr().String(), l.Address());

  const auto up = Pattern(100'000);
  ASSERT_EQ(ErrorOf((*caller)->Write(up)), "");
  EXPECT_EQ(ReadAll(**server, up.size()), up);
  const auto down = Pattern(30'000);
  ASSERT_EQ(ErrorOf((*server)->Write(down)), "");
  EXPECT_EQ(ReadAll(**caller, down.size()), down);

  // Packets still in a send buffer would make the two sides' counters differ, so both directions
  // are drained before the snapshots are taken.
  Drain(**caller);
  Drain(**server);
  const Statistics cs = (*caller)->Stats();
  const Statistics ss = (*server)->Stats();
  EXPECT_EQ(cs.BytesSentUnique, ss.BytesReceivedUnique);
  EXPECT_EQ(ss.BytesSentUnique, cs.BytesReceivedUnique);
  // Only a lower bound, since the byte counter may cover more than the payload.
  EXPECT_GE(cs.BytesSentUnique, up.size());
  // Packets of at most the caller's payload size (1456 by default).
  EXPECT_EQ((*caller)->PayloadSize(), 1456u);
  // Division rounded up: 100,000 bytes make 68 full packets and one of 992 bytes, and (100,000 +
  // 1455) / 1456 gives 69.
  EXPECT_EQ(cs.PacketsSentUnique, (up.size() + 1455) / 1456);
  EXPECT_EQ(ss.PacketsReceivedUnique, cs.PacketsSentUnique);
  // The 1500 bytes less the IPv4 (20), UDP (8) and SRT (16) headers leave the 1456 bytes of
  // payload above.
  EXPECT_EQ(ss.ByteMSS, 1500u);
  EXPECT_EQ(ss.MsReceiveTsbPdDelay, 120u);

  // The peer's close ends reads with EOF; our own with ErrClosed; the last
  // statistics stay readable.
  (*caller)->Close();
  std::vector<uint8_t> buf(1500);
  (*server)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // The server has read everything sent to it, so nothing is left to hand out before the EOF.
  EXPECT_EQ(ErrorOf((*server)->Read(buf)), "EOF");
  EXPECT_EQ(ErrorOf((*caller)->Read(buf)), "use of closed connection");
  EXPECT_EQ(ErrorOf((*caller)->Write(up)), "use of closed connection");
  EXPECT_EQ((*caller)->Stats().BytesSentUnique, cs.BytesSentUnique);
}

TEST(SRT, Passphrases) {
  TestListener l;
  ASSERT_TRUE(l.listener);
  l.decide = [](ConnRequest& req) {
    if (req.StreamID() == "read:locked") {
      // If the passphrase is not taken, the request must be refused: accepting it would leave the
      // connection without the key it was meant to require.
      if (auto ok = req.SetPassphrase("0123456789abc"); !ok) return RejectReasonPeer;
    }
    return Accept;
  };
  struct Case {
    const char* query;
    bool connects;
  };
  const Case cases[] = {
      {"streamid=read:locked&passphrase=0123456789abc", true},
      {"streamid=read:locked&passphrase=0123456789abd", false},  // wrong
      {"streamid=read:locked", false},  // does not encrypt
      {"streamid=read:open", true},
      {"streamid=read:open&passphrase=0123456789abc", false},  // encrypts, no passphrase set
  };
  for (const auto& c : cases) {
    auto conn = DialURL("srt://" + l.Address() + "?" + c.query);
    EXPECT_EQ(conn.has_value(), c.connects) << c.query << ": " << ErrorOf(conn);
    // A refused request leaves nothing to accept. Going on to Accept here would block, as that
    // call has no deadline.
    if (!conn) {
      EXPECT_TRUE(conn.error().Is(ErrRejected)) << c.query << ": " << ErrorOf(conn);
      continue;
    }
    auto server = l.listener->Accept();
    ASSERT_TRUE(server);
    const auto data = Pattern(5000);
    ASSERT_EQ(ErrorOf((*conn)->Write(data)), "");
    // Getting the plain bytes back shows that both sides hold the same key, which the handshake's
    // success alone would not show.
    EXPECT_EQ(ReadAll(**server, data.size()), data) << c.query;
  }
}

TEST(SRT, HookRejects) {
  TestListener l;
  ASSERT_TRUE(l.listener);
  l.decide = [](ConnRequest& req) {
    // The exception must not escape into libsrt's thread; the module turns it into
    // RejectReasonPeer, hence reason 1002 for this case below.
    if (req.StreamID() == "throw") throw std::runtime_error("hook failure");
    return req.StreamID() == "closing" ? RejectReasonClose : RejectReasonPeer;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"read:cam", "(reason 1002)"},
      {"closing", "(reason 1007)"},
      {"throw", "(reason 1002)"},
  };
  for (const auto& [sid, want] : cases) {
    auto conn = DialURL("srt://" + l.Address() + "?streamid=" + sid);
    ASSERT_FALSE(conn) << sid;
    EXPECT_TRUE(conn.error().Is(ErrRejected));
    // Is() matches only the kind of error, so the reason code is looked for in the text.
    EXPECT_NE(conn.error().String().find(want), std::string::npos) << conn.error().String();
  }
}

TEST(SRT, DeadlinesAndClose) {
  TestListener l;
  ASSERT_TRUE(l.listener);
  auto caller = DialURL("srt://" + l.Address());
  ASSERT_TRUE(caller);
  auto server = l.listener->Accept();
  ASSERT_TRUE(server);
  std::vector<uint8_t> buf(1500);

  (*server)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(ErrorOf((*server)->Read(buf)), "i/o timeout");
  // A deadline in the past fails at once; none waits for data.
  (*server)->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ErrorOf((*server)->Read(buf)), "i/o timeout");
  (*server)->SetReadDeadline({});
  const auto data = Pattern(100);
  ASSERT_EQ(ErrorOf((*caller)->Write(data)), "");
  EXPECT_EQ(ReadAll(**server, data.size()), data);

  // Close from another thread ends a read that waits.
  std::thread closer([&] {
    // Without this wait Close could come before the Read, which would then fail with the same
    // error and prove nothing about waking a reader. It is an EXPECT so that Close still runs if
    // the wait gives up; otherwise the Read would block for good.
    EXPECT_TRUE(common::testing::Eventually([&] { return (*server)->Waiting(); }));
    (*server)->Close();
  });
  (*server)->SetReadDeadline({});
  // The deadline was cleared first because ReadAll leaves its 10-second one set; now only Close
  // can end this read.
  EXPECT_EQ(ErrorOf((*server)->Read(buf)), "use of closed connection");
  closer.join();

  // Closing the listener ends a waiting Accept.
  std::thread listener_closer([&] {
    EXPECT_TRUE(common::testing::Eventually([&] { return l.listener->Waiting(); }));
    l.listener->Close();
  });
  EXPECT_EQ(ErrorOf(l.listener->Accept()), "use of closed connection");
  listener_closer.join();
  l.listener->Close();  // idempotent
}

TEST(SRT, DialFailures) {
  // A port where nobody listens: a UDP socket bound and silent.
  TestListener silent;
  ASSERT_TRUE(silent.listener);
  const std::string address = silent.Address();
  // The port was just in use by this listener; once it is closed, no one answers a handshake
  // there.
  silent.listener->Close();

  // The time-out is in milliseconds, so this dial gives up after 0.3 seconds.
  auto timeout = DialURL("srt://" + address + "?conntimeo=300");
  EXPECT_EQ(ErrorOf(timeout), "connection timeout. server didn't respond");

  // Cancelled from another thread long before its time-out.
  Dialer d;
  std::thread canceller([&] {
    EXPECT_TRUE(common::testing::Eventually([&] { return d.Waiting(); }));
    d.Cancel();
  });
  Config config;
  // Far longer than the test should run, so the dial cannot end by its time-out and pass for a
  // cancelled one.
  config.ConnectionTimeout = 600s;
  EXPECT_EQ(ErrorOf(d.Dial(address, config)), "dial cancelled");
  canceller.join();
  EXPECT_EQ(ErrorOf(d.Dial(address, config)), "dial cancelled");  // and any later dial

  const std::pair<std::string, std::string> cases[] = {
      {"srt://127.0.0.1:9?transtype=file", "dial: invalid config: config: TransmissionType must be 'live'"},
      {"srt://127.0.0.1?streamid=x", "dial: invalid address: address 127.0.0.1: missing port in address"},
      {"srt://127.0.0.1:99999", "dial: invalid address: address 127.0.0.1:99999: invalid port"},
  };
  // All three URLs parse and fail inside Dial, as the prefix shows; 99999 is above the highest
  // port, 65535.
  for (const auto& [url, want] : cases) EXPECT_EQ(ErrorOf(DialURL(url)), want) << url;
}

TEST(SRT, ListenFailures) {
  TestListener first;
  ASSERT_TRUE(first.listener);
  auto hook = [](ConnRequest&) { return Accept; };
  // `first` is still listening, so its port is taken.
  auto in_use = Listener::Listen(first.Address(), {}, hook);
  EXPECT_EQ(ErrorOf(in_use), "listen: bind " + first.Address() + ": address already in use");

  Config bad;
  bad.PayloadSize = static_cast<uint32_t>(MPEGTSPayloadSize(1520));
  EXPECT_EQ(ErrorOf(Listener::Listen("127.0.0.1:0", bad, hook)),
            "listen: invalid config: config: PayloadSize must be between 32 and 1456 (both inclusive)");
  EXPECT_EQ(ErrorOf(Listener::Listen("127.0.0.1", {}, hook)),
            "listen: invalid address: address 127.0.0.1: missing port in address");
  EXPECT_EQ(ErrorOf(Listener::Listen("[::1:0", {}, hook)),
            "listen: invalid address: address [::1:0: missing ']' in address");

  int rmem_max = 0;
  // Linux only: where the file cannot be read the value stays 0 and the check is skipped.
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  // The upper limit keeps the product below within an int: 4 times 2^28 is 2^30.
  if (rmem_max > 0 && rmem_max <= (1 << 28)) {
    // Linux caps the requested size at rmem_max and reports twice what it set. With rmem_max at
    // 212,992 the request is 851,968 and the answer 425,984, so the two differ and Listen must
    // fail.
    EXPECT_EQ(ErrorOf(Listener::Listen("127.0.0.1:0", {}, hook, rmem_max * 4)),
              common::Sprintf("unable to set UDP read buffer size to %d, got %d, check that the operating system "
                              "allows that",
                              rmem_max * 4, rmem_max * 2));
  }
  auto with_buffer = Listener::Listen("127.0.0.1:0", {}, hook, 65536);
  EXPECT_TRUE(with_buffer) << ErrorOf(with_buffer);

  // ":port" listens on every address, IPv4 and IPv6.
  auto any = Listener::Listen(":0", {}, hook);
  ASSERT_TRUE(any) << ErrorOf(any);
  const uint16_t port = (*any)->LocalAddr().Port;
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    Dialer d;
    // The IPv6 host carries its brackets in the list, as "host:port" needs them to tell the
    // address from the port.
    auto c = d.Dial(common::Sprintf("%s:%d", host, port), {});
    EXPECT_TRUE(c) << host << ": " << ErrorOf(c);
    if (c) {
      // Called only after a successful dial, since Accept would otherwise block for good.
      EXPECT_TRUE((*any)->Accept());
    }
  }
}

TEST(SRT, Tasks) {
  common::Runtime runtime(2);
  TestListener l;
  ASSERT_TRUE(l.listener);
  const std::string address = l.Address();

  // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so
  // `exchange` must outlive the task; the get() below sees to that.
  auto exchange = [&]() -> common::Task<std::string> {
    Config config;
    config.StreamId = "publish:cam";
    auto caller = co_await AsyncDial(address, config);
    if (!caller) co_return "dial: " + caller.error().String();
    auto server = co_await l.listener->AsyncAccept();
    if (!server) co_return "accept: " + server.error().String();
    const auto data = Pattern(20'000);
    if (auto ok = co_await (*caller)->AsyncWrite(data); !ok) co_return "write: " + ok.error().String();
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(1000);
    while (got.size() < data.size()) {
      auto n = co_await (*server)->AsyncRead(buf);
      if (!n) co_return "read: " + n.error().String();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    if (got != data) co_return "data differs";
    (*server)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    // All the data has been read, so this read can end only by its deadline, whose error text is
    // the task's expected result.
    auto late = co_await (*server)->AsyncRead(buf);
    co_return late ? "read without data" : late.error().String();
  };
  auto result = common::asio::co_spawn(runtime.Context(), exchange(), common::asio::use_future);
  EXPECT_EQ(result.get(), "i/o timeout");

  // A dial whose task is cancelled ends at once, long before its time-out.
  l.listener->Close();
  auto cancelled = [&]() -> common::Task<std::string> {
    using namespace boost::asio::experimental::awaitable_operators;
    Config config;
    config.ConnectionTimeout = 600s;
    common::asio::steady_timer timer(co_await common::asio::this_coro::executor, 30ms);
    auto dial = AsyncDial(address, config);
    auto expiry = timer.async_wait(common::asio::use_awaitable);
    // The first to finish cancels the other, and the operator waits for both to end. Index 1 means
    // that the timer won; a dial that ignored its cancellation would hold up the result for up to
    // 600 seconds.
    auto which = co_await (std::move(dial) || std::move(expiry));
    co_return which.index() == 1 ? "cancelled" : "dial ended";
  };
  auto outcome = common::asio::co_spawn(runtime.Context(), cancelled(), common::asio::use_future);
  EXPECT_EQ(outcome.get(), "cancelled");
  runtime.Stop();
}

// A sender that closes right after its last write loses what its peer had
// not yet acknowledged, and what the peer held until its delivery time,
// unless it flushes first: here the link is slow and the receiver's latency
// long, so most of the burst is still on its way when the writes end.
TEST(SRT, FlushBeforeCloseDeliversEverything) {
  common::Runtime runtime(1);
  Config receiving;
  // The receiver holds each packet this long before it hands it on, so an empty send buffer alone
  // does not mean that the data was delivered.
  receiving.Latency = 1000ms;
  TestListener l(receiving);
  ASSERT_TRUE(l.listener);
  Config sending;
  // In bytes per second: 60,000 / 250,000 is 0.24 seconds.
  sending.MaxBW = 250'000;  // the burst takes about a quarter of a second
  auto sender = Dialer().Dial(l.Address(), sending);
  ASSERT_TRUE(sender) << ErrorOf(sender);
  auto receiver = l.listener->Accept();
  ASSERT_TRUE(receiver) << ErrorOf(receiver);

  std::vector<uint8_t> got;
  std::string ended;
  // Reads while the sender flushes. `got` and `ended` belong to this thread until the join, after
  // which the checks may look at them.
  std::thread reading([&] {
    std::vector<uint8_t> buf(1500);
    while (true) {
      (*receiver)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
      auto n = (*receiver)->Read(buf);
      if (!n) {
        // Any error ends the loop; the text kept here tells the expected EOF from a read that
        // timed out.
        ended = n.error().Message();
        return;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  });

  const auto data = Pattern(60'000);
  ASSERT_EQ(ErrorOf((*sender)->Write(data)), "");
  auto flushed = common::asio::co_spawn(
      runtime.Context(), (*sender)->AsyncFlush(std::chrono::steady_clock::now() + 20s), common::asio::use_future);
  // Close drops unsent data, so it has to wait for the flush. About 1.24 seconds are expected,
  // well inside the 20-second deadline.
  flushed.get();
  (*sender)->Close();
  reading.join();
  EXPECT_EQ(ended, "EOF");
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(got, data);
  runtime.Stop();
}

TEST(SRT, StatisticsFields) {
  std::vector<std::string> keys;
  int floats = 0;
  VisitFields(Statistics{}, [&](std::string_view key, auto value) {
    keys.emplace_back(key);
    // `value` has each field's own type, so the comparison counts the fields that are doubles.
    if (std::is_same_v<decltype(value), double>) ++floats;
  });
  // Fatal, because the fixed indexes below need the full list.
  ASSERT_EQ(keys.size(), 53u);
  EXPECT_EQ(floats, 8);
  EXPECT_EQ(keys.front(), "packetsSent");
  // Checking keys at fixed positions pins the order of the fields as well as their names.
  EXPECT_EQ(keys[19], "bytesReceived");
  EXPECT_EQ(keys[30], "usPacketsSendPeriod");
  EXPECT_EQ(keys.back(), "packetsReceivedLossRate");
}

}  // namespace
}  // namespace velm::protocols::srt
