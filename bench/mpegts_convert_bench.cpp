// MPEG-TS into a stream and back out, in memory: the file named by
// MPEGTS_BENCH_INPUT goes through EnhancedReader and ToStream into a stream
// whose one reader writes it out again with FromStream, over a buffered
// writer of 1 MiB (so each flush is one write of the connection).
//
//   cmake --preset bench && cmake --build build/bench -j2 --target mpegts_convert_bench
//   python3 bench/mpegts_convert_bench.py     (makes the input, runs ffmpeg beside it)
//
// Counters: "cpu_per_media_s", the process CPU time per second of media;
// "writes_per_unit", the writes that reached the connection per unit of the
// stream (1 when the converter flushes once per unit).
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"

namespace {

using namespace velm;
namespace mts = velm::protocols::mpegts;

class NullLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// Counts the writes that reach the connection.
class CountingWriter final : public common::Writer {
 public:
  common::Status Write(common::ByteView) override {
    ++writes;
    return common::Ok();
  }
  int64_t writes = 0;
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

void RoundTrip(benchmark::State& state) {
  const auto& data = Input();
  if (data.empty()) {
    state.SkipWithError("set MPEGTS_BENCH_INPUT to an MPEG-TS file");
    return;
  }
  NullLog log;
  common::Runtime runtime(1);
  double cpu = 0;
  int64_t writes = 0, units = 0;
  for (auto _ : state) {
    const double start = ProcessCPU();
    common::BytesReader input(data);
    mts::EnhancedReader er;
    er.R = &input;
    if (auto st = er.Initialize(); !st) {
      state.SkipWithError("initialize failed");
      return;
    }
    auto cell = std::make_shared<mts::SubStreamCell>();
    auto medias = mts::ToStream(er, cell, log);
    if (!medias) {
      state.SkipWithError("no supported codec");
      return;
    }
    stream::Stream s;
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias = *medias;
    s.OrigDesc = desc;
    s.WriteQueueSize = 1 << 16;  // a file is read faster than real time
    s.RTPMaxPayloadSize = 1450;
    s.ReplaceNTP = true;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (!s.Initialize()) {
      state.SkipWithError("stream");
      return;
    }
    stream::SubStream sub;
    sub.Stream = &s;
    if (!sub.Initialize()) {
      state.SkipWithError("sub-stream");
      return;
    }
    CountingWriter out;
    mts::BufferedWriter bw(out, 1 << 20);
    mts::NoWriteDeadline deadline;
    stream::Reader reader;
    reader.Parent = &log;
    if (!mts::FromStream(*desc, reader, bw, deadline, std::chrono::seconds(10)) || !s.AddReader(reader)) {
      state.SkipWithError("reader");
      return;
    }
    // A second reader counts the units that the stream hands out.
    stream::Reader counter;
    counter.Parent = &log;
    std::atomic<int64_t> counted = 0;
    for (const auto& m : desc->Medias) {
      counter.OnData(m, m->Formats[0], [&counted](const unit::Unit& u) -> common::Status {
        if (!u.NilPayload()) ++counted;
        return common::Ok();
      });
    }
    if (!s.AddReader(counter)) {
      state.SkipWithError("reader");
      return;
    }
    cell->SubStream = &sub;
    while (er.Reader->Read()) {
    }
    // Outbound bytes count once per reader.
    while (s.OutboundBytes() < 2 * s.InboundBytes() && !reader.Ended()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    s.RemoveReader(counter);
    s.RemoveReader(reader);
    s.Close();
    cpu += ProcessCPU() - start;
    writes += out.writes;
    units += counted;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["cpu_per_media_s"] = cpu / n / MediaSeconds();
  state.counters["writes_per_unit"] = units > 0 ? static_cast<double>(writes) / static_cast<double>(units) : 0;
}
BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
