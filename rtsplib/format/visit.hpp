// Dispatch on a format's kind: `Visit` calls the visitor with the format as
// its concrete type, through one switch over the closed set of kinds (see
// `Kind`). A visitor names the kinds it treats apart and takes the others
// with a generic overload; each overload returns the same type.
//
//   auto label = format::Visit(f, common::Overloaded{
//       [](const format::H264& h) { return Label(h); },
//       [](const format::Generic& g) { return GenericLabel(g); },
//       [](const format::Format& other) { return std::string(other.Codec()); }});
#pragma once

#include <cstdlib>
#include <utility>

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/vorbis.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {

template <typename V>
decltype(auto) Visit(const Format& f, V&& v) {
  switch (f.Kind()) {
    case Kind::AC3: return std::forward<V>(v)(static_cast<const AC3&>(f));
    case Kind::AV1: return std::forward<V>(v)(static_cast<const AV1&>(f));
    case Kind::G711: return std::forward<V>(v)(static_cast<const G711&>(f));
    case Kind::G722: return std::forward<V>(v)(static_cast<const G722&>(f));
    case Kind::G726: return std::forward<V>(v)(static_cast<const G726&>(f));
    case Kind::Generic: return std::forward<V>(v)(static_cast<const Generic&>(f));
    case Kind::H264: return std::forward<V>(v)(static_cast<const H264&>(f));
    case Kind::H265: return std::forward<V>(v)(static_cast<const H265&>(f));
    case Kind::KLV: return std::forward<V>(v)(static_cast<const KLV&>(f));
    case Kind::LPCM: return std::forward<V>(v)(static_cast<const LPCM&>(f));
    case Kind::MJPEG: return std::forward<V>(v)(static_cast<const MJPEG&>(f));
    case Kind::MPEG1Audio: return std::forward<V>(v)(static_cast<const MPEG1Audio&>(f));
    case Kind::MPEG1Video: return std::forward<V>(v)(static_cast<const MPEG1Video&>(f));
    case Kind::MPEG4Audio: return std::forward<V>(v)(static_cast<const MPEG4Audio&>(f));
    case Kind::MPEG4AudioLATM: return std::forward<V>(v)(static_cast<const MPEG4AudioLATM&>(f));
    case Kind::MPEG4Video: return std::forward<V>(v)(static_cast<const MPEG4Video&>(f));
    case Kind::MPEGTS: return std::forward<V>(v)(static_cast<const MPEGTS&>(f));
    case Kind::Opus: return std::forward<V>(v)(static_cast<const Opus&>(f));
    case Kind::Speex: return std::forward<V>(v)(static_cast<const Speex&>(f));
    case Kind::Vorbis: return std::forward<V>(v)(static_cast<const Vorbis&>(f));
    case Kind::VP8: return std::forward<V>(v)(static_cast<const VP8&>(f));
    case Kind::VP9: return std::forward<V>(v)(static_cast<const VP9&>(f));
  }
  std::abort();  // a kind outside the enumeration
}

}  // namespace rivelka::format
