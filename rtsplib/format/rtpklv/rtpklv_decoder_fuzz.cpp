// Fuzz target: the KLV depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp, grown records included; the seeds
// are packets that GStreamer's rtpklvpay sent). Every unit handed out must
// respect the limit and start with the universal-label prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpklv::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket(
      {data, size},
      [&](const rivelka::rtp::Packet& pkt) {
        auto unit = d.Decode(pkt);
        if (!unit) return;
        if (unit->size() > rtpklv::MaxUnitSize || unit->size() < 4 || (*unit)[0] != 0x06 || (*unit)[3] != 0x34) {
          std::abort();
        }
      },
      rtpklv::MaxUnitSize / 4);
  return 0;
}
