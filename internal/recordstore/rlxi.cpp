/*
 * Serializes the recording info box and reads it back, both methods walking the same fields in the
 * same order after the version and flags, so a change to one needs the same change in the other.
 */
#include "internal/recordstore/rlxi.hpp"

#include <memory>

namespace velm::recordstore {

namespace mp4 = pelkora::mp4;

common::Status Rlxi::MarshalPayload(common::Bytes& out) const {
  PutFullHeader(out);
  mp4::PutBytes(out, common::ByteView(StreamID.data(), StreamID.size()));
  mp4::PutU64(out, SegmentNumber);
  mp4::PutU64(out, static_cast<uint64_t>(DTS));
  mp4::PutU64(out, static_cast<uint64_t>(NTP));
  return common::Ok();
}

common::Result<size_t> Rlxi::UnmarshalPayload(common::ByteView payload) {
  mp4::ByteReader r(payload);
  ReadFullHeader(r);
  if (!r.Ok()) return common::Fail(r.Status().error());
  if (Version != 0) return common::Fail("unsupported box version");
  const common::ByteView id = r.Take(StreamID.size());
  // The copy waits for r.Ok(), so a payload that ends inside the ID leaves StreamID as it was; the
  // number and the two times are assigned first and checked once, below.
  if (r.Ok()) std::copy(id.begin(), id.end(), StreamID.begin());
  SegmentNumber = r.U64();
  DTS = static_cast<int64_t>(r.U64());
  NTP = static_cast<int64_t>(r.U64());
  if (auto ok = r.Status(); !ok) return common::Fail(ok.error());
  return r.Pos();
}

void RegisterBoxes() {
  mp4::RegisterBoxType("rlxi", mp4::BoxKind{[] { return std::make_unique<Rlxi>(); }, false});
}

}  // namespace velm::recordstore
