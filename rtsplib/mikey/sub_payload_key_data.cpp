/*
 * Reads and writes one key with its optional SPI. KV decides the layout in the reader, the size
 * calculation and the writer alike, so the three have to change together.
 */
#include "rtsplib/mikey/sub_payload_key_data.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {

common::Result<size_t> SubPayloadKeyData::Unmarshal(common::ByteView buf) {
  if (buf.size() < 4) return common::Fail("buffer too short");

  // One byte holds both fields: 0x21 splits into type 2 (TEK) and KV 1 (SPI).
  Type = static_cast<SubPayloadKeyDataType>(buf[1] >> 4);
  if (Type != SubPayloadKeyDataTypeTEK) {
    return common::Fail(common::Sprintf("unsupported key type: %v", static_cast<unsigned>(Type)));
  }
  KV = static_cast<SubPayloadKeyDataKV>(buf[1] & 0x0f);
  if (KV != SubPayloadKeyDataKVNull && KV != SubPayloadKeyDataKVSPI) {
    return common::Fail(common::Sprintf("unsupported KV: %v", static_cast<unsigned>(KV)));
  }

  const size_t key_len = detail::Get16(&buf[2]);
  size_t n = 4;
  // The minimum of 4 covered only the head; from here the bounds grow with the lengths read. A
  // 30-byte key with a 4-byte SPI takes 4 + 30 + 1 + 4 = 39 bytes.
  if (buf.size() < n + key_len) return common::Fail("buffer too short");
  KeyData.assign(buf.begin() + n, buf.begin() + n + key_len);
  n += key_len;

  if (KV == SubPayloadKeyDataKVSPI) {
    if (buf.size() < n + 1) return common::Fail("buffer too short");
    const size_t spi_len = buf[n];
    ++n;
    if (buf.size() < n + spi_len) return common::Fail("buffer too short");
    SPI.assign(buf.begin() + n, buf.begin() + n + spi_len);
    n += spi_len;
  }
  return n;
}

size_t SubPayloadKeyData::MarshalSize() const {
  size_t n = 4 + KeyData.size();
  // An SPI held while KV is null is neither counted here nor written by MarshalTo; the size and
  // the bytes written must agree, as PayloadKEMAC places the next sub-payload by this size.
  if (KV == SubPayloadKeyDataKVSPI) n += 1 + SPI.size();
  return n;
}

common::Status SubPayloadKeyData::MarshalTo(std::span<uint8_t> buf) const {
  if (auto ok = detail::CheckFits("key data length", KeyData.size(), 0xffff); !ok) return ok;
  if (KV == SubPayloadKeyDataKVSPI) {
    if (auto ok = detail::CheckFits("SPI length", SPI.size(), 0xff); !ok) return ok;
  }
  buf[1] = static_cast<uint8_t>((Type & 0x0f) << 4 | (KV & 0x0f));
  detail::Put16(&buf[2], static_cast<uint16_t>(KeyData.size()));
  size_t n = 4;
  std::copy(KeyData.begin(), KeyData.end(), buf.begin() + n);
  n += KeyData.size();
  if (KV == SubPayloadKeyDataKVSPI) {
    buf[n++] = static_cast<uint8_t>(SPI.size());
    std::copy(SPI.begin(), SPI.end(), buf.begin() + n);
  }
  return common::Ok();
}

}  // namespace rivelka::mikey
