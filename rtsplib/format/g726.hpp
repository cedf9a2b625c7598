// The G.726 format (RFC 3551 section 4.5.4): bit rate, and whether the
// codewords are packed in the big-endian order of ITU-T I.366.2 ("AAL2-"
// encoding names) rather than RFC 3551's little-endian order.
#pragma once

#include "rtsplib/format/format.hpp"

namespace rivelka::format {

class G726 final : public FormatOf<G726> {
 public:
  static constexpr format::Kind kind = format::Kind::G726;

  uint8_t PayloadTyp = 0;
  int BitRate = 0;  // 16, 24, 32 or 40 kbit/s
  bool BigEndian = false;

  [[nodiscard]] int ClockRate() const override { return 8000; }
  [[nodiscard]] std::string_view Codec() const override { return "G726"; }
  [[nodiscard]] FMTPMap FMTP() const override { return {}; }
  [[nodiscard]] bool PTSEqualsDTS(common::ByteView) const override { return true; }
  [[nodiscard]] uint8_t PayloadType() const override { return PayloadTyp; }
  [[nodiscard]] std::string RTPMap() const override {
    return std::string(BigEndian ? "AAL2-" : "") + "G726-" + std::to_string(BitRate) + "/8000";
  }

 private:
  [[nodiscard]] common::Status unmarshal(const UnmarshalContext& ctx) override;
};

}  // namespace rivelka::format
