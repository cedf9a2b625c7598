// Fuzz target: AudioSpecificConfig reading at any bit offset, and writing
// back what was read.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const common::ByteView buf(data + 1, size - 1);
  pelkora::mpeg4audio::AudioSpecificConfig conf;
  int64_t pos = data[0] & 7;
  if (!conf.UnmarshalFromPos(buf, pos)) return 0;
  // What was read can be written, and reads back the same.
  auto out = conf.Marshal();
  if (!out) __builtin_trap();
  pelkora::mpeg4audio::AudioSpecificConfig back;
  if (!back.Unmarshal(*out) || !(back == conf)) __builtin_trap();
  return 0;
}
