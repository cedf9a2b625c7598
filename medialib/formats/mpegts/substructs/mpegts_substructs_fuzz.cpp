// Fuzz target: the metadata descriptor and access-unit cells of synchronous
// KLV, and the Opus audio descriptor and access units of MPEG-TS.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/formats/mpegts/substructs/metadata.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"

namespace substructs = pelkora::mpegts::substructs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);

  substructs::MetadataDescriptor md;
  if (md.Unmarshal(buf)) {
    auto again = md.Marshal();
    if (!again || again->size() != md.MarshalSize()) __builtin_trap();
  }

  // A payload of back-to-back cells, as the reader walks it.
  for (common::ByteView rest = buf; !rest.empty();) {
    substructs::MetadataAUCell cell;
    auto n = cell.Unmarshal(rest);
    if (!n) break;
    std::vector<uint8_t> out(cell.MarshalSize());
    if (auto w = cell.MarshalTo(out); !w || *w != *n) __builtin_trap();
    rest = rest.subspan(*n);
  }

  substructs::OpusAudioDescriptor od;
  if (od.Unmarshal(buf)) {
    const auto again = od.Marshal();
    if (again.size() != od.MarshalSize()) __builtin_trap();
    substructs::OpusAudioDescriptor back;
    if (!back.Unmarshal(again) || back.ChannelCount() != od.ChannelCount()) __builtin_trap();
  }

  for (common::ByteView rest = buf; !rest.empty();) {
    substructs::OpusAccessUnit au;
    auto n = au.Unmarshal(rest);
    if (!n) break;
    if (*n > rest.size()) __builtin_trap();
    rest = rest.subspan(*n);
  }
  return 0;
}
