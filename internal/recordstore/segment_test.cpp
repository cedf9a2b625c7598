/*
 * Checks the segment search against real files in a temporary folder. Conf builds a path entry
 * whose pattern lies in that folder, and Names strips the folder again so that expectations can be
 * written as relative paths. The FindSegments tests cover time bounds, errors, and nested or
 * relative patterns; the last test covers the names found for plain and expression entries.
 */
#include "internal/recordstore/segment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/test_util.hpp"
#include "internal/recordstore/test_util.hpp"

namespace velm::recordstore {
namespace {

using common::testing::ErrorOf;
using testing::TempDir;
using namespace std::chrono;

TimePoint UTC(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return time_point_cast<system_clock::duration>(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) +
                                                 minutes(mi) + seconds(s));
}

conf::Path Conf(const TempDir& dir, const std::string& pattern = "%path/%Y-%m-%d_%H-%M-%S-%f%z",
                const char* format = "fmp4") {
  conf::Path p = conf::Path::WithDefaults();
  p.RecordPath = dir / pattern;
  p.RecordFormat = format;
  return p;
}

// Cuts the folder and the slash after it from each path, hence the + 1.
std::vector<std::string> Names(const std::vector<Segment>& segs, const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.Fpath.substr(dir.Path().size() + 1));
  return out;
}

TEST(FindSegments, BoundsAndOrder) {
  TempDir dir;
  // Created out of time order, so the sorted result can't simply follow the order of creation.
  dir.Touch("cam/2024-01-01_10-00-00-000000Z.mp4");
  dir.Touch("cam/2024-01-01_09-00-00-000000Z.mp4");
  dir.Touch("cam/2024-01-01_11-00-00-000000Z.mp4");
  dir.Touch("cam/2024-01-01_11-00-00-000000Z.mp4.compressing");  // a working file
  dir.Touch("cam/2024-01-01_12-00-00-000000Z.ts");                 // another format
  dir.Touch("cam/notes.txt");
  dir.Touch("cam2/2024-01-01_10-00-00-000000Z.mp4");               // another path
  const conf::Path c = Conf(dir);

  // An empty err means the search must succeed; want is compared only then.
  struct Case {
    std::optional<TimePoint> start, end;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<std::string> all = {"cam/2024-01-01_09-00-00-000000Z.mp4", "cam/2024-01-01_10-00-00-000000Z.mp4",
                                        "cam/2024-01-01_11-00-00-000000Z.mp4"};
  const Case cases[] = {
      {std::nullopt, std::nullopt, all, ""},
      // a start between two segments: from the earlier one
      {UTC(2024, 1, 1, 10, 30, 0), std::nullopt, {all[1], all[2]}, ""},
      {UTC(2024, 1, 1, 10, 0, 0), std::nullopt, {all[1], all[2]}, ""},
      // after the last start: the last one only
      {UTC(2024, 1, 1, 23, 0, 0), std::nullopt, {all[2]}, ""},
      // before the first: the whole list
      {UTC(2023, 1, 1, 0, 0, 0), std::nullopt, all, ""},
      // an end keeps the segments that start at or before it
      {std::nullopt, UTC(2024, 1, 1, 10, 0, 0), {all[0], all[1]}, ""},
      {UTC(2024, 1, 1, 9, 30, 0), UTC(2024, 1, 1, 10, 30, 0), {all[0], all[1]}, ""},
      {std::nullopt, UTC(2024, 1, 1, 8, 0, 0), {}, "no recording segments found"},
  };
  // With start 9:30 and end 10:30, end drops the 11:00 segment first; start then keeps the 9:00
  // one, the last to start at or before 9:30, so two remain.
  for (const auto& tc : cases) {
    auto segs = FindSegments(c, "cam", tc.start, tc.end);
    EXPECT_EQ(ErrorOf(segs), tc.err);
    if (segs) {
      EXPECT_EQ(Names(*segs, dir), tc.want);
    }
  }
  auto segs = FindSegments(c, "cam", std::nullopt, std::nullopt);
  ASSERT_TRUE(segs);
  EXPECT_EQ((*segs)[0].Start.Time, UTC(2024, 1, 1, 9, 0, 0));
  EXPECT_EQ((*segs)[0].Fpath, dir / all[0]);

  // The MPEG-TS pattern finds the .ts file only.
  auto ts = FindSegments(Conf(dir, "%path/%Y-%m-%d_%H-%M-%S-%f%z", "mpegts"), "cam", std::nullopt, std::nullopt);
  ASSERT_TRUE(ts);
  EXPECT_EQ(Names(*ts, dir), std::vector<std::string>{"cam/2024-01-01_12-00-00-000000Z.ts"});
}

TEST(FindSegments, Errors) {
  TempDir dir;
  dir.Mkdir("empty");
  const conf::Path c = Conf(dir);
  // The name is refused before the disk is read, so no such folder has to exist.
  EXPECT_EQ(ErrorOf(FindSegments(c, "../x", std::nullopt, std::nullopt)),
            "invalid path name: can't contain dot path segments (../x)");
  // A folder that doesn't exist gives the walk's error with the full path in it, while an existing
  // folder without segments gives the plain "no recording segments found".
  EXPECT_EQ(ErrorOf(FindSegments(c, "missing", std::nullopt, std::nullopt)),
            "lstat " + (dir / "missing") + ": no such file or directory");
  EXPECT_EQ(ErrorOf(FindSegments(c, "empty", std::nullopt, std::nullopt)), "no recording segments found");
  // Callers branch on the kind of the error, so it is checked besides the text.
  EXPECT_TRUE(FindSegments(c, "empty", std::nullopt, std::nullopt).error().Is(ErrNoSegmentsFound));
}

TEST(FindSegments, NestedFoldersAndRelativePattern) {
  TempDir dir;
  dir.Touch("live/cam/2024/01/02/10-00-00Z.mp4");
  dir.Touch("live/cam/2024/01/01/10-00-00Z.mp4");
  dir.Touch("live/cam/2024/01/01/junk/10-00-00Z.mp4");  // deeper than the pattern
  // A relative pattern is made absolute against the working directory, and
  // cleaned.
  const std::string cwd = std::filesystem::current_path().string();
  // The working directory belongs to the whole process. It is put back right after the search and
  // before the result is asserted, because a failing ASSERT leaves the test at once and later
  // tests would run in a removed folder.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  conf::Path c = conf::Path::WithDefaults();
  // No folder x is created: "x/.." is cancelled in the text alone, so the pattern still leads to
  // live/cam. The path name itself holds a slash and spans two folder levels.
  c.RecordPath = "./x/../%path/%Y/%m/%d/%H-%M-%S%z";
  auto segs = FindSegments(c, "live/cam", std::nullopt, std::nullopt);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_TRUE(segs) << ErrorOf(segs);
  EXPECT_EQ(Names(*segs, dir),
            (std::vector<std::string>{"live/cam/2024/01/01/10-00-00Z.mp4", "live/cam/2024/01/02/10-00-00Z.mp4"}));
}

TEST(FindAllPathsWithSegments, FixedAndRegexpEntries) {
  TempDir dir;
  dir.Touch("cam1/2024-01-01_10-00-00-000000Z.mp4");
  dir.Touch("cam2/notes.txt");
  dir.Touch("room/7/2024-01-01_10-00-00-000000Z.mp4");
  dir.Touch("room/8/2024-01-01_10-00-00-000000Z.mp4");
  dir.Touch("room/x/2024-01-01_10-00-00-000000Z.mp4");             // not matched by the expression
  dir.Touch("room/../2024-01-01_10-00-00-000000Z.mp4");            // the root's own file: empty name
  dir.Touch("room/9/2024-01-01_10-00-00-000000Z.mp4.compressing");  // a working file

  conf::PathMap paths;
  // A leading "~" marks an expression entry: the rest of the name is compiled, and the set Regexp
  // sends the entry down the expression branch. Other names are looked up as they stand.
  auto add = [&](const std::string& name, const std::string& pattern) {
    conf::Path p = Conf(dir, pattern);
    p.Name = name;
    if (name.starts_with("~")) p.Regexp = *conf::PathRegexp::Compile(name.substr(1));
    paths.emplace(name, std::move(p));
  };
  add("cam1", "%path/%Y-%m-%d_%H-%M-%S-%f%z");
  add("cam2", "%path/%Y-%m-%d_%H-%M-%S-%f%z");
  // Neither this entry nor "elsewhere" has a folder on disk; both must be passed over without
  // spoiling the names found for the others.
  add("missing", "%path/%Y-%m-%d_%H-%M-%S-%f%z");
  add("~^room/[0-9]+$", "%path/%Y-%m-%d_%H-%M-%S-%f%z");
  add("elsewhere", "nowhere/%path/%Y%z");
  EXPECT_EQ(FindAllPathsWithSegments(paths), (std::vector<std::string>{"cam1", "room/7", "room/8"}));

  // "all" matches every valid name found.
  conf::PathMap everything;
  conf::Path all = Conf(dir);
  all.Name = "all";
  // The set Regexp decides the branch, not the name, so "all" itself never appears in the result.
  // room/x is now found too, while cam2 and room/9 stay out because they hold no segment.
  all.Regexp = *conf::PathRegexp::Compile("^.*$");
  everything.emplace("all", all);
  EXPECT_EQ(FindAllPathsWithSegments(everything), (std::vector<std::string>{"cam1", "room/7", "room/8", "room/x"}));
}

}  // namespace
}  // namespace velm::recordstore
