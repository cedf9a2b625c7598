// The JSON records of the live paths: one `APIPath` per path with its state,
// source, tracks, readers and byte counters, and the paged lists.
//
// The path fills an `APIPath` in its own task when asked; the path manager
// collects them into an `APIPathList`, whose counts the control API's paging
// fills. Every record writes itself with `MarshalJSON`, keys in the order of
// its fields.
//
//   defs::APIPath p;
//   p.Name = "cam1";
//   p.Tracks2 = defs::MediasToTracks(stream->OutDescCopy()->Medias);
//   auto text = p.MarshalJSON().dump();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/local_time.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/json.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::defs {

// The type words of sources and readers ("rtspSession", "hlsSource",
// "hidden", ...).
using APIPathSourceType = std::string;
using APIPathReaderType = std::string;

struct APIPathSource {
  APIPathSourceType Type;
  std::string ID;
  [[nodiscard]] JSON MarshalJSON() const;
  friend bool operator==(const APIPathSource&, const APIPathSource&) = default;
};

struct APIPathReader {
  APIPathReaderType Type;
  std::string ID;
  [[nodiscard]] JSON MarshalJSON() const;
  friend bool operator==(const APIPathReader&, const APIPathReader&) = default;
};

// Readers that count for maxReaders but are never listed (HLS muxers, NDI
// outputs).
inline constexpr std::string_view APIPathReaderTypeHidden = "hidden";

struct APIPathTrackCodecPropsAV1 {
  int Width = 0;
  int Height = 0;
  int Profile = 0;
  int Level = 0;
  int Tier = 0;
};

struct APIPathTrackCodecPropsVP9 {
  int Profile = 0;
};

// Also the properties of H.265 tracks (same fields).
struct APIPathTrackCodecPropsH264 {
  int Width = 0;
  int Height = 0;
  std::string Profile;
  std::string Level;
  double FPS = 0;  // left out of the JSON when 0
};

struct APIPathTrackCodecPropsH265 : APIPathTrackCodecPropsH264 {};

struct APIPathTrackCodecPropsOpus {
  int ChannelCount = 0;
};

struct APIPathTrackCodecPropsMPEG4Audio {
  int SampleRate = 0;
  int ChannelCount = 0;
};

struct APIPathTrackCodecPropsAC3 {
  int SampleRate = 0;
  int ChannelCount = 0;
};

struct APIPathTrackCodecPropsG711 {
  bool MULaw = false;
  int SampleRate = 0;
  int ChannelCount = 0;
};

struct APIPathTrackCodecPropsLPCM {
  int BitDepth = 0;
  int SampleRate = 0;
  int ChannelCount = 0;
};

// One of the property records, or none (written as null).
using APIPathTrackCodecProps =
    std::variant<std::monostate, APIPathTrackCodecPropsAV1, APIPathTrackCodecPropsVP9, APIPathTrackCodecPropsH264,
                 APIPathTrackCodecPropsH265, APIPathTrackCodecPropsOpus, APIPathTrackCodecPropsMPEG4Audio,
                 APIPathTrackCodecPropsAC3, APIPathTrackCodecPropsG711, APIPathTrackCodecPropsLPCM>;

struct APIPathTrack {
  formatlabel::Label Codec;
  APIPathTrackCodecProps CodecProps;
  [[nodiscard]] JSON MarshalJSON() const;
};

// The track record of a format: its label and its codec properties (for
// H.264 and H.265 read from the SPS the format carries).
[[nodiscard]] APIPathTrack FormatToTrack(const rivelka::format::Format& format);
// One per format of the medias, medias in order, formats in order.
[[nodiscard]] std::vector<APIPathTrack> MediasToTracks(
    const std::vector<std::shared_ptr<rivelka::description::Media>>& medias);

struct APIPath {
  std::string Name;
  std::string ConfName;
  bool Ready = false;                               // deprecated: Available
  std::optional<common::LocalTime> ReadyTime;       // deprecated: AvailableTime
  bool Available = false;
  std::optional<common::LocalTime> AvailableTime;   // null without stream
  bool Online = false;
  std::optional<common::LocalTime> OnlineTime;      // ZeroTime() when never online
  std::optional<APIPathSource> Source;
  std::vector<formatlabel::Label> Tracks;           // deprecated: Tracks2's codecs
  std::vector<APIPathTrack> Tracks2;
  std::vector<APIPathReader> Readers;
  uint64_t InboundBytes = 0;
  uint64_t OutboundBytes = 0;
  uint64_t InboundFramesInError = 0;
  uint64_t BytesReceived = 0;  // deprecated: InboundBytes
  uint64_t BytesSent = 0;      // deprecated: OutboundBytes

  [[nodiscard]] JSON MarshalJSON() const;
};

// The readers as listed: hidden ones dropped, the rest sorted by type, then
// id.
[[nodiscard]] std::vector<APIPathReader> ListedReaders(std::vector<APIPathReader> readers);

struct APIPathList {
  int ItemCount = 0;
  int PageCount = 0;
  std::vector<APIPath> Items;
  [[nodiscard]] JSON MarshalJSON() const;
};

struct APIPathConfList {
  int ItemCount = 0;
  int PageCount = 0;
  std::vector<conf::Path> Items;
  [[nodiscard]] JSON MarshalJSON() const;
};

}  // namespace velm::defs
