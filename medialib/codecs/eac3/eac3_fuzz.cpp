// Fuzz target: E-AC-3 syncinfo.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/eac3/sync_info.hpp"

// A frame that Unmarshal accepts must yield a nonzero sample rate and at least one channel.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::eac3::SyncInfo si;
  if (si.Unmarshal(common::ByteView(data, size)) && (si.SampleRate() == 0 || si.ChannelCount() < 1)) __builtin_trap();
  return 0;
}
