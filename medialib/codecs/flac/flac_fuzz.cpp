// Fuzz target: FLAC STREAMINFO, written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "medialib/codecs/flac/stream_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::flac::StreamInfo si;
  if (!si.Unmarshal(common::ByteView(data, size))) return 0;
  auto out = si.Marshal();
  if (!out || std::memcmp(out->data(), data, pelkora::flac::StreamInfoSize) != 0) __builtin_trap();
  return 0;
}
