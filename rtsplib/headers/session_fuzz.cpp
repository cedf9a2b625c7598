// Fuzz target: the Session header reader; what is read is written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsplib/headers/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::headers::Session s;
  if (s.Unmarshal({std::string(reinterpret_cast<const char*>(data), size)})) (void)s.Marshal();
  return 0;
}
