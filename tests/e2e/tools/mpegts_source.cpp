// Runs the MPEG-TS source as the static-source handler would, with a path
// of its own whose stream is written out as MPEG-TS (what a reading SRT
// connection gets), so that a test can feed it with ffmpeg:
//
//   mpegts_source [--read-timeout MS] [--retries N] URL OUT.ts
//
// Prints one line per log line ("log WAR [MPEG-TS source] ..."), "ready
// TYPE LABEL;..." when the path gets its stream, "not ready", and "ended
// MESSAGE" after each run. A failed run is started again 300 ms later
// (the handler waits 5 s), at most N times. SIGINT or SIGTERM stops the run
// in progress and the program.
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/protocols/mpegts/buffered_writer.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/staticsources/mpegts/source.hpp"
#include "internal/stream/stream.hpp"

namespace e2e_tools::mpegts_source {

namespace {

using namespace velm;
namespace mts = velm::protocols::mpegts;

std::mutex out_mutex;

void Print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

class FileWriter final : public common::Writer {
 public:
  explicit FileWriter(const std::string& path) : out_(path, std::ios::binary | std::ios::app) {}
  common::Status Write(common::ByteView d) override {
    out_.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    out_.flush();
    return out_ ? common::Ok() : common::Fail("write error");
  }

 private:
  std::ofstream out_;
};

class Path final : public staticsources::mpegts::SourceParent {
 public:
  Path(common::Runtime& rt, std::string out) : rt_(rt), out_path_(std::move(out)) {}

  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    static constexpr const char* kLevels[] = {"", "DEB", "INF", "WAR", "ERR"};
    const int l = static_cast<int>(level);
    Print(std::string("log ") + (l >= 1 && l <= 4 ? kLevels[l] : "ERR") + " " + std::string(text));
  }

  common::Result<defs::PathSourceStaticSetReadyRes> SetReady(defs::PathSourceStaticSetReadyReq req) override {
    stream_ = std::make_unique<stream::Stream>();
    stream_->OrigDesc = req.Desc;
    stream_->WriteQueueSize = 512;
    stream_->RTPMaxPayloadSize = 1450;
    stream_->ReplaceNTP = req.ReplaceNTP;
    stream_->Parent = this;
    stream_->Runtime = &rt_;
    if (auto st = stream_->Initialize(); !st) return common::Fail(st.error());
    sub_ = std::make_unique<stream::SubStream>();
    sub_->Stream = stream_.get();
    if (auto st = sub_->Initialize(); !st) return common::Fail(st.error());
    file_ = std::make_unique<FileWriter>(out_path_);
    bw_ = std::make_unique<mts::BufferedWriter>(*file_, 1316);
    reader_ = std::make_unique<stream::Reader>();
    reader_->Parent = this;
    if (auto st = mts::FromStream(*req.Desc, *reader_, *bw_, deadline_, std::chrono::seconds(10)); !st) {
      return common::Fail(st.error());
    }
    if (auto st = stream_->AddReader(*reader_); !st) return common::Fail(st.error());
    std::string labels;
    for (const auto& m : req.Desc->Medias) labels += m->Type + " " + formatlabel::FormatToLabel(*m->Formats[0]) + ";";
    Print("ready " + labels);
    return defs::PathSourceStaticSetReadyRes{sub_.get()};
  }

  void SetNotReady() override {
    if (stream_) {
      stream_->RemoveReader(*reader_);
      stream_->Close();
    }
    Print("not ready");
  }

 private:
  common::Runtime& rt_;
  std::string out_path_;
  std::unique_ptr<stream::Stream> stream_;
  std::unique_ptr<stream::SubStream> sub_;
  std::unique_ptr<FileWriter> file_;
  std::unique_ptr<mts::BufferedWriter> bw_;
  mts::NoWriteDeadline deadline_;
  std::unique_ptr<stream::Reader> reader_;
};

std::shared_ptr<common::Signal> stop_signal;

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int read_timeout_ms = 10000;
  int retries = 0;
  while (args.size() > 2 && args[0].starts_with("--")) {
    if (args[0] == "--read-timeout") read_timeout_ms = std::stoi(args[1]);
    if (args[0] == "--retries") retries = std::stoi(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) {
    std::cerr << "usage: mpegts_source [--read-timeout MS] [--retries N] URL OUT.ts\n";
    return 2;
  }

  // Signals are taken by a thread of their own.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto stopping = std::make_shared<common::Signal>();
  std::thread([set, stopping]() mutable {
    int sig = 0;
    sigwait(&set, &sig);
    stopping->Set();
  }).detach();

  common::Runtime rt(2);
  Path path(rt, args[1]);
  for (int run = 0; run <= retries && !stopping->IsSet(); ++run) {
    staticsources::mpegts::Source s;
    s.ReadTimeout = std::chrono::milliseconds(read_timeout_ms);
    s.Parent = &path;
    s.Runtime = &rt;
    staticsources::mpegts::RunParams params;
    params.Context = std::make_shared<common::Signal>();
    params.ResolvedSource = args[0];
    params.Conf = std::make_shared<conf::Path>();
    auto fut = boost::asio::co_spawn(rt.Context(), s.Run(params), boost::asio::use_future);
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (stopping->IsSet()) params.Context->Set();
    }
    auto st = fut.get();
    Print("ended " + std::string(st ? "" : st.error().Message()));
    if (run < retries) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::mpegts_source
