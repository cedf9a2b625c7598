// Fuzz target: AC-3 syncinfo and bit stream information.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/ac3/sync_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  pelkora::ac3::SyncInfo si;
  // The smallest table entry is 64 words, so an accepted header gives at least 2 * 64 = 128 bytes.
  if (si.Unmarshal(buf) && (si.FrameSize() < 128 || si.SampleRate() == 0)) __builtin_trap();
  pelkora::ac3::BSI bsi;
  // The BSI reader gets the same input from byte 0, so it is exercised even when the sync word is
  // wrong. The range runs from mono to five channels plus LFE.
  if (bsi.Unmarshal(buf) && (bsi.ChannelCount() < 1 || bsi.ChannelCount() > 6)) __builtin_trap();
  return 0;
}
