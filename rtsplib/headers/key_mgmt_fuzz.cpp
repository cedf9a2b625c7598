// Fuzz target: the KeyMgmt header reader (key=value list, base64 and MIKEY
// decoding); what is read is written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsplib/headers/key_mgmt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rivelka::headers::KeyMgmt k;
  if (k.Unmarshal({std::string(reinterpret_cast<const char*>(data), size)})) (void)k.Marshal();
  return 0;
}
