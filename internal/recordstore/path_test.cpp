#include "internal/recordstore/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace velm::recordstore {
namespace {

using namespace std::chrono;

const std::string defaultPattern = "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f";

// An instant given by its wall-clock fields at a UTC offset.
common::LocalTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us, int32_t offset) {
  const sys_days day = year_month_day(year(y), month(mo), std::chrono::day(d));
  const auto wall = day + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
  return {time_point_cast<system_clock::duration>(wall - seconds(offset)), offset};
}

// The local zone of the process, for the cases that read it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(RecordPath, Encode) {
  struct Case {
    std::string pattern;
    common::LocalTime start;
    std::string name;
    std::string want;
  };
  const auto plus1 = At(2024, 3, 5, 7, 8, 9, 12345, 3600);
  const Case cases[] = {
      {defaultPattern, plus1, "cam1", "./recordings/cam1/2024-03-05_07-08-09-012345"},
      {"%path/%z", plus1, "cam1", "cam1/+0100"},
      {"%path/%z", At(2024, 3, 5, 6, 8, 9, 0, 0), "a", "a/Z"},
      {"%path/%z", At(2024, 3, 5, 2, 38, 9, 0, -(3 * 3600 + 30 * 60)), "a", "a/-0330"},
      {"%path/%H:%M %z", At(2024, 3, 5, 12, 0, 0, 0, 5 * 3600 + 45 * 60), "a", "a/12:00 +0545"},
      // the Unix seconds do not depend on the zone, and have no leading zeros
      {"%path/%s", plus1, "a", "a/1709618889"},
      {"%path/%s", At(1970, 1, 1, 2, 0, 42, 0, 7200), "a", "a/42"},
      {"%path/%s-%f", At(1969, 12, 31, 23, 59, 59, 500000, 0), "a", "a/-1-500000"},
      // a token twice; a path name holding token text is expanded too
      {"%path/%Y/%Y-%m", plus1, "a", "a/2024/2024-03"},
      {"%path/x", plus1, "cam%Y", "cam2024/x"},
      // the years a time holds (1678 to 2261) all have four digits
      {"%path/%Y-%m-%d", At(1700, 6, 7, 0, 0, 0, 0, 0), "a", "a/1700-06-07"},
      {"%path/%Y-%m-%d", At(2261, 12, 31, 0, 0, 0, 0, 0), "a", "a/2261-12-31"},
      {"%pa%Y", plus1, "a", "%pa2024"},  // "%pa" is no token
  };
  for (const auto& c : cases) {
    Path p{c.start, c.name};
    EXPECT_EQ(p.Encode(c.pattern), c.want) << c.pattern;
  }
}

TEST(RecordPath, DecodeRoundTrips) {
  struct Case {
    std::string pattern;
    common::LocalTime start;
  };
  const Case cases[] = {
      {"/r/%path/%Y-%m-%d_%H-%M-%S-%f%z.mp4", At(2024, 3, 5, 7, 8, 9, 12345, 3600)},
      {"/r/%path/%Y-%m-%d_%H-%M-%S-%f%z.mp4", At(2024, 3, 5, 7, 8, 9, 999999, 0)},
      {"/r/%path/%Y-%m-%d_%H-%M-%S-%f%z.mp4", At(2024, 12, 31, 23, 59, 59, 1, -(3 * 3600 + 30 * 60))},
      {"/r/%z/%path/%Y%m%d%H%M%S%f.ts", At(2001, 2, 3, 4, 5, 6, 7, -7200)},
  };
  for (const auto& c : cases) {
    for (const std::string name : {"cam1", "live/a.b-c_d", "x"}) {
      const std::string file = Path{c.start, name}.Encode(c.pattern);
      Path back;
      ASSERT_TRUE(back.Decode(c.pattern, file)) << file;
      EXPECT_EQ(back.Start, c.start) << file;
      EXPECT_EQ(back.Path, name) << file;
    }
  }
}

TEST(RecordPath, DecodeCases) {
  LocalZone zone("<+02>-2");  // the local zone: UTC+2, no daylight saving
  struct Case {
    std::string pattern;
    std::string file;
    bool ok;
    common::LocalTime start;
    std::string path;
  };
  const Case cases[] = {
      // without "%z" the fields are local time
      {"/r/%path/%Y-%m-%d_%H-%M-%S-%f.mp4", "/r/cam/2024-03-05_07-08-09-012345.mp4", true,
       At(2024, 3, 5, 7, 8, 9, 12345, 7200), "cam"},
      // "%s" decides alone, in the local zone, with the microseconds
      {"/r/%path/%s-%f-%Y.mp4", "/r/cam/1709618889-000010-1999.mp4", true,
       {system_clock::time_point(seconds(1709618889) + microseconds(10)), 7200}, "cam"},
      // ten zeros: the calendar fields
      {"/r/%path/%s_%Y-%m-%d%z.mp4", "/r/a/0000000000_2020-01-02Z.mp4", true, At(2020, 1, 2, 0, 0, 0, 0, 0), "a"},
      // "%s" before 2001-09-09 has fewer than ten digits
      {"/r/%path/%s.mp4", "/r/a/999999999.mp4", false, {}, ""},
      // five-digit years are not found again
      {"/r/%path/%Y.mp4", "/r/a/10000.mp4", false, {}, ""},
      // a year beyond what a time holds gives the nearest time it holds
      {"/r/%path/%Y%z.mp4", "/r/a/9999Z.mp4", true, {system_clock::time_point::max(), 0}, "a"},
      {"/r/%path/%Y.mp4", "/r/a/0000.mp4", true, {system_clock::time_point::min(), 7200}, "a"},
      // a token twice: the later one decides
      {"/r/%path/%Y/%Y-%m%z.mp4", "/r/a/2023/2024-05Z.mp4", true, At(2024, 5, 1, 0, 0, 0, 0, 0), "a"},
      // out-of-range fields carry over as a calendar does
      {"/r/%path/%Y-%m-%d_%H%z.mp4", "/r/a/2023-13-32_25Z.mp4", true, At(2024, 2, 2, 1, 0, 0, 0, 0), "a"},
      {"/r/%path/%Y-%m-%d%z.mp4", "/r/a/2024-00-00Z.mp4", true, At(2023, 11, 30, 0, 0, 0, 0, 0), "a"},
      // the whole file path must match: no working files, no prefixes
      {"/r/%path/%Y.mp4", "/r/a/2024.mp4.compressing", false, {}, ""},
      {"/r/%path/%Y.mp4", "/x/r/a/2024.mp4", false, {}, ""},
      {"/r/%path/%Y.mp4", "/r/a/2024_mp4", false, {}, ""},  // the dot is no wildcard
      // the path is the shortest text that lets the rest match
      {"/r/%path/%Y/%m.mp4", "/r/a/2024/b/2025/01.mp4", true, At(2025, 1, 1, 0, 0, 0, 0, 7200), "a/2024/b"},
      {"/r/%path_%path_%Y%z.mp4", "/r/a_b_c_2024Z.mp4", true, At(2024, 1, 1, 0, 0, 0, 0, 0), "b_c"},
      // special characters of the pattern are literal
      {"/r (1)/[%path]+{x}|$^\\%Y%z.mp4", "/r (1)/[cam]+{x}|$^\\2024Z.mp4", true, At(2024, 1, 1, 0, 0, 0, 0, 0),
       "cam"},
  };
  for (const auto& c : cases) {
    Path p;
    p.Path = "untouched";
    const bool ok = p.Decode(c.pattern, c.file);
    ASSERT_EQ(ok, c.ok) << c.file;
    if (!ok) {
      EXPECT_EQ(p.Path, "untouched");
      continue;
    }
    EXPECT_EQ(p.Start, c.start) << c.file;
    EXPECT_EQ(p.Path, c.path) << c.file;
  }
}

TEST(RecordPath, LocalZoneRoundTrip) {
  LocalZone zone("<-0330>3:30");  // UTC-03:30
  const auto start = At(2024, 7, 1, 10, 11, 12, 13, -(3 * 3600 + 30 * 60));
  const std::string pattern = "/r/%path/%Y-%m-%d_%H-%M-%S-%f.mp4";
  const std::string file = Path{start, "cam"}.Encode(pattern);
  EXPECT_EQ(file, "/r/cam/2024-07-01_10-11-12-000013.mp4");
  Path back;
  ASSERT_TRUE(back.Decode(pattern, file));
  EXPECT_EQ(back.Start, start);
}

TEST(RecordPath, CommonPath) {
  const std::pair<std::string, std::string> cases[] = {
      {defaultPattern + ".mp4", "./recordings"},
      {"/data/rec/%path/%Y.mp4", "/data/rec"},
      {"/data/rec/%path/%Y/%m/x.ts", "/data/rec"},
      {"/data/rec/cam1/%Y.mp4", "/data/rec/cam1"},
      {"/data/rec/cam1/file.mp4", "/data/rec/cam1"},  // the file name never counts
      {"%path/%Y.mp4", ""},
      {"%path.mp4", ""},
      {"/%path/%Y.mp4", ""},  // the root alone
      {"rec\\%path\\x.mp4", "rec"},
      {"a/b\\c%d/e", "a/b"},
      {"a/50%/%path", "a"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(CommonPath(pattern), want) << pattern;
}

}  // namespace
}  // namespace velm::recordstore
