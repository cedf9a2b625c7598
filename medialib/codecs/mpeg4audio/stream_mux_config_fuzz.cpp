// Fuzz target: StreamMuxConfig reading, and writing back what was read.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::mpeg4audio::StreamMuxConfig conf;
  if (!conf.Unmarshal(common::ByteView(data, size))) return 0;
  auto out = conf.Marshal();
  if (!out) __builtin_trap();
  pelkora::mpeg4audio::StreamMuxConfig back;
  if (!back.Unmarshal(*out) || !(back == conf)) __builtin_trap();
  return 0;
}
