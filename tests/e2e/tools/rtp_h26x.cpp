// H.264 and H.265 over RTP on loopback UDP, for tests against real peers
// (ffmpeg, GStreamer).
//
//   rtp_h26x receive h264|h265 PORT OUT SECONDS
//     Receives RTP on 127.0.0.1:PORT (and drains RTCP on PORT+1) through an
//     RTP receiver, depacketises it and writes the access units to OUT as
//     Annex B. Prints "ready" once listening; ends after SECONDS, or 3 s
//     after the last packet. Then prints one JSON object: the packets
//     received by kind (single NAL unit, aggregation, fragmentation), the
//     access units written and the decode errors by message.
//
//   rtp_h26x send h264|h265 IN PORT
//     Reads an Annex B stream whose access units each begin with an access
//     unit delimiter, packetises it (payload type 96, 25 frames per second,
//     one access unit every 10 ms) and sends it to 127.0.0.1:PORT. Prints
//     one JSON object with the packets sent by kind.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"

namespace e2e_tools::rtp_h26x {

namespace {

using namespace std::chrono_literals;
using namespace rivelka;
using e2e::AccessUnit;
using e2e::Die;
using e2e::JSONCounts;

// The kind of an RTP payload: "single", "aggregated" or "fragmented".
std::string KindOf(bool h265, const common::SharedBytes& payload) {
  if (payload.empty()) return "empty";
  const int type = h265 ? (payload[0] >> 1) & 0x3F : payload[0] & 0x1F;
  if (type == (h265 ? 48 : 24)) return "aggregated";
  if (type == (h265 ? 49 : 28)) return "fragmented";
  return "single";
}

// A decoder of either codec behind one call.
struct Depacketiser {
  bool h265;
  format::rtph264::Decoder d264;
  format::rtph265::Decoder d265;

  explicit Depacketiser(bool is_h265) : h265(is_h265) {
    d264.PacketizationMode = 1;
    if (!d264.Init() || !d265.Init()) Die("decoder init");
  }
  common::Result<AccessUnit> Decode(const rtp::Packet& p) { return h265 ? d265.Decode(p) : d264.Decode(p); }
  bool NothingToDeliver(const common::Error& e) const {
    return h265 ? e.Is(format::rtph265::ErrMorePacketsNeeded) ||
                      e.Is(format::rtph265::ErrNonStartingPacketAndNoPrevious)
                : e.Is(format::rtph264::ErrMorePacketsNeeded) ||
                      e.Is(format::rtph264::ErrNonStartingPacketAndNoPrevious);
  }
};

int Receive(bool h265, int port, const std::string& out_path, int seconds) {
  e2e::RTPInput input(port, 90000);
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);

  Depacketiser dec(h265);
  std::map<std::string, int> kinds;
  std::map<std::string, int> errors;
  int access_units = 0;
  std::printf("ready\n");
  std::fflush(stdout);

  const uint64_t lost = input.Run(seconds, 3s, false, errors, [&](const rtp::Packet& p) {
    ++kinds[KindOf(h265, p.Payload)];
    auto au = dec.Decode(p);
    if (!au) {
      if (!dec.NothingToDeliver(au.error())) ++errors[au.error().String()];
      return;
    }
    const auto bytes = pelkora::h264::AnnexB::Marshal(*au);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++access_units;
  });
  out.close();
  std::printf(R"({"kinds":%s,"access_units":%d,"lost":%llu,"errors":%s})"
              "\n",
              JSONCounts(kinds).c_str(), access_units, static_cast<unsigned long long>(lost),
              JSONCounts(errors).c_str());
  return 0;
}

int Send(bool h265, const std::string& in_path, int port) {
  const auto aus = e2e::ReadAccessUnits(h265, in_path);
  const int fd = e2e::UDPSocket();
  const auto to = e2e::Loopback(port);

  format::rtph264::Encoder e264;
  e264.PayloadType = 96;
  e264.PacketizationMode = 1;
  format::rtph265::Encoder e265;
  e265.PayloadType = 96;
  if (!e264.Init() || !e265.Init()) Die("encoder init");

  std::map<std::string, int> kinds;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    auto pkts = h265 ? e265.Encode(aus[i]) : e264.Encode(aus[i]);
    if (!pkts) Die(pkts.error().String());
    for (auto& p : *pkts) {
      p.Timestamp += static_cast<uint32_t>(i * 3600);
      ++kinds[KindOf(h265, p.Payload)];
      auto bytes = p.Marshal();
      if (!bytes) Die(bytes.error().String());
      e2e::SendTo(fd, *bytes, to);
    }
  }
  std::printf(R"({"kinds":%s,"access_units":%zu})"
              "\n",
              JSONCounts(kinds).c_str(), aus.size());
  close(fd);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: rtp_h26x receive h264|h265 PORT OUT SECONDS | rtp_h26x send h264|h265 IN PORT";
  if (argc < 5) Die(usage);
  const std::string mode = argv[1];
  const std::string codec = argv[2];
  if (codec != "h264" && codec != "h265") Die(usage);
  const bool h265 = codec == "h265";
  if (mode == "receive" && argc == 6) return Receive(h265, std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "send" && argc == 5) return Send(h265, argv[3], std::atoi(argv[4]));
  Die(usage);
}

}  // namespace e2e_tools::rtp_h26x
