#include "internal/protocols/udp/capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/protocols/udp/listener.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::protocols::udp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// One UDP frame of a capture file.
struct Datagram {
  uint16_t src_port, dst_port;
  std::string payload;
  bool operator==(const Datagram&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Datagram& d) {
  return os << d.src_port << "->" << d.dst_port << " " << d.payload.size() << " bytes";
}

// The UDP frames of the capture files in the working folder whose names
// begin with `prefix`; fails the test unless there is exactly one.
std::vector<Datagram> CapturedDatagrams(const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::current_path())) {
    if (e.path().filename().string().starts_with(prefix + "_") && e.path().extension() == ".pcapng") {
      files.push_back(e.path());
    }
  }
  EXPECT_EQ(files.size(), 1u);
  if (files.empty()) return {};
  std::ifstream in(files[0], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Datagram> out;
  for (size_t off = 0; off + 12 <= data.size();) {
    const uint32_t type = Le32(&data[off]);
    const uint32_t len = Le32(&data[off + 4]);
    if (len < 12 || off + len > data.size()) break;
    if (type == 6) {  // Enhanced Packet Block
      const uint8_t* f = &data[off + 28];
      const uint8_t* udp = f + 14 + 40;
      EXPECT_EQ(f[14 + 6], 17);  // next header: UDP
      const size_t n = Be16(udp + 4) - 8u;
      out.push_back({Be16(udp), Be16(udp + 2), std::string(udp + 8, udp + 8 + n)});
    }
    off += len;
  }
  return out;
}

class UDPCaptureTest : public testsupport::InTempDir {
 protected:
  UDPCaptureTest() : InTempDir("udp_capture") {}
};

// The listener records every datagram its socket receives, whole, in
// order: also those of another sender than its Source, which Read drops.
TEST_F(UDPCaptureTest, ListenerRecordsWhatItsSocketReceives) {
  asio::io_context io;
  asio::ip::udp::socket a(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket b(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  const int port = testsupport::FreePort(SOCK_DGRAM);
  const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  Listener l;
  l.Address = "127.0.0.1:" + std::to_string(port);
  l.Source = "127.0.0.1";
  l.CapturePrefix = "mpegts_source_packet_conn";
  ASSERT_TRUE(l.Initialize());
  const std::string big(3000, 'x');
  a.send_to(asio::buffer(std::string_view("first")), to);
  b.send_to(asio::buffer(std::string_view("other sender")), to);
  a.send_to(asio::buffer(big), to);
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::vector<uint8_t> buf(1316);
  size_t got = 0;
  while (got < 5 + big.size()) {
    auto n = l.Read(buf);
    ASSERT_TRUE(n);
    got += *n;
  }
  ASSERT_TRUE(l.Close());
  const uint16_t pa = a.local_endpoint().port();
  const uint16_t pb = b.local_endpoint().port();
  const uint16_t p = static_cast<uint16_t>(port);
  EXPECT_EQ(CapturedDatagrams("mpegts_source_packet_conn"),
            (std::vector<Datagram>{{pa, p, "first"}, {pb, p, "other sender"}, {pa, p, big}}));
}

// Sockets read and written through the library's interface (the RTSP
// client's) record both ways; a capture that cannot start fails the
// listen and leaves no socket open.
TEST_F(UDPCaptureTest, SocketRecordsBothWays) {
  asio::io_context io;
  auto listen = CaptureListenPacket(rivelka::multicast::ListenUDP(io.get_executor()), "rtsp_source_packet_conn");
  auto c = listen("udp", "127.0.0.1:0");
  ASSERT_TRUE(c);
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE((*c)->WriteTo(common::AsBytes("ping"), peer.local_endpoint()));
  char buf[16];
  asio::ip::udp::endpoint from;
  ASSERT_EQ(peer.receive_from(asio::buffer(buf), from), 4u);
  peer.send_to(asio::buffer(std::string_view("pong!")), from);
  std::vector<uint8_t> in(1500);
  auto r = asio::co_spawn(io, (*c)->ReadFrom(in), asio::use_future);
  io.run();
  ASSERT_TRUE(r.get());
  ASSERT_TRUE((*c)->Close());
  const uint16_t self = from.port();
  const uint16_t other = peer.local_endpoint().port();
  EXPECT_EQ(CapturedDatagrams("rtsp_source_packet_conn"),
            (std::vector<Datagram>{{self, other, "ping"}, {other, self, "pong!"}}));

  // The working folder is gone, so the file cannot be made: the listen
  // fails and the port is free again.
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  const int port = testsupport::FreePort(SOCK_DGRAM);
  auto failed = listen("udp", "127.0.0.1:" + std::to_string(port));
  fs::current_path(dir_);
  ASSERT_FALSE(failed);
  asio::ip::udp::socket again(io);
  again.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  again.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace velm::protocols::udp
