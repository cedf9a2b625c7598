// The HLS source under the static-source handler, against real servers,
// with a real stream:
//
//   hls_pull [--fingerprint FP] [--dump-packets] [--pause-ms N] URL
//     runs the handler of a path whose source is URL (read time-out 10 s,
//     the path's "sourceFingerprint" set to FP, the restart pause N ms,
//     5000 by default) and prints one JSON line per event:
//       {"ready": [{"type", "codec", "rtpmap", "fmtp", "params"}...]} when
//         the path gets its stream ("params": whether an H.264 format
//         arrived with its parameter sets);
//       {"flowing": [{"count", "pts": [first 3]}...], "params": bool} once
//         every media of the stream has had 5 units ("params": whether the
//         stream's outgoing H.264 format has parameter sets by then);
//       {"notReady": true}; {"log": text} for each log line (debug included).
//     It stops the handler and exits when its standard input ends.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "internal/staticsources/hls/source.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "tests/e2e/tools/source_handler_tool.hpp"

namespace e2e_tools::hls_pull {

namespace {

using namespace velm;
using namespace std::chrono_literals;

using e2e::Print;

bool H264HasParams(const rivelka::description::Session& desc) {
  for (const auto& m : desc.Medias) {
    for (const auto& f : m->Formats) {
      if (const auto* h = dynamic_cast<const rivelka::format::H264*>(f.get())) {
        auto [sps, pps] = h->SafeParams();
        return sps.has_value() && pps.has_value();
      }
    }
  }
  return false;
}

class Path final : public staticsources::Parent {
 public:
  explicit Path(common::Runtime& rt) : rt_(rt) {}

  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { Print({{"log", std::string(text)}}); }

  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override {
    nlohmann::json medias = nlohmann::json::array();
    for (const auto& m : req.Desc->Medias) {
      const auto& f = m->Formats.at(0);
      medias.push_back({{"type", m->Type},
                        {"codec", std::string(f->Codec())},
                        {"rtpmap", f->RTPMap()},
                        {"fmtp", f->FMTP()},
                        {"clock", f->ClockRate()}});
    }
    stream_ = std::make_unique<stream::Stream>();
    stream_->OrigDesc = req.Desc;
    stream_->WriteQueueSize = 512;
    stream_->RTPMaxPayloadSize = 1450;
    stream_->ReplaceNTP = req.ReplaceNTP;
    stream_->Parent = this;
    stream_->Runtime = &rt_;
    if (auto st = stream_->Initialize(); !st) co_return common::Fail(st.error());
    sub_ = std::make_unique<stream::SubStream>();
    sub_->Stream = stream_.get();
    sub_->UseRTPPackets = req.UseRTPPackets;
    if (auto st = co_await sub_->AsyncInitialize(); !st) co_return common::Fail(st.error());
    reader_ = std::make_unique<stream::Reader>();
    reader_->Parent = this;
    counts_ = std::make_shared<Counts>();
    counts_->media.resize(req.Desc->Medias.size());
    for (size_t i = 0; i < req.Desc->Medias.size(); ++i) {
      const auto& m = req.Desc->Medias[i];
      reader_->OnData(m, m->Formats[0], [this, i, counts = counts_](const unit::Unit& u) {
        Count(*counts, i, u.PTS);
        return common::Ok();
      });
    }
    if (auto st = stream_->AddReader(*reader_); !st) co_return common::Fail(st.error());
    Print({{"ready", medias}, {"params", H264HasParams(*req.Desc)}});
    co_return defs::PathSourceStaticSetReadyRes{sub_.get()};
  }

  common::Task<void> StaticSourceHandlerSetNotReady() override {
    if (stream_) {
      co_await stream_->AsyncRemoveReader(*reader_);
      co_await stream_->AsyncClose();
      sub_.reset();
      stream_.reset();
    }
    Print({{"notReady", true}});
  }

  // After the handler stopped.
  void Close() {
    if (stream_) {
      stream_->RemoveReader(*reader_);
      stream_->Close();
      sub_.reset();
      stream_.reset();
    }
  }

 private:
  struct Counts {
    std::mutex mutex;
    bool printed = false;
    struct Media {
      int count = 0;
      std::vector<int64_t> pts;
    };
    std::vector<Media> media;
  };

  // Runs on the reader's task: one at a time.
  void Count(Counts& c, size_t i, int64_t pts) {
    std::lock_guard lock(c.mutex);
    auto& m = c.media[i];
    ++m.count;
    if (m.pts.size() < 3) m.pts.push_back(pts);
    if (c.printed) return;
    nlohmann::json out = nlohmann::json::array();
    for (const auto& x : c.media) {
      if (x.count < 5) return;
      out.push_back({{"count", x.count}, {"pts", x.pts}});
    }
    c.printed = true;
    Print({{"flowing", out}, {"params", H264HasParams(*stream_->OutDescCopy())}});
  }

  common::Runtime& rt_;
  std::unique_ptr<stream::Stream> stream_;
  std::unique_ptr<stream::SubStream> sub_;
  std::unique_ptr<stream::Reader> reader_;
  std::shared_ptr<Counts> counts_;
};

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string fingerprint;
  bool dump_packets = false;
  int pause_ms = 5000;
  while (!args.empty() && args[0].starts_with("--")) {
    if (args[0] == "--dump-packets") {
      dump_packets = true;
      args.erase(args.begin());
      continue;
    }
    if (args.size() < 2) break;
    if (args[0] == "--fingerprint") fingerprint = args[1];
    if (args[0] == "--pause-ms") pause_ms = std::stoi(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: hls_pull [--fingerprint FP] [--dump-packets] [--pause-ms N] URL\n");
    return 2;
  }
  common::Runtime rt(4);
  staticsources::SourceFactories factories;
  staticsources::hls::Register(factories, rt);
  Path path(rt);
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = args[0];
  conf->SourceFingerprint = fingerprint;
  e2e::RunHandlerUntilEndOfInput(rt, factories, path, conf, [&](staticsources::Handler& h) {
    h.ReadTimeout = 10s;
    h.DumpPackets = dump_packets;
    h.RestartPause = std::chrono::milliseconds(pause_ms);
  });
  path.Close();
  return 0;
}

}  // namespace e2e_tools::hls_pull
