// What the WebRTC test tools that drive the system's peer connection share:
// their output lines, their log on standard error, the RTP inputs they bind,
// the shared UDP socket of 127.0.0.1, and the commands that every one of
// them reads ("answer HEX", "candidate TEXT").
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/actor.hpp"
#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace e2e::webrtc_tool {

// Output lines and log lines never interleave within a line.
inline std::mutex out_mutex;

// One line on standard output, flushed.
inline void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every log line on standard error; with `Stamped`, each begins with the
// milliseconds of the steady clock.
class StderrLog final : public velm::logger::Writer {
 public:
  explicit StderrLog(bool stamped = false) : stamped_(stamped) {}

  bool Enabled(velm::logger::Level) const override { return true; }
  void LogText(velm::logger::Level level, std::string_view text) override {
    std::lock_guard lock(out_mutex);
    const std::string name(velm::logger::String(level));
    if (stamped_) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      std::fprintf(stderr, "%lld ", static_cast<long long>(ms));
    }
    std::fprintf(stderr, "%s %.*s\n", name.c_str(), static_cast<int>(text.size()), text.data());
  }

 private:
  bool stamped_;
};

// A UDP socket on 127.0.0.1, on a port the kernel picks (stored in *port),
// with a receive buffer of 4 MiB so that a burst of a peer is not dropped and
// a receive time-out, so that a reader blocked on it notices the end. -1 when
// it cannot be made; no socket is left open then.
inline int BindInput(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  timeval tv{0, 200000};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The shared UDP socket of 127.0.0.1 (a port the kernel picks) as the
// connection's only ICE socket, with 127.0.0.1 announced; null when it cannot
// be opened.
inline std::unique_ptr<webrtclib::transport::UDPMux> UseLoopbackUDPMux(common::Actor& owner,
                                                                       velm::protocols::webrtc::Net& net,
                                                                       velm::protocols::webrtc::PeerConnection& pc) {
  auto mux = webrtclib::transport::UDPMux::Listen(owner.GetStrand(), net, *webrtclib::Address::Parse("127.0.0.1", 0));
  if (!mux) return nullptr;
  pc.ICEUDPMux = mux->get();
  pc.AdditionalHosts = {"127.0.0.1"};
  return std::move(*mux);
}

// "answer HEX": answers the peer's offer with a full answer and prints
// "answer HEX"; false after printing "error answer ...".
inline bool Answer(common::Runtime& runtime, velm::protocols::webrtc::PeerConnection& pc, const std::string& hex) {
  auto text = common::HexDecode(hex);
  if (!text) {
    Print("error answer bad hex");
    return false;
  }
  velm::protocols::webrtc::SessionDescription offer{"offer", std::string(text->begin(), text->end())};
  auto answer = common::RunBlocking(runtime, pc.CreateFullAnswer(offer, false));
  if (!answer) {
    Print("error answer " + answer.error().String());
    return false;
  }
  Print("answer " + common::HexEncode(common::AsBytes(answer->SDP)));
  return true;
}

// "candidate TEXT": a candidate of the peer; prints "error candidate ..."
// when the connection refuses it.
inline void AddCandidate(common::Runtime& runtime, velm::protocols::webrtc::PeerConnection& pc,
                         const std::string& text) {
  if (auto st = common::RunBlocking(runtime, pc.AddRemoteCandidate({text, "0", 0, ""})); !st) {
    Print("error candidate " + st.error().String());
  }
}

// Prints every local candidate as "candidate MID TEXT" as the connection
// hands it over, until the connection closes; run on a thread of its own.
inline void PrintLocalCandidates(common::Runtime& runtime, velm::protocols::webrtc::PeerConnection& pc) {
  while (auto c = common::RunBlocking(runtime, pc.NewLocalCandidate().Receive())) {
    Print("candidate " + c->SDPMid + " " + c->Candidate);
  }
}

}  // namespace e2e::webrtc_tool
