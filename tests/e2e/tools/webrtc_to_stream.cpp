// What a WebRTC peer publishes, fed into a path's stream through ToStream,
// and the stream's RTP sent on to an RTP/SDP reader.
//
//   webrtc_to_stream [--absolute] OUT.sdp VPORT APORT
//     Starts a reading peer connection on a shared UDP socket of 127.0.0.1
//     (useAbsoluteTimestamp on with --absolute) and prints "ready"; then
//     reads commands, one per line:
//
//   answer HEX      the peer's offer; prints "answer HEX" (a full answer)
//   candidate TEXT  a candidate of the peer
//   read N          waits for the connection and its tracks, maps them with
//                   ToStream into a new stream (RTP packets in use, NTP
//                   replaced unless --absolute), writes OUT.sdp from the
//                   stream's outgoing description (media ports VPORT and
//                   APORT on 127.0.0.1), prints "tracks RTPMAP..." and
//                   starts reading: a reader of the stream sends every unit's
//                   RTP packets to VPORT or APORT. Once each media had N
//                   units prints "units N N", "pts-decreasing N N" (units
//                   whose PTS is lower than the one before), and "ntp
//                   FIRST_MS LAST_MS" (the absolute times of the first and last
//                   unit, in milliseconds since 1970) and "wall MS"
//   quit            prints "closed"
//
//   "error COMMAND MESSAGE" reports a command that failed; log lines go to
//   standard error.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "internal/conf/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/webrtc/to_stream.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "tests/e2e/tools/rtp_tool.hpp"
#include "tests/e2e/tools/webrtc_tool.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace e2e_tools::webrtc_to_stream {

namespace {

using namespace velm::protocols::webrtc;
using namespace e2e::webrtc_tool;

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What the reader of one media saw.
struct Seen {
  uint64_t units = 0;
  uint64_t decreasing = 0;
  std::optional<int64_t> last_pts;
};

}  // namespace

int Main(int argc, char** argv) {
  bool absolute = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--absolute") {
      absolute = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 3) e2e::Die("usage: webrtc_to_stream [--absolute] OUT.sdp VPORT APORT");
  const std::string sdp_path = args[0];
  const int ports[2] = {std::stoi(args[1]), std::stoi(args[2])};

  common::Runtime runtime(2);
  Net net;
  StderrLog log(true);
  PeerConnection pc;
  pc.Runtime = &runtime;
  pc.Net = &net;
  pc.Log = &log;
  common::Actor owner(runtime);
  auto mux = UseLoopbackUDPMux(owner, net, pc);
  if (!mux) e2e::Die("cannot open the UDP socket");
  if (auto st = pc.Start(); !st) e2e::Die(st.error().String());
  Print("ready");

  velm::conf::Path path_conf;
  path_conf.UseAbsoluteTimestamp = absolute;
  velm::stream::Stream s;
  auto sub = std::make_unique<velm::stream::SubStream>();
  velm::stream::SubStream* place = nullptr;
  velm::stream::Reader reader;
  reader.Parent = &log;
  bool reading = false;
  const int out = e2e::UDPSocket();
  std::mutex mutex;
  std::condition_variable changed;
  Seen seen[2];
  std::optional<std::chrono::system_clock::time_point> first_ntp;
  std::chrono::system_clock::time_point last_ntp{};

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "answer") {
      std::string hex;
      in >> hex;
      Answer(runtime, pc, hex);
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
      auto medias = ToStream(pc, path_conf, &place, log);
      if (!medias) {
        Print("error read " + medias.error().String());
        continue;
      }
      auto desc = std::make_shared<rivelka::description::Session>();
      desc->Medias = *medias;
      s.OrigDesc = desc;
      s.WriteQueueSize = 1024;
      s.RTPMaxPayloadSize = 1460;
      s.ReplaceNTP = !absolute;
      s.Parent = &log;
      s.Runtime = &runtime;
      if (auto st = s.Initialize(); !st) e2e::Die(st.error().String());
      sub->Stream = &s;
      sub->UseRTPPackets = true;
      if (auto st = sub->Initialize(); !st) e2e::Die(st.error().String());
      std::string tracks = "tracks";
      for (size_t i = 0; i < desc->Medias.size() && i < 2; ++i) {
        const auto& m = desc->Medias[i];
        tracks += " " + m->Formats[0]->RTPMap();
        reader.OnData(m, m->Formats[0], [&, i](const velm::unit::Unit& u) {
          for (const auto& p : u.RTPPackets) {
            auto bytes = p.Marshal();
            if (bytes) e2e::SendTo(out, *bytes, e2e::Loopback(ports[i]));
          }
          std::lock_guard lock(mutex);
          auto& sm = seen[i];
          ++sm.units;
          if (sm.last_pts && u.PTS < *sm.last_pts) ++sm.decreasing;
          sm.last_pts = u.PTS;
          if (!first_ntp) first_ntp = u.NTP;
          last_ntp = u.NTP;
          changed.notify_all();
          return common::Ok();
        });
      }
      // The receiver's description, before any packet.
      auto text = s.OutDescCopy()->Marshal();
      if (!text) e2e::Die(text.error().String());
      std::string sdp(text->begin(), text->end());
      const auto replace = [&](const std::string& from, const std::string& to) {
        const auto pos = sdp.find(from);
        if (pos != std::string::npos) sdp.replace(pos, from.size(), to);
      };
      replace("c=IN IP4 0.0.0.0", "c=IN IP4 127.0.0.1");
      for (size_t i = 0; i < desc->Medias.size() && i < 2; ++i) {
        const std::string type = desc->Medias[i]->Type;
        replace("m=" + type + " 0 ", "m=" + type + " " + std::to_string(ports[i]) + " ");
      }
      e2e::WriteFile(sdp_path, common::AsBytes(sdp));
      if (auto st = s.AddReader(reader); !st) e2e::Die(st.error().String());
      reading = true;
      place = sub.get();
      pc.StartReading();
      Print(tracks);
      {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(60), [&] {
          for (size_t i = 0; i < desc->Medias.size() && i < 2; ++i) {
            if (seen[i].units < want) return false;
          }
          return true;
        });
        Print("units " + std::to_string(seen[0].units) + " " + std::to_string(seen[1].units));
        Print("pts-decreasing " + std::to_string(seen[0].decreasing) + " " + std::to_string(seen[1].decreasing));
        Print("ntp " + std::to_string(first_ntp ? UnixMillis(*first_ntp) : 0) + " " +
              std::to_string(UnixMillis(last_ntp)));
        Print("wall " + std::to_string(UnixMillis(std::chrono::system_clock::now())));
      }
    } else if (cmd == "quit") {
      break;
    }
  }
  pc.Close();
  if (reading) s.RemoveReader(reader);
  sub.reset();
  if (s.OrigDesc) s.Close();
  ::close(out);
  mux.reset();
  owner.Close();
  Print("closed");
  return 0;
}

}  // namespace e2e_tools::webrtc_to_stream
