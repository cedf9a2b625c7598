// Fuzz target: the fragment reader over any bytes. Fragments that read must
// write and read back to the same parts.
#include <cstddef>
#include <cstdint>

#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

using namespace pelkora;

namespace {

// Compares what a round trip has to keep: sequence number, track IDs, base times and the samples
// with their payloads. The sizes are compared before each loop, so indexes taken from `a` are
// valid in `b` too.
bool Same(const fmp4::Part& a, const fmp4::Part& b) {
  if (a.SequenceNumber != b.SequenceNumber || a.Tracks.size() != b.Tracks.size()) return false;
  for (size_t t = 0; t < a.Tracks.size(); ++t) {
    const auto& x = a.Tracks[t];
    const auto& y = b.Tracks[t];
    if (x.ID != y.ID || x.BaseTime != y.BaseTime || x.Samples.size() != y.Samples.size()) return false;
    for (size_t s = 0; s < x.Samples.size(); ++s) {
      const auto& p = x.Samples[s];
      const auto& q = y.Samples[s];
      if (p.Duration != q.Duration || p.PTSOffset != q.PTSOffset || p.IsNonSyncSample != q.IsNonSyncSample ||
          !(p.Payload == q.Payload)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fmp4::Parts parts;
  // Input that doesn't parse is an ordinary outcome and ends the run; failures after this point
  // trap.
  if (!parts.Unmarshal(common::SharedBytes::Copy(common::ByteView(data, size)))) return 0;

  seekablebuffer::Buffer buf;
  // The parts share one buffer, so the second read must also find where one fragment ends and the
  // next begins.
  for (const auto& part : parts) {
    if (!part.Marshal(buf)) __builtin_trap();
  }
  fmp4::Parts again;
  if (!again.Unmarshal(common::SharedBytes::Copy(buf.Bytes()))) __builtin_trap();
  if (again.size() != parts.size()) __builtin_trap();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!Same(parts[i], again[i])) __builtin_trap();
  }
  return 0;
}
