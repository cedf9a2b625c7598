// Display labels of media formats: what log lines and API records call a
// track ("H264", "MPEG-4 Audio", "FLAC").
//
//   formatlabel::FormatToLabel(*format);            // "H264"
//   formatlabel::MediasToLabels(desc.Medias);       // {"H264", "MPEG-4 Audio"}
//
// The label follows the concrete kind of the format; a generic format is
// "FLAC" when its rtpmap begins with "flac/" in any letter case, else
// "Generic".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::formatlabel {

// A text naming a media format for people.
using Label = std::string;

[[nodiscard]] Label FormatToLabel(const rivelka::format::Format& format);

// The labels of the formats, in order.
[[nodiscard]] std::vector<Label> FormatsToLabels(const std::vector<std::shared_ptr<rivelka::format::Format>>& formats);

// The labels of every format of the medias, media after media.
[[nodiscard]] std::vector<Label> MediasToLabels(
    const std::vector<std::shared_ptr<rivelka::description::Media>>& medias);

}  // namespace velm::formatlabel
