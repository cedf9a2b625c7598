// The recording info box ("rlxi"): which recording run an fMP4 segment
// belongs to, where it stands in that run, and the decode time and
// wall-clock time at which it begins.
//
// The recorder writes one into the user data (moov/udta) of every segment's
// initialisation part; readers join consecutive segments of one run with it
// (same StreamID, SegmentNumber one more) and place their samples by the
// difference of their DTS values.
//
//   recordstore::RegisterBoxes();                  // once, at program start
//   auto box = std::make_shared<recordstore::Rlxi>();
//   box->StreamID = run_id; box->SegmentNumber = n; box->DTS = dts_ns; box->NTP = ntp_ns;
//   init.UserData = {box};
//
// Layout (52 bytes, big-endian): size, "rlxi", version 0, flags 0, StreamID
// (16 bytes), SegmentNumber (u64), DTS (s64), NTP (s64). A box of another
// version does not decode, and the initialisation part holding it fails to
// read.
#pragma once

#include <array>
#include <cstdint>

#include "medialib/formats/mp4/box.hpp"

namespace velm::recordstore {

class Rlxi final : public pelkora::mp4::FullBox {
 public:
  std::array<uint8_t, 16> StreamID{};  // the run's random UUID, in UUID byte order
  uint64_t SegmentNumber = 0;           // 0 for the run's first segment
  int64_t DTS = 0;                      // nanoseconds, on the run's own timeline
  int64_t NTP = 0;                      // nanoseconds since 1970-01-01T00:00:00Z

  [[nodiscard]] pelkora::mp4::BoxType Type() const override { return "rlxi"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override;
  // Fails with "unsupported box version" for a version other than 0, or
  // with the payload reader's error when the box is short.
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override;

  friend bool operator==(const Rlxi& a, const Rlxi& b) {
    return a.Version == b.Version && a.Flags == b.Flags && a.StreamID == b.StreamID &&
           a.SegmentNumber == b.SegmentNumber && a.DTS == b.DTS && a.NTP == b.NTP;
  }
};

// Makes "rlxi" known to the MP4 box reader, so that reading an
// initialisation part decodes it into an Rlxi. Idempotent; any thread.
void RegisterBoxes();

}  // namespace velm::recordstore
