/*
 * Reads and writes a timestamp payload of fixed size, refusing on reading a type other than 0
 * because the width of the value depends on the type.
 */
#include "rtsplib/mikey/payload_t.hpp"

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {

common::Result<size_t> PayloadT::Unmarshal(common::ByteView buf) {
  if (buf.size() < 10) return common::Fail("buffer too short");
  TSType = buf[1];
  if (TSType != 0) return common::Fail(common::Sprintf("unsupported TSType: %v", TSType));
  TSValue = detail::Get64(&buf[2]);
  return 10;
}

common::Status PayloadT::MarshalTo(std::span<uint8_t> buf) const {
  buf[1] = TSType;
  detail::Put64(&buf[2], TSValue);
  return common::Ok();
}

}  // namespace rivelka::mikey
