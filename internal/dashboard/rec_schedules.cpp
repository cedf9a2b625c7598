// Recording schedules: validation, occurrences, the disk-need estimate and
// the request body (the plain functions of rec_schedules.hpp).
#include "internal/dashboard/rec_schedules.hpp"

#include <algorithm>
#include <filesystem>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/recordings.hpp"
#include "internal/dashboard/request_body.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::dashboard {

namespace {

using conf::jsonwrapper::JSON;

// Counted in characters, while the limit for IDs below is counted in bytes.
constexpr size_t kMaxScheduleName = 120;
constexpr size_t kMaxScheduleID = 40;
constexpr size_t kScheduleIDBytes = 6;
// A take shorter than this does not measure a path's rate.
constexpr double kRateMinSeconds = 60;

// Starts at January with index 0, whereas the months of a date count from 1; the weekdays below
// start at Sunday with 0.
constexpr std::string_view kSchedMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kSchedWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A list of texts of the body: null is the empty list.
common::Status schedReadTexts(const JSON& obj, const char* key, std::vector<std::string>& dst,
                              const std::string& where) {
  // A missing key empties the list too, so nothing that dst held before survives.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    dst.clear();
    return common::Ok();
  }
  return conf::jsonwrapper::detail::DecodeAt(*it, dst, where + "." + key);
}

// A missing key leaves dst as it is, so the default of the struct stands. The path in where gives
// errors a place, such as "schedules[0].name".
template <typename T>
common::Status schedReadPlain(const JSON& obj, const char* key, T& dst, const std::string& where) {
  const auto it = obj.find(key);
  if (it == obj.end()) return common::Ok();
  return conf::jsonwrapper::detail::DecodeAt(*it, dst, where + "." + key);
}

// Checks the kinds of the values only and stops at the first wrong one. Whether the times, days
// and names make sense is the business of validateRecSchedule.
common::Status readScheduleBody(const JSON& v, recSchedule& s, const std::string& where) {
  if (!v.is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(v, where, "recSchedule"));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "id", s.ID, where));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "name", s.Name, where));
  COMMON_RETURN_IF_ERROR(schedReadTexts(v, "days", s.Days, where));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "date", s.Date, where));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "start", s.Start, where));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "end", s.End, where));
  COMMON_RETURN_IF_ERROR(schedReadTexts(v, "sources", s.Sources, where));
  COMMON_RETURN_IF_ERROR(schedReadTexts(v, "skip", s.Skip, where));
  COMMON_RETURN_IF_ERROR(schedReadPlain(v, "enabled", s.Enabled, where));
  return common::Ok();
}

}  // namespace

defs::JSON recOcc::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["key"] = Key;
  j["name"] = Name;
  j["start"] = recTimeText(Start);
  j["end"] = recTimeText(End);
  j["when"] = When;
  if (GoLive) {
    // Null marks an occurrence that comes from going live; a schedule without sources gets an
    // empty array instead, so a reader can tell the two apart.
    j["sources"] = nullptr;
  } else {
    defs::JSON list = defs::JSON::array();
    for (const auto& s : Sources) list.push_back(s);
    j["sources"] = std::move(list);
  }
  j["goLive"] = GoLive;
  return j;
}

// Checks and tidies in one go: the name, the days and the ID may be changed in place. After a
// failure the schedule can already be partly changed.
common::Status validateRecSchedule(recSchedule& s) {
  // Comes before the check for an empty name, so a name made of spaces alone is refused.
  s.Name = conf::unicode::CollapseSpaces(s.Name);
  if (s.Name.empty()) return common::Fail("a schedule needs a name");
  if (conf::unicode::RuneCount(s.Name) > kMaxScheduleName) return common::Fail("the name of a schedule is too long");
  if (!golive::ParseClock(s.Start) || !golive::ParseClock(s.End)) {
    return common::Fail(common::Sprintf("schedule \"%s\": invalid time (expected HH:MM)", s.Name));
  }
  // Only equal times are refused. An end earlier than the start passes, as in 23:00 to 01:00.
  if (s.End == s.Start) {
    return common::Fail(common::Sprintf("schedule \"%s\": the end must be different from the start", s.Name));
  }
  if (!s.Date.empty()) {
    if (!golive::ParseDate(s.Date)) return common::Fail(common::Sprintf("schedule \"%s\": invalid date", s.Name));
    // A date wins over weekdays: the days are dropped without being checked, so a schedule never
    // leaves here with both.
    s.Days.clear();
  } else {
    if (s.Days.empty()) return common::Fail(common::Sprintf("schedule \"%s\": choose the days, or a date", s.Name));
    for (const auto& d : s.Days) {
      if (std::find(std::begin(golive::kWeekdays), std::end(golive::kWeekdays), d) == std::end(golive::kWeekdays)) {
        return common::Fail(common::Sprintf("schedule \"%s\": invalid day '%s'", s.Name, d));
      }
    }
  }
  // An "@" would break occOwner, which takes the text before the first one as the ID: "a@b" would
  // come back as "a". An unusable ID is replaced, not reported; 40 bytes still pass, 41 do not.
  if (s.ID.empty() || s.ID.find_first_of("@:") != std::string::npos || s.ID.size() > kMaxScheduleID) {
    s.ID = randomHex(kScheduleIDBytes);
  }
  return common::Ok();
}

// Puts the schedules into the form that golive works with. Disabled ones come along with their
// flag, and the sources stay behind, so they have to be looked up again by ID.
golive::Config recScheduleConfig(const recMeta& m, const golive::Zone& z) {
  golive::Config c;
  c.TimeZone = z.Name();
  for (const auto& s : m.Schedules) {
    golive::Event e;
    e.ID = s.ID;
    e.Name = s.Name;
    e.Days = s.Days;
    e.Date = s.Date;
    e.Start = s.Start;
    e.End = s.End;
    e.Skip = s.Skip;
    e.Enabled = s.Enabled;
    c.Events.push_back(std::move(e));
  }
  return c;
}

// For 1 March 2026 this gives "Sun 1 Mar", with the day taken in zone z.
std::string recDayName(recTimePoint t, const golive::Zone& z) {
  const auto f = z.Fields(t);
  return common::Sprintf("%s %d %s", kSchedWeekdays[f.Weekday], f.Day, kSchedMonths[f.Month - 1]);
}

recOcc newRecOcc(std::string key, std::string name, recTimePoint start, const golive::Zone& z, recTimePoint end,
                 std::vector<std::string> sources) {
  recOcc o;
  o.Key = std::move(key);
  o.Name = std::move(name);
  o.Start = z.In(start);
  o.End = z.In(end);
  const auto s = z.Fields(start);
  const auto e = z.Fields(end);
  // Names the day of the start alone, so a recording over midnight reads like "Sun 1 Mar
  // 23:00–01:00".
  o.When = common::Sprintf("%s %02d:%02d\u2013%02d:%02d", recDayName(start, z), s.Hour, s.Minute, e.Hour, e.Minute);
  o.Sources = std::move(sources);
  return o;
}

// Without an "@" find returns npos, and substr then yields the whole key.
std::string occOwner(std::string_view key) { return std::string(key.substr(0, key.find('@'))); }

// Bytes per second of a path, measured on its newest usable take. An unknown path gives 0; a known
// one without a usable take gives the default rate.
double recRate(const conf::Conf& c, const recMeta& m, const std::string& name, recTimePoint now) {
  const auto it = c.Paths.find(name);
  if (it == c.Paths.end()) return 0;
  const conf::Path& pc = it->second;
  const auto files = recordstore::FindSegments(pc, name, std::nullopt, std::nullopt);
  if (!files || files->empty()) return kDefaultRecRate;
  std::vector<int64_t> sizes;
  sizes.reserve(files->size());
  for (const auto& f : *files) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(f.Fpath, ec);
    // A file whose size cannot be read counts as 0 bytes but keeps its place, because sizes and
    // files are matched by position.
    sizes.push_back(ec ? 0 : static_cast<int64_t>(n));
  }
  std::vector<recTime> cuts;
  if (const auto c2 = m.Cuts.find(name); c2 != m.Cuts.end()) cuts = c2->second;
  // The takes come newest first.
  for (const auto& t : recordingTakes(pc, name, *files, sizes, pc.Record, cuts, now)) {
    // A take of exactly 60 seconds is still too short. One of 120 seconds with 60,000,000 bytes
    // gives 500,000 bytes per second.
    if (t.Recorded > kRateMinSeconds && t.Size > 0) return static_cast<double>(t.Size) / t.Recorded;
  }
  return kDefaultRecRate;
}

uint64_t recDiskNeed(const conf::Conf& c, const recMeta& m, const std::set<std::string>& online, const recOcc& o,
                     recTimePoint now) {
  std::vector<std::string> paths = o.Sources;
  // No sources means the configured paths that are online or set to record.
  if (paths.empty()) {
    for (const auto& p : configuredPaths(c)) {
      if (online.contains(p.Name) || p.Record) paths.push_back(p.Name);
    }
  }
  // One hour is 3600 seconds; at 500,000 bytes per second a path adds 1,800,000,000 bytes.
  const double length = std::chrono::duration<double>(o.End.Time - o.Start.Time).count();
  double need = 0;
  for (const auto& p : paths) need += length * recRate(c, m, p, now);
  // Converting a negative double to an unsigned type is undefined, so an end before the start has
  // to become 0 first.
  return need <= 0 ? 0 : static_cast<uint64_t>(need);
}

// Missing or null "schedules" gives an empty list. One bad entry fails the whole request, with its
// index in the error, so a caller never gets half a list.
common::Result<recSchedulesRequest> decodeRecSchedulesRequest(std::string_view body) {
  auto obj = requestObject(body, "recSchedulesRequest");
  if (!obj) return common::Fail(obj.error());
  recSchedulesRequest r;
  if (const auto it = obj->find("schedules"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) {
      return common::Fail(conf::jsonwrapper::detail::TypeError(*it, "schedules", "[]recSchedule"));
    }
    for (size_t i = 0; i < it->size(); ++i) {
      recSchedule s;
      if (auto st = readScheduleBody((*it)[i], s, common::Sprintf("schedules[%d]", i)); !st) {
        return common::Fail(st.error());
      }
      r.schedules.push_back(std::move(s));
    }
  }
  if (auto st = requestMember(*obj, "withGoLive", r.withGoLive); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "rev", r.rev); !st) return common::Fail(st.error());
  return r;
}

}  // namespace velm::dashboard
