// Fuzz target: ADTS splitting, and joining what was split.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/mpeg4audio/adts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::mpeg4audio::ADTSPackets pkts;
  if (!pkts.Unmarshal(common::ByteView(data, size))) return 0;
  for (const auto& p : pkts) {
    // Each access unit must lie wholly inside the fuzz input.
    if (p.AU.data() < data || p.AU.data() + p.AU.size() > data + size) __builtin_trap();
  }
  auto out = pkts.Marshal();
  // Whatever reading accepted must also be writable.
  if (!out) __builtin_trap();
  pelkora::mpeg4audio::ADTSPackets back;
  if (!back.Unmarshal(*out) || back.size() != pkts.size()) __builtin_trap();
  for (size_t i = 0; i < pkts.size(); ++i) {
    // Compares fields rather than whole buffers, because `Marshal` writes a fixed ID and buffer
    // fullness, so the bytes may differ from the input.
    if (!std::equal(back[i].AU.begin(), back[i].AU.end(), pkts[i].AU.begin(), pkts[i].AU.end()) ||
        back[i].SampleRate != pkts[i].SampleRate || back[i].ChannelConfig != pkts[i].ChannelConfig) {
      __builtin_trap();
    }
  }
  return 0;
}
