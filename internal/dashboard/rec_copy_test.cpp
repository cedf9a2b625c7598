/*
 * Tests the second copy from the single file up to the timed passes. The first group calls the
 * free functions directly on a temporary folder, the next sends requests to the route and reads
 * back the stored setting. The last group drives whole passes through RecCopyLoopTest: a test lays
 * out recordings, stores the setting, starts the loops, and then each Pass moves the manual clock
 * and returns once both loops wait again. Results are therefore checked between passes, by the
 * files in the copy folder, the status and the events told.
 */
#include "internal/dashboard/rec_copy.hpp"
#include "platform/file_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/blocking.hpp"
#include "common/random.hpp"
#include "internal/dashboard/rec_copy_fixture.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::RecCopyLoopTest;

class CopyFileTest : public testsupport::InTempDir {
 protected:
  CopyFileTest() : InTempDir("velm-copyfile") {}
};

// Covers the good path: content, modification time, missing parent folders, and no temporary file
// left behind.
TEST_F(CopyFileTest, CopiesThroughATemporaryFileAndKeepsTheModificationTime) {
  const std::string src = (dir_ / "src.mp4").string();
  // Several of the copy's write-behind windows (8 MiB) and not a whole
  // number of its reads (1 MiB).
  std::string body(3 * (8 << 20) + 17, '\0');
  // The size is 24 MiB and 17 bytes, so the last read is a short one. As 7 is odd, each run of 256
  // bytes holds every byte value, including those that a text mode would alter.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  testing::writeText(src, body);
  // The quarter of a second shows that the time is kept finer than whole seconds.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + 250ms);
  ASSERT_TRUE(platform::SetModified(src, when));

  const std::string dst = (dir_ / "copy" / "a" / "b" / "src.mp4").string();
  ASSERT_TRUE(copyFileAtomic(src, dst));
  EXPECT_EQ(testing::readAll(dst), body);
  EXPECT_EQ(platform::Stamp(dst)->Modified, when);
  EXPECT_FALSE(fs::exists(dst + ".copying"));

  // An older copy is replaced whole.
  testing::writeText(src, "new");
  // Three bytes now replace more than 24 MiB; a copy written over the old file in place could
  // leave its tail.
  ASSERT_TRUE(copyFileAtomic(src, dst));
  EXPECT_EQ(testing::readAll(dst), "new");
}

// Each case makes a different step fail: reading the source's status, reading its content, making
// the folders, and the stop signal.
TEST_F(CopyFileTest, AFailedCopyLeavesNoFileUnderTheFinalName) {
  const std::string dst = (dir_ / "copy" / "x.mp4").string();
  // A source that is gone: of the kind that tells a deleted file.
  auto gone = copyFileAtomic((dir_ / "nothing.mp4").string(), dst);
  ASSERT_FALSE(gone);
  // recCopyOnce relies on this kind to pass over a recording deleted since the listing instead of
  // reporting it.
  EXPECT_TRUE(gone.error().Is(platform::ErrNotExist)) << gone.error().Message();
  EXPECT_FALSE(fs::exists(dst));

  // A source that opens but cannot be read (a folder): the temporary file
  // goes, an older complete copy stays.
  fs::create_directories(dir_ / "folder");
  // This also makes the folder "copy", so the failure that follows comes from the source and not
  // from the destination.
  testing::writeText(dst, "older");
  auto unreadable = copyFileAtomic((dir_ / "folder").string(), dst);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(testing::readAll(dst), "older");
  EXPECT_FALSE(fs::exists(dst + ".copying"));

  // A destination folder that cannot be made.
  testing::writeText(dir_ / "file", "x");
  testing::writeText(dir_ / "src", "y");
  auto blocked = copyFileAtomic((dir_ / "src").string(), (dir_ / "file" / "x.mp4").string());
  ASSERT_FALSE(blocked);
  // Only the beginning is compared, because the rest is the system's own error text. The mkdir
  // fails since "file" is a plain file and can't hold entries.
  EXPECT_EQ(blocked.error().Message().rfind("mkdir " + (dir_ / "file").string() + ": ", 0), 0u)
      << blocked.error().Message();

  // A stopped copy.
  common::Signal stop;
  // Set before the call, so the copy must stop at once and the test needs no second thread.
  stop.Set();
  auto stopped = copyFileAtomic((dir_ / "src").string(), (dir_ / "copy" / "y").string(), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "the copy was stopped");
  EXPECT_FALSE(fs::exists(dir_ / "copy" / "y"));
  EXPECT_FALSE(fs::exists(dir_ / "copy" / "y.copying"));
}

TEST_F(CopyFileTest, TheFolderOfARequestIsCheckedAndCleaned) {
  // The folder must exist for the cases that name it: they are refused for their place, not for
  // being absent.
  const std::string rec = (dir_ / "rec").string();
  fs::create_directories(rec);
  fs::create_directories(dir_ / "copy");
  testing::writeText(dir_ / "plain", "x");
  const std::string full = R"(give the full path of a folder, for instance D:\VELM Live copy or \\NAS\recordings)";
  const std::string outside = "the copy must be outside the recordings folder";
  // The cases follow the order of the checks. The last one is refused as missing and not as lying
  // inside, which shows that "recx" is not mistaken for a part of "rec".
  const struct {
    std::string sent;
    std::string result;  // the folder, or the error
    bool ok;
  } cases[] = {
      {"", full, false},
      {"   ", full, false},
      {"copies", full, false},
      {"./copies", full, false},
      {rec, outside, false},
      {rec + "/", outside, false},
      {rec + "/cam", outside, false},
      {(dir_ / "x" / ".." / "rec" / "cam").string(), outside, false},
      {(dir_ / "missing").string(), "the folder " + (dir_ / "missing").string() + " doesn't exist or can't be reached",
       false},
      {(dir_ / "plain").string(), "the folder " + (dir_ / "plain").string() + " doesn't exist or can't be reached",
       false},
      {" " + (dir_ / "copy").string() + "/ ", (dir_ / "copy").string(), true},
      {(dir_ / "copy" / "." / "").string(), (dir_ / "copy").string(), true},
      // A sibling whose name begins like the recordings folder's.
      {(dir_ / "recx").string(), "the folder " + (dir_ / "recx").string() + " doesn't exist or can't be reached",
       false},
  };
  for (const auto& tc : cases) {
    auto got = checkRecCopyFolder(tc.sent, rec);
    ASSERT_EQ(got.has_value(), tc.ok) << tc.sent;
    // A good case returns the cleaned folder and a refused one the exact message, so one column
    // holds either.
    EXPECT_EQ(got ? *got : got.error().Message(), tc.result) << tc.sent;
  }
  // The accepted cases wrote the test file into "copy", and it must be gone again.
  EXPECT_FALSE(fs::exists(dir_ / "copy" / ".norix-write-test"));
}

TEST(RecCopyDest, BelowTheRecordingsFolderOrUnderThePathName) {
  EXPECT_EQ(recCopyDest("/copy", "/rec", "cam", "/rec/cam/2024-01-02.mp4"), "/copy/recordings/cam/2024-01-02.mp4");
  // The folder "x" is lost on purpose: outside the recordings folder only the path name and the
  // file name count, and "site/cam" becomes two folders.
  EXPECT_EQ(recCopyDest("/copy", "/rec", "site/cam", "/elsewhere/x/1.mp4"), "/copy/recordings/site/cam/1.mp4");
}

TEST(RecCopyStatus, TimesAreLeftOutUntilSet) {
  recCopyStatus s;
  auto j = s.MarshalJSON();
  EXPECT_FALSE(j.contains("last"));
  EXPECT_FALSE(j.contains("checked"));
  // Unlike the times, the free space is in the JSON even when unknown, as 0.
  EXPECT_EQ(j["freeDest"], 0);
  // The offset of 0 makes the time print with "Z", whatever zone the machine is in.
  s.Last = common::LocalTime{common::ManualClock::kWallStart, 0};
  s.Checked = common::LocalTime{common::ManualClock::kWallStart + 1s, 0};
  j = s.MarshalJSON();
  EXPECT_EQ(j["last"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(j["checked"], "2024-01-02T03:04:06Z");
}

// ---- the route ----

class RecCopyRouteTest : public testing::RecRoutesTest {
 protected:
  RecCopyRouteTest() : RecRoutesTest("velm-reccopy-route") {}
  // Sends the body as it is, so a test can also send members of the wrong type.
  Reply Set(const std::string& body) { return Call("POST", "/api/recorder/copy", body); }
};

TEST_F(RecCopyRouteTest, RefusesFoldersThatCannotHoldTheCopy) {
  const std::string rec = (dir_ / "rec").string();
  // The recordings folder comes from the part of recordPath before its first variable, here the
  // folder "rec".
  Start("pathDefaults:\n  recordPath: " + rec + "/%path/%Y-%m-%d_%H-%M-%S-%f\npaths:\n  cam:\n");
  fs::create_directories(dir_ / "rec" / "cam");
  fs::create_directories(dir_ / "copy");
  const struct {
    std::string folder;
    std::string error;
  } refused[] = {
      {"copy", R"(give the full path of a folder, for instance D:\VELM Live copy or \\NAS\recordings)"},
      {rec, "the copy must be outside the recordings folder"},
      {rec + "/cam", "the copy must be outside the recordings folder"},
      {(dir_ / "none").string(), "the folder " + (dir_ / "none").string() + " doesn't exist or can't be reached"},
  };
  for (const auto& tc : refused) {
    // The body is built by the JSON library so that the folder is escaped properly.
    const auto r = Set(nlohmann::json{{"enabled", true}, {"folder", tc.folder}}.dump());
    EXPECT_EQ(r.status, 400) << tc.folder;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], tc.error) << tc.folder;
  }
  EXPECT_EQ(Set(R"({"enabled":"yes"})").status, 400);
  // None of the refused requests may have changed the stored setting.
  EXPECT_FALSE(d_.recMetaViewOK().first.Copy.Enabled);

  // Off with an empty folder: no check at all; the pass then clears the
  // status.
  auto r = Set(R"({"enabled":false,"folder":"  "})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(d_.recMetaViewOK().first.Copy.Folder, "");

  // Spaces around the path and the slash at its end must not reach the stored setting.
  r = Set(nlohmann::json{{"enabled", true}, {"folder", " " + (dir_ / "copy").string() + "/ "}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  const auto set = d_.recMetaViewOK().first.Copy;
  EXPECT_TRUE(set.Enabled);
  EXPECT_EQ(set.Folder, (dir_ / "copy").string());
  // The file holds it too.
  EXPECT_NE(testing::readAll(dir_ / "recording.json").find("\"folder\": \"" + (dir_ / "copy").string() + "\""),
            std::string::npos);
}

// ---- the passes, on a manual clock ----

TEST_F(RecCopyLoopTest, CopiesFinishedRecordingsAndClipsOnce) {
  // This one was last written 200 s before the manual time, well past the 120 s after which a
  // recording counts as finished.
  const std::string done = Rec(1000, 200s, 5000);
  const std::string fresh = Rec(2000, 30s);  // written less than 120 s ago
  testing::writeText(dir_ / "clips" / "0123456789abcdef" / "clip.mp4", "mp4");
  testing::writeText(dir_ / "clips" / "0123456789abcdef" / "clip.json", "{}");
  testing::writeText(dir_ / "clips" / "0123456789abcdef" / "thumb.jpg", "jpg");
  testing::writeText(dir_ / "clips" / "not-a-clip" / "clip.mp4", "x");
  CopyTo((dir_ / "copy").string());
  StartLoops();
  // The clock moves on 60 s, so the fresh file is now 90 s old and still too young.
  Pass();
  EXPECT_EQ(testing::readAll(Copy("recordings/cam/" + Name(1000))), testing::readAll(done));
  EXPECT_EQ(platform::Stamp(Copy("recordings/cam/" + Name(1000)).string())->Modified, platform::Stamp(done)->Modified);
  EXPECT_FALSE(fs::exists(Copy("recordings/cam/" + Name(2000))));
  EXPECT_EQ(testing::readAll(Copy("clips/0123456789abcdef/clip.mp4")), "mp4");
  EXPECT_TRUE(fs::exists(Copy("clips/0123456789abcdef/clip.json")));
  EXPECT_FALSE(fs::exists(Copy("clips/0123456789abcdef/thumb.jpg")));
  EXPECT_FALSE(fs::exists(Copy("clips/not-a-clip")));
  auto s = d_.recCopyView();
  // One recording and the clip's two files; thumb.jpg and the folder that has no clip identifier
  // are not listed.
  EXPECT_EQ(s.Copied, 3);
  // 5000 bytes of recording, 3 of "mp4" and 2 of "{}".
  EXPECT_EQ(s.Bytes, 5000 + 3 + 2);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Copying, "");
  ASSERT_TRUE(s.Last);
  ASSERT_TRUE(s.Checked);

  // Idle for 120 s: copied at the next pass. A clip.json changed without
  // changing its size is not copied again.
  ASSERT_TRUE(platform::SetModified(fresh, clock_.WallNow() - 200s));
  // Still two bytes, so the comparison by size finds the copy complete.
  testing::writeText(dir_ / "clips" / "0123456789abcdef" / "clip.json", "[]");
  Pass();
  EXPECT_TRUE(fs::exists(Copy("recordings/cam/" + Name(2000))));
  EXPECT_EQ(testing::readAll(Copy("clips/0123456789abcdef/clip.json")), "{}");
  EXPECT_EQ(d_.recCopyView().Copied, 4);
  // The second pass found the finished copy and did not try the file again.
  EXPECT_EQ(Tries(Name(1000)), 1);

  // The last file of a path that records is never copied.
  SetRec([](conf::Conf& c) { c.Paths["cam"].Record = true; });
  // At 500 s it is old enough, so only the rule about the last file of a recording path keeps it
  // back.
  Rec(3000, 500s);
  Pass();
  EXPECT_FALSE(fs::exists(Copy("recordings/cam/" + Name(3000))));

  // Turned off: nothing pending, nothing waiting, no error.
  CopyTo("", false);
  Pass();
  s = d_.recCopyView();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Pending, 0);
  // The total survives turning the copy off.
  EXPECT_EQ(s.Copied, 4);
}

TEST_F(RecCopyLoopTest, AFailedFileIsTriedAgainThirtyMinutesLater) {
  Rec(1000, 200s);
  Rec(2000, 200s);
  Rec(3000, 200s);
  // The other two recordings must still be copied: one bad file doesn't end the pass.
  Fail({Name(1000)});
  CopyTo((dir_ / "copy").string());
  StartLoops();
  Pass();
  const std::string one = Name(1000) + " can't be copied: open " + Copy("recordings/cam/" + Name(1000)).string() +
                          ".copying: read-only file system";
  auto s = d_.recCopyView();
  EXPECT_EQ(s.Error, one);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Copied, 2);
  EXPECT_EQ(Events("second copy"), std::vector<std::string>{"second copy of the recordings: " + one});
  EXPECT_FALSE(fs::exists(Copy("recordings/cam/" + Name(1000))));

  // Within its pause it counts as failed without being tried, and the
  // problem is not told again.
  Fail({});
  // These two passes run 1 and 29 minutes after the failure, both within the pause, though the
  // copy would succeed by now.
  Pass(60s);
  Pass(28min);
  EXPECT_EQ(Tries(Name(1000)), 1);
  EXPECT_EQ(d_.recCopyView().Failed, 1);
  EXPECT_EQ(Events("second copy").size(), 1u);

  // 30 minutes after the failure: tried, copied, and the problem is gone.
  Pass(60s);
  // The pause ends at exactly 30 minutes, not after them.
  EXPECT_EQ(Tries(Name(1000)), 2);
  s = d_.recCopyView();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Failed, 0);
  EXPECT_TRUE(fs::exists(Copy("recordings/cam/" + Name(1000))));
  EXPECT_EQ(Events("second copy").back(), "second copy of the recordings works again");

  // Two failing files: one message with the count, told once.
  Rec(4000, 200s);
  Rec(5000, 200s);
  Fail({Name(4000), Name(5000)});
  Pass();
  // The second failure yields the same text as the first, so it must not be told again although
  // both files were tried anew.
  Pass(30min);
  const std::string two = "2 files can't be copied (tried again every 30 minutes); first: " + Name(4000) +
                          " can't be copied: open " + Copy("recordings/cam/" + Name(4000)).string() +
                          ".copying: read-only file system";
  EXPECT_EQ(d_.recCopyView().Error, two);
  // Two tries show that the single message below is not due to the files resting in their pause.
  EXPECT_EQ(Tries(Name(4000)), 2);
  const auto told = Events("second copy");
  EXPECT_EQ(std::count(told.begin(), told.end(), "second copy of the recordings: " + two), 1);
}

TEST_F(RecCopyLoopTest, AnUnreachableOrFullFolderIsToldOnceUntilItWorksAgain) {
  Rec(1000, 200s, 4096);
  const std::string folder = (dir_ / "copy").string();
  CopyTo(folder);
  // Removed after the setting was stored, like a disk unplugged later; the route would have
  // refused a missing folder.
  fs::remove_all(folder);
  StartLoops();
  Pass();
  Pass();
  const std::string away = "the folder " + folder + " can't be reached (is the disk or the NAS connected?)";
  EXPECT_EQ(d_.recCopyView().Error, away);
  EXPECT_EQ(Events("second copy"), std::vector<std::string>{"second copy of the recordings: " + away});
  // The passes must not make the folder themselves, or they would fill whatever disk lies under
  // the missing one.
  EXPECT_FALSE(fs::exists(folder));

  // Back, but too full for the file: nothing is written.
  fs::create_directories(folder);
  // 2048 bytes free against a recording of 4096.
  SetFree(2048);
  Pass();
  const std::string full = "the folder " + folder + " is full (2 KB free)";
  EXPECT_EQ(d_.recCopyView().Error, full);
  EXPECT_EQ(d_.recCopyView().FreeDest, 2048u);
  EXPECT_TRUE(fs::is_empty(folder));
  Pass();
  // The missing folder and the full one are two problems, told once each. The change from one to
  // the other is not announced as working again.
  EXPECT_EQ(Events("second copy").size(), 2u);

  // 1 MiB is enough for the file, and the refusal left no pause on it, so the next pass copies it.
  SetFree(1 << 20);
  Pass();
  EXPECT_EQ(d_.recCopyView().Error, "");
  EXPECT_TRUE(fs::exists(Copy("recordings/cam/" + Name(1000))));
  EXPECT_EQ(Events("second copy").back(), "second copy of the recordings works again");
  EXPECT_EQ(Events("second copy").size(), 3u);
}

TEST_F(RecCopyLoopTest, RecordingsDoNotWaitForARecompressionThatCannotRun) {
  // The re-compression is on but its ffmpeg cannot be found: the files are
  // copied at once, none counts as waiting.
  SetRec([&](conf::Conf& c) {
    c.RecordCompress = true;
    c.RecordCompressMbps = 0.5;
    // The configured path names no file, so recCopyJobs finds no ffmpeg and never asks whether a
    // recording should wait.
    c.NDIFFmpegPath = (dir_ / "no-ffmpeg").string();
  });
  Rec(1000, 200s, 100000);
  CopyTo((dir_ / "copy").string());
  StartLoops();
  Pass();
  EXPECT_TRUE(fs::exists(Copy("recordings/cam/" + Name(1000))));
  // The file went straight to the copy list, so the waiting count stays at 0.
  EXPECT_EQ(d_.recCopyView().Waiting, 0);
}

}  // namespace
}  // namespace velm::dashboard
