// An RTP peer on loopback UDP built on the RTP receiver and sender, for
// tests against real peers (ffmpeg, tshark).
//
//   rtp_peer receive PORT CLOCKRATE SECONDS
//     Receives RTP on 127.0.0.1:PORT and RTCP on PORT+1 through a Receiver
//     (unreliable transport, reports every 500 ms, sent back to the address
//     the peer's RTCP comes from), until SECONDS passed or no RTP came for
//     3 s after the first packet. Prints one JSON object: the delivered
//     sequence numbers (extended), the lost count, the statistics, how far
//     each packet's NTP time (from the peer's sender reports) lay from the
//     wall clock at its arrival, and the fields of every receiver report sent.
//
//   rtp_peer send PORT CLOCKRATE COUNT
//     Sends COUNT RTP packets (payload type 96, 100-byte payloads, one every
//     20 ms with RTP and NTP times in step, SSRC 0x0BADCAFE) to 127.0.0.1:PORT through a Sender (reports
//     every 200 ms to PORT+1). Prints one JSON object with the fields of
//     every sender report sent.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "rtp_tool.hpp"
#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtpsender/sender.hpp"

namespace e2e_tools::rtp_peer {

namespace {

using namespace std::chrono_literals;
using namespace rivelka;

using e2e::Bind;
using e2e::Die;
using e2e::Loopback;
using e2e::SendTo;

std::string JoinNumbers(const auto& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + common::Sprintf("%v", x);
  return "[" + s + "]";
}

int Receive(int port, int clock_rate, int seconds) {
  const int rtp_fd = Bind(port);
  const int rtcp_fd = Bind(port + 1);

  std::optional<sockaddr_in> peer_rtcp;
  std::vector<std::string> reports;

  // The receiver is an engine: this loop is its driver, and sends each
  // report when it is due.
  rtpreceiver::Receiver rr;
  rr.ClockRate = clock_rate;
  rr.LocalSSRC = 0x52454356;
  rr.UnrealiableTransport = true;
  rr.Period = 500ms;
  if (auto st = rr.Initialize(std::chrono::steady_clock::now()); !st) Die(st.error().String());
  auto report = [&](std::chrono::steady_clock::time_point now) {
    auto r = rr.Report(now);
    if (!r) return;
    auto bytes = rtcp::Marshal(rtcp::Packet(*r));
    if (!bytes) Die(bytes.error().String());
    const auto& b = r->Reports.at(0);
    if (!peer_rtcp) return;
    SendTo(rtcp_fd, *bytes, *peer_rtcp);
    reports.push_back(common::Sprintf(
        R"({"ssrc":%d,"source":%d,"fraction":%d,"lost":%d,"ext_high":%d,"jitter":%d,"lsr":%d,"dlsr":%d})", r->SSRC,
        b.SSRC, b.FractionLost, b.TotalLost, b.LastSequenceNumber, b.Jitter, b.LastSenderReport, b.Delay));
  };

  std::vector<int64_t> seqs;
  std::vector<double> ntp_errors_ms;
  uint64_t lost = 0;
  int sender_reports = 0;
  int decode_errors = 0;
  int64_t cycles = 0;
  std::optional<uint16_t> prev_seq;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::optional<std::chrono::steady_clock::time_point> last_rtp;
  std::vector<uint8_t> buf(65536);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (last_rtp && now - *last_rtp > 3s)) break;
    if (now >= *rr.NextReport()) report(now);
    const auto until_report = std::chrono::ceil<std::chrono::milliseconds>(*rr.NextReport() - now);
    pollfd fds[2] = {{rtp_fd, POLLIN, 0}, {rtcp_fd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::clamp<int64_t>(until_report.count(), 0, 50))) <= 0) continue;

    if ((fds[0].revents & POLLIN) != 0) {
      const ssize_t n = recv(rtp_fd, buf.data(), buf.size(), 0);
      const auto arrival = std::chrono::steady_clock::now();
      const auto wall = std::chrono::system_clock::now();
      if (n > 0) {
        last_rtp = arrival;
        rtp::Packet pkt;
        if (!pkt.Unmarshal(common::SharedBytes::Copy(common::ByteView(buf.data(), static_cast<size_t>(n))))) {
          ++decode_errors;
        } else {
          auto out = rr.ProcessPacket2(std::move(pkt), arrival, true);
          lost += out.Lost;
          for (const auto& p : out.Packets) {
            if (prev_seq && p.SequenceNumber < *prev_seq && *prev_seq - p.SequenceNumber > 0x8000) ++cycles;
            prev_seq = p.SequenceNumber;
            seqs.push_back(cycles * 65536 + p.SequenceNumber);
            if (auto t = rr.PacketNTP(p.Timestamp)) {
              ntp_errors_ms.push_back(std::chrono::duration<double, std::milli>(wall - *t).count());
            }
          }
        }
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(rtcp_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      const auto arrival = std::chrono::steady_clock::now();
      if (n > 0) {
        auto pkts = rtcpunmarshaler::Unmarshal(common::ByteView(buf.data(), static_cast<size_t>(n)));
        if (!pkts) {
          ++decode_errors;
        } else {
          for (const auto& p : *pkts) {
            if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
              rr.ProcessSenderReport(*sr, arrival);
              ++sender_reports;
            }
          }
          peer_rtcp = from;
        }
      }
    }
  }
  auto st = rr.Stats();
  std::printf(
      R"({"seqs":%s,"lost":%llu,"received":%llu,"stats_lost":%llu,"jitter":%f,"remote_ssrc":%u,)"
      R"("sender_reports":%d,"decode_errors":%d,"ntp_errors_ms":%s,"receiver_reports":[)",
      JoinNumbers(seqs).c_str(), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(st ? st->Received : 0), static_cast<unsigned long long>(st ? st->Lost : 0),
      st ? st->Jitter : 0.0, st ? st->RemoteSSRC : 0U, sender_reports, decode_errors,
      JoinNumbers(ntp_errors_ms).c_str());
  for (size_t i = 0; i < reports.size(); ++i) std::printf("%s%s", i ? "," : "", reports[i].c_str());
  std::printf("]}\n");
  close(rtp_fd);
  close(rtcp_fd);
  return 0;
}

int Send(int port, int clock_rate, int count) {
  const int fd = Bind(0);
  const auto rtp_to = Loopback(port);
  const auto rtcp_to = Loopback(port + 1);

  std::vector<std::string> reports;

  // The sender is an engine: this loop is its driver, and sends each report
  // when it is due, between the packets.
  rtpsender::Sender s;
  s.ClockRate = clock_rate;
  s.Period = 200ms;
  if (auto st = s.Initialize(); !st) Die(st.error().String());
  auto reports_until = [&](std::chrono::steady_clock::time_point t) {
    for (auto at = s.NextReport(); at && *at <= t; at = s.NextReport()) {
      std::this_thread::sleep_until(*at);
      auto sr = s.Report(std::chrono::steady_clock::now());
      if (!sr) continue;
      auto bytes = rtcp::Marshal(rtcp::Packet(*sr));
      if (!bytes) Die(bytes.error().String());
      SendTo(fd, *bytes, rtcp_to);
      reports.push_back(common::Sprintf(R"({"ssrc":%d,"ntp":%d,"rtp":%d,"packets":%d,"octets":%d})", sr->SSRC,
                                        sr->NTPTime, sr->RTPTime, sr->PacketCount, sr->OctetCount));
    }
  };

  // Packet i is captured at start + 20 ms × i, on both clocks; its RTP time
  // advances in step, and wraps during the run at 90 kHz.
  const uint32_t ts0 = 4'294'000'000;
  const auto start_wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    reports_until(start + i * 20ms);
    std::this_thread::sleep_until(start + i * 20ms);
    rtp::Packet pkt;
    pkt.PayloadType = 96;
    pkt.SequenceNumber = static_cast<uint16_t>(65500 + i);
    pkt.Timestamp = ts0 + static_cast<uint32_t>(static_cast<int64_t>(i) * clock_rate / 50);
    pkt.SSRC = 0x0BADCAFE;
    pkt.Marker = true;
    pkt.Payload = common::SharedBytes(common::Bytes(100, static_cast<uint8_t>(i)));
    auto bytes = pkt.Marshal();
    if (!bytes) Die(bytes.error().String());
    SendTo(fd, *bytes, rtp_to);
    s.ProcessPacket(pkt, start_wall + i * 20ms, true, std::chrono::steady_clock::now());
  }
  reports_until(std::chrono::steady_clock::now());

  std::printf(R"({"sender_reports":[)");
  for (size_t i = 0; i < reports.size(); ++i) std::printf("%s%s", i ? "," : "", reports[i].c_str());
  std::printf("]}\n");
  close(fd);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 5) Die("usage: rtp_peer receive PORT CLOCKRATE SECONDS | send PORT CLOCKRATE COUNT");
  const std::string mode = argv[1];
  const int port = std::atoi(argv[2]);
  const int clock_rate = std::atoi(argv[3]);
  const int n = std::atoi(argv[4]);
  if (mode == "receive") return Receive(port, clock_rate, n);
  if (mode == "send") return Send(port, clock_rate, n);
  Die("unknown mode " + mode);
}

}  // namespace e2e_tools::rtp_peer
