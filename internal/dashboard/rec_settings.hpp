// Record settings of one path or of all paths at once: the recording
// format, how long one file lasts, when recordings are deleted, and the SRT
// resend buffer.
//
//   auto req = decodeRecordSettings(body);           // the JSON reader's errors
//   auto values = recordSettingsValues(*req);        // the first refused field's message
//   // values: {"recordFormat": "mpegts", "recordDeleteAfter": "168h0m0s"}, as path settings
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velm::dashboard {

// A duration written as decimal numbers with units ("90s", "1.5h",
// "2h30m"; "ns", "us", "µs", "ms", "s", "m", "h"), with an optional sign;
// "0" alone is zero. Days are no unit. Fails with "invalid duration '%s'" on
// a text that does not read, a negative duration, and zero unless
// `zero_ok`.
[[nodiscard]] common::Result<std::chrono::nanoseconds> parseRecDuration(std::string_view text, bool zero_ok);

// The body of a change; a field left out (or null) is not changed.
struct recordSettingsRequest {
  std::string name;
  bool all = false;
  std::optional<std::string> deleteAfter;
  std::optional<std::string> segmentDuration;
  std::optional<std::string> format;
  std::optional<std::string> srtBuffer;
};
[[nodiscard]] common::Result<recordSettingsRequest> decodeRecordSettings(std::string_view body);

// The path settings of the fields given, checked in the order deleteAfter,
// segmentDuration, format, srtBuffer; durations as duration text ("1h0m0s").
// An empty object when no field is given.
[[nodiscard]] common::Result<nlohmann::json> recordSettingsValues(const recordSettingsRequest& r);

// "map[recordDeleteAfter:168h0m0s recordFormat:mpegts]": the values in key
// order, texts unquoted.
[[nodiscard]] std::string valuesText(const nlohmann::json& values);

}  // namespace velm::dashboard
