/*
 * Reads and writes a RAND payload as one length byte and that many data bytes, which are copied
 * into the record.
 */
#include "rtsplib/mikey/payload_rand.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {

common::Result<size_t> PayloadRAND::Unmarshal(common::ByteView buf) {
  if (buf.size() < 2) return common::Fail("buffer too short");
  const size_t len = buf[1];
  if (len < 16) return common::Fail(common::Sprintf("invalid data len: %v", len));
  // A length byte of 16 needs 18 bytes in all. Longer input is fine, as the caller continues after
  // the returned count.
  if (buf.size() < 2 + len) return common::Fail("buffer too short");
  Data.assign(buf.begin() + 2, buf.begin() + 2 + len);
  return 2 + len;
}

common::Status PayloadRAND::MarshalTo(std::span<uint8_t> buf) const {
  if (auto ok = detail::CheckFits("RAND length", Data.size(), 0xff); !ok) return ok;
  buf[1] = static_cast<uint8_t>(Data.size());
  std::copy(Data.begin(), Data.end(), buf.begin() + 2);
  return common::Ok();
}

}  // namespace rivelka::mikey
