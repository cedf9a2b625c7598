// ICE agents of the WebRTC stack driven line by line, for tests against
// other ICE implementations and TURN servers.
//
//   ice_peer [--mux ADDRESS] [--tcp-mux ADDRESS] [--manual-clock]
//     With --mux, opens the shared UDP socket at ADDRESS ("0.0.0.0:0") and
//     prints "mux PORT"; with --tcp-mux, the shared TCP listener, and prints
//     "tcpmux PORT". With --manual-clock the agents' time moves only with
//     "advance". Then reads commands from the standard input, one per line,
//     and prints what happens, one event per line:
//
//   new ID controlling|controlled mux|own [echo]
//       an agent on the shared socket (and the TCP listener) or on sockets
//       of its own (ephemeral ports), with `echo` sending every datagram it
//       gets back; prints "cred ID UFRAG PWD", "candidate ID TEXT" for each
//       local candidate and "gathered ID"
//   ice-server URL [USERNAME CREDENTIAL]   a STUN or TURN server of the agents made after
//   ice-server clear             no more servers for the agents made after
//   policy all|relay             the transport policy of the agents made after
//   ca FILE                      the roots of "turns:" servers' certificates
//   remote ID UFRAG PWD          the peer's credentials
//   candidate ID TEXT            a candidate of the peer ("candidate:" optional)
//   end ID                       the peer's end of candidates
//   send ID HEX                  data over the selected pair
//   restart ID                   an ICE restart (new "cred" and "candidate" lines follow)
//   relays ID                    prints "relays ID ADDRESS channels=N refreshes=N ..." for each allocation
//   close ID
//   advance SECONDS              moves the manual clock ("ok advance" once its timers fired)
//   stats                        prints "stats KEY=VALUE ..." of the shared socket
//   quit
//
//   events: "state ID STATE", "selected ID LOCAL REMOTE", "data ID HEX",
//   "server-error ID URL MESSAGE" (a STUN or TURN server that failed),
//   "error ID MESSAGE" (a command that failed), "ok ID" (after each command
//   that names an agent, once it ran).
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "common/actor.hpp"
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "webrtclib/transport/agent_driver.hpp"

namespace e2e_tools::ice_peer {

namespace {

using namespace webrtclib;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Label(const ice::Candidate& c) {
  return common::Sprintf("%s/%s/%s", ice::String(c.Type), String(c.Transport), c.Addr.String());
}

struct Agent {
  Agent(common::Runtime& runtime, transport::AgentDriver::Settings s)
      : owner(runtime), driver(owner.GetStrand(), std::move(s)) {}
  common::Actor owner;
  transport::AgentDriver driver;
};

}  // namespace

std::optional<Address> ParseHostPort(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return Address::Parse(text.substr(0, colon), static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
}

int Main(int argc, char** argv) {
  common::Runtime runtime(2);
  transport::SystemNet net;
  common::Actor mux_owner(runtime);
  std::unique_ptr<transport::UDPMux> mux;
  std::unique_ptr<transport::TCPMux> tcp_mux;
  std::unique_ptr<common::ManualClock> manual;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--manual-clock") {
      manual = std::make_unique<common::ManualClock>();
      continue;
    }
    if ((flag != "--mux" && flag != "--tcp-mux") || i + 1 >= argc) {
      std::fprintf(stderr, "ice_peer: unknown argument %s\n", flag.c_str());
      return 2;
    }
    const std::string text = argv[++i];
    auto addr = ParseHostPort(text);
    if (!addr) {
      std::fprintf(stderr, "ice_peer: bad address %s\n", text.c_str());
      return 2;
    }
    if (flag == "--mux") {
      auto m = transport::UDPMux::Listen(mux_owner.GetStrand(), net, *addr);
      if (!m) {
        std::fprintf(stderr, "ice_peer: %s\n", std::string(m.error().Message()).c_str());
        return 1;
      }
      mux = std::move(*m);
      Print(common::Sprintf("mux %d", mux->LocalAddress().Port));
    } else {
      auto m = transport::TCPMux::Listen(mux_owner.GetStrand(), *addr, {});
      if (!m) {
        std::fprintf(stderr, "ice_peer: %s\n", std::string(m.error().Message()).c_str());
        return 1;
      }
      tcp_mux = std::move(*m);
      Print(common::Sprintf("tcpmux %d", tcp_mux->LocalAddress().Port));
    }
  }
  common::Clock& clock = manual ? static_cast<common::Clock&>(*manual) : common::SteadyClock();
  std::vector<transport::ICEServer> servers;
  auto policy = transport::TransportPolicy::All;
  std::string ca_file;

  std::map<std::string, std::unique_ptr<Agent>> agents;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op, id;
    in >> op >> id;
    if (op == "quit") break;
    if (op == "stats") {
      const auto s = mux ? mux->Stats() : transport::MuxStats{};
      Print(common::Sprintf(
          "stats received=%d delivered=%d unknown_sender=%d malformed=%d unknown_ufrag=%d "
          "bad_integrity=%d refused=%d",
          s.Received, s.Delivered, s.UnknownSender, s.Malformed, s.UnknownUfrag, s.BadIntegrity, s.Refused));
      continue;
    }
    if (op == "ice-server" && id == "clear") {
      servers.clear();
      continue;
    }
    if (op == "ice-server") {
      transport::ICEServer server;
      server.URLs = {id};
      in >> server.Username >> server.Credential;
      servers.push_back(server);
      continue;
    }
    if (op == "policy") {
      policy = id == "relay" ? transport::TransportPolicy::Relay : transport::TransportPolicy::All;
      continue;
    }
    if (op == "ca") {
      ca_file = id;
      continue;
    }
    if (op == "advance") {
      if (manual) manual->Advance(std::chrono::milliseconds(static_cast<int64_t>(std::stod(id) * 1000)));
      Print(manual ? "ok advance" : "error advance without --manual-clock");
      continue;
    }
    if (op == "new") {
      std::string role, mode, echo;
      in >> role >> mode >> echo;
      transport::AgentDriver::Settings s;
      s.Role = role == "controlling" ? ice::Role::Controlling : ice::Role::Controlled;
      s.Net = &net;
      s.Mux = mode == "mux" ? mux.get() : nullptr;
      s.TCP = mode == "mux" ? tcp_mux.get() : nullptr;
      s.Servers = servers;
      s.Policy = policy;
      s.TLSCAFile = ca_file;
      s.Clock = &clock;
      auto a = std::make_unique<Agent>(runtime, s);
      auto* driver = &a->driver;
      a->driver.OnLocalCandidate = [id](const ice::Candidate& c) { Print("candidate " + id + " " + c.Marshal()); };
      a->driver.OnGatheringComplete = [id] { Print("gathered " + id); };
      a->driver.OnServerError = [id](const std::string& url, const common::Error& e) {
        Print("server-error " + id + " " + url + " " + std::string(e.Message()));
      };
      a->driver.OnStateChange = [id](ice::ConnectionState st) {
        Print("state " + id + " " + std::string(ice::String(st)));
      };
      a->driver.OnSelectedPair = [id](const ice::event::SelectedPair& p) {
        Print("selected " + id + " " + Label(p.Local) + " " + Label(p.Remote));
      };
      const bool echoing = echo == "echo";
      a->driver.OnData = [id, driver, echoing](common::ByteView d) {
        Print("data " + id + " " + common::HexEncode(d));
        if (echoing) driver->Send({&d, 1});
      };
      auto st = a->owner.CallBlocking([&] {
        auto started = a->driver.Start();
        if (started) {
          const auto& c = a->driver.LocalCredentials();
          Print("cred " + id + " " + c.Ufrag + " " + c.Pwd);
        }
        return started;
      });
      if (!st) {
        Print("error " + id + " " + std::string(st.error().Message()));
        continue;
      }
      agents[id] = std::move(a);
      Print("ok " + id);
      continue;
    }
    auto it = agents.find(id);
    if (it == agents.end()) {
      Print("error " + id + " no such agent");
      continue;
    }
    Agent& a = *it->second;
    std::string rest;
    std::getline(in >> std::ws, rest);
    common::Status st;
    if (op == "remote") {
      std::istringstream r(rest);
      ice::Credentials c;
      r >> c.Ufrag >> c.Pwd;
      // A peer's restart restarts this side too: its new credentials follow.
      st = a.owner.CallBlocking([&]() -> common::Status {
        const auto before = a.driver.LocalCredentials();
        auto set = a.driver.SetRemoteCredentials(c);
        const auto& now = a.driver.LocalCredentials();
        if (now != before) Print("cred " + id + " " + now.Ufrag + " " + now.Pwd);
        return set;
      });
    } else if (op == "candidate") {
      auto c = ice::ParseCandidate(rest);
      if (!c) {
        st = common::Fail(c.error());
      } else {
        st = a.owner.CallBlocking([&] { return a.driver.AddRemoteCandidate(*c); });
      }
    } else if (op == "end") {
      st = a.owner.CallBlocking([&] { a.driver.EndOfRemoteCandidates(); });
    } else if (op == "restart") {
      st = a.owner.CallBlocking([&] {
        a.driver.Restart();
        const auto& c = a.driver.LocalCredentials();
        Print("cred " + id + " " + c.Ufrag + " " + c.Pwd);
      });
    } else if (op == "send") {
      auto bytes = common::HexDecode(rest);
      if (!bytes) {
        st = common::Fail(bytes.error());
      } else {
        const common::ByteView d(*bytes);
        if (!a.driver.Send({&d, 1})) st = common::Fail("no selected pair");
      }
    } else if (op == "relays") {
      auto relays = a.owner.CallBlocking([&] { return a.driver.Relays(); });
      if (relays) {
        for (const auto& [addr, r] : *relays) {
          Print(common::Sprintf(
              "relays %s %s channels=%d refreshes=%d permission_refreshes=%d channel_refreshes=%d malformed=%d "
              "bad_integrity=%d unknown_peer=%d",
              id, addr.String(), r.Channels, r.Refreshes, r.PermissionRefreshes, r.ChannelRefreshes, r.Malformed,
              r.BadIntegrity, r.UnknownPeer));
        }
      }
    } else if (op == "close") {
      a.driver.Close();
      a.owner.Close();
      agents.erase(it);
    } else {
      st = common::Fail("unknown command " + op);
    }
    Print(st ? "ok " + id : "error " + id + " " + std::string(st.error().Message()));
  }
  for (auto& [id, a] : agents) {
    a->driver.Close();
    a->owner.Close();
  }
  agents.clear();
  if (mux) mux->Close();
  if (tcp_mux) tcp_mux->Close();
  mux_owner.Close();
  runtime.Stop();
  return 0;
}

}  // namespace e2e_tools::ice_peer
