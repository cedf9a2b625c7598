/*
 * Splits a low-overhead AV1 stream into separately owned OBUs, one per loop pass, dropping each
 * size field.
 */
#include "medialib/codecs/av1/bitstream.hpp"

namespace pelkora::av1 {

common::Status Bitstream::Unmarshal(common::ByteView buf) {
  while (true) {
    OBUHeader h;
    if (auto ok = h.Unmarshal(buf); !ok) return ok;
    if (!h.HasSize) return common::Fail("OBU size not present");

    LEB128 obu_size;
    auto n = obu_size.Unmarshal(buf.subspan(1));
    if (!n) return common::Fail(n.error());
    const size_t payload_start = 1 + *n;
    // Subtracting cannot wrap, since the header and size bytes were read from buf; adding to the
    // untrusted size is avoided.
    if (obu_size.Value > buf.size() - payload_start) return common::Fail("not enough bytes");

    common::Bytes obu(1 + size_t{obu_size.Value});
    obu[0] = buf[0] & 0xFD;
    if (obu_size.Value > 0) std::memcpy(obu.data() + 1, buf.data() + payload_start, obu_size.Value);
    OBUs.push_back(std::move(obu));

    buf = buf.subspan(payload_start + obu_size.Value);
    // Tested at the end, so empty input fails in the header read.
    if (buf.empty()) return common::Ok();
  }
}

}  // namespace pelkora::av1
