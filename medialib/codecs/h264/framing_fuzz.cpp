// Fuzz target: Annex B and AVCC splitting, emulation-prevention removal and
// the random-access test on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/h264/framing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  if (auto au = pelkora::h264::AnnexB::Unmarshal(buf)) {
    (void)pelkora::h264::IsRandomAccess(*au);
    (void)pelkora::h264::AVCC::Unmarshal(pelkora::h264::AVCC::Marshal(*au));
  }
  if (auto au = pelkora::h264::AVCC::Unmarshal(buf)) {
    (void)pelkora::h264::IsRandomAccess(*au);
  }
  (void)pelkora::h264::EmulationPreventionRemove(buf);
  return 0;
}
