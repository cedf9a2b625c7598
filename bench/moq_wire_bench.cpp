// A 16 KB Media over QUIC subgroup written in the gathered form and read by
// the incremental parser, beside a memcpy of the same 16 KB in the same run.
//
//   cmake --preset bench && cmake --build build/bench -j2 --target moq_wire_bench
//   build/bench/bench/moq_wire_bench
//
// Writing builds the head (header, id, timestamp, payload length) and the
// closing bytes around the payload's own buffers, as a sender does for each
// subscriber (also as the shared buffers a QUIC stream keeps): it should
// cost less than the copy. Reading takes the bytes as the QUIC layer hands
// them over: whole (at several offsets in their buffer) or in packets of
// 1200 bytes from a buffer the caller keeps, the payload then copied into a
// buffer of its own; or whole in a buffer the caller shares, the payload
// then a slice of it. At most twice the copy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/bytes.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"

namespace {

using namespace velm::protocols::moq;

constexpr size_t kSize = 16 * 1024;

void Memcpy16K(benchmark::State& state) {
  // Source and destination in one buffer, half a page apart modulo the
  // page: two allocations of 16 KB land a page multiple plus a few bytes
  // apart, which makes every load wait for an earlier store to a falsely
  // aliasing address and the copy several times slower than it is.
  std::vector<uint8_t> buf(3 * kSize, 0x42);
  uint8_t* src = buf.data();
  uint8_t* dst = buf.data() + kSize + 2048;
  for (auto _ : state) {
    std::memcpy(dst, src, kSize);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(Memcpy16K);

// The payload as an H.264 access unit would be: length prefixes and NAL
// units of the unit's own buffers.
std::vector<common::SharedBytes> Pieces() {
  const common::SharedBytes prefixes(common::Bytes(8, 0));
  const common::SharedBytes nalus(common::Bytes(kSize - 8, 0x42));
  return {prefixes.Slice(0, 4), nalus.Slice(0, 100), prefixes.Slice(4, 4), nalus.Slice(100)};
}

void WriteGathered16K(benchmark::State& state) {
  const auto pieces = Pieces();
  const subgroup::Header h{true, true, 1, 12345};
  const property::Properties props{property::Timestamp{90000 * 3600}};
  size_t size = 0;
  for (auto _ : state) {
    auto g = subgroup::Gather(h, props, pieces);
    size_t n = 0;
    g.ForEachBuffer([&](common::ByteView b) { n += b.size(); });
    size = n;
    benchmark::DoNotOptimize(g);
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(WriteGathered16K);

// The same as the shared buffers that a QUIC stream keeps until they are
// acknowledged.
void WriteGatheredParts16K(benchmark::State& state) {
  const auto pieces = Pieces();
  const subgroup::Header h{true, true, 1, 12345};
  const property::Properties props{property::Timestamp{90000 * 3600}};
  for (auto _ : state) {
    auto parts = subgroup::Gather(h, props, pieces).Parts();
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(WriteGatheredParts16K);

common::Bytes Wire() {
  subgroup::SubGroup sg;
  sg.Header = {true, true, 1, 12345};
  subgroup::Object o;
  o.Properties.push_back(property::Timestamp{90000 * 3600});
  o.Payload = common::SharedBytes(common::Bytes(kSize, 0x42));
  sg.Objects.push_back(std::move(o));
  return sg.Marshal();
}

// Bytes the caller keeps (a view): the payload is copied into a buffer of
// its own, whole or gathered from packets of range(0) bytes.
void Read16K(benchmark::State& state) {
  // The received bytes at an offset within their buffer given by range(1).
  const auto offset = static_cast<size_t>(state.range(1));
  common::Bytes storage(offset);
  const common::Bytes whole = Wire();
  storage.insert(storage.end(), whole.begin(), whole.end());
  const common::ByteView wire = common::ByteView(storage).subspan(offset);
  const auto piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    subgroup::Parser p;
    for (size_t pos = 0; pos < wire.size();) {
      size_t used = 0;
      auto done = p.Parse(wire.subspan(pos, std::min(piece, wire.size() - pos)), used);
      if (!done) state.SkipWithError("parse failed");
      pos += used;
    }
    auto sg = p.Take();
    benchmark::DoNotOptimize(sg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(Read16K)
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1000})
    ->Args({1 << 20, 2048})
    ->Args({1 << 20, 3000})
    ->Args({1200, 0});

// A buffer the caller shares (the stream's received bytes): the payload is
// a slice of it.
void Read16KShared(benchmark::State& state) {
  const common::SharedBytes wire(Wire());
  for (auto _ : state) {
    subgroup::Parser p;
    size_t used = 0;
    auto done = p.Parse(wire, used);
    if (!done || !*done) state.SkipWithError("parse failed");
    auto sg = p.Take();
    benchmark::DoNotOptimize(sg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(Read16KShared);

}  // namespace

BENCHMARK_MAIN();
