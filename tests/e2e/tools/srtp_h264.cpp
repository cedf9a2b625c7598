// H.264 over SRTP on loopback UDP, for tests against real peers (GStreamer's
// srtpenc and srtpdec), keyed with AES_CM_128_HMAC_SHA1_80.
//
//   srtp_h264 receive PORT KEY MKI OUT SECONDS
//     Receives SRTP on 127.0.0.1:PORT, unprotects each packet with an input
//     context of KEY (60 hexadecimal digits: master key and salt) and MKI
//     (hexadecimal, or "-" for none), depacketises it and writes the access
//     units to OUT as Annex B. Prints "ready" once listening; ends after
//     SECONDS, or 2 s after the last packet. Then prints one JSON object:
//     packets received, access units written, and the errors by message.
//
//   srtp_h264 send IN PORT KEY MKI SSRC
//     Reads an Annex B stream whose access units each begin with an access
//     unit delimiter, packetises it (payload type 96, 25 frames per second,
//     one access unit every 10 ms), protects every packet with an output
//     context of KEY and MKI and sends it to 127.0.0.1:PORT. Prints one JSON
//     object with the packets and access units sent.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace e2e_tools::srtp_h264 {

namespace {

using namespace std::chrono_literals;
using namespace rivelka;
using e2e::Die;

std::unique_ptr<WrappedSRTPContext> Context(const std::string& key_hex, const std::string& mki_hex) {
  auto key = common::HexDecode(key_hex);
  if (!key) Die("key: " + key.error().String());
  auto ctx = std::make_unique<WrappedSRTPContext>();
  ctx->Key = *key;
  if (mki_hex != "-") {
    auto mki = common::HexDecode(mki_hex);
    if (!mki) Die("mki: " + mki.error().String());
    ctx->MKI = *mki;
  }
  if (auto ok = ctx->Initialize(); !ok) Die(ok.error().String());
  return ctx;
}

int Receive(int port, const std::string& key, const std::string& mki, const std::string& out_path, int seconds) {
  auto ctx = Context(key, mki);
  const int fd = e2e::Bind(port);
  std::ofstream out(out_path, std::ios::binary);
  if (!out) Die("cannot write " + out_path);

  format::rtph264::Decoder dec;
  dec.PacketizationMode = 1;
  if (!dec.Init()) Die("decoder init");
  std::map<std::string, int> errors;
  int packets = 0;
  int access_units = 0;
  std::printf("ready\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<std::chrono::steady_clock::time_point> last;
  std::vector<uint8_t> buf(65536);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (last && now - *last > 2s)) break;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    last = std::chrono::steady_clock::now();
    ++packets;
    auto plain = ctx->DecryptRTP(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!plain) {
      ++errors[plain.error().String()];
      continue;
    }
    rtp::Packet pkt;
    if (!pkt.Unmarshal(common::SharedBytes::Copy(common::ByteView(buf.data(), *plain)))) {
      ++errors["invalid RTP packet"];
      continue;
    }
    auto au = dec.Decode(pkt);
    if (!au) {
      if (!au.error().Is(format::rtph264::ErrMorePacketsNeeded) &&
          !au.error().Is(format::rtph264::ErrNonStartingPacketAndNoPrevious)) {
        ++errors[au.error().String()];
      }
      continue;
    }
    const auto bytes = pelkora::h264::AnnexB::Marshal(*au);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ++access_units;
  }
  out.close();
  close(fd);
  std::printf(R"({"packets":%d,"access_units":%d,"errors":%s})"
              "\n",
              packets, access_units, e2e::JSONCounts(errors).c_str());
  return 0;
}

int Send(const std::string& in_path, int port, const std::string& key, const std::string& mki, uint32_t ssrc) {
  auto ctx = Context(key, mki);
  ctx->SSRCs = {ssrc};
  const auto aus = e2e::ReadAccessUnits(false, in_path);
  const int fd = e2e::UDPSocket();
  const auto to = e2e::Loopback(port);

  format::rtph264::Encoder enc;
  enc.PayloadType = 96;
  enc.PacketizationMode = 1;
  enc.SSRC = ssrc;
  if (!enc.Init()) Die("encoder init");

  int packets = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < aus.size(); ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    auto pkts = enc.Encode(aus[i]);
    if (!pkts) Die(pkts.error().String());
    for (auto& p : *pkts) {
      p.Timestamp += static_cast<uint32_t>(i * 3600);
      auto bytes = p.Marshal();
      if (!bytes) Die(bytes.error().String());
      if (auto ok = ctx->EncryptRTP(*bytes); !ok) Die(ok.error().String());
      e2e::SendTo(fd, *bytes, to);
      ++packets;
    }
  }
  std::printf(R"({"packets":%d,"access_units":%zu})"
              "\n",
              packets, aus.size());
  close(fd);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: srtp_h264 receive PORT KEY MKI OUT SECONDS | srtp_h264 send IN PORT KEY MKI SSRC";
  if (argc < 2) Die(usage);
  const std::string mode = argv[1];
  if (mode == "receive" && argc == 7) return Receive(std::atoi(argv[2]), argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (mode == "send" && argc == 7) {
    return Send(argv[2], std::atoi(argv[3]), argv[4], argv[5], static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 0)));
  }
  Die(usage);
}

}  // namespace e2e_tools::srtp_h264
