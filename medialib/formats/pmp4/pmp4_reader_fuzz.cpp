// Fuzz target: the progressive MP4 reader over any bytes. Every loader of a
// presentation it accepts must yield PayloadSize bytes or an error; a small
// presentation that the writer accepts must read back the same.
#include <cstddef>
#include <cstdint>

#include "common/io.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

using namespace pelkora;

namespace {

constexpr size_t maxCheckedSamples = 10000;
constexpr uint64_t maxCheckedBytes = 1 << 20;

void CheckReadBack(const pmp4::Presentation& in) {
  common::BytesWriter sink;
  if (!in.Marshal(sink)) return;  // a codec record the writer refuses
  mp4::BytesReader src(sink.Buffer);
  pmp4::Presentation out;
  if (!out.Unmarshal(src) || out.Tracks.size() != in.Tracks.size()) __builtin_trap();
  for (size_t t = 0; t < in.Tracks.size(); ++t) {
    const auto& a = in.Tracks[t];
    const auto& b = out.Tracks[t];
    if (a.ID != b.ID || a.TimeScale != b.TimeScale || a.TimeOffset != b.TimeOffset ||
        a.Samples.size() != b.Samples.size()) {
      __builtin_trap();
    }
    for (size_t i = 0; i < a.Samples.size(); ++i) {
      const auto& x = a.Samples[i];
      const auto& y = b.Samples[i];
      if (x.Duration != y.Duration || x.PTSOffset != y.PTSOffset || x.IsNonSyncSample != y.IsNonSyncSample ||
          x.PayloadSize != y.PayloadSize) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mp4::BytesReader src(common::ByteView(data, size));
  pmp4::Presentation p;
  if (!p.Unmarshal(src)) return 0;

  size_t samples = 0;
  uint64_t bytes = 0;
  bool loadable = true;
  for (const auto& t : p.Tracks) {
    for (const auto& s : t.Samples) {
      if (++samples > maxCheckedSamples) return 0;
      if (!s.GetPayload) __builtin_trap();
      auto payload = s.GetPayload();
      if (!payload) {
        loadable = false;
        continue;
      }
      if (payload->size() != s.PayloadSize) __builtin_trap();
      bytes += payload->size();
    }
  }
  if (loadable && bytes <= maxCheckedBytes) CheckReadBack(p);
  return 0;
}
