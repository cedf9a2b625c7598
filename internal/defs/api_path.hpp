// The JSON records of the live paths: one `APIPath` per path with its state,
// source, tracks, readers and byte counters, and the paged lists.
//
// The path fills an `APIPath` in its own task when asked; the path manager
// collects them into an `APIPathList`, whose counts the control API's paging
// fills. Every record is described by a field table and writes itself with
// `MarshalJSON`, keys in the order of the table.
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
#include "internal/defs/api_list.hpp"
#include "internal/defs/fields.hpp"
#include "internal/defs/json.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::defs {

// The type words of sources and readers ("rtspSession", "hlsSource",
// "hidden", ...).
using APIPathSourceType = std::string;
using APIPathReaderType = std::string;

#define VELM_API_PATH_SOURCE_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(APIPathSourceType, Type, "type", {})              \
  FIELD(std::string, ID, "id", {})

struct APIPathSource {
  VELM_API_RECORD(VELM_API_PATH_SOURCE_FIELDS)
  friend bool operator==(const APIPathSource&, const APIPathSource&) = default;
};

#define VELM_API_PATH_READER_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(APIPathReaderType, Type, "type", {})              \
  FIELD(std::string, ID, "id", {})

struct APIPathReader {
  VELM_API_RECORD(VELM_API_PATH_READER_FIELDS)
  friend bool operator==(const APIPathReader&, const APIPathReader&) = default;
};

// Readers that count for maxReaders but are never listed (HLS muxers, NDI
// outputs).
inline constexpr std::string_view APIPathReaderTypeHidden = "hidden";

#define VELM_API_PROPS_AV1_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(int, Width, "width", {})                        \
  FIELD(int, Height, "height", {})                      \
  FIELD(int, Profile, "profile", {})                    \
  FIELD(int, Level, "level", {})                        \
  FIELD(int, Tier, "tier", {})

struct APIPathTrackCodecPropsAV1 {
  VELM_API_RECORD(VELM_API_PROPS_AV1_FIELDS)
};

#define VELM_API_PROPS_VP9_FIELDS(FIELD, REPEAT, EMBED) FIELD(int, Profile, "profile", {})

struct APIPathTrackCodecPropsVP9 {
  VELM_API_RECORD(VELM_API_PROPS_VP9_FIELDS)
};

// Also the properties of H.265 tracks (same fields). FPS is left out of
// the JSON when 0.
#define VELM_API_PROPS_H264_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(int, Width, "width", {})                         \
  FIELD(int, Height, "height", {})                       \
  FIELD(std::string, Profile, "profile", {})             \
  FIELD(std::string, Level, "level", {})                 \
  FIELD(double, FPS, OmitZero("fps"), {})

struct APIPathTrackCodecPropsH264 {
  VELM_API_RECORD(VELM_API_PROPS_H264_FIELDS)
};

struct APIPathTrackCodecPropsH265 : APIPathTrackCodecPropsH264 {};

#define VELM_API_PROPS_OPUS_FIELDS(FIELD, REPEAT, EMBED) FIELD(int, ChannelCount, "channelCount", {})

struct APIPathTrackCodecPropsOpus {
  VELM_API_RECORD(VELM_API_PROPS_OPUS_FIELDS)
};

#define VELM_API_PROPS_AUDIO_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(int, SampleRate, "sampleRate", {})                \
  FIELD(int, ChannelCount, "channelCount", {})

struct APIPathTrackCodecPropsMPEG4Audio {
  VELM_API_RECORD(VELM_API_PROPS_AUDIO_FIELDS)
};

struct APIPathTrackCodecPropsAC3 {
  VELM_API_RECORD(VELM_API_PROPS_AUDIO_FIELDS)
};

#define VELM_API_PROPS_G711_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(bool, MULaw, "muLaw", {})                        \
  FIELD(int, SampleRate, "sampleRate", {})               \
  FIELD(int, ChannelCount, "channelCount", {})

struct APIPathTrackCodecPropsG711 {
  VELM_API_RECORD(VELM_API_PROPS_G711_FIELDS)
};

#define VELM_API_PROPS_LPCM_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(int, BitDepth, "bitDepth", {})                   \
  FIELD(int, SampleRate, "sampleRate", {})               \
  FIELD(int, ChannelCount, "channelCount", {})

struct APIPathTrackCodecPropsLPCM {
  VELM_API_RECORD(VELM_API_PROPS_LPCM_FIELDS)
};

// One of the property records, or none (written as null).
using APIPathTrackCodecProps =
    std::variant<std::monostate, APIPathTrackCodecPropsAV1, APIPathTrackCodecPropsVP9, APIPathTrackCodecPropsH264,
                 APIPathTrackCodecPropsH265, APIPathTrackCodecPropsOpus, APIPathTrackCodecPropsMPEG4Audio,
                 APIPathTrackCodecPropsAC3, APIPathTrackCodecPropsG711, APIPathTrackCodecPropsLPCM>;

#define VELM_API_PATH_TRACK_FIELDS(FIELD, REPEAT, EMBED) \
  FIELD(formatlabel::Label, Codec, "codec", {})          \
  FIELD(APIPathTrackCodecProps, CodecProps, "codecProps", {})

struct APIPathTrack {
  VELM_API_RECORD(VELM_API_PATH_TRACK_FIELDS)
};

// The track record of a format: its label and its codec properties (for
// H.264 and H.265 read from the SPS the format carries).
[[nodiscard]] APIPathTrack FormatToTrack(const rivelka::format::Format& format);
// One per format of the medias, medias in order, formats in order.
[[nodiscard]] std::vector<APIPathTrack> MediasToTracks(
    const std::vector<std::shared_ptr<rivelka::description::Media>>& medias);

// AvailableTime is null without a stream, OnlineTime the zero time when the
// path was never online. Ready and ReadyTime repeat Available and
// AvailableTime, Tracks the codecs of Tracks2, BytesReceived and BytesSent
// the inbound and outbound bytes (all deprecated). The metrics section
// writes its own first rows ("paths" and "paths_readers").
#define VELM_API_PATH_FIELDS(FIELD, REPEAT, EMBED)                                                  \
  FIELD(std::string, Name, "name", {})                                                              \
  FIELD(std::string, ConfName, "confName", {})                                                      \
  FIELD(bool, Ready, "ready", {})                                                                   \
  FIELD(std::optional<common::LocalTime>, ReadyTime, "readyTime", {})                               \
  FIELD(bool, Available, "available", {})                                                           \
  FIELD(std::optional<common::LocalTime>, AvailableTime, "availableTime", {})                       \
  FIELD(bool, Online, "online", {})                                                                 \
  FIELD(std::optional<common::LocalTime>, OnlineTime, "onlineTime", {})                             \
  FIELD(std::optional<APIPathSource>, Source, "source", {})                                         \
  FIELD(std::vector<formatlabel::Label>, Tracks, "tracks", {})                                      \
  FIELD(std::vector<APIPathTrack>, Tracks2, "tracks2", {})                                          \
  FIELD(std::vector<APIPathReader>, Readers, "readers", {})                                         \
  FIELD(uint64_t, InboundBytes, "inboundBytes", Metric("_inbound_bytes"))                           \
  FIELD(uint64_t, OutboundBytes, "outboundBytes", Metric("_outbound_bytes"))                        \
  FIELD(uint64_t, InboundFramesInError, "inboundFramesInError", Metric("_inbound_frames_in_error")) \
  FIELD(uint64_t, BytesReceived, "bytesReceived", DeprecatedMetric("_bytes_received"))              \
  FIELD(uint64_t, BytesSent, "bytesSent", DeprecatedMetric("_bytes_sent"))

struct APIPath {
  VELM_API_RECORD(VELM_API_PATH_FIELDS)
  // Not written: two records of the same path with the same non-zero
  // version have the same fields up to the counters ("inboundBytes" and
  // after), so that a writer may keep the text of that part; 0 when the
  // lister does not tell.
  uint64_t Version = 0;
};

// The readers as listed: hidden ones dropped, the rest sorted by type, then
// id.
[[nodiscard]] std::vector<APIPathReader> ListedReaders(std::vector<APIPathReader> readers);

using APIPathList = APIList<APIPath>;
// The items are written as the configuration writes path settings.
using APIPathConfList = APIList<conf::Path>;

}  // namespace velm::defs
