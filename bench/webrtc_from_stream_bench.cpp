// One video unit to many WebRTC readers through FromStream's video
// callback: a 720p30 H.264 frame at 4 Mbit/s, about 16.7 KB, becomes 15 RTP
// packets of at most 1,188 payload bytes. Readers of one format share its
// packetisation ("shared"): the first reader packetises the unit, every
// other copies only the packets' headers. Beside it, each reader with a
// packetiser of its own ("own", a format per reader), as without the
// sharing. The figure is the time per unit for all readers, in the
// callbacks alone (the write to the peer, SRTP and the socket, is left out:
// webrtc_send_bench measures it).
//
//   cmake --preset bench && cmake --build build/bench --target webrtc_from_stream_bench
//   build/bench/bench/webrtc_from_stream_bench
//
// The target: with 10 readers and more, the shared form costs at most half
// of the own form.
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <vector>

#include "internal/protocols/webrtc/from_stream_tracks.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"

namespace {

namespace fmt = rivelka::format;
using velm::protocols::webrtc::fromstream::chooseVideo;

std::shared_ptr<rivelka::description::Session> H264Desc() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  auto m = std::make_shared<rivelka::description::Media>();
  m->Type = "video";
  m->Formats.push_back(f);
  auto d = std::make_shared<rivelka::description::Session>();
  d->Medias.push_back(m);
  return d;
}

velm::unit::Unit Frame(uint16_t n) {
  std::vector<uint8_t> slice(16700, static_cast<uint8_t>(n));
  slice[0] = 0x41;
  velm::unit::Unit u;
  u.PTS = 3000 * int64_t{n};
  rivelka::rtp::Packet p;
  p.SequenceNumber = n;
  p.Timestamp = 3000U * n;
  u.RTPPackets.push_back(p);
  u.Payload = velm::unit::PayloadH264({common::SharedBytes(std::move(slice))});
  return u;
}

void Run(benchmark::State& state, bool shared) {
  const auto readers = static_cast<size_t>(state.range(0));
  std::vector<std::shared_ptr<rivelka::description::Session>> descs;
  std::vector<velm::stream::OnDataFunc> cbs;
  uint64_t packets = 0;
  for (size_t i = 0; i < readers; ++i) {
    if (!shared || descs.empty()) descs.push_back(H264Desc());
    auto c = chooseVideo(*descs.back());
    auto cb = c->MakeCallback(
        [&packets](std::span<rivelka::rtp::Packet> sent, rivelka::ntp::Time) { packets += sent.size(); });
    if (!cb) {
      state.SkipWithError("no callback");
      return;
    }
    cbs.push_back(std::move(*cb));
  }
  // Frames made ahead, so that only the callbacks are timed; each lives
  // while readers come to it, as in a stream.
  std::vector<velm::unit::Unit> frames;
  for (uint16_t n = 0; n < 64; ++n) frames.push_back(Frame(n));
  size_t next = 0;
  const velm::stream::UnitInfo info;
  for (auto _ : state) {
    auto& u = frames[next++ % frames.size()];
    for (auto& cb : cbs) benchmark::DoNotOptimize(cb(u, info));
    // The frame comes again as a later unit (PTS and packet numbers on).
    u.PTS += 3000 * int64_t{64};
    u.RTPPackets[0].SequenceNumber = static_cast<uint16_t>(u.RTPPackets[0].SequenceNumber + 64);
    u.RTPPackets[0].Timestamp += 3000U * 64;
  }
  state.counters["packets/unit"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["per reader"] = benchmark::Counter(static_cast<double>(state.iterations() * readers),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Shared(benchmark::State& state) { Run(state, true); }
void BM_Own(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_Shared)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Own)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
