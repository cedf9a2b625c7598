// Fuzz target: G.711 expansion of arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/g711/g711.hpp"

// Traps unless both expansions yield exactly two bytes per input byte, empty input included;
// sample values are not checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  pelkora::g711::Mulaw m;
  m.Unmarshal(buf);
  pelkora::g711::Alaw a;
  a.Unmarshal(buf);
  if (m.size() != 2 * size || a.size() != 2 * size) __builtin_trap();
  return 0;
}
