// One peer connection of the WebRTC stack driven line by line, for tests
// against other WebRTC implementations (GStreamer's webrtcbin, Chromium).
//
//   webrtc_peer [--publish] [--tcp-mux ADDRESS]
//     With --publish the connection sends a VP8 and an Opus track (offers
//     and answers say so; no media flows), else it receives every codec the
//     server takes in. With --tcp-mux it opens the shared TCP listener at
//     ADDRESS ("127.0.0.1:0"), prints "tcpmux PORT" and gathers passive TCP
//     candidates on it. Host candidates are on 127.0.0.1. Then reads commands, one per line, and prints what
//     happens, one event per line (descriptions as hexadecimal text):
//
//   offer [restart]         prints "offer HEX" (an ICE restart with "restart")
//   answer HEX              the peer's offer; prints "answer HEX"
//   set-answer HEX          the peer's answer; prints "ok set-answer"
//   candidate TEXT          a candidate of the peer ("candidate:..."); empty: the end
//   open LABEL ordered|unordered   a data channel; prints "opened ID"
//   send ID TEXT            a text message on a channel
//   stats                   prints "stats received=N sent=N unknown_sender=N unknown_ufrag=N
//                           bad_integrity=N selected=LOCAL-REMOTE"
//   close                   graceful close; prints "closed"
//   quit
//
//   events: "candidate MLINE MID TEXT", "gathered", "state STATE",
//   "channel ID LABEL" (opened by the peer, or ours acknowledged),
//   "message ID TEXT", "error COMMAND MESSAGE" (a command that failed).
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "common/actor.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "webrtclib/dtls/test_certificate.hpp"
#include "webrtclib/peer/peer_connection_driver.hpp"

namespace e2e_tools::webrtc_peer {

namespace {

using namespace webrtclib;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hex(const std::string& text) { return common::HexEncode(common::AsBytes(text)); }

}  // namespace

int Main(int argc, char** argv) {
  common::Runtime runtime(2);
  transport::SystemNet net;
  common::Actor owner(runtime);
  std::unique_ptr<transport::TCPMux> tcp_mux;
  bool publish = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--publish") {
      publish = true;
    } else if (flag == "--tcp-mux" && i + 1 < argc) {
      const std::string text = argv[++i];
      const auto colon = text.rfind(':');
      auto addr = Address::Parse(text.substr(0, colon), static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
      if (!addr) return 2;
      auto m = transport::TCPMux::Listen(owner.GetStrand(), *addr, {});
      if (!m) {
        std::fprintf(stderr, "webrtc_peer: %s\n", std::string(m.error().Message()).c_str());
        return 1;
      }
      tcp_mux = std::move(*m);
      Print("tcpmux " + std::to_string(tcp_mux->LocalAddress().Port));
    } else {
      std::fprintf(stderr, "webrtc_peer: unknown argument %s\n", flag.c_str());
      return 2;
    }
  }

  const jsep::CodecRegistry incoming = jsep::IncomingCodecs();
  jsep::CodecRegistry outgoing;
  (void)outgoing.RegisterCodec(jsep::MediaKind::Video, {"video/VP8", 90000, 0, "", 96});
  (void)outgoing.RegisterCodec(jsep::MediaKind::Audio, {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", 111});
  jsep::RegisterDefaultFeedbackAndExtensions(outgoing);

  auto pem = dtls::testing::MakePEM();
  auto cert = dtls::Certificate::FromPEM(pem.Cert, pem.Key);
  if (!cert) return 1;
  peer::PeerConnection::Settings s;
  s.Certificate = *cert;
  s.ICE.Net = &net;
  s.ICE.TCP = tcp_mux.get();
  s.ICE.HostAddresses = {*Address::Parse("127.0.0.1", 0)};
  s.Codecs = publish ? &outgoing : &incoming;
  s.Publish = publish;
  if (publish) {
    s.Tracks = {{jsep::MediaKind::Video, "velm", "video", 0x1111, 0, "velm"},
                {jsep::MediaKind::Audio, "velm", "audio", 0x2222, 0, "velm"}};
  }
  peer::PeerConnection pc(owner.GetStrand(), std::move(s));
  pc.OnLocalCandidate = [](const peer::CandidateInit& c) {
    Print("candidate " + std::to_string(c.SDPMLineIndex) + " " + c.SDPMid + " " + c.Candidate);
  };
  pc.OnGatheringComplete = [] { Print("gathered"); };
  pc.OnStateChange = [](peer::State st) { Print("state " + std::string(peer::String(st))); };
  pc.OnDataChannel = [](const sctp::Channel& c) { Print("channel " + std::to_string(c.ID) + " " + c.Options.Label); };
  pc.OnMessage = [](sctp::Message m) {
    Print("message " + std::to_string(m.Channel) + " " + std::string(common::AsString(m.Data)));
  };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (op == "quit") break;
    auto fail = [&](const common::Error& e) { Print("error " + op + " " + std::string(e.Message())); };
    auto text = [&]() -> std::string {
      auto b = common::HexDecode(rest);
      return b ? std::string(common::AsString(*b)) : std::string();
    };
    if (op == "offer") {
      auto r = owner.CallBlocking([&] { return pc.CreateOffer(rest == "restart"); });
      r ? Print("offer " + Hex(*r)) : fail(r.error());
    } else if (op == "answer") {
      const std::string offer = text();
      auto r = owner.CallBlocking([&] { return pc.CreateAnswer(offer); });
      r ? Print("answer " + Hex(*r)) : fail(r.error());
    } else if (op == "set-answer") {
      const std::string answer = text();
      auto r = owner.CallBlocking([&] { return pc.SetAnswer(answer); });
      r ? Print("ok set-answer") : fail(r.error());
    } else if (op == "candidate") {
      auto r = owner.CallBlocking([&] { return pc.AddRemoteCandidate(rest); });
      if (!r) fail(r.error());
    } else if (op == "open") {
      std::istringstream words(rest);
      std::string label, order;
      words >> label >> order;
      sctp::ChannelOptions options;
      options.Label = label;
      options.Ordered = order != "unordered";
      auto r = owner.CallBlocking([&] { return pc.OpenDataChannel(options); });
      r ? Print("opened " + std::to_string(*r)) : fail(r.error());
    } else if (op == "send") {
      std::istringstream words(rest);
      int id = 0;
      words >> id;
      std::string message;
      std::getline(words >> std::ws, message);
      auto r = owner.CallBlocking(
          [&] { return pc.Send(static_cast<uint16_t>(id), common::AsBytes(message), /*binary=*/false); });
      if (!r) fail(r.error());
    } else if (op == "stats") {
      auto r = owner.CallBlocking([&] {
        const auto st = pc.GetStats();
        const auto ice = pc.ICEStats();
        const auto pair = pc.SelectedPair();
        return "stats received=" + std::to_string(st.BytesReceived) + " sent=" + std::to_string(st.BytesSent) +
               " unknown_sender=" + std::to_string(ice.UnknownSender) +
               " unknown_ufrag=" + std::to_string(ice.UnknownUfrag) +
               " bad_integrity=" + std::to_string(ice.BadIntegrity) + " selected=" +
               (pair ? pair->Local.Addr.String() + "-" + pair->Remote.Addr.String() : std::string("none"));
      });
      if (r) Print(*r);
    } else if (op == "close") {
      pc.Close();
      Print("closed");
    } else {
      Print("error " + op + " unknown command");
    }
  }
  pc.Close();
  if (tcp_mux) tcp_mux->Close();
  owner.Close();
  return 0;
}

}  // namespace e2e_tools::webrtc_peer
