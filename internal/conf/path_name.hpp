// Path names, and the settings that apply to a requested name.
//
// A path entry under "paths" is named in one of three ways:
// - a plain name (cam1, live/program) that passes `IsValidPathName` and
//   applies to that name only;
// - "~" followed by a regular expression (path_regexp.hpp), which applies to
//   every requested name in which the expression finds a match; its groups
//   reach hooks as G1, G2, ... and replace "$G1"-style placeholders;
// - "all" or "all_others", which match every name.
//
// `FindPathConf` looks a requested name up in the resolved records: an exact
// entry first, then the expressions in a fixed order. `EdgeSource` gives the
// SRT address under which a path is pulled from the VPS edge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/conf.hpp"

namespace velm::conf {

// The kind of FindPathConf's error for a name that breaks the rules of
// IsValidPathName: the request was at fault (servers answer it with 400).
inline constexpr common::ErrorKind ErrInvalidPathName{"invalid path name"};

// Whether a path entry is named "all" or "all_others" (it matches every name).
inline bool IsAllName(std::string_view name) { return name == "all" || name == "all_others"; }

// Nothing when the name is valid, else the first rule it breaks: "cannot be
// empty", "can't begin with a slash", "can't end with a slash", "can contain
// only alphanumeric characters, underscore, dot, minus, slash" (the bytes
// 0-9 a-z A-Z _ - / . are allowed), "can't contain dot path segments" (a
// segment "." or ".."; empty segments are allowed).
[[nodiscard]] common::Status IsValidPathName(std::string_view name);

// The settings found for a requested name. `PathConf` points into the map that
// was searched and lives as long as it does.
struct FoundPathConf {
  const Path* PathConf = nullptr;
  // Empty for an exact entry; for a regular-expression entry the whole match,
  // then one text per group of the expression (empty for a group that took
  // no part in the match).
  std::vector<std::string> Matches;
};

// Looks a requested name up:
// 1. an entry whose key equals the name byte for byte (any key, also one
//    beginning with "~"), without matches;
// 2. otherwise the name must be valid: "invalid path name: %w (%s)", of
//    the kind ErrInvalidPathName;
// 3. then the records that have a compiled expression, those named "all"
//    and "all_others" last and the others in byte order of their names; the
//    first expression found in the name gives its record and its matches;
// 4. otherwise "path '%s' is not configured".
// Nothing is cached: only a name without an exact entry pays for collecting
// and sorting the expressions.
[[nodiscard]] common::Result<FoundPathConf> FindPathConf(const PathMap& paths, std::string_view name);

// The SRT URL of a path on the VPS edge:
//   srt://<edgeAddress>:<edgeSRTPort>?latency=<ms>&streamid=read:<path>:central:<password>
// with the query values form-encoded. The path part is "org/<org>/<name>"
// when the configuration holds a hosted session and "edgeAddress" is the
// service host, else the name; the latency is the larger of "edgeLatency" and
// the buffer in whole milliseconds; an address holding ":" (IPv6) is written
// in square brackets.
[[nodiscard]] std::string EdgeSource(const Conf& c, std::string_view path_name, std::string_view password,
                                     Duration buffer);

}  // namespace velm::conf
