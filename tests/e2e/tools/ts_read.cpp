// Reads an MPEG-TS file with the MPEG-TS reader and prints what it found,
// so that a test can compare it with what ffprobe reads and with what
// ts_write wrote:
//
//   ts_read [--chunk N] FILE.ts
//
//   track PID CODEC [PARAMS]     one per track, in PMT order (PARAMS: sample
//                                rate and channels of AAC, AC-3 and E-AC-3,
//                                channels of Opus)
//   pes PID PTS DTS SIZES        one per PES delivered, in stream order; SIZES
//                                is the comma-separated size of each unit
//                                (NAL unit, frame, packet, element), "-" for none
//   error MESSAGE                one per decode error, where it happened
//   end MESSAGE                  the error that ended reading
//
// Timestamps are the 90 kHz values as carried. With --chunk the file is
// handed to the reader at most N bytes per read. Exits with 1 when
// Initialize fails.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace e2e_tools::ts_read {

namespace {

namespace mpegts = pelkora::mpegts;
namespace codecs = pelkora::mpegts::codecs;
using common::SharedBytes;

// Hands out the bytes of a buffer at most `chunk` at a time.
class ChunkReader : public common::Reader {
 public:
  ChunkReader(common::ByteView data, size_t chunk) : data_(data), chunk_(chunk) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    return inner_.Read(buf.first(std::min(buf.size(), chunk_)));
  }

 private:
  common::ByteView data_;
  size_t chunk_;
  common::BytesReader inner_{data_};
};

std::string Sizes(std::span<const SharedBytes> units) {
  if (units.empty()) return "-";
  std::string out;
  for (const auto& u : units) {
    if (!out.empty()) out += ",";
    out += std::to_string(u.size());
  }
  return out;
}

void Print(uint16_t pid, int64_t pts, int64_t dts, std::span<const SharedBytes> units) {
  std::printf("pes %d %lld %lld %s\n", pid, static_cast<long long>(pts), static_cast<long long>(dts),
              Sizes(units).c_str());
}

}  // namespace

int Main(int argc, char** argv) {
  size_t chunk = 1 << 20;
  int arg = 1;
  if (argc == 4 && std::string(argv[1]) == "--chunk") {
    chunk = std::stoul(argv[2]);
    arg = 3;
  } else if (argc != 2) {
    std::fprintf(stderr, "usage: ts_read [--chunk N] FILE.ts\n");
    return 2;
  }
  std::ifstream in(argv[arg], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[arg]);
    return 2;
  }
  const common::Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ChunkReader input(file, chunk);

  mpegts::Reader r;
  r.R = &input;
  if (auto ok = r.Initialize(); !ok) {
    std::printf("end %s\n", ok.error().String().c_str());
    return 1;
  }
  r.OnDecodeError([](const common::Error& err) { std::printf("error %s\n", err.String().c_str()); });

  for (const auto& track : r.Tracks()) {
    const uint16_t pid = track->PID;
    const codecs::Codec* c = track->Codec.get();
    std::string name;
    std::string params;
    auto one = [pid](int64_t pts, const SharedBytes& unit) {
      Print(pid, pts, pts, std::span<const SharedBytes>(&unit, 1));
      return common::Ok();
    };
    auto list = [pid](int64_t pts, std::span<const SharedBytes> units) {
      Print(pid, pts, pts, units);
      return common::Ok();
    };
    auto video = [pid](int64_t pts, int64_t dts, std::span<const SharedBytes> au) {
      Print(pid, pts, dts, au);
      return common::Ok();
    };
    if (dynamic_cast<const codecs::H264*>(c) != nullptr) {
      name = "h264";
      r.OnDataH264(*track, video);
    } else if (dynamic_cast<const codecs::H265*>(c) != nullptr) {
      name = "h265";
      r.OnDataH265(*track, video);
    } else if (dynamic_cast<const codecs::MPEG4Video*>(c) != nullptr) {
      name = "mpeg4video";
      r.OnDataMPEG4Video(*track, one);
    } else if (dynamic_cast<const codecs::MPEG1Video*>(c) != nullptr) {
      name = "mpeg1video";
      r.OnDataMPEG1Video(*track, one);
    } else if (const auto* opus = dynamic_cast<const codecs::Opus*>(c)) {
      name = "opus";
      params = common::Sprintf(" %d", opus->ChannelCount);
      r.OnDataOpus(*track, list);
    } else if (const auto* aac = dynamic_cast<const codecs::MPEG4Audio*>(c)) {
      name = "aac";
      params = common::Sprintf(" %d %d", aac->Config.SampleRate, aac->Config.ChannelCount);
      r.OnDataMPEG4Audio(*track, list);
    } else if (dynamic_cast<const codecs::MPEG4AudioLATM*>(c) != nullptr) {
      name = "latm";
      r.OnDataMPEG4AudioLATM(*track, list);
    } else if (dynamic_cast<const codecs::MPEG1Audio*>(c) != nullptr) {
      name = "mp2";
      r.OnDataMPEG1Audio(*track, list);
    } else if (const auto* ac3 = dynamic_cast<const codecs::AC3*>(c)) {
      name = "ac3";
      params = common::Sprintf(" %d %d", ac3->SampleRate, ac3->ChannelCount);
      r.OnDataAC3(*track, one);
    } else if (const auto* eac3 = dynamic_cast<const codecs::EAC3*>(c)) {
      name = "eac3";
      params = common::Sprintf(" %d %d", eac3->SampleRate, eac3->ChannelCount);
      r.OnDataEAC3(*track, one);
    } else if (const auto* klv = dynamic_cast<const codecs::KLV*>(c)) {
      name = klv->Synchronous ? "klvsync" : "klv";
      r.OnDataKLV(*track, one);
    } else if (dynamic_cast<const codecs::DVBSubtitle*>(c) != nullptr) {
      name = "dvbsub";
      r.OnDataDVBSubtitle(*track, one);
    } else {
      name = "unsupported";
    }
    std::printf("track %d %s%s\n", pid, name.c_str(), params.c_str());
  }

  for (;;) {
    if (auto ok = r.Read(); !ok) {
      std::printf("end %s\n", ok.error().String().c_str());
      break;
    }
  }
  return 0;
}

}  // namespace e2e_tools::ts_read
