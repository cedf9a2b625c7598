// The shared ICE socket of the WebRTC stack against a plain receive loop on
// the same traffic: 200 peers, each its own socket, send RTP-sized datagrams
// to one port. The plain loop only receives them (recvmmsg, 64 at a time);
// the shared socket receives them, finds each sender's agent and hands every
// agent its datagrams of a batch in one post onto the agent's strand, where
// a drain takes them. The figure is the CPU time of the receiving side per
// datagram (the whole process, less the sending thread), and the target is
// at most twice the plain loop's (the median of the runs: one run on a busy
// machine can be off either way).
//
//   cmake --preset bench && cmake --build build/bench --target udp_mux_bench && build/bench/bench/udp_mux_bench
//
// Options: --peers N (200), --datagrams N per run (400000), --runs N (5),
// --threads N (the runtime's pool; default one per core).
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/defer.hpp>
#include "common/actor.hpp"

#include "common/runtime.hpp"
#include "platform/udp_socket.hpp"
#include "webrtclib/stun/message.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace {

using namespace webrtclib;
using Clock = std::chrono::steady_clock;

constexpr size_t kDatagram = 1200;
// Datagrams in flight: what the receiving socket's default buffer holds
// without dropping.
constexpr uint64_t kWindow = 96;

double ProcessCPU() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Peers {
  std::vector<velm::platform::UDPSocket> sockets;
  explicit Peers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto s = velm::platform::OpenUDPSocket(*velm::platform::UDPAddress::FromText("127.0.0.1", 0));
      if (!s) {
        std::fprintf(stderr, "%s\n", std::string(s.error().Message()).c_str());
        std::exit(1);
      }
      sockets.push_back(*s);
    }
  }
  ~Peers() {
    for (auto& s : sockets) velm::platform::CloseSocket(s.FD);
  }
};

// Sends `total` datagrams round-robin from the peers to `to`, keeping at
// most kWindow of them unreceived; returns the sending thread's CPU time.
double Send(Peers& peers, const velm::platform::UDPAddress& to, uint64_t total, const std::atomic<uint64_t>& received,
            uint64_t already) {
  const double start = ThreadCPU();
  std::vector<uint8_t> payload(kDatagram, 0);
  payload[0] = 0x80;
  velm::platform::SendItem item{payload, to, std::nullopt};
  uint64_t sent = 0;
  uint64_t lost = 0;
  size_t next = 0;
  while (sent < total) {
    auto wait_since = Clock::now();
    while (sent - lost >= received.load(std::memory_order_acquire) - already + kWindow) {
      // Whatever has not come within 50 ms was dropped on the way.
      if (Clock::now() - wait_since > std::chrono::milliseconds(50)) {
        lost = sent - (received.load() - already);
        break;
      }
      std::this_thread::yield();
    }
    (void)velm::platform::SendMany(peers.sockets[next], {&item, 1});
    next = (next + 1) % peers.sockets.size();
    ++sent;
  }
  return ThreadCPU() - start;
}

void AwaitAll(const std::atomic<uint64_t>& received, uint64_t target) {
  auto last = received.load();
  auto since = Clock::now();
  while (received.load() < target) {
    if (received.load() != last) {
      last = received.load();
      since = Clock::now();
    }
    if (Clock::now() - since > std::chrono::milliseconds(200)) return;  // the rest was dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Result {
  double cpu_ns = 0;  // per datagram received
  uint64_t received = 0;
};

Result Plain(Peers& peers, uint64_t total) {
  auto s = velm::platform::OpenUDPSocket(*velm::platform::UDPAddress::FromText("127.0.0.1", 0));
  if (!s) std::exit(1);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  const double cpu0 = ProcessCPU();
  std::thread reader([&] {
    std::vector<uint8_t> storage(transport::ReceiveBatch * transport::MaxDatagramSize);
    std::vector<velm::platform::ReceiveSlot> slots(transport::ReceiveBatch);
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i].Buffer = {storage.data() + i * transport::MaxDatagramSize, transport::MaxDatagramSize};
    }
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{s->FD, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      while (true) {
        auto n = velm::platform::ReceiveMany(*s, slots);
        if (!n || *n == 0) break;
        received.fetch_add(*n, std::memory_order_release);
        if (*n < slots.size()) break;
      }
    }
  });
  const double sender = Send(peers, s->Local, total, received, 0);
  AwaitAll(received, total);
  const double cpu = ProcessCPU() - cpu0 - sender;
  stop = true;
  reader.join();
  velm::platform::CloseSocket(s->FD);
  return {cpu * 1e9 / static_cast<double>(received.load()), received.load()};
}

Result Shared(Peers& peers, uint64_t total, unsigned threads) {
  common::Runtime runtime(threads);
  common::Actor mux_owner(runtime);
  transport::SystemNet net;
  auto mux = transport::UDPMux::Listen(mux_owner.GetStrand(), net, *Address::Parse("127.0.0.1", 0));
  if (!mux) std::exit(1);
  std::atomic<uint64_t> received{0};
  struct Agent {
    explicit Agent(common::Runtime& r) : strand(r.MakeStrand()) {}
    common::Strand strand;
    std::shared_ptr<transport::Endpoint> endpoint;
    ice::Credentials creds;
  };
  std::vector<std::unique_ptr<Agent>> agents;
  for (size_t i = 0; i < peers.sockets.size(); ++i) {
    auto a = std::make_unique<Agent>(runtime);
    a->creds = ice::NewCredentials();
    Agent* raw = a.get();
    a->endpoint = (*mux)->Attach(a->creds, [raw, &received] {
      common::asio::defer(raw->strand, [raw, &received] {
        uint64_t n = 0;
        raw->endpoint->Drain([&n](const transport::Datagram& d) { n += d.Data.empty() ? 0 : 1; });
        received.fetch_add(n, std::memory_order_release);
      });
    });
    agents.push_back(std::move(a));
  }
  // Each peer proves itself with a check first, as a browser does.
  const auto to = transport::ToPlatform((*mux)->LocalAddress());
  for (size_t i = 0; i < peers.sockets.size(); ++i) {
    stun::Builder b(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
    b.AddString(stun::AttrUsername, agents[i]->creds.Ufrag + ":peer");
    b.AddU32(stun::AttrPriority, 1);
    b.AddIntegrity(common::AsBytes(agents[i]->creds.Pwd));
    b.AddFingerprint();
    velm::platform::SendItem item{b.Bytes(), to, std::nullopt};
    (void)velm::platform::SendMany(peers.sockets[i], {&item, 1});
  }
  AwaitAll(received, peers.sockets.size());
  const uint64_t checks = received.load();
  const double cpu0 = ProcessCPU();
  const double sender = Send(peers, to, total, received, checks);
  AwaitAll(received, checks + total);
  const double cpu = ProcessCPU() - cpu0 - sender;
  const uint64_t got = received.load() - checks;
  for (auto& a : agents) a->endpoint->Detach();
  (*mux)->Close();
  mux_owner.Close();
  runtime.Stop();
  return {cpu * 1e9 / static_cast<double>(got), got};
}

uint64_t Arg(int argc, char** argv, const char* name, uint64_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t peers_n = Arg(argc, argv, "--peers", 200);
  const uint64_t total = Arg(argc, argv, "--datagrams", 400000);
  const uint64_t runs = Arg(argc, argv, "--runs", 5);
  const auto threads = static_cast<unsigned>(Arg(argc, argv, "--threads", std::thread::hardware_concurrency()));
  Peers peers(peers_n);
  std::printf("%zu peers, %llu datagrams of %zu bytes per run, %u pool threads\n", peers_n,
              static_cast<unsigned long long>(total), kDatagram, threads);
  std::printf("%-6s %22s %22s %8s\n", "run", "plain ns/datagram", "shared ns/datagram", "ratio");
  std::vector<double> ratios;
  for (uint64_t r = 0; r < runs; ++r) {
    const Result plain = Plain(peers, total);
    const Result shared = Shared(peers, total, threads);
    const double ratio = shared.cpu_ns / plain.cpu_ns;
    ratios.push_back(ratio);
    std::printf("%-6llu %14.0f (%6.1f%%) %14.0f (%6.1f%%) %8.2f\n", static_cast<unsigned long long>(r + 1),
                plain.cpu_ns, 100.0 * static_cast<double>(plain.received) / static_cast<double>(total), shared.cpu_ns,
                100.0 * static_cast<double>(shared.received) / static_cast<double>(total), ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  std::printf("median ratio %.2f (target: at most 2)\n", median);
  return median <= 2.0 ? 0 : 1;
}
