// The daily history: one line per live feed and minute in a JSON-lines file
// per local day ("history/2025-01-05.jsonl" beside the configuration file).
// The line's form and the day file's reader are here; the loop, the cleanup
// and GET /api/history are members of `Dashboard` (history.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.hpp"

namespace velm::dashboard {

// One feed's minute.
struct historySample {
  int64_t T = 0;  // Unix seconds
  std::string P;  // path name
  double K = 0;   // average kbit/s over the minute
  double M = 0;   // peak kbit/s of the 2-second figures within the minute
  double L = -1;  // SRT loss percent; -1 without SRT statistics
  double R = -1;  // SRT round trip, ms; -1 without SRT statistics
  int64_t V = 0;  // viewers

  // {"t":..,"p":..,"k":..,"m":..,"l":..,"r":..,"v":..} without spaces or a
  // line end.
  void AppendJSON(std::string& out) const;
};

// One line of a day file as a sample: unknown keys are ignored, null
// leaves a field at zero; none when the line is not a JSON object with
// fitting values ("t" and "v" whole numbers, "p" a text).
[[nodiscard]] std::optional<historySample> decodeHistoryLine(std::string_view line);

// The history folder: "history" in the folder of the configuration file,
// or in the working directory when the path has no folder or is empty.
[[nodiscard]] std::string historyDirOf(std::string_view confPath);

// A number as the day files and the answer write it: whole values without
// a decimal point, others in the shortest form that reads back the same.
void appendHistoryNumber(std::string& out, double v);

// A JSON text of s, invalid UTF-8 replaced.
void appendHistoryText(std::string& out, std::string_view s);

// "YYYY-MM-DD" in ASCII digits (the form only, not the calendar).
[[nodiscard]] bool isHistoryDate(std::string_view s);

// The local date of an instant, "YYYY-MM-DD".
[[nodiscard]] std::string historyDate(const common::LocalTime& t);

// The rows of a day file by path name, as the JSON object of the answer's
// "paths" (names in sorted order, rows in file order, each [t,k,m,l,r,v]):
// lines that do not decode or have no path are skipped, a line longer than
// 64 KiB ends the reading, a missing file gives {}. The names found are
// added to `names` when given.
[[nodiscard]] std::string historyPathsJSON(const std::string& file, std::vector<std::string>* names = nullptr);

}  // namespace velm::dashboard
