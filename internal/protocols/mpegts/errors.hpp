// The error that both MPEG-TS conversions share.
#pragma once

#include "common/error.hpp"

namespace velm::protocols::mpegts {

// Nothing of the stream can be carried: no format of a description has an
// MPEG-TS form (FromStream), or no track of an MPEG-TS program has a format
// (ToStream). The list in the text is the one users know; KLV and LATM are
// carried too.
inline constexpr common::ErrorKind errNoSupportedCodecs{
    "the stream doesn't contain any supported codec, which are currently H265, H264, MPEG-4 Video, "
    "MPEG-1/2 Video, Opus, MPEG-4 Audio, MPEG-1/2 Audio, AC-3"};

}  // namespace velm::protocols::mpegts
