#include "internal/dashboard/rec_schedules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/dashboard/loops_test_util.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

recTimePoint at(const char* rfc3339) { return common::ParseRFC3339(rfc3339)->Time; }

recSchedule schedule(std::string id, std::string name, std::vector<std::string> days, std::string start,
                     std::string end, std::vector<std::string> sources) {
  recSchedule s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Days = std::move(days);
  s.Start = std::move(start);
  s.End = std::move(end);
  s.Sources = std::move(sources);
  s.Enabled = true;
  return s;
}

TEST(RecSchedules, Validation) {
  std::string longName;
  for (int i = 0; i < 121; ++i) longName += "\u00e9";
  struct Case {
    std::function<void(recSchedule&)> edit;
    std::string error;
  };
  const std::vector<Case> refused{
      {[](recSchedule& s) { s.Name = " \t "; }, "a schedule needs a name"},
      {[&](recSchedule& s) { s.Name = longName; }, "the name of a schedule is too long"},
      {[](recSchedule& s) { s.Start = "24:00"; }, "schedule \"Mass\": invalid time (expected HH:MM)"},
      {[](recSchedule& s) { s.End = "9:5"; }, "schedule \"Mass\": invalid time (expected HH:MM)"},
      {[](recSchedule& s) { s.End = s.Start; }, "schedule \"Mass\": the end must be different from the start"},
      {[](recSchedule& s) { s.Date = "2026-02-30"; }, "schedule \"Mass\": invalid date"},
      {[](recSchedule& s) { s.Days.clear(); }, "schedule \"Mass\": choose the days, or a date"},
      {[](recSchedule& s) {
         s.Days = {"sun", "Mon"};
       },
       "schedule \"Mass\": invalid day 'Mon'"},
  };
  for (const auto& c : refused) {
    recSchedule s = schedule("s1", "  Mass  ", {"sun"}, "9:00", "10:30", {});
    c.edit(s);
    EXPECT_EQ(ErrorOf(validateRecSchedule(s)), c.error);
  }

  // Normalised: white space, days dropped for a date, ids replaced.
  recSchedule s = schedule("ok-id", " Sunday \n  Mass ", {"sun"}, "9:00", "9:30", {});
  s.Date = "2026-03-01";
  ASSERT_TRUE(validateRecSchedule(s));
  EXPECT_EQ(s.Name, "Sunday Mass");
  EXPECT_TRUE(s.Days.empty());
  EXPECT_EQ(s.MarshalJSON()["days"], nullptr);
  EXPECT_EQ(s.ID, "ok-id");
  for (const std::string& bad : {std::string(""), std::string("a@b"), std::string("a:b"), std::string(41, 'x')}) {
    recSchedule t = schedule(bad, "X", {"mon"}, "22:00", "2:00", {});
    ASSERT_TRUE(validateRecSchedule(t));
    EXPECT_EQ(t.ID.size(), 12u) << bad;
    EXPECT_EQ(t.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  recSchedule forty = schedule(std::string(40, 'x'), "X", {"mon"}, "22:00", "2:00", {});
  ASSERT_TRUE(validateRecSchedule(forty));
  EXPECT_EQ(forty.ID, std::string(40, 'x'));
}

TEST(RecSchedules, OccurrencesAndOwners) {
  const auto berlin = *golive::Zone::Load("Europe/Berlin");
  const recOcc o = newRecOcc("rec:s1@2026-01-07@09:45", "Mass", at("2026-01-07T08:45:00Z"), berlin,
                             at("2026-01-07T11:15:00Z"), {"cam"});
  EXPECT_EQ(o.When, "Wed 7 Jan 09:45\u201312:15");
  EXPECT_EQ(nlohmann::json::parse(conf::jsonwrapper::Dump(o.MarshalJSON())),
            nlohmann::json::parse(R"({"key":"rec:s1@2026-01-07@09:45","name":"Mass","start":"2026-01-07T09:45:00+01:00",
              "end":"2026-01-07T12:15:00+01:00","when":"Wed 7 Jan 09:45–12:15","sources":["cam"],"goLive":false})"));
  recOcc g = o;
  g.GoLive = true;
  EXPECT_TRUE(g.MarshalJSON()["sources"].is_null());

  EXPECT_EQ(occOwner("rec:s1@2026-01-07@09:45"), "rec:s1");
  EXPECT_EQ(occOwner("golive:ev@2026-01-07@09:45@ab12"), "golive:ev");
  EXPECT_EQ(occOwner("plain"), "plain");

  recMeta m;
  m.Schedules = {schedule("s1", "Late", {"sun"}, "22:00", "2:00", {"cam"})};
  m.Schedules[0].Skip = {"2026-03-08"};
  const auto c = recScheduleConfig(m, berlin);
  EXPECT_EQ(c.TimeZone, "Europe/Berlin");
  ASSERT_EQ(c.Events.size(), 1u);
  EXPECT_EQ(c.Events[0].Skip, std::vector<std::string>{"2026-03-08"});
  EXPECT_TRUE(c.Events[0].Mode.empty());
  EXPECT_TRUE(c.Events[0].Rev.empty());
}

TEST(RecSchedules, RequestBody) {
  auto r = decodeRecSchedulesRequest(
      R"({"schedules":[{"id":"a","name":"A","days":["sun"],"start":"9:00","end":"10:00","sources":null,"skip":null,
          "enabled":true}],"withGoLive":true,"rev":3})");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->rev, 3);
  EXPECT_TRUE(r->withGoLive);
  ASSERT_EQ(r->schedules.size(), 1u);
  EXPECT_TRUE(r->schedules[0].Sources.empty());
  EXPECT_FALSE(decodeRecSchedulesRequest(R"({"schedules":{}})"));
  EXPECT_FALSE(decodeRecSchedulesRequest(R"({"schedules":[{"start":5}]})"));
  EXPECT_FALSE(decodeRecSchedulesRequest(R"({"rev":"1"})"));
  EXPECT_FALSE(decodeRecSchedulesRequest("["));
}

// A dashboard over paths a, b and c whose schedules run in UTC, with a
// stand-in disk and the steps run by the test at the times it chooses.
class RecScheduleTest : public testing::RecRoutesTest {
 protected:
  RecScheduleTest() : RecRoutesTest("rec-schedules") {}
  void Begin(const std::string& extra = "") {
    std::ofstream(dir_ / "golive.json") << R"({"timeZone": "UTC"})";
    d_.RecLoopTime = &loopClock_;
    d_.DiskSpace = [this](const std::string&) -> common::Result<diskUsage> {
      if (free_ < 0) return common::Fail("statvfs: broken");
      return diskUsage{static_cast<uint64_t>(free_), 1ull << 40};
    };
    Online({"a", "b", "c"});
    Start("paths:\n  a:\n  b:\n    label: Camera B\n  c:\n" + extra);
  }
  void Online(const std::vector<std::string>& names) {
    paths_.list.Items.clear();
    for (const auto& n : names) paths_.list.Items.push_back(testing::LivePath(n, 0));
  }
  void Save(std::vector<recSchedule> list) {
    ASSERT_TRUE(d_.updateRecMeta([&](recMeta& m) {
      m.Schedules = list;
      return common::Ok();
    }));
  }
  void Step(const char* now) {
    clock_.SetWall(at(now));
    common::RunBlocking(rt_, d_.recScheduleOnce(at(now)));
  }
  recMeta Meta() { return d_.recMetaViewOK().first; }
  std::vector<std::string> Recording() {
    std::vector<std::string> out;
    for (const auto* n : {"a", "b", "c"}) {
      if (Running(n).Record) out.push_back(n);
    }
    return out;
  }
  // The events since the last call.
  std::vector<std::string> NewEvents() {
    std::vector<std::string> out;
    for (const auto& e : d_.Events().Since(seen_)) {
      seen_ = e.ID;
      if (e.Message.starts_with("path \"")) continue;  // the recorder's own
      out.push_back(e.Level + ": " + e.Message);
    }
    return out;
  }
  std::vector<recTime> Cuts(const std::string& path) { return Meta().Cuts[path]; }

  int64_t free_ = 1ll << 40;
  uint64_t seen_ = 0;
};

using Strings = std::vector<std::string>;

// One schedule from 22:00 to 02:00 on Sundays: its session opens late on
// Sunday, is found again after midnight, and ends (with STOP cuts) at its
// end; a Skip of that Sunday ends it at the next step.
TEST_F(RecScheduleTest, AcrossMidnightAndSkipped) {
  Begin();
  Save({schedule("s1", "Late", {"sun"}, "22:00", "2:00", {"a", "b"})});
  Step("2026-03-01T21:59:59Z");  // Sunday, before
  EXPECT_TRUE(Meta().Services.empty());
  Step("2026-03-01T22:00:04Z");
  auto m = Meta();
  ASSERT_EQ(m.Services.size(), 1u);
  const recService s = m.Services[0];
  EXPECT_EQ(s.Key, "rec:s1@2026-03-01@22:00");
  EXPECT_EQ(s.Name, "Late · Sun 1 Mar");
  EXPECT_EQ(recTimeText(s.Start), "2026-03-01T22:00:04Z");
  EXPECT_EQ(recTimeText(s.Until), "2026-03-02T02:00:00Z");
  EXPECT_EQ(s.Scheduled, (Strings{"a", "b"}));
  EXPECT_EQ(s.Started, (Strings{"a", "b"}));
  EXPECT_EQ(Recording(), (Strings{"a", "b"}));
  EXPECT_EQ(NewEvents(), Strings{"info: scheduled recording \"Late\" started"});

  Step("2026-03-02T01:00:00Z");  // Monday 01:00: still on, nothing changes
  EXPECT_EQ(Meta().Services[0].Key, s.Key);
  EXPECT_TRUE(NewEvents().empty());

  // Skipping that Sunday removes the whole occurrence: the session ends and
  // the paths it started stop.
  auto list = Meta().Schedules;
  list[0].Skip = {"2026-03-01"};
  Save(list);
  Step("2026-03-02T01:00:05Z");
  m = Meta();
  EXPECT_EQ(recTimeText(m.Services[0].End), "2026-03-02T01:00:05Z");
  EXPECT_TRUE(Recording().empty());
  EXPECT_EQ(Cuts("a").size(), 1u);
  EXPECT_EQ(NewEvents(), Strings{"info: scheduled recording \"Late · Sun 1 Mar\" ended"});
}

// Two schedules overlap: the first opens the session, the second records
// into it; at the first's end only its own paths stop and the session
// passes on; at the second's end it ends.
TEST_F(RecScheduleTest, HandOver) {
  Begin();
  Save({schedule("a1", "Morning", {"sun"}, "10:00", "11:00", {"a", "b"}),
        schedule("b1", "Noon", {"sun"}, "10:30", "12:00", {"b", "c"})});
  Step("2026-03-01T10:00:03Z");
  EXPECT_EQ(Recording(), (Strings{"a", "b"}));
  Step("2026-03-01T10:30:03Z");
  auto m = Meta();
  ASSERT_EQ(m.Services.size(), 1u);
  EXPECT_EQ(m.Services[0].Key, "rec:a1@2026-03-01@10:00");
  EXPECT_EQ(m.Services[0].Scheduled, (Strings{"a", "b", "c"}));  // b was busy already
  EXPECT_EQ(Recording(), (Strings{"a", "b", "c"}));
  NewEvents();

  Step("2026-03-01T11:00:02Z");
  m = Meta();
  ASSERT_EQ(m.Services.size(), 1u);
  EXPECT_TRUE(isZeroTime(m.Services[0].End));
  EXPECT_EQ(m.Services[0].Key, "rec:b1@2026-03-01@10:30");
  EXPECT_EQ(recTimeText(m.Services[0].Until), "2026-03-01T12:00:00Z");
  EXPECT_EQ(m.Services[0].Scheduled, (Strings{"b", "c"}));
  EXPECT_EQ(Recording(), (Strings{"b", "c"}));
  EXPECT_EQ(Cuts("a").size(), 1u);
  EXPECT_TRUE(Cuts("b").empty());  // its take runs on across the hand-over
  EXPECT_EQ(NewEvents(), Strings{"info: scheduled recording \"Morning · Sun 1 Mar\" ended; \"Noon\" goes on"});

  Step("2026-03-01T12:00:01Z");
  m = Meta();
  EXPECT_FALSE(isZeroTime(m.Services[0].End));
  EXPECT_TRUE(Recording().empty());
  EXPECT_EQ(NewEvents(), Strings{"info: scheduled recording \"Morning · Sun 1 Mar\" ended"});
}

// A session opened by hand is adopted; a path recording before the start
// is not the schedule's to stop; a path the operator stops stays stopped; a
// session ended by hand stays ended.
TEST_F(RecScheduleTest, OperatorsSessionAndPaths) {
  Begin();
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"c","action":"start"})").status, 200);
  auto m = Meta();
  ASSERT_EQ(m.Services.size(), 1u);
  const recService hand = m.Services[0];
  Save({schedule("s1", "Show", {"sun"}, "12:00", "13:00", {"a", "b", "c"})});
  Step("2026-03-01T12:00:05Z");
  m = Meta();
  ASSERT_EQ(m.Services.size(), 1u);
  EXPECT_EQ(m.Services[0].ID, hand.ID);
  EXPECT_EQ(m.Services[0].Start, hand.Start);
  EXPECT_EQ(m.Services[0].Name, "Show · Sun 1 Mar");
  EXPECT_EQ(m.Services[0].Key, "rec:s1@2026-03-01@12:00");
  EXPECT_EQ(m.Services[0].Scheduled, (Strings{"a", "b"}));
  EXPECT_EQ(m.Services[0].Started, (Strings{"c", "a", "b"}));
  EXPECT_EQ(NewEvents(), Strings{"info: scheduled recording \"Show\" started"});

  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"a","action":"stop"})").status, 200);
  Step("2026-03-01T12:00:10Z");
  EXPECT_EQ(Recording(), (Strings{"b", "c"}));

  Step("2026-03-01T13:00:00Z");
  EXPECT_EQ(Recording(), Strings{"c"});  // started by hand: not stopped

  // Ended by hand during its occurrence: stays ended, nothing restarts.
  Save({schedule("s2", "Late", {"sun"}, "14:00", "15:00", {"a"})});
  Step("2026-03-01T14:00:00Z");
  m = Meta();
  ASSERT_EQ(m.Services.size(), 2u);
  const std::string id = m.Services[1].ID;
  ASSERT_EQ(Call("POST", "/api/services", R"({"action":"end","id":")" + id + R"(","stop":true})").status, 200);
  EXPECT_EQ(Recording(), Strings{"c"});
  Step("2026-03-01T14:00:05Z");
  m = Meta();
  ASSERT_EQ(m.Services.size(), 2u);
  EXPECT_FALSE(isZeroTime(m.Services[1].End));
  EXPECT_EQ(Recording(), Strings{"c"});
}

// Changes of a running schedule: a later end moves the session's end; a
// disabled schedule runs on to its planned end; a start moved so that now
// lies outside ends it at once.
TEST_F(RecScheduleTest, ScheduleChangedWhileOn) {
  Begin();
  Save({schedule("s1", "Show", {"sun"}, "12:00", "13:00", {"a"})});
  Step("2026-03-01T12:00:01Z");
  auto list = Meta().Schedules;
  list[0].End = "13:30";
  Save(list);
  Step("2026-03-01T12:10:00Z");
  EXPECT_EQ(recTimeText(Meta().Services[0].Until), "2026-03-01T13:30:00Z");

  list[0].Enabled = false;
  Save(list);
  Step("2026-03-01T12:20:00Z");
  EXPECT_TRUE(isZeroTime(Meta().Services[0].End));
  EXPECT_EQ(Recording(), Strings{"a"});
  Step("2026-03-01T13:30:00Z");
  EXPECT_FALSE(isZeroTime(Meta().Services[0].End));
  EXPECT_TRUE(Recording().empty());

  // A start moved so that now lies outside: ended at the next step.
  Save({schedule("s2", "Evening", {"sun"}, "18:00", "20:00", {"b"})});
  Step("2026-03-01T18:30:00Z");
  ASSERT_EQ(Meta().Services.size(), 2u);
  list = Meta().Schedules;
  list[0].Start = "19:00";
  Save(list);
  Step("2026-03-01T18:30:05Z");
  EXPECT_FALSE(isZeroTime(Meta().Services[1].End));
  EXPECT_TRUE(Recording().empty());

  // A start moved so that now stays inside: the session passes to the new
  // key.
  Save({schedule("s3", "Night", {"sun"}, "21:00", "23:00", {"c"})});
  Step("2026-03-01T21:30:00Z");
  list = Meta().Schedules;
  list[0].Start = "21:15";
  Save(list);
  Step("2026-03-01T21:30:05Z");
  const auto m = Meta();
  ASSERT_EQ(m.Services.size(), 3u);
  EXPECT_TRUE(isZeroTime(m.Services[2].End));
  EXPECT_EQ(m.Services[2].Key, "rec:s3@2026-03-01@21:15");
  EXPECT_EQ(Recording(), Strings{"c"});
}

// The warnings ahead of a start: the disk 30 min before, offline sources 5
// min before, each once per occurrence.
TEST_F(RecScheduleTest, WarningsOnce) {
  Begin();
  Online({"a"});
  free_ = 1000;
  Save({schedule("s1", "Show", {"sun"}, "13:00", "14:00", {"a", "b", "c"})});
  Step("2026-03-01T12:29:00Z");
  EXPECT_TRUE(NewEvents().empty());
  Step("2026-03-01T12:30:00Z");
  // Three paths for an hour at the default rate.
  EXPECT_EQ(NewEvents(),
            Strings{"error: scheduled recording \"Show\" at 13:00 needs about 10.1 GB, but the disk has 1 KB "
                    "free: free some space or the recording will stop"});
  Step("2026-03-01T12:40:00Z");
  EXPECT_TRUE(NewEvents().empty());
  Step("2026-03-01T12:55:00Z");
  EXPECT_EQ(NewEvents(), Strings{"warn: scheduled recording \"Show\" starts at 13:00 and Camera B, c are offline"});
  Step("2026-03-01T12:57:00Z");
  EXPECT_TRUE(NewEvents().empty());

  // One offline source: "is"; a schedule of every live path: no offline
  // check.
  Save({schedule("s2", "Talk", {"sun"}, "16:00", "17:00", {"a", "b"}),
        schedule("s3", "All", {"sun"}, "16:00", "17:00", {})});
  free_ = -1;  // the disk check is used up even when it cannot read the disk
  Step("2026-03-01T15:56:00Z");
  EXPECT_EQ(NewEvents(), Strings{"warn: scheduled recording \"Talk\" starts at 16:00 and Camera B is offline"});
  free_ = 1000;
  Step("2026-03-01T15:57:00Z");
  EXPECT_TRUE(NewEvents().empty());
}

// On a computer that is not the main one, nothing is started, stopped or
// warned about.
TEST_F(RecScheduleTest, StandbyComputer) {
  Begin();
  d_.MainCheck = [] { return common::Status(common::Fail("this computer (b) is a standby computer of the cluster")); };
  free_ = 1000;
  Save({schedule("s1", "Show", {"sun"}, "12:00", "13:00", {"a"}),
        schedule("s2", "Next", {"sun"}, "12:10", "13:00", {"b"})});
  Step("2026-03-01T12:00:05Z");
  EXPECT_TRUE(Meta().Services.empty());
  EXPECT_TRUE(Recording().empty());
  EXPECT_TRUE(NewEvents().empty());
}

// The route: its refusals, renamed ids, the revision, and the disk
// warning of a save.
TEST_F(RecScheduleTest, Route) {
  Begin();
  auto post = [&](const nlohmann::json& body) { return Call("POST", "/api/recorder/schedules", body.dump()); };
  auto one = [](nlohmann::json patch) {
    nlohmann::json s = {{"id", "s1"},     {"name", "Mass"},   {"days", {"sun"}}, {"date", ""},     {"start", "9:00"},
                        {"end", "10:00"}, {"sources", {"a"}}, {"skip", nullptr}, {"enabled", true}};
    s.merge_patch(patch);
    return s;
  };
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 51; ++i) many.push_back(one({{"id", common::Sprintf("s%d", i)}}));
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  const std::vector<Case> refused{
      {{{"schedules", many}, {"rev", 0}}, "50 schedules at most"},
      {{{"schedules", {one({{"start", "7"}})}}, {"rev", 0}}, "schedule \"Mass\": invalid time (expected HH:MM)"},
      {{{"schedules", {one({{"date", "2026-13-01"}})}}, {"rev", 0}}, "schedule \"Mass\": invalid date"},
      {{{"schedules", {one({{"days", {"sun", "sunday"}}})}}, {"rev", 0}}, "schedule \"Mass\": invalid day 'sunday'"},
      {{{"schedules", {one({{"sources", {"a", "nope"}}})}}, {"rev", 0}}, "path 'nope' not found"},
      {{{"schedules", {one(nlohmann::json::object())}}, {"rev", "0"}}, ""},  // the decoder's message
  };
  for (const auto& c : refused) {
    const auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    if (!c.error.empty()) EXPECT_EQ(r.JSON()["error"], c.error);
  }
  EXPECT_EQ(Meta().SchedulesRev, 0);

  // 50 are accepted; equal ids are renamed.
  many.erase(many.begin());
  many[1]["id"] = many[0]["id"];
  auto r = post({{"schedules", many}, {"rev", 0}, {"withGoLive", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["rev"], 1);
  EXPECT_TRUE(r.JSON()["warnings"].is_null());
  auto m = Meta();
  ASSERT_EQ(m.Schedules.size(), 50u);
  EXPECT_TRUE(m.WithGoLive);
  EXPECT_EQ(m.Schedules[0].ID, "s1");
  EXPECT_NE(m.Schedules[1].ID, "s1");
  EXPECT_TRUE(m.Schedules[0].Skip.empty());

  // A stale revision: 409, nothing saved.
  r = post({{"schedules", {one(nlohmann::json::object())}}, {"rev", 0}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JSON()["error"], kSchedulesChanged);
  EXPECT_EQ(Meta().Schedules.size(), 50u);

  // The disk warning: every live path (a, b, c) for 90 minutes at the
  // default rate, against 1 MB free.
  free_ = 1 << 20;
  r = post(
      {{"schedules", {one({{"sources", nlohmann::json::array()}, {"start", "13:00"}, {"end", "14:30"}})}}, {"rev", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["rev"], 2);
  ASSERT_EQ(r.JSON()["warnings"].size(), 3u);
  EXPECT_EQ(r.JSON()["warnings"][0],
            "\"Mass\" (Sun 1 Mar 13:00\u201314:30) needs about 15.1 GB, the disk has 1 MB free");

  // The page shows the next occurrences in the schedule time zone.
  const auto page = Call("GET", "/api/services").JSON();
  EXPECT_EQ(page["timeZone"], "UTC");
  ASSERT_EQ(page["upcoming"].size(), 5u);
  EXPECT_EQ(page["upcoming"][0]["key"], "rec:s1@2026-03-01@13:00");
  EXPECT_EQ(page["upcoming"][1]["start"], "2026-03-08T13:00:00Z");
}

}  // namespace
}  // namespace velm::dashboard
