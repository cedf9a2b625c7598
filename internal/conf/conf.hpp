// The configuration of the server.
//
// `Conf` holds every global setting, the defaults of every path
// ("pathDefaults"), the path entries as written ("paths") and, once
// validated, the resolved settings of every path. It is generated from one
// field table, `VELM_CONF_FIELDS`, which gives each field's member name, key,
// type and default in record order (the order of every JSON object that
// shows a configuration). The views are generated from the same table:
// `Global` (every setting, as the API shows them), `OptionalGlobal` (every
// setting nullable: a change of global settings).
//
// `Load` builds a configuration from the defaults, the YAML file (optionally
// enciphered), the environment, and validation. A `Conf` that has been handed
// out is never changed: a change works on a copy (copies are deep) and
// replaces the shared record as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/auth_internal_user.hpp"
#include "internal/conf/credential.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/fields.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"
#include "internal/conf/path.hpp"
#include "internal/conf/string_size.hpp"
#include "internal/conf/webrtc_ice_server.hpp"
#include "internal/conf/words.hpp"

namespace velm::logger {
class Writer;
}  // namespace velm::logger

namespace velm::conf {

inline constexpr common::ErrorKind ErrPathNotFound{"path not found"};

// The fields of the configuration, in record order.
#define VELM_CONF_FIELDS(SETTING, SECTION, INTERNAL)                                                          \
  SETTING(LogLevel, "logLevel", conf::LogLevel, conf::LogLevel::Info)                                         \
  SETTING(LogDestinations, "logDestinations", conf::LogDestinations,                                          \
          (conf::LogDestinations{conf::LogDestination::Stdout}))                                              \
  SETTING(LogFile, "logFile", std::string, "velmlive.log")                                                    \
  SETTING(ReadTimeout, "readTimeout", conf::Duration, std::chrono::seconds(10))                               \
  SETTING(WriteTimeout, "writeTimeout", conf::Duration, std::chrono::seconds(10))                             \
  SETTING(ReadBufferCount, "readBufferCount", std::optional<int64_t>, {})                                     \
  SETTING(WriteQueueSize, "writeQueueSize", int64_t, 512)                                                     \
  SETTING(UDPReadBufferSize, "udpReadBufferSize", uint64_t, {})                                               \
  SETTING(AuthMethod, "authMethod", conf::AuthMethod, "internal")                                             \
  SETTING(AuthInternalUsers, "authInternalUsers", std::vector<conf::AuthInternalUser>,                        \
          conf::DefaultAuthInternalUsers())                                                                   \
  SETTING(AuthHTTPExclude, "authHTTPExclude", std::vector<conf::AuthInternalUserPermission>, {})              \
  SETTING(API, "api", bool, {})                                                                               \
  SETTING(APIAllowOrigins, "apiAllowOrigins", std::vector<std::string>, {})                                   \
  SETTING(APITrustedProxies, "apiTrustedProxies", conf::IPNetworks, {})                                       \
  SETTING(PlaybackAllowOrigins, "playbackAllowOrigins", std::vector<std::string>,                             \
          (std::vector<std::string>{"*"}))                                                                    \
  SETTING(RTSP, "rtsp", bool, true)                                                                           \
  SETTING(Protocols, "protocols", std::optional<conf::RTSPTransports>, {})                                    \
  SETTING(RTSPTransports, "rtspTransports", conf::RTSPTransports,                                             \
          (conf::RTSPTransports{rivelka::ProtocolUDP, rivelka::ProtocolUDPMulticast, rivelka::ProtocolTCP}))  \
  SETTING(RTSPEncryption, "rtspEncryption", conf::Encryption, "no")                                           \
  SETTING(AuthMethods, "authMethods", std::optional<conf::RTSPAuthMethods>, {})                               \
  SETTING(RTSPAuthMethods, "rtspAuthMethods", conf::RTSPAuthMethods,                                          \
          (conf::RTSPAuthMethods{conf::RTSPAuthMethod::Basic}))                                               \
  SETTING(HLSVariant, "hlsVariant", conf::HLSVariant, conf::HLSVariant::LowLatency)                           \
  SETTING(HLSSegmentMaxSize, "hlsSegmentMaxSize", conf::StringSize, uint64_t{50} << 20)                       \
  SETTING(WebRTCICEServers2, "webrtcICEServers2", std::vector<conf::WebRTCICEServer>, {})                     \
  SETTING(WebRTCICEServers, "webrtcICEServers", std::optional<std::vector<std::string>>, {})                  \
  SETTING(DashboardPass, "dashboardPass", conf::Credential, {})                                               \
  SETTING(BitrateAlertMbps, "bitrateAlertMbps", double, 12.0)                                                 \
  SECTION(PathDefaults, "pathDefaults", conf::Path, conf::Path::WithDefaults())                               \
  SECTION(OptionalPaths, "paths", std::optional<conf::OptionalPathMap>, {})                                   \
  INTERNAL(Paths, conf::PathMap, {})

struct Global;

struct Conf {
  VELM_CONF_RECORD(Conf, VELM_CONF_FIELDS)

  // Checks every setting and resolves the path entries into `Paths`; warnings
  // go to the writer, which may be null.
  [[nodiscard]] common::Status Validate(logger::Writer* l);

  // The global view: every setting, as the control API shows them.
  [[nodiscard]] conf::Global Global() const;
};

struct GlobalValues {
  VELM_CONF_VIEW(GlobalValues, VELM_CONF_FIELDS)
};

struct Global {
  GlobalValues Values;

  // Every key, in record order (a deprecated key only when set).
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  friend bool operator==(const Global&, const Global&) = default;
};

// Every setting nullable: the body of a change of global settings.
struct OptionalGlobalValues {
  VELM_CONF_OPTIONAL_VIEW(OptionalGlobalValues, VELM_CONF_FIELDS)
};

struct OptionalGlobal {
  OptionalGlobalValues Values;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  // The given keys, in record order.
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  friend bool operator==(const OptionalGlobal&, const OptionalGlobal&) = default;
};

// The copy rule between the records of the configuration table (`Conf`,
// `GlobalValues`, `OptionalGlobalValues`): every field of src that dst also
// has; a nullable source field only when present.
template <typename Dst, typename Src>
void CopyConfFields(Dst& dst, const Src& src) VELM_CONF_COPY_FIELDS(VELM_CONF_FIELDS)

// The default file names, tried in order, relative to the working folder.
inline const std::vector<std::string>& DefaultConfNames() {
  static const std::vector<std::string> names = {"quorvell.yml", "velmlive.yml"};
  return names;
}

// Builds a configuration: defaults, the file (the explicit path, or the
// first default name that exists; none read when neither is given or
// exists), the environment overrides under "RTSP" then "RLX", validation.
// Returns the configuration and the path read. The writer receives the
// warnings of validation and may be null.
[[nodiscard]] common::Result<std::pair<Conf, std::string>> Load(std::string_view path,
                                                                std::span<const std::string> default_names,
                                                                logger::Writer* l);

// The same with a given environment instead of the process's.
[[nodiscard]] common::Result<std::pair<Conf, std::string>> LoadWithEnv(std::string_view path,
                                                                       std::span<const std::string> default_names,
                                                                       logger::Writer* l, const env::Table& env);

}  // namespace velm::conf
