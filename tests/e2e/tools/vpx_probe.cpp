// Reads a VP8 or VP9 IVF file and prints, per frame, what the key-frame tests
// and the VP9 frame header tell of it, one line per frame:
//
//   frame 0 key 1 width 176 height 144 profile 0 bitdepth 8 chroma 1 colorspace 2 range 0
//
// (VP8 lines stop after "key"; VP9 non-key frames after "profile".)
//
//   vpx_probe in.ivf
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/vp8/is_random_access.hpp"
#include "medialib/codecs/vp9/header.hpp"

namespace e2e_tools::vpx_probe {

namespace {

uint32_t ReadLE(const std::vector<uint8_t>& d, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<size_t>(i)];
  return v;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: vpx_probe in.ivf\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 32 || std::string(data.begin(), data.begin() + 4) != "DKIF") {
    std::fputs("not an IVF file\n", stderr);
    return 1;
  }
  const std::string fourcc(data.begin() + 8, data.begin() + 12);
  const bool vp9 = fourcc == "VP90";
  if (!vp9 && fourcc != "VP80") {
    std::fprintf(stderr, "unsupported codec %s\n", fourcc.c_str());
    return 1;
  }

  size_t pos = ReadLE(data, 6, 2);  // header size
  for (int n = 0; pos < data.size(); ++n) {
    if (data.size() - pos < 12) {
      std::fputs("truncated frame header\n", stderr);
      return 1;
    }
    const size_t size = ReadLE(data, pos, 4);
    pos += 12;
    if (data.size() - pos < size) {
      std::fputs("truncated frame\n", stderr);
      return 1;
    }
    const common::ByteView frame(data.data() + pos, size);
    pos += size;

    if (!vp9) {
      std::printf("frame %d key %d\n", n, pelkora::vp8::IsRandomAccess(frame) ? 1 : 0);
      continue;
    }
    pelkora::vp9::Header h;
    if (auto ok = h.Unmarshal(frame); !ok) {
      std::fputs(common::Sprintf("frame %d: %v\n", n, ok.error()).c_str(), stderr);
      return 1;
    }
    std::string line = common::Sprintf("frame %d key %d", n, pelkora::vp9::IsRandomAccess(frame) ? 1 : 0);
    if (h.FrameSize) line += common::Sprintf(" width %d height %d", h.Width(), h.Height());
    line += common::Sprintf(" profile %d", h.Profile);
    if (h.ColorConfig) {
      line += common::Sprintf(" bitdepth %d chroma %d colorspace %d range %d", h.ColorConfig->BitDepth,
                              h.ChromaSubsampling(), h.ColorConfig->ColorSpace, h.ColorConfig->ColorRange ? 1 : 0);
    }
    std::puts(line.c_str());
  }
  return 0;
}

}  // namespace e2e_tools::vpx_probe
