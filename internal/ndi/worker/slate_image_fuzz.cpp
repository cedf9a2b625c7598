// Fuzz target: the slate image reader (PNG and JPEG by their content).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/ndi/worker/slate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  (void)velm::ndi::worker::decodeSlateImage(bytes);
  return 0;
}
