/*
 * Encodes records and hands them to the chunk writer, holding one lock over encoding, queuing and
 * any size change, so that no other Write comes between a SetChunkSize and its effect.
 */
#include "rtmplib/message/writer.hpp"

#include <variant>

namespace marvoth::message {

void Writer::Initialize() {
  raw_.BCW = BCW;
  raw_.CheckAcknowledge = CheckAcknowledge;
  raw_.Initialize();
}

common::Status Writer::Write(const Message& m) {
  std::lock_guard lock(mutex_);
  auto raw = Marshal(m);
  if (!raw) return common::Fail(raw.error());
  if (auto ok = raw_.Write(*raw); !ok) return ok;
  // Reached only once the record was queued, so a failed write leaves both sizes unchanged.
  if (const auto* w = std::get_if<SetWindowAckSize>(&m)) raw_.SetWindowAckSize(w->Value);
  if (const auto* s = std::get_if<SetChunkSize>(&m)) raw_.SetChunkSize(s->Value);
  return common::Ok();
}

common::Status Writer::Write(std::shared_ptr<const rawmessage::Prepared> p) {
  std::lock_guard lock(mutex_);
  return raw_.Write(std::move(p));
}

}  // namespace marvoth::message
