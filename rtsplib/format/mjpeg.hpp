// The Motion JPEG format (RFC 2435), always on the static payload type 26
// and without parameters.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class MJPEG final : public FormatOf<MJPEG> {
 public:
  [[nodiscard]] int ClockRate() const override { return 90000; }
  [[nodiscard]] std::string_view Codec() const override { return "M-JPEG"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return 26; }
  [[nodiscard]] std::string RTPMap() const override { return "JPEG/90000"; }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext&) override { return common::Ok(); }
};

}  // namespace rivelka::format
