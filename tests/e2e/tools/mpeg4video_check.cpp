// Checks an MPEG-4 Visual decoder configuration held in a file; prints
// "valid", or the error and exits with 1.
//
//   mpeg4video_check config.bin
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "medialib/codecs/mpeg4video/config.hpp"

namespace e2e_tools::mpeg4video_check {

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: mpeg4video_check config.bin\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto ok = pelkora::mpeg4video::IsValidConfig(data); !ok) {
    std::printf("%s\n", std::string(ok.error().Message()).c_str());
    return 1;
  }
  std::puts("valid");
  return 0;
}

}  // namespace e2e_tools::mpeg4video_check
