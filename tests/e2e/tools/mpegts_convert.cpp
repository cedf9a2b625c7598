// Takes an MPEG-TS file into a stream as a publisher would (EnhancedReader
// and ToStream) and writes what a reader of that stream gets back out as
// MPEG-TS (FromStream), so that a test can compare the two with ffprobe:
//
//   mpegts_convert [--capacity N] IN.ts OUT.ts
//
// The output goes through a buffered writer of N bytes (1316 by default,
// the SRT payload), as a reading SRT connection writes it. Prints:
//
//   media TYPE LABEL             one per media of the stream, in order
//   log LINE                     what the conversions logged
//   units some|none              whether units went through the stream
//   decode_errors N
//   end MESSAGE                  the error that ended reading ("EOF")
//   reader MESSAGE               the reader's error, when it ended
//
// Exits with 1 when the input cannot be opened or converted.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/stream/stream.hpp"

namespace e2e_tools::mpegts_convert {

namespace {

using namespace velm;
namespace mts = velm::protocols::mpegts;

class PrintLog final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::cout << "log " << text << "\n";
  }

 private:
  std::mutex mutex_;
};

class FileWriter final : public common::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary) {}
  bool Ok() const { return static_cast<bool>(out_); }
  common::Status Write(common::ByteView d) override {
    out_.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    if (!out_) return common::Fail("write error");
    return common::Ok();
  }

 private:
  std::ofstream out_;
};

int Run(const std::string& in_path, const std::string& out_path, size_t capacity) {
  std::ifstream in(in_path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot open " << in_path << "\n";
    return 1;
  }
  const common::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  common::BytesReader input(data);

  PrintLog log;
  mts::EnhancedReader er;
  er.R = &input;
  if (auto st = er.Initialize(); !st) {
    std::cerr << "initialize: " << st.error().Message() << "\n";
    return 1;
  }
  size_t decode_errors = 0;
  er.Reader->OnDecodeError([&](const common::Error&) { ++decode_errors; });
  auto cell = std::make_shared<mts::SubStreamCell>();
  auto medias = mts::ToStream(er, cell, log);
  if (!medias) {
    std::cerr << "to stream: " << medias.error().Message() << "\n";
    return 1;
  }
  for (const auto& m : *medias) std::cout << "media " << m->Type << " " << formatlabel::FormatToLabel(*m->Formats[0]) << "\n";

  common::Runtime runtime(2);
  stream::Stream s;
  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = *medias;
  s.OrigDesc = desc;
  // Large enough for a whole test file: reading a file outruns any reader.
  s.WriteQueueSize = 1 << 16;
  s.RTPMaxPayloadSize = 1450;
  s.ReplaceNTP = true;
  s.Parent = &log;
  s.Runtime = &runtime;
  if (auto st = s.Initialize(); !st) {
    std::cerr << "stream: " << st.error().Message() << "\n";
    return 1;
  }
  stream::SubStream sub;
  sub.Stream = &s;
  if (auto st = sub.Initialize(); !st) {
    std::cerr << "sub-stream: " << st.error().Message() << "\n";
    return 1;
  }

  FileWriter out(out_path);
  if (!out.Ok()) {
    std::cerr << "cannot create " << out_path << "\n";
    return 1;
  }
  mts::BufferedWriter bw(out, capacity);
  mts::NoWriteDeadline deadline;
  stream::Reader reader;
  reader.Parent = &log;
  if (auto st = mts::FromStream(*desc, reader, bw, deadline, std::chrono::seconds(10)); !st) {
    std::cerr << "from stream: " << st.error().Message() << "\n";
    return 1;
  }
  if (auto st = s.AddReader(reader); !st) {
    std::cerr << "add reader: " << st.error().Message() << "\n";
    return 1;
  }
  cell->SubStream = &sub;

  std::string end;
  while (true) {
    if (auto st = er.Reader->Read(); !st) {
      end = std::string(st.error().Message());
      break;
    }
  }
  // Every unit counted into the stream is counted out once the reader's
  // callbacks have taken it.
  const auto deadline_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.OutboundBytes() < s.InboundBytes() && !reader.Ended() &&
         std::chrono::steady_clock::now() < deadline_at) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool ended = reader.Ended();
  s.RemoveReader(reader);
  s.Close();
  std::cout << "units " << (s.InboundBytes() > 0 ? "some" : "none") << "\n";
  std::cout << "decode_errors " << decode_errors << "\n";
  std::cout << "end " << end << "\n";
  if (ended) std::cout << "reader " << reader.ErrorBlocking().Message() << "\n";
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  size_t capacity = 1316;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--capacity") {
    capacity = std::stoul(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) {
    std::cerr << "usage: mpegts_convert [--capacity N] IN.ts OUT.ts\n";
    return 2;
  }
  return Run(args[0], args[1], capacity);
}

}  // namespace e2e_tools::mpegts_convert
