// Fuzz target: RTP packet reading; a packet that reads is written again and
// reads back to the same packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/rtp/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::rtp::Packet p;
  if (!p.Unmarshal(common::ByteView(data, size))) return 0;
  auto out = p.Marshal();
  if (!out || out->size() != p.MarshalSize()) std::abort();
  rivelka::rtp::Packet again;
  if (!again.Unmarshal(*out) || !(again == p)) std::abort();
  return 0;
}
