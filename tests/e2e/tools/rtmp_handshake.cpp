// The RTMP handshake (plain and encrypted, with the RC4 layer) against real
// peers, with only the handshake, the cipher and the chunk layer.
//
//   rtmp_handshake serve COUNT
//     listens on a free loopback TCP port, prints "port=N", then serves COUNT
//     connections one after the other: the server side of the handshake, the
//     RC4 layer when the client chose version 6, and the chunk reader until
//     the first AMF0 command. Prints one JSON line per connection: whether it
//     was encrypted, the command's name and, for "connect", its "app" and
//     "tcUrl"; or the error that ended it.
//
//   rtmp_handshake client PORT APP [encrypted|plain [TCURL]]
//     connects to 127.0.0.1:PORT, runs the client side of the handshake, then
//     sends "connect" for APP through the chunk writer (and the RC4 layer when
//     encrypted) and reads until the answer. Prints one JSON line: the answer's
//     name, and the "code" and "description" of its information object. The
//     "tcUrl" sent is TCURL when given.
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/format.hpp"
#include "rtmplib/amf0/amf0.hpp"
#include "rtmplib/bytecounter/stream.hpp"
#include "rtmplib/handshake/handshake_driver.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/rawmessage/reader.hpp"
#include "rtmplib/rawmessage/writer.hpp"
#include "rtmplib/rc4.hpp"

namespace e2e_tools::rtmp_handshake {

namespace {

using boost::asio::ip::tcp;
namespace asio = boost::asio;
using namespace marvoth;

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// The stream after the handshake: the counted socket, or the RC4 layer.
struct Session {
  std::unique_ptr<netconn::TCPStream> tcp;
  bytecounter::ReadWriter counters;
  std::unique_ptr<bytecounter::Stream> counted;
  std::unique_ptr<RC4ReadWriter> rc4;
  netconn::Stream* rw = nullptr;

  common::Status Setup(const handshake::Keys& keys) {
    rw = counted.get();
    if (keys.In.empty()) return common::Ok();
    auto ciphers = newRC4Ciphers(keys.In, keys.Out);
    if (!ciphers) return common::Fail(ciphers.error());
    rc4 = std::make_unique<RC4ReadWriter>(*counted, std::move(ciphers->first), std::move(ciphers->second));
    rw = rc4.get();
    return common::Ok();
  }
};

// Reads messages until the first AMF0 command (type 20).
common::Task<common::Result<amf0::Data>> ReadCommand(Session& s) {
  rawmessage::Reader r;
  r.BCR = &s.counters.Reader;
  r.Initialize();
  std::vector<uint8_t> buf(4096);
  while (true) {
    auto n = co_await s.rw->ReadSome(buf);
    if (!n) co_return common::Fail(n.error());
    common::ByteView in(buf.data(), *n);
    while (!in.empty()) {
      auto st = r.Read(in);
      if (!st) co_return common::Fail(st.error());
      in = in.subspan(st->Consumed);
      if (!st->Msg) continue;
      const auto& m = *st->Msg;
      if (m.Type == 1 && m.Body.size() == 4) {
        const uint32_t v = (uint32_t{m.Body[0]} << 24) | (uint32_t{m.Body[1]} << 16) | (uint32_t{m.Body[2]} << 8) |
                           m.Body[3];
        if (auto ok = r.SetChunkSize(v); !ok) co_return common::Fail(ok.error());
      }
      if (m.Type == 20) co_return amf0::Unmarshal(m.Body);
    }
  }
}

common::Task<void> ServeOne(tcp::socket sock) {
  Session s;
  s.tcp = std::make_unique<netconn::TCPStream>(std::move(sock));
  s.counted = std::make_unique<bytecounter::Stream>(*s.tcp, s.counters);
  auto keys = co_await handshake::DoServer(*s.counted, false);
  if (!keys) {
    std::printf("{\"error\":%s}\n", JSONString(keys.error().Message()).c_str());
    co_return;
  }
  if (auto ok = s.Setup(*keys); !ok) {
    std::printf("{\"error\":%s}\n", JSONString(ok.error().Message()).c_str());
    co_return;
  }
  auto cmd = co_await ReadCommand(s);
  if (!cmd) {
    std::printf("{\"encrypted\":%s,\"error\":%s}\n", keys->In.empty() ? "false" : "true",
                JSONString(cmd.error().Message()).c_str());
    co_return;
  }
  std::string name;
  std::string app;
  std::string tcUrl;
  if (!cmd->empty()) {
    if (const auto* n = std::get_if<std::string>(&(*cmd)[0])) name = *n;
  }
  if (cmd->size() >= 3) {
    if (const auto* o = std::get_if<amf0::Object>(&(*cmd)[2])) {
      app = o->GetString("app").value_or("");
      tcUrl = o->GetString("tcUrl").value_or("");
    }
  }
  std::printf("{\"encrypted\":%s,\"name\":%s,\"app\":%s,\"tcUrl\":%s,\"received\":%llu}\n",
              keys->In.empty() ? "false" : "true", JSONString(name).c_str(), JSONString(app).c_str(),
              JSONString(tcUrl).c_str(), static_cast<unsigned long long>(s.counters.Reader.Count()));
}

int Serve(int count) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port=%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(
      io,
      [&]() -> common::Task<void> {
        for (int i = 0; i < count; ++i) {
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          co_await ServeOne(std::move(sock));
          std::fflush(stdout);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

int Client(int port, const std::string& app, bool encrypted, std::string tcUrlArg) {
  asio::io_context io;
  int rc = 1;
  asio::co_spawn(
      io,
      [&]() -> common::Task<void> {
        tcp::socket sock(io);
        co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                                    asio::use_awaitable);
        Session s;
        s.tcp = std::make_unique<netconn::TCPStream>(std::move(sock));
        s.counted = std::make_unique<bytecounter::Stream>(*s.tcp, s.counters);
        auto keys = co_await handshake::DoClient(*s.counted, encrypted, false);
        if (!keys) {
          std::printf("{\"error\":%s}\n", JSONString(keys.error().Message()).c_str());
          co_return;
        }
        if (auto ok = s.Setup(*keys); !ok) co_return;
        const std::string tcUrl =
            tcUrlArg.empty() ? common::Sprintf("rtmp://127.0.0.1:%d/%s", port, app) : tcUrlArg;
        const amf0::Data connect{
            "connect", 1.0,
            amf0::Object{{"app", app}, {"flashVer", "LNX 9,0,124,2"}, {"tcUrl", tcUrl}, {"objectEncoding", 0.0}}};
        rawmessage::Writer w;
        w.Initialize();
        (void)w.Write(rawmessage::Message{3, {}, 20, 0, common::SharedBytes(*connect.Marshal()), {}});
        const auto out = w.TakeOutput();
        std::vector<common::ByteView> segs(out.Segments.begin(), out.Segments.end());
        if (auto ok = co_await s.rw->WriteAll(segs); !ok) co_return;
        auto answer = co_await ReadCommand(s);
        if (!answer) {
          std::printf("{\"error\":%s}\n", JSONString(answer.error().Message()).c_str());
          co_return;
        }
        std::string name;
        std::string code;
        std::string description;
        if (!answer->empty()) {
          if (const auto* n = std::get_if<std::string>(&(*answer)[0])) name = *n;
        }
        if (answer->size() >= 4) {
          if (const auto* o = std::get_if<amf0::Object>(&(*answer)[3])) {
            code = o->GetString("code").value_or("");
            description = o->GetString("description").value_or("");
          }
        }
        std::printf("{\"encrypted\":%s,\"answer\":%s,\"code\":%s,\"description\":%s}\n",
                    keys->In.empty() ? "false" : "true", JSONString(name).c_str(), JSONString(code).c_str(),
                    JSONString(description).c_str());
        rc = 0;
      },
      asio::detached);
  io.run();
  return rc;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "serve") return Serve(std::atoi(argv[2]));
  if (argc >= 4 && argc <= 6 && std::string_view(argv[1]) == "client") {
    return Client(std::atoi(argv[2]), argv[3], argc >= 5 && std::string_view(argv[4]) == "encrypted",
                  argc == 6 ? argv[5] : "");
  }
  std::fprintf(stderr, "usage: rtmp_handshake serve COUNT | client PORT APP [encrypted|plain [TCURL]]\n");
  return 2;
}

}  // namespace e2e_tools::rtmp_handshake
