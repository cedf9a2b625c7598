// SDP session descriptions (RFC 8866): the record, its reader and its writer.
//
// `SessionDescription` holds the lines of an SDP text as fields: the origin,
// connection, bandwidth, timing, time zones, media descriptions and the
// attributes in order. `Unmarshal` reads it with the tolerant reader of
// sdpunmarshaler, which accepts the common faults of cameras and encoders;
// `Marshal` writes the lines in the order of RFC 8866 section 5, each ended by
// CR LF. The record is plain data; the server's own view of a stream, with
// its formats, is `description::Session`, built from and turned into this one.
//
//   sdp::SessionDescription sd;
//   if (auto ok = sd.Unmarshal(body); !ok) return ok;
//   auto control = sd.Attribute("control");   // first session-level a=control
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/url.hpp"

namespace rivelka::sdp {

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
struct Origin {
  std::string Username;
  uint64_t SessionID = 0;
  uint64_t SessionVersion = 0;
  std::string NetworkType;
  std::string AddressType;
  std::string UnicastAddress;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The address of a c= line, "<address>[/<ttl>][/<number of addresses>]".
struct ConnectionAddress {
  std::string Address;
  std::optional<int> TTL;
  std::optional<int> Range;

  friend bool operator==(const ConnectionAddress&, const ConnectionAddress&) = default;
};

// c=<nettype> <addrtype> <connection-address>
struct ConnectionInformation {
  std::string NetworkType;
  std::string AddressType;
  std::optional<ConnectionAddress> Address;

  friend bool operator==(const ConnectionInformation&, const ConnectionInformation&) = default;
};

// b=<bwtype>:<bandwidth>; a type "X-..." is experimental and kept without
// its "X-".
struct BandwidthInfo {
  bool Experimental = false;
  std::string Type;
  uint64_t Bandwidth = 0;

  friend bool operator==(const BandwidthInfo&, const BandwidthInfo&) = default;
};

// t=<start-time> <stop-time>
struct Timing {
  uint64_t StartTime = 0;
  uint64_t StopTime = 0;

  friend bool operator==(const Timing&, const Timing&) = default;
};

// r=<repeat interval> <active duration> <offsets from start-time>, seconds.
struct RepeatTime {
  int64_t Interval = 0;
  int64_t Duration = 0;
  std::vector<int64_t> Offsets;

  friend bool operator==(const RepeatTime&, const RepeatTime&) = default;
};

struct TimeDescription {
  sdp::Timing Timing;
  std::vector<RepeatTime> RepeatTimes;

  friend bool operator==(const TimeDescription&, const TimeDescription&) = default;
};

// One pair of a z= line: <adjustment time> <offset>, seconds.
struct TimeZone {
  uint64_t AdjustmentTime = 0;
  int64_t Offset = 0;

  friend bool operator==(const TimeZone&, const TimeZone&) = default;
};

// a=<key>[:<value>]
struct Attribute {
  std::string Key;
  std::string Value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

// The port of an m= line, "<port>[/<number of ports>]".
struct RangedPort {
  int Value = 0;
  std::optional<int> Range;

  friend bool operator==(const RangedPort&, const RangedPort&) = default;
};

// m=<media> <port> <proto> <fmt> ...; the protocol is kept split at "/".
struct MediaName {
  std::string Media;
  RangedPort Port;
  std::vector<std::string> Protos;
  std::vector<std::string> Formats;

  friend bool operator==(const MediaName&, const MediaName&) = default;
};

struct MediaDescription {
  sdp::MediaName MediaName;
  std::optional<std::string> MediaTitle;
  std::optional<sdp::ConnectionInformation> ConnectionInformation;
  std::vector<BandwidthInfo> Bandwidth;
  std::optional<std::string> EncryptionKey;
  std::vector<sdp::Attribute> Attributes;

  // The value of the first attribute whose key is exactly `key` (a view into
  // this record), or none.
  [[nodiscard]] std::optional<std::string_view> Attribute(std::string_view key) const;

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  int Version = 0;
  sdp::Origin Origin;
  std::string SessionName;
  std::optional<std::string> SessionInformation;
  std::optional<common::URL> URI;
  std::optional<std::string> EmailAddress;
  std::optional<std::string> PhoneNumber;
  std::optional<sdp::ConnectionInformation> ConnectionInformation;
  std::vector<BandwidthInfo> Bandwidth;
  std::vector<TimeDescription> TimeDescriptions;
  std::vector<TimeZone> TimeZones;
  std::optional<std::string> EncryptionKey;
  std::vector<sdp::Attribute> Attributes;
  std::vector<MediaDescription> MediaDescriptions;

  // Reads SDP text with the tolerant reader (sdpunmarshaler::Unmarshal). On
  // success the whole record is replaced; on failure it is left as it was and
  // the reader's error is returned.
  [[nodiscard]] common::Status Unmarshal(common::ByteView text);

  // The SDP text: the lines in RFC 8866 order, each ended by CR LF. Optional
  // fields that are absent and empty lists write no line; v=, o=, s= are
  // always written.
  [[nodiscard]] common::Bytes Marshal() const;

  // The value of the first session-level attribute whose key is exactly
  // `key` (a view into this record), or none. Media attributes are not
  // searched.
  [[nodiscard]] std::optional<std::string_view> Attribute(std::string_view key) const;

  friend bool operator==(const SessionDescription&, const SessionDescription&) = default;
};

}  // namespace rivelka::sdp
