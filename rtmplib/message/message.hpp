// Typed RTMP messages: protocol and user control messages, AMF0 commands and
// data, classic audio and video (the tag bodies of FLV) and the enhanced
// audio and video forms, each converted to and from a raw message of the
// chunk layer.
//
// `Message` is the closed set of records; callers build a record and hand
// it to the writer, and tell received records apart by their type:
//
//   message::Message m = message::CommandAMF0{3, 0, "connect", 1, {obj}};
//   if (auto* c = std::get_if<message::CommandAMF0>(&received)) ...
//
// Payloads of received audio and video records are slices of the received
// body (shared, never copied); decoder configurations are records of the MP4
// box layer (avcC, hvcC, av1C, vpcC) and of the codec toolkit. All integers
// in bodies are big-endian.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "medialib/codecs/opus/id_header.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "rtmplib/amf0/amf0.hpp"
#include "rtmplib/rawmessage/message.hpp"

namespace marvoth::message {

using Duration = std::chrono::nanoseconds;

// Message type ids.
using Type = uint8_t;
inline constexpr Type TypeSetChunkSize = 1;
inline constexpr Type TypeAbortMessage = 2;
inline constexpr Type TypeAcknowledge = 3;
inline constexpr Type TypeUserControl = 4;
inline constexpr Type TypeSetWindowAckSize = 5;
inline constexpr Type TypeSetPeerBandwidth = 6;
inline constexpr Type TypeAudio = 8;
inline constexpr Type TypeVideo = 9;
inline constexpr Type TypeDataAMF3 = 15;
inline constexpr Type TypeCommandAMF3 = 17;
inline constexpr Type TypeDataAMF0 = 18;
inline constexpr Type TypeCommandAMF0 = 20;

// Chunk streams offered to callers.
inline constexpr uint8_t ControlChunkStreamID = 2;
inline constexpr uint8_t AudioChunkStreamID = 4;
inline constexpr uint8_t VideoChunkStreamID = 6;

// User control event types.
using UserControlType = uint16_t;
inline constexpr UserControlType UserControlTypeStreamBegin = 0;
inline constexpr UserControlType UserControlTypeStreamEOF = 1;
inline constexpr UserControlType UserControlTypeStreamDry = 2;
inline constexpr UserControlType UserControlTypeSetBufferLength = 3;
inline constexpr UserControlType UserControlTypeStreamIsRecorded = 4;
inline constexpr UserControlType UserControlTypePingRequest = 6;
inline constexpr UserControlType UserControlTypePingResponse = 7;
inline constexpr UserControlType userControlTypeUndocumented1 = 31;
inline constexpr UserControlType userControlTypeUndocumented2 = 32;

// Classic audio (FLV audio tag header).
inline constexpr uint8_t CodecMPEG1Audio = 2;
inline constexpr uint8_t CodecLPCM = 3;
inline constexpr uint8_t CodecPCMA = 7;
inline constexpr uint8_t CodecPCMU = 8;
inline constexpr uint8_t CodecMPEG4Audio = 10;
using AudioRate = uint8_t;
inline constexpr AudioRate AudioRate5512 = 0;
inline constexpr AudioRate AudioRate11025 = 1;
inline constexpr AudioRate AudioRate22050 = 2;
inline constexpr AudioRate AudioRate44100 = 3;
using AudioDepth = uint8_t;
inline constexpr AudioDepth AudioDepth8 = 0;
inline constexpr AudioDepth AudioDepth16 = 1;
using AudioAACType = uint8_t;
inline constexpr AudioAACType AudioAACTypeConfig = 0;
inline constexpr AudioAACType AudioAACTypeAU = 1;

// Classic video (FLV video tag header).
using VideoFrameType = uint8_t;
inline constexpr VideoFrameType VideoFrameTypeKeyFrame = 1;
inline constexpr VideoFrameType VideoFrameTypeInterFrame = 2;
inline constexpr VideoFrameType VideoFrameTypeCommand = 5;
using VideoCommand = uint8_t;
inline constexpr VideoCommand VideoCommandStartSeek = 0;
inline constexpr VideoCommand VideoCommandEndSeek = 1;
inline constexpr uint8_t CodecH264 = 7;
inline constexpr uint8_t CodecH265 = 12;
using VideoPacketType = uint8_t;
inline constexpr VideoPacketType VideoPacketTypeConfig = 0;
inline constexpr VideoPacketType VideoPacketTypeAU = 1;
inline constexpr VideoPacketType VideoPacketTypeEOS = 2;
inline constexpr VideoPacketType VideoTypeConfig = VideoPacketTypeConfig;
inline constexpr VideoPacketType VideoTypeAU = VideoPacketTypeAU;
inline constexpr VideoPacketType VideoTypeEOS = VideoPacketTypeEOS;

// Enhanced RTMP packet types.
using AudioExType = uint8_t;
inline constexpr AudioExType AudioExTypeSequenceStart = 0;
inline constexpr AudioExType AudioExTypeCodedFrames = 1;
inline constexpr AudioExType AudioExTypeSequenceEnd = 2;
inline constexpr AudioExType AudioExTypeMultichannelConfig = 4;
inline constexpr AudioExType AudioExTypeMultitrack = 5;
using VideoExType = uint8_t;
inline constexpr VideoExType VideoExTypeSequenceStart = 0;
inline constexpr VideoExType VideoExTypeCodedFrames = 1;
inline constexpr VideoExType VideoExTypeSequenceEnd = 2;
inline constexpr VideoExType VideoExTypeFramesX = 3;
inline constexpr VideoExType VideoExTypeMetadata = 4;
inline constexpr VideoExType VideoExTypeMPEG2TSSequenceStart = 5;
inline constexpr VideoExType VideoExTypeMultitrack = 6;

// Four ASCII characters, most significant first.
using FourCC = uint32_t;
inline constexpr FourCC FourCCAV1 = 0x61763031;   // "av01"
inline constexpr FourCC FourCCVP9 = 0x76703039;   // "vp09"
inline constexpr FourCC FourCCHEVC = 0x68766331;  // "hvc1"
inline constexpr FourCC FourCCAVC = 0x61766331;   // "avc1"
inline constexpr FourCC FourCCOpus = 0x4F707573;  // "Opus"
inline constexpr FourCC FourCCAC3 = 0x61632D33;   // "ac-3"
inline constexpr FourCC FourCCMP4A = 0x6D703461;  // "mp4a"
inline constexpr FourCC FourCCMP3 = 0x2E6D7033;   // ".mp3"
inline constexpr FourCC FourCCFLAC = 0x664C6143;  // "fLaC"

using AudioExChannelOrder = uint8_t;
inline constexpr AudioExChannelOrder AudioExChannelOrderUnspecified = 0;
inline constexpr AudioExChannelOrder AudioExChannelOrderNative = 1;
inline constexpr AudioExChannelOrder AudioExChannelOrderCustom = 2;

using AudioExMultitrackType = uint8_t;
inline constexpr AudioExMultitrackType AudioExMultitrackTypeOneTrack = 0;
inline constexpr AudioExMultitrackType AudioExMultitrackTypeManyTracks = 1;
inline constexpr AudioExMultitrackType AudioExMultitrackTypeManyTracksManyCodecs = 2;
using VideoExMultitrackType = uint8_t;
inline constexpr VideoExMultitrackType VideoExMultitrackTypeOneTrack = 0;
inline constexpr VideoExMultitrackType VideoExMultitrackTypeManyTracks = 1;
inline constexpr VideoExMultitrackType VideoExMultitrackTypeManyTracksManyCodecs = 2;

// Decoder configurations: shared, never changed once built.
using AVCConfigRef = std::shared_ptr<const pelkora::mp4::AvcC>;
using HEVCConfigRef = std::shared_ptr<const pelkora::mp4::HvcC>;
using AV1ConfigRef = std::shared_ptr<const pelkora::mp4::Av1C>;
using VP9ConfigRef = std::shared_ptr<const pelkora::mp4::VpcC>;
using AACConfigRef = std::shared_ptr<const pelkora::mpeg4audio::AudioSpecificConfig>;
// The channel mapping table of a received header is kept alive with it.
using OpusConfigRef = std::shared_ptr<const pelkora::opus::IDHeader>;
using FLACConfigRef = std::shared_ptr<const pelkora::flac::StreamInfo>;

// Every record converts itself: `Marshal` gives a new raw message or the
// encoder's error; `Unmarshal` fills the record from a raw message or fails
// with the record's error texts.
#define MARVOTH_MESSAGE_METHODS                                          \
  [[nodiscard]] common::Result<rawmessage::Message> Marshal() const;   \
  [[nodiscard]] common::Status Unmarshal(const rawmessage::Message& m)

// --- protocol control (chunk stream 2, message stream 0, timestamp 0) ---

struct SetChunkSize {
  uint32_t Value = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const SetChunkSize&, const SetChunkSize&) = default;
};

struct AbortMessage {
  uint32_t ChunkStreamID = 0;  // the chunk stream whose message is dropped
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const AbortMessage&, const AbortMessage&) = default;
};

struct Acknowledge {
  uint32_t Value = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
};

struct SetWindowAckSize {
  uint32_t Value = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const SetWindowAckSize&, const SetWindowAckSize&) = default;
};

struct SetPeerBandwidth {
  uint32_t Value = 0;
  uint8_t Type = 0;  // limit type: 2 dynamic
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const SetPeerBandwidth&, const SetPeerBandwidth&) = default;
};

// --- user control events (type 4) ---

struct UserControlStreamBegin {
  uint32_t StreamID = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlStreamBegin&, const UserControlStreamBegin&) = default;
};

struct UserControlStreamEOF {
  uint32_t StreamID = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlStreamEOF&, const UserControlStreamEOF&) = default;
};

struct UserControlStreamDry {
  uint32_t StreamID = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlStreamDry&, const UserControlStreamDry&) = default;
};

struct UserControlSetBufferLength {
  uint32_t StreamID = 0;
  uint32_t BufferLength = 0;  // ms
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlSetBufferLength&, const UserControlSetBufferLength&) = default;
};

struct UserControlStreamIsRecorded {
  uint32_t StreamID = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlStreamIsRecorded&, const UserControlStreamIsRecorded&) = default;
};

struct UserControlPingRequest {
  uint32_t ServerTime = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlPingRequest&, const UserControlPingRequest&) = default;
};

struct UserControlPingResponse {
  uint32_t ServerTime = 0;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlPingResponse&, const UserControlPingResponse&) = default;
};

// Events 31 and 32: any body, nothing kept. Writing one is a programming
// error.
struct UserControlUndocumented {
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const UserControlUndocumented&, const UserControlUndocumented&) = default;
};

// --- commands and data ---

struct CommandAMF0 {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  std::string Name;
  int64_t CommandID = 0;  // the transaction number
  amf0::Data Arguments;
  MARVOTH_MESSAGE_METHODS;
  // Every field as name and value, for "%+v".
  [[nodiscard]] std::string String() const;
  friend bool operator==(const CommandAMF0&, const CommandAMF0&) = default;
};

struct DataAMF0 {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  amf0::Data Payload;
  MARVOTH_MESSAGE_METHODS;
  friend bool operator==(const DataAMF0&, const DataAMF0&) = default;
};

// --- classic audio and video ---

struct Audio {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  uint8_t Codec = 0;
  AudioRate Rate = 0;
  AudioDepth Depth = 0;
  bool IsStereo = false;
  AudioAACType AACType = 0;
  AACConfigRef AACConfig;
  common::SharedBytes AU;
  MARVOTH_MESSAGE_METHODS;
};

struct Video {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  VideoFrameType FrameType = 0;
  VideoCommand Command = 0;
  uint8_t Codec = 0;
  VideoPacketType PacketType = 0;
  Duration PTSDelta{0};
  HEVCConfigRef HEVCConfig;
  AVCConfigRef AVCConfig;
  common::SharedBytes AU;  // length-prefixed NAL units
  bool IsKeyFrame = false;
  VideoPacketType Type = 0;
  MARVOTH_MESSAGE_METHODS;
};

// --- enhanced audio ---

struct AudioExSequenceStart {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  OpusConfigRef OpusConfig;
  AACConfigRef AACConfig;
  FLACConfigRef FlacConfig;
  MARVOTH_MESSAGE_METHODS;
};

struct AudioExCodedFrames {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  common::SharedBytes Payload;
  MARVOTH_MESSAGE_METHODS;
};

struct AudioExSequenceEnd {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  MARVOTH_MESSAGE_METHODS;
};

struct AudioExMultichannelConfig {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  AudioExChannelOrder AudioChannelOrder = 0;
  uint8_t ChannelCount = 0;
  uint8_t AudioChannelMapping = 0;
  uint32_t AudioChannelFlags = 0;
  MARVOTH_MESSAGE_METHODS;
};

using AudioExWrapped = std::variant<AudioExSequenceStart, AudioExCodedFrames, AudioExSequenceEnd, AudioExMultichannelConfig>;

// One track of a multitrack audio message (only the one-track form).
struct AudioExMultitrack {
  AudioExMultitrackType MultitrackType = 0;
  uint8_t TrackID = 0;
  AudioExWrapped Wrapped;
  MARVOTH_MESSAGE_METHODS;
};

// --- enhanced video ---
//
// Byte 0 of an enhanced video body holds the frame type in bits 6-4: the
// records write 1 for key frames and sequence starts and 2 otherwise, so
// that players find key frames; reading takes any value, and sets
// IsKeyFrame for 1.

struct VideoExSequenceStart {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  AV1ConfigRef AV1Config;
  VP9ConfigRef VP9Config;
  HEVCConfigRef HEVCConfig;
  AVCConfigRef AVCConfig;
  MARVOTH_MESSAGE_METHODS;
};

struct VideoExCodedFrames {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  Duration PTSDelta{0};  // carried by "avc1" and "hvc1" only
  common::SharedBytes Payload;
  bool IsKeyFrame = false;
  MARVOTH_MESSAGE_METHODS;
};

// Coded frames whose composition time offset is zero.
struct VideoExFramesX {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  common::SharedBytes Payload;
  bool IsKeyFrame = false;
  MARVOTH_MESSAGE_METHODS;
};

struct VideoExSequenceEnd {
  uint8_t ChunkStreamID = 0;
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  MARVOTH_MESSAGE_METHODS;
};

struct VideoExMetadata {
  uint8_t ChunkStreamID = 0;
  Duration DTS{0};
  uint32_t MessageStreamID = 0;
  message::FourCC FourCC = 0;
  amf0::Data Payload;
  MARVOTH_MESSAGE_METHODS;
};

using VideoExWrapped = std::variant<VideoExSequenceStart, VideoExCodedFrames, VideoExSequenceEnd, VideoExFramesX>;

// One track of a multitrack video message (only the one-track form).
struct VideoExMultitrack {
  VideoExMultitrackType MultitrackType = 0;
  uint8_t TrackID = 0;
  VideoExWrapped Wrapped;
  MARVOTH_MESSAGE_METHODS;
};

#undef MARVOTH_MESSAGE_METHODS

using Message =
    std::variant<SetChunkSize, AbortMessage, Acknowledge, SetWindowAckSize, SetPeerBandwidth, UserControlStreamBegin,
                 UserControlStreamEOF, UserControlStreamDry, UserControlSetBufferLength, UserControlStreamIsRecorded,
                 UserControlPingRequest, UserControlPingResponse, UserControlUndocumented, CommandAMF0, DataAMF0,
                 Audio, Video, AudioExSequenceStart, AudioExCodedFrames, AudioExSequenceEnd,
                 AudioExMultichannelConfig, AudioExMultitrack, VideoExSequenceStart, VideoExCodedFrames,
                 VideoExSequenceEnd, VideoExFramesX, VideoExMetadata, VideoExMultitrack>;

// The raw message of a record.
[[nodiscard]] common::Result<rawmessage::Message> Marshal(const Message& m);

// The record of a raw message, chosen by its type and first bytes. Errors:
// "invalid message type: %v", "not enough bytes", "invalid user control type:
// %v", "unsupported audio extended type: %v", "unsupported video extended
// type: %v", and the chosen record's own.
[[nodiscard]] common::Result<Message> Unmarshal(const rawmessage::Message& m);

// The SPS and PPS of an AVC configuration: exactly one of each, not empty.
// Errors: "multiple H264 parameters are not supported", "H264 parameters not
// provided".
[[nodiscard]] common::Status h264FindParams(const pelkora::mp4::AvcC& c, common::ByteView& sps,
                                            common::ByteView& pps);
// The VPS, SPS and PPS of an HEVC configuration. Errors: "multiple H265
// parameters are not supported", "H265 parameter not provided", "multiple
// H265 VPS|SPS|PPS are not supported", "H265 parameters not provided".
[[nodiscard]] common::Status h265FindParams(const pelkora::mp4::HvcC& c, common::ByteView& vps, common::ByteView& sps,
                                            common::ByteView& pps);

// The four characters of a FourCC.
std::string FourCCString(FourCC f);

}  // namespace marvoth::message
