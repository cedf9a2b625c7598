#include "internal/defs/api_path.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "internal/conf/conf_codec.hpp"
#include "medialib/codecs/h264/sps.hpp"
#include "medialib/codecs/h265/sps.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::defs {

namespace fmt = rivelka::format;

JSON TimeJSON(const common::LocalTime& t) {
  if (t == ZeroTime()) return "0001-01-01T00:00:00Z";
  return t.RFC3339Nano();
}

JSON TimeJSON(const std::optional<common::LocalTime>& t) { return t ? TimeJSON(*t) : JSON(nullptr); }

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
    default:
      return std::to_string(idc);
  }
}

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
  if (idc >= 1 && idc <= 10) return kNames[idc];
  return std::to_string(idc);
}

std::string H265Level(int idc) {
  const double level = static_cast<double>(idc) / 30;
  if (idc % 30 != 0) return common::Sprintf("%.1f", level);
  return common::Sprintf("%.0f", level);
}

// Two decimals, and only between 0 (excluded) and 1000.
double RoundFPS(double fps) {
  if (!(fps > 0) || fps > 1000) return 0;
  return std::floor(fps * 100 + 0.5) / 100;
}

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
  const uint32_t chroma = std::min<uint32_t>(sps.ChromaFormatIdc, 3);
  int64_t w = sps.PicWidthInLumaSamples;
  int64_t h = sps.PicHeightInLumaSamples;
  if (sps.ConformanceWindow) {
    const auto& c = *sps.ConformanceWindow;
    w -= int64_t{kSubWidth[chroma]} * (int64_t{c.LeftOffset} + c.RightOffset);
    h -= int64_t{kSubHeight[chroma]} * (int64_t{c.TopOffset} + c.BottomOffset);
  }
  p.Width = static_cast<int>(w);
  p.Height = static_cast<int>(h);
  p.Profile = H265Profile(sps.ProfileTierLevel.GeneralProfileIdc);
  p.Level = H265Level(sps.ProfileTierLevel.GeneralLevelIdc);
  if (sps.VUI && sps.VUI->TimingInfo && sps.VUI->TimingInfo->NumUnitsInTick != 0) {
    p.FPS = RoundFPS(static_cast<double>(sps.VUI->TimingInfo->TimeScale) /
                     static_cast<double>(sps.VUI->TimingInfo->NumUnitsInTick));
  }
  return p;
}

APIPathTrackCodecProps CodecProps(const fmt::Format& format) {
  using Props = APIPathTrackCodecProps;
  return fmt::Visit(
      format,
      common::Overloaded{
          [](const fmt::AV1& f) -> Props {
            return APIPathTrackCodecPropsAV1{0, 0, f.Profile.value_or(0), f.LevelIdx.value_or(0), f.Tier.value_or(0)};
          },
          [](const fmt::VP9& f) -> Props { return APIPathTrackCodecPropsVP9{f.ProfileID.value_or(0)}; },
          [](const fmt::H264& f) -> Props { return H264Props(f); },
          [](const fmt::H265& f) -> Props { return H265Props(f); },
          [](const fmt::Opus& f) -> Props { return APIPathTrackCodecPropsOpus{f.ChannelCount}; },
          [](const fmt::MPEG4Audio& f) -> Props {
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

JSON PropsJSON(const APIPathTrackCodecProps& props) {
  struct Visitor {
    JSON operator()(std::monostate) const { return nullptr; }
    JSON operator()(const APIPathTrackCodecPropsAV1& p) const {
      JSON j = JSON::object();
      j["width"] = p.Width;
      j["height"] = p.Height;
      j["profile"] = p.Profile;
      j["level"] = p.Level;
      j["tier"] = p.Tier;
      return j;
    }
    JSON operator()(const APIPathTrackCodecPropsVP9& p) const { return JSON{{"profile", p.Profile}}; }
    JSON operator()(const APIPathTrackCodecPropsH264& p) const {
      JSON j = JSON::object();
      j["width"] = p.Width;
      j["height"] = p.Height;
      j["profile"] = p.Profile;
      j["level"] = p.Level;
      if (p.FPS != 0) j["fps"] = p.FPS;
      return j;
    }
    JSON operator()(const APIPathTrackCodecPropsOpus& p) const { return JSON{{"channelCount", p.ChannelCount}}; }
    JSON operator()(const APIPathTrackCodecPropsMPEG4Audio& p) const {
      JSON j = JSON::object();
      j["sampleRate"] = p.SampleRate;
      j["channelCount"] = p.ChannelCount;
      return j;
    }
    JSON operator()(const APIPathTrackCodecPropsAC3& p) const {
      JSON j = JSON::object();
      j["sampleRate"] = p.SampleRate;
      j["channelCount"] = p.ChannelCount;
      return j;
    }
    JSON operator()(const APIPathTrackCodecPropsG711& p) const {
      JSON j = JSON::object();
      j["muLaw"] = p.MULaw;
      j["sampleRate"] = p.SampleRate;
      j["channelCount"] = p.ChannelCount;
      return j;
    }
    JSON operator()(const APIPathTrackCodecPropsLPCM& p) const {
      JSON j = JSON::object();
      j["bitDepth"] = p.BitDepth;
      j["sampleRate"] = p.SampleRate;
      j["channelCount"] = p.ChannelCount;
      return j;
    }
  };
  return std::visit(Visitor{}, props);
}

template <typename T>
JSON ListJSON(const std::vector<T>& items) {
  JSON a = JSON::array();
  for (const auto& i : items) a.push_back(i.MarshalJSON());
  return a;
}

}  // namespace

JSON APIPathSource::MarshalJSON() const {
  JSON j = JSON::object();
  j["type"] = Type;
  j["id"] = ID;
  return j;
}

JSON APIPathReader::MarshalJSON() const {
  JSON j = JSON::object();
  j["type"] = Type;
  j["id"] = ID;
  return j;
}

JSON APIPathTrack::MarshalJSON() const {
  JSON j = JSON::object();
  j["codec"] = Codec;
  j["codecProps"] = PropsJSON(CodecProps);
  return j;
}

APIPathTrack FormatToTrack(const fmt::Format& format) {
  return APIPathTrack{formatlabel::FormatToLabel(format), CodecProps(format)};
}

std::vector<APIPathTrack> MediasToTracks(const std::vector<std::shared_ptr<rivelka::description::Media>>& medias) {
  std::vector<APIPathTrack> out;
  for (const auto& m : medias) {
    for (const auto& f : m->Formats) out.push_back(FormatToTrack(*f));
  }
  return out;
}

JSON APIPath::MarshalJSON() const {
  JSON j = JSON::object();
  j["name"] = Name;
  j["confName"] = ConfName;
  j["ready"] = Ready;
  j["readyTime"] = TimeJSON(ReadyTime);
  j["available"] = Available;
  j["availableTime"] = TimeJSON(AvailableTime);
  j["online"] = Online;
  j["onlineTime"] = TimeJSON(OnlineTime);
  j["source"] = Source ? Source->MarshalJSON() : JSON(nullptr);
  JSON tracks = JSON::array();
  for (const auto& t : Tracks) tracks.push_back(t);
  j["tracks"] = std::move(tracks);
  j["tracks2"] = ListJSON(Tracks2);
  j["readers"] = ListJSON(Readers);
  j["inboundBytes"] = InboundBytes;
  j["outboundBytes"] = OutboundBytes;
  j["inboundFramesInError"] = InboundFramesInError;
  j["bytesReceived"] = BytesReceived;
  j["bytesSent"] = BytesSent;
  return j;
}

std::vector<APIPathReader> ListedReaders(std::vector<APIPathReader> readers) {
  std::erase_if(readers, [](const APIPathReader& r) { return r.Type == APIPathReaderTypeHidden; });
  std::sort(readers.begin(), readers.end(), [](const APIPathReader& a, const APIPathReader& b) {
    if (a.Type != b.Type) return a.Type < b.Type;
    return a.ID < b.ID;
  });
  return readers;
}

JSON APIPathList::MarshalJSON() const {
  JSON j = JSON::object();
  j["itemCount"] = ItemCount;
  j["pageCount"] = PageCount;
  j["items"] = ListJSON(Items);
  return j;
}

JSON APIPathConfList::MarshalJSON() const {
  JSON j = JSON::object();
  j["itemCount"] = ItemCount;
  j["pageCount"] = PageCount;
  JSON items = JSON::array();
  for (const auto& p : Items) items.push_back(conf::jsonwrapper::ToJSON(p));
  j["items"] = std::move(items);
  return j;
}

}  // namespace velm::defs
