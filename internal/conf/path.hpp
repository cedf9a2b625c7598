// The settings of one path.
//
// `Path` holds every setting of a path; the configuration keeps one `Path`
// of defaults ("pathDefaults") and one `OptionalPath` per entry of "paths",
// holding only the keys that the entry gives, so that an entry inherits the
// keys it does not give from the defaults. Both are generated from one field
// table, `VELM_PATH_FIELDS`, which gives each field's member name, key, type
// and default in record order; fields without a key are set by the program at
// run time.
#pragma once

#include <cstdint>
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
#include "internal/conf/string_size.hpp"
#include "internal/conf/words.hpp"

namespace velm::conf {

// A destination to which a path's stream is pushed.
#define VELM_FORWARD_DEST_FIELDS(SETTING, SECTION, INTERNAL)  \
  SETTING(Dest, "dest", std::string, {})                      \
  SETTING(DestFingerprint, "destFingerprint", std::string, {}) \
  SETTING(MoQTransport, "moqTransport", conf::MoQTransport, {}) \
  SETTING(WHIPBearerToken, "whipBearerToken", std::string, {})

struct ForwardDest {
  VELM_CONF_RECORD(ForwardDest, VELM_FORWARD_DEST_FIELDS)
};

using Forward = std::vector<ForwardDest>;

// The fields of a path, in record order.
#define VELM_PATH_FIELDS(SETTING, SECTION, INTERNAL)                                                    \
  SETTING(Name, "name", std::string, {})                                                                \
  SETTING(Source, "source", std::string, "publisher")                                                  \
  SETTING(SourceOnDemand, "sourceOnDemand", bool, {})                                                  \
  SETTING(SourceOnDemandStartTimeout, "sourceOnDemandStartTimeout", conf::Duration, std::chrono::seconds(10)) \
  SETTING(MaxReaders, "maxReaders", int64_t, {})                                                       \
  SETTING(Fallback, "fallback", std::optional<std::string>, {})                                        \
  SETTING(AlwaysAvailableTracks, "alwaysAvailableTracks", std::vector<conf::AlwaysAvailableTrack>, {}) \
  SETTING(Forward, "forward", conf::Forward, {})                                                       \
  SETTING(Record, "record", bool, {})                                                                  \
  SETTING(RecordPath, "recordPath", std::string, "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f")             \
  SETTING(RecordFormat, "recordFormat", conf::RecordFormat, "fmp4")                                    \
  SETTING(RecordMaxPartSize, "recordMaxPartSize", conf::StringSize, uint64_t{50} << 20)                \
  INTERNAL(NDIMachine, std::string, {})                                                                \
  INTERNAL(ClusterReadFrom, std::string, {})                                                           \
  SETTING(PublishUser, "publishUser", std::optional<conf::Credential>, {})                             \
  SETTING(PublishIPs, "publishIPs", std::optional<conf::IPNetworks>, {})                               \
  SETTING(OverridePublisher, "overridePublisher", bool, true)                                          \
  SETTING(RTSPTransport, "rtspTransport", conf::RTSPTransport, {})                                     \
  SETTING(SourceProtocol, "sourceProtocol", std::optional<conf::RTSPTransport>, {})                    \
  SETTING(RTSPRangeType, "rtspRangeType", conf::RTSPRangeType, {})                                     \
  SETTING(RTSPUDPReadBufferSize, "rtspUDPReadBufferSize", std::optional<uint64_t>, {})                 \
  SETTING(RTSPUDPSourcePortRange, "rtspUDPSourcePortRange", std::vector<uint64_t>,                     \
          (std::vector<uint64_t>{32768, 60999}))                                                       \
  SETTING(MoQTransport, "moqTransport", conf::MoQTransport, "quic")                                    \
  SETTING(RPICameraAWBGains, "rpiCameraAWBGains", std::vector<double>, (std::vector<double>{0, 0}))     \
  SETTING(RPICameraFPS, "rpiCameraFPS", double, 30)                                                    \
  SETTING(RunOnReady, "runOnReady", std::optional<std::string>, {})

struct Path {
  VELM_CONF_RECORD(Path, VELM_PATH_FIELDS)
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

using PathMap = std::map<std::string, Path>;
using OptionalPathMap = std::map<std::string, OptionalPath>;

}  // namespace velm::conf
