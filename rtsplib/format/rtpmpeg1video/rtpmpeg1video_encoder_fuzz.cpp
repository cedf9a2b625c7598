// Fuzz target: the MPEG-1/2 video packetiser on any frame, with a payload
// size limit from the first input byte (0 takes the default). A frame that
// is packetised must come back unchanged through the depacketiser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtpmpeg1video/encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  if (size < 1) return 0;
  rtpmpeg1video::Encoder e;
  e.PayloadMaxSize = data[0] == 0 ? 0 : 4 + data[0];
  if (!e.Init()) std::abort();
  const size_t max_payload = static_cast<size_t>(e.PayloadMaxSize);
  const common::ByteView frame(data + 1, size - 1);
  auto pkts = e.Encode(frame);
  if (!pkts) return 0;
  if (pkts->empty()) std::abort();

  rtpmpeg1video::Decoder d;
  if (!d.Init()) std::abort();
  for (size_t i = 0; i < pkts->size(); ++i) {
    const auto& p = (*pkts)[i];
    if (p.Marker != (i == pkts->size() - 1)) std::abort();
    if (p.Payload.size() > max_payload && p.Payload.size() > 5) std::abort();
    auto out = d.Decode(p);
    if (i + 1 < pkts->size()) {
      if (out || !out.error().Is(rtpmpeg1video::ErrMorePacketsNeeded)) std::abort();
      continue;
    }
    if (!out || out->size() != frame.size() || std::memcmp(out->data(), frame.data(), frame.size()) != 0) {
      std::abort();
    }
  }
  return 0;
}
