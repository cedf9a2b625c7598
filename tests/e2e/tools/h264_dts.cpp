// Reads H.264 access units with their presentation timestamps, one per line
// as "<pts> <Annex B bytes in hex>" in decode order, and feeds them to a
// decode-timestamp extractor. Prints, per access unit, "sps <width> <height>
// <fps>" for each SPS whose bytes differ from the previous one (or
// "sps error <message>"), then "dts <value>" or "error <message>".
//
//   h264_dts units.txt
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"
#include "medialib/codecs/h264/sps.hpp"

namespace e2e_tools::h264_dts {

namespace {

namespace h264 = pelkora::h264;

void PrintSPS(common::ByteView nalu) {
  h264::SPS sps;
  if (auto s = sps.Unmarshal(nalu); !s) {
    std::fputs(common::Sprintf("sps error %v\n", s.error()).c_str(), stdout);
    return;
  }
  std::printf("sps %d %d %.6f\n", sps.Width(), sps.Height(), sps.FPS());
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: h264_dts units.txt\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fputs("cannot open input\n", stderr);
    return 1;
  }
  h264::DTSExtractor extractor;
  extractor.Initialize();
  common::Bytes last_sps;
  std::string line;
  size_t index = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    int64_t pts = 0;
    std::string hex;
    if (!(fields >> pts >> hex)) {
      std::fputs(common::Sprintf("line %d: expected pts and hex\n", index).c_str(), stderr);
      return 1;
    }
    auto bytes = common::HexDecode(hex);
    if (!bytes) {
      std::fputs(common::Sprintf("line %d: %v\n", index, bytes.error()).c_str(), stderr);
      return 1;
    }
    auto au = h264::AnnexB::Unmarshal(*bytes);
    if (!au) {
      std::printf("error %s\n", std::string(au.error().Message()).c_str());
      ++index;
      continue;
    }
    for (const auto& nalu : *au) {
      if (h264::TypeOf(nalu[0]) != h264::NALUType::SPS) continue;
      if (common::AsString(nalu) == common::AsString(last_sps)) continue;
      last_sps.assign(nalu.begin(), nalu.end());
      PrintSPS(nalu);
    }
    auto dts = extractor.Extract(*au, pts);
    if (dts) {
      std::printf("dts %lld\n", static_cast<long long>(*dts));
    } else {
      std::printf("error %s\n", std::string(dts.error().Message()).c_str());
    }
    ++index;
  }
  return 0;
}

}  // namespace e2e_tools::h264_dts
