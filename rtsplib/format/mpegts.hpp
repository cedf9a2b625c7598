// A whole MPEG transport stream carried in RTP (RFC 2250), always on the
// static payload type 33.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class MPEGTS final : public FormatOf<MPEGTS> {
 public:
  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "MPEG-TS"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 33; }
  [[nodiscard]] std::string RTPMap() const override { return "MP2T/90000"; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
