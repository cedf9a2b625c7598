// Fuzz target: LOAS splitting; a stream that splits is written back byte for
// byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::mpeg4audio::AudioSyncStream s;
  if (!s.Unmarshal(common::ByteView(data, size))) return 0;
  auto out = s.Marshal();
  if (!out || out->size() != size || (size != 0 && std::memcmp(out->data(), data, size) != 0)) __builtin_trap();
  return 0;
}
