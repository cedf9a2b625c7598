// Fuzz target: the chunk reader. The first input byte chooses the size of
// the pieces the rest arrives in; completed set-chunk-size, abort and window
// messages are applied as the message layer applies them. Every message read
// is written again by the chunk writer and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtmplib/rawmessage/reader.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace {

uint32_t BE32(const common::SharedBytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvoth;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  common::ByteView in(data + 1, size - 1);

  bytecounter::Reader counter;
  rawmessage::Reader r;
  r.BCR = &counter;
  r.Initialize();
  std::vector<rawmessage::Message> got;
  bool failed = false;
  for (size_t pos = 0; pos < in.size() && !failed;) {
    const size_t n = std::min(piece, in.size() - pos);
    counter.Add(n);
    common::ByteView part = in.subspan(pos, n);
    pos += n;
    while (!part.empty()) {
      auto st = r.Read(part);
      if (!st) {
        failed = true;
        break;
      }
      if (st->Consumed > part.size()) std::abort();
      if (st->Consumed == 0 && !st->Msg && !st->AckNeeded) std::abort();  // no progress
      part = part.subspan(st->Consumed);
      if (r.UnfinishedSize() > rawmessage::maxUnfinishedSize) std::abort();
      if (!st->Msg) continue;
      const auto& m = *st->Msg;
      if (m.Body.size() > rawmessage::maxBodySize) std::abort();
      if (m.Body.size() == 4 && m.Type == 1 && !r.SetChunkSize(BE32(m.Body))) {
        failed = true;
        break;
      }
      if (m.Body.size() == 4 && m.Type == 2) r.AbortChunkStream(BE32(m.Body));
      if (m.Body.size() == 4 && m.Type == 5) r.SetWindowAckSize(BE32(m.Body));
      got.push_back(m);
    }
  }

  // What was read writes and reads back the same.
  rawmessage::Writer w;
  w.Initialize();
  w.SetChunkSize(4096);
  for (const auto& m : got) {
    if (!w.Write(m)) std::abort();
  }
  const auto out = w.TakeOutput().Join();
  rawmessage::Reader back;
  back.Initialize();
  if (!back.SetChunkSize(4096)) std::abort();
  std::vector<rawmessage::Message> again;
  common::ByteView rest(out);
  while (!rest.empty()) {
    auto st = back.Read(rest);
    if (!st) std::abort();
    rest = rest.subspan(st->Consumed);
    if (st->Msg) again.push_back(std::move(*st->Msg));
  }
  if (again != got) std::abort();
  return 0;
}
