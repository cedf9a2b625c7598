// Fuzz target: the decode-timestamp extractor on arbitrary access units. The
// input is a series of records: a 2-byte PTS step (signed, in 90 kHz ticks
// times 16), a 2-byte length, then that many bytes of Annex B access unit.
// The DTS values returned must never decrease.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/h264/dts_extractor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::h264::DTSExtractor extractor;
  extractor.Initialize();
  int64_t pts = 0;
  bool have_dts = false;
  int64_t last_dts = 0;
  size_t pos = 0;
  while (size - pos >= 4) {
    const auto step = static_cast<int16_t>(static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]));
    const size_t len = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
    pos += 4;
    if (len > size - pos) break;
    pts += int64_t{step} * 16;
    auto au = pelkora::h264::AnnexB::Unmarshal(common::ByteView(data + pos, len));
    pos += len;
    if (!au) continue;
    auto dts = extractor.Extract(*au, pts);
    if (!dts) continue;
    if (have_dts && *dts < last_dts) __builtin_trap();
    have_dts = true;
    last_dts = *dts;
  }
  return 0;
}
