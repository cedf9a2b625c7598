// The system's WebRTC peer connection (internal/protocols/webrtc), reading,
// driven line by line, for tests against browsers.
//
//   webrtc_wrapper_peer
//     Starts a reading connection on the machine's interfaces (UDP on ports
//     of its own), prints "ready", then reads commands, one per line:
//
//   answer HEX        the peer's offer; prints "answer HEX" (a full answer)
//   candidate TEXT    a candidate of the peer ("candidate:...")
//   read N            waits for the connection and the tracks, prints
//                     "tracks MIME..." (in order), starts reading, and once
//                     every track handed on N packets with consecutive
//                     numbers prints "packets N..." and "stats
//                     bytes_received=N bytes_sent=N rtp_received=N
//                     rtp_lost=N rtcp_received=N rtcp_sent=N" and "local
//                     LABEL"
//   quit
//
//   "error COMMAND MESSAGE" reports a command that failed.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"

namespace e2e_tools::webrtc_wrapper_peer {

namespace {

using namespace velm::protocols::webrtc;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class StderrLog final : public velm::logger::Writer {
 public:
  bool Enabled(velm::logger::Level) const override { return true; }
  void LogText(velm::logger::Level level, std::string_view text) override {
    std::lock_guard lock(out_mutex);
    std::fprintf(stderr, "%s %.*s\n", std::string(velm::logger::String(level)).c_str(), static_cast<int>(text.size()),
                 text.data());
  }
};

// What one track handed on.
struct Counter {
  std::mutex mutex;
  uint64_t packets = 0;
  int32_t last = -1;
  bool consecutive = true;
};

}  // namespace

int Main(int, char**) {
  common::Runtime runtime(2);
  Net net;
  StderrLog log;
  PeerConnection pc;
  pc.Runtime = &runtime;
  pc.Net = &net;
  pc.Log = &log;
  pc.LocalRandomUDP = true;
  pc.IPsFromInterfaces = true;
  if (auto st = pc.Start(); !st) {
    Print("error start " + st.error().String());
    return 1;
  }
  Print("ready");
  std::vector<std::unique_ptr<Counter>> counters;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "answer") {
      std::string hex;
      in >> hex;
      auto text = common::HexDecode(hex);
      if (!text) {
        Print("error answer bad hex");
        continue;
      }
      SessionDescription offer{"offer", std::string(text->begin(), text->end())};
      auto answer = common::RunBlocking(runtime, pc.CreateFullAnswer(offer, false));
      if (!answer) {
        Print("error answer " + answer.error().String());
        continue;
      }
      Print("answer " + common::HexEncode(common::AsBytes(answer->SDP)));
    } else if (cmd == "candidate") {
      std::string text = line.substr(cmd.size() + 1);
      if (auto st = common::RunBlocking(runtime, pc.AddRemoteCandidate({text, "0", 0, ""})); !st) {
        Print("error candidate " + st.error().String());
      }
    } else if (cmd == "read") {
      uint64_t want = 0;
      in >> want;
      if (auto st = common::RunBlocking(runtime, pc.WaitUntilConnected(std::chrono::seconds(30))); !st) {
        Print("error read " + st.error().String());
        continue;
      }
      if (auto st = common::RunBlocking(runtime, pc.GatherInboundTracks(std::chrono::seconds(30))); !st) {
        Print("error read " + st.error().String());
        continue;
      }
      std::string tracks = "tracks";
      for (const auto& t : pc.InboundTracks()) {
        tracks += " " + t->Codec().MimeType;
        auto& c = counters.emplace_back(std::make_unique<Counter>());
        t->OnPacketRTP = [c = c.get()](rivelka::rtp::Packet& p) {
          std::lock_guard lock(c->mutex);
          if (c->last >= 0 && p.SequenceNumber != static_cast<uint16_t>(c->last + 1)) c->consecutive = false;
          c->last = p.SequenceNumber;
          ++c->packets;
        };
      }
      Print(tracks);
      pc.StartReading();
      // Until every track handed on `want` packets (the browser sends
      // continuously), for at most a minute.
      for (int i = 0; i < 600; ++i) {
        bool all = true;
        for (auto& c : counters) {
          std::lock_guard lock(c->mutex);
          all = all && c->packets >= want;
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::string packets = "packets";
      for (auto& c : counters) {
        std::lock_guard lock(c->mutex);
        packets += " " + std::to_string(c->packets) + (c->consecutive ? "" : "!");
      }
      Print(packets);
      auto s = common::RunBlocking(runtime, pc.Stats());
      Print("stats bytes_received=" + std::to_string(s.BytesReceived) + " bytes_sent=" + std::to_string(s.BytesSent) +
            " rtp_received=" + std::to_string(s.RTPPacketsReceived) + " rtp_lost=" + std::to_string(s.RTPPacketsLost) +
            " rtcp_received=" + std::to_string(s.RTCPPacketsReceived) +
            " rtcp_sent=" + std::to_string(s.RTCPPacketsSent));
      Print("local " + common::RunBlocking(runtime, pc.LocalCandidate()));
    } else if (cmd == "quit") {
      break;
    }
  }
  pc.Close();
  Print("closed");
  return 0;
}

}  // namespace e2e_tools::webrtc_wrapper_peer
