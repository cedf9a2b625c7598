// Fuzz target: the Opus identification header, written back byte for byte,
// and packet durations.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "medialib/codecs/opus/id_header.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  pelkora::opus::IDHeader h;
  if (h.Unmarshal(buf)) {
    const common::Bytes out = h.Marshal();
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) __builtin_trap();
  }
  const int64_t d = pelkora::opus::PacketDuration2(buf);
  if (d < 0 || d > 63 * 2880) __builtin_trap();
  return 0;
}
