// A TCP server behind the PROXY protocol listener, as the RTSP and RTMP
// servers use it.
//
//   proxy_echo [--trusted NET]...
//
// Prints "listening <address>", then answers every connection that sends an
// HTTP-like request with "HTTP/1.1 200 OK" and the body
// "remote=<address> line=<first line>", or logs "connection failed: <error>"
// on standard error when its PROXY header is malformed. Ends when standard
// input closes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <iostream>

#include "common/runtime.hpp"
#include "internal/protocols/proxy/listener.hpp"

namespace e2e_tools::proxy_echo {

namespace {

namespace asio = common::asio;
using namespace velm;

common::Task<void> Serve(std::unique_ptr<netconn::Conn> c) {
  if (auto st = co_await c->Start(); !st) {
    std::fprintf(stderr, "connection failed: %s\n", st.error().String().c_str());
    c->Close();
    co_return;
  }
  asio::streambuf in;
  auto [ec, n] = co_await asio::async_read_until(*c, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) {
    c->Close();
    co_return;
  }
  std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
  const std::string line = text.substr(0, text.find("\r\n"));
  const auto remote = c->RemoteAddr();
  const std::string body = "remote=" + (remote ? netconn::EndpointString(*remote) : std::string()) + " line=" + line;
  const std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(*c, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  c->ShutdownSend();
  c->Close();
}

common::Task<void> AcceptLoop(protocols::proxy::Listener& ln, common::Runtime& rt) {
  while (true) {
    auto c = co_await ln.Accept();
    if (!c) co_return;
    asio::co_spawn(rt.MakeStrand(), Serve(std::move(*c)), asio::detached);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  conf::IPNetworks trusted;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--trusted" && i + 1 < argc) {
      trusted.push_back(*conf::IPNetwork::Parse(argv[++i]));
    } else {
      std::fputs("usage: proxy_echo [--trusted NET]...\n", stderr);
      return 2;
    }
  }
  common::Runtime rt(2);
  auto strand = rt.MakeStrand();
  auto tcp = netconn::ListenTCP(strand, "tcp", "127.0.0.1:0");
  if (!tcp) {
    std::fprintf(stderr, "ERR: %s\n", tcp.error().String().c_str());
    return 1;
  }
  const auto addr = (*tcp)->Addr();
  protocols::proxy::Listener ln(std::move(*tcp), trusted);
  asio::co_spawn(strand, AcceptLoop(ln, rt), asio::detached);
  std::printf("listening %s\n", netconn::EndpointString(*addr).c_str());
  std::fflush(stdout);
  char ch;
  while (std::cin.get(ch)) {
  }
  asio::post(strand, [&ln] { ln.Close(); });
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::proxy_echo
