// The word-valued settings: levels, methods, modes and transports, each
// written as one of a fixed set of words (matched exactly, letter case
// included) and refused with its own message otherwise.
//
//   LogLevel             "debug" 1, "info" 2, "warn" 3, "error" 4
//   LogDestination       "stdout" 0, "file" 1, "syslog" 2
//   AuthMethod           "internal", "http", "jwt"
//   AuthAction           "publish", "read", "playback", "api", "metrics", "pprof"
//   Encryption           "no", "optional", "strict" (the texts "yes" and "true"
//                        read as "strict", "false" as "no")
//   HLSVariant           "mpegts" 1, "fmp4" 2, "lowLatency" 3
//   MoQTransport         "quic" (also the empty text), "webtransport"
//   RecordFormat         "fmp4", "mpegts"
//   RTSPAuthMethod       "basic" 0, "digest" 1 (Digest with MD5)
//   RTSPRangeType        "", "npt", "clock", "smpte"
//   RTSPTransport        "automatic" (no protocol), "udp", "multicast", "tcp"
//   RTSPTransports       a set of "udp", "multicast", "tcp", written sorted
//
// The list types (LogDestinations, RTSPAuthMethods, RTSPTransports) are JSON
// arrays; from the environment their value is split at ",".
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"
#include "internal/conf/text_value.hpp"

namespace velm::conf {

struct LogLevel : WordValue<LogLevel> {
  using WordValue::WordValue;
  static constexpr int Debug = 1, Info = 2, Warn = 3, Error = 4;
  [[nodiscard]] static common::Result<int> FromWord(std::string_view word);
  [[nodiscard]] static std::string_view ToWord(int v);
};

struct LogDestination : WordValue<LogDestination> {
  using WordValue::WordValue;
  static constexpr int Stdout = 0, File = 1, Syslog = 2;
  [[nodiscard]] static common::Result<int> FromWord(std::string_view word);
  [[nodiscard]] static std::string_view ToWord(int v);
};

struct LogDestinations : std::vector<LogDestination> {
  using std::vector<LogDestination>::vector;
  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);
};

struct AuthMethod : TextValue<AuthMethod> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

struct AuthAction : TextValue<AuthAction> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

struct Encryption : TextValue<Encryption> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

struct HLSVariant : WordValue<HLSVariant> {
  using WordValue::WordValue;
  static constexpr int MPEGTS = 1, FMP4 = 2, LowLatency = 3;
  [[nodiscard]] static common::Result<int> FromWord(std::string_view word);
  [[nodiscard]] static std::string_view ToWord(int v);
};

struct MoQTransport : TextValue<MoQTransport> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

struct RecordFormat : TextValue<RecordFormat> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

// The transport protocols of RTSP media, numbered as the RTSP library
// numbers them (its server maps them one to one).
enum RTSPProtocol : int {
  RTSPProtocolUDP = 0,
  RTSPProtocolUDPMulticast = 1,
  RTSPProtocolTCP = 2,
};

// The authentication methods of RTSP, numbered as the RTSP library numbers
// its verify methods (basic 0, digest with MD5 1).
struct RTSPAuthMethod : WordValue<RTSPAuthMethod> {
  using WordValue::WordValue;
  static constexpr int Basic = 0, Digest = 1;
  [[nodiscard]] static common::Result<int> FromWord(std::string_view word);
  [[nodiscard]] static std::string_view ToWord(int v);
};

struct RTSPAuthMethods : std::vector<RTSPAuthMethod> {
  using std::vector<RTSPAuthMethod>::vector;
  // The numbers of the RTSP library's verify methods.
  [[nodiscard]] std::vector<int> ToAuthMethods() const;
  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);
};

struct RTSPRangeType : TextValue<RTSPRangeType> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

struct RTSPTransport {
  std::optional<conf::RTSPProtocol> Protocol;  // absent: automatic

  // The RTSP library's label of the protocol ("UDP", "UDP-multicast",
  // "TCP"; "unknown" for another number).
  [[nodiscard]] std::string String() const;
  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);

  friend bool operator==(const RTSPTransport&, const RTSPTransport&) = default;
};

struct RTSPTransports : std::set<conf::RTSPProtocol> {
  using std::set<conf::RTSPProtocol>::set;
  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);
};

// The codec of a generated offline track; any text is held, the codec table
// is applied where the track is read (see AlwaysAvailableTrack).
struct AlwaysAvailableTrackCodec : TextValue<AlwaysAvailableTrackCodec> {
  using TextValue::TextValue;
  [[nodiscard]] static common::Status Normalize(std::string&) { return common::Ok(); }
};

}  // namespace velm::conf
