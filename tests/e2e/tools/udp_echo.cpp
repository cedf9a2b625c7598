// A UDP socket whose datagrams are recorded by the packet dumper.
//
//   udp_echo PREFIX
//
// Binds 127.0.0.1 on a free port, prints "listening <address>", sends every
// datagram back to its sender, and ends when standard input closes (the
// capture is then complete: the echo loop ends first, so that the datagram
// it was sending, which the peer may already have received, is recorded).
#include <boost/asio/ip/udp.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>

#include "common/runtime.hpp"
#include "internal/packetdumper/packetdumper.hpp"

namespace e2e_tools::udp_echo {

namespace {

namespace asio = common::asio;
using udp = asio::ip::udp;

// Runs on the socket's strand; `stopping` is set there too.
common::Task<void> Echo(udp::socket& s, velm::packetdumper::PacketConn* capture, const bool& stopping) {
  std::array<char, 65536> buf;
  while (!stopping) {
    udp::endpoint from;
    auto [ec, n] = co_await velm::packetdumper::ReceiveFrom(s, asio::buffer(buf), from, capture);
    if (ec) co_return;
    co_await velm::packetdumper::SendTo(s, asio::buffer(buf.data(), n), from, capture);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: udp_echo PREFIX\n", stderr);
    return 2;
  }
  auto capture = velm::packetdumper::PacketConn::Make(argv[1]);
  if (!capture) {
    std::fprintf(stderr, "ERR: %s\n", capture.error().String().c_str());
    return 1;
  }
  common::Runtime rt(1);
  auto strand = rt.MakeStrand();
  udp::socket s(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  bool stopping = false;
  std::promise<void> ended;
  asio::co_spawn(strand, Echo(s, capture->get(), stopping), [&ended](const std::exception_ptr&) { ended.set_value(); });
  std::printf("listening 127.0.0.1:%d\n", s.local_endpoint().port());
  std::fflush(stdout);
  char ch;
  while (std::cin.get(ch)) {
  }
  // A pending receive ends; a send in flight completes and is recorded, and
  // the loop does not start another receive.
  asio::post(strand, [&s, &stopping] {
    stopping = true;
    s.cancel();
  });
  ended.get_future().wait();
  s.close();
  rt.Stop();
  (*capture)->Close();
  return 0;
}

}  // namespace e2e_tools::udp_echo
