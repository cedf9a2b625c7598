// AV1 temporal units in their two byte forms.
//
// Inside the server a temporal unit is a list of OBUs without obu_size
// fields, each beginning with its header byte: the form that the AV1 RTP
// payload format carries, which puts the lengths outside the OBUs. Containers
// and RTMP carry the low-overhead bitstream format (AV1 section 5.2), in
// which every OBU has its size field. `Bitstream` converts between the two:
//
//   av1::Bitstream bs;
//   if (auto ok = bs.Unmarshal(sample); !ok) { ... }    // low-overhead -> list
//   auto bytes = av1::Bitstream::MarshalOBUs(tu);      // list -> low-overhead
//
// `Unmarshal` copies every OBU, so the list does not refer to the input.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/av1/obu.hpp"

namespace pelkora::av1 {

struct Bitstream {
  // The OBUs of one temporal unit, without size fields.
  std::vector<common::Bytes> OBUs;

  // Splits a low-overhead temporal unit and appends its OBUs, with the
  // has-size-field bit cleared and the size field removed. On failure the
  // OBUs found before the error stay appended; callers discard the record.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // The low-overhead form of OBUs.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const { return MarshalOBUs(OBUs); }

  // The low-overhead form of any list of OBUs (byte vectors, views, shared
  // buffers): an OBU without a size field gets one, an OBU that has one is
  // copied unchanged. Fails, writing nothing, when an OBU header does not read.
  template <typename Range>
  [[nodiscard]] static common::Result<common::Bytes> MarshalOBUs(const Range& obus);
};

// Whether a decoder can start at this temporal unit (list form): it holds a
// sequence header OBU.
template <typename Range>
[[nodiscard]] bool IsRandomAccess2(const Range& tu) {
  for (const auto& o : tu) {
    const common::ByteView obu(o);
    if (!obu.empty() && TypeOf(obu[0]) == OBUType::SequenceHeader) return true;
  }
  return false;
}

template <typename Range>
common::Result<common::Bytes> Bitstream::MarshalOBUs(const Range& obus) {
  size_t size = 0;
  for (const auto& o : obus) {
    const common::ByteView obu(o);
    OBUHeader h;
    if (auto ok = h.Unmarshal(obu); !ok) return common::Fail(ok.error());
    if (!h.HasSize && obu.size() - 1 > std::numeric_limits<uint32_t>::max()) {
      return common::Fail("OBU size does not fit in 32 bits");
    }
    size += obu.size();
    if (!h.HasSize) size += LEB128{static_cast<uint32_t>(obu.size() - 1)}.MarshalSize();
  }

  common::Bytes out(size);
  size_t n = 0;
  for (const auto& o : obus) {
    const common::ByteView obu(o);
    if ((obu[0] & 0x02) != 0) {
      std::memcpy(out.data() + n, obu.data(), obu.size());
      n += obu.size();
      continue;
    }
    out[n++] = obu[0] | 0x02;
    n += LEB128{static_cast<uint32_t>(obu.size() - 1)}.MarshalTo(std::span<uint8_t>(out).subspan(n));
    if (obu.size() > 1) std::memcpy(out.data() + n, obu.data() + 1, obu.size() - 1);
    n += obu.size() - 1;
  }
  return out;
}

}  // namespace pelkora::av1
