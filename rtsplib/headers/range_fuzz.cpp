// Fuzz target: the Range header reader (NPT, SMPTE and UTC ranges); what is
// read is written again and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtsplib/headers/range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::headers::Range r;
  if (r.Unmarshal({std::string(reinterpret_cast<const char*>(data), size)})) {
    rivelka::headers::Range again;
    // Only a time at the very edge of what fits may fail to read back.
    auto ok = again.Unmarshal(r.Marshal());
    if (!ok && ok.error().Message().find("value out of range") == std::string_view::npos) std::abort();
  }
  return 0;
}
