/*
 * Converts access units to and from the payload form that MP4 stores: the Fill methods replace the
 * payload and the sync flag, the Get methods parse the payload again, and Duration is left to the
 * caller.
 */
#include "medialib/formats/fmp4/sample.hpp"

#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"

namespace pelkora::fmp4 {

common::Status Sample::FillH264(int32_t ptsOffset, std::span<const common::ByteView> au) {
  Payload = common::SharedBytes(h264::AVCC::Marshal(au));
  PTSOffset = ptsOffset;
  IsNonSyncSample = !h264::IsRandomAccess(h264::NALUs(au.begin(), au.end()));
  return common::Ok();
}

common::Status Sample::FillH265(int32_t ptsOffset, std::span<const common::ByteView> au) {
  // H.265 uses the same length-prefixed framing as H.264, so only the sync test differs.
  Payload = common::SharedBytes(h264::AVCC::Marshal(au));
  PTSOffset = ptsOffset;
  IsNonSyncSample = !h265::IsRandomAccess(au);
  return common::Ok();
}

common::Status Sample::FillAV1(std::span<const common::ByteView> tu) {
  auto bytes = av1::Bitstream::MarshalOBUs(tu);
  // Returns before the first assignment, which keeps the old payload and flag together.
  if (!bytes) return common::Fail(bytes.error());
  Payload = common::SharedBytes(std::move(*bytes));
  IsNonSyncSample = !av1::IsRandomAccess2(tu);
  return common::Ok();
}

common::Result<h264::NALUs> Sample::GetH264() const { return h264::AVCC::Unmarshal(Payload); }

common::Result<h264::NALUs> Sample::GetH265() const { return h264::AVCC::Unmarshal(Payload); }

common::Result<std::vector<common::Bytes>> Sample::GetAV1() const {
  av1::Bitstream bs;
  if (auto ok = bs.Unmarshal(Payload); !ok) return common::Fail(ok.error());
  return std::move(bs.OBUs);
}

}  // namespace pelkora::fmp4
