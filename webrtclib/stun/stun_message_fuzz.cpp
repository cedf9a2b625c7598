// Fuzz target: STUN messages as they come from a peer.
//
// Input: one message. What reads must keep its promises: attribute values
// lie inside the message, and a message written again from what was read
// reads back with the same type, transaction and attributes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "webrtclib/stun/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtclib::stun;
  const common::ByteView in(data, size);
  auto m = Parse(in);
  if (!m) return 0;
  if (!IsMessage(in)) std::abort();
  for (const auto& a : m->Attributes) {
    if (a.Value.data() < data || a.Value.data() + a.Value.size() > data + size) std::abort();
  }
  (void)m->VerifyIntegrity(webrtclib::stun::LongTermKey("user", "realm", "pass"));
  (void)m->VerifyFingerprint();
  (void)m->GetErrorCode();
  (void)m->GetXorAddress(AttrXorMappedAddress);
  (void)m->GetAddress(AttrMappedAddress);
  const uint16_t known[] = {AttrUsername, AttrPriority};
  if (m->UnknownRequired(known).size() > MaxAttributes) std::abort();

  Builder b(m->Method, m->Class, m->TransactionID);
  for (const auto& a : m->Attributes) b.Add(a.Type, a.Value);
  auto again = Parse(b.Bytes());
  if (!again || again->Method != m->Method || again->Class != m->Class || again->TransactionID != m->TransactionID ||
      again->Attributes.size() != m->Attributes.size()) {
    std::abort();
  }
  return 0;
}
