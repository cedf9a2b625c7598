/*
 * Checks the recordings helpers against tables of inputs and exact results. The pure text
 * functions run on their own; the folder and end-time tests use a temporary folder, because one
 * loads a real configuration file and the other needs files with chosen modification times. The
 * end-time cases share one list of files and vary the index, the recording flag and the segment
 * duration.
 */
#include "internal/dashboard/rec_helpers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/recordstore/segment.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Dereferences the parse result unchecked, so pass valid RFC 3339 literals.
TimePoint HP(std::string_view text) { return common::ParseRFC3339(text)->Time; }

TEST(RecHelpers, RandomHex) {
  for (size_t n : {6u, 16u}) {
    const std::string s = randomHex(n);
    EXPECT_EQ(s.size(), 2 * n);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
  // Two draws of 16 bytes match with a chance of 1 in 2^128, so a failure here means the source
  // repeats itself.
  EXPECT_NE(randomHex(16), randomHex(16));
}

// The first case passes through each step: outer blanks go, ":", "/" and "?" become "_", then the
// leading and trailing dots are cut. The third shows that non-ASCII letters stay byte for byte.
TEST(RecHelpers, ZipName) {
  const std::pair<std::string, std::string> cases[] = {
      {"  .Show: a/b? part 1. ", "Show_ a_b_ part 1"},
      {"...", ""},
      {"Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe6\x97\xa5\xe6\x9c\xac"},
      {"a<b>c\"d\\e|f*g\x01h", "a_b_c_d_e_f_g_h"},
      {"\t name \t", "name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(zipName(in), want) << in;
}

// Each case compares both forms at once. A quote or a line break becomes "_" in the plain name but
// survives as %22 or %0A in the encoded one.
TEST(RecHelpers, ContentDisposition) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9 show.zip", "attachment; filename=\"caf_ show.zip\"; filename*=UTF-8''caf%C3%A9%20show.zip"},
      {"a\"b\\c~d.mp4", "attachment; filename=\"a_b_c~d.mp4\"; filename*=UTF-8''a%22b%5Cc~d.mp4"},
      {"x\ny", "attachment; filename=\"x_y\"; filename*=UTF-8''x%0Ay"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(contentDisposition(in), want) << in;
}

// The cases sit on the edges: zero and negative give no text, 1536 bytes is 1.5 KB and prints as
// "2 KB", and one byte under 1 GiB still counts in MB.
TEST(RecHelpers, HumanBytes) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, ""},
      {-5, ""},
      {1, "0 KB"},
      {1536, "2 KB"},
      {1 << 20, "1 MB"},
      {(int64_t{3} << 30) / 2, "1.5 GB"},
      {(int64_t{1} << 30) - 1, "1024 MB"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(humanBytes(in), want) << in;
}

class RecHelpersDirTest : public testsupport::InTempDir {
 protected:
  RecHelpersDirTest() : InTempDir("rechelpers") {}
  // Goes through a real file, so defaults and path settings are filled in as conf::Load does it.
  // On failure the test is marked failed and continues with a default Conf.
  conf::Conf load(const std::string& yaml) {
    const std::string file = (dir_ / "velmlive.yml").string();
    std::ofstream(file) << yaml;
    auto loaded = conf::Load(file, {}, nullptr);
    EXPECT_TRUE(loaded) << ErrorOf(loaded);
    return loaded ? std::move(loaded->first) : conf::Conf{};
  }
};

TEST_F(RecHelpersDirTest, RecordingsDir) {
  // Relative record paths come back absolute, so the expected values are built on the current
  // folder.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string yaml;
    std::string want;
  };
  // In the fourth case "a" comes first by name but starts with "%", so "b" decides. In the fifth
  // the prefix "/d/rec/cam_" ends in part of a file name and yields its folder. In the last the
  // folder comes from "cam", not from "all_others".
  const Case cases[] = {
      {"paths: {}\n", "."},
      {"paths:\n  cam:\n    recordPath: '%path/%Y-%m-%d_%H-%M-%S-%f'\n", "."},
      {"paths:\n  cam:\n", cwd + "/recordings"},
      {"paths:\n  b:\n    recordPath: /d/rec/%path/%Y-%m-%d_%H-%M-%S-%f\n  a:\n    recordPath: "
       "'%path/%Y-%m-%d_%H-%M-%S-%f'\n",
       "/d/rec"},
      {"paths:\n  cam:\n    recordPath: /d/rec/cam_%path_%Y-%m-%d_%H-%M-%S-%f\n", "/d/rec"},
      {"paths:\n  all_others:\n    recordPath: /elsewhere/%path/%Y-%m-%d_%H-%M-%S-%f\n  cam:\n    recordPath: "
       "./x/%path/%Y-%m-%d_%H-%M-%S-%f\n",
       cwd + "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(recordingsDir(load(c.yaml)), c.want) << c.yaml;
}

TEST_F(RecHelpersDirTest, EstimatedSegmentEnd) {
  conf::Path pc;
  pc.RecordSegmentDuration = conf::Duration(std::chrono::minutes(10));
  // Creates the file on disk and, if asked, sets its modification time in whole seconds; the start
  // time comes from the argument, not from the file.
  auto file = [&](const char* name, const char* start, std::optional<TimePoint> mtime) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "x";
    if (mtime) {
      const auto since = mtime->time_since_epoch();
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      times[0].tv_nsec = times[1].tv_nsec = 0;
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    return recordstore::Segment{path, *common::ParseRFC3339(start)};
  };
  const TimePoint now = HP("2026-03-01T12:00:00Z");
  const std::vector<recordstore::Segment> files = {
      file("a.mp4", "2026-03-01T10:00:00Z", HP("2026-03-01T10:05:00Z")),  // stopped early, then a gap
      file("b.mp4", "2026-03-01T10:20:00Z", HP("2026-03-01T11:00:00Z")),  // written past the next start: not believed
      file("c.mp4", "2026-03-01T10:25:00Z", HP("2026-03-01T11:30:00Z")),  // last: its time, capped
      file("d.mp4", "2026-03-01T11:55:00Z", HP("2026-03-01T11:56:00Z")),
  };
  // Cutting the list after c.mp4 makes it the last file, so that no next start limits it.
  const std::vector<recordstore::Segment> three(files.begin(), files.begin() + 3);
  EXPECT_EQ(estimatedSegmentEnd(pc, files, 0, false, now), HP("2026-03-01T10:05:00Z"));
  // 11:00 lies past the next start of 10:25, so the next start wins.
  EXPECT_EQ(estimatedSegmentEnd(pc, files, 1, false, now), HP("2026-03-01T10:25:00Z"));
  EXPECT_EQ(estimatedSegmentEnd(pc, three, 2, false, now), HP("2026-03-01T10:35:00Z"));
  // The last file of a recording path runs until now (within the cap).
  EXPECT_EQ(estimatedSegmentEnd(pc, files, 3, true, now), HP("2026-03-01T12:00:00Z"));
  // Same file as above but not recording: its modification time now counts instead of `now`.
  EXPECT_EQ(estimatedSegmentEnd(pc, files, 3, false, now), HP("2026-03-01T11:56:00Z"));
  // A file that cannot be read: the next start, or its own start.
  const std::vector<recordstore::Segment> missing = {
      {"/nonexistent/x.mp4", *common::ParseRFC3339("2026-03-01T10:00:00Z")}};
  EXPECT_EQ(estimatedSegmentEnd(pc, missing, 0, false, now), HP("2026-03-01T10:00:00Z"));
  // With the cap off, the 11:30 that was cut to 10:35 above is returned as it is.
  pc.RecordSegmentDuration = conf::Duration(std::chrono::nanoseconds(0));
  EXPECT_EQ(estimatedSegmentEnd(pc, three, 2, false, now), HP("2026-03-01T11:30:00Z"));
}

}  // namespace
}  // namespace velm::dashboard
