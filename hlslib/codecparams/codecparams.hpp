// Codec strings of RFC 6381, as the "CODECS" attribute of multivariant
// playlists lists them: avc1.64001f, hvc1.1.6.L93.90, av01.0.08M.08.0.110.01.01.01.0,
// vp09.00.10.08, mp4a.40.2, opus, flac.
//
//   std::string s = codecparams::Marshal(track.Codec);   // "" when there is none
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hlslib/codecs/codecs.hpp"
#include "medialib/codecs/h265/sps.hpp"

namespace sundrel::codecparams {

// The codec string, or "" when the codec has none (KLV) or its parameters do
// not parse (an H.264 SPS shorter than 4 bytes, an H.265 SPS or AV1 sequence
// header that does not read). Never fails otherwise.
[[nodiscard]] std::string Marshal(const codecs::Codec& codec);

// The value in decimal, padded with "0" on the left to at least width digits.
[[nodiscard]] std::string LeadingZeros(uint64_t value, int width);

// The 32 general profile compatibility flags as one value, flag j as bit j,
// in hexadecimal without leading zeros.
[[nodiscard]] std::string H265EncodeCompatibilityFlag(const std::array<bool, 32>& flags);

// The general constraint indicator flags: the first byte in hexadecimal, then
// "." and the second byte when that is not 0.
[[nodiscard]] std::string H265EncodeGeneralConstraintIndicatorFlags(const pelkora::h265::SPS_ProfileTierLevel& ptl);

}  // namespace sundrel::codecparams
