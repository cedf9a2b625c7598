// Fuzz target: AV1 low-overhead temporal units. What splits must join again
// into the same bytes when every size field had its shortest form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "medialib/codecs/av1/bitstream.hpp"

namespace {

// Whether every obu_size of a stream that split without error is in its
// shortest form, so that joining the OBUs must give the input back.
bool SizesAreShortest(common::ByteView buf) {
  while (!buf.empty()) {
    pelkora::av1::LEB128 size;
    auto n = size.Unmarshal(buf.subspan(1));
    if (!n || *n != size.MarshalSize()) return false;
    buf = buf.subspan(1 + *n + size.Value);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  pelkora::av1::Bitstream bs;
  if (!bs.Unmarshal(buf)) return 0;
  (void)pelkora::av1::IsRandomAccess2(bs.OBUs);
  auto joined = bs.Marshal();
  if (!joined) std::abort();  // split OBUs always have readable headers
  if (SizesAreShortest(buf) && !(joined->size() == size && std::equal(joined->begin(), joined->end(), data))) {
    std::abort();
  }
  return 0;
}
