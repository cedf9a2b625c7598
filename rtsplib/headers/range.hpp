// The RTSP "Range" header (RFC 2326 section 12.29): a time range in normal
// play time, SMPTE time codes or absolute UTC, optionally with the wall-clock
// time at which it is to take effect.
//
//   npt=0-                     npt=3723.5-
//   smpte=10:07:00-10:07:33:05.01
//   clock=19961108T143720Z-    npt=0-;time=19970123T143720Z
//
// NPT times are read as [[hours:]minutes:]seconds with a fraction, and
// written as seconds only with the fewest digits that read back to the same
// value. SMPTE times are hours:minutes:seconds[:frame[.subframe]]. UTC times
// use the compact form YYYYMMDDThhmmssZ; a fraction of a second is read and
// never written.
//
// Errors of the reader: "value not provided", "value provided multiple times
// (%v)", "apexes not closed (%v)", "value not found (%v)" (no npt, smpte or
// clock key), "invalid value (%v)" (no single "-" between start and end),
// "invalid NPT time (%v)", "invalid SMPTE time (%v)", and the errors of the
// number and time readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct RangeNPT {
  Duration Start{0};
  std::optional<Duration> End;

  friend bool operator==(const RangeNPT&, const RangeNPT&) = default;
};

struct RangeSMPTETime {
  Duration Time{0};  // whole seconds
  uint32_t Frame = 0;
  uint32_t Subframe = 0;

  friend bool operator==(const RangeSMPTETime&, const RangeSMPTETime&) = default;
};

struct RangeSMPTE {
  RangeSMPTETime Start;
  std::optional<RangeSMPTETime> End;

  friend bool operator==(const RangeSMPTE&, const RangeSMPTE&) = default;
};

struct RangeUTC {
  TimePoint Start;
  std::optional<TimePoint> End;

  friend bool operator==(const RangeUTC&, const RangeUTC&) = default;
};

using RangeValue = std::variant<RangeNPT, RangeSMPTE, RangeUTC>;

struct Range {
  RangeValue Value;
  std::optional<TimePoint> Time;

  friend bool operator==(const Range&, const Range&) = default;

  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);
  [[nodiscard]] base::HeaderValue Marshal() const;
};

// The compact UTC form: 19961108T143720Z.
[[nodiscard]] std::string FormatCompactUTC(TimePoint t);
// Reads the compact UTC form, with an optional fraction of a second before
// the "Z". Fails with "invalid UTC time (%v)".
[[nodiscard]] common::Result<TimePoint> ParseCompactUTC(std::string_view text);

}  // namespace rivelka::headers
