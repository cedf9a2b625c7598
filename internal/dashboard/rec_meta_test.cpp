/*
 * Checks how recording metadata behaves as plain data, as a file behind a store, and as the
 * dashboard's own copy of that file. The first tests build a recMeta in memory and call its
 * lookups, cleaning, encoding and pruning directly. The store tests then pass changes through
 * updateRecMetaFile and read them back with loadLocked, with broken, missing and blocked files in
 * between. The dashboard tests add a manual clock and a fake parent, because there damage, failed
 * saves and pruning also show up as events or as a file left alone. Time is passed in or set by
 * hand, so age limits have exact edges.
 */
#include "internal/dashboard/rec_meta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

// A text that does not parse fails the test but does not stop it: the zero time comes back, which
// in a range or session stands for an open end.
recTime MT(std::string_view text) {
  auto t = parseRecTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : recTime{};
}
// Drops the offset and keeps the instant, which is what the span checks compare.
recTimePoint MP(std::string_view text) { return MT(text).Time; }

// An empty end makes a session that still runs. Name and Started stay empty unless a test sets
// them.
recService session(std::string id, recTime start, recTime end, bool kept) {
  recService s;
  s.ID = std::move(id);
  s.Start = start;
  s.End = end;
  s.Kept = kept;
  return s;
}

using testsupport::FileText;

// Replaces the whole content with exactly these bytes, going around the store, so it also plays
// the part of another writer.
void setMetaFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A range holds its start but not its end, so ranges that only touch do not overlap. An open range
// is taken to last 12 hours here: from 00:00 it misses a span that begins at 13:00 and meets one
// that begins at 11:00.
TEST(RecMeta, Overlaps) {
  struct Case {
    const char* name;
    recRange r;
    const char* start;
    const char* end;
    bool want;
  };
  const Case cases[] = {
      {"open, started 13 h before",
       {MT("2026-03-01T00:00:00Z"), {}},
       "2026-03-01T13:00:00Z",
       "2026-03-01T14:00:00Z",
       false},
      {"open, started 11 h before",
       {MT("2026-03-01T00:00:00Z"), {}},
       "2026-03-01T11:00:00Z",
       "2026-03-01T14:00:00Z",
       true},
      {"ends where the span starts",
       {MT("2026-03-01T00:00:00Z"), MT("2026-03-01T01:00:00Z")},
       "2026-03-01T01:00:00Z",
       "2026-03-01T02:00:00Z",
       false},
      {"starts where the span ends",
       {MT("2026-03-01T02:00:00Z"), MT("2026-03-01T03:00:00Z")},
       "2026-03-01T01:00:00Z",
       "2026-03-01T02:00:00Z",
       false},
      {"inside",
       {MT("2026-03-01T01:10:00Z"), MT("2026-03-01T01:20:00Z")},
       "2026-03-01T01:00:00Z",
       "2026-03-01T02:00:00Z",
       true},
      {"offsets count as instants",
       {MT("2026-03-01T03:00:00+02:00"), MT("2026-03-01T03:30:00+02:00")},
       "2026-03-01T01:15:00Z",
       "2026-03-01T01:20:00Z",
       true},
  };
  // In the offset case 03:00+02:00 is 01:00Z, so the range runs from 01:00Z to 01:30Z and covers
  // 01:15Z to 01:20Z. Comparing the written hours would miss it.
  for (const auto& c : cases) EXPECT_EQ(c.r.overlaps(MP(c.start), MP(c.end)), c.want) << c.name;
}

// recKeptBy answers with the reason a file is kept, "recording" for a range of its own path or
// "service" for a kept session, and with an empty text when nothing keeps it.
TEST(RecMeta, KeptBy) {
  recMeta m;
  m.Kept["cam"] = {{MT("2026-03-01T00:00:00Z"), {}}};
  m.Kept["b"] = {{MT("2026-03-01T00:00:00Z"), MT("2026-03-01T01:00:00Z")}};
  m.Services = {session("s1", MT("2026-03-02T00:00:00Z"), {}, true),
                session("s2", MT("2026-03-05T00:00:00Z"), MT("2026-03-05T01:00:00Z"), false)};
  // The current time is the end of whatever is still open: s1 covers 2 March 00:00 up to this
  // instant, and cam's open range reaches past the 12 hours that overlaps() alone would give it.
  const recTimePoint now = MP("2026-03-03T00:00:00Z");
  struct Case {
    const char* path;
    const char* start;
    const char* end;
    const char* want;
  };
  const Case cases[] = {
      // An open range still protects a take 20 h on, while it runs.
      {"cam", "2026-03-01T20:00:00Z", "2026-03-01T20:00:10Z", "recording"},
      {"b", "2026-03-01T00:59:50Z", "2026-03-01T01:00:00Z", "recording"},
      {"b", "2026-03-01T01:00:00Z", "2026-03-01T01:00:10Z", ""},
      // An open kept session keeps every path's files up to now.
      {"other", "2026-03-02T23:00:00Z", "2026-03-02T23:00:10Z", "service"},
      {"other", "2026-03-01T23:00:00Z", "2026-03-01T23:00:10Z", ""},
      // A session that is not kept keeps nothing.
      {"other", "2026-03-05T00:10:00Z", "2026-03-05T00:20:00Z", ""},
  };
  // The two rows of "b" sit on either side of the range's end: a file that ends at 01:00:00 is
  // still kept, one that starts at 01:00:00 is not.
  for (const auto& c : cases) {
    EXPECT_EQ(m.recKeptBy(c.path, MP(c.start), MP(c.end), now), c.want) << c.path << " " << c.start;
  }
}

TEST(RecMeta, CutClosesOpenRangesOfItsPath) {
  recMeta m;
  // The three ranges are the three cases of a cut at 02:00Z: open and begun before it, open and
  // begun after it, and already closed.
  m.Kept["cam"] = {{MT("2026-03-01T00:00:00Z"), {}},
                   {MT("2026-03-01T05:00:00Z"), {}},
                   {MT("2026-03-01T00:00:00Z"), MT("2026-03-01T00:10:00Z")}};
  m.Kept["other"] = {{MT("2026-03-01T00:00:00Z"), {}}};
  applyRecCut(m, "cam", MT("2026-03-01T03:00:00+01:00"));
  // The cut came in as 03:00+01:00 and is stored in UTC, as 02:00Z. The range it closes gets the
  // same text as its end.
  EXPECT_EQ(recTimeText(m.Cuts["cam"][0]), "2026-03-01T02:00:00Z");
  EXPECT_EQ(recTimeText(m.Kept["cam"][0].End), "2026-03-01T02:00:00Z");
  EXPECT_TRUE(isZeroTime(m.Kept["cam"][1].End));  // started after the cut
  // A range with an end keeps it, even though the cut is later; moving it to 02:00 would keep more
  // than was asked for.
  EXPECT_EQ(recTimeText(m.Kept["cam"][2].End), "2026-03-01T00:10:00Z");
  EXPECT_TRUE(isZeroTime(m.Kept["other"][0].End));
}

TEST(RecMeta, TitlesAndMarkers) {
  recMeta m;
  // A title may lie up to 2 seconds before the start of the take: for a start at 10:00:00,
  // 09:59:58 still counts and 09:59:57 does not. Two titles fit here, and the first of them is the
  // answer.
  m.Titles["cam"] = {{MT("2026-03-01T09:59:57Z"), "too early"},
                     {MT("2026-03-01T09:59:58Z"), "first"},
                     {MT("2026-03-01T10:00:00Z"), "second"}};
  EXPECT_EQ(m.titleOf("cam", MP("2026-03-01T10:00:00Z"), MP("2026-03-01T11:00:00Z")), "first");
  EXPECT_EQ(m.titleOf("cam", MP("2026-03-01T11:00:03Z"), MP("2026-03-01T12:00:00Z")), "");
  EXPECT_EQ(m.titleOf("b", MP("2026-03-01T10:00:00Z"), MP("2026-03-01T11:00:00Z")), "");

  // Stored out of order on purpose of the check below: markersIn has to sort by time, not repeat
  // the order of the list.
  m.Markers = {{"c", MT("2026-03-01T12:00:00Z"), "c"},
               {"a", MT("2026-03-01T10:00:00Z"), "a"},
               {"z", MT("2026-03-01T09:00:00Z"), "z"},
               {"b", MT("2026-03-01T11:00:00Z"), "b"}};
  auto ids = [](const std::vector<recMarker>& v) {
    std::string s;
    for (const auto& x : v) s += x.ID;
    return s;
  };
  // Without an upper bound the span runs on to the last marker; "z" at 09:00 lies before the start
  // and drops out.
  EXPECT_EQ(ids(m.markersIn(MP("2026-03-01T10:00:00Z"), std::nullopt)), "abc");
  // Both ends belong to the span, unlike in overlaps(): "b" lies exactly on 11:00 and is found.
  EXPECT_EQ(ids(m.markersIn(MP("2026-03-01T10:00:00Z"), MP("2026-03-01T11:00:00Z"))), "ab");
}

// Titles and marker names follow different rules: a title may end up empty and loses its control
// characters, a marker must have a name and keeps them. Both fold runs of spaces into one and trim
// the ends.
TEST(RecMeta, NameCleaning) {
  struct Case {
    std::string in;
    bool marker;
    std::string want;
    std::string error;
  };
  // One character in two bytes. 120 of them are 240 bytes and still pass as a title, which shows
  // that the limits count characters; one more "x" makes 121 and is refused.
  const std::string e_acute = "\xc3\xa9";
  std::string t120, t121, m60, m61;
  for (int i = 0; i < 120; ++i) t120 += e_acute;
  t121 = t120 + "x";
  for (int i = 0; i < 60; ++i) m60 += e_acute;
  m61 = m60 + "x";
  const Case cases[] = {
      {"  Take\tone \x01two\x7f ", false, "Take one two", ""},
      {"\t \t", false, "", ""},
      {t120, false, t120, ""},
      {t121, false, "", "the name can have 120 characters at most"},
      {"  Goal   scored ", true, "Goal scored", ""},
      {"   ", true, "", "the marker needs a name"},
      {"a\x01"
       "b",
       true,
       "a\x01"
       "b",
       ""},  // control characters stay in marker names
      {m60, true, m60, ""},
      {m61, true, "", "the name of a marker can have 60 characters at most"},
  };
  for (const auto& c : cases) {
    // The flag of the row picks the function, so one table covers both sets of rules.
    auto got = c.marker ? cleanMarkerLabel(c.in) : cleanRecTitle(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(ErrorOf(got), c.error) << c.in;
    }
  }
}

// Fixes the written form of the file as well as its meaning. Other computers read the same file,
// so a changed key, order or time format matters outside this process.
TEST(RecMeta, EncodingRoundTrip) {
  recMeta m;
  m.Edited = MT("2026-03-01T10:00:00.5Z");
  // "b" goes in before "a", yet the text below has "a" first: paths are written in sorted order,
  // so equal data gives equal bytes.
  m.Cuts["b"] = {MT("2026-03-01T10:00:00Z")};
  m.Cuts["a"] = {MT("2026-03-01T09:00:00Z")};
  m.Kept["a"] = {{MT("2026-03-01T08:00:00Z"), {}}};
  m.Markers = {{"0123456789ab", MT("2026-03-01T08:30:00.123456789Z"), "goal"}};
  m.Services = {session("s", MT("2026-03-01T08:00:00+01:00"), {}, true)};
  m.Services[0].Name = "Show";
  m.Services[0].Started = {"a"};
  m.Schedules.resize(1);
  m.Schedules[0].ID = "x";
  m.Schedules[0].Name = "Daily";
  m.Schedules[0].Days = {"mon"};
  m.Schedules[0].Start = "10:00";
  m.Schedules[0].End = "11:00";
  m.Schedules[0].Enabled = true;
  m.SchedulesRev = 3;
  const std::string text = encodeRecMeta(m);
  EXPECT_TRUE(
      text.starts_with("{\n  \"edited\": \"2026-03-01T10:00:00.5Z\",\n  \"cuts\": {\n    \"a\": [\n      "
                       "\"2026-03-01T09:00:00Z\"\n    ],\n    \"b\": ["))
      << text;
  // An open end is not left out but written as the zero time, and reading it back gives an open
  // end again.
  EXPECT_NE(text.find("\"end\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // The offset of a session's start survives the encoding; it is not turned into UTC.
  EXPECT_NE(text.find("\"start\": \"2026-03-01T08:00:00+01:00\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // Empty titles and an unset withGoLive are left out of the text altogether.
  EXPECT_EQ(text.find("\"titles\""), std::string::npos);
  EXPECT_EQ(text.find("\"withGoLive\""), std::string::npos);
  EXPECT_LT(text.find("\"schedulesRev\": 3"), text.find("\"copy\""));
  auto back = decodeRecMeta(text);
  ASSERT_TRUE(back) << ErrorOf(back);
  // Comparing the two texts covers every member that is written, without a comparison of the
  // structs.
  EXPECT_EQ(encodeRecMeta(*back), text);
  EXPECT_EQ(encodeRecMeta(cloneRecMeta(m)), text);

  // Unknown keys are ignored; wrong kinds and bad times are damage.
  EXPECT_TRUE(decodeRecMeta(R"({"future":{"x":1},"markers":null,"copy":{"enabled":true,"other":2}})"));
  // A time has to be a text, so the number 5 fails the whole decoding instead of leaving that one
  // marker without a time.
  EXPECT_FALSE(decodeRecMeta(R"({"markers":[{"at":5}]})"));
  EXPECT_FALSE(decodeRecMeta(R"({"kept":{"a":[{"start":"yesterday"}]}})"));
  EXPECT_FALSE(decodeRecMeta(R"({"markers":)"));
  // Valid JSON is not enough: the top level has to be an object.
  EXPECT_FALSE(decodeRecMeta("[]"));
}

// The limits hang on the oldest file of each path. Where a path has no files, an age of 90 days
// before now decides, here 2026-03-03T12:00Z.
TEST(RecMeta, Pruning) {
  const recTimePoint now = MP("2026-06-01T12:00:00Z");
  const std::map<std::string, recTimePoint> oldest = {{"cam", MP("2026-05-01T10:00:00Z")},
                                                      {"b", MP("2026-01-01T00:00:00Z")}};
  recMeta m;
  // The oldest file of cam starts at 10:00, and cuts up to one hour before it stay: 09:00 is just
  // inside, 08:59 just outside. The order in the list plays no part.
  m.Cuts["cam"] = {MT("2026-05-01T08:59:00Z"), MT("2026-05-01T09:00:00Z"), MT("2020-01-01T00:00:00Z")};
  // No files of "nofiles": 90 days, or near one of its kept ranges.
  m.Cuts["nofiles"] = {MT("2026-03-04T11:00:00Z"), MT("2026-03-02T00:00:00Z"), MT("2025-01-01T00:30:00Z")};
  // Neither a file, nor a kept range, nor its age saves this cut. With its list empty, the path
  // itself leaves the map.
  m.Cuts["gone"] = {MT("2025-01-01T00:00:00Z")};
  m.Kept["nofiles"] = {{MT("2025-01-01T01:00:00Z"), MT("2025-01-01T02:00:00Z")}};
  // A range goes when it ends no later than the start of the oldest file, at 10:00:00. The first
  // one ends exactly there and is dropped; the second reaches one second further and stays.
  m.Kept["cam"] = {{MT("2026-04-01T00:00:00Z"), MT("2026-05-01T10:00:00Z")},
                   {MT("2026-05-01T09:00:00Z"), MT("2026-05-01T10:00:01Z")},
                   {MT("2026-04-30T23:00:00Z"), {}}};
  m.Titles["cam"] = {{MT("2026-05-01T08:00:00Z"), "old"}, {MT("2026-05-01T10:00:00Z"), "kept"}};
  // "b" has a file from January: a marker 100 days old is still useful.
  m.Markers = {{"old", MT("2026-02-21T12:00:00Z"), "x"}, {"older", MT("2025-12-01T00:00:00Z"), "y"}};
  // An open session and a kept one stay at any age. Of the two that are closed and not kept, the
  // one from 2020 goes and the one from two days ago stays.
  m.Services = {session("open", MT("2020-01-01T00:00:00Z"), {}, false),
                session("kept", MT("2020-01-01T00:00:00Z"), MT("2020-01-02T00:00:00Z"), true),
                session("old", MT("2020-01-01T00:00:00Z"), MT("2020-01-02T00:00:00Z"), false),
                session("recent", MT("2026-05-30T00:00:00Z"), MT("2026-05-30T01:00:00Z"), false)};
  m.Schedules.resize(1);
  m.Schedules[0].ID = "sched";
  pruneRecMeta(m, oldest, now);

  auto times = [](const std::vector<recTime>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(recTimeText(t));
    return out;
  };
  EXPECT_EQ(times(m.Cuts["cam"]), std::vector<std::string>{"2026-05-01T09:00:00Z"});
  EXPECT_EQ(times(m.Cuts["nofiles"]), (std::vector<std::string>{"2026-03-04T11:00:00Z", "2025-01-01T00:30:00Z"}));
  // Asks with contains, because indexing the map would create the entry whose absence is checked.
  EXPECT_FALSE(m.Cuts.contains("gone"));
  ASSERT_EQ(m.Kept["cam"].size(), 2u);
  EXPECT_EQ(recTimeText(m.Kept["cam"][0].Start), "2026-05-01T09:00:00Z");
  EXPECT_TRUE(isZeroTime(m.Kept["cam"][1].End));  // open: reaches 2026-05-01T11:00
  EXPECT_EQ(m.Kept["nofiles"].size(), 1u);        // no files known: ranges stay
  ASSERT_EQ(m.Titles["cam"].size(), 1u);
  EXPECT_EQ(m.Titles["cam"][0].Title, "kept");
  ASSERT_EQ(m.Markers.size(), 1u);
  EXPECT_EQ(m.Markers[0].ID, "old");
  std::vector<std::string> ids;
  for (const auto& s : m.Services) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "kept", "recent"}));
  EXPECT_EQ(m.Schedules.size(), 1u);

  // Without files (a cluster): no range goes; cuts and markers by age.
  recMeta c;
  c.Kept["cam"] = {{MT("2020-01-01T00:00:00Z"), MT("2020-01-01T01:00:00Z")}};
  c.Markers = {{"old", MT("2026-02-21T12:00:00Z"), "x"}, {"new", MT("2026-05-21T12:00:00Z"), "y"}};
  // No map at all means that the files are unknown, which is different from a path missing in the
  // map. The marker of 100 days, saved above by b's January file, now falls to the 90 days.
  pruneRecMeta(c, std::nullopt, now);
  EXPECT_EQ(c.Kept["cam"].size(), 1u);
  ASSERT_EQ(c.Markers.size(), 1u);
  EXPECT_EQ(c.Markers[0].ID, "new");
}

// The store over a real file.
class RecMetaStoreTest : public testsupport::InTempDir {
 protected:
  RecMetaStoreTest() : InTempDir("recmeta") {}
  // The base class makes dir_, so it has to run before the path is built from it.
  void SetUp() override {
    InTempDir::SetUp();
    file_ = (dir_ / "recording.json").string();
  }
  // Passes no damage handler, so a file that cannot be read makes the update fail instead of being
  // moved aside. The time given here is the one written as "edited".
  common::Status update(const std::function<common::Status(recMeta&)>& f) {
    return updateRecMetaFile(store_, file_, MP("2026-03-01T10:00:00Z"), nullptr, f);
  }
  std::string file_;
  recMetaStore store_;
};

TEST_F(RecMetaStoreTest, UpdateWritesAtomicallyAndFailuresChangeNothing) {
  ASSERT_TRUE(update([](recMeta& m) {
    m.Markers.push_back({"0123456789ab", MT("2026-03-01T09:00:00+01:00"), "goal"});
    return common::Ok();
  }));
  const std::string before = FileText(file_);
  EXPECT_NE(before.find("\"edited\": \"2026-03-01T10:00:00Z\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Only the owner may read and write the file, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new text goes to this name first and then takes the place of the real file; after a
  // success nothing of it is left.
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

  // A change that fails, after changing its copy: nothing is written, the
  // cache is untouched.
  EXPECT_EQ(ErrorOf(update([](recMeta& m) {
              m.Markers.clear();
              return common::Fail("marker not found");
            })),
            "marker not found");
  EXPECT_EQ(FileText(file_), before);
  {
    // loadLocked relies on its caller to hold the mutex. The block lets go of it again before the
    // next update.
    std::lock_guard lock(store_.mutex);
    EXPECT_EQ(store_.loadLocked(file_, nullptr).first.Markers.size(), 1u);
  }

  // A write that fails (the temporary name is taken by a folder).
  std::filesystem::create_directory(file_ + ".tmp");
  // The change itself succeeds here, so the error comes from the writing step, and the old file is
  // still whole because only the temporary name was touched.
  EXPECT_EQ(ErrorOf(update([](recMeta&) { return common::Ok(); })), "open " + file_ + ".tmp: is a directory");
  EXPECT_EQ(FileText(file_), before);
  std::filesystem::remove(file_ + ".tmp");

  // Another writer (the cluster's copy) is noticed by size or time.
  setMetaFileText(file_, R"({"markers":[{"id":"a","at":"2026-03-01T08:00:00Z","label":"x"},{"id":"b","label":"y"}]})");
  {
    std::lock_guard lock(store_.mutex);
    // The second marker has no "at": a missing member is accepted, and only a wrong kind would
    // count as damage.
    auto [m, ok] = store_.loadLocked(file_, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.Markers.size(), 2u);
  }
  // Deleted: empty.
  std::filesystem::remove(file_);
  {
    std::lock_guard lock(store_.mutex);
    // A missing file is a normal state, so the answer is empty and ok, and the two markers of the
    // cache are gone with it.
    auto [m, ok] = store_.loadLocked(file_, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(m.Markers.empty());
  }
}

TEST_F(RecMetaStoreTest, UnreadableAndDamagedFiles) {
  setMetaFileText(file_, R"({"kept":{"cam":[{"start":"2026-03-01T00:00:00Z","end":"2026-03-01T01:00:00Z"}]}})");
  // Gets the path of the configuration and looks for recording.json beside it. The configuration
  // itself need not exist, and without a path there is no checker at all.
  auto keep = KeptChecker((dir_ / "velmlive.yml").string(), [] { return MP("2026-03-02T00:00:00Z"); });
  ASSERT_TRUE(keep);
  EXPECT_FALSE(KeptChecker(""));
  EXPECT_TRUE(keep("cam", MP("2026-03-01T00:30:00Z"), MP("2026-03-01T00:30:10Z")));
  EXPECT_FALSE(keep("cam", MP("2026-03-01T02:00:00Z"), MP("2026-03-01T02:00:10Z")));

  // Damaged: the kept check keeps everything; the store without a handler
  // reports not ok and updates fail.
  setMetaFileText(file_, "{\"kept\": broken");
  // The same take was free to go a moment ago. When the file cannot be read nobody knows what is
  // kept, so the answer is to keep; a wrong "no" could cost a recording.
  EXPECT_TRUE(keep("cam", MP("2026-03-01T02:00:00Z"), MP("2026-03-01T02:00:10Z")));
  EXPECT_EQ(ErrorOf(update([](recMeta&) { return common::Ok(); })), std::string(kRecMetaUnreadable));
  // The refused update leaves the broken text in place, so it can still be repaired by hand.
  EXPECT_EQ(FileText(file_), "{\"kept\": broken");

  // A folder in its place cannot be read either.
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);
  EXPECT_TRUE(keep("cam", MP("2026-03-01T02:00:00Z"), MP("2026-03-01T02:00:10Z")));
  std::filesystem::remove(file_);
  // With the path free again there is no file, hence nothing is kept and the answer returns to no.
  EXPECT_FALSE(keep("cam", MP("2026-03-01T02:00:00Z"), MP("2026-03-01T02:00:10Z")));
}

// The dashboard's own store: the damage handler, the STOP cut, pruning.
class RecMetaDashboardTest : public testsupport::InTempDir {
 protected:
  RecMetaDashboardTest() : InTempDir("recmetad") {}
  // One manual clock serves as both Wall and Time, so advancing it moves both together.
  void SetUp() override {
    InTempDir::SetUp();
    conf_ = (dir_ / "velmlive.yml").string();
    file_ = (dir_ / "recording.json").string();
    clock_.SetWall(MP("2026-06-01T12:00:00Z"));
    d_.ConfPath = conf_;
    d_.Parent = &parent_;
    d_.Wall = &clock_;
    d_.Time = &clock_;
  }
  std::string conf_, file_;
  common::ManualClock clock_;
  testing::FakeParent parent_;
  // Declared last, so it is destroyed first, while the clock and the parent it points to are still
  // alive.
  Dashboard d_;
};

TEST_F(RecMetaDashboardTest, DamagedFileIsKeptAsideAndStartsAgain) {
  setMetaFileText(file_, "{\"markers\": [");
  // Reading is enough to set off the repair. The result is ok because the damaged file has been
  // moved away and an empty one counts as valid.
  auto [view, ok] = d_.recMetaViewOK();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(view.Markers.empty());
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("recording.json.bad-")) aside.push_back(e.path().filename());
  }
  ASSERT_EQ(aside.size(), 1u);
  // Compares the length of the name, not the digits of its time stamp.
  EXPECT_EQ(aside[0].size(), std::string("recording.json.bad-20260601-120000").size());
  EXPECT_EQ(FileText((dir_ / aside[0]).string()), "{\"markers\": [");
  EXPECT_FALSE(std::filesystem::exists(file_));
  const auto events = d_.Events().Since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "error");
  EXPECT_TRUE(events[0].Message.starts_with("recording.json was damaged (json: "));
  EXPECT_TRUE(events[0].Message.ends_with("): it was kept as " + aside[0] +
                                          "; the schedules, markers, sessions and kept recordings start again empty"))
      << events[0].Message;

  // The next update writes a new file.
  d_.addRecCut("cam", MT("2026-06-01T11:00:00Z"));
  auto [after, ok2] = d_.recMetaViewOK();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(after.Cuts["cam"].size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(RecMetaDashboardTest, CutThatCannotBeSavedIsAnEvent) {
  std::filesystem::create_directory(file_ + ".tmp");
  // The call hands back no error here; the event is where the failed save becomes visible.
  d_.addRecCut("cam", MT("2026-06-01T11:00:00Z"));
  const auto events = d_.Events().Since(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Message, "the STOP of \"cam\" could not be saved (open " + file_ +
                                   ".tmp: is a directory): its next recording may be shown with the previous one");
}

TEST_F(RecMetaDashboardTest, PruneWritesOnlyWhatChanged) {
  setMetaFileText(conf_, "paths:\n  cam:\n    recordPath: ./rec/%path/%Y-%m-%d_%H-%M-%S-%f\n");
  auto loaded = conf::Load(conf_, {}, nullptr);
  ASSERT_TRUE(loaded) << ErrorOf(loaded);
  const conf::Conf& c = loaded->first;
  std::filesystem::create_directories(dir_ / "rec/cam");
  // The name of the file carries its start, 10:00, and so sets the limit for cuts at 09:00. Its
  // content does not matter for pruning.
  setMetaFileText((dir_ / "rec/cam/2026-05-01_10-00-00-000000.mp4").string(), "x");

  ASSERT_TRUE(d_.updateRecMeta([](recMeta& m) {
    m.Cuts["cam"] = {MT("2026-05-01T08:59:00Z"), MT("2026-05-01T09:00:00Z")};
    return common::Ok();
  }));
  d_.pruneRecMetaNow(c);
  auto [view, ok] = d_.recMetaViewOK();
  ASSERT_TRUE(ok);
  ASSERT_EQ(view.Cuts["cam"].size(), 1u);

  // Nothing left to prune: the file keeps its time and bytes.
  const std::string before = FileText(file_);
  const auto mtime = std::filesystem::last_write_time(file_);
  // An hour later, a needless write would carry a new "edited" time and show up in the bytes as
  // well as in the file's time.
  clock_.Advance(1h);
  d_.pruneRecMetaNow(c);
  EXPECT_EQ(FileText(file_), before);
  EXPECT_EQ(std::filesystem::last_write_time(file_), mtime);

  // Not the main computer: nothing is pruned.
  ASSERT_TRUE(d_.updateRecMeta([](recMeta& m) {
    m.Cuts["cam"].push_back(MT("2020-01-01T00:00:00Z"));
    return common::Ok();
  }));
  d_.MainCheck = [] { return common::Fail("standby"); };
  d_.pruneRecMetaNow(c);
  // The cut from 2020 would go on the main computer. It is still there beside the one of 09:00,
  // because a failing MainCheck stops the pruning.
  EXPECT_EQ(d_.recMetaViewOK().first.Cuts["cam"].size(), 2u);
}

}  // namespace
}  // namespace velm::dashboard
