/*
 * Turns media formats into the track records of the control API and prepares the reader list for
 * output. Each format is dispatched on its concrete codec type to a property record; H.264 and
 * H.265 have their SPS parsed for size, profile, level and frame rate, while the other codecs copy
 * fields the format already holds. Missing or unparsable parameters lead to default values rather
 * than an error, so a track is listed even before its details are known. The JSON code of the
 * records is also generated here.
 */
#include "internal/defs/api_path.hpp"

#include <algorithm>
#include <cmath>

#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "internal/defs/record_json.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::defs {

namespace fmt = rivelka::format;

namespace {

// ---- codec properties ----

std::string H264Profile(int idc) {
  switch (idc) {
    case 66:
      return "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      return "High";
    case 110:
      return "High 10";
    case 122:
      return "High 4:2:2";
    case 244:
      return "High 4:4:4 Predictive";
    // Profiles without a name here are shown as their number, so 118 gives "118".
    default:
      return std::to_string(idc);
  }
}

// level_idc is ten times the level: 31 gives "3.1", and 40 gives "4" without a decimal.
std::string H264Level(int idc) {
  if (idc % 10 != 0) return common::Sprintf("%d.%d", idc / 10, idc % 10);
  return common::Sprintf("%d", idc / 10);
}

std::string H265Profile(int idc) {
  static const char* const kNames[] = {nullptr,
                                       "Main",
                                       "Main 10",
                                       "Main Still Picture",
                                       "Range Extensions",
                                       "High Throughput",
                                       "Multiview Main",
                                       "Scalable Main",
                                       "3D Main",
                                       "Screen Content Coding Extensions",
                                       "Scalable Range Extensions"};
  // The range check must come first: entry 0 is null and cannot become a string, and 11 or more
  // would read past the table. Such values are shown as numbers.
  if (idc >= 1 && idc <= 10) return kNames[idc];
  return std::to_string(idc);
}

// general_level_idc is thirty times the level: 93 gives "3.1" and 120 gives "4".
std::string H265Level(int idc) {
  const double level = static_cast<double>(idc) / 30;
  if (idc % 30 != 0) return common::Sprintf("%.1f", level);
  return common::Sprintf("%.0f", level);
}

// Two decimals, and only between 0 (excluded) and 1000.
double RoundFPS(double fps) {
  // Written as a negation so that NaN is rejected too. The 0 returned here drops "fps" from the
  // JSON.
  if (!(fps > 0) || fps > 1000) return 0;
  // Rounds half up at the second decimal: 30000/1001 = 29.97002... is scaled to 2997.002...,
  // floored to 2997 after adding 0.5, and returned as 29.97.
  return std::floor(fps * 100 + 0.5) / 100;
}

// Without an SPS, or with one that does not parse, the record keeps zero sizes and empty profile
// and level strings.
APIPathTrackCodecPropsH264 H264Props(const fmt::H264& f) {
  APIPathTrackCodecPropsH264 p;
  const auto [sps_bytes, pps] = f.SafeParams();
  if (!sps_bytes) return p;
  pelkora::h264::SPS sps;
  if (!sps.Unmarshal(*sps_bytes)) return p;
  p.Width = sps.Width();
  p.Height = sps.Height();
  p.Profile = H264Profile(sps.ProfileIdc);
  p.Level = H264Level(sps.LevelIdc);
  // Timing information is optional in the SPS, and a zero tick count would divide by zero. An
  // H.264 tick lasts one field, two per frame, hence the factor 2: 60000 / (2 * 1001) gives 29.97.
  if (sps.VUI && sps.VUI->TimingInfo && sps.VUI->TimingInfo->NumUnitsInTick != 0) {
    p.FPS = RoundFPS(static_cast<double>(sps.VUI->TimingInfo->TimeScale) /
                     (2.0 * static_cast<double>(sps.VUI->TimingInfo->NumUnitsInTick)));
  }
  return p;
}

APIPathTrackCodecPropsH265 H265Props(const fmt::H265& f) {
  APIPathTrackCodecPropsH265 p;
  const auto [vps, sps_bytes, pps] = f.SafeParams();
  if (!sps_bytes) return p;
  pelkora::h265::SPS sps;
  if (!sps.Unmarshal(*sps_bytes)) return p;
  // H.265 table 6-1: SubWidthC and SubHeightC by chroma_format_idc.
  static constexpr int kSubWidth[4] = {1, 2, 2, 1};
  static constexpr int kSubHeight[4] = {1, 2, 1, 1};
  // Caps the value at 3 so that a damaged SPS cannot index past the two tables.
  const uint32_t chroma = std::min<uint32_t>(sps.ChromaFormatIdc, 3);
  // 64-bit signed arithmetic keeps the offset sums and products below from wrapping around.
  int64_t w = sps.PicWidthInLumaSamples;
  int64_t h = sps.PicHeightInLumaSamples;
  if (sps.ConformanceWindow) {
    const auto& c = *sps.ConformanceWindow;
    // The window offsets count chroma samples, so they are scaled to luma samples before cropping.
    // For 4:2:0 (chroma 1), a coded height of 1088 with a bottom offset of 4 gives 1088 - 2 * 4 =
    // 1080.
    w -= int64_t{kSubWidth[chroma]} * (int64_t{c.LeftOffset} + c.RightOffset);
    h -= int64_t{kSubHeight[chroma]} * (int64_t{c.TopOffset} + c.BottomOffset);
  }
  p.Width = static_cast<int>(w);
  p.Height = static_cast<int>(h);
  p.Profile = H265Profile(sps.ProfileTierLevel.GeneralProfileIdc);
  p.Level = H265Level(sps.ProfileTierLevel.GeneralLevelIdc);
  // An H.265 tick is a whole picture, so there is no factor 2 as in H264Props: 60000 / 1001 gives
  // 59.94.
  if (sps.VUI && sps.VUI->TimingInfo && sps.VUI->TimingInfo->NumUnitsInTick != 0) {
    p.FPS = RoundFPS(static_cast<double>(sps.VUI->TimingInfo->TimeScale) /
                     static_cast<double>(sps.VUI->TimingInfo->NumUnitsInTick));
  }
  return p;
}

// The overload for the concrete type is preferred to the final one taking the base class, which
// therefore receives just the formats without a record and yields null in the JSON. A new codec
// needs a lambda here as well as an alternative in the variant.
APIPathTrackCodecProps CodecProps(const fmt::Format& format) {
  using Props = APIPathTrackCodecProps;
  return fmt::Visit(
      format,
      common::Overloaded{
          [](const fmt::AV1& f) -> Props {
            // Width and height stay 0 because this code takes no picture size from an AV1 format;
            // absent optional parameters also become 0.
            return APIPathTrackCodecPropsAV1{0, 0, f.Profile.value_or(0), f.LevelIdx.value_or(0), f.Tier.value_or(0)};
          },
          [](const fmt::VP9& f) -> Props { return APIPathTrackCodecPropsVP9{f.ProfileID.value_or(0)}; },
          [](const fmt::H264& f) -> Props { return H264Props(f); },
          [](const fmt::H265& f) -> Props { return H265Props(f); },
          [](const fmt::Opus& f) -> Props { return APIPathTrackCodecPropsOpus{f.ChannelCount}; },
          [](const fmt::MPEG4Audio& f) -> Props {
            // A format may come without its audio configuration; sample rate and channel count are
            // then 0.
            if (f.Config == nullptr) return APIPathTrackCodecPropsMPEG4Audio{};
            return APIPathTrackCodecPropsMPEG4Audio{f.Config->SampleRate, f.Config->ChannelConfig};
          },
          [](const fmt::AC3& f) -> Props {
            return APIPathTrackCodecPropsAC3{f.SampleRate, f.ChannelCount};
          },
          [](const fmt::G711& f) -> Props {
            return APIPathTrackCodecPropsG711{f.MULaw, f.SampleRate, f.ChannelCount};
          },
          [](const fmt::LPCM& f) -> Props {
            return APIPathTrackCodecPropsLPCM{f.BitDepth, f.SampleRate, f.ChannelCount};
          },
          [](const fmt::Format&) -> Props { return std::monostate{}; }});
}

}  // namespace

APIPathTrack FormatToTrack(const fmt::Format& format) {
  return APIPathTrack{formatlabel::FormatToLabel(format), CodecProps(format)};
}

// Flattens the medias into one list, so the result no longer shows which media a track came from.
// The media and format pointers are dereferenced unchecked and must not be null.
std::vector<APIPathTrack> MediasToTracks(const std::vector<std::shared_ptr<rivelka::description::Media>>& medias) {
  std::vector<APIPathTrack> out;
  for (const auto& m : medias) {
    for (const auto& f : m->Formats) out.push_back(FormatToTrack(*f));
  }
  return out;
}

// Takes the list by value, so filtering and sorting leave the caller's copy alone unless it was
// moved in. Sorting by type and then id makes the output independent of the order in which readers
// joined; entries equal in both are identical records, so an unstable sort is enough.
std::vector<APIPathReader> ListedReaders(std::vector<APIPathReader> readers) {
  std::erase_if(readers, [](const APIPathReader& r) { return r.Type == APIPathReaderTypeHidden; });
  std::sort(readers.begin(), readers.end(), [](const APIPathReader& a, const APIPathReader& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.ID < b.ID;
  });
  return readers;
}

// Explicit instantiations, so that the list code for both item types is generated here.
template struct APIList<APIPath>;
template struct APIList<conf::Path>;

// H.265 properties need no line of their own: that record adds no fields and inherits those of
// H.264.
VELM_API_RECORD_JSON(APIPathSource)
VELM_API_RECORD_JSON(APIPathReader)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsAV1)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsVP9)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsH264)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsOpus)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsMPEG4Audio)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsAC3)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsG711)
VELM_API_RECORD_JSON(APIPathTrackCodecPropsLPCM)
VELM_API_RECORD_JSON(APIPathTrack)
VELM_API_RECORD_JSON(APIPath)

}  // namespace velm::defs
