// Checks and indexes of parsed remote descriptions.
#pragma once

#include <map>
#include <span>
#include <string>

#include "common/error.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::protocols::webrtc {

// Whether a remote description carries what this system takes: at most one
// audio and one video section and nothing else. Fails with "unsupported
// media '%s'", "only a single video and a single audio track are
// supported" or "no valid tracks found".
[[nodiscard]] common::Status TracksAreValid(std::span<const rivelka::sdp::MediaDescription> medias);

// The RTP stream identifiers ("a=rid", RFC 8851) of one media section, each
// with its position among them: the text before the first blank, counted in
// attribute order; a repeated one takes the count at its repetition.
[[nodiscard]] std::map<std::string, int> ridIndexByMedia(const rivelka::sdp::MediaDescription& m);

}  // namespace velm::protocols::webrtc
