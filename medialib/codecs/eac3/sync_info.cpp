/*
 * Unpacks the bit fields after the E-AC-3 sync word into SyncInfo, then turns the stored codes
 * into a sample rate and a channel count through small tables. The getters look only at the stored
 * codes, so their results describe a frame only after Unmarshal has succeeded. A failed parse can
 * leave some fields already overwritten.
 */
#include "medialib/codecs/eac3/sync_info.hpp"

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::eac3 {
namespace {

constexpr int kSampleRates[3] = {48000, 44100, 32000};   // by fscod
constexpr int kSampleRates2[3] = {24000, 22050, 16000};  // by fscod2 (reduced rates)
constexpr int kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

}  // namespace

common::Status SyncInfo::Unmarshal(common::ByteView frame) {
  if (frame.size() < 8) return common::Fail("not enough bytes");
  if (frame[0] != 0x0B || frame[1] != 0x77) return common::Fail("invalid sync word");

  // 45 bits from bit 16 fit in the 8 bytes checked above.
  int64_t pos = 16;
  Strmtyp = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 2));
  Substreamid = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 3));
  Frmsiz = static_cast<uint16_t>(bits::ReadBitsUnsafe(frame, pos, 11));
  Fscod = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 2));
  // Both branches consume two bits, so acmod starts at bit 36 either way.
  if (Fscod == 3) {
    Fscod2 = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 2));
    if (Fscod2 == 3) return common::Fail("invalid fscod2");
    Numblkscod = 3;  // reduced sample rates always carry 6 blocks
  } else {
    Numblkscod = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 2));
  }
  Acmod = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 3));
  Lfeon = bits::ReadFlagUnsafe(frame, pos);
  Bsid = static_cast<uint8_t>(bits::ReadBitsUnsafe(frame, pos, 5));
  if (Bsid != 16) return common::Fail(common::Errorf("invalid bsid for E-AC-3: %d (expected 16)", Bsid));
  return common::Ok();
}

int SyncInfo::SampleRate() const {
  // A parse refused for fscod2 leaves both codes at 3, which gives 0 here rather than an index
  // past the table.
  if (Fscod == 3) return Fscod2 < 3 ? kSampleRates2[Fscod2] : 0;
  return Fscod < 3 ? kSampleRates[Fscod] : 0;
}

int SyncInfo::ChannelCount() const {
  return (Acmod < 8 ? kAcmodChannels[Acmod] : 0) + (Lfeon ? 1 : 0);
}

}  // namespace pelkora::eac3
