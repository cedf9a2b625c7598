// Fuzz target: catalogs as a remote publisher sends them. A catalog read
// writes and reads back equal, within the track limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/moq/catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::moq::catalog;
  Catalog c;
  if (!c.Unmarshal(common::ByteView(data, size))) return 0;
  if (c.Tracks.size() > MaxTracks) std::abort();
  Catalog back;
  if (!back.Unmarshal(c.Marshal()) || !(back == c)) std::abort();
  return 0;
}
