// One video unit to one WebRTC peer: a 720p30 H.264 frame at 4 Mbit/s is
// about 16.7 KB, 14 RTP packets of 1,200 bytes. The media sender's write of
// those packets (payload type and SSRC set, sent-packet cache for NACKs,
// SRTP protection, one sendmmsg through the selected pair) beside the floor
// it builds on: the same packets protected by rtsplib/srtp and sent with one
// sendmmsg, in the same run. Both send over loopback to a socket that the
// benchmark drains while the timer is paused.
//
//   cmake --preset bench && cmake --build build/bench --target webrtc_send_bench
//   build/bench/bench/webrtc_send_bench
//
// The target: the sender costs at most 1.3 times the floor, with no heap
// allocation per packet (the "allocs/unit" counter: allocations per unit
// while the timer runs). On a loaded machine the loopback send varies a
// lot: run with --benchmark_repetitions=10
// --benchmark_enable_random_interleaving=true and compare medians. Each
// benchmark runs under every SRTP profile (its label).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/udp_socket.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/srtp/context.hpp"
#include "rtsplib/srtp/profile.hpp"
#include "webrtclib/rtp/media_sender.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counts every allocation; g++ takes the free() of a replaced operator
// delete for a mismatch with the operator new it cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using rivelka::srtp::Context;
using velm::platform::UDPAddress;
using velm::platform::UDPSocket;

constexpr size_t kPackets = 14;
constexpr size_t kPayload = 1188;
constexpr uint32_t kSSRC = 0x12345678;

// The SRTP profile of a benchmark's second argument.
constexpr std::array kProfiles = {rivelka::srtp::Profile::AEAD_AES_128_GCM,
                                  rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_80,
                                  rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_32};

std::unique_ptr<Context> Keys(const benchmark::State& state) {
  const auto profile = kProfiles.at(static_cast<size_t>(state.range(1)));
  std::vector<uint8_t> key(rivelka::srtp::MasterKeyLengthOf(profile) + rivelka::srtp::MasterSaltLengthOf(profile));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
  return std::move(*Context::New(profile, key, {}));
}

// A sending socket and a receiving one on loopback.
struct Loopback {
  UDPSocket tx = *velm::platform::OpenUDPSocket(*UDPAddress::FromText("127.0.0.1", 0));
  UDPSocket rx = *velm::platform::OpenUDPSocket(*UDPAddress::FromText("127.0.0.1", 0));
  std::vector<uint8_t> drain_buf = std::vector<uint8_t>(2048);

  ~Loopback() {
    velm::platform::CloseSocket(tx.FD);
    velm::platform::CloseSocket(rx.FD);
  }
  void Drain() {
    std::array<velm::platform::ReceiveSlot, 64> slots;
    for (auto& s : slots) s.Buffer = drain_buf;
    while (true) {
      auto n = velm::platform::ReceiveMany(rx, slots);
      if (!n || *n == 0) return;
    }
  }
};

// The selected pair: every datagram of a write in one SendMany (or none
// when `send` is false).
struct UDPSink : webrtclib::rtp::PacketSink {
  Loopback& link;
  bool send;
  std::array<velm::platform::SendItem, webrtclib::rtp::MediaSender::Batch> items{};
  UDPSink(Loopback& l, bool s) : link(l), send(s) {}
  void Send(std::span<const common::ByteView> datagrams) override {
    for (size_t i = 0; i < datagrams.size(); ++i) items[i] = {datagrams[i], link.rx.Local, std::nullopt};
    if (send) benchmark::DoNotOptimize(velm::platform::SendMany(link.tx, {items.data(), datagrams.size()}));
    benchmark::DoNotOptimize(items);
  }
};

rivelka::rtp::Packet UnitPacket(uint16_t seq, const common::SharedBytes& frame, size_t i) {
  rivelka::rtp::Packet p;
  p.PayloadType = 96;
  p.SequenceNumber = seq;
  p.Timestamp = 3000;
  p.SSRC = 1;
  p.Marker = i == kPackets - 1;
  p.Payload = frame.Slice(i * kPayload, kPayload);
  return p;
}

void Finish(benchmark::State& state, uint64_t allocations) {
  state.SetLabel(std::string(rivelka::srtp::ProfileName(kProfiles.at(static_cast<size_t>(state.range(1))))));
  state.counters["allocs/unit"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}

// The floor: the packets (already marshalled) copied into a send buffer,
// protected, sent with one sendmmsg (argument 1; 0 leaves the send out, to
// show the share of the work that is not the system call).
void BM_ProtectAndSendmmsg(benchmark::State& state) {
  const bool send = state.range(0) != 0;
  Loopback link;
  auto ctx = Keys(state);
  const common::SharedBytes frame(common::Bytes(kPackets * kPayload, 0x5A));
  std::vector<common::Bytes> plain;
  for (size_t i = 0; i < kPackets; ++i) plain.push_back(*UnitPacket(0, frame, i).Marshal());
  std::vector<uint8_t> buf(kPackets * (1500 + rivelka::srtp::MaxRTPTrailer));
  std::array<velm::platform::SendItem, kPackets> items{};
  uint16_t seq = 0;
  uint64_t iterations = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kPackets; ++i) {
      uint8_t* slot = buf.data() + i * (1500 + rivelka::srtp::MaxRTPTrailer);
      std::memcpy(slot, plain[i].data(), plain[i].size());
      slot[2] = static_cast<uint8_t>(seq >> 8);
      slot[3] = static_cast<uint8_t>(seq);
      ++seq;
      auto n = ctx->ProtectRTP({slot, 1500 + rivelka::srtp::MaxRTPTrailer}, plain[i].size());
      items[i] = {{slot, *n}, link.rx.Local, std::nullopt};
    }
    if (send) benchmark::DoNotOptimize(velm::platform::SendMany(link.tx, items));
    benchmark::DoNotOptimize(items);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (++iterations % 64 == 0) {
      state.PauseTiming();
      link.Drain();
      state.ResumeTiming();
    }
  }
  Finish(state, allocations);
}

// The media sender: a unit of ready-made packets written to a local track
// (argument as above).
void BM_MediaSenderWrite(benchmark::State& state) {
  Loopback link;
  webrtclib::rtp::MediaSender tx;
  const auto stream =
      tx.AddStream({.SSRC = kSSRC, .PayloadType = 102, .Rtx = true, .RtxSSRC = kSSRC + 1, .RtxPayloadType = 103});
  tx.SetSRTP(Keys(state));
  tx.SetSink(std::make_shared<UDPSink>(link, state.range(0) != 0));
  const common::SharedBytes frame(common::Bytes(kPackets * kPayload, 0x5A));
  std::vector<rivelka::rtp::Packet> unit;
  for (size_t i = 0; i < kPackets; ++i) unit.push_back(UnitPacket(0, frame, i));
  uint16_t seq = 0;
  uint64_t iterations = 0;
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (auto& p : unit) p.SequenceNumber = seq++;
    tx.WriteRTP(stream, unit);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (++iterations % 64 == 0) {
      state.PauseTiming();
      link.Drain();
      state.ResumeTiming();
    }
  }
  if (tx.Stats().Unsendable != 0) state.SkipWithError("packets were refused");
  Finish(state, allocations);
}

// Arguments: with the send (1) or without (0); the SRTP profile (kProfiles).
BENCHMARK(BM_ProtectAndSendmmsg)->ArgsProduct({{1, 0}, {0, 1, 2}});
BENCHMARK(BM_MediaSenderWrite)->ArgsProduct({{1, 0}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
