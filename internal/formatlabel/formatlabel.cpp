#include "internal/formatlabel/formatlabel.hpp"

#include <algorithm>
#include <cctype>

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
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

namespace velm::formatlabel {
namespace {

namespace fmt = rivelka::format;

template <typename T>
bool Is(const fmt::Format& f) {
  return dynamic_cast<const T*>(&f) != nullptr;
}

bool IsFLAC(const fmt::Generic& g) {
  std::string lower = g.RTPMa.substr(0, 5);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "flac/";
}

}  // namespace

Label FormatToLabel(const fmt::Format& f) {
  if (Is<fmt::AV1>(f)) return "AV1";
  if (Is<fmt::VP8>(f)) return "VP8";
  if (Is<fmt::VP9>(f)) return "VP9";
  if (Is<fmt::H265>(f)) return "H265";
  if (Is<fmt::H264>(f)) return "H264";
  if (Is<fmt::MPEG4Video>(f)) return "MPEG-4 Video";
  if (Is<fmt::MPEG1Video>(f)) return "MPEG-1/2 Video";
  if (Is<fmt::MJPEG>(f)) return "M-JPEG";
  if (Is<fmt::Opus>(f)) return "Opus";
  if (Is<fmt::Vorbis>(f)) return "Vorbis";
  if (Is<fmt::Speex>(f)) return "Speex";
  if (Is<fmt::MPEG4Audio>(f)) return "MPEG-4 Audio";
  if (Is<fmt::MPEG4AudioLATM>(f)) return "MPEG-4 Audio LATM";
  if (Is<fmt::MPEG1Audio>(f)) return "MPEG-1/2 Audio";
  if (Is<fmt::AC3>(f)) return "AC3";
  if (Is<fmt::G711>(f)) return "G711";
  if (Is<fmt::G722>(f)) return "G722";
  if (Is<fmt::G726>(f)) return "G726";
  if (Is<fmt::LPCM>(f)) return "LPCM";
  if (Is<fmt::MPEGTS>(f)) return "MPEG-TS";
  if (Is<fmt::KLV>(f)) return "KLV";
  if (const auto* g = dynamic_cast<const fmt::Generic*>(&f); g != nullptr && IsFLAC(*g)) return "FLAC";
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
