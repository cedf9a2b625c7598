// One peer connection of the WebRTC stack driven line by line, for tests
// against other WebRTC implementations (GStreamer's webrtcbin, Chromium).
//
//   webrtc_peer [--publish] [--video H264|VP8] [--input] [--tcp-mux ADDRESS]
//               [--drop-incoming N] [--drop-outgoing N]
//     With --publish the connection sends a video track (VP8, or H.264 with
//     --video H264) and an Opus track, else it receives every codec the
//     server takes in. With --input the two tracks carry the RTP that
//     arrives on two UDP ports of 127.0.0.1 (ffmpeg's -f rtp), printed first
//     as "input video PORT" and "input audio PORT". With --tcp-mux it opens
//     the shared TCP listener at ADDRESS ("127.0.0.1:0"), prints "tcpmux
//     PORT" and gathers passive TCP candidates on it. --drop-incoming and
//     --drop-outgoing drop every Nth RTP datagram received or sent, as a
//     lossy link would. Host candidates are on 127.0.0.1. Then reads
//     commands, one per line, and prints what happens, one event per line
//     (descriptions as hexadecimal text):
//
//   offer [restart]         prints "offer HEX" (an ICE restart with "restart")
//   answer HEX              the peer's offer; prints "answer HEX"
//   set-answer HEX          the peer's answer; prints "ok set-answer"
//   candidate TEXT          a candidate of the peer ("candidate:..."); empty: the end
//   open LABEL ordered|unordered   a data channel; prints "opened ID"
//   send ID TEXT            a text message on a channel
//   stats                   prints "stats received=N sent=N unknown_sender=N unknown_ufrag=N
//                           bad_integrity=N selected=LOCAL-REMOTE" and the media counters
//                           (NAME=N ...), then "track-stats KIND packets=N missing=N [AT...]" per
//                           remote track (missing: sequence numbers never handed on, and
//                           where the first ten are after the first one handed on,
//                           the last 200 left out)
//   forward KIND PORT       the RTP of the remote track of KIND ("video", "audio")
//                           goes on to 127.0.0.1:PORT (for ffmpeg and an SDP)
//   pli                     a picture loss indication for every remote video track
//   drop-incoming N, drop-outgoing N   as the flags, from now on (0: none)
//   close                   graceful close; prints "closed"
//   quit
//
//   events: "candidate MLINE MID TEXT", "gathered", "state STATE",
//   "channel ID LABEL" (opened by the peer, or ours acknowledged),
//   "message ID TEXT", "error COMMAND MESSAGE" (a command that failed),
//   "track KIND MID RID SSRC PT ENCODING CLOCK CHANNELS FMTP-HEX" (a remote
//   track; RID "-" without simulcast), "rtcp TRACK pli" (the peer asked a
//   local track for a key frame).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket on 127.0.0.1 with a receive time-out, so that its reader can
// notice the end.
int BindInput(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = Loopback(0);
  socklen_t len = sizeof a;
  timeval tv{0, 200000};
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Every Nth RTP datagram (RTCP passes); none while N is 0.
std::function<bool(common::ByteView)> DropEvery(std::shared_ptr<std::atomic<int>> n) {
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  return [n, count](common::ByteView d) {
    const int every = n->load();
    const bool rtcp = d.size() > 1 && d[1] >= 192 && d[1] <= 223;
    return every > 0 && !rtcp && ++*count % static_cast<uint64_t>(every) == 0;
  };
}

// A remote track read on a thread of its own: its packets counted, and
// forwarded once a port is given.
struct TrackReader {
  peer::RemoteTrackEvent event;
  std::atomic<uint16_t> forward{0};
  std::mutex mutex;
  std::set<int64_t> seen;  // extended sequence numbers handed on
  int64_t last = -1;
  uint64_t packets = 0;
  std::thread thread;

  void Run() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    while (auto pkt = event.Track->ReadRTP()) {
      {
        std::lock_guard lock(mutex);
        ++packets;
        // The extended number nearest the last one.
        int64_t ext = pkt->SequenceNumber;
        if (last >= 0) {
          ext = last + static_cast<int16_t>(static_cast<uint16_t>(pkt->SequenceNumber - static_cast<uint16_t>(last)));
        }
        if (ext > last) last = ext;
        seen.insert(ext);
      }
      const uint16_t port = forward.load();
      if (port == 0 || fd < 0 || pkt->Payload.empty()) continue;  // padding stays here
      auto bytes = pkt->Marshal();
      if (!bytes) continue;
      auto to = Loopback(port);
      (void)::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (fd >= 0) ::close(fd);
  }

  std::string Stats() {
    std::lock_guard lock(mutex);
    uint64_t missing = 0;
    std::string which;
    if (!seen.empty()) {
      for (int64_t s = *seen.begin(); s < last - 200; ++s) {
        if (seen.contains(s)) continue;
        ++missing;
        if (missing <= 10) which += " " + std::to_string(s - *seen.begin());
      }
    }
    return "track-stats " + std::string(jsep::String(event.Kind)) + " packets=" + std::to_string(packets) +
           " missing=" + std::to_string(missing) + which;
  }
};

}  // namespace

int Main(int argc, char** argv) {
  common::Runtime runtime(2);
  transport::SystemNet net;
  common::Actor owner(runtime);
  std::unique_ptr<transport::TCPMux> tcp_mux;
  bool publish = false;
  bool input = false;
  std::string video = "VP8";
  auto drop_incoming = std::make_shared<std::atomic<int>>(0);
  auto drop_outgoing = std::make_shared<std::atomic<int>>(0);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--publish") {
      publish = true;
    } else if (flag == "--input") {
      input = true;
    } else if (flag == "--video" && i + 1 < argc) {
      video = argv[++i];
    } else if (flag == "--drop-incoming" && i + 1 < argc) {
      *drop_incoming = std::stoi(argv[++i]);
    } else if (flag == "--drop-outgoing" && i + 1 < argc) {
      *drop_outgoing = std::stoi(argv[++i]);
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
  if (video == "H264") {
    (void)outgoing.RegisterCodec(
        jsep::MediaKind::Video,
        {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 96});
  } else {
    (void)outgoing.RegisterCodec(jsep::MediaKind::Video, {"video/VP8", 90000, 0, "", 96});
  }
  (void)outgoing.RegisterCodec(jsep::MediaKind::Video, {"video/rtx", 90000, 0, "apt=96", 97});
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
  s.DropIncoming = DropEvery(drop_incoming);
  s.DropOutgoing = DropEvery(drop_outgoing);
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
  std::mutex readers_mutex;
  std::vector<std::unique_ptr<TrackReader>> readers;
  pc.OnTrack = [&](const peer::RemoteTrackEvent& e) {
    const auto& info = e.Track->Info();
    Print("track " + std::string(jsep::String(e.Kind)) + " " + info.Mid + " " + (info.Rid.empty() ? "-" : info.Rid) +
          " " + std::to_string(info.SSRC) + " " + std::to_string(info.PayloadType) + " " + std::string(e.Codec.Name()) +
          " " + std::to_string(e.Codec.ClockRate) + " " + std::to_string(e.Codec.Channels) + " " + Hex(e.Codec.Fmtp));
    auto r = std::make_unique<TrackReader>();
    r->event = e;
    r->thread = std::thread([p = r.get()] { p->Run(); });
    std::lock_guard lock(readers_mutex);
    readers.push_back(std::move(r));
  };
  pc.OnLocalTrackRTCP = [](size_t track, const rivelka::rtcp::Packet& p) {
    if (std::holds_alternative<rivelka::rtcp::PictureLossIndication>(p))
      Print("rtcp " + std::to_string(track) + " pli");
  };

  // ffmpeg's RTP, written to the local tracks as it comes.
  std::atomic<bool> stop{false};
  std::vector<std::thread> inputs;
  if (input) {
    for (size_t track = 0; track < 2; ++track) {
      uint16_t port = 0;
      const int fd = BindInput(&port);
      if (fd < 0) return 1;
      Print(std::string("input ") + (track == 0 ? "video " : "audio ") + std::to_string(port));
      inputs.emplace_back([&, fd, track] {
        std::vector<uint8_t> buf(2048);
        while (!stop.load()) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) continue;
          rivelka::rtp::Packet pkt;
          if (!pkt.Unmarshal(common::ByteView(buf.data(), static_cast<size_t>(n)))) continue;
          pc.WriteTrackRTP(track, std::span(&pkt, 1));
        }
        ::close(fd);
      });
    }
  }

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
               (pair ? pair->Local.Addr.String() + "-" + pair->Remote.Addr.String() : std::string("none")) +
               " rtcp_received=" + std::to_string(st.RTCPPacketsReceived) +
               " rtcp_sent=" + std::to_string(st.RTCPPacketsSent) +
               " dropped_incoming=" + std::to_string(st.DroppedIncoming) +
               " rtp_received=" + std::to_string(st.Receiver.RTPPackets) +
               " bad_srtp=" + std::to_string(st.Receiver.BadSRTP) + " bad_rtp=" + std::to_string(st.Receiver.BadRTP) +
               " unknown_ssrc=" + std::to_string(st.Receiver.UnknownSSRC) +
               " unknown_rtx=" + std::to_string(st.Receiver.UnknownRtx) +
               " bad_srtcp=" + std::to_string(st.Receiver.BadSRTCP) +
               " bad_rtcp=" + std::to_string(st.Receiver.BadRTCP) +
               " nacks_sent=" + std::to_string(st.Receiver.NacksSent) +
               " feedback_sent=" + std::to_string(st.Receiver.FeedbackSent) +
               " rtp_sent=" + std::to_string(st.Sender.RTPPackets) + " rtx_sent=" + std::to_string(st.Sender.RtxSent) +
               " resent=" + std::to_string(st.Sender.Resent) +
               " nack_missing=" + std::to_string(st.Sender.NackMissing) +
               " nack_dropped=" + std::to_string(st.Sender.NackDropped) +
               " not_ready=" + std::to_string(st.Sender.NotReady);
      });
      if (r) Print(*r);
      std::lock_guard lock(readers_mutex);
      for (auto& t : readers) Print(t->Stats());
    } else if (op == "forward") {
      std::istringstream words(rest);
      std::string kind;
      int port = 0;
      words >> kind >> port;
      std::lock_guard lock(readers_mutex);
      for (auto& r : readers) {
        if (jsep::String(r->event.Kind) == kind) r->forward = static_cast<uint16_t>(port);
      }
    } else if (op == "drop-incoming" || op == "drop-outgoing") {
      (op == "drop-incoming" ? drop_incoming : drop_outgoing)->store(std::atoi(rest.c_str()));
    } else if (op == "pli") {
      std::vector<rivelka::rtcp::Packet> plis;
      {
        std::lock_guard lock(readers_mutex);
        for (auto& r : readers) {
          if (r->event.Kind == jsep::MediaKind::Video) {
            plis.emplace_back(rivelka::rtcp::PictureLossIndication{0, r->event.Track->Info().SSRC});
          }
        }
      }
      if (!plis.empty() && !pc.WriteRTCP(std::span<const rivelka::rtcp::Packet>(plis))) {
        Print("error pli not sent");
      }
    } else if (op == "close") {
      pc.Close();
      Print("closed");
    } else {
      Print("error " + op + " unknown command");
    }
  }
  stop = true;
  for (auto& t : inputs) t.join();
  pc.Close();
  for (auto& r : readers) r->thread.join();
  if (tcp_mux) tcp_mux->Close();
  owner.Close();
  return 0;
}

}  // namespace e2e_tools::webrtc_peer
