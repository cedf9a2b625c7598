/*
 * Turns received bytes into typed records: the chunk layer assembles a message, it is decoded, and
 * a record that changes how later chunks are read takes effect before the caller gets it.
 */
#include "rtmplib/message/reader.hpp"

#include <variant>

namespace marvoth::message {

void Reader::Initialize() {
  raw_.BCR = BCR;
  raw_.Initialize();
}

common::Result<Reader::Step> Reader::Read(common::ByteView in) {
  auto raw = raw_.Read(in);
  if (!raw) return common::Fail(raw.error());
  Step st;
  st.Consumed = raw->Consumed;
  st.AckNeeded = raw->AckNeeded;
  if (!raw->Msg) return st;
  auto m = Unmarshal(*raw->Msg);
  if (!m) return common::Fail(m.error());
  // Applied before returning, because the bytes the caller passes next may already be cut to the
  // new size.
  if (const auto* s = std::get_if<SetChunkSize>(&*m)) {
    if (auto ok = raw_.SetChunkSize(s->Value); !ok) return common::Fail(ok.error());
  } else if (const auto* a = std::get_if<AbortMessage>(&*m)) {
    raw_.AbortChunkStream(a->ChunkStreamID);
  } else if (const auto* w = std::get_if<SetWindowAckSize>(&*m)) {
    raw_.SetWindowAckSize(w->Value);
  }
  st.Msg = std::move(*m);
  return st;
}

}  // namespace marvoth::message
