/*
 * Tests the schedule engine and the settings loader with fixed instants, so the results do not
 * depend on when they run. Small builders make events and configurations, and airings are compared
 * through their keys and their UTC start and end texts. The cases gather at the edges: the exact
 * start and end, midnight, skipped days, the Berlin clock changes and the last minute of the
 * 56-day window. The file tests write real settings files to a temporary directory.
 */
#include "internal/golive/golive.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/local_time.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::golive {
namespace {

using namespace std::chrono_literals;

// The text must be a valid RFC 3339 time, since the result is used without a check.
Time at(const char* rfc3339) { return common::ParseRFC3339(rfc3339)->Time; }
// Offset 0 prints the instant in UTC, whatever zone the schedule has.
std::string text(Time t) { return common::LocalTime{t, 0}.RFC3339Nano(); }

// Enabled is set here because an Event is off by default.
Event weekly(std::string id, std::vector<std::string> days, std::string start, std::string end) {
  Event e;
  e.ID = std::move(id);
  e.Name = e.ID;
  e.Days = std::move(days);
  e.Start = std::move(start);
  e.End = std::move(end);
  e.Enabled = true;
  return e;
}

Event dated(std::string id, std::string date, std::string start, std::string end) {
  // The weekday list can stay empty: once Date is set, Days is not looked at.
  Event e = weekly(std::move(id), {}, std::move(start), std::move(end));
  e.Date = std::move(date);
  return e;
}

Config config(std::string zone, std::vector<Event> events) {
  Config c;
  c.TimeZone = std::move(zone);
  c.Events = std::move(events);
  return c;
}

// What airs at a given time: key, start and end in UTC, or "" for nothing.
TEST(GoLiveSchedule, Current) {
  // 2026-03-01 is a Sunday, the day this airing starts. The case asks at 01:00 on Monday, when it
  // would still be on, so the skip has to remove the part after midnight too.
  Event skipped = weekly("late", {"sun"}, "22:00", "02:00");
  skipped.Skip = {"2026-03-01"};
  // Covers the time asked about on both days, so only the disabled state can keep it off.
  Event off = weekly("off", {"sun", "mon"}, "0:00", "23:59");
  off.Enabled = false;
  // The one-digit hour shows that the key holds "09:05" whatever the spelling in the settings.
  Event revised = weekly("rev", {"wed"}, "9:05", "10:00");
  revised.Rev = "1a2b3c4d";
  // Skip also wins over a one-time date.
  Event skippedDate = dated("once", "2026-03-04", "12:00", "13:00");
  skippedDate.Skip = {"2026-03-04"};
  struct Case {
    const char* name;
    Config c;
    const char* now;
    std::string want;  // "key start end"
  };
  // The zone cases follow from the offsets. Manila is 8 hours ahead, so 23:30 UTC on Sunday is
  // 07:30 on Monday there. In Berlin on 2026-03-29, 01:00 is still at +1 (00:00 UTC) and 04:00
  // already at +2 (02:00 UTC), which leaves two hours. Saturday 22:00 to Sunday 10:00 is 21:00 to
  // 08:00 UTC, 11 hours instead of 12. In autumn the first 02:30 is 00:30 UTC and 04:00 is 03:00
  // UTC.
  const std::vector<Case> cases{
      {"across midnight, the day after", config("UTC", {weekly("late", {"sun"}, "22:00", "02:00")}),
       "2026-03-02T01:00:00Z", "late@2026-03-01@22:00 2026-03-01T22:00:00Z 2026-03-02T02:00:00Z"},
      {"across midnight, the day itself", config("UTC", {weekly("late", {"sun"}, "22:00", "02:00")}),
       "2026-03-01T23:00:00Z", "late@2026-03-01@22:00 2026-03-01T22:00:00Z 2026-03-02T02:00:00Z"},
      {"the end is not on", config("UTC", {weekly("late", {"sun"}, "22:00", "02:00")}), "2026-03-02T02:00:00Z", ""},
      {"the start is on", config("UTC", {weekly("late", {"sun"}, "22:00", "02:00")}), "2026-03-01T22:00:00Z",
       "late@2026-03-01@22:00 2026-03-01T22:00:00Z 2026-03-02T02:00:00Z"},
      {"a skipped day is skipped whole", config("UTC", {skipped}), "2026-03-02T01:00:00Z", ""},
      {"a skip of the next day does not touch it", config("UTC", {[] {
                                                            Event e = weekly("late", {"sun"}, "22:00", "02:00");
                                                            // Names the day on which the airing ends; only its
                                                            // start day is compared with Skip, so it stays on.
                                                            e.Skip = {"2026-03-02"};
                                                            return e;
                                                          }()}),
       "2026-03-02T01:00:00Z", "late@2026-03-01@22:00 2026-03-01T22:00:00Z 2026-03-02T02:00:00Z"},
      {"another weekday", config("UTC", {weekly("late", {"mon"}, "22:00", "02:00")}), "2026-03-02T01:00:00Z", ""},
      {"disabled", config("UTC", {off}), "2026-03-02T01:00:00Z", ""},
      {"a revision in the key", config("UTC", {revised}), "2026-03-04T09:30:00Z",
       "rev@2026-03-04@09:05@1a2b3c4d 2026-03-04T09:05:00Z 2026-03-04T10:00:00Z"},
      {"a date", config("UTC", {dated("once", "2026-03-04", "12:00", "13:00")}), "2026-03-04T12:59:59Z",
       "once@2026-03-04@12:00 2026-03-04T12:00:00Z 2026-03-04T13:00:00Z"},
      {"a date not today", config("UTC", {dated("once", "2026-03-05", "12:00", "13:00")}), "2026-03-04T12:30:00Z", ""},
      {"a skipped date", config("UTC", {skippedDate}), "2026-03-04T12:30:00Z", ""},
      {"the earlier start of two",
       config("UTC", {weekly("b", {"wed"}, "12:00", "14:00"), weekly("a", {"wed"}, "11:00", "13:00")}),
       "2026-03-04T12:30:00Z", "a@2026-03-04@11:00 2026-03-04T11:00:00Z 2026-03-04T13:00:00Z"},
      {"in the zone's calendar", config("Asia/Manila", {weekly("m", {"mon"}, "7:00", "8:00")}), "2026-03-01T23:30:00Z",
       "m@2026-03-02@07:00 2026-03-01T23:00:00Z 2026-03-02T00:00:00Z"},
      {"an unknown zone is UTC", config("Nowhere/City", {weekly("m", {"mon"}, "7:00", "8:00")}), "2026-03-02T07:30:00Z",
       "m@2026-03-02@07:00 2026-03-02T07:00:00Z 2026-03-02T08:00:00Z"},
      {"a bad clock text never airs", config("UTC", {weekly("bad", {"mon"}, "24:00", "8:00")}), "2026-03-02T07:30:00Z",
       ""},
      // Europe/Berlin goes from 02:00 CET to 03:00 CEST on 2026-03-29 and
      // back from 03:00 CEST to 02:00 CET on 2026-10-25.
      {"Berlin, spring: two hours from 01:00 to 04:00", config("Europe/Berlin", {weekly("d", {"sun"}, "1:00", "4:00")}),
       "2026-03-29T01:59:00Z", "d@2026-03-29@01:00 2026-03-29T00:00:00Z 2026-03-29T02:00:00Z"},
      {"Berlin, spring: a skipped start counts before the change",
       config("Europe/Berlin", {weekly("d", {"sun"}, "2:30", "5:00")}), "2026-03-29T01:30:00Z",
       "d@2026-03-29@02:30 2026-03-29T01:30:00Z 2026-03-29T03:00:00Z"},
      {"Berlin, spring: overnight is an hour shorter",
       config("Europe/Berlin", {weekly("n", {"sat"}, "22:00", "10:00")}), "2026-03-29T07:59:00Z",
       "n@2026-03-28@22:00 2026-03-28T21:00:00Z 2026-03-29T08:00:00Z"},
      {"Berlin, autumn: a start that happens twice is the first",
       config("Europe/Berlin", {weekly("d", {"sun"}, "2:30", "4:00")}), "2026-10-25T00:30:00Z",
       "d@2026-10-25@02:30 2026-10-25T00:30:00Z 2026-10-25T03:00:00Z"},
  };
  for (const auto& tc : cases) {
    const auto o = tc.c.Current(at(tc.now));
    // Nothing on the air gives the empty text, which is what the empty `want` of a case stands
    // for.
    const std::string got = o ? o->Key + " " + text(o->Start) + " " + text(o->End) : "";
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

// A key holds the event's ID, day and start, enough to tell the airings in these lists apart.
std::vector<std::string> keys(const std::vector<Occurrence>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.Key);
  return out;
}

TEST(GoLiveSchedule, Upcoming) {
  // 2026-04-29 is a Wednesday too, exactly 56 days after 2026-03-04, so both events start at the
  // same instant there.
  const Config c = config("UTC", {weekly("w", {"wed"}, "12:00", "13:00"), dated("d", "2026-04-29", "12:00", "13:00")});
  // Wednesday 2026-03-04 12:30: this week's airing is on, not upcoming.
  const Time now = at("2026-03-04T12:30:00Z");
  // The limit cuts the list after the earliest airing.
  const auto next = c.Upcoming(now, 1);
  ASSERT_EQ(keys(next), std::vector<std::string>{"w@2026-03-11@12:00"});
  EXPECT_EQ(text(next[0].Start), "2026-03-11T12:00:00Z");

  // All of 56 days: eight Wednesdays (11 Mar .. 29 Apr), the dated one on
  // the last of them, which starts 55 days 23.5 h after now.
  const auto all = c.Upcoming(now, 0);
  // Eight weekly airings and the dated one. The last two share their start, so the check on the
  // last element holds in either order.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.back().Start, at("2026-04-29T12:00:00Z"));
  // A negative count means no limit, just as 0 does.
  EXPECT_EQ(c.Upcoming(now, -1).size(), 9u);

  // A start exactly 56 days after now is included, one a minute later not.
  const Config edge =
      config("UTC", {dated("a", "2026-04-29", "12:30", "13:00"), dated("b", "2026-04-29", "12:31", "13:00")});
  // The window ends on 2026-04-29 at 12:30, the reading of `now`, and that minute still belongs to
  // it.
  EXPECT_EQ(keys(edge.Upcoming(now, 0)), std::vector<std::string>{"a@2026-04-29@12:30"});

  // 56 days in the zone's calendar: across the spring change in Berlin the
  // window ends at the same reading of the clock.
  const Config berlin = config("Europe/Berlin", {dated("x", "2026-04-29", "13:30", "14:00")});
  // 12:30 UTC is 13:30 in Berlin in March. The window ends at 13:30 there on 29 April, which is
  // 11:30 UTC and exactly the start of the event.
  EXPECT_EQ(keys(berlin.Upcoming(at("2026-03-04T12:30:00Z"), 0)), std::vector<std::string>{"x@2026-04-29@13:30"});
  // A minute earlier the window ends at 13:29 and misses the event. A window of 56 times 24 hours
  // would end at 14:29 Berlin time and wrongly include it.
  EXPECT_TRUE(berlin.Upcoming(at("2026-03-04T12:29:00Z"), 0).empty());
  EXPECT_EQ(berlin.Upcoming(at("2026-03-04T12:31:00Z"), 0).size(), 1u);
}

TEST(GoLiveSchedule, ClockAndDateTexts) {
  // -1 stands for a rejected text, as no valid clock gives a negative number; 9:05 is 9 * 60 + 5 =
  // 545, and 23:59 is 1439, the largest value.
  const std::vector<std::pair<const char*, int>> clocks{
      {"9:05", 545}, {"09:05", 545}, {"0:00", 0},   {"23:59", 1439}, {"09:5", -1}, {"0905", -1},
      {"24:00", -1}, {"9:60", -1},   {"9:05 ", -1}, {" 9:05", -1},   {"", -1},     {"123:00", -1},
  };
  for (const auto& [t, want] : clocks) EXPECT_EQ(ParseClock(t).value_or(-1), want) << t;
  // 29 February is valid in 2024, a leap year, and not in 2026. The other rejected texts break the
  // fixed width, the separators or the month range.
  const std::vector<std::pair<const char*, bool>> dates{
      {"2026-03-04", true}, {"2024-02-29", true},   {"2026-02-29", false}, {"2026-13-01", false},
      {"2026-3-04", false}, {"2026-03-04x", false}, {"2026/03/04", false}, {"", false},
  };
  for (const auto& [t, ok] : dates) {
    const auto d = ParseDate(t);
    EXPECT_EQ(d.has_value(), ok) << t;
    // An accepted date must come back unchanged from its day number, which checks both conversions
    // against each other.
    if (d) EXPECT_EQ(DayText(*d), t);
  }
}

TEST(GoLiveSchedule, Zones) {
  EXPECT_EQ(Zone::Load("Europe/Berlin")->Name(), "Europe/Berlin");
  EXPECT_EQ(Zone::Load("UTC")->Name(), "UTC");
  // The name is "Local" even on a computer whose zone cannot be found.
  EXPECT_EQ(Zone::Load("Local")->Name(), "Local");
  EXPECT_EQ(Zone::Load("Nowhere/City").error().Message(), "unknown time zone 'Nowhere/City'");
  EXPECT_EQ(Zone::Load("").error().Message(), "unknown time zone ''");
  const Zone berlin = *Zone::Load("Europe/Berlin");
  // The last second before the spring change and the first one after it: the offset goes from one
  // hour to two at 01:00 UTC.
  EXPECT_EQ(berlin.Offset(at("2026-03-29T00:59:59Z")), 3600);
  EXPECT_EQ(berlin.Offset(at("2026-03-29T01:00:00Z")), 7200);
  const auto f = berlin.Fields(at("2026-03-29T01:00:00Z"));
  // 2026-03-29 is a Sunday, and 01:00 UTC plus two hours reads 03:00.
  EXPECT_EQ(f.Weekday, 0u);
  EXPECT_EQ(f.Hour, 3u);
  EXPECT_EQ(berlin.In(at("2026-03-29T01:00:00Z")).RFC3339Nano(), "2026-03-29T03:00:00+02:00");
}

class GoLiveFile : public testsupport::InTempDir {
 protected:
  GoLiveFile() : InTempDir("golive") {}
};

TEST_F(GoLiveFile, Load) {
  const std::string file = (dir_ / "golive.json").string();
  // Nothing has been written yet: a missing file is not an error but gives the defaults.
  auto missing = LoadConfig(file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->TimeZone, "Asia/Manila");
  EXPECT_TRUE(missing->Events.empty());

  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // it is loaded. "endAfterMin", "destinations" and "settings" are keys the loader ignores, and
  // the null "skip" must leave an empty list.
  std::ofstream(file) << R"({"timeZone": "UTC", "endAfterMin": 20, "destinations": [],
    "events": [{"id": "s", "name": "Service", "days": ["sun"], "start": "9:00", "end": "10:30",
                "enabled": true, "mode": "video", "rev": "ab", "skip": null, "settings": {"title": "x"}}]})";
  auto c = LoadConfig(file);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->TimeZone, "UTC");
  ASSERT_EQ(c->Events.size(), 1u);
  EXPECT_EQ(c->Events[0].Name, "Service");
  EXPECT_EQ(c->Events[0].Mode, "video");
  EXPECT_EQ(c->Events[0].Rev, "ab");
  EXPECT_TRUE(c->Events[0].Skip.empty());

  // A number where a text is expected fails in the decoder, and the error must carry the file's
  // name in front.
  std::ofstream(file) << R"({"events": [{"id": 5}]})";
  auto bad = LoadConfig(file);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("golive.json: ")) << bad.error().Message();
  // A text that ends too early is an error too, not a reason to fall back to the defaults.
  std::ofstream(file) << "{";
  EXPECT_FALSE(LoadConfig(file));
  // A null list counts as missing, so this file loads with the defaults.
  std::ofstream(file) << R"({"events": null})";
  auto defaults = LoadConfig(file);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->TimeZone, "Asia/Manila");
}

}  // namespace
}  // namespace velm::golive
