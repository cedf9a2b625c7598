/*
 * Turns G.711 bytes into big-endian 16-bit samples by table lookup, one shared loop serving both
 * laws.
 */
#include "medialib/codecs/g711/g711.hpp"

namespace pelkora::g711 {
namespace {

void Expand(common::Bytes& out, common::ByteView encoded, const std::array<int16_t, 256>& table) {
  out.resize(encoded.size() * 2);
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Unsigned, so the shift below works on the plain bit pattern: -8 becomes 0xFFF8, written FF
    // F8.
    const auto sample = static_cast<uint16_t>(table[encoded[i]]);
    out[2 * i] = static_cast<uint8_t>(sample >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(sample);
  }
}

}  // namespace

void Mulaw::Unmarshal(common::ByteView encoded) { Expand(*this, encoded, MulawDecodeTable); }

void Alaw::Unmarshal(common::ByteView encoded) { Expand(*this, encoded, AlawDecodeTable); }

}  // namespace pelkora::g711
