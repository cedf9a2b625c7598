// The settings of one path.
//
// `Path` holds every setting of a path: where its stream comes from, who may
// publish, what is done with the stream (recording, forwarding, NDI and
// sound output, offline content), how local and NDI inputs are brought in,
// and which commands run on the path's events. The configuration keeps one
// `Path` of defaults ("pathDefaults") and one `OptionalPath` per entry of
// "paths", holding only the keys that the entry gives; `NewPath` resolves an
// entry over the defaults. Both records are generated from one field table,
// `VELM_PATH_FIELDS`, which gives each field's member name, key, type and
// default in record order (the order of every JSON object that shows a path).
// Fields without a key are set by the program at run time and are never read
// or written. Optional fields are deprecated keys: absent unless given.
//
// Copies are deep, except for the compiled expression of a regular-expression
// entry (`Regexp`), which never changes and is shared; equality compares
// every field, expressions by their text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/always_available_track.hpp"
#include "internal/conf/credential.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/fields.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"
#include "internal/conf/path_regexp.hpp"
#include "internal/conf/string_size.hpp"
#include "internal/conf/file_checks.hpp"
#include "internal/conf/warn.hpp"
#include "internal/conf/words.hpp"

namespace velm::conf {

struct Conf;

// A destination to which a path's stream is pushed: its URL ("$RLX_PATH"
// stands for the path name, "$G1" and the like for the groups of a
// regular-expression name), the SHA-256 fingerprint its TLS certificate must
// have (empty: ordinary checks), the transport towards a "moqt" destination
// and the bearer token sent to a WHIP destination.
#define VELM_FORWARD_DEST_FIELDS(SETTING, SECTION, INTERNAL)   \
  SETTING(Dest, "dest", std::string, {})                       \
  SETTING(DestFingerprint, "destFingerprint", std::string, {}) \
  SETTING(MoQTransport, "moqTransport", conf::MoQTransport, {}) \
  SETTING(WHIPBearerToken, "whipBearerToken", std::string, {})

struct ForwardDest {
  VELM_CONF_RECORD(ForwardDest, VELM_FORWARD_DEST_FIELDS)

  // Fails with "destination is empty", the URL check's message (with
  // "$RLX_PATH" read as a path name), or "unsupported scheme '%s', supported
  // ones are rtmp, rtmps, rtsp, rtsps, srt, moqt, whip and whips".
  [[nodiscard]] common::Status Validate() const;
};

using Forward = std::vector<ForwardDest>;

// Checks every destination in order; the first failure gives "entry %d: %w"
// with its index from 0.
[[nodiscard]] common::Status ValidateForward(const Forward& forward);

// The fields of a path, in record order.
#define VELM_PATH_FIELDS(SETTING, SECTION, INTERNAL)                                                          \
  INTERNAL(Regexp, conf::PathRegexp, {})                                                                      \
  SETTING(Name, "name", std::string, {})                                                                      \
  SETTING(Label, "label", std::string, {})                                                                    \
  SETTING(Edge, "edge", bool, {})                                                                             \
  SETTING(SRTBuffer, "srtBuffer", conf::Duration, {})                                                         \
  SETTING(Source, "source", std::string, "publisher")                                                         \
  SETTING(SourceFingerprint, "sourceFingerprint", std::string, {})                                            \
  SETTING(SourceOnDemand, "sourceOnDemand", bool, {})                                                         \
  SETTING(SourceOnDemandStartTimeout, "sourceOnDemandStartTimeout", conf::Duration, std::chrono::seconds(10)) \
  SETTING(SourceOnDemandCloseAfter, "sourceOnDemandCloseAfter", conf::Duration, std::chrono::seconds(10))     \
  SETTING(MaxReaders, "maxReaders", int64_t, {})                                                              \
  SETTING(SRTReadPassphrase, "srtReadPassphrase", std::string, {})                                            \
  SETTING(Fallback, "fallback", std::optional<std::string>, {})                                               \
  SETTING(UseAbsoluteTimestamp, "useAbsoluteTimestamp", bool, {})                                             \
  SETTING(AlwaysAvailable, "alwaysAvailable", bool, {})                                                       \
  SETTING(AlwaysAvailableTracks, "alwaysAvailableTracks", std::vector<conf::AlwaysAvailableTrack>, {})        \
  SETTING(AlwaysAvailableFile, "alwaysAvailableFile", std::string, {})                                        \
  SETTING(AlwaysAvailableRecorded, "alwaysAvailableRecorded", bool, true)                                     \
  SETTING(Forward, "forward", conf::Forward, {})                                                              \
  SETTING(Record, "record", bool, {})                                                                         \
  SETTING(Playback, "playback", std::optional<bool>, {})                                                      \
  SETTING(RecordPath, "recordPath", std::string, "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f")                   \
  SETTING(RecordFormat, "recordFormat", conf::RecordFormat, "fmp4")                                           \
  SETTING(RecordPartDuration, "recordPartDuration", conf::Duration, std::chrono::seconds(1))                  \
  SETTING(RecordMaxPartSize, "recordMaxPartSize", conf::StringSize, uint64_t{50} << 20)                       \
  SETTING(RecordSegmentDuration, "recordSegmentDuration", conf::Duration, std::chrono::hours(1))              \
  SETTING(RecordDeleteAfter, "recordDeleteAfter", conf::Duration, {})                                         \
  SETTING(NDI, "ndi", bool, {})                                                                               \
  SETTING(NDIFormat, "ndiFormat", std::string, "source")                                                      \
  SETTING(NDIOfflineHold, "ndiOfflineHold", conf::Duration, std::chrono::seconds(2))                          \
  SETTING(NDIAudioDelay, "ndiAudioDelay", conf::Duration, {})                                                 \
  SETTING(NDIBackup, "ndiBackup", std::string, {})                                                            \
  SETTING(NDISlate, "ndiSlate", std::string, {})                                                              \
  SETTING(NDIDrop, "ndiDrop", std::string, {})                                                                \
  SETTING(NDISlateOn, "ndiSlateOn", bool, {})                                                                 \
  SETTING(NDISlateTitle, "ndiSlateTitle", std::string, {})                                                    \
  SETTING(NDISlateText, "ndiSlateText", std::string, {})                                                      \
  INTERNAL(NDIMachine, std::string, {})                                                                       \
  SETTING(ClusterPin, "clusterPin", std::string, {})                                                          \
  SETTING(ClusterSpare, "clusterSpare", bool, {})                                                             \
  INTERNAL(ClusterReadFrom, std::string, {})                                                                  \
  SETTING(NDIInput, "ndiInput", std::string, {})                                                              \
  SETTING(NDIInputAudio, "ndiInputAudio", std::string, {})                                                    \
  SETTING(AudioOffset, "audioOffset", conf::Duration, {})                                                     \
  SETTING(SoundOutput, "soundOutput", std::string, {})                                                        \
  SETTING(SoundOutputDelay, "soundOutputDelay", conf::Duration, {})                                           \
  SETTING(SoundOutputGain, "soundOutputGain", double, {})                                                     \
  SETTING(SoundOutputMono, "soundOutputMono", bool, {})                                                       \
  SETTING(CaptureVideo, "captureVideo", std::string, {})                                                      \
  SETTING(CaptureAudio, "captureAudio", std::string, {})                                                      \
  SETTING(CaptureFormat, "captureFormat", std::string, {})                                                    \
  SETTING(MediaInput, "mediaInput", std::string, {})                                                          \
  SETTING(EncodeQuality, "encodeQuality", std::string, {})                                                    \
  SETTING(EncodeCodec, "encodeCodec", std::string, {})                                                        \
  SETTING(EncodeSize, "encodeSize", std::string, {})                                                          \
  SETTING(EncodeFPS, "encodeFPS", std::string, {})                                                            \
  SETTING(PublishUser, "publishUser", std::optional<conf::Credential>, {})                                    \
  SETTING(PublishPass, "publishPass", std::optional<conf::Credential>, {})                                    \
  SETTING(PublishIPs, "publishIPs", std::optional<conf::IPNetworks>, {})                                      \
  SETTING(ReadUser, "readUser", std::optional<conf::Credential>, {})                                          \
  SETTING(ReadPass, "readPass", std::optional<conf::Credential>, {})                                          \
  SETTING(ReadIPs, "readIPs", std::optional<conf::IPNetworks>, {})                                            \
  SETTING(OverridePublisher, "overridePublisher", bool, true)                                                 \
  SETTING(DisablePublisherOverride, "disablePublisherOverride", std::optional<bool>, {})                      \
  SETTING(SRTPublishPassphrase, "srtPublishPassphrase", std::string, {})                                      \
  SETTING(PublishKey, "publishKey", std::string, {})                                                          \
  SETTING(RTSPDemuxMpegts, "rtspDemuxMpegts", bool, {})                                                       \
  SETTING(RTSPTransport, "rtspTransport", conf::RTSPTransport, {})                                            \
  SETTING(RTSPAnyPort, "rtspAnyPort", bool, {})                                                               \
  SETTING(SourceProtocol, "sourceProtocol", std::optional<conf::RTSPTransport>, {})                           \
  SETTING(SourceAnyPortEnable, "sourceAnyPortEnable", std::optional<bool>, {})                                \
  SETTING(RTSPRangeType, "rtspRangeType", conf::RTSPRangeType, {})                                            \
  SETTING(RTSPRangeStart, "rtspRangeStart", std::string, {})                                                  \
  SETTING(RTSPScale, "rtspScale", std::string, {})                                                            \
  SETTING(RTSPUDPReadBufferSize, "rtspUDPReadBufferSize", std::optional<uint64_t>, {})                        \
  SETTING(RTSPUDPSourcePortRange, "rtspUDPSourcePortRange", std::vector<uint64_t>,                            \
          (std::vector<uint64_t>{32768, 60999}))                                                              \
  SETTING(MPEGTSUDPReadBufferSize, "mpegtsUDPReadBufferSize", std::optional<uint64_t>, {})                    \
  SETTING(RTPSDP, "rtpSDP", std::string, {})                                                                  \
  SETTING(RTPUDPReadBufferSize, "rtpUDPReadBufferSize", std::optional<uint64_t>, {})                          \
  SETTING(MoQTransport, "moqTransport", conf::MoQTransport, "quic")                                           \
  SETTING(WHEPBearerToken, "whepBearerToken", std::string, {})                                                \
  SETTING(WHEPSTUNGatherTimeout, "whepSTUNGatherTimeout", conf::Duration, std::chrono::seconds(5))            \
  SETTING(WHEPHandshakeTimeout, "whepHandshakeTimeout", conf::Duration, std::chrono::seconds(10))             \
  SETTING(WHEPTrackGatherTimeout, "whepTrackGatherTimeout", conf::Duration, std::chrono::seconds(2))          \
  SETTING(SourceRedirect, "sourceRedirect", std::string, {})                                                  \
  SETTING(RPICameraCamID, "rpiCameraCamID", uint64_t, {})                                                     \
  SETTING(RPICameraSecondary, "rpiCameraSecondary", bool, {})                                                 \
  SETTING(RPICameraWidth, "rpiCameraWidth", uint64_t, 1920)                                                   \
  SETTING(RPICameraHeight, "rpiCameraHeight", uint64_t, 1080)                                                 \
  SETTING(RPICameraHFlip, "rpiCameraHFlip", bool, {})                                                         \
  SETTING(RPICameraVFlip, "rpiCameraVFlip", bool, {})                                                         \
  SETTING(RPICameraBrightness, "rpiCameraBrightness", double, {})                                             \
  SETTING(RPICameraContrast, "rpiCameraContrast", double, 1.0)                                                \
  SETTING(RPICameraSaturation, "rpiCameraSaturation", double, 1.0)                                            \
  SETTING(RPICameraSharpness, "rpiCameraSharpness", double, 1.0)                                              \
  SETTING(RPICameraExposure, "rpiCameraExposure", std::string, "normal")                                      \
  SETTING(RPICameraAWB, "rpiCameraAWB", std::string, "auto")                                                  \
  SETTING(RPICameraAWBGains, "rpiCameraAWBGains", std::vector<double>, (std::vector<double>{0, 0}))           \
  SETTING(RPICameraDenoise, "rpiCameraDenoise", std::string, "off")                                           \
  SETTING(RPICameraShutter, "rpiCameraShutter", uint64_t, {})                                                 \
  SETTING(RPICameraMetering, "rpiCameraMetering", std::string, "centre")                                      \
  SETTING(RPICameraGain, "rpiCameraGain", double, {})                                                         \
  SETTING(RPICameraEV, "rpiCameraEV", double, {})                                                             \
  SETTING(RPICameraROI, "rpiCameraROI", std::string, {})                                                      \
  SETTING(RPICameraHDR, "rpiCameraHDR", bool, {})                                                             \
  SETTING(RPICameraTuningFile, "rpiCameraTuningFile", std::string, {})                                        \
  SETTING(RPICameraMode, "rpiCameraMode", std::string, {})                                                    \
  SETTING(RPICameraFPS, "rpiCameraFPS", double, 30.0)                                                         \
  SETTING(RPICameraAfMode, "rpiCameraAfMode", std::string, "continuous")                                      \
  SETTING(RPICameraAfRange, "rpiCameraAfRange", std::string, "normal")                                        \
  SETTING(RPICameraAfSpeed, "rpiCameraAfSpeed", std::string, "normal")                                        \
  SETTING(RPICameraLensPosition, "rpiCameraLensPosition", double, {})                                         \
  SETTING(RPICameraAfWindow, "rpiCameraAfWindow", std::string, {})                                            \
  SETTING(RPICameraFlickerPeriod, "rpiCameraFlickerPeriod", uint64_t, {})                                     \
  SETTING(RPICameraTextOverlayEnable, "rpiCameraTextOverlayEnable", bool, {})                                 \
  SETTING(RPICameraTextOverlay, "rpiCameraTextOverlay", std::string, "%Y-%m-%d %H:%M:%S - VELM Live")         \
  SETTING(RPICameraCodec, "rpiCameraCodec", std::string, "auto")                                              \
  SETTING(RPICameraIDRPeriod, "rpiCameraIDRPeriod", uint64_t, 60)                                             \
  SETTING(RPICameraBitrate, "rpiCameraBitrate", uint64_t, 5000000)                                            \
  SETTING(RPICameraProfile, "rpiCameraProfile", std::optional<std::string>, {})                               \
  SETTING(RPICameraLevel, "rpiCameraLevel", std::optional<std::string>, {})                                   \
  SETTING(RPICameraHardwareH264Profile, "rpiCameraHardwareH264Profile", std::optional<std::string>, {})       \
  SETTING(RPICameraHardwareH264Level, "rpiCameraHardwareH264Level", std::optional<std::string>, {})           \
  SETTING(RPICameraSoftwareH264Profile, "rpiCameraSoftwareH264Profile", std::optional<std::string>, {})       \
  SETTING(RPICameraSoftwareH264Level, "rpiCameraSoftwareH264Level", std::optional<std::string>, {})           \
  SETTING(RPICameraH264Profile, "rpiCameraH264Profile", std::string, "auto")                                  \
  SETTING(RPICameraH264Level, "rpiCameraH264Level", std::string, "4.1")                                       \
  SETTING(RPICameraJPEGQuality, "rpiCameraJPEGQuality", std::optional<uint64_t>, {})                          \
  SETTING(RPICameraMJPEGQuality, "rpiCameraMJPEGQuality", uint64_t, 60)                                       \
  INTERNAL(RPICameraPrimaryName, std::string, {})                                                             \
  INTERNAL(RPICameraSecondaryCodec, std::string, {})                                                          \
  INTERNAL(RPICameraSecondaryWidth, uint64_t, {})                                                             \
  INTERNAL(RPICameraSecondaryHeight, uint64_t, {})                                                            \
  INTERNAL(RPICameraSecondaryFPS, double, {})                                                                 \
  INTERNAL(RPICameraSecondaryIDRPeriod, uint64_t, {})                                                         \
  INTERNAL(RPICameraSecondaryBitrate, uint64_t, {})                                                           \
  INTERNAL(RPICameraSecondaryH264Profile, std::string, {})                                                    \
  INTERNAL(RPICameraSecondaryH264Level, std::string, {})                                                      \
  INTERNAL(RPICameraSecondaryMJPEGQuality, uint64_t, {})                                                      \
  SETTING(RunOnInit, "runOnInit", std::string, {})                                                            \
  SETTING(RunOnInitRestart, "runOnInitRestart", bool, {})                                                     \
  SETTING(RunOnDemand, "runOnDemand", std::string, {})                                                        \
  SETTING(RunOnDemandRestart, "runOnDemandRestart", bool, {})                                                 \
  SETTING(RunOnDemandStartTimeout, "runOnDemandStartTimeout", conf::Duration, std::chrono::seconds(10))       \
  SETTING(RunOnDemandCloseAfter, "runOnDemandCloseAfter", conf::Duration, std::chrono::seconds(10))           \
  SETTING(RunOnUnDemand, "runOnUnDemand", std::string, {})                                                    \
  SETTING(RunOnAvailable, "runOnAvailable", std::string, {})                                                  \
  SETTING(RunOnAvailableRestart, "runOnAvailableRestart", bool, {})                                           \
  SETTING(RunOnUnavailable, "runOnUnavailable", std::string, {})                                              \
  SETTING(RunOnReady, "runOnReady", std::optional<std::string>, {})                                           \
  SETTING(RunOnReadyRestart, "runOnReadyRestart", std::optional<bool>, {})                                    \
  SETTING(RunOnNotReady, "runOnNotReady", std::optional<std::string>, {})                                     \
  SETTING(RunOnOnline, "runOnOnline", std::string, {})                                                        \
  SETTING(RunOnOnlineRestart, "runOnOnlineRestart", bool, {})                                                 \
  SETTING(RunOnOffline, "runOnOffline", std::string, {})                                                      \
  SETTING(RunOnRead, "runOnRead", std::string, {})                                                            \
  SETTING(RunOnReadRestart, "runOnReadRestart", bool, {})                                                     \
  SETTING(RunOnUnread, "runOnUnread", std::string, {})                                                        \
  SETTING(RunOnRecordSegmentCreate, "runOnRecordSegmentCreate", std::string, {})                              \
  SETTING(RunOnRecordSegmentComplete, "runOnRecordSegmentComplete", std::string, {})

struct Path {
  VELM_CONF_RECORD_DECLARE(Path, VELM_PATH_FIELDS)

  // Whether the stream comes from a static source: a URL or "rpiCamera"
  // (neither "publisher" nor "redirect").
  [[nodiscard]] bool HasStaticSource() const { return Source != "publisher" && Source != "redirect"; }
  // A static source that runs only while readers ask for the path.
  [[nodiscard]] bool HasOnDemandStaticSource() const { return HasStaticSource() && SourceOnDemand; }
  // A command that publishes on demand; `Source` is not looked at.
  [[nodiscard]] bool HasOnDemandPublisher() const { return !RunOnDemand.empty(); }

  // Completes and checks the resolved record of the entry `name` of c (this
  // record lives in c.Paths): sets `Name` and `Regexp`, takes an edge path
  // from the VPS edge, adds the Go Live destination, builds the worker
  // command of a local or NDI input, carries deprecated keys into their
  // successors (one warning each), links a secondary camera stream to its
  // primary, and with `legacy` (old credential keys somewhere in the file)
  // adds this path's internal users to c. Files that settings name are read
  // through `checks` (none: not opened). Returns the first violation; the
  // record and c may then be half done, and the configuration is discarded.
  [[nodiscard]] common::Status Validate(Conf& c, std::string_view name, bool legacy, const WarnFunc& warn,
                                        const FileChecks* checks = nullptr);
};

// The keys of a path, each nullable: absent means "not given".
struct OptionalPathValues {
  VELM_CONF_OPTIONAL_VIEW(OptionalPathValues, VELM_PATH_FIELDS)
};

// A path entry as written, or a change of one: only the given keys are set.
struct OptionalPath {
  OptionalPathValues Values;

  // Strict decoding into a fresh values record; a key given as null stays
  // absent.
  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  // The given keys, in record order.
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  // Sets the keys that have variables below the prefix (RTSP_PATHS_CAM1 with
  // RTSP_PATHS_CAM1_SOURCE sets "source").
  [[nodiscard]] common::Status UnmarshalEnv(const env::Table& env, std::string_view prefix);

  friend bool operator==(const OptionalPath&, const OptionalPath&) = default;
};

// The copy rule between the records of the path table: every field of src
// that dst also has; a nullable source field only when present.
template <typename Dst, typename Src>
void CopyPathFields(Dst& dst, const Src& src) VELM_CONF_COPY_FIELDS(VELM_PATH_FIELDS)
// The copies that the configuration makes (an entry over the defaults, a
// change over an entry), compiled once in path.cpp.
extern template void CopyPathFields<Path, OptionalPathValues>(Path&, const OptionalPathValues&);
extern template void CopyPathFields<OptionalPathValues, OptionalPathValues>(OptionalPathValues&,
                                                                            const OptionalPathValues&);

// The record of a path entry: every field of the defaults, then every key
// that the entry gives (a given key wins even when it is empty, false or 0).
// An entry without keys stands for the defaults.
[[nodiscard]] Path NewPath(const Path& defaults, const OptionalPath& entry);

// The resolved records by name; looked up by any text without a copy.
using PathMap = std::map<std::string, Path, std::less<>>;
using OptionalPathMap = std::map<std::string, OptionalPath>;

}  // namespace velm::conf
