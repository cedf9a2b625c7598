// Fuzz target: every JPEG segment reader on arbitrary bodies; what reads is
// written again.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/jpeg/markers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelkora::jpeg;
  const common::ByteView buf(data, size);
  DefineQuantizationTable dqt;
  if (dqt.Unmarshal(buf)) (void)dqt.Marshal();
  DefineRestartInterval dri;
  if (dri.Unmarshal(buf)) (void)dri.Marshal();
  StartOfFrame1 sof;
  if (sof.Unmarshal(buf)) (void)sof.Marshal();
  StartOfScan sos;
  (void)sos.Unmarshal(buf);
  return 0;
}
