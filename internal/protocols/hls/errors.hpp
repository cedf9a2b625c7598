// The error that both conversions between a path's stream and HLS tracks
// share.
#pragma once

#include "common/error.hpp"

namespace velm::protocols::hls {

// Nothing of the stream can be carried: no track of a remote HLS stream has
// a format (ToStream), or no format of a stream goes into the HLS muxer
// (FromStream). FLAC is carried too, as an application format.
inline constexpr common::ErrorKind ErrNoSupportedCodecs{
    "the stream doesn't contain any supported codec, which are currently AV1, VP9, H265, H264, Opus, MPEG-4 Audio, "
    "KLV"};

}  // namespace velm::protocols::hls
