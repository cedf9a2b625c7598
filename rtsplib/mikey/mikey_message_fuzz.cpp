// Fuzz target: MIKEY message reading. An accepted message writes back and
// reads again to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/mikey/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::mikey::Message m;
  if (!m.Unmarshal(common::ByteView(data, size))) return 0;
  auto bytes = m.Marshal();
  if (!bytes) std::abort();
  rivelka::mikey::Message back;
  if (!back.Unmarshal(*bytes) || !(back == m)) std::abort();
  return 0;
}
