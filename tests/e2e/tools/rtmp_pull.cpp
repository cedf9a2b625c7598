// The RTMP source under the static-source handler, against real servers.
//
//   rtmp_pull URL [FINGERPRINT]
//     runs the handler of a path whose source is URL (read and write
//     time-outs of 10 s, the path's "sourceFingerprint" set to FINGERPRINT)
//     and prints one JSON line per event: {"ready": [codecs]} when the
//     source reports its stream, {"frames": n} once n = 25 frames have
//     arrived after that (and at each further 25), {"notReady": true}, {"log": text} for each log
//     line. It stops the handler and exits when its standard input ends.
//
// The tracks of the stream become H.264 and MPEG-4 audio formats; the
// frames are only counted.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "internal/staticsources/rtmp/source.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "tests/e2e/tools/source_handler_tool.hpp"

namespace e2e_tools::rtmp_pull {

namespace {

using namespace velm;
using namespace std::chrono_literals;

using e2e::Print;

std::atomic<int> frames{0};
std::atomic<bool> ready{false};

void Count() {
  if (!ready.load()) return;
  if (++frames % 25 == 0) Print({{"frames", frames.load()}});
}

class Path final : public staticsources::Parent {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { Print({{"log", std::string(text)}}); }
  common::Task<common::Result<defs::PathSourceStaticSetReadyRes>> StaticSourceHandlerSetReady(
      defs::PathSourceStaticSetReadyReq req) override {
    nlohmann::json codecs = nlohmann::json::array();
    for (const auto& m : req.Desc->Medias) {
      for (const auto& f : m->Formats) codecs.push_back(std::string(f->Codec()));
    }
    frames = 0;
    ready = true;
    Print({{"ready", codecs}});
    co_return defs::PathSourceStaticSetReadyRes{};
  }
  common::Task<void> StaticSourceHandlerSetNotReady() override {
    ready = false;
    Print({{"notReady", true}});
    co_return;
  }
};

common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(marvoth::Reader& r,
                                                                                    stream::SubStream**) {
  std::vector<std::shared_ptr<rivelka::description::Media>> medias;
  for (const auto& t : r.Tracks()) {
    auto m = std::make_shared<rivelka::description::Media>();
    if (std::holds_alternative<marvoth::codecs::H264>(t->Codec)) {
      m->Type = std::string(rivelka::description::MediaTypeVideo);
      m->Formats.push_back(std::make_shared<rivelka::format::H264>());
      r.OnDataH264(t, [](marvoth::Duration, marvoth::Duration, std::vector<common::SharedBytes>) {
        Count();
        return common::Ok();
      });
    } else if (std::holds_alternative<marvoth::codecs::MPEG4Audio>(t->Codec)) {
      m->Type = std::string(rivelka::description::MediaTypeAudio);
      m->Formats.push_back(std::make_shared<rivelka::format::MPEG4Audio>());
      r.OnDataMPEG4Audio(t, [](marvoth::Duration, common::SharedBytes) {
        Count();
        return common::Ok();
      });
    } else {
      continue;
    }
    medias.push_back(m);
  }
  if (medias.empty()) return common::Fail("the stream doesn't contain any supported codec");
  return medias;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rtmp_pull URL [FINGERPRINT]\n");
    return 2;
  }
  common::Runtime rt(2);
  staticsources::SourceFactories factories;
  staticsources::rtmp::Register(factories, ToStream);
  Path path;
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = argv[1];
  if (argc > 2) conf->SourceFingerprint = argv[2];
  e2e::RunHandlerUntilEndOfInput(rt, factories, path, conf, [](staticsources::Handler& h) {
    h.ReadTimeout = 10s;
    h.WriteTimeout = 10s;
  });
  return 0;
}

}  // namespace e2e_tools::rtmp_pull
