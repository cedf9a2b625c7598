// A Media over QUIC broadcast into a stream and back out, in memory: the
// mirror of mpegts_convert_bench (MPEG-TS into a stream and back out).
//
// The file named by MPEGTS_BENCH_INPUT is first made into a broadcast, not
// timed: its catalog and the subgroups of its objects, as a publisher
// sends them (MPEG-TS reader, stream, moq::FromStream). Then, timed, each
// run takes the broadcast in as a receiving session does (the catalog read
// and moq::ToStream; each subgroup read by the subgroup parser from the
// stream's received buffer, put in order by its track's reorderer and
// written into a stream), and one reader of that stream sends it out again
// as a reading session does (moq::FromStream, each object's subgroup in its
// gathered form, handed to a counting connection).
//
//   cmake --preset bench && cmake --build build/bench -j2 --target moq_convert_bench mpegts_convert_bench
//   python3 bench/moq_convert_bench.py     (makes the input, runs mpegts_convert_bench beside it)
//
// Counters: "cpu_per_media_s", the process CPU time per second of media;
// "objects", the objects sent out per run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/from_stream.hpp"
#include "internal/protocols/moq/reorderer/reorderer.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/moq/to_stream.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"

namespace {

using namespace velm;
namespace mts = velm::protocols::mpegts;
namespace moq = velm::protocols::moq;

class NullLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

double ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const common::Bytes& Input() {
  static const common::Bytes data = [] {
    const char* path = std::getenv("MPEGTS_BENCH_INPUT");
    if (path == nullptr) return common::Bytes();
    std::ifstream in(path, std::ios::binary);
    return common::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return data;
}

double MediaSeconds() {
  const char* s = std::getenv("MPEGTS_BENCH_SECONDS");
  return s != nullptr ? std::atof(s) : 30.0;
}

bool Start(stream::Stream& s, stream::SubStream& sub, std::shared_ptr<rivelka::description::Session> desc,
           logger::Writer& log, common::Runtime& runtime) {
  s.OrigDesc = std::move(desc);
  s.WriteQueueSize = 1 << 16;  // a file is read faster than real time
  s.RTPMaxPayloadSize = 1450;
  s.ReplaceNTP = true;
  s.Parent = &log;
  s.Runtime = &runtime;
  if (!s.Initialize()) return false;
  sub.Stream = &s;
  return static_cast<bool>(sub.Initialize());
}

// What a publisher sends: the catalog's JSON and every subgroup, in the
// order they were made.
struct Broadcast {
  std::string catalog;
  std::vector<common::SharedBytes> subgroups;
};

// Makes the broadcast of the input file through a stream.
std::optional<Broadcast> Publish(const common::Bytes& data, logger::Writer& log, common::Runtime& runtime) {
  common::BytesReader input(data);
  mts::EnhancedReader er;
  er.R = &input;
  if (!er.Initialize()) return std::nullopt;
  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, log);
  if (!medias) return std::nullopt;
  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = *medias;
  stream::Stream s;
  stream::SubStream sub;
  if (!Start(s, sub, desc, log, runtime)) return std::nullopt;
  auto b = moq::FromStream(*desc);
  if (!b) return std::nullopt;
  Broadcast out;
  out.catalog = b->Catalog.Marshal();
  std::vector<uint64_t> groups(b->Setups.size());
  stream::Reader r;
  r.NeverBlocks = true;  // run by the writing thread: done when the reading is
  for (size_t i = 0; i < b->Setups.size(); ++i) {
    b->Setups[i](r, [&, i](moq::ObjectPayload p, int64_t pts, bool) -> common::Status {
      const auto g =
          moq::subgroup::Gather({true, true, i + 1, groups[i]++}, {moq::property::Timestamp{pts}}, std::move(p));
      common::Bytes wire;
      g.ForEachBuffer([&](common::ByteView v) { wire.insert(wire.end(), v.begin(), v.end()); });
      out.subgroups.emplace_back(std::move(wire));
      return common::Ok();
    });
  }
  if (!s.AddReader(r)) return std::nullopt;
  cell->SubStream = &sub;
  while (er.Reader->Read()) {
  }
  s.RemoveReader(r);
  s.Close();
  return out;
}

void RoundTrip(benchmark::State& state) {
  const auto& data = Input();
  if (data.empty()) {
    state.SkipWithError("set MPEGTS_BENCH_INPUT to an MPEG-TS file");
    return;
  }
  NullLog log;
  common::Runtime runtime(1);
  const auto broadcast = Publish(data, log, runtime);
  if (!broadcast) {
    state.SkipWithError("the input makes no broadcast");
    return;
  }
  double cpu = 0;
  int64_t objects = 0;
  for (auto _ : state) {
    const double start = ProcessCPU();
    // The receiving session.
    moq::catalog::Catalog remote;
    if (!remote.Unmarshal(broadcast->catalog)) {
      state.SkipWithError("catalog");
      return;
    }
    auto cell = std::make_shared<moq::SubStreamCell>();
    auto received = moq::ToStream(remote, cell);
    if (!received) {
      state.SkipWithError("catalog refused");
      return;
    }
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias = received->Medias;
    stream::Stream s;
    stream::SubStream sub;
    if (!Start(s, sub, desc, log, runtime)) {
      state.SkipWithError("stream");
      return;
    }
    cell->SubStream = &sub;

    // The reading session: each object's subgroup to a connection that
    // counts what it is handed.
    auto out = moq::FromStream(*desc);
    if (!out) {
      state.SkipWithError("broadcast");
      return;
    }
    std::vector<uint64_t> groups(out->Setups.size());
    std::atomic<int64_t> sent = 0;
    std::atomic<int64_t> bytes = 0;
    stream::Reader reader;
    reader.Parent = &log;
    for (size_t i = 0; i < out->Setups.size(); ++i) {
      out->Setups[i](reader, [&, i](moq::ObjectPayload p, int64_t pts, bool) -> common::Status {
        const auto g =
            moq::subgroup::Gather({true, true, i + 1, groups[i]++}, {moq::property::Timestamp{pts}}, std::move(p));
        int64_t n = 0;
        g.ForEachBuffer([&](common::ByteView v) { n += static_cast<int64_t>(v.size()); });
        bytes += n;
        ++sent;
        return common::Ok();
      });
    }
    if (!s.AddReader(reader)) {
      state.SkipWithError("reader");
      return;
    }

    moq::reorderer::Orchestrator orchestrator;
    orchestrator.Parent = &log;
    orchestrator.Initialize();
    std::deque<moq::reorderer::Reorderer> reorderers(received->Writes.size());  // not movable
    for (auto& r : reorderers) {
      r.Parent = &orchestrator;
      r.Initialize();
    }
    int64_t received_objects = 0;
    for (const auto& wire : broadcast->subgroups) {
      moq::subgroup::Parser parser;
      size_t used = 0;
      auto done = parser.Parse(wire, used);
      if (!done || !*done) {
        state.SkipWithError("subgroup");
        return;
      }
      auto sg = parser.Take();
      const uint64_t alias = sg.Header.TrackAlias;
      if (!reorderers[alias - 1].PushAndDeliver(std::move(sg), received->Writes.at(alias))) {
        state.SkipWithError("write");
        return;
      }
      ++received_objects;
    }
    // Done once the reader has sent every object (each unit of this file
    // is one object).
    while (sent < received_objects && !reader.Ended()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    s.RemoveReader(reader);
    s.Close();
    cpu += ProcessCPU() - start;
    objects += sent;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_per_media_s"] = cpu / n / MediaSeconds();
  state.counters["objects"] = static_cast<double>(objects) / n;
}
BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
