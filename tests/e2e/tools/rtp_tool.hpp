// What the RTP test tools share: failing with a message, whole files, JSON
// counters, loopback UDP sockets, Annex B access units, and the receive loop
// of a tool that takes RTP through an RTP receiver.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "rtsplib/format/rtph264/rtph264.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"

namespace e2e {

using namespace std::chrono_literals;

// Fails with "<tool name>: <msg>" (the name the tool was started by).
[[noreturn]] inline void Die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
}

inline common::SharedBytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return common::SharedBytes(common::Bytes(std::istreambuf_iterator<char>(in), {}));
}

inline void WriteFile(const std::string& path, common::ByteView data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) Die("cannot write " + path);
}

// {"key":count,...}, keys in order.
inline std::string JSONCounts(const std::map<std::string, int>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += common::Sprintf("%s%q:%d", s.empty() ? "" : ",", k, v);
  return "{" + s + "}";
}

// ---- loopback UDP ----

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int UDPSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  return fd;
}

// A UDP socket bound to 127.0.0.1:port (0: one the kernel picks), with a
// receive buffer of 4 MiB so that a burst of a peer is not dropped.
inline int Bind(int port) {
  const int fd = UDPSocket();
  int size = 4 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  const auto a = Loopback(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) Die(common::Sprintf("bind %d", port));
  return fd;
}

inline void SendTo(int fd, common::ByteView b, const sockaddr_in& to) {
  (void)sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// ---- Annex B ----

using AccessUnit = std::vector<common::SharedBytes>;

// The access units of an Annex B stream (H.264, or H.265 with h265), each
// beginning at an access unit delimiter.
inline std::vector<AccessUnit> ReadAccessUnits(bool h265, const std::string& path) {
  auto nalus = rivelka::format::rtph264::SplitNALUs(ReadFile(path), SIZE_MAX);
  std::vector<AccessUnit> aus;
  for (auto& n : nalus.NALUs) {
    const bool delimiter = h265 ? ((n[0] >> 1) & 0x3F) == 35 : (n[0] & 0x1F) == 9;
    if (delimiter || aus.empty()) aus.emplace_back();
    aus.back().push_back(n);
  }
  return aus;
}

// ---- receiving ----

// RTP on 127.0.0.1:port, taken through an RTP receiver of the given clock
// rate (no reports), and RTCP on port+1, drained.
class RTPInput {
 public:
  RTPInput(int port, int clock_rate) : rtp_fd_(Bind(port)), rtcp_fd_(Bind(port + 1)) {
    rr_.ClockRate = clock_rate;
    rr_.LocalSSRC = 0x52454356;
    rr_.UnrealiableTransport = true;
    rr_.Period = 1s;
    if (auto st = rr_.Initialize(std::chrono::steady_clock::now()); !st) Die(st.error().String());
  }
  ~RTPInput() {
    close(rtp_fd_);
    close(rtcp_fd_);
  }
  RTPInput(const RTPInput&) = delete;
  RTPInput& operator=(const RTPInput&) = delete;

  // Hands every packet that the receiver passes on to `deliver`, until
  // `seconds` passed or no RTP came for `idle` after the first packet.
  // With watch_stdin, once stdin ends (the sender is done), what is still on
  // its way is taken and the wait after the last packet (or after the end,
  // when nothing came) shrinks to 200 ms. Datagrams that are not RTP count
  // in errors as "invalid RTP packet". Returns the packets the receiver
  // counted lost.
  uint64_t Run(int seconds, std::chrono::steady_clock::duration idle, bool watch_stdin,
               std::map<std::string, int>& errors, const std::function<void(const rivelka::rtp::Packet&)>& deliver) {
    using Clock = std::chrono::steady_clock;
    uint64_t lost = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::optional<Clock::time_point> last_rtp;
    bool sender_done = false;
    std::optional<Clock::time_point> sender_done_at;
    std::vector<uint8_t> buf(65536);
    while (true) {
      const auto now = Clock::now();
      const auto wait = sender_done ? Clock::duration(200ms) : idle;
      if (now >= deadline || (last_rtp && now - *last_rtp > wait)) break;
      if (sender_done && !last_rtp && now - *sender_done_at > wait) break;
      pollfd fds[3] = {{rtp_fd_, POLLIN, 0}, {rtcp_fd_, POLLIN, 0}, {watch_stdin && !sender_done ? 0 : -1, POLLIN, 0}};
      if (poll(fds, 3, 50) <= 0) continue;
      if ((fds[2].revents & (POLLIN | POLLHUP)) != 0 && read(0, buf.data(), buf.size()) <= 0) {
        sender_done = true;
        sender_done_at = Clock::now();
      }
      if ((fds[1].revents & POLLIN) != 0) (void)recv(rtcp_fd_, buf.data(), buf.size(), 0);
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(rtp_fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      last_rtp = Clock::now();
      rivelka::rtp::Packet pkt;
      if (!pkt.Unmarshal(common::SharedBytes::Copy(
              common::ByteView(buf.data(), static_cast<size_t>(n))))) {
        ++errors["invalid RTP packet"];
        continue;
      }
      auto processed = rr_.ProcessPacket2(std::move(pkt), *last_rtp, true);
      lost += processed.Lost;
      for (const auto& p : processed.Packets) deliver(p);
    }
    return lost;
  }

 private:
  int rtp_fd_;
  int rtcp_fd_;
  rivelka::rtpreceiver::Receiver rr_;
};

}  // namespace e2e
