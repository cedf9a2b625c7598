// Fuzz target: the box walker over any bytes. Every registered container is
// descended into and every other payload decoded; a decoded record must
// encode, and its encoding must decode and encode again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"

using namespace pelkora::mp4;

namespace {

void CheckStable(const Box& box) {
  auto first = MarshalBox(box);
  if (!first) return;  // a field the encoder refuses (a count too large for its field)
  BytesReader r(*first);
  bool seen = false;
  auto ok = ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    auto again = h.ReadPayload();
    if (!again) return common::Fail(again.error());
    auto second = MarshalBox(**again);
    if (!second || *second != *first) __builtin_trap();
    seen = true;
    return common::Ok();
  });
  if (!ok || !seen) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesReader src(common::ByteView(data, size));
  (void)ReadBoxStructure(src, [](ReadHandle& h) -> common::Status {
    auto kind = FindBoxKind(h.Type());
    if (kind && kind->HasChildren) return h.Expand();
    auto box = h.ReadPayload();
    if (!box) return common::Fail(box.error());
    CheckStable(**box);
    return common::Ok();
  });
  return 0;
}
