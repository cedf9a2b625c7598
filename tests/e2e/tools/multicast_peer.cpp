// The library's multicast sockets, for tests in network namespaces against
// plain sockets.
//
//   multicast_peer write GROUP:PORT COUNT
//     Opens a multicast::NewMultiConn and writes COUNT datagrams "velm <i>"
//     to the group, 20 ms apart. Prints one JSON object: the datagrams
//     written and the errors met.
//
//   multicast_peer read-single IFNAME GROUP:PORT COUNT SECONDS
//   multicast_peer read-multi GROUP:PORT COUNT SECONDS
//     Opens a multicast::NewSingleConn on IFNAME, or a read-only
//     multicast::NewMultiConn, prints "ready", and reads until COUNT
//     datagrams came or SECONDS passed. Prints one JSON object: the payloads
//     received and the address each came from.
//
// A failure to open prints {"error": "<message>"} and exits with 0, so that
// tests can check the message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "common/format.hpp"
#include "rtsplib/multicast/multi_conn.hpp"
#include "rtsplib/multicast/single_conn.hpp"

namespace e2e_tools::multicast_peer {

namespace {

namespace asio = boost::asio;
using namespace rivelka;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "multicast_peer: %s\n", msg.c_str());
  std::exit(1);
}

int OpenFailed(const common::Error& err) {
  std::printf("{\"error\":%s}\n", common::Sprintf("%q", err.Message()).c_str());
  return 0;
}

int Write(const std::string& address, int count) {
  asio::io_context io;
  auto c = multicast::NewMultiConn(address, false, multicast::ListenUDP(io.get_executor()));
  if (!c) return OpenFailed(c.error());
  auto group = multicast::detail::ResolveUDP4(address);
  if (!group) Die(group.error().String());
  int written = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < count; ++i) {
    const std::string msg = common::Sprintf("velm %d", i);
    auto n = (*c)->WriteTo(common::AsBytes(msg), *group);
    if (n) {
      ++written;
    } else {
      errors.push_back(common::Sprintf("%q", n.error().Message()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)(*c)->Close();
  std::string list;
  for (const auto& e : errors) list += (list.empty() ? "" : ",") + e;
  std::printf("{\"written\":%d,\"errors\":[%s]}\n", written, list.c_str());
  return 0;
}

common::Task<void> ReadLoop(multicast::Conn& c, int count, std::vector<std::string>& payloads,
                            std::vector<std::string>& sources) {
  std::vector<uint8_t> buf(1500);
  while (static_cast<int>(payloads.size()) < count) {
    auto r = co_await c.ReadFrom(buf);
    if (!r) co_return;
    payloads.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r->N));
    sources.push_back(common::Sprintf("%s:%d", r->From.address().to_string(), r->From.port()));
  }
}

int Read(const std::string& intf_name, const std::string& address, int count, int seconds) {
  asio::io_context io;
  common::Result<std::unique_ptr<multicast::Conn>> c;
  if (intf_name.empty()) {
    c = multicast::NewMultiConn(address, true, multicast::ListenUDP(io.get_executor()));
  } else {
    auto intf = multicast::InterfaceByName(intf_name);
    if (!intf) return OpenFailed(intf.error());
    c = multicast::NewSingleConn(*intf, address, multicast::ListenUDP(io.get_executor()));
  }
  if (!c) return OpenFailed(c.error());
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::string> payloads;
  std::vector<std::string> sources;
  auto done = asio::co_spawn(io, ReadLoop(**c, count, payloads, sources), asio::use_future);
  io.run_for(std::chrono::seconds(seconds));
  (void)(*c)->Close();  // ends a read still waiting
  io.restart();
  io.run();
  done.get();

  std::string p;
  std::string s;
  for (size_t i = 0; i < payloads.size(); ++i) {
    p += (i ? "," : "") + common::Sprintf("%q", payloads[i]);
    s += (i ? "," : "") + common::Sprintf("%q", sources[i]);
  }
  std::printf("{\"received\":[%s],\"sources\":[%s]}\n", p.c_str(), s.c_str());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: multicast_peer write GROUP:PORT COUNT | read-single IFNAME GROUP:PORT COUNT SECONDS | "
      "read-multi GROUP:PORT COUNT SECONDS";
  if (argc < 2) Die(usage);
  const std::string mode = argv[1];
  if (mode == "write" && argc == 4) return Write(argv[2], std::atoi(argv[3]));
  if (mode == "read-single" && argc == 6) return Read(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "read-multi" && argc == 5) return Read("", argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  Die(usage);
}

}  // namespace e2e_tools::multicast_peer
