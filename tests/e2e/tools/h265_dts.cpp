// Reads an H.265 Annex B file whose access units each begin with an access
// unit delimiter, and a text file with the PTS of each access unit in decode
// order (one 90 kHz integer a line). Prints the picture size and frame rate
// of the first SPS, then for each access unit its PTS and the DTS that the
// extractor gives, or the extractor's error.
//
//   h265_dts in.h265 pts.txt
//   > size 1920x1080 fps 25
//   > au 0 random 1 pts 126000 dts 118800
//   > au 1 random 0 pts 136800 error DTS is greater than PTS
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/dts_extractor.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/h265/sps.hpp"

namespace e2e_tools::h265_dts {

namespace {

using pelkora::h265::NALUType;
using pelkora::h265::TypeOf;

// Offsets of the start codes (3 or 4 bytes) that precede a delimiter.
std::vector<size_t> AccessUnitStarts(const std::vector<uint8_t>& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && TypeOf(data[i + 3]) == NALUType::AUD_NUT) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
  }
  return starts;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: h265_dts in.h265 pts.txt\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ifstream pts_file(argv[2]);
  std::vector<int64_t> pts;
  for (int64_t v = 0; pts_file >> v;) pts.push_back(v);

  std::vector<size_t> starts = AccessUnitStarts(data);
  if (starts.empty()) {
    std::fputs("no access unit delimiters found\n", stderr);
    return 1;
  }
  if (starts.size() != pts.size()) {
    std::fputs(common::Sprintf("%d access units but %d timestamps\n", starts.size(), pts.size()).c_str(), stderr);
    return 1;
  }
  starts.push_back(data.size());

  pelkora::h265::DTSExtractor extractor;
  extractor.Initialize();
  bool size_printed = false;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    const common::ByteView au(data.data() + starts[i], starts[i + 1] - starts[i]);
    auto nalus = pelkora::h264::AnnexB::Unmarshal(au);
    if (!nalus) {
      std::fputs(common::Sprintf("access unit %d: %v\n", i, nalus.error()).c_str(), stderr);
      return 1;
    }
    if (!size_printed) {
      for (const auto& nalu : *nalus) {
        if (TypeOf(nalu[0]) != NALUType::SPS_NUT) continue;
        pelkora::h265::SPS sps;
        if (auto ok = sps.Unmarshal(nalu); !ok) {
          std::fputs(common::Sprintf("SPS: %v\n", ok.error()).c_str(), stderr);
          return 1;
        }
        std::printf("size %dx%d fps %.6f\n", sps.Width(), sps.Height(), sps.FPS());
        size_printed = true;
        break;
      }
    }
    const int random = pelkora::h265::IsRandomAccess(*nalus) ? 1 : 0;
    auto dts = extractor.Extract(*nalus, pts[i]);
    if (dts) {
      std::printf("au %zu random %d pts %lld dts %lld\n", i, random, static_cast<long long>(pts[i]),
                  static_cast<long long>(*dts));
    } else {
      std::printf("au %zu random %d pts %lld error %s\n", i, random, static_cast<long long>(pts[i]),
                  std::string(dts.error().Message()).c_str());
    }
  }
  return 0;
}

}  // namespace e2e_tools::h265_dts
