// Fuzz target: the message reader over the chunk reader. The first input
// byte chooses the size of the pieces the rest arrives in. Every accepted
// record that writes must read back and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtmplib/message/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvoth;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  common::ByteView in(data + 1, size - 1);

  bytecounter::Reader counter;
  message::Reader r;
  r.BCR = &counter;
  r.Initialize();
  for (size_t pos = 0; pos < in.size();) {
    const size_t n = std::min(piece, in.size() - pos);
    counter.Add(n);
    common::ByteView part = in.subspan(pos, n);
    pos += n;
    while (!part.empty()) {
      auto st = r.Read(part);
      if (!st) return 0;
      part = part.subspan(st->Consumed);
      if (!st->Msg || std::holds_alternative<message::UserControlUndocumented>(*st->Msg)) continue;
      auto raw = message::Marshal(*st->Msg);
      if (!raw) continue;  // a configuration that reads but cannot be written
      auto again = message::Unmarshal(*raw);
      if (!again || again->index() != st->Msg->index()) std::abort();
      auto raw2 = message::Marshal(*again);
      if (!raw2 || raw2->Joined() != raw->Joined() || raw2->Type != raw->Type || raw2->Timestamp != raw->Timestamp) {
        std::abort();
      }
    }
  }
  return 0;
}
