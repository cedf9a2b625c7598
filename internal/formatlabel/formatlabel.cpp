/*
 * Maps the kind of a parsed format to a fixed display text through one switch; the two list
 * functions run each element through that mapping and keep the input order. Only the generic kind
 * looks further into the object, at its rtpmap text. The pointers are dereferenced unchecked, so
 * the lists must hold no null entries.
 */
#include "internal/formatlabel/formatlabel.hpp"

#include <algorithm>
#include <cctype>

#include "rtsplib/format/generic.hpp"

namespace velm::formatlabel {
namespace {

namespace fmt = rivelka::format;

bool IsFLAC(const fmt::Generic& g) {
  // Five characters take in the slash: "FLAC/48000/2" becomes "flac/" and matches, while "flac"
  // alone is one short and does not. An empty rtpmap gives an empty prefix.
  std::string lower = g.RTPMa.substr(0, 5);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "flac/";
}

}  // namespace

Label FormatToLabel(const fmt::Format& f) {
  switch (f.Kind()) {
    case fmt::Kind::AV1: return "AV1";
    case fmt::Kind::VP8: return "VP8";
    case fmt::Kind::VP9: return "VP9";
    case fmt::Kind::H265: return "H265";
    case fmt::Kind::H264: return "H264";
    case fmt::Kind::MPEG4Video: return "MPEG-4 Video";
    case fmt::Kind::MPEG1Video: return "MPEG-1/2 Video";
    case fmt::Kind::MJPEG: return "M-JPEG";
    case fmt::Kind::Opus: return "Opus";
    case fmt::Kind::Vorbis: return "Vorbis";
    case fmt::Kind::Speex: return "Speex";
    case fmt::Kind::MPEG4Audio: return "MPEG-4 Audio";
    case fmt::Kind::MPEG4AudioLATM: return "MPEG-4 Audio LATM";
    case fmt::Kind::MPEG1Audio: return "MPEG-1/2 Audio";
    case fmt::Kind::AC3: return "AC3";
    case fmt::Kind::G711: return "G711";
    case fmt::Kind::G722: return "G722";
    case fmt::Kind::G726: return "G726";
    case fmt::Kind::LPCM: return "LPCM";
    case fmt::Kind::MPEGTS: return "MPEG-TS";
    case fmt::Kind::KLV: return "KLV";
    // The cast relies on Kind() returning Generic only for fmt::Generic objects.
    case fmt::Kind::Generic: return IsFLAC(static_cast<const fmt::Generic&>(f)) ? "FLAC" : "Generic";
  }
  // Reached only by a value outside the enumerators above; the switch has no default.
  return "Generic";
}

std::vector<Label> FormatsToLabels(const std::vector<std::shared_ptr<fmt::Format>>& formats) {
  std::vector<Label> out;
  out.reserve(formats.size());
  for (const auto& f : formats) out.push_back(FormatToLabel(*f));
  return out;
}

std::vector<Label> MediasToLabels(const std::vector<std::shared_ptr<rivelka::description::Media>>& medias) {
  std::vector<Label> out;
  for (const auto& m : medias) {
    for (const auto& f : m->Formats) out.push_back(FormatToLabel(*f));
  }
  return out;
}

}  // namespace velm::formatlabel
