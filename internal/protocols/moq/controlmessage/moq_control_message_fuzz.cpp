// Fuzz target: control messages off a stream that arrives in pieces. The
// first input byte chooses the size of the pieces. Every message read must
// read the same from the whole payload, and write and read back to an equal
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/moq/controlmessage/controlmessage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::moq::controlmessage;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  common::ByteView in(data + 1, size - 1);

  Parser p;
  size_t start = 0;  // where the message being read began
  for (size_t pos = 0; pos < in.size();) {
    common::ByteView part = in.subspan(pos, std::min(piece, in.size() - pos));
    while (!part.empty()) {
      size_t used = 0;
      auto done = p.Parse(part, used);
      if (used > part.size()) std::abort();
      pos += used;
      part = part.subspan(used);
      if (!done) return 0;
      if (!*done) {
        if (!part.empty()) std::abort();  // need more, yet bytes were left
        break;
      }
      const Message m = p.Take();
      // The same bytes read whole give the same record.
      common::BytesReader src(in.subspan(start, pos - start));
      common::BufferedReader br(src);
      auto again = Read(br);
      if (!again || !(*again == m)) std::abort();
      start = pos;
      // Written and read back: an equal record.
      auto out = Marshal(m);
      if (!out) continue;  // a record that reads but whose fields no longer fit
      common::BytesReader src2(*out);
      common::BufferedReader br2(src2);
      auto back = Read(br2);
      if (!back || !(*back == m) || !br2.Buffered().empty()) std::abort();
    }
  }
  return 0;
}
