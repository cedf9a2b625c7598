/*
 * Reads and writes a KEMAC payload by walking its chain of key data sub-payloads, where a
 * sub-payload parses its own bytes and reports how many it took. The link byte at the head of a
 * sub-payload belongs to this code in both directions: it tells the reader whether another one
 * follows, and the writer fills it in.
 */
#include "rtsplib/mikey/payload_kemac.hpp"

#include "common/format.hpp"
#include "rtsplib/mikey/wire.hpp"

namespace rivelka::mikey {
namespace {

constexpr uint8_t payloadTypeKeyData = 20;

}  // namespace

common::Result<size_t> PayloadKEMAC::Unmarshal(common::ByteView buf) {
  if (buf.size() < 4) return common::Fail("buffer too short");
  EncrAlg = static_cast<PayloadKEMACEncrAlg>(buf[1]);
  if (EncrAlg != PayloadKEMACEncrAlgNULL) {
    return common::Fail(common::Sprintf("unsupported encr alg: %v", static_cast<unsigned>(EncrAlg)));
  }
  const size_t encr_len = detail::Get16(&buf[2]);
  // The last 1 is the MAC algorithm byte behind the chain. With E = 34 the payload needs 39 bytes
  // and that byte is buf[38].
  if (buf.size() < 4 + encr_len + 1) return common::Fail("buffer too short");

  // Every sub-payload takes at least 4 bytes, so the list stays below the
  // input's size.
  const common::ByteView chain = buf.subspan(4, encr_len);
  SubPayloads.clear();
  size_t n = 0;
  while (true) {
    SubPayloadKeyData sp;
    auto used = sp.Unmarshal(chain.subspan(n));
    if (!used) return common::Fail(used.error());
    // In bounds, because the read above fails on fewer than 4 bytes; an empty chain (E = 0)
    // therefore ends in that error.
    const uint8_t next = chain[n];
    n += *used;
    SubPayloads.push_back(std::move(sp));
    if (next == 0) {
      if (n != encr_len) return common::Fail("detected unread bytes");
      break;
    }
    if (next != payloadTypeKeyData) return common::Fail(common::Sprintf("unsupported payload type: %v", next));
  }

  MacAlg = static_cast<PayloadKEMACMacAlg>(buf[4 + encr_len]);
  if (MacAlg != PayloadKEMACMacAlgNULL) {
    return common::Fail(common::Sprintf("unsupported mac alg: %v", static_cast<unsigned>(MacAlg)));
  }
  return 4 + encr_len + 1;
}

size_t PayloadKEMAC::MarshalSize() const {
  size_t n = 5;
  for (const auto& sp : SubPayloads) n += sp.MarshalSize();
  return n;
}

common::Status PayloadKEMAC::MarshalTo(std::span<uint8_t> buf) const {
  const size_t encr_len = MarshalSize() - 5;
  if (auto ok = detail::CheckFits("encrypted data length", encr_len, 0xffff); !ok) return ok;

  buf[1] = EncrAlg;
  detail::Put16(&buf[2], static_cast<uint16_t>(encr_len));
  size_t n = 4;
  for (size_t i = 0; i < SubPayloads.size(); ++i) {
    const size_t size = SubPayloads[i].MarshalSize();
    // The sub-payload's own MarshalTo leaves its byte 0 alone, so the link is set here: with two
    // keys, 20 and then 0.
    buf[n] = i + 1 < SubPayloads.size() ? payloadTypeKeyData : 0;
    if (auto ok = SubPayloads[i].MarshalTo(buf.subspan(n, size)); !ok) return ok;
    n += size;
  }
  buf[n] = MacAlg;
  return common::Ok();
}

}  // namespace rivelka::mikey
