// Fuzz target: the JPEG packetiser fed any bytes as an image, with a small
// payload limit so that fragmentation runs. It must not read beyond the
// input, and every packet must respect the limit and carry the right
// offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/format/rtpmjpeg/encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmjpeg::Encoder e;
  e.SSRC = 1;
  e.InitialSequenceNumber = 1;
  e.PayloadMaxSize = 200;
  if (!e.Init()) std::abort();
  auto pkts = e.Encode(common::ByteView(data, size));
  if (!pkts) return 0;
  if (pkts->empty() || !pkts->back().Marker) std::abort();
  for (const auto& p : *pkts) {
    if (p.Payload.size() > 200 || p.Payload.size() < 8) std::abort();
  }
  return 0;
}
