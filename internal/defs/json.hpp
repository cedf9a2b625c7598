// How the API records write themselves as JSON: objects keep their keys in
// the order of the record's fields, times are RFC 3339 texts with the local
// offset, missing optional values are null and empty lists [].
#pragma once

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "common/local_time.hpp"

namespace velm::defs {

using JSON = nlohmann::ordered_json;

// A time as the API writes it. The zero time (a `LocalTime` at the Unix
// epoch in UTC, what `ZeroTime` gives) stands for "never" and is written as
// the first instant of year 1, "0001-01-01T00:00:00Z".
[[nodiscard]] JSON TimeJSON(const common::LocalTime& t);
[[nodiscard]] JSON TimeJSON(const std::optional<common::LocalTime>& t);
[[nodiscard]] inline common::LocalTime ZeroTime() { return {}; }

}  // namespace velm::defs
