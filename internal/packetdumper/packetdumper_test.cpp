/*
 * Exercises the capture code at two levels: frames and pcapng blocks are built in memory and
 * checked byte by byte, then real captures are made over loopback sockets or reported data and
 * their files read back. ReadBlocks splits a file into blocks and Frames picks the TCP numbers out
 * of them, so the capture tests compare sequence numbers, ports and payload sizes instead of raw
 * files. A capture file is complete only after Close has waited for the writer thread, so each
 * test that reads one closes the capture first, or waits on the future of the coroutine that
 * closes it. Offsets into a packet block's body are written as 20, the fields before the packet
 * data, plus the offset in the Ethernet frame.
 */
#include "internal/packetdumper/packetdumper.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/runtime.hpp"
#include "internal/packetdumper/frame.hpp"
#include "internal/packetdumper/pcapng.hpp"
#include "internal/tls/conn.hpp"
#include "internal/tls/tls.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::packetdumper {
namespace {

namespace fs = std::filesystem;
namespace asio = common::asio;
using tcp = asio::ip::tcp;

// Little-endian, as the pcapng fields are read here; the packet headers inside are big-endian and
// go through Be32 and Be16. The top byte is widened to unsigned first, because a byte of 0x80 or
// more shifted by 24 does not fit in an int.
uint32_t Get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The sum that a receiver computes over a segment and its pseudo-header:
// 0xFFFF when the checksum is right.
uint16_t Verify(const common::Bytes& frame) {
  // The IPv6 header starts after the 14 bytes of Ethernet header. Its payload length at offset 4
  // covers the transport header and the data, so `len` is the whole TCP or UDP segment.
  const uint8_t* ip = frame.data() + 14;
  const size_t len = Be16(ip + 4);
  uint64_t sum = 0;
  // Offsets 8 to 39 are the source and destination addresses, 16 bytes each. With the segment
  // length and the next header value (ip[6]) they form the pseudo-header.
  for (size_t i = 8; i < 40; i += 2) sum += Be16(ip + i);
  sum += len + ip[6];
  const uint8_t* seg = ip + 40;
  for (size_t i = 0; i + 1 < len; i += 2) sum += Be16(seg + i);
  // An odd last byte counts as the high half of a word padded with zero: a 25-byte segment (20 of
  // header, 5 of data) adds its last byte shifted left by 8.
  if (len % 2) sum += uint32_t(seg[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The checksum field itself was part of the sum, so a right one brings the folded total to
  // 0xFFFF, with no need to clear the field first.
  return static_cast<uint16_t>(sum);
}

TEST(Frame, TCPAndUDP) {
  const uint8_t v4[] = {192, 0, 2, 1};
  const auto a = Address::From(v4, 5000);
  // 15 bytes is the length of neither an IPv4 nor an IPv6 address. Of this end the test checks
  // that its port is kept, and that the checksums hold for whatever address bytes were written.
  const auto b = Address::From(common::Bytes(15, 0), 80);
  const std::string payload = "hello";
  const auto f = TCPFrame(a, b, 1001, 2001, PSH | ACK, 14600, common::AsBytes(payload));
  // Ethernet 14, IPv6 40, TCP without options 20, and the 5 bytes of "hello".
  ASSERT_EQ(f.size(), 14u + 40 + 20 + 5);
  EXPECT_EQ(Be16(f.data() + 12), 0x86DD);
  // Offset 14 is the first byte of the IPv6 header, with the version in its high half; offsets 20
  // and 21 below are its next header (6 for TCP) and hop limit.
  EXPECT_EQ(f[14] >> 4, 6);
  EXPECT_EQ(Be16(f.data() + 18), 25);  // payload length
  EXPECT_EQ(f[20], 6);
  EXPECT_EQ(f[21], 64);
  // ::ffff:192.0.2.1
  EXPECT_EQ(common::Bytes(f.begin() + 22, f.begin() + 38),
            (common::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}));
  // 54 = 14 + 40: the transport header follows the IPv6 header directly, for UDP as for TCP.
  const uint8_t* t = f.data() + 54;
  EXPECT_EQ(Be16(t), 5000);
  EXPECT_EQ(Be16(t + 2), 80);
  EXPECT_EQ(Be32(t + 4), 1001u);
  EXPECT_EQ(Be32(t + 8), 2001u);
  // The high half is the header length in 32-bit words: 5 words are 20 bytes, so there are no
  // options.
  EXPECT_EQ(t[12], 0x50);
  EXPECT_EQ(t[13], PSH | ACK);
  EXPECT_EQ(Be16(t + 14), 14600);
  EXPECT_EQ(Verify(f), 0xFFFF);
  // Even and odd sizes, since the checksum treats an odd last byte separately, and zero, where the
  // segment is the header alone.
  for (size_t n : {0, 1, 2, 7, 1000}) {
    EXPECT_EQ(Verify(TCPFrame(a, b, 7, 9, SYN, 65535, common::Bytes(n, 0xA5))), 0xFFFF) << n;
    const auto u = UDPFrame(a, b, common::Bytes(n, 0x5A));
    EXPECT_EQ(u[20], 17);
    // The UDP length counts its own 8-byte header, so an empty datagram says 8.
    EXPECT_EQ(Be16(u.data() + 54 + 4), 8 + n);
    EXPECT_EQ(Verify(u), 0xFFFF) << n;
  }
}

TEST(Pcapng, Blocks) {
  const auto shb = SectionHeaderBlock();
  EXPECT_EQ(Get32(shb.data()), kSectionHeaderBlock);
  EXPECT_EQ(Get32(shb.data() + 4), shb.size());
  // The byte-order magic. Reading it correctly with Get32 shows that the section is little-endian,
  // which the other block checks rely on.
  EXPECT_EQ(Get32(shb.data() + 8), 0x1A2B3C4Du);
  // A pcapng block repeats its total length at its end, so the two copies must agree.
  EXPECT_EQ(Get32(shb.data() + shb.size() - 4), shb.size());

  // The table of the Decryption Secrets Block: 20 + padded secrets.
  const std::string line = "CLIENT_RANDOM 00 11\n";  // 20 bytes: no padding
  // The second string is 21 bytes and needs padding: (21 + 3) / 4 * 4 = 24, for a block of 44
  // bytes. The first stays at 20, for a block of 40.
  for (const std::string& s : {line, line + "x"}) {
    const auto dsb = DecryptionSecretsBlock(s);
    const size_t padded = (s.size() + 3) / 4 * 4;
    ASSERT_EQ(dsb.size(), 20 + padded);
    EXPECT_EQ(Get32(dsb.data()), 0x0Au);
    EXPECT_EQ(Get32(dsb.data() + 4), 20 + padded);
    EXPECT_EQ(Get32(dsb.data() + 8), 0x544C534Bu);
    // The length field holds the size before padding, so that a reader can drop the padding bytes.
    EXPECT_EQ(Get32(dsb.data() + 12), s.size());
    EXPECT_EQ(std::string(dsb.begin() + 16, dsb.begin() + 16 + static_cast<std::ptrdiff_t>(s.size())), s);
    EXPECT_EQ(Get32(dsb.data() + 16 + padded), 20 + padded);
  }

  // A time whose two halves differ, so that swapping them would show: the high half, 5, is written
  // before the low half, 7.
  const auto epb = EnhancedPacketBlock(0x0000000500000007, common::Bytes(5, 1));
  // 28 bytes of fields before the packet, the 5 bytes padded to 8, and the closing length: 40 in
  // all.
  EXPECT_EQ(epb.size(), 28u + 8 + 4);
  EXPECT_EQ(Get32(epb.data() + 12), 5u);  // high 32 bits of the time
  EXPECT_EQ(Get32(epb.data() + 16), 7u);
  // The captured and the original length, both without padding; they are equal because the packet
  // is not cut.
  EXPECT_EQ(Get32(epb.data() + 20), 5u);
  EXPECT_EQ(Get32(epb.data() + 24), 5u);
}

// One pcapng block. `body` leaves out the type and both copies of the length, so offsets into it
// are 8 less than offsets into the block.
struct Block {
  uint32_t type;
  common::Bytes body;
};

std::vector<Block> ReadBlocks(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  const common::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Block> out;
  // 12 bytes is the smallest block: type, length and the repeated length.
  for (size_t off = 0; off + 12 <= data.size();) {
    const uint32_t len = Get32(data.data() + off + 4);
    // Damaged or cut-off input ends the walk and the blocks before it are returned, so callers
    // notice by the block count. The lower bound also keeps a length of zero from looping for
    // ever.
    if (len < 12 || off + len > data.size()) break;
    out.push_back({Get32(data.data() + off), common::Bytes(data.begin() + off + 8, data.begin() + off + len - 4)});
    off += len;
  }
  return out;
}

struct TCPSeen {
  uint32_t seq, ack;
  uint8_t flags;
  size_t payload;
  uint16_t src_port;
};

// The packet blocks as TCP headers, in file order. The next header is not checked, so this is for
// TCP captures only; the datagram tests read the blocks themselves.
std::vector<TCPSeen> Frames(const std::vector<Block>& blocks) {
  std::vector<TCPSeen> out;
  for (const auto& b : blocks) {
    if (b.type != kEnhancedPacketBlock) continue;
    // Skips the interface number, the two halves of the time and the two lengths, 4 bytes each.
    const uint8_t* f = b.body.data() + 20;
    const uint8_t* t = f + 54;
    // The IPv6 payload length at offset 18 includes the 20-byte TCP header: 25 there means 5 bytes
    // of data, and 20 a frame without data.
    out.push_back({Be32(t + 4), Be32(t + 8), t[13], Be16(f + 18) - 20u, Be16(t)});
  }
  return out;
}

class CaptureTest : public testsupport::InTempDir {
 protected:
  CaptureTest() : InTempDir("packetdumper") {}
  // The capture files in the test's folder. The order of a directory iterator is unspecified, so
  // tests that take the first one make sure that there is only one.
  std::vector<fs::path> Files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".pcapng") out.push_back(e.path());
    }
    return out;
  }
  // A member of the derived class, so it is destroyed before the destructor of the folder's class
  // runs.
  common::Runtime rt_{2};
};

// The server reads 5 bytes and answers 7, then both close.
common::Task<void> ServeFiveSeven(netconn::Listener& ln) {
  auto c = co_await ln.Accept();
  EXPECT_TRUE(c);
  if (!c) co_return;
  char buf[5];
  auto [ec, n] = co_await asio::async_read(**c, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec);
  co_await asio::async_write(**c, asio::buffer(std::string_view("1234567")), asio::as_tuple(asio::use_awaitable));
  (*c)->Close();
}

TEST_F(CaptureTest, AcceptedConnection) {
  auto tcp_ln = netconn::ListenTCP(rt_.Context().get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp_ln);
  // Read before the listener is moved into the capturing one below.
  const auto port = (*tcp_ln)->Addr()->port();
  Listener ln(std::move(*tcp_ln), "test_server_conn");
  auto served = asio::co_spawn(rt_.MakeStrand(), ServeFiveSeven(ln), asio::use_future);
  // This context is never run: the client uses blocking calls only, while the server side runs on
  // rt_.
  asio::io_context ioc;
  tcp::socket client(ioc);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(client, asio::buffer(std::string("hello")));
  std::string answer(7, '\0');
  asio::read(client, asio::buffer(answer));
  // Returns after the server's Close, hence after the capture file is complete; only then is it
  // read.
  served.get();
  EXPECT_EQ(answer, "1234567");

  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("test_server_conn_"));
  struct stat st {};
  ::stat(files[0].c_str(), &st);
  // Readable and writable by the owner alone, since a capture can hold the secrets of its
  // connection.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto blocks = ReadBlocks(files[0]);
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, kSectionHeaderBlock);
  EXPECT_EQ(blocks[1].type, kInterfaceDescriptionBlock);
  const auto frames = Frames(blocks);
  // Three invented handshake frames and one for each transfer. Closing adds no frame.
  ASSERT_EQ(frames.size(), 5u);
  const uint16_t client_port = client.local_endpoint().port();
  // SYN, SYN-ACK, ACK, 5 bytes in, 7 bytes out.
  EXPECT_EQ((std::tuple(frames[0].seq, frames[0].ack, frames[0].flags, frames[0].src_port)),
            (std::tuple(1000u, 0u, uint8_t(SYN), client_port)));
  // A SYN uses up one sequence number: the client's 1000 is acknowledged as 1001, and the server's
  // data later starts at 2001.
  EXPECT_EQ((std::tuple(frames[1].seq, frames[1].ack, frames[1].flags)), (std::tuple(2000u, 1001u, uint8_t(SYN | ACK))));
  EXPECT_EQ((std::tuple(frames[2].seq, frames[2].ack, frames[2].flags)), (std::tuple(1001u, 2001u, uint8_t(ACK))));
  EXPECT_EQ((std::tuple(frames[3].seq, frames[3].ack, frames[3].payload, frames[3].src_port)),
            (std::tuple(1001u, 2001u, size_t(5), client_port)));
  // The answer acknowledges the 5 bytes received: 1001 + 5 = 1006.
  EXPECT_EQ((std::tuple(frames[4].seq, frames[4].ack, frames[4].payload, frames[4].src_port)),
            (std::tuple(2001u, 1006u, size_t(7), port)));
}

// The same exchange seen from the dialling side. The client's numbers start at 1000 in both cases,
// so here it is the program's writes that count from 1001 and its reads from 2001.
TEST_F(CaptureTest, DialledConnectionSwapsRoles) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto dialled = asio::co_spawn(
      rt_.MakeStrand(),
      [&]() -> common::Task<void> {
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto c = Dialled(netconn::FromTCP(std::move(s)), "test_source_conn");
        EXPECT_TRUE(c);
        co_await asio::async_write(**c, asio::buffer(std::string_view("hello")), asio::as_tuple(asio::use_awaitable));
        char buf[7];
        co_await asio::async_read(**c, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (*c)->Close();
      },
      asio::use_future);
  // The connect above may finish before this call, because the acceptor is already listening and
  // the system queues the connection.
  tcp::socket peer = acceptor.accept();
  char got[5];
  asio::read(peer, asio::buffer(got));
  asio::write(peer, asio::buffer(std::string("1234567")));
  dialled.get();
  const auto frames = Frames(ReadBlocks(Files().at(0)));
  ASSERT_EQ(frames.size(), 5u);
  // The program is the client at 1000 now; its 5 bytes go out, 7 come in.
  EXPECT_EQ((std::tuple(frames[0].seq, frames[0].flags)), (std::tuple(1000u, uint8_t(SYN))));
  EXPECT_EQ((std::tuple(frames[3].seq, frames[3].ack, frames[3].payload)), (std::tuple(1001u, 2001u, size_t(5))));
  EXPECT_EQ((std::tuple(frames[4].seq, frames[4].ack, frames[4].payload)), (std::tuple(2001u, 1006u, size_t(7))));
}

TEST_F(CaptureTest, CaptureThatCannotStartFailsThatConnectionOnly) {
  auto tcp_ln = netconn::ListenTCP(rt_.Context().get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(tcp_ln);
  const auto port = (*tcp_ln)->Addr()->port();
  // The folder does not exist, so creating the capture file fails while the TCP connection itself
  // is fine.
  Listener ln(std::move(*tcp_ln), "missing/dir/conn");
  auto accepted = asio::co_spawn(
      rt_.MakeStrand(), [&]() -> common::Task<std::string> {
        auto c = co_await ln.Accept();
        // A success gives an empty string, which fails the prefix check below.
        co_return c ? std::string() : c.error().String();
      },
      asio::use_future);
  asio::io_context ioc;
  tcp::socket client(ioc);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(accepted.get().starts_with("open missing/dir/conn_"));
  // The accepted connection was closed.
  char c;
  boost::system::error_code ec;
  // Blocks until the server's end is closed; an accepted connection left open would hang the test
  // here.
  client.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// TLS over a captured connection: the key-log lines come first, and the
// held frames follow once the handshake has completed, for TLS 1.2 (one
// line) as for TLS 1.3.
TEST_F(CaptureTest, TLSSecretsPrecedeFrames) {
  auto pair = tls::MakeSelfSigned(std::chrono::hours(1), std::vector<uint8_t>{1});
  auto cert = tls::Certificate::FromPEM(pair->Cert, pair->Key);
  ASSERT_TRUE(cert);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // Removes the previous version's capture, so that Files().at(0) below is the one just made.
    for (const auto& f : Files()) fs::remove(f);
    asio::ssl::context server_ctx(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx.native_handle(), (*cert)->Leaf()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx.native_handle(), (*cert)->Key()), 1);
    // The server's upper limit alone selects the version: with 1.2 the client has to come down to
    // it, with 1.3 both can use the highest.
    SSL_CTX_set_max_proto_version(server_ctx.native_handle(), version);
    // Before the first connection of this context, as InstallKeyLog requires.
    InstallKeyLog(server_ctx.native_handle());
    asio::ssl::context client_ctx(asio::ssl::context::tls_client);

    auto tcp_ln = netconn::ListenTCP(rt_.Context().get_executor(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(tcp_ln);
    const auto addr = *(*tcp_ln)->Addr();
    Listener ln(std::move(*tcp_ln), "tls_server_conn");
    auto server = asio::co_spawn(
        rt_.MakeStrand(),
        [&]() -> common::Task<void> {
          auto c = co_await ln.Accept();
          tls::Conn tls(std::move(*c), server_ctx, tls::Conn::Server);
          // The caller holds the TLS layer, not the capture beneath it; FindCapture goes down
          // through the layers to reach it.
          auto* cap = FindCapture(&tls);
          EXPECT_NE(cap, nullptr);
          // Has to come before the handshake: from here on frames are held, so the key-log lines
          // can reach the file ahead of the data they decrypt.
          AttachKeyLog(tls.NativeHandle(), cap);
          auto [ec] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
          // Called before the result is looked at, so the held frames are released after a failed
          // handshake too.
          cap->ReleaseHeld();
          EXPECT_FALSE(ec) << ec.message();
          char buf[4];
          co_await asio::async_read(tls, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          co_await asio::async_write(tls, asio::buffer(std::string_view("pong")), asio::as_tuple(asio::use_awaitable));
          tls.Close();
        },
        asio::use_future);
    auto client = asio::co_spawn(
        rt_.MakeStrand(),
        [&]() -> common::Task<void> {
          tcp::socket s(co_await asio::this_coro::executor);
          co_await s.async_connect(addr, asio::use_awaitable);
          // The client's connection is not captured, so a single file appears for each version.
          tls::Conn tls(netconn::FromTCP(std::move(s)), client_ctx, tls::Conn::Client);
          auto [ec] = co_await tls.async_handshake(asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec) << ec.message();
          co_await asio::async_write(tls, asio::buffer(std::string_view("ping")), asio::as_tuple(asio::use_awaitable));
          char buf[4];
          co_await asio::async_read(tls, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        },
        asio::use_future);
    client.get();
    server.get();

    const auto blocks = ReadBlocks(Files().at(0));
    size_t secrets = 0, first_frame = 0, last_secret = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].type == kDecryptionSecretsBlock) {
        ++secrets;
        last_secret = i;
      }
      // The invented TCP handshake may come first; data comes after the
      // secrets that decrypt it.
      if (blocks[i].type == kEnhancedPacketBlock && first_frame == 0 &&
          Be16(blocks[i].body.data() + 20 + 18) > 20) {
        // Zero stands for "none yet", which is unambiguous because block 0 is the section header.
        // A payload length above 20 means that the frame carries data, which skips the invented
        // handshake.
        first_frame = i;
      }
    }
    if (version == TLS1_2_VERSION) {
      // Counts blocks, not lines. TLS 1.2 logs a single line for a connection, its master secret.
      EXPECT_EQ(secrets, 1u);
    } else {
      // TLS 1.3 logs at least the handshake and the application traffic secrets of both sides,
      // which makes four.
      EXPECT_GE(secrets, 4u);
    }
    // Also fails when no data frame was found, since `first_frame` is then still 0.
    EXPECT_LT(last_secret, first_frame) << version;
    // The handshake frames and the data of both sides are all there.
    EXPECT_GE(Frames(blocks).size(), 3u + 4u) << version;
    ln.Close();
  }
}

TEST_F(CaptureTest, Datagrams) {
  auto pc = PacketConn::Make("udp_packet_conn");
  ASSERT_TRUE(pc);
  const asio::ip::udp::endpoint a(asio::ip::make_address("127.0.0.1"), 5000);
  const asio::ip::udp::endpoint b(asio::ip::make_address("::1"), 6000);
  (*pc)->Record(common::AsBytes("abc"), a, b);
  (*pc)->Record(common::AsBytes("de"), b, a);
  (*pc)->Close();
  const auto blocks = ReadBlocks(Files().at(0));
  // Two header blocks and one block per datagram; UDP gets no invented handshake.
  ASSERT_EQ(blocks.size(), 4u);
  const auto& f = blocks[2].body;
  EXPECT_EQ(f[20 + 20], 17);  // next header: UDP
  EXPECT_EQ(Be16(f.data() + 20 + 54), 5000);
  EXPECT_EQ(Be16(f.data() + 20 + 56), 6000);
  // 8 bytes of UDP header and the 3 of "abc".
  EXPECT_EQ(Be16(f.data() + 20 + 58), 11);
}

// Close writes every datagram recorded before it, also those still queued
// then (many more than the queue holds).
TEST_F(CaptureTest, CloseWritesEverythingRecordedBefore) {
  auto pc = PacketConn::Make("udp_packet_conn");
  ASSERT_TRUE(pc);
  const asio::ip::udp::endpoint a(asio::ip::make_address("127.0.0.1"), 5000);
  const asio::ip::udp::endpoint b(asio::ip::make_address("127.0.0.1"), 6000);
  // Far above the queue's 64 entries, so Record also runs against a queue that can be full, and
  // the entries still queued at Close have to be written.
  constexpr int kCount = 1000;
  for (int i = 0; i < kCount; ++i) (*pc)->Record(common::AsBytes(std::to_string(i)), a, b);
  (*pc)->Close();
  const auto blocks = ReadBlocks(Files().at(0));
  ASSERT_EQ(blocks.size(), 2u + kCount);
  for (int i : {0, kCount - 1}) {
    const auto& f = blocks[2 + static_cast<size_t>(i)].body;
    const std::string want = std::to_string(i);
    // 62 = 14 + 40 + 8, where the data of a UDP frame begins. Checking the first and the last
    // datagram, with the block count, shows that neither end was lost.
    EXPECT_EQ(std::string(f.begin() + 20 + 62, f.begin() + 20 + 62 + static_cast<ptrdiff_t>(want.size())), want);
  }
}

// A record that waits for room in a full queue when Close begins was read
// or written before the close: it is written too. Records made after Close
// are dropped.
TEST_F(CaptureTest, RecordWaitingForRoomWhenCloseBeginsIsWritten) {
  auto made = PacketConn::Make("udp_packet_conn");
  ASSERT_TRUE(made);
  auto& pc = **made;
  std::promise<void> release;
  auto released = release.get_future().share();
  // Set before the first Record, so that the writer stops at its first entry. The future is shared
  // because std::function needs a copyable callable; once released, the wait returns at once for
  // every later entry.
  detail::SetBeforeTake(pc, [released] { released.wait(); });
  const asio::ip::udp::endpoint a(asio::ip::make_address("127.0.0.1"), 5000);
  const asio::ip::udp::endpoint b(asio::ip::make_address("127.0.0.1"), 6000);
  constexpr int kQueue = 64;
  // The writer holds the first entry without taking it: the queue fills.
  for (int i = 0; i < kQueue; ++i) pc.Record(common::AsBytes(std::to_string(i)), a, b);
  // The 65th record finds the queue full and blocks, so it needs a thread of its own.
  std::thread waiter([&] { pc.Record(common::AsBytes("waited"), a, b); });
  while (detail::WaitingForRoom(pc) != 1) std::this_thread::yield();
  // Close waits for the writer, which the hook still holds, so it would block this thread before
  // the release below.
  std::thread closer([&] { pc.Close(); });
  while (!detail::Stopping(pc)) std::this_thread::yield();
  // Only now, with one record waiting and Close begun, may the writer go on. Released earlier, the
  // queue could drain first and the case would not be tested.
  release.set_value();
  waiter.join();
  closer.join();
  pc.Record(common::AsBytes("late"), a, b);  // after Close: dropped

  const auto blocks = ReadBlocks(Files().at(0));
  // 2 header blocks, 64 queued records and the one that waited: 67. "late" would make it 68.
  ASSERT_EQ(blocks.size(), 2u + kQueue + 1);
  const auto& last = blocks.back().body;
  EXPECT_EQ(std::string(last.begin() + 20 + 62, last.begin() + 20 + 62 + 6), "waited");
}

// The sending socket's address in a record is the socket's own, also when
// the socket is closed before the send's coroutine resumes, and for a
// socket that the send itself bound.
TEST_F(CaptureTest, DatagramSourceIsTheSocketsAddressAtTheSend) {
  // The middle case needs the address to be taken when the send begins, the last one needs it
  // taken after the send, which is what gives the socket its port.
  struct Case {
    const char* name;
    bool bind_first;
    bool close_before_resume;
    uint8_t ip_first;  // of the socket's address: 127.0.0.1, or 0.0.0.0 when the send bound it
  };
  const Case cases[] = {
      {"bound", true, false, 127},
      {"bound, closed before the send resumes", true, true, 127},
      {"bound by the send", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : Files()) fs::remove(f);
    asio::io_context io;  // one thread: the order of handlers is the order queued
    asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket s(io);
    // Opened but not bound: without the bind below, the socket has no port until it sends.
    s.open(asio::ip::udp::v4());
    if (c.bind_first) s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pc = PacketConn::Make("udp_packet_conn");
    ASSERT_TRUE(pc);
    uint16_t sent_from = 0;
    // Only queues the coroutine; it starts in io.run(), ahead of the handler posted below.
    asio::co_spawn(
        io,
        [&]() -> common::Task<void> {
          auto [ec, n] = co_await SendTo(s, asio::buffer(std::string_view("ping")), peer.local_endpoint(), pc->get());
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, 4u);
        },
        asio::detached);
    if (c.close_before_resume) {
      // Runs after the send was started and before its completion resumes
      // the coroutine.
      asio::post(io, [&] {
        // Read before the close, because a closed socket no longer has a local endpoint.
        sent_from = s.local_endpoint().port();
        s.close();
      });
    }
    io.run();
    // In the unbound case the port exists only after the send, so it is read once io.run() has
    // finished.
    if (!c.close_before_resume) sent_from = s.local_endpoint().port();
    (*pc)->Close();
    // What the peer saw is what the capture says.
    char buf[16];
    asio::ip::udp::endpoint from;
    ASSERT_EQ(peer.receive_from(asio::buffer(buf), from), 4u);
    EXPECT_EQ(from.port(), sent_from);
    const auto blocks = ReadBlocks(Files().at(0));
    ASSERT_EQ(blocks.size(), 3u);
    const auto& f = blocks[2].body;
    EXPECT_EQ(Be16(f.data() + 20 + 54), sent_from);
    EXPECT_EQ(common::Bytes(f.begin() + 20 + 22, f.begin() + 20 + 38),
              (common::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, c.ip_first, 0, 0,
                             static_cast<uint8_t>(c.ip_first == 0 ? 0 : 1)}));
  }
}

// A stream reported by its owner: the invented handshake, then one frame
// per report with the numbers of an accepted connection; no addresses (a
// Unix socket) give unspecified ones.
TEST_F(CaptureTest, StreamReportedByItsOwner) {
  // `true` makes the program the server, so received bytes count from 1001 and sent ones from
  // 2001.
  auto sc = StreamCapture::Make("unix_conn", true, std::nullopt, std::nullopt);
  ASSERT_TRUE(sc);
  (*sc)->Received(common::AsBytes("12345"));
  (*sc)->Sent(common::AsBytes("1234567"));
  (*sc)->Received({});  // nothing read: no frame
  (*sc)->Close();
  const auto blocks = ReadBlocks(Files().at(0));
  const auto frames = Frames(blocks);
  // Three handshake frames and two reports; the empty one adds nothing.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].flags, SYN);
  EXPECT_EQ(frames[0].seq, 1000u);
  EXPECT_EQ(frames[1].flags, SYN | ACK);
  EXPECT_EQ(frames[3].seq, 1001u);
  EXPECT_EQ(frames[3].ack, 2001u);
  EXPECT_EQ(frames[3].payload, 5u);
  EXPECT_EQ(frames[4].seq, 2001u);
  EXPECT_EQ(frames[4].ack, 1006u);
  EXPECT_EQ(frames[4].payload, 7u);
  EXPECT_EQ(frames[4].src_port, 0);
  const auto& f = blocks[2].body;
  // Source and destination of the first frame, 16 bytes each. With no endpoint both are entirely
  // zero, without the 0xFF 0xFF of a mapped IPv4 address.
  EXPECT_EQ(common::Bytes(f.begin() + 20 + 22, f.begin() + 20 + 54), common::Bytes(32, 0));
}

}  // namespace
}  // namespace velm::packetdumper
