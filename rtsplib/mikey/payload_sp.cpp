/*
 * Converts between a security policy record and its bytes, a fixed 5-byte head followed by type,
 * length and value triples. Reading is bounded twice, by the input's size and by the parameter
 * length the head declares, while writing derives that length from the values.
 */
#include "rtsplib/mikey/payload_sp.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {

common::Result<size_t> PayloadSP::Unmarshal(common::ByteView buf) {
  if (buf.size() < 5) return common::Fail("buffer too short");
  PolicyNo = buf[1];
  ProtType = static_cast<PayloadSPProtType>(buf[2]);
  if (ProtType != PayloadSPProtTypeSRTP) {
    return common::Fail(common::Sprintf("unsupported prot type: %v", static_cast<unsigned>(ProtType)));
  }
  const size_t end = 5 + size_t{detail::Get16(&buf[3])};

  // Each parameter takes at least 2 bytes, so the list stays below the
  // input's size.
  PolicyParams.clear();
  size_t n = 5;
  while (n < end) {
    // n never passes buf.size(), so this subtraction cannot wrap around.
    if (buf.size() - n < 2) return common::Fail("buffer too short");
    const auto type = static_cast<PayloadSPPolicyParamType>(buf[n]);
    const size_t len = buf[n + 1];
    n += 2;
    if (buf.size() - n < len) return common::Fail("buffer too short");
    // The parameters must fill the declared length exactly. With P = 3, end is 8 and a value
    // starting at 7 may have 1 byte; a length of 2 gives 9 and fails, even if the input holds
    // more.
    if (n + len > end) return common::Fail("policy param overflowed");
    PolicyParams.push_back({type, common::Bytes(buf.begin() + n, buf.begin() + n + len)});
    n += len;
  }
  return end;
}

size_t PayloadSP::MarshalSize() const {
  size_t n = 5;
  for (const auto& p : PolicyParams) n += 2 + p.Value.size();
  return n;
}

common::Status PayloadSP::MarshalTo(std::span<uint8_t> buf) const {
  // Lengths are checked before the first byte is written, so a failure leaves buf untouched.
  for (const auto& p : PolicyParams) {
    if (auto ok = detail::CheckFits("policy param length", p.Value.size(), 0xff); !ok) return ok;
  }
  const size_t params = MarshalSize() - 5;
  if (auto ok = detail::CheckFits("policy params length", params, 0xffff); !ok) return ok;

  buf[1] = PolicyNo;
  buf[2] = ProtType;
  detail::Put16(&buf[3], static_cast<uint16_t>(params));
  size_t n = 5;
  for (const auto& p : PolicyParams) {
    buf[n] = p.Type;
    buf[n + 1] = static_cast<uint8_t>(p.Value.size());
    std::copy(p.Value.begin(), p.Value.end(), buf.begin() + n + 2);
    n += 2 + p.Value.size();
  }
  return common::Ok();
}

}  // namespace rivelka::mikey
