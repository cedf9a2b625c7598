/*
 * Derives box sizes from sink positions: a box's size is the position at EndBox less the offset
 * that WriteBoxStart pushed on open_, so children and raw bytes count alike. Starts and ends must
 * therefore pair up, last opened first closed.
 */
#include "medialib/formats/mp4/writer.hpp"

namespace pelkora::mp4 {

common::Status Writer::Write(common::ByteView data) {
  auto n = w_.Write(data);
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Result<int64_t> Writer::WriteBoxStart(const Box& box) {
  common::Bytes buf(8);
  const BoxType t = box.Type();
  std::copy(t.Bytes.begin(), t.Bytes.end(), buf.begin() + 4);
  // The payload is encoded before the sink is touched, so a refused record writes nothing and
  // opens no box.
  if (auto ok = box.MarshalPayload(buf); !ok) return common::Fail(ok.error());
  auto offset = w_.Seek(0, SeekCurrent);
  if (!offset) return common::Fail(offset.error());
  if (auto ok = Write(buf); !ok) return common::Fail(ok.error());
  open_.push_back(*offset);
  return *offset;
}

common::Status Writer::EndBox() {
  if (open_.empty()) return common::Fail("no box is open");
  const int64_t start = open_.back();
  open_.pop_back();
  auto end = w_.Seek(0, SeekCurrent);
  if (!end) return common::Fail(end.error());
  const int64_t size = *end - start;
  // A size below 8 means that the sink now stands before the end of the box's own header.
  if (size < 8 || size > static_cast<int64_t>(UINT32_MAX)) return common::Fail("header size changed");
  if (auto p = w_.Seek(start, SeekStart); !p) return common::Fail(p.error());
  const auto s = static_cast<uint32_t>(size);
  const uint8_t field[4] = {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                            static_cast<uint8_t>(s)};
  if (auto ok = Write(field); !ok) return ok;
  if (auto p = w_.Seek(*end, SeekStart); !p) return common::Fail(p.error());
  return common::Ok();
}

common::Result<int64_t> Writer::WriteBox(const Box& box) {
  auto offset = WriteBoxStart(box);
  if (!offset) return offset;
  if (auto ok = EndBox(); !ok) return common::Fail(ok.error());
  return offset;
}

// WriteBox pushes and pops its own entry on open_, so boxes that are open around the call stay
// open. On failure the old position is not restored.
common::Status Writer::RewriteBox(int64_t offset, const Box& box) {
  auto back = w_.Seek(0, SeekCurrent);
  if (!back) return common::Fail(back.error());
  if (auto p = w_.Seek(offset, SeekStart); !p) return common::Fail(p.error());
  if (auto ok = WriteBox(box); !ok) return common::Fail(ok.error());
  if (auto p = w_.Seek(*back, SeekStart); !p) return common::Fail(p.error());
  return common::Ok();
}

}  // namespace pelkora::mp4
