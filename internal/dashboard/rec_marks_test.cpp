/*
 * Tests the marker, keep and rename requests, first as plain decoding and then over HTTP against a
 * running Dashboard. The fixture writes a small configuration, starts the server with a manual
 * clock at 12:00 UTC and gives each test a way to post a body and to read the stored entries back.
 * Results are checked at three places: the answer, the entries the dashboard holds, and the text
 * of "recording.json". Steps within a test build on the entries left by earlier ones, so their
 * order matters.
 */
#include "internal/dashboard/rec_marks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/blocking.hpp"
#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

using testsupport::FileText;

// Unknown keys pass, null counts as missing for a time, and a value of the wrong kind fails the
// whole request.
TEST(RecMarks, DecodeRequests) {
  auto m = decodeMarkerRequest(R"({"id":"ab","label":"x","at":null,"remove":true,"other":1})");
  ASSERT_TRUE(m) << ErrorOf(m);
  EXPECT_EQ(m->id, "ab");
  EXPECT_FALSE(m->at);
  EXPECT_TRUE(m->remove);
  m = decodeMarkerRequest(R"({"at":"2026-03-01T10:00:00+01:00"})");
  ASSERT_TRUE(m);
  // The decoder keeps the offset as sent; turning times into UTC is left to the handlers.
  EXPECT_EQ(recTimeText(*m->at), "2026-03-01T10:00:00+01:00");
  // A body of null is accepted and leaves the members at their defaults, while an array is
  // refused.
  EXPECT_TRUE(decodeMarkerRequest("null"));
  EXPECT_FALSE(decodeMarkerRequest(R"({"label":5})"));
  EXPECT_FALSE(decodeMarkerRequest(R"({"at":"soon"})"));
  EXPECT_FALSE(decodeMarkerRequest("[1]"));

  auto s = decodeStretchRequest(R"({"path":"cam","start":"2026-03-01T10:00:00Z","kept":true})");
  ASSERT_TRUE(s) << ErrorOf(s);
  EXPECT_EQ(s->path, "cam");
  EXPECT_TRUE(isZeroTime(s->end));
  EXPECT_TRUE(s->kept);
  // The zero time written out means the same as no end at all.
  EXPECT_TRUE(isZeroTime(decodeStretchRequest(R"({"end":"0001-01-01T00:00:00Z"})")->end));
  EXPECT_FALSE(decodeStretchRequest(R"({"kept":"yes"})"));
}

// Runs a real server for each test. `d_` is declared last so that it is destroyed first, while the
// runtime, log hub, fakes and clock it points to still exist.
class RecMarksRoutesTest : public testsupport::InTempDir {
 protected:
  RecMarksRoutesTest() : InTempDir("recmarks") {}
  void SetUp() override {
    InTempDir::SetUp();
    conf_ = (dir_ / "velmlive.yml").string();
    file_ = (dir_ / "recording.json").string();
    std::ofstream(conf_) << "paths:\n  cam:\n  b:\n";
    auto loaded = conf::Load(conf_, {}, nullptr);
    ASSERT_TRUE(loaded) << ErrorOf(loaded);
    parent_.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    // The clock does not move on its own, so "now" is 12:00:00Z in every test that does not set it
    // again.
    clock_.SetWall(common::ParseRFC3339("2026-03-01T12:00:00Z")->Time);
    d_.Runtime = &rt_;
    // Port 0 lets the system choose a free port; Call asks the dashboard for the actual address.
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.PathManager = &paths_;
    d_.ConfPath = conf_;
    d_.Wall = &clock_;
    ASSERT_TRUE(d_.Initialize());
  }
  // Sends the origin header with each request, so the cases reach the checks they are about.
  testing::Reply Call(const std::string& target, const std::string& body) {
    return testing::Fetch(d_.ListenAddress(), "POST", target, {"X-Requested-With: " + std::string(RequestOriginWord())},
                          body);
  }
  // Shows the entries as the dashboard sees them; tests that care about the saved bytes read
  // `file_` instead.
  recMeta View() { return d_.recMetaViewOK().first; }

  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testing::FakeParent parent_;
  testing::FakePathManager paths_;
  common::ManualClock clock_;
  std::string conf_, file_;
  Dashboard d_;
};

// Follows two markers through placing, renaming, moving and removing. The label "  Goal  one "
// also shows that outer blanks go and inner runs shrink to one.
TEST_F(RecMarksRoutesTest, MarkersPlacedChangedRemoved) {
  auto r = Call("/api/recorder/marker", R"({"label":"  Goal  one "})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.JSON()["id"];
  EXPECT_EQ(id.size(), 12u);
  // Without "at" the marker takes the time of the manual clock.
  EXPECT_EQ(r.JSON()["at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(r.JSON()["label"], "Goal one");
  r = Call("/api/recorder/marker", R"({"label":"past","at":"2026-03-01T11:00:00+01:00"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string past = r.JSON()["id"];
  EXPECT_EQ(r.JSON()["at"], "2026-03-01T10:00:00Z");

  // Renamed without "at": the time stays; with it: moved.
  r = Call("/api/recorder/marker", R"({"id":")" + id + R"(","label":"Goal 1"})");
  // Comparing the whole body also fixes the order of the keys and shows that the id survives a
  // change.
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","at":"2026-03-01T12:00:00Z","label":"Goal 1"})");
  r = Call("/api/recorder/marker", R"({"id":")" + id + R"(","label":"Goal 1","at":"2026-03-01T12:30:00.25Z"})");
  EXPECT_EQ(r.JSON()["at"], "2026-03-01T12:30:00.25Z");
  r = Call("/api/recorder/marker", R"({"id":")" + past + R"(","remove":true})");
  // Removal answers with the empty marker: no id, the zero time and no label.
  EXPECT_EQ(r.body, R"({"id":"","at":"0001-01-01T00:00:00Z","label":""})");

  const recMeta m = View();
  ASSERT_EQ(m.Markers.size(), 1u);
  EXPECT_EQ(m.Markers[0].Label, "Goal 1");
  // Only placing gives an event.
  const auto events = d_.Events().Since(0);
  // Five requests succeeded, but the rename, the move and the removal add no event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "marker \"Goal one\" placed");
  EXPECT_EQ(events[1].Message, "marker \"past\" placed");
}

TEST_F(RecMarksRoutesTest, RefusalsLeaveTheFileAsItWas) {
  // Places one marker first, so that the file exists and has content that a wrongly accepted
  // request would change.
  ASSERT_EQ(Call("/api/recorder/marker", R"({"label":"first"})").status, 200);
  const std::string before = FileText(file_);
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  };
  // One character over the limit of 120, as the 61 characters below are one over the limit of 60
  // for markers.
  std::string long_title(121, 'x');
  const Case cases[] = {
      {"/api/recorder/marker", R"({"label":"   "})", 400, "the marker needs a name"},
      {"/api/recorder/marker", R"({"label":")" + std::string(61, 'x') + R"("})", 400,
       "the name of a marker can have 60 characters at most"},
      {"/api/recorder/marker", R"({"id":"000000000000","label":"x"})", 400, "marker not found"},
      {"/api/recorder/marker", R"({"id":"000000000000","remove":true})", 400, "marker not found"},
      {"/api/recorder/marker", R"({"remove":true})", 400, "marker not found"},
      {"/api/recorder/marker", R"({"label":1})", 400, ""},
      {"/api/recorder/keep", R"({"path":"nothere","kept":true})", 404, "path 'nothere' not found"},
      {"/api/recordings/rename", R"({"path":"nothere","title":"x"})", 404, "path 'nothere' not found"},
      {"/api/recordings/rename", R"({"path":"cam","title":")" + long_title + R"("})", 400,
       "the name can have 120 characters at most"},
      {"/api/recordings/rename", R"({"path":"cam","start":"noon"})", 400, ""},
  };
  for (const auto& c : cases) {
    const auto r = Call(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty expected text means that the wording is left open, but there must be some message.
    if (!c.error.empty()) EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
    else EXPECT_FALSE(r.JSON()["error"].get<std::string>().empty()) << c.body;
  }
  EXPECT_EQ(FileText(file_), before);
  // The one event comes from the marker placed at the start; refused requests add none.
  EXPECT_EQ(d_.Events().Since(0).size(), 1u);
}

TEST_F(RecMarksRoutesTest, KeepAndRelease) {
  // An empty `end` leaves the key out of the body, which stands for a recording that is still
  // running.
  auto keep = [&](const std::string& path, const std::string& start, const std::string& end, bool kept) {
    std::string body = R"({"path":")" + path + R"(","start":")" + start + "\"";
    if (!end.empty()) body += R"(,"end":")" + end + "\"";
    body += std::string(R"(,"kept":)") + (kept ? "true" : "false") + "}";
    return Call("/api/recorder/keep", body);
  };
  // Writes each range as "start/end" in stored order; an open range ends in the zero time.
  auto ranges = [&](const std::string& path) {
    std::vector<std::string> out;
    const auto m = View();
    const auto it = m.Kept.find(path);
    if (it == m.Kept.end()) return out;
    for (const auto& r : it->second) out.push_back(recTimeText(r.Start) + "/" + recTimeText(r.End));
    return out;
  };
  ASSERT_EQ(keep("cam", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", true).body, R"({"status":"ok"})");
  // In UTC this is 09:00 to 09:30. It only touches the first range, which ends at 09:00, so both
  // are kept.
  ASSERT_EQ(keep("cam", "2026-03-01T10:00:00+01:00", "2026-03-01T10:30:00+01:00", true).status, 200);
  ASSERT_EQ(keep("b", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", true).status, 200);
  // A stretch over both of cam's ranges replaces them.
  ASSERT_EQ(keep("cam", "2026-03-01T08:30:00Z", "2026-03-01T09:10:00Z", true).status, 200);
  EXPECT_EQ(ranges("cam"), std::vector<std::string>{"2026-03-01T08:30:00Z/2026-03-01T09:10:00Z"});
  // Still recording: an open range, closed by the STOP.
  ASSERT_EQ(keep("cam", "2026-03-01T11:00:00Z", "", true).status, 200);
  EXPECT_EQ(ranges("cam").back(), "2026-03-01T11:00:00Z/0001-01-01T00:00:00Z");
  // Ends the open range at the cut, 11:45, without another keep request.
  d_.addRecCut("cam", *common::ParseRFC3339("2026-03-01T11:45:00Z"));
  EXPECT_EQ(ranges("cam").back(), "2026-03-01T11:00:00Z/2026-03-01T11:45:00Z");
  // Releasing a part removes every range it overlaps, whole; touching ones
  // stay; other paths are untouched.
  ASSERT_EQ(keep("cam", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z", false).status, 200);
  // The released stretch, 09:00 to 11:00, overlaps the range from 08:30 and removes it whole. The
  // other range starts exactly at 11:00 and stays.
  EXPECT_EQ(ranges("cam"), std::vector<std::string>{"2026-03-01T11:00:00Z/2026-03-01T11:45:00Z"});
  // Ten minutes from the middle are enough to drop the whole range from 11:00 to 11:45.
  ASSERT_EQ(keep("cam", "2026-03-01T11:10:00Z", "2026-03-01T11:20:00Z", false).status, 200);
  EXPECT_TRUE(ranges("cam").empty());
  // The key itself must be gone, not just its ranges.
  EXPECT_FALSE(View().Kept.contains("cam"));
  EXPECT_EQ(ranges("b").size(), 1u);

  // A kept session covers the stretch: releasing is refused, nothing saved.
  ASSERT_TRUE(d_.updateRecMeta([](recMeta& m) {
    recService s;
    s.ID = "s";
    s.Start = *common::ParseRFC3339("2026-03-01T07:00:00Z");
    s.Kept = true;
    m.Services.push_back(s);
    return common::Ok();
  }));
  const std::string before = FileText(file_);
  const auto r = keep("b", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z", false);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "this recording is kept because its session is kept: change it in Library > Sessions");
  // The handler erases the range of "b" before it finds the session, so an unchanged file proves
  // that the half-done change was dropped.
  EXPECT_EQ(FileText(file_), before);
}

// Titles are matched by time, so each step counts on which stored titles lie within the take's
// window of 2 seconds on both sides.
TEST_F(RecMarksRoutesTest, TakeTitles) {
  auto rename = [&](const std::string& start, const std::string& end, const std::string& title) {
    std::string body = R"({"path":"cam","start":")" + start + "\"";
    if (!end.empty()) body += R"(,"end":")" + end + "\"";
    return Call("/api/recordings/rename", body + R"(,"title":")" + title + "\"}");
  };
  ASSERT_EQ(rename("2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", "Morning").status, 200);
  ASSERT_EQ(rename("2026-03-01T10:00:03Z", "2026-03-01T10:30:00Z", "Next").status, 200);
  // The take is 08:00 to 09:00 in UTC, and the title "Morning" at 09:00:00 sits on its end, so it
  // is replaced. The escaped tab reaches the server as a JSON escape and becomes a blank.
  auto r = rename("2026-03-01T09:00:00+01:00", "2026-03-01T10:00:00+01:00", "  Morning\\tshow ");
  EXPECT_EQ(r.body, R"({"status":"ok","title":"Morning show"})");
  recMeta m = View();
  ASSERT_EQ(m.Titles["cam"].size(), 2u);
  EXPECT_EQ(m.titleOf("cam", common::ParseRFC3339("2026-03-01T08:00:00Z")->Time,
                      common::ParseRFC3339("2026-03-01T09:00:00Z")->Time),
            "Morning show");
  // "Next" was stored earlier and stays at index 0; the replacement was appended after it.
  EXPECT_EQ(recTimeText(m.Titles["cam"][1].At), "2026-03-01T08:00:00Z");
  // The 2 s window: the title at 10:00:03 is outside a take ending 10:00:00.
  r = rename("2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z", "");
  EXPECT_EQ(r.body, R"({"status":"ok","title":""})");
  m = View();
  // Nothing was removed: the window from 08:59:58 to 10:00:02 misses both 08:00:00 and 10:00:03.
  ASSERT_EQ(m.Titles["cam"].size(), 2u);
  // Still recording: the take reaches now.
  r = rename("2026-03-01T07:59:59Z", "", "");
  m = View();
  EXPECT_FALSE(m.Titles.contains("cam"));
}

// The check is replaced after start-up, so it is asked for each request. The shared body has the
// members each route needs, which leaves the check as the reason for the refusal.
TEST_F(RecMarksRoutesTest, StandbyComputerIsRefused) {
  d_.MainCheck = [] {
    return common::Fail(
        "this computer (B) is a standby computer of the cluster: change this on the main computer (A); its settings "
        "are copied here");
  };
  for (const std::string target : {"/api/recorder/marker", "/api/recorder/keep", "/api/recordings/rename"}) {
    const auto r = Call(target, R"({"path":"cam","label":"x","title":"x","kept":true})");
    EXPECT_EQ(r.status, 409) << target;
    EXPECT_TRUE(r.JSON()["error"].get<std::string>().starts_with("this computer (B) is a standby")) << target;
  }
  // Setting up the fixture does not create the file, so its absence shows that none of the three
  // requests saved anything.
  EXPECT_FALSE(std::filesystem::exists(file_));
}

}  // namespace
}  // namespace velm::dashboard

namespace velm::dashboard {
namespace {

TEST_F(RecMarksRoutesTest, OnlinePathsAndClipsFolder) {
  auto path = [](std::string name, bool available, bool online) {
    defs::APIPath p;
    p.Name = std::move(name);
    p.Available = available;
    p.Online = online;
    return p;
  };
  // Just "cam" is expected back. onlinePaths itself tests Online alone, which drops "idle"; the
  // test counts on pathsList to leave out "starting" and "call/desk".
  paths_.list.Items = {path("cam", true, true), path("idle", true, false), path("starting", false, true),
                       path("call/desk", true, true)};
  EXPECT_EQ(common::RunBlocking(rt_, d_.onlinePaths()), (std::set<std::string>{"cam"}));
  // Makes the listing fail; the result must then be an empty set rather than an error.
  paths_.fail = "terminated";
  EXPECT_TRUE(common::RunBlocking(rt_, d_.onlinePaths()).empty());
  // The clips folder sits next to the configuration file, here in the temporary folder.
  EXPECT_EQ(d_.clipsDir(), (dir_ / "clips").string());
}

}  // namespace
}  // namespace velm::dashboard
