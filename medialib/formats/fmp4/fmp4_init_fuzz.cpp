// Fuzz target: the init-segment reader over any bytes. An init segment that
// reads and that the writer accepts must read back to the same tracks.
#include <cstddef>
#include <cstdint>

#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

using namespace pelkora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fmp4::Init init;
  mp4::BytesReader src(common::ByteView(data, size));
  if (!init.Unmarshal(src)) return 0;

  seekablebuffer::Buffer buf;
  if (!init.Marshal(buf)) return 0;  // a codec record that the writer refuses
  fmp4::Init again;
  mp4::BytesReader again_src(buf.Bytes());
  if (!again.Unmarshal(again_src)) __builtin_trap();
  if (again.Tracks.size() != init.Tracks.size() || again.UserData.size() != init.UserData.size()) __builtin_trap();
  for (size_t i = 0; i < init.Tracks.size(); ++i) {
    const auto& a = init.Tracks[i];
    const auto& b = again.Tracks[i];
    if (a.ID != b.ID || a.TimeScale != b.TimeScale || a.Codec.index() != b.Codec.index()) __builtin_trap();
  }
  return 0;
}
