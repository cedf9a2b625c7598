/*
 * Converts the header that opens a MIKEY message between its wire bytes and `Header`. Reading
 * checks each field as it is stored and stops at the first unsupported value, so a failed read
 * leaves the fields before it already overwritten. Writing does not repeat those checks; it
 * refuses only a map too long for its count byte. The code of the first payload passes through as
 * an argument, since it belongs to the message's chain and not to `Header`.
 */
#include "rtsplib/mikey/header.hpp"

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {

common::Result<size_t> Header::Unmarshal(common::ByteView buf, uint8_t& next_payload) {
  // Covers the ten fixed bytes, so the reads up to buf[9] need no further check.
  if (buf.size() < 10) return common::Fail("header too short");

  Version = buf[0];
  if (Version != 1) return common::Fail(common::Sprintf("unsupported version: %v", Version));

  DataType = static_cast<mikey::DataType>(buf[1]);
  if (DataType != DataTypeInitiatorPSK) {
    return common::Fail(common::Sprintf("unsupported data type: %v", static_cast<unsigned>(DataType)));
  }

  next_payload = buf[2];

  V = (buf[3] >> 7) != 0;
  if (V) return common::Fail(common::Sprintf("unsupported V: %v", V));

  PRFFunc = buf[3] & 0x7f;
  if (PRFFunc != 0) return common::Fail(common::Sprintf("unsupported PRFFunc: %v", PRFFunc));

  CSBID = detail::Get32(&buf[4]);
  const size_t n = buf[8];

  CSIDMapType = static_cast<mikey::CSIDMapType>(buf[9]);
  if (CSIDMapType != CSIDMapTypeSRTPID) {
    return common::Fail(common::Sprintf("unsupported map type: %d", static_cast<unsigned>(CSIDMapType)));
  }

  // Two entries give 10 + 9 * 2 = 28 bytes. The length is checked before the resize and the entry
  // reads, which rely on it.
  const size_t size = 10 + 9 * n;
  if (buf.size() < size) return common::Fail("header too short");

  CSIDMapInfo.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &buf[10 + 9 * i];
    CSIDMapInfo[i] = {p[0], detail::Get32(p + 1), detail::Get32(p + 5)};
  }
  return size;
}

common::Status Header::MarshalTo(std::span<uint8_t> buf, uint8_t next_payload) const {
  // Checked before the first write: the count is stored in one byte, where 256 would become 0.
  if (auto ok = detail::CheckFits("number of CS ID map entries", CSIDMapInfo.size(), 255); !ok) return ok;
  buf[0] = Version;
  buf[1] = DataType;
  buf[2] = next_payload;
  buf[3] = static_cast<uint8_t>((V ? 0x80 : 0) | (PRFFunc & 0x7f));
  detail::Put32(&buf[4], CSBID);
  buf[8] = static_cast<uint8_t>(CSIDMapInfo.size());
  buf[9] = CSIDMapType;
  for (size_t i = 0; i < CSIDMapInfo.size(); ++i) {
    uint8_t* p = &buf[10 + 9 * i];
    p[0] = CSIDMapInfo[i].PolicyNo;
    detail::Put32(p + 1, CSIDMapInfo[i].SSRC);
    detail::Put32(p + 5, CSIDMapInfo[i].ROC);
  }
  return common::Ok();
}

}  // namespace rivelka::mikey
