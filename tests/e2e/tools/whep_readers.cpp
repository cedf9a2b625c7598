// Many WHEP readers in one process, on the stack's own peer connection: the
// light reader of the WebRTC server's fan-out benchmark
// (bench/webrtc_server_bench.py).
//
//   whep_readers URL N [PROFILE]
//
// Starts N readers of the WHEP endpoint URL one after the other: each
// offers to receive video and audio (every candidate in the offer), POSTs
// it, sets the answer, waits for the connection and its tracks and counts
// the RTP packets of every track. Prints "ready N" once all read (or
// "error MESSAGE" when one could not start), then once a second "packets
// TOTAL SLOWEST FRAMES": the packets of all readers so far, the fewest any
// reader got, and the fewest video frames (packets with the marker bit) any
// reader got. Ends when stdin closes; each reader DELETEs its session.
// PROFILE (AEAD_AES_128_GCM, AES_CM_128_HMAC_SHA1_80 or
// AES_CM_128_HMAC_SHA1_32) is then the only SRTP profile the readers offer.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "rtsplib/srtp/profile.hpp"

namespace e2e_tools::whep_readers {

namespace {

using namespace velm::protocols::webrtc;

void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class QuietLog final : public velm::logger::Writer {
 public:
  bool Enabled(velm::logger::Level level) const override { return level >= velm::logger::Level::Warn; }
  void LogText(velm::logger::Level level, std::string_view text) override {
    std::fprintf(stderr, "%s %.*s\n", std::string(velm::logger::String(level)).c_str(), static_cast<int>(text.size()),
                 text.data());
  }
};

struct Reader {
  PeerConnection pc;
  std::string location;
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> frames{0};  // video packets with the marker bit
};

std::string HeaderValue(const velm::httpclient::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

common::Task<common::Status> Start(Reader& r, const std::string& url) {
  auto offer = co_await r.pc.CreateFullOffer();
  if (!offer) co_return common::Fail(offer.error());
  auto req = velm::httpclient::NewRequest("POST", url, offer->SDP);
  if (!req) co_return common::Fail(req.error());
  req->Header.emplace_back("Content-Type", "application/sdp");
  req->Timeout = std::chrono::seconds(30);
  auto res = co_await velm::httpclient::Do(std::move(*req), 1 << 20);
  if (!res) co_return common::Fail(res.error());
  if (res->StatusCode != 201) co_return common::Fail("POST: " + std::to_string(res->StatusCode) + " " + res->Body);
  r.location = HeaderValue(res->Header, "Location");
  SessionDescription answer{"answer", std::move(res->Body)};
  if (auto st = co_await r.pc.SetAnswer(std::move(answer)); !st) co_return st;
  if (auto st = co_await r.pc.WaitUntilConnected(std::chrono::seconds(30)); !st) co_return st;
  if (auto st = co_await r.pc.GatherInboundTracks(std::chrono::seconds(5)); !st) co_return st;
  for (const auto& t : r.pc.InboundTracks()) {
    const bool video = t->Kind() == webrtclib::jsep::MediaKind::Video;
    t->OnPacketRTP = [&r, video](rivelka::rtp::Packet& p) {
      r.packets.fetch_add(1, std::memory_order_relaxed);
      if (video && p.Marker) r.frames.fetch_add(1, std::memory_order_relaxed);
    };
  }
  r.pc.StartReading();
  co_return common::Ok();
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: whep_readers URL N [PROFILE]\n");
    return 2;
  }
  std::vector<rivelka::srtp::Profile> profiles;
  if (argc == 4) {
    for (const auto p : {rivelka::srtp::Profile::AEAD_AES_128_GCM, rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_80,
                         rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_32}) {
      if (rivelka::srtp::ProfileName(p) == argv[3]) profiles.push_back(p);
    }
    if (profiles.empty()) {
      std::fprintf(stderr, "whep_readers: unknown SRTP profile %s\n", argv[3]);
      return 2;
    }
  }
  const std::string url = argv[1];
  const int n = std::stoi(argv[2]);
  const std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
  common::Runtime runtime(4);
  Net net;
  QuietLog log;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Reader>();
    r->pc.Runtime = &runtime;
    r->pc.Net = &net;
    r->pc.Log = &log;
    r->pc.LocalRandomUDP = true;
    r->pc.IPsFromInterfaces = true;
    r->pc.SRTPProfiles = profiles;
    if (auto st = r->pc.Start(); !st) {
      Print("error " + std::string(st.error().Message()));
      return 1;
    }
    Reader& ref = *r;
    readers.push_back(std::move(r));
    if (auto st = common::RunBlocking(runtime, Start(ref, url)); !st) {
      Print("error " + std::string(st.error().Message()));
      for (auto& x : readers) x->pc.Close();
      return 1;
    }
  }
  Print("ready " + std::to_string(n));

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) {
      for (int i = 0; i < 10 && !stop.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint64_t total = 0;
      uint64_t slowest = UINT64_MAX;
      uint64_t slowest_frames = UINT64_MAX;
      for (const auto& r : readers) {
        const uint64_t p = r->packets.load(std::memory_order_relaxed);
        total += p;
        slowest = std::min(slowest, p);
        slowest_frames = std::min(slowest_frames, r->frames.load(std::memory_order_relaxed));
      }
      Print("packets " + std::to_string(total) + " " + std::to_string(slowest) + " " + std::to_string(slowest_frames));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  stop = true;
  ticker.join();
  for (auto& r : readers) {
    if (!r->location.empty()) {
      if (auto req = velm::httpclient::NewRequest("DELETE", origin + r->location, ""); req) {
        (void)common::RunBlocking(runtime, velm::httpclient::Do(std::move(*req), 4096));
      }
    }
    r->pc.Close();
  }
  return 0;
}

}  // namespace e2e_tools::whep_readers
