/*
 * Tests the rules behind sessions: default names, chapter positions and lists, the markers text,
 * the removal of old temporary files, and the opening and closing of a session by recording. The
 * text tests call free functions with times built from one fixed Sunday. Where a result shows
 * local time, wallAt shifts the instant so that the expected text holds in any zone. The last test
 * drives the recorder route on a settable clock and reads the stored sessions after each step.
 */
#include "internal/dashboard/rec_services.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/dashboard/rec_routes_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2026-12-13 18:05:00 UTC, a Sunday.
constexpr recTimePoint kSunday{std::chrono::seconds(1797185100)};

// The instant at which the machine's clock on the wall reads what UTC reads at `t`.
recTimePoint wallAt(recTimePoint t) { return t - std::chrono::seconds(common::LocalTime::In(t).Offset); }

// The id stays blank, since the functions tested here are checked only for times and labels.
recMarker marker(recTimePoint at, std::string label) { return recMarker{"", recTime{at, 0}, std::move(label)}; }

TEST(Sessions, DefaultName) {
  EXPECT_EQ(newServiceName(wallAt(kSunday)), "Recording \u00b7 Sun 13 Dec 18:05");
  // Six days on is Saturday the 19th at 18:05, and 18 hours less is 00:05. This covers the padded
  // hour just after midnight.
  EXPECT_EQ(newServiceName(wallAt(kSunday + 24h * 6 - 18h)), "Recording \u00b7 Sat 19 Dec 00:05");
}

TEST(Sessions, ChapterPositions) {
  // Fractions are cut, not rounded: 3599.9 s stays 59:59. The hour appears from 3600 s on, and
  // from then the minutes have two digits.
  struct {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {{0s, "0:00"},       {95s, "1:35"},      {3599s + 900ms, "59:59"},
               {3600s, "1:00:00"}, {3725s, "1:02:05"}, {36000s + 61s, "10:01:01"}};
  for (const auto& c : cases) {
    EXPECT_EQ(fmtChapter(c.d), c.want) << c.d.count();
  }
}

TEST(Sessions, ChapterLists) {
  const recTimePoint f = kSunday;
  // Two hours without a gap, so a chapter's position equals the marker's offset from `f`.
  const std::vector<recRange> whole{{recTime{f, 0}, recTime{f + 2h, 0}}};
  auto at = [&](std::vector<std::pair<std::chrono::milliseconds, std::string>> ms) {
    std::vector<recMarker> out;
    for (auto& [d, l] : ms) out.push_back(marker(f + d, l));
    return out;
  };
  // A first marker under 10 s moves to 0:00, while one at exactly 10 s stays and the title fills
  // 0:00. Later markers need distance too: after 15 s, the one at 24 s is dropped and the one at
  // 26 s stays. A marker before the start counts as 0:00.
  struct {
    std::vector<recMarker> markers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {at({{5s, "A"}, {8s, "B"}, {95s, "C"}, {3725s, "E"}}), "0:00 A\n1:35 C\n1:02:05 E"},
      {at({{30s, "X"}}), "0:00 Show\n0:30 X"},
      {at({{9900ms, "X"}}), "0:00 X"},
      {at({{10s, "X"}}), "0:00 Show\n0:10 X"},
      {at({{0s, "a"}, {15s, "b"}, {24s, "c"}, {26s, "d"}}), "0:00 a\n0:15 b\n0:26 d"},
      {at({{-60s, "early"}}), "0:00 early"},
      {at({{3600s, "h"}}), "0:00 Show\n1:00:00 h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chapters(whole, f, "Show", c.markers), c.want) << c.want;
  }
  // Time without recording does not count: a marker in a gap takes the
  // position the recording had reached.
  const std::vector<recRange> gaps{{recTime{f, 0}, recTime{f + 60s, 0}}, {recTime{f + 120s, 0}, recTime{f + 180s, 0}}};
  // 90 s falls in the gap, after 60 s of recording, hence 1:00. 150 s is 60 s plus 30 s of the
  // second range, hence 1:30.
  EXPECT_EQ(chapters(gaps, f, "Show", at({{90s, "gap"}, {150s, "b"}})), "0:00 Show\n1:00 gap\n1:30 b");
  // Seconds 30 to 60 and 120 to 150 were recorded, 30 s each. A reversed interval, as in the next
  // check, gives zero and not a negative length.
  EXPECT_EQ(recordedBetween(gaps, f + 30s, f + 150s), 60s);
  EXPECT_EQ(recordedBetween(gaps, f + 200s, f + 100s), 0s);
}

TEST(Sessions, MarkersText) {
  serviceInfo s;
  s.Service.Name = "Show: live/1";
  // 18:05 less 18 hours is 00:05, and 14 hours and 9 seconds more give 14:05:09.
  s.Markers = {marker(wallAt(kSunday - 18h + 14h + 9s), "Intro"), marker(wallAt(kSunday), "Talk")};
  s.LiveChapters = "0:00 Intro\n1:35 Talk";
  s.Sources.resize(2);
  s.Sources[0].Path = "cam1";
  s.Sources[0].Label = "Cam/1";
  s.Sources[0].Chapters = "0:00 Intro";
  s.Sources[1].Path = "cam2";
  s.Sources[1].Label = "Cam 2";
  // Chapters are stored with "\n" but written with "\r\n". The title keeps its colon and slash,
  // and only the file name Cam_1.mp4 is cleaned. cam2 has no chapters and so gets no section.
  EXPECT_EQ(markersText(s),
            "Show: live/1\r\n\r\nMarkers:\r\n14:05:09  Intro\r\n18:05:00  Talk\r\n"
            "\r\nYouTube chapters (the video of the live, from the start of the session):\r\n"
            "0:00 Intro\r\n1:35 Talk\r\n"
            "\r\nYouTube chapters (Cam_1.mp4):\r\n0:00 Intro\r\n");
}

class ZipTemps : public testsupport::InTempDir {
 protected:
  ZipTemps() : InTempDir("zip-temps-") {}
};

TEST_F(ZipTemps, OnlyOldTemporaryFilesGo) {
  const auto now = fs::file_time_type::clock::now();
  // A file goes only if it starts with ".zip-", ends in ".mp4" and is over an hour old. The ages
  // of 59 and 61 minutes sit on either side of that limit, and the other names each miss one part
  // of the pattern.
  struct {
    std::string name;
    std::chrono::minutes age;
    bool stays;
  } cases[] = {
      {".zip-123.mp4", 61min, false}, {".zip-456.mp4", 59min, true}, {"zip-1.mp4", 61min, true},
      {".zip-1.ts", 61min, true},     {"cam.mp4", 120min, true},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.name) << "x";
    fs::last_write_time(dir_ / c.name, now - c.age);
  }
  // A directory whose name and age both match must stay, since only files are removed.
  fs::create_directory(dir_ / ".zip-dir.mp4");
  fs::last_write_time(dir_ / ".zip-dir.mp4", now - 2h);
  removeZipTemps(dir_.string(), now);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.name), c.stays) << c.name;
  }
  EXPECT_TRUE(fs::exists(dir_ / ".zip-dir.mp4"));
  removeZipTemps((dir_ / "missing").string(), now);  // nothing to list: nothing happens
}

class SessionHookTest : public testing::RecRoutesTest {
 protected:
  SessionHookTest() : RecRoutesTest("sessions") {}
  void Act(const std::string& path, const std::string& action) {
    const auto r = Call("POST", "/api/recorder", R"({"name":")" + path + R"(","action":")" + action + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::vector<recService> Services() { return d_.recMetaViewOK().first.Services; }
};

// Recording opens one session for every path started while it is open, a
// pause changes nothing, and the stop of the last busy path closes it.
TEST_F(SessionHookTest, RecordingOpensAndClosesOneSession) {
  Start("paths:\n  cam:\n  side:\n");
  const auto t0 = clock_.WallNow();
  Act("cam", "start");
  clock_.Advance(5s);
  Act("side", "start");
  auto list = Services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID.size(), 12u);
  EXPECT_EQ(list[0].Name, newServiceName(t0));
  EXPECT_EQ(list[0].Start.Time, t0);
  EXPECT_EQ(list[0].Started, (std::vector<std::string>{"cam", "side"}));

  Act("cam", "pause");
  Act("cam", "resume");
  Act("side", "stop");
  list = Services();
  ASSERT_EQ(list.size(), 1u);
  // Stopping side does not end the session, because Started also names cam and cam is still busy.
  EXPECT_TRUE(isZeroTime(list[0].End));  // cam still records

  // A paused path still counts as busy. The session therefore ends with the stop at 10 s and not
  // with the pause at 5 s.
  Act("cam", "pause");
  clock_.Advance(5s);
  Act("cam", "stop");
  list = Services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].End.Time, t0 + 10s);

  // The next start opens a new session.
  Act("side", "start");
  list = Services();
  ASSERT_EQ(list.size(), 2u);
  // New sessions are appended, so the latest is last in the stored list.
  EXPECT_TRUE(isZeroTime(list[1].End));
  EXPECT_EQ(list[1].Started, (std::vector<std::string>{"side"}));
}

}  // namespace
}  // namespace velm::dashboard
