// Recorded segments as the playback reads them: the header, the duration
// from the fragments, and every sample muxed into both outputs.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/playback/muxer.hpp"
#include "internal/playback/segment_fmp4.hpp"

namespace {

class Discard final : public common::Writer {
 public:
  common::Status Write(common::ByteView) override { return common::Ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::playback;
  auto f = SegmentFile::FromBytes(common::SharedBytes(common::Bytes(data, data + size)));
  auto h = segmentFMP4ReadHeader(*f);
  if (!h) return 0;
  (void)segmentFMP4ReadDurationFromParts(*f, *h->init);

  pelkora::fmp4::Init init;
  init.Tracks = h->init->Tracks;
  Discard out;
  MuxerFMP4 fm(&out);
  fm.writeInit(init);
  if (segmentFMP4MuxParts(*f, std::chrono::milliseconds(-500), std::chrono::seconds(60), init.Tracks, fm)) {
    (void)fm.flush();
  }
  MuxerMP4 pm(&out);
  pm.writeInit(init);
  if (segmentFMP4MuxParts(*f, std::chrono::milliseconds(0), std::chrono::seconds(60), init.Tracks, pm)) {
    (void)pm.flush();
  }
  return 0;
}
