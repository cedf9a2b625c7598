// MPEG-TS into a stream and back out, in memory: the file named by
// MPEGTS_BENCH_INPUT goes through EnhancedReader and ToStream into a stream
// whose one reader writes it out again with FromStream, over a buffered
// writer of 1 MiB (so each flush is one write of the connection).
//
//   cmake --preset bench && cmake --build build/bench -j2 --target mpegts_convert_bench
//   python3 bench/mpegts_convert_bench.py     (makes the input, runs ffmpeg beside it)
//
// Counters, per second of media, each the median of the iterations (a
// warm-up pass first): "cpu_per_media_s", the process CPU time of the round
// trip; "stream_cpu_per_media_s", the stream's own cost of the same units
// written into it without readers (its RTP packetisation and bookkeeping,
// which ffmpeg has no part of); "demux_cpu_per_media_s", the input side
// alone (EnhancedReader and ToStream making the units, which go nowhere);
// and "writes_per_unit", the writes that
// reached the connection per unit of the stream (1 when the converter
// flushes once per unit).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Counts the writes that reach the connection, and keeps their bytes when
// asked to.
class CountingWriter final : public common::Writer {
 public:
  common::Status Write(common::ByteView b) override {
    ++writes;
    if (keep != nullptr) keep->insert(keep->end(), b.begin(), b.end());
    return common::Ok();
  }
  int64_t writes = 0;
  common::Bytes* keep = nullptr;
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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The units the stream handed out, as ToStream wrote them.
struct Captured {
  size_t media;
  unit::Unit u;
};

struct Pass {
  double cpu = 0;
  int64_t writes = 0;
  std::shared_ptr<rivelka::description::Session> desc;
};

// One round trip; `capture`, when given, receives the units of the stream,
// and `output` the bytes written out.
common::Result<Pass> RoundTripOnce(const common::Bytes& data, common::Runtime& runtime, logger::Writer& log,
                                   std::vector<Captured>* capture, common::Bytes* output) {
  Pass pass;
  const double start = ProcessCPU();
  common::BytesReader input(data);
  mts::EnhancedReader er;
  er.R = &input;
  if (auto st = er.Initialize(); !st) return common::Fail("initialize failed");
  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, log);
  if (!medias) return common::Fail("no supported codec");
  stream::Stream s;
  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = *medias;
  s.OrigDesc = desc;
  s.WriteQueueSize = 1 << 16;  // a file is read faster than real time
  s.RTPMaxPayloadSize = 1450;
  s.ReplaceNTP = true;
  s.Parent = &log;
  s.Runtime = &runtime;
  if (!s.Initialize()) return common::Fail("stream");
  stream::SubStream sub;
  sub.Stream = &s;
  if (!sub.Initialize()) return common::Fail("sub-stream");
  CountingWriter out;
  out.keep = output;
  mts::BufferedWriter bw(out, 1 << 20);
  mts::NoWriteDeadline deadline;
  stream::Reader reader;
  reader.Parent = &log;
  if (!mts::FromStream(*desc, reader, bw, deadline, std::chrono::seconds(10)) || !s.AddReader(reader)) {
    return common::Fail("reader");
  }
  // In the warm-up pass a second reader keeps the units that the stream
  // hands out (it would add its own cost to the measured passes).
  stream::Reader counter;
  counter.Parent = &log;
  if (capture != nullptr) {
    for (size_t i = 0; i < desc->Medias.size(); ++i) {
      const auto& m = desc->Medias[i];
      counter.OnData(m, m->Formats[0], [capture, i](const unit::Unit& u) -> common::Status {
        if (u.NilPayload()) return common::Ok();
        unit::Unit c;
        c.PTS = u.PTS;
        c.NTP = u.NTP;
        c.Payload = u.Payload;
        capture->push_back({i, std::move(c)});
        return common::Ok();
      });
    }
    if (!s.AddReader(counter)) return common::Fail("reader");
  }
  cell->SubStream = &sub;
  // The read loop of the SRT publishers and sources (the input, in memory,
  // never waits).
  (void)mts::ReadInBursts(*er.Reader, *cell, [] {});
  // Outbound bytes count once per reader.
  const uint64_t readers = capture != nullptr ? 2 : 1;
  while (s.OutboundBytes() < readers * s.InboundBytes() && !reader.Ended()) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (capture != nullptr) s.RemoveReader(counter);
  s.RemoveReader(reader);
  s.Close();
  if (auto st = bw.Flush(); !st) return common::Fail(st.error());
  pass.cpu = ProcessCPU() - start;
  pass.writes = out.writes;
  pass.desc = desc;
  return pass;
}

// The input side alone: EnhancedReader and ToStream with no sub-stream to
// take the units (they are made, then dropped).
double DemuxOnly(const common::Bytes& data, logger::Writer& log) {
  const double start = ProcessCPU();
  common::BytesReader input(data);
  mts::EnhancedReader er;
  er.R = &input;
  if (auto st = er.Initialize(); !st) return 0;
  auto cell = std::make_shared<mts::SubStreamCell>();
  if (!mts::ToStream(er, cell, log)) return 0;
  while (er.Reader->Read()) {
  }
  return ProcessCPU() - start;
}

// The stream's own cost of the captured units, without readers.
double StreamOnly(const std::vector<Captured>& units, const std::shared_ptr<rivelka::description::Session>& desc,
                  common::Runtime& runtime, logger::Writer& log) {
  stream::Stream s;
  s.OrigDesc = desc;
  s.WriteQueueSize = 1 << 16;
  s.RTPMaxPayloadSize = 1450;
  s.ReplaceNTP = true;
  s.Parent = &log;
  s.Runtime = &runtime;
  stream::SubStream sub;
  sub.Stream = &s;
  if (!s.Initialize() || !sub.Initialize()) return 0;
  const double start = ProcessCPU();
  for (const auto& c : units) {
    const auto& m = desc->Medias[c.media];
    unit::Unit u = c.u;
    sub.WriteUnit(*m, *m->Formats[0], std::move(u));
  }
  const double cpu = ProcessCPU() - start;
  s.Close();
  return cpu;
}

void RoundTrip(benchmark::State& state) {
  const auto& data = Input();
  if (data.empty()) {
    state.SkipWithError("set MPEGTS_BENCH_INPUT to an MPEG-TS file");
    return;
  }
  NullLog log;
  common::Runtime runtime(1);
  // A warm-up pass, which also keeps the units for the stream's share and
  // the output for MPEGTS_BENCH_OUTPUT, a file to compare across changes.
  std::vector<Captured> units;
  common::Bytes output;
  const char* output_path = std::getenv("MPEGTS_BENCH_OUTPUT");
  auto warm = RoundTripOnce(data, runtime, log, &units, output_path != nullptr ? &output : nullptr);
  if (!warm) {
    state.SkipWithError(std::string(warm.error().Message()).c_str());
    return;
  }
  if (output_path != nullptr) {
    std::ofstream(output_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
  }
  std::vector<double> cpu, stream_cpu, demux_cpu;
  int64_t writes = 0, counted = 0;
  const auto units_per_pass = static_cast<int64_t>(units.size());
  for (auto _ : state) {
    auto pass = RoundTripOnce(data, runtime, log, nullptr, nullptr);
    if (!pass) {
      state.SkipWithError(std::string(pass.error().Message()).c_str());
      return;
    }
    cpu.push_back(pass->cpu);
    writes += pass->writes;
    counted += units_per_pass;
    state.PauseTiming();
    stream_cpu.push_back(StreamOnly(units, warm->desc, runtime, log));
    demux_cpu.push_back(DemuxOnly(data, log));
    state.ResumeTiming();
  }
  state.counters["cpu_per_media_s"] = Median(cpu) / MediaSeconds();
  state.counters["stream_cpu_per_media_s"] = Median(stream_cpu) / MediaSeconds();
  state.counters["demux_cpu_per_media_s"] = Median(demux_cpu) / MediaSeconds();
  state.counters["writes_per_unit"] = counted > 0 ? static_cast<double>(writes) / static_cast<double>(counted) : 0;
}
BENCHMARK(RoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
