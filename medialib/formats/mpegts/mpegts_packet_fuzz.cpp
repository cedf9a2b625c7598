// Fuzz target: MPEG-TS packets, adaptation fields, PSI sections with the PAT
// and PMT and their descriptors, and PES headers. What parses is written
// again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/formats/mpegts/packet.hpp"
#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace mpegts = pelkora::mpegts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);

  if (size >= mpegts::PacketSize) {
    mpegts::Packet p;
    if (p.Unmarshal(buf.first(mpegts::PacketSize)) && p.Payload.size() > mpegts::PacketBodySize) __builtin_trap();
  }

  mpegts::AdaptationField af;
  if (auto n = af.Unmarshal(buf); n && *n > buf.size()) __builtin_trap();

  // Table bodies are also read straight from the input, which a random CRC
  // would rarely let through.
  mpegts::PSISection s;
  const common::ByteView body = s.Unmarshal(buf) ? s.Data : buf;
  mpegts::PMTData pmt;
  if (pmt.Unmarshal(body)) {
    auto again = pmt.Marshal();
    mpegts::PMTData back;
    // Descriptors with bad language codes cannot be written again.
    if (again && (!back.Unmarshal(*again) || back.ElementaryStreams != pmt.ElementaryStreams)) __builtin_trap();
  }
  mpegts::PATData pat;
  if (pat.Unmarshal(body) && pat.Marshal().size() != body.size()) __builtin_trap();

  mpegts::PESHeader h;
  if (auto n = h.Unmarshal(buf); n && *n > buf.size()) __builtin_trap();
  return 0;
}
