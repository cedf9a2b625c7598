// QUIC transport costs on loopback, printed as a table (not a test):
//   - 1 GiB on one stream between two of our endpoints, against the same
//     transfer from ngtcp2's example server to its client (gtlsserver ->
//     gtlsclient) in the same run: CPU seconds of both ends;
//   - 16 KB one-object streams (one-shot unidirectional writes): system
//     calls that sent, per stream;
//   - 16 KB objects, each a stream of its own written from a task: the raw
//     stream (open, one write with the FIN) against the Media over QUIC client's
//     WriteSubGroup (the same with a subgroup's head and tail around the
//     payload, in one gathered write), and against a stream of a WebTransport
//     session (the same with the session's prefix): CPU seconds of both ends.
//   quic_bench [MiB [objects [rounds [case]]]]   (rounds: only the object
//   streams, the order of the three cases turned each round; a case, raw,
//   subgroup or webtransport: only that one, for a profile of it)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp3/server.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/tls/tls.hpp"

namespace {

using namespace velm::protocols;
namespace tls = velm::tls;
using common::SharedBytes;

// The runtime's threads: 2, or QUIC_BENCH_THREADS (1: both ends on one
// thread, no hand-offs between threads; the figures then spread far less on
// a busy machine).
size_t Threads() {
  const char* v = std::getenv("QUIC_BENCH_THREADS");
  return v != nullptr && *v != 0 ? std::stoul(v) : 2;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double SelfCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double ChildrenCPU() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

std::shared_ptr<const tls::Certificate> Cert(std::string* cert_pem = nullptr, std::string* key_pem = nullptr) {
  const uint8_t serial[] = {1};
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24 * 14), serial);
  if (cert_pem != nullptr) *cert_pem = pem->Cert;
  if (key_pem != nullptr) *key_pem = pem->Key;
  return *tls::Certificate::FromPEM(pem->Cert, pem->Key);
}

// A UDP port of loopback free now (the kernel's choice), for a child that
// binds it by number.
std::string FreeUDPPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("free port");
    std::exit(1);
  }
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

struct Pair {
  std::unique_ptr<quic::Endpoint> server;
  std::unique_ptr<quic::Endpoint> client;
  std::shared_ptr<quic::Conn> s;
  std::shared_ptr<quic::Conn> c;
};

Pair Connect(common::Runtime& rt, std::shared_ptr<const tls::Certificate> cert) {
  quic::TransportConfig t;
  t.StreamWindow = 6 * 1024 * 1024;
  t.ConnectionWindow = 15 * 1024 * 1024;
  t.MaxStreamWindow = 16 * 1024 * 1024;
  t.MaxConnectionWindow = 24 * 1024 * 1024;
  quic::EndpointConfig sc;
  sc.Runtime = &rt;
  sc.Address = "127.0.0.1:0";
  sc.GetCertificate = [cert] { return cert; };
  sc.ALPN = {"h3"};
  sc.Transport = t;
  Pair p;
  p.server = std::move(*quic::Endpoint::Listen(sc));
  quic::EndpointConfig cc;
  cc.Runtime = &rt;
  cc.Address = "127.0.0.1:0";
  cc.Transport = t;
  p.client = std::move(*quic::Endpoint::Listen(cc));
  p.c = *common::RunBlocking(
      rt, p.client->Dial(p.server->LocalAddr().String(),
                         {.ServerName = "", .ALPN = {"h3"}, .Pin = tls::MakeConfig(cert->LeafFingerprint())}));
  p.s = *common::RunBlocking(rt, p.server->Accept());
  return p;
}

// Our endpoints: the server writes `bytes` on one stream, the client reads.
std::pair<double, double> OursBulk(size_t bytes) {
  common::Runtime rt(Threads());
  Pair p = Connect(rt, Cert());
  const SharedBytes chunk(common::Bytes(64 * 1024, 0x5a));
  const double cpu0 = SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writer([&] {
    common::RunBlocking(rt, [&]() -> common::Task<void> {
      auto s = co_await p.s->OpenUniStream();
      for (size_t sent = 0; sent < bytes; sent += chunk.size()) co_await (*s)->Write(chunk);
      (void)(*s)->Close();
    }());
  });
  size_t got = common::RunBlocking(rt, [&]() -> common::Task<size_t> {
    auto in = co_await p.c->AcceptUniStream();
    std::vector<uint8_t> buf(256 * 1024);
    size_t total = 0;
    while (true) {
      auto n = co_await (*in)->Read(buf);
      if (!n) break;
      total += *n;
    }
    co_return total;
  }());
  writer.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = SelfCPU() - cpu0;
  if (got != bytes) std::fprintf(stderr, "received %zu of %zu bytes\n", got, bytes);
  p.client->Close();
  p.server->Close();
  return {cpu, wall};
}

// gtlsserver serves a file of `bytes` to gtlsclient.
std::pair<double, double> PeersBulk(size_t bytes) {
  const auto dir = std::filesystem::temp_directory_path() / ("quic_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "htdocs");
  std::string cert_pem;
  std::string key_pem;
  Cert(&cert_pem, &key_pem);
  std::ofstream(dir / "cert.pem") << cert_pem;
  std::ofstream(dir / "key.pem") << key_pem;
  std::filesystem::resize_file((std::ofstream(dir / "htdocs" / "big"), dir / "htdocs" / "big"), bytes);
  const std::string port = FreeUDPPort();
  const double cpu0 = ChildrenCPU();
  const pid_t server = fork();
  if (server == 0) {
    const std::string htdocs = (dir / "htdocs").string(), key = (dir / "key.pem").string(),
                      cert = (dir / "cert.pem").string();
    std::freopen("/dev/null", "w", stdout);
    execlp("gtlsserver", "gtlsserver", "-q", "-d", htdocs.c_str(), "127.0.0.1", port.c_str(), key.c_str(), cert.c_str(),
           nullptr);
    _exit(127);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::string cmd = "gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump 127.0.0.1 " + port +
                          " https://127.0.0.1:" + port + "/big >/dev/null 2>&1";
  // The client retries its Initial until the server is up.
  const int rc = std::system(cmd.c_str());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  if (rc != 0) std::fprintf(stderr, "gtlsclient exited with %d\n", rc);
  return {ChildrenCPU() - cpu0, wall};
}

// One-object streams of `size` bytes, written one-shot by the server.
double SendsPerObject(size_t count, size_t size) {
  common::Runtime rt(Threads());
  Pair p = Connect(rt, Cert());
  const SharedBytes object(common::Bytes(size, 0x33));
  const uint64_t calls0 = p.server->Stats().SendCalls;
  std::thread reader([&] {
    common::RunBlocking(rt, [&]() -> common::Task<void> {
      std::vector<uint8_t> buf(size + 1);
      for (size_t i = 0; i < count; ++i) {
        auto in = co_await p.c->AcceptUniStream();
        if (!in) co_return;
        (void)co_await (*in)->ReadAll(size);
      }
    }());
  });
  size_t written = 0;
  while (written < count) {
    if (p.s->WriteUniStream(std::span(&object, 1))) {
      ++written;
    } else {
      std::this_thread::yield();  // the queue is full: let the peer catch up
    }
  }
  reader.join();
  const double per = static_cast<double>(p.server->Stats().SendCalls - calls0) / static_cast<double>(count);
  p.client->Close();
  p.server->Close();
  return per;
}

// `count` objects of `size` bytes from a dialing side to a server that
// reads every stream whole: raw QUIC streams, or subgroups of the client.
// The CPU seconds (both ends) and wall seconds of the transfer.
std::pair<double, double> ObjectStreams(size_t count, size_t size, bool subgroups) {
  common::Runtime rt(Threads());
  auto cert = Cert();
  quic::EndpointConfig sc;
  sc.Runtime = &rt;
  sc.Address = "127.0.0.1:0";
  sc.GetCertificate = [cert] { return cert; };
  sc.ALPN = {"moqt-19"};
  auto server = std::move(*quic::Endpoint::Listen(sc));
  // The server's side: the setup of the client, then every stream read.
  auto served = common::asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<size_t> {
        auto conn = co_await server->Accept();
        if (!conn) co_return 0;
        if (subgroups) {
          auto out = co_await (*conn)->OpenUniStream();
          const SharedBytes setup[] = {SharedBytes(*moq::controlmessage::Setup{}.Marshal())};
          (void)co_await (*out)->Write(setup);
          (void)(*out)->Close();
          auto in = co_await (*conn)->AcceptUniStream();
          (void)co_await (*in)->ReadAll(1024);
        }
        // Each stream read by a task of its own, as a receiver does: read one
        // after the other, streams whose data fills the connection's window
        // would wait for the one being read.
        std::atomic<size_t> total{0};
        common::WaitGroup readers;
        for (size_t i = 0; i < count; ++i) {
          auto in = co_await (*conn)->AcceptUniStream();
          if (!in) break;
          readers.Add();
          common::asio::co_spawn(
              rt.MakeStrand(),
              [&, in = *in]() -> common::Task<void> {
                auto all = co_await in->ReadAll(size + 64);
                if (all) total += all->size();
                readers.Done();
              },
              common::asio::detached);
        }
        co_await readers.Wait();
        co_return total.load();
      },
      boost::asio::use_future);

  moq::Client client;
  client.URL = *common::ParseURL("moqt://" + server->LocalAddr().String() + "/bench");
  client.TLSConfig = tls::MakeConfig(cert->LeafFingerprint());
  client.Runtime = &rt;
  quic::EndpointConfig cc;
  cc.Runtime = &rt;
  cc.Address = "127.0.0.1:0";
  std::unique_ptr<quic::Endpoint> dialer;
  std::shared_ptr<quic::Conn> raw;
  if (subgroups) {
    if (auto st = common::RunBlocking(rt, client.Initialize()); !st) {
      std::fprintf(stderr, "client: %s\n", std::string(st.error().Message()).c_str());
      std::exit(1);
    }
  } else {
    dialer = std::move(*quic::Endpoint::Listen(cc));
    raw = *common::RunBlocking(
        rt, dialer->Dial(server->LocalAddr().String(),
                         {.ServerName = "", .ALPN = {"moqt-19"}, .Pin = tls::MakeConfig(cert->LeafFingerprint())}));
  }

  const SharedBytes object(common::Bytes(size, 0x33));
  const double cpu0 = SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  common::RunBlocking(rt, [&]() -> common::Task<void> {
    for (size_t i = 0; i < count; ++i) {
      if (subgroups) {
        moq::property::Properties properties;
        properties.emplace_back(moq::property::Timestamp{static_cast<int64_t>(i) * 3000});
        std::vector<SharedBytes> payload(1, object);
        (void)co_await client.WriteSubGroup(1, i, std::move(properties), std::move(payload));
      } else {
        auto s = co_await raw->OpenUniStream();
        if (!s) co_return;
        (void)co_await (*s)->WriteAndClose(std::span(&object, 1));
      }
    }
  }());
  const size_t got = served.get();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = SelfCPU() - cpu0;
  if (got < count * size) std::fprintf(stderr, "received %zu of %zu bytes\n", got, count * size);
  client.Close();
  if (dialer) dialer->Close();
  server->Close();
  return {cpu, wall};
}

// The same objects on unidirectional streams of a WebTransport session,
// from our dialer to our HTTP/3 server.
std::pair<double, double> WebTransportStreams(size_t count, size_t size) {
  common::Runtime rt(Threads());
  common::Channel<std::shared_ptr<httpp3::Session>> sessions(1);
  httpp3::Server server;
  httpp::Router router;
  router.Handle("CONNECT", "/*path", [&](httpp::Context& ctx) -> common::Task<void> {
    if (auto s = server.Upgrade(ctx.Writer, ctx.Req)) sessions.TrySend(*s);
    co_return;
  });
  server.Runtime = &rt;
  server.Address = "127.0.0.1:0";
  server.EnableWebTransport = true;
  server.Handler = router.AsHandler();
  if (auto st = server.Initialize(); !st) {
    std::fprintf(stderr, "server: %s\n", std::string(st.error().Message()).c_str());
    std::exit(1);
  }
  quic::EndpointConfig cc;
  cc.Runtime = &rt;
  cc.Address = "127.0.0.1:0";
  auto dialer = std::move(*quic::Endpoint::Listen(cc));
  auto dialed =
      common::RunBlocking(rt, httpp3::DialWebTransport(*dialer, server.LocalAddr(), "/bench",
                                                       tls::MakeConfig(server.Certificate()->LeafFingerprint()),
                                                       {"moqt-19"}, rt.MakeStrand()));
  if (!dialed) {
    std::fprintf(stderr, "dial: %s\n", std::string(dialed.error().Message()).c_str());
    std::exit(1);
  }
  auto theirs = *common::RunBlocking(rt, sessions.Receive());
  auto served = common::asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<size_t> {
        std::atomic<size_t> total{0};
        common::WaitGroup readers;
        for (size_t i = 0; i < count; ++i) {
          auto in = co_await theirs->AcceptUniStream();
          if (!in) break;
          readers.Add();
          common::asio::co_spawn(
              rt.MakeStrand(),
              [&, in = *in]() -> common::Task<void> {
                auto all = co_await in->ReadAll(size + 64);
                if (all) total += all->size();
                readers.Done();
              },
              common::asio::detached);
        }
        co_await readers.Wait();
        co_return total.load();
      },
      boost::asio::use_future);

  const SharedBytes object(common::Bytes(size, 0x33));
  const double cpu0 = SelfCPU();
  const auto t0 = std::chrono::steady_clock::now();
  common::RunBlocking(rt, [&]() -> common::Task<void> {
    for (size_t i = 0; i < count; ++i) {
      auto s = co_await dialed->Session->OpenUniStream();
      if (!s) co_return;
      (void)co_await (*s)->WriteAndClose(std::span(&object, 1));
    }
  }());
  const size_t got = served.get();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = SelfCPU() - cpu0;
  if (got < count * size) std::fprintf(stderr, "received %zu of %zu bytes\n", got, count * size);
  dialed->Session->CloseWithError(0, "");
  dialer->Close();
  server.Close();
  return {cpu, wall};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const size_t kObjects = argc > 2 ? std::stoul(argv[2]) : 20000;
  // A third argument: only the object streams, that many rounds, the order
  // of the three cases turned each round (a busy machine drifts).
  if (argc > 4) {
    const std::string which = argv[4];
    for (size_t r = 0, rounds = std::stoul(argv[3]); r < rounds; ++r) {
      const double cpu = which == "webtransport" ? WebTransportStreams(kObjects, 16 * 1024).first
                                                 : ObjectStreams(kObjects, 16 * 1024, which == "subgroup").first;
      std::printf("%s: %.2f CPU us per 16 KB object\n", which.c_str(), cpu * 1e6 / static_cast<double>(kObjects));
    }
    return 0;
  }
  if (argc > 3) {
    const size_t rounds = std::stoul(argv[3]);
    std::printf("%-6s %12s %12s %12s   (CPU us per 16 KB object, %zu objects)\n", "round", "raw", "WriteSubGroup",
                "WebTransport", kObjects);
    std::vector<double> sg_ratio;
    std::vector<double> wt_ratio;
    for (size_t r = 0; r < rounds; ++r) {
      double us[3] = {};
      for (size_t k = 0; k < 3; ++k) {
        const size_t which = (k + r) % 3;
        const double cpu = which == 2 ? WebTransportStreams(kObjects, 16 * 1024).first
                                      : ObjectStreams(kObjects, 16 * 1024, which == 1).first;
        us[which] = cpu * 1e6 / static_cast<double>(kObjects);
      }
      std::printf("%-6zu %12.2f %12.2f %12.2f\n", r + 1, us[0], us[1], us[2]);
      std::fflush(stdout);
      sg_ratio.push_back(us[1] / us[0]);
      wt_ratio.push_back(us[2] / us[0]);
    }
    // The ratios of each round (the cases of a round ran close together),
    // their median and spread.
    const auto summary = [](const char* name, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const double median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
      std::printf("%-14s / raw: median %.3f, min %.3f, max %.3f over %zu rounds\n", name, median, v.front(), v.back(),
                  v.size());
    };
    summary("WriteSubGroup", sg_ratio);
    summary("WebTransport", wt_ratio);
    return 0;
  }
  const size_t bytes = mib * 1024 * 1024;
  const auto [ours_cpu, ours_wall] = OursBulk(bytes);
  const auto [peer_cpu, peer_wall] = PeersBulk(bytes);
  std::printf("%-40s %10s %10s %10s\n", "transfer of one stream", "MiB", "CPU s", "wall s");
  std::printf("%-40s %10zu %10.2f %10.2f\n", "ours (both ends, one process)", mib, ours_cpu, ours_wall);
  std::printf("%-40s %10zu %10.2f %10.2f\n", "gtlsserver -> gtlsclient", mib, peer_cpu, peer_wall);
  const double sends = SendsPerObject(2000, 16 * 1024);
  std::printf("%-40s %10.3f\n", "send calls per 16 KB one-object stream", sends);
  const auto [raw_cpu, raw_wall] = ObjectStreams(kObjects, 16 * 1024, false);
  const auto [sg_cpu, sg_wall] = ObjectStreams(kObjects, 16 * 1024, true);
  const auto [wt_cpu, wt_wall] = WebTransportStreams(kObjects, 16 * 1024);
  std::printf("%-40s %10s %10s %10s\n", "16 KB objects, a stream each", "objects", "CPU us/obj", "wall s");
  std::printf("%-40s %10zu %10.2f %10.2f\n", "raw QUIC stream", kObjects, raw_cpu * 1e6 / kObjects, raw_wall);
  std::printf("%-40s %10zu %10.2f %10.2f\n", "moq WriteSubGroup", kObjects, sg_cpu * 1e6 / kObjects, sg_wall);
  std::printf("%-40s %10zu %10.2f %10.2f\n", "WebTransport stream", kObjects, wt_cpu * 1e6 / kObjects, wt_wall);
  return 0;
}
