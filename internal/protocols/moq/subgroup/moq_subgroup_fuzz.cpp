// Fuzz target: subgroups off a stream that arrives in pieces. The first
// input byte chooses the size of the pieces. The parser never holds more
// than twice the bytes it was given; every subgroup read writes and reads
// back equal, in the whole and the gathered form. Odd piece sizes take
// the shared-buffer path (payloads sliced, not copied).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/moq/subgroup/subgroup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::moq::subgroup;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  common::ByteView in(data + 1, size - 1);

  Parser p;
  size_t given = 0;  // bytes given since the subgroup began
  for (size_t pos = 0; pos < in.size();) {
    common::ByteView part = in.subspan(pos, std::min(piece, in.size() - pos));
    while (!part.empty()) {
      size_t used = 0;
      // Odd piece sizes hand the bytes over in a shared buffer.
      auto done = (piece & 1) != 0 ? p.Parse(common::SharedBytes::Copy(part), used) : p.Parse(part, used);
      if (used > part.size()) std::abort();
      pos += used;
      given += used;
      part = part.subspan(used);
      if (p.Allocated() > 2 * given) std::abort();
      if (!done) return 0;
      if (!*done) break;
      const SubGroup sg = p.Take();
      given = 0;
      if (sg.Objects.size() != 1 || sg.Objects[0].Payload.empty()) std::abort();
      const common::Bytes out = sg.Marshal();
      if (out.size() != sg.MarshalSize()) std::abort();
      common::BytesReader src(out);
      common::BufferedReader br(src);
      SubGroup back;
      if (!back.Read(br) || !(back == sg)) std::abort();
      const Gathered g = Gather(sg.Header, sg.Objects[0].Properties, {sg.Objects[0].Payload});
      common::Bytes joined;
      g.ForEachBuffer([&](common::ByteView b) { joined.insert(joined.end(), b.begin(), b.end()); });
      // The gathered form writes id delta 0.
      if (sg.Objects[0].IDDelta == 0 && joined != out) std::abort();
    }
  }
  return 0;
}
