// Fuzz target: the SDP "crypto" attribute reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtsplib/sdes/sdes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::sdes::SDES s;
  (void)s.Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
