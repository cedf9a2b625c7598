// A path's stream, written as an RTSP publisher writes it, served to a WebRTC
// peer through FromStream and the system's publishing peer connection.
//
//   webrtc_from_stream
//     Binds two UDP inputs on 127.0.0.1 and prints "inputs PORT PORT";
//     opens a shared UDP socket on 127.0.0.1 for ICE. Then reads commands,
//     one per line:
//
//   sdp HEX        the RTP sender's description (one format per media,
//                  in the order of the inputs): the stream is made of it,
//                  FromStream fills the connection, which starts; prints
//                  "tracks MIME/CLOCK/CHANNELS/FMTP..." and every local candidate as
//                  "candidate MID TEXT"; from then on every packet that
//                  arrives on input i is written as a unit of media i (PTS
//                  from the RTP timestamps)
//   answer HEX     the peer's offer; prints "answer HEX" (a full answer);
//                  once connected the reader is added to the stream and
//                  "connected" printed
//   candidate TEXT a candidate of the peer
//   timestamps     prints "timestamps I TS,TS,..." per media: the RTP
//                  timestamps of the units written
//   quit           prints the reader's end, if any, as "reader-error TEXT", then "closed"
//
//   "error COMMAND MESSAGE" reports a command that failed; log lines go to
//   standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "internal/protocols/webrtc/from_stream.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/sdp/session_description.hpp"
#include "tests/e2e/tools/rtp_tool.hpp"
#include "tests/e2e/tools/webrtc_tool.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace e2e_tools::webrtc_from_stream {

namespace {

using namespace velm::protocols::webrtc;
using namespace e2e::webrtc_tool;

// Writes what arrives on the inputs into the stream, as an RTSP publisher
// does: one packet per unit, PTS from the RTP timestamps.
class Feeder {
 public:
  Feeder(const int* fds, velm::stream::Stream& s, velm::stream::SubStream& sub) : s_(s), sub_(sub) {
    fds_[0] = fds[0];
    fds_[1] = fds[1];
    thread_ = std::thread([this] { Run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }

  std::string Timestamps(size_t m) {
    std::lock_guard lock(mutex_);
    std::string out;
    for (uint32_t ts : timestamps_[m]) out += (out.empty() ? "" : ",") + std::to_string(ts);
    return out;
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    std::optional<uint32_t> last_ts[2];
    int64_t pts[2] = {0, 0};
    while (!stop_) {
      pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      for (size_t m = 0; m < 2 && m < s_.OrigDesc->Medias.size(); ++m) {
        if ((fds[m].revents & POLLIN) == 0) continue;
        const ssize_t n = recv(fds_[m], buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        rivelka::rtp::Packet pkt;
        if (!pkt.Unmarshal(common::SharedBytes::Copy(common::ByteView(buf.data(), static_cast<size_t>(n))))) continue;
        if (last_ts[m]) pts[m] += static_cast<int32_t>(pkt.Timestamp - *last_ts[m]);
        last_ts[m] = pkt.Timestamp;
        {
          std::lock_guard lock(mutex_);
          if (timestamps_[m].empty() || timestamps_[m].back() != pkt.Timestamp) timestamps_[m].push_back(pkt.Timestamp);
        }
        velm::unit::Unit u;
        u.PTS = pts[m];
        u.RTPPackets.push_back(std::move(pkt));
        const auto& media = s_.OrigDesc->Medias[m];
        sub_.WriteUnit(*media, *media->Formats[0], std::move(u));
      }
    }
  }

  int fds_[2];
  velm::stream::Stream& s_;
  velm::stream::SubStream& sub_;
  std::mutex mutex_;
  std::vector<uint32_t> timestamps_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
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
  pc.Publish = true;
  common::Actor owner(runtime);
  auto mux = UseLoopbackUDPMux(owner, net, pc);
  if (!mux) {
    Print("error start cannot open the UDP socket");
    return 1;
  }
  uint16_t ports[2] = {0, 0};
  const int inputs[2] = {BindInput(&ports[0]), BindInput(&ports[1])};
  if (inputs[0] < 0 || inputs[1] < 0) {
    Print("error start cannot bind the RTP inputs");
    return 1;
  }
  Print("inputs " + std::to_string(ports[0]) + " " + std::to_string(ports[1]));

  velm::stream::Stream s;
  velm::stream::SubStream sub;
  velm::stream::Reader reader;
  reader.Parent = &log;
  std::unique_ptr<Feeder> feeder;
  bool started = false;
  bool reading = false;
  std::thread trickle;
  std::thread connect;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "sdp") {
      std::string hex;
      in >> hex;
      auto text = common::HexDecode(hex);
      rivelka::sdp::SessionDescription sd;
      auto desc = std::make_shared<rivelka::description::Session>();
      if (!text || !sd.Unmarshal(common::ByteView(*text)) || !desc->Unmarshal(sd)) {
        Print("error sdp bad description");
        continue;
      }
      s.OrigDesc = desc;
      s.WriteQueueSize = 512;
      s.RTPMaxPayloadSize = 1460;
      s.ReplaceNTP = true;
      s.Parent = &log;
      s.Runtime = &runtime;
      if (auto st = s.Initialize(); !st) {
        Print("error sdp " + st.error().String());
        continue;
      }
      sub.Stream = &s;
      sub.UseRTPPackets = true;
      if (auto st = sub.Initialize(); !st) {
        Print("error sdp " + st.error().String());
        continue;
      }
      if (auto st = FromStream(*desc, reader, pc); !st) {
        Print("error sdp " + st.error().String());
        continue;
      }
      if (auto st = pc.Start(); !st) {
        Print("error sdp " + st.error().String());
        continue;
      }
      started = true;
      std::string tracks = "tracks";
      for (const auto& t : pc.OutboundTracks) {
        tracks += " " + t->Caps.MimeType + "/" + std::to_string(t->Caps.ClockRate) + "/" +
                  std::to_string(t->Caps.Channels) + "/" + t->Caps.SDPFmtpLine;
      }
      Print(tracks);
      trickle = std::thread([&] { PrintLocalCandidates(runtime, pc); });
      feeder = std::make_unique<Feeder>(inputs, s, sub);
    } else if (cmd == "answer") {
      std::string hex;
      in >> hex;
      if (!started) {
        Print("error answer no stream");
        continue;
      }
      if (!Answer(runtime, pc, hex)) continue;
      connect = std::thread([&] {
        if (auto st = common::RunBlocking(runtime, pc.WaitUntilConnected(std::chrono::seconds(30))); !st) {
          Print("error connect " + st.error().String());
          return;
        }
        if (auto st = s.AddReader(reader); !st) {
          Print("error connect " + st.error().String());
          return;
        }
        reading = true;
        Print("connected");
      });
    } else if (cmd == "candidate") {
      AddCandidate(runtime, pc, line.substr(cmd.size() + 1));
    } else if (cmd == "timestamps") {
      for (size_t m = 0; feeder && m < s.OrigDesc->Medias.size() && m < 2; ++m) {
        Print("timestamps " + std::to_string(m) + " " + feeder->Timestamps(m));
      }
    } else if (cmd == "quit") {
      break;
    }
  }
  if (connect.joinable()) connect.join();
  feeder.reset();
  if (reading) {
    if (reader.Ended()) Print("reader-error " + reader.ErrorBlocking().String());
    s.RemoveReader(reader);
  }
  if (started) {
    pc.Close();
    trickle.join();
  }
  if (s.OrigDesc) s.Close();
  for (int fd : inputs) ::close(fd);
  mux.reset();
  owner.Close();
  Print("closed");
  return 0;
}

}  // namespace e2e_tools::webrtc_from_stream
