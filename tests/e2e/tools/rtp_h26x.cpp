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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace rivelka;
using AccessUnit = std::vector<common::SharedBytes>;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "rtp_h26x: %s\n", msg.c_str());
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Bind(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  int size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  const auto a = Loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) Die(common::Sprintf("bind %d", port));
  return fd;
}

// The kind of an RTP payload: "single", "aggregated" or "fragmented".
std::string KindOf(bool h265, const common::SharedBytes& payload) {
  if (payload.empty()) return "empty";
  const int type = h265 ? (payload[0] >> 1) & 0x3F : payload[0] & 0x1F;
  if (type == (h265 ? 48 : 24)) return "aggregated";
  if (type == (h265 ? 49 : 28)) return "fragmented";
  return "single";
}

std::string JSONCounts(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += common::Sprintf("%s%q:%d", s.empty() ? "" : ",", k, v);
  return "{" + s + "}";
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
  const int rtp_fd = Bind(port);
  const int rtcp_fd = Bind(port + 1);
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);
  common::Runtime runtime(1);

  rtpreceiver::Receiver rr;
  rr.ClockRate = 90000;
  rr.LocalSSRC = 0x52454356;
  rr.UnrealiableTransport = true;
  rr.Period = 1s;
  rr.Runtime = &runtime;
  rr.WritePacketRTCP = [](const rtcp::Packet&) {};
  if (auto st = rr.Initialize(); !st) Die(st.error().String());

  Depacketiser dec(h265);
  std::map<std::string, int> kinds;
  std::map<std::string, int> errors;
  int access_units = 0;
  uint64_t lost = 0;
  std::printf("ready\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<std::chrono::steady_clock::time_point> last_rtp;
  std::vector<uint8_t> buf(65536);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (last_rtp && now - *last_rtp > 3s)) break;
    pollfd fds[2] = {{rtp_fd, POLLIN, 0}, {rtcp_fd, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    if ((fds[1].revents & POLLIN) != 0) (void)recv(rtcp_fd, buf.data(), buf.size(), 0);
    if ((fds[0].revents & POLLIN) == 0) continue;
    const ssize_t n = recv(rtp_fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    last_rtp = std::chrono::steady_clock::now();
    rtp::Packet pkt;
    if (!pkt.Unmarshal(common::SharedBytes::Copy(common::ByteView(buf.data(), static_cast<size_t>(n))))) {
      ++errors["invalid RTP packet"];
      continue;
    }
    auto processed = rr.ProcessPacket2(std::move(pkt), *last_rtp, true);
    lost += processed.Lost;
    for (const auto& p : processed.Packets) {
      ++kinds[KindOf(h265, p.Payload)];
      auto au = dec.Decode(p);
      if (!au) {
        if (!dec.NothingToDeliver(au.error())) ++errors[au.error().String()];
        continue;
      }
      const auto bytes = pelkora::h264::AnnexB::Marshal(*au);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ++access_units;
    }
  }
  rr.Close();
  out.close();
  std::printf(R"({"kinds":%s,"access_units":%d,"lost":%llu,"errors":%s})"
              "\n",
              JSONCounts(kinds).c_str(), access_units, static_cast<unsigned long long>(lost),
              JSONCounts(errors).c_str());
  close(rtp_fd);
  close(rtcp_fd);
  return 0;
}

// Access units of an Annex B stream, each beginning at a delimiter.
std::vector<AccessUnit> ReadAccessUnits(bool h265, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  common::SharedBytes data(common::Bytes(std::istreambuf_iterator<char>(in), {}));
  auto nalus = format::rtph264::SplitNALUs(data, SIZE_MAX);
  std::vector<AccessUnit> aus;
  for (auto& n : nalus.NALUs) {
    const bool delimiter = h265 ? ((n[0] >> 1) & 0x3F) == 35 : (n[0] & 0x1F) == 9;
    if (delimiter || aus.empty()) aus.emplace_back();
    aus.back().push_back(n);
  }
  return aus;
}

int Send(bool h265, const std::string& in_path, int port) {
  const auto aus = ReadAccessUnits(h265, in_path);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  const auto to = Loopback(port);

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
      (void)sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  }
  std::printf(R"({"kinds":%s,"access_units":%zu})"
              "\n",
              JSONCounts(kinds).c_str(), aus.size());
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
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
