// Fuzz target: property blocks. A block read writes and reads back to the
// same timestamps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/moq/property/property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::moq::property;
  Properties ps;
  if (!ps.Unmarshal({data, size})) return 0;
  common::Bytes out(ps.MarshalSize());
  if (ps.MarshalTo(out) != out.size() || out.size() > size) std::abort();
  Properties back;
  if (!back.Unmarshal(out) || back != ps) std::abort();
  return 0;
}
