/*
 * Checks address resolution, the single-interface and multi-interface sockets and the plain listen
 * function. Tests that join a group run in a throwaway network namespace, where they first bring
 * up loopback themselves if they need it, and are skipped when the kernel refuses the namespace.
 * Recorder sits between the code under test and the real listen function to count opens and closes
 * and to inject failures. ReadOne drives the io_context by hand, so no other thread runs the
 * coroutines.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_util.hpp"
#include "rtsplib/multicast/multi_conn.hpp"
#include "rtsplib/multicast/single_conn.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace rivelka::multicast {
namespace {

namespace asio = boost::asio;
using common::testing::ErrorOf;

// Runs `fn` on a thread of its own inside a new, empty network namespace
// (only a loopback interface, down and without the multicast flag), so that
// nothing joins a group on, or sends through, the machine's real
// interfaces. Returns false when the kernel refuses the namespace.
bool InNewNetworkNamespace(const std::function<void()>& fn) {
  bool entered = false;
  // unshare moves only the calling thread, so the test runner's own thread stays in the original
  // namespace.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  // Joining before `entered` is read makes the plain bool enough: the thread's write is complete
  // by then.
  t.join();
  return entered;
}

// Brings the loopback interface of the current namespace up, with the
// multicast flag when asked.
void LoopbackUp(bool multicast) {
  // The socket is never bound or used for traffic; the interface ioctls just need a descriptor.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ifreq req{};
  // The struct is zeroed and at most IFNAMSIZ - 1 bytes are copied, which keeps the name
  // terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because the set call replaces the whole flag word; the new
  // bits are added to what is there.
  ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &req), 0);
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | (multicast ? IFF_MULTICAST : 0));
  ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &req), 0) << std::strerror(errno);
  close(fd);
}

// A listen function whose sockets count and can be made to fail sends.
struct Recorder {
  explicit Recorder(ListenPacketFunc f) : inner(std::move(f)) {}

  ListenPacketFunc inner;
  // Counts listen calls, including one that is made to fail.
  int opened = 0;
  // Indexes count listen calls from 0, and -1 matches none. In NewMultiConn call 0 is the receiver
  // and call 1 the first sender; the two fields below and here rely on that order.
  int fail_writes_of = -1;  // index of the socket whose sends fail
  int fail_open_of = -1;    // index of the listen call that fails
  std::vector<std::string> addresses;
  // Shared with each wrapped socket, so the counter still exists if a socket outlives the
  // Recorder.
  std::shared_ptr<int> closed = std::make_shared<int>(0);

  ListenPacketFunc Func() {
    // Captures `this`: the Recorder must stay in place for as long as the returned function can be
    // called.
    return [this](std::string_view network, std::string_view address) -> common::Result<std::unique_ptr<Conn>> {
      addresses.emplace_back(address);
      const int index = opened++;
      if (index == fail_open_of) return common::Fail("listen refused");
      auto c = inner(network, address);
      if (!c) return c;
      return std::unique_ptr<Conn>(std::make_unique<Wrapped>(std::move(*c), index == fail_writes_of, closed));
    };
  }

  struct Wrapped final : Conn {
    Wrapped(std::unique_ptr<Conn> c, bool fail, std::shared_ptr<int> closed)
        : c_(std::move(c)), fail_(fail), closed_(std::move(closed)) {}
    common::Status Close() override {
      // Counts calls to Close, not distinct sockets, so closing one socket twice would raise it by
      // two.
      ++*closed_;
      return c_->Close();
    }
    UDPEndpoint LocalAddr() const override { return c_->LocalAddr(); }
    common::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> b) override { return c_->ReadFrom(b); }
    common::Status SetReadBuffer(int n) override { return c_->SetReadBuffer(n); }
    int NativeHandle() override { return c_->NativeHandle(); }
    common::Result<size_t> WriteTo(common::ByteView d, const UDPEndpoint& to) override {
      // Refused before the real socket is reached, so nothing goes out on the network.
      if (fail_) return common::Fail("send refused");
      return c_->WriteTo(d, to);
    }
    std::unique_ptr<Conn> c_;
    bool fail_;
    std::shared_ptr<int> closed_;
  };
};

// Reads one datagram, giving up after a second.
common::Result<std::string> ReadOne(asio::io_context& io, Conn& c) {
  // The coroutine holds only a span into this buffer, so the function must not return while the
  // read is pending.
  std::vector<uint8_t> buf(1500);
  auto fut = asio::co_spawn(io, c.ReadFrom(buf), asio::use_future);
  // An io_context that has run out of work stays stopped; without the restart a second ReadOne on
  // the same context would return at once. run_for comes back early when the read completes, as no
  // work is left then.
  io.restart();
  io.run_for(std::chrono::seconds(1));
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    (void)c.Close();
    // Timed out: Close makes the pending read end with an error, and this unbounded run lets the
    // coroutine finish before `buf` goes away.
    io.restart();
    io.run();
    return common::Fail("nothing received");
  }
  auto r = fut.get();
  if (!r) return common::Fail(r.error());
  // Only the first N bytes belong to the datagram; the rest of the buffer is still zero.
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->N));
}

// The endpoint form of the address text that the tests pass in, used both as the expected value
// and as the destination of sends.
const UDPEndpoint kGroup(asio::ip::make_address("239.1.2.3"), 5004);

TEST(Multicast, Resolve) {
  auto ep = detail::ResolveUDP4("239.1.2.3:5004");
  ASSERT_TRUE(ep);
  EXPECT_EQ(*ep, kGroup);
  EXPECT_EQ(detail::ListenAddress(*ep), "239.1.2.3:5004");
  EXPECT_EQ(ErrorOf(detail::ResolveUDP4("239.1.2.3")), "address 239.1.2.3: missing port in address");
  EXPECT_EQ(ErrorOf(detail::ResolveUDP4("239.1.2.3:70000")), "address 239.1.2.3:70000: invalid port");
  EXPECT_EQ(ErrorOf(detail::ResolveUDP4("::1:5004")), "address ::1:5004: too many colons in address");
  // An IPv6-only address does not resolve as IPv4.
  EXPECT_NE(ErrorOf(detail::ResolveUDP4("[::1]:5004")), "");
  asio::io_context io;
  // Resolution fails before the listen function is called, so no socket is opened here. Only the
  // 10 characters of "lookup ::1" are compared, because the reason after them comes from the
  // system.
  EXPECT_EQ(ErrorOf(NewMultiConn("[::1]:5004", true, ListenUDP(io.get_executor()))).substr(0, 10), "lookup ::1");
}

TEST(Multicast, NoMulticastInterface) {
  const bool ran = InNewNetworkNamespace([] {
    asio::io_context io;
    Recorder rec{ListenUDP(io.get_executor())};
    EXPECT_EQ(ErrorOf(NewMultiConn("239.1.2.3:5004", false, rec.Func())), "no multicast-capable interfaces found");
    // The receiver is opened before the interfaces are examined, hence one open even though no
    // interface qualifies.
    EXPECT_EQ(rec.opened, 1);
    EXPECT_EQ(*rec.closed, 1) << "the receiving socket is closed";
  });
  if (!ran) GTEST_SKIP() << "the kernel refuses new network namespaces";
}

TEST(Multicast, MultiConnOnLoopback) {
  const bool ran = InNewNetworkNamespace([] {
    LoopbackUp(true);
    asio::io_context io;
    Recorder rec{ListenUDP(io.get_executor())};
    auto c = NewMultiConn("239.1.2.3:5004", false, rec.Func());
    ASSERT_TRUE(c) << c.error().Message();
    // One receiving socket and one sending socket: only the loopback
    // interface has the multicast flag. All listen on the group's address.
    EXPECT_EQ(rec.addresses, (std::vector<std::string>{"239.1.2.3:5004", "239.1.2.3:5004"}));
    EXPECT_EQ((*c)->LocalAddr(), kGroup);
    EXPECT_EQ(ErrorOf(readbuffer::SetReadBuffer(**c, 65536)), "");

    auto n = (*c)->WriteTo(common::AsBytes("hello"), kGroup);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 5u);
    // The datagram comes back to its own host because Linux loops multicast sends back by default.
    EXPECT_EQ(ReadOne(io, **c).value_or(""), "hello");

    // A plain socket of another group on the same port hears nothing.
    auto other = NewSingleConn(*InterfaceByName("lo"), "239.1.2.4:5004", ListenUDP(io.get_executor()));
    ASSERT_TRUE(other);
    // Sent while both sockets are open; the next two reads show that the group's own socket gets
    // it and the other one does not.
    ASSERT_TRUE((*c)->WriteTo(common::AsBytes("again"), kGroup));
    EXPECT_EQ(ReadOne(io, **c).value_or(""), "again");
    EXPECT_EQ(ErrorOf(ReadOne(io, **other)), "nothing received");

    EXPECT_TRUE((*c)->Close());
    // One receiver and one sender. The socket of the other group was opened with the plain listen
    // function, so it is not counted.
    EXPECT_EQ(*rec.closed, 2);
  });
  if (!ran) GTEST_SKIP() << "the kernel refuses new network namespaces";
}

TEST(Multicast, MultiConnReadOnlyAndFailures) {
  const bool ran = InNewNetworkNamespace([] {
    LoopbackUp(true);
    asio::io_context io;
    {
      Recorder rec{ListenUDP(io.get_executor())};
      auto c = NewMultiConn("239.1.2.3:5004", true, rec.Func());
      ASSERT_TRUE(c);
      EXPECT_EQ(rec.opened, 1) << "no sending socket";
      auto n = (*c)->WriteTo(common::AsBytes("x"), kGroup);
      ASSERT_TRUE(n);
      // With no sender the write loop does not run, so the call succeeds with 0 bytes and the read
      // that follows must time out.
      EXPECT_EQ(*n, 0u);
      EXPECT_EQ(ErrorOf(ReadOne(io, **c)), "nothing received");
    }
    {
      Recorder rec{ListenUDP(io.get_executor())};
      rec.fail_writes_of = 1;  // the first sending socket
      auto c = NewMultiConn("239.1.2.3:5004", false, rec.Func());
      ASSERT_TRUE(c);
      EXPECT_EQ(ErrorOf((*c)->WriteTo(common::AsBytes("x"), kGroup)), "send refused");
      (void)(*c)->Close();
    }
    {
      Recorder rec{ListenUDP(io.get_executor())};
      rec.fail_open_of = 1;  // the first sending socket
      EXPECT_EQ(ErrorOf(NewMultiConn("239.1.2.3:5004", false, rec.Func())), "listen refused");
      // Call 1 was refused and never became a socket, which leaves only the receiver to close.
      EXPECT_EQ(*rec.closed, 1) << "the receiving socket is closed";
    }
  });
  if (!ran) GTEST_SKIP() << "the kernel refuses new network namespaces";
}

TEST(Multicast, SingleConnOnLoopback) {
  const bool ran = InNewNetworkNamespace([] {
    LoopbackUp(true);
    asio::io_context io;
    auto lo = InterfaceByName("lo");
    ASSERT_TRUE(lo);
    EXPECT_TRUE(lo->Multicast);
    Recorder rec{ListenUDP(io.get_executor())};
    auto reader = NewSingleConn(*lo, "239.1.2.3:5004", rec.Func());
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_EQ(rec.addresses, std::vector<std::string>{"239.1.2.3:5004"});
    // Opened without the Recorder, on the same group and port as the reader; the two can share it
    // thanks to SO_REUSEADDR.
    auto writer = NewSingleConn(*lo, "239.1.2.3:5004", ListenUDP(io.get_executor()));
    ASSERT_TRUE(writer);
    int ttl = 0;
    socklen_t len = sizeof(ttl);
    // Read back from the kernel, which also shows that NativeHandle reaches the real socket
    // through the wrapper.
    ASSERT_EQ(getsockopt((*writer)->NativeHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len), 0);
    EXPECT_EQ(ttl, 16);
    ASSERT_TRUE((*writer)->WriteTo(common::AsBytes("single"), kGroup));
    EXPECT_EQ(ReadOne(io, **reader).value_or(""), "single");
    EXPECT_TRUE((*reader)->Close());
    EXPECT_TRUE((*writer)->Close());

    // A join that the interface refuses leaves nothing open.
    Recorder bad{ListenUDP(io.get_executor())};
    // The namespace holds no interface with index 9999. Both flags are set, yet the join goes by
    // index alone and still fails.
    Interface missing{9999, "missing", true, true};
    EXPECT_NE(ErrorOf(NewSingleConn(missing, "239.1.2.3:5004", bad.Func())), "");
    EXPECT_EQ(*bad.closed, 1);
  });
  if (!ran) GTEST_SKIP() << "the kernel refuses new network namespaces";
}

TEST(Multicast, ListenUDP) {
  asio::io_context io;
  auto listen = ListenUDP(io.get_executor());
  auto c = listen("udp4", "127.0.0.1:0");
  ASSERT_TRUE(c) << c.error().Message();
  // Port 0 asks the system for a free port, and LocalAddr must report the one it picked.
  EXPECT_NE((*c)->LocalAddr().port(), 0);
  EXPECT_TRUE((*c)->Close());
  EXPECT_EQ(ErrorOf(listen("udp4", "[::1]:0")), "listen udp4 [::1]:0: not an IPv4 address");
  EXPECT_EQ(ErrorOf(listen("udp4", "nohost:0")), "listen udp4 nohost:0: invalid IP address");
  EXPECT_EQ(ErrorOf(listen("tcp", ":0")), "listen tcp :0: unknown network");
  EXPECT_EQ(ErrorOf(InterfaceByName("nope0")), "no such network interface: nope0");
}

}  // namespace
}  // namespace rivelka::multicast
