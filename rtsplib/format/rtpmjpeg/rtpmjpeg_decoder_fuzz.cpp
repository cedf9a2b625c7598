// Fuzz target: the JPEG depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp; the seeds are packets that ffmpeg
// sent). Every image handed out must be a JPEG file: SOI at the start, EOI
// at the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmjpeg::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto img = d.Decode(pkt);
    if (!img) return;
    const size_t n = img->size();
    if (n < 4 || (*img)[0] != 0xFF || (*img)[1] != 0xD8 || (*img)[n - 2] != 0xFF || (*img)[n - 1] != 0xD9) {
      std::abort();
    }
  });
  return 0;
}
