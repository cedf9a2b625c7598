// Reads an H.264 Annex B file whose access units each begin with an access
// unit delimiter, takes every access unit through Annex B splitting, AVCC
// joining and splitting and Annex B joining, and writes the result. Prints the
// number of access units and of random-access ones.
//
//   h264_reframe in.h264 out.h264
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace e2e_tools::h264_reframe {

namespace {

using pelkora::h264::AnnexB;
using pelkora::h264::AVCC;

// Offsets of the start codes (3 or 4 bytes) that precede a delimiter.
std::vector<size_t> AccessUnitStarts(const std::vector<uint8_t>& data) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 &&
        pelkora::h264::TypeOf(data[i + 3]) == pelkora::h264::NALUType::AccessUnitDelimiter) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
  }
  return starts;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: h264_reframe in.h264 out.h264\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<size_t> starts = AccessUnitStarts(data);
  if (starts.empty()) {
    std::fputs("no access unit delimiters found\n", stderr);
    return 1;
  }
  starts.push_back(data.size());

  std::ofstream out(argv[2], std::ios::binary);
  size_t random_access = 0;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    const common::ByteView au(data.data() + starts[i], starts[i + 1] - starts[i]);
    auto nalus = AnnexB::Unmarshal(au);
    if (!nalus) {
      std::fputs(common::Sprintf("access unit %d: %v\n", i, nalus.error()).c_str(), stderr);
      return 1;
    }
    const common::Bytes avcc = AVCC::Marshal(*nalus);
    auto back = AVCC::Unmarshal(avcc);
    if (!back) {
      std::fputs(common::Sprintf("access unit %d: %v\n", i, back.error()).c_str(), stderr);
      return 1;
    }
    if (pelkora::h264::IsRandomAccess(*back)) ++random_access;
    const common::Bytes annexb = AnnexB::Marshal(*back);
    out.write(reinterpret_cast<const char*>(annexb.data()), static_cast<std::streamsize>(annexb.size()));
  }
  std::printf("access units %zu random access %zu\n", starts.size() - 1, random_access);
  return out.good() ? 0 : 1;
}

}  // namespace e2e_tools::h264_reframe
