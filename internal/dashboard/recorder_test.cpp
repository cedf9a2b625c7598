/*
 * Checks the recording timers and the panel built on them at two levels. The first tests call the
 * plain functions directly, with a map of sessions and instants counted from kT0. The later ones
 * send requests to the routes and compare the running configuration, the config file's text, the
 * panel's JSON, the STOP cuts and the events. The fixture's clock moves only when a test advances
 * it, so elapsed seconds can be compared exactly. Reading the panel also changes state: it drops
 * and creates timers to match the record settings, so the order of reads matters.
 */
#include "internal/dashboard/recorder.hpp"

#include <gtest/gtest.h>

#include "internal/dashboard/rec_routes_fixture.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

using testsupport::FileText;

// The route tests expect this same instant as the timer's start, so the fixture's clock has to
// stand at kT0 when a test begins.
const recTimePoint kT0 = common::ParseRFC3339("2026-03-01T12:00:00Z")->Time;

TEST(RecorderPanel, Actions) {
  EXPECT_EQ(parseRecAction("pause"), recAction::Pause);
  EXPECT_FALSE(parseRecAction("restart"));
  EXPECT_FALSE(parseRecAction("Start"));
  EXPECT_TRUE(recordsAfter(recAction::Resume));
  EXPECT_FALSE(recordsAfter(recAction::Pause));
  EXPECT_EQ(recActionWords(recAction::Stop), "recording stopped");
}

// The timer of one path through a row of actions: (action, seconds after
// T0, the path recorded before it) and the elapsed seconds at the end.
TEST(RecorderPanel, Timers) {
  struct Step {
    recAction a;
    int at;
    // Passed in because the sessions map alone can't tell a path still recording from one turned
    // off elsewhere; in both cases its timer has no pause.
    bool was_recording;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int now;
    std::optional<double> elapsed;  // none: no timer
    bool paused;
  };
  using A = recAction;
  // Elapsed time leaves the pauses out. With a start at 0, a pause at 4 and a resume at 7, reading
  // at 10 gives 4 + 3 = 7. A second start at 5 on a path no longer recording begins anew, so 10 -
  // 5 = 5. A pause at 2 repeated at 6 counts up to the later one, which gives 6.
  const Case cases[] = {
      {"start", {{A::Start, 0, false}}, 10, 10, false},
      {"start while recording keeps the timer", {{A::Start, 0, false}, {A::Start, 5, true}}, 10, 10, false},
      {"start after recording ended elsewhere", {{A::Start, 0, false}, {A::Start, 5, false}}, 10, 5, false},
      {"pause stops the time", {{A::Start, 0, false}, {A::Pause, 4, true}}, 10, 4, true},
      {"resume continues the same timer",
       {{A::Start, 0, false}, {A::Pause, 4, true}, {A::Resume, 7, false}},
       10,
       7,
       false},
      {"start on a paused path continues too",
       {{A::Start, 0, false}, {A::Pause, 4, true}, {A::Start, 7, false}},
       10,
       7,
       false},
      {"a second pause moves the pause's start",
       {{A::Start, 0, false}, {A::Pause, 2, true}, {A::Pause, 6, false}},
       10,
       6,
       true},
      {"pause without a timer starts a paused one", {{A::Pause, 3, false}}, 10, 0, true},
      {"resume without a timer starts one", {{A::Resume, 3, false}}, 10, 7, false},
      {"resume of a running timer keeps it", {{A::Start, 0, false}, {A::Resume, 3, true}}, 10, 10, false},
      {"stop removes the timer", {{A::Start, 0, false}, {A::Stop, 3, true}}, 10, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, recSession> sessions;
    for (const auto& s : c.steps)
      applyRecAction(sessions, "cam", s.a, s.was_recording, kT0 + std::chrono::seconds(s.at));
    const auto it = sessions.find("cam");
    // Ends the test on a mismatch, so the iterator is dereferenced below only when a timer exists.
    ASSERT_EQ(it != sessions.end(), c.elapsed.has_value()) << c.what;
    if (!c.elapsed) continue;
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(it->second.elapsed(kT0 + std::chrono::seconds(c.now))).count(),
                     *c.elapsed)
        << c.what;
    EXPECT_EQ(it->second.PausedAt.has_value(), c.paused) << c.what;
  }
}

// recorderItems brings the sessions in line with the paths as it builds the items, which is why
// the map is checked after the call as well.
TEST(RecorderPanel, PanelItemsFollowTheSettings) {
  std::map<std::string, recSession> sessions;
  applyRecAction(sessions, "paused", recAction::Pause, true, kT0);
  applyRecAction(sessions, "ended", recAction::Start, false, kT0);
  std::vector<streamPath> paths(3);
  paths[0].Name = "ended";  // turned off elsewhere: its timer goes
  paths[1].Name = "found";  // turned on elsewhere: timed from now
  paths[1].Record = true;
  paths[2].Name = "paused";
  const auto items = recorderItems(sessions, paths, kT0 + 30s);
  ASSERT_EQ(items.size(), 3u);
  // A path without a timer shows the zero time as its start, not a missing key.
  EXPECT_EQ(items[0].MarshalJSON().dump(),
            R"({"name":"ended","recording":false,"paused":false,"start":"0001-01-01T00:00:00Z","elapsed":0.0})");
  EXPECT_TRUE(items[1].Recording);
  EXPECT_EQ(items[1].Start, kT0 + 30s);
  EXPECT_EQ(items[1].Elapsed, 0);
  // A paused timer outlives the path being off, because a pause itself turns recording off.
  EXPECT_TRUE(items[2].Paused);
  EXPECT_EQ(items[2].Start, kT0);
  EXPECT_EQ(sessions.count("ended"), 0u);
  EXPECT_EQ(sessions.size(), 2u);
}

TEST(RecorderPanel, DecodeRequests) {
  // The unknown key x is ignored; a wrong type or a body that isn't an object is refused.
  auto r = decodeRecorderRequest(R"({"name":"cam","action":"stop","x":1})");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->action, "stop");
  EXPECT_FALSE(decodeRecorderRequest(R"({"name":1})"));
  EXPECT_FALSE(decodeRecorderRequest("[]"));
  auto s = decodeRecordSwitchRequest(R"({"name":"cam","enabled":true})");
  ASSERT_TRUE(s) << ErrorOf(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(decodeRecordSwitchRequest(R"({"enabled":"yes"})"));
}

class RecorderPanelRoutesTest : public testing::RecRoutesTest {
 protected:
  RecorderPanelRoutesTest() : RecRoutesTest("recorder") {}
  // Tests compare the whole file with this text, so its comments, order and indentation must
  // survive the edits.
  static constexpr const char* kYAML =
      "# studio\n"
      "paths:\n"
      "  cam:\n"
      "    # the front camera\n"
      "    label: Front\n"
      "  side:\n"
      "    source: publisher\n";
  nlohmann::json Panel() { return Call("GET", "/api/recorder").JSON(); }
  // A name not on the panel gives JSON null. Indexing that yields null too, so a test then fails
  // on the comparison instead of throwing.
  nlohmann::json Item(const std::string& name) {
    const auto panel = Panel();
    for (const auto& i : panel["items"]) {
      if (i["name"] == name) return i;
    }
    return nullptr;
  }
  recMeta View() { return d_.recMetaViewOK().first; }
};

TEST_F(RecorderPanelRoutesTest, StartPauseResumeStop) {
  Start(kYAML);
  auto r = Call("POST", "/api/recorder", R"({"name":"cam","action":"start"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_TRUE(Running("cam").Record);
  // The new key becomes the first line of the path's block, above the comment already there.
  EXPECT_EQ(FileText(conf_),
            "# studio\npaths:\n  cam:\n    record: true\n    # the front camera\n    label: Front\n  side:\n"
            "    source: publisher\n");
  clock_.Advance(10s);
  EXPECT_EQ(Item("cam")["elapsed"], 10.0);
  EXPECT_EQ(Item("cam")["start"], common::LocalTime::In(kT0).RFC3339Nano());

  // Paused: off, the key gone, no cut, the time stands still.
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"cam","action":"pause"})").status, 200);
  EXPECT_FALSE(Running("cam").Record);
  EXPECT_EQ(FileText(conf_), kYAML);
  clock_.Advance(20s);
  auto item = Item("cam");
  EXPECT_EQ(item["paused"], true);
  EXPECT_EQ(item["recording"], false);
  EXPECT_EQ(item["elapsed"], 10.0);
  EXPECT_TRUE(View().Cuts.empty());

  // Resumed: the same timer.
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"cam","action":"resume"})").status, 200);
  clock_.Advance(5s);
  EXPECT_EQ(Item("cam")["elapsed"], 15.0);

  // Stopped: the key goes, the STOP cut is written at that instant.
  ASSERT_EQ(Call("POST", "/api/streampaths/record", R"({"name":"cam","enabled":false})").status, 200);
  // The stop comes through the record switch rather than the panel, and still has to remove the
  // timer and write the cut.
  EXPECT_EQ(FileText(conf_), kYAML);
  item = Item("cam");
  EXPECT_EQ(item["elapsed"], 0.0);
  EXPECT_EQ(item["start"], "0001-01-01T00:00:00Z");
  const auto m = View();
  ASSERT_EQ(m.Cuts.count("cam"), 1u);
  ASSERT_EQ(m.Cuts.at("cam").size(), 1u);
  // The cut carries clock time, pause included: 10 + 20 + 5 = 35, while the timer read 15.
  EXPECT_EQ(m.Cuts.at("cam")[0].Time, kT0 + 35s);

  std::vector<std::string> events;
  for (const auto& e : d_.Events().Since(0)) events.push_back(e.Message);
  EXPECT_EQ(events, (std::vector<std::string>{"path \"cam\": recording started", "path \"cam\": recording paused",
                                              "path \"cam\": recording resumed", "path \"cam\": recording stopped"}));
}

TEST_F(RecorderPanelRoutesTest, RefusalsChangeNothing) {
  Start(kYAML);
  const struct {
    const char* target;
    const char* body;
    // Null where only the status is checked, not the wording.
    const char* error;
  } cases[] = {
      {"/api/recorder", R"({"name":"cam","action":"restart"})", "invalid action"},
      {"/api/recorder", R"({"name":"nothere","action":"start"})", "path 'nothere' not found"},
      {"/api/recorder", R"({"name":"cam","action":7})", nullptr},
      {"/api/streampaths/record", R"({"name":"multiview","enabled":true})", "path 'multiview' not found"},
  };
  for (const auto& c : cases) {
    const auto r = Call("POST", c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (c.error != nullptr) EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
  }
  // A refused request must leave no trace in the file, the running settings or the events.
  EXPECT_EQ(FileText(conf_), kYAML);
  EXPECT_FALSE(Running("cam").Record);
  EXPECT_TRUE(d_.Events().Since(0).empty());
}

TEST_F(RecorderPanelRoutesTest, PanelTimesOutsideChangesAndShowsRecentMarkers) {
  Start(kYAML);
  // The markers are stored out of time order, yet the panel lists the one 2 hours old before the
  // one 1 hour old and leaves out the one 13 hours old.
  ASSERT_TRUE(d_.updateRecMeta([](recMeta& m) {
    m.Markers.push_back({"old", utc(kT0 - 13h), "yesterday"});
    m.Markers.push_back({"b", utc(kT0 - 1h), "second"});
    m.Markers.push_back({"a", utc(kT0 - 2h), "first"});
    return common::Ok();
  }));
  // Changes the setting without going through an action, so no timer exists for the path until the
  // panel is read.
  ASSERT_TRUE(common::RunBlocking(rt_, d_.setPathFieldsCtx("side", {{"record", true}}, {{"record", true}})));
  // This read creates the timer at kT0, which gives the 3 seconds measured further down.
  auto panel = Panel();
  EXPECT_EQ(panel["items"].size(), 2u);
  EXPECT_EQ(panel["items"][1]["recording"], true);
  EXPECT_EQ(panel["health"]["warnings"], nlohmann::json::object());
  EXPECT_EQ(panel["health"]["rate"], 0);
  EXPECT_EQ(panel["copy"]["enabled"], false);
  EXPECT_EQ(panel["copy"]["copied"], 0);
  EXPECT_FALSE(panel["copy"].contains("last"));
  EXPECT_TRUE(panel["service"].is_null());
  ASSERT_EQ(panel["markers"].size(), 2u);
  EXPECT_EQ(panel["markers"][0]["label"], "first");
  EXPECT_EQ(panel["markers"][1]["label"], "second");

  // Found recording: timed from the first look. Busy while it records, and
  // while paused after a stop elsewhere.
  clock_.Advance(3s);
  EXPECT_EQ(Item("side")["elapsed"], 3.0);
  EXPECT_TRUE(d_.recBusy(*parent_.APIConfigSnapshot(), "side"));
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"side","action":"pause"})").status, 200);
  // Record is off now; the paused timer alone keeps the path busy, until the stop removes it.
  EXPECT_TRUE(d_.recBusy(*parent_.APIConfigSnapshot(), "side"));
  EXPECT_EQ(d_.recBusyNames(*parent_.APIConfigSnapshot()), std::vector<std::string>{"side"});
  EXPECT_EQ(Item("side")["paused"], true);  // a paused timer survives the look
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"side","action":"stop"})").status, 200);
  EXPECT_FALSE(d_.recBusy(*parent_.APIConfigSnapshot(), "side"));

  // Turned off elsewhere while running: the next look drops the timer.
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"cam","action":"start"})").status, 200);
  ASSERT_TRUE(common::RunBlocking(rt_, d_.setPathFieldsCtx("cam", {{"record", false}}, {{"record", nullptr}})));
  clock_.Advance(1s);
  EXPECT_EQ(Item("cam")["start"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace velm::dashboard
