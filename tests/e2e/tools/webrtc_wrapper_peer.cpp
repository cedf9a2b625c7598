// The system's WebRTC peer connection (internal/protocols/webrtc) driven
// line by line, for tests against browsers.
//
//   webrtc_wrapper_peer [--publish] [--muxes | --tcp-mux]
//     Starts a connection on the machine's interfaces (UDP on ports of its
//     own): reading, or with --publish sending a VP8 and an Opus track fed
//     with the RTP packets that arrive on two UDP ports of 127.0.0.1 (an
//     ffmpeg's), and a "KLV" data channel. With --muxes it uses a shared UDP socket and a shared TCP
//     listener instead, announces no interface address and 127.0.0.1 as an
//     additional host, and prints "muxes UDPPORT TCPPORT"; --tcp-mux does
//     the same with the TCP listener alone ("muxes 0 TCPPORT"). Prints "ready"
//     (with --publish: "ready VIDEOPORT AUDIOPORT") and every local
//     candidate as "candidate MID TEXT", then reads commands, one per line:
//
//   answer HEX        the peer's offer; prints "answer HEX" (a full answer)
//   offer [restart]   prints "offer HEX" (a partial offer; an ICE restart)
//   set-answer HEX    the peer's answer; prints "ok set-answer"
//   wait              prints "connected" once connected
//   send TEXT         a message on the KLV data channel (publishing)
//   candidate TEXT    a candidate of the peer ("candidate:...")
//   read N            waits for the connection and the tracks, prints
//                     "tracks MIME[#RID]..." (in order), starts reading, and once
//                     every track handed on N packets and the connection
//                     sent its first RTCP report (packets held back until
//                     reading started come at once, before any report was
//                     due) prints "packets N..." ("!" after a count whose
//                     numbers were not consecutive) and "stats
//                     bytes_received=N bytes_sent=N rtp_received=N
//                     rtp_lost=N rtcp_received=N rtcp_sent=N" and "local
//                     LABEL"
//   quit
//
//   "error COMMAND MESSAGE" reports a command that failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/actor.hpp"
#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "tests/e2e/tools/webrtc_tool.hpp"
#include "webrtclib/transport/tcp_mux.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace e2e_tools::webrtc_wrapper_peer {

namespace {

using namespace velm::protocols::webrtc;
using namespace e2e::webrtc_tool;

// What one track handed on.
struct Counter {
  std::mutex mutex;
  uint64_t packets = 0;
  int32_t last = -1;
  bool consecutive = true;
};

// Feeds a track with the RTP packets that arrive on `fd` until `stop`.
void Feed(int fd, OutboundTrack& track, const std::atomic<bool>& stop) {
  std::vector<uint8_t> buf(2048);
  while (!stop) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    rivelka::rtp::Packet pkt;
    if (!pkt.Unmarshal(common::ByteView(buf.data(), static_cast<size_t>(n)))) continue;
    (void)track.WriteRTPWithNTP(pkt, std::chrono::system_clock::now());
  }
}

}  // namespace

int Main(int argc, char** argv) {
  bool publish = false;
  bool muxes = false;
  bool tcp_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    publish = publish || flag == "--publish";
    muxes = muxes || flag == "--muxes" || flag == "--tcp-mux";
    tcp_only = tcp_only || flag == "--tcp-mux";
  }
  common::Runtime runtime(2);
  Net net;
  StderrLog log;
  PeerConnection pc;
  pc.Runtime = &runtime;
  pc.Net = &net;
  pc.Log = &log;
  pc.LocalRandomUDP = true;
  pc.IPsFromInterfaces = true;
  pc.Publish = publish;
  common::Actor owner(runtime);
  std::unique_ptr<webrtclib::transport::UDPMux> udp_mux;
  std::unique_ptr<webrtclib::transport::TCPMux> tcp_mux;
  TCPMuxWrapper tcp_wrapper;
  if (muxes) {
    auto u = webrtclib::transport::UDPMux::Listen(owner.GetStrand(), net, *webrtclib::Address::Parse("127.0.0.1", 0));
    auto t = webrtclib::transport::TCPMux::Listen(owner.GetStrand(), *webrtclib::Address::Parse("127.0.0.1", 0), {});
    if (!u || !t) {
      Print("error start cannot open the muxes");
      return 1;
    }
    if (!tcp_only) udp_mux = std::move(*u);
    tcp_mux = std::move(*t);
    tcp_wrapper = {tcp_mux.get(), tcp_mux->LocalAddress().Port};
    pc.ICEUDPMux = udp_mux.get();
    pc.ICETCPMux = &tcp_wrapper;
    pc.LocalRandomUDP = false;
    pc.IPsFromInterfaces = false;
    pc.AdditionalHosts = {"127.0.0.1"};
    Print("muxes " + std::to_string(udp_mux ? udp_mux->LocalAddress().Port : 0) + " " +
          std::to_string(tcp_mux->LocalAddress().Port));
  }
  if (publish) {
    auto video = std::make_shared<OutboundTrack>();
    video->Caps = {"video/VP8", 90000, 0, "", {}};
    auto audio = std::make_shared<OutboundTrack>();
    audio->Caps = {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
    pc.OutboundTracks = {video, audio};
    auto klv = std::make_shared<OutboundDataChannel>();
    klv->Label = "KLV";
    pc.OutboundDataChannels = {klv};
  }
  if (auto st = pc.Start(); !st) {
    Print("error start " + st.error().String());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  std::vector<int> fds;
  if (publish) {
    uint16_t vport = 0;
    uint16_t aport = 0;
    fds = {BindInput(&vport), BindInput(&aport)};
    if (fds[0] < 0 || fds[1] < 0) {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      Print("error start cannot bind the RTP inputs");
      return 1;
    }
    for (size_t i = 0; i < 2; ++i) {
      feeders.emplace_back([&, i] { Feed(fds[i], *pc.OutboundTracks[i], stop); });
    }
    Print("ready " + std::to_string(vport) + " " + std::to_string(aport));
  } else {
    Print("ready");
  }
  // The local candidates, as the connection hands them over.
  std::thread trickle([&] { PrintLocalCandidates(runtime, pc); });
  std::vector<std::unique_ptr<Counter>> counters;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "answer") {
      std::string hex;
      in >> hex;
      Answer(runtime, pc, hex);
    } else if (cmd == "offer") {
      std::string arg;
      in >> arg;
      auto offer = common::RunBlocking(runtime, pc.CreatePartialOffer(arg == "restart"));
      if (!offer) {
        Print("error offer " + offer.error().String());
        continue;
      }
      Print("offer " + common::HexEncode(common::AsBytes(offer->SDP)));
    } else if (cmd == "set-answer") {
      std::string hex;
      in >> hex;
      auto text = common::HexDecode(hex);
      if (!text) {
        Print("error set-answer bad hex");
        continue;
      }
      if (auto st = common::RunBlocking(runtime, pc.SetAnswer({"answer", std::string(text->begin(), text->end())}));
          !st) {
        Print("error set-answer " + st.error().String());
        continue;
      }
      Print("ok set-answer");
    } else if (cmd == "wait") {
      if (auto st = common::RunBlocking(runtime, pc.WaitUntilConnected(std::chrono::seconds(30))); !st) {
        Print("error wait " + st.error().String());
        continue;
      }
      Print("connected");
    } else if (cmd == "send") {
      if (pc.OutboundDataChannels.empty()) {
        Print("error send no data channel");
        continue;
      }
      pc.OutboundDataChannels[0]->Write(common::AsBytes(line.substr(cmd.size() + 1)));
    } else if (cmd == "candidate") {
      AddCandidate(runtime, pc, line.substr(cmd.size() + 1));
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
        tracks += " " + t->Codec().MimeType + (t->rid().empty() ? "" : "#" + t->rid());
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
      // Until every track handed on `want` packets and a receiver report
      // went out (the browser sends continuously, and the tracks report
      // every second while packets come), for at most a minute.
      for (int i = 0; i < 600; ++i) {
        bool all = true;
        for (auto& c : counters) {
          std::lock_guard lock(c->mutex);
          all = all && c->packets >= want;
        }
        if (all && common::RunBlocking(runtime, pc.Stats()).RTCPPacketsSent > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // paces the polls of a peer that streams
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
  stop = true;
  for (auto& t : feeders) t.join();
  for (int fd : fds) ::close(fd);
  pc.Close();
  trickle.join();
  udp_mux.reset();
  tcp_mux.reset();
  owner.Close();
  Print("closed");
  return 0;
}

}  // namespace e2e_tools::webrtc_wrapper_peer
