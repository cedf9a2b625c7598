/*
 * Checks how recorded files and spans are grouped into takes, how the recordings routes of a
 * running dashboard answer, and how the picture cache keeps its bound. The table tests call the
 * grouping code and the JSON writers directly, with times counted from one fixed instant, T0. The
 * route tests start a server on a loopback port, write recordings into a temporary folder through
 * the fixture's helpers and compare the HTTP replies. The picture cache behind the thumb route
 * outlives a single dashboard, so the test that looks into it clears it before and after.
 */
#include "internal/dashboard/recordings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/test_util.hpp"
#include "internal/dashboard/thumbs.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/segment.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// This is 09:00:00Z. Tests that write +01:00 times and tests that write Z times therefore mean the
// same instants, an hour apart on the face of it.
const TimePoint T0 = common::ParseRFC3339("2026-03-01T10:00:00+01:00")->Time;

// The offset of 3600 seconds is the +01:00 of T0, so times built here print with that zone in JSON
// and in file names.
recTime At(std::chrono::milliseconds d) { return recTime{T0 + d, 3600}; }

// Takes the end rather than the length, so the cases read as a timeline: Span(660s, 720s) starts
// at 660 s and holds a duration of 60 s.
playback::Span Span(std::chrono::milliseconds from, std::chrono::milliseconds to) {
  return playback::Span{At(from), to - from};
}

recordstore::Segment File(std::chrono::milliseconds from) {
  // No such file: the estimated end comes from the starts alone.
  return recordstore::Segment{"/nonexistent/velm-recordings-test.mp4", At(from)};
}

// One expected take. Start and end count from T0, recorded is in seconds without the gaps, and
// size is the sum over the files at 100 bytes apiece, the size the test gives them.
struct TakeWant {
  std::chrono::milliseconds start;
  std::chrono::milliseconds end;
  double recorded;
  int64_t breaks;
  size_t files;
  int64_t size;
  bool live;
};

// The spans are nullopt in the MPEG-TS cases, where the takes have to come from the file starts.
// An empty vector means something else: an fMP4 path whose spans were read and none were found.
// The cuts are the moments of a STOP.
struct TakeCase {
  const char* name;
  const char* format;
  std::optional<std::vector<playback::Span>> spans;
  std::vector<recordstore::Segment> files;
  bool recording;
  std::vector<std::chrono::milliseconds> cuts;
  std::chrono::milliseconds now;
  std::vector<TakeWant> want;  // newest first
};

TEST(Recordings, Takes) {
  // A file without a known end lasts until the next start, so MPEG-TS files at 0, 10 and 20 s give
  // a take of 20 s: the last one adds no length unless the path is recording, when it runs until
  // now. A STOP at 4 s shortens the file begun at 0 s to 4 s and leaves the file at 10 s as a take
  // of its own with length 0.
  const TakeCase cases[] = {
      {"10 min apart: one take, one break",
       "fmp4",
       std::vector{Span(0s, 60s), Span(660s, 720s)},
       {},
       false,
       {},
       1h,
       {{0s, 720s, 120, 1, 0, 0, false}}},
      {"30 min apart: two takes",
       "fmp4",
       std::vector{Span(0s, 60s), Span(1860s, 1920s)},
       {},
       false,
       {},
       1h,
       {{1860s, 1920s, 60, 0, 0, 0, false}, {0s, 60s, 60, 0, 0, 0, false}}},
      {"a STOP cut between pieces 1 s apart",
       "fmp4",
       std::vector{Span(0s, 60s), Span(61s, 120s)},
       {},
       false,
       {60500ms},
       1h,
       {{61s, 120s, 59, 0, 0, 0, false}, {0s, 60s, 60, 0, 0, 0, false}}},
      {"a gap of exactly 2 s is no break",
       "fmp4",
       std::vector{Span(0s, 60s), Span(62s, 70s)},
       {},
       false,
       {},
       1h,
       {{0s, 70s, 68, 0, 0, 0, false}}},
      {"a gap of 2.1 s is a break",
       "fmp4",
       std::vector{Span(0s, 60s), Span(62100ms, 70s)},
       {},
       false,
       {},
       1h,
       {{0s, 70s, 67.9, 1, 0, 0, false}}},
      {"a file 1 s before a span belongs to it",
       "fmp4",
       std::vector{Span(10s, 20s)},
       {File(9s)},
       false,
       {},
       1h,
       {{10s, 20s, 10, 0, 1, 100, false}}},
      {"a file 1.5 s before a span is a piece of its own",
       "fmp4",
       std::vector{Span(10s, 20s)},
       {File(8500ms)},
       false,
       {},
       1h,
       {{8500ms, 20s, 10, 0, 1, 100, false}}},
      {"MPEG-TS: file starts and estimated ends",
       "mpegts",
       std::nullopt,
       {File(0s), File(10s), File(20s)},
       false,
       {},
       1h,
       {{0s, 20s, 20, 0, 3, 300, false}}},
      {"a STOP cut ends a file's piece",
       "mpegts",
       std::nullopt,
       {File(0s), File(10s)},
       false,
       {4s},
       1h,
       {{10s, 10s, 0, 0, 1, 100, false}, {0s, 4s, 4, 0, 1, 100, false}}},
      {"recording: the newest take is live",
       "fmp4",
       std::vector{Span(0s, 60s), Span(100s, 200s)},
       {},
       true,
       {},
       210s,
       {{0s, 200s, 160, 1, 0, 0, true}}},
      {"recording, a STOP after the last piece began: not live",
       "fmp4",
       std::vector{Span(100s, 200s)},
       {},
       true,
       {205s},
       210s,
       {{100s, 200s, 100, 0, 0, 0, false}}},
      {"recording, ended 30 min ago: not live",
       "fmp4",
       std::vector{Span(0s, 60s)},
       {},
       true,
       {},
       1860s,
       {{0s, 60s, 60, 0, 0, 0, false}}},
      {"recording MPEG-TS: the last file runs until now",
       "mpegts",
       std::nullopt,
       {File(0s), File(10s)},
       true,
       {},
       15s,
       {{0s, 15s, 15, 0, 2, 200, true}}},
      {"nothing recorded", "fmp4", std::vector<playback::Span>{}, {}, true, {}, 15s, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Path pc;
    pc.RecordFormat = c.format;
    // An hour is far longer than the distance between the files in the table, so the segment
    // duration does not shorten the estimated ends here.
    pc.RecordSegmentDuration = conf::Duration(std::chrono::hours(1));
    std::vector<recTime> cuts;
    for (auto d : c.cuts) cuts.push_back(At(d));
    // One size per file, in the same order as the files; the two lists are matched by index.
    const std::vector<int64_t> sizes(c.files.size(), 100);
    const auto got = takesOf(pc, c.spans, c.files, sizes, c.recording, cuts, T0 + c.now);
    // Has to be fatal: the loop below indexes c.want with the positions of got, and a longer got
    // would read past its end.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto& g = got[i];
      const auto& w = c.want[i];
      EXPECT_EQ(g.Start.Time, T0 + w.start) << i;
      EXPECT_EQ(g.Start.Offset, 3600) << i;
      EXPECT_EQ(g.End.Time, T0 + w.end) << i;
      // Sums of seconds are compared with a tolerance because values such as 67.9 have no exact
      // binary form.
      EXPECT_NEAR(g.Recorded, w.recorded, 1e-9) << i;
      EXPECT_EQ(g.Breaks, w.breaks) << i;
      EXPECT_EQ(g.Files.size(), w.files) << i;
      EXPECT_EQ(g.Size, w.size) << i;
      EXPECT_EQ(g.Live, w.live) << i;
      EXPECT_TRUE(g.KeptBy.empty());
      EXPECT_TRUE(g.Title.empty());
    }
  }
}

// Compares the dumped text, not the parsed value, so the order of the members and the number
// format are fixed as well. An end 90.5 s after the start prints as 10:01:30.5, with no padding
// zeros in the fraction.
TEST(Recordings, TakeJSON) {
  recordingTake t;
  t.Start = At(0s);
  t.End = At(90500ms);
  t.Recorded = 90.5;
  t.Files = {At(0s)};
  EXPECT_EQ(t.MarshalJSON().dump(),
            R"({"start":"2026-03-01T10:00:00+01:00","end":"2026-03-01T10:01:30.5+01:00","recorded":90.5,)"
            R"("breaks":0,"size":0,"live":false,"kept":false,"keptBy":"","files":["2026-03-01T10:00:00+01:00"]})");
  // The text above has no title member, as the title was empty; it appears once one is set.
  t.Title = "Show";
  EXPECT_EQ(t.MarshalJSON()["title"], "Show");
  // A path with nothing recorded must give empty arrays and not null, so that a reader can loop
  // over them without a check.
  pathRecordings p;
  p.Name = "cam1";
  const auto j = p.MarshalJSON();
  EXPECT_TRUE(j["segments"].is_array() && j["segments"].empty());
  EXPECT_TRUE(j["takes"].is_array() && j["takes"].empty());
}

// Each test gets its own folder, configuration and server. The three paths play fixed parts: "cam"
// records MPEG-TS, "empty" has no recordings, and "fm" has the default format and is not being
// recorded.
class RecordingsRoutesTest : public testsupport::InTempDir {
 protected:
  RecordingsRoutesTest() : InTempDir("recordings") {}
  void SetUp() override {
    // The override replaces the base version, so it has to call it itself before dir_ is used.
    InTempDir::SetUp();
    conf_ = (dir_ / "velmlive.yml").string();
    // The pattern carries no extension. The configuration takes it as it stands, while the helpers
    // add .ts or .mp4 when they write a file.
    pattern_ = (dir_ / "rec" / "%path" / "%Y-%m-%d_%H-%M-%S-%f%z").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so Load
    // finds the whole file.
    std::ofstream(conf_)
        << "paths:\n  cam:\n    label: Cam\n    record: yes\n    recordFormat: mpegts\n    recordSegmentDuration: 10s\n"
           "    recordPath: "
        << pattern_ << "\n  empty:\n  fm:\n    recordPath: " << pattern_ << "\n";
    auto loaded = conf::Load(conf_, {}, nullptr);
    // Fatal, since the next line dereferences the result; a fatal failure in SetUp also keeps the
    // test body from running.
    ASSERT_TRUE(loaded) << ErrorOf(loaded);
    parent_.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    // An hour after T0, later than the files the tests write, so the time that has passed since a
    // recording is the same on every run.
    clock_.SetWall(T0 + 1h);
    d_.Runtime = &rt_;
    // Port 0 lets the system choose a free port; Post and Get ask ListenAddress for the real one.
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
  // A recorded file of "cam" starting at T0 + `from` holding `size` bytes.
  std::string Record(std::chrono::milliseconds from, size_t size) {
    recordstore::Path p{At(from), "cam"};
    const std::string file = p.Encode(pattern_ + ".ts");
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::string data(size, 'x');
    // The bytes run through the alphabet and start again after z, so a byte range can be told from
    // its content: offsets 2 to 5 are "cdef".
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file) << data;
    return file;
  }
  // One second of video of one recording run, of "fm", from T0 + `from`.
  void RecordSecond(int n) {
    namespace pt = playback::testing;
    // Offset 0 is UTC, which is why the replies about "fm" print times with Z.
    recordstore::Path p{recTime{T0 + std::chrono::seconds(n), 0}, "fm"};
    pt::SegmentSpec s;
    // The three values make the files one run: the same stream ID, a number that rises by one, and
    // decode times that continue. Second 2 has number 2 and begins at 2,000,000,000 ns, just where
    // second 1 ends, so seconds 0 to 2 can join into one span of 3 s.
    s.streamID = std::array<uint8_t, 16>{0xA};
    s.number = static_cast<uint64_t>(n);
    s.dtsNs = int64_t{n} * 1'000'000'000;
    s.durationMs = 1000;
    s.parts = {{pt::Samples(1, 0, 30, 3000, 10)}};
    pt::WriteFile(p.Encode(pattern_ + ".mp4"), pt::BuildSegment(s));
  }
  // Requests that change something carry the X-Requested-With header with the dashboard's own
  // word; Get sends no such header.
  testing::Reply Post(const std::string& target, const std::string& body) {
    return testing::Fetch(d_.ListenAddress(), "POST", target, {"X-Requested-With: " + std::string(RequestOriginWord())},
                          body);
  }
  testing::Reply Get(const std::string& target) { return testing::Fetch(d_.ListenAddress(), "GET", target, {}, ""); }

  // The order matters at the end of a test: members are destroyed in reverse, so d_, declared
  // last, goes first, while the objects it points to still exist.
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testing::FakeParent parent_;
  testing::FakePathManager paths_;
  common::ManualClock clock_;
  std::string conf_, pattern_;
  Dashboard d_;
};

// Follows three files and one STOP through the list route. Sizes 10, 20 and 30 add up to 60, and
// the STOP at 15 s splits them into a take of 10 + 20 bytes and a take of 30 bytes.
TEST_F(RecordingsRoutesTest, ListsFilesAndTakes) {
  Record(0s, 10);
  Record(10s, 20);
  Record(20s, 30);
  d_.addRecCut("cam", At(15s));
  const auto r = Get("/api/recordings");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = r.JSON()["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["name"], "fm");
  const auto& cam = items[0];
  EXPECT_EQ(cam["name"], "cam");
  EXPECT_EQ(cam["label"], "Cam");
  EXPECT_EQ(cam["record"], true);
  EXPECT_EQ(cam["deleteAfter"], "0s");
  EXPECT_EQ(cam["segmentDuration"], "10s");
  EXPECT_EQ(cam["format"], "mpegts");
  EXPECT_EQ(cam["totalSize"], 60);
  ASSERT_EQ(cam["segments"].size(), 3u);
  // Segments come newest first. The newest has no following start to measure against and reports
  // duration 0, while the oldest gets 10 from the file that starts 10 s later.
  EXPECT_EQ(cam["segments"][0],
            nlohmann::json::parse(R"({"start":"2026-03-01T10:00:20+01:00","duration":0,"size":30})"));
  EXPECT_EQ(cam["segments"][2],
            nlohmann::json::parse(R"({"start":"2026-03-01T10:00:00+01:00","duration":10,"size":10})"));
  // The STOP at 15 s ends the first take inside the second file.
  ASSERT_EQ(cam["takes"].size(), 2u);
  EXPECT_EQ(cam["takes"][0]["start"], "2026-03-01T10:00:20+01:00");
  // The take's end is an estimate: the path is recording, the last file began at 20 s, and one
  // segment duration of 10 s more gives 30 s, although the clock stands at one hour.
  EXPECT_EQ(cam["takes"][0]["end"], "2026-03-01T10:00:30+01:00");
  EXPECT_EQ(cam["takes"][0]["size"], 30);
  EXPECT_EQ(cam["takes"][1]["end"], "2026-03-01T10:00:15+01:00");
  EXPECT_EQ(cam["takes"][1]["files"].size(), 2u);
  EXPECT_EQ(cam["takes"][1]["size"], 30);
  // 10 s of the first file and 5 s of the second, up to the STOP. The second file still counts
  // with its full size.
  EXPECT_EQ(cam["takes"][1]["recorded"], 15.0);
  // No folder: listed, empty.
  EXPECT_EQ(items[1]["name"], "empty");
  EXPECT_TRUE(items[1]["segments"].is_array() && items[1]["segments"].empty());
  EXPECT_TRUE(items[1]["takes"].is_array() && items[1]["takes"].empty());
  EXPECT_EQ(items[1]["totalSize"], 0);
}

// A bare + in a query is read as a space, so the zone +01:00 must be escaped to reach the route
// intact.
std::string Q(std::string_view text) { return common::QueryEscape(text); }

TEST_F(RecordingsRoutesTest, OneFileByPathAndStart) {
  Record(0s, 10);
  Record(10s, 100);
  Record(20s, 30);
  // The range asks for bytes 2 to 5, both included, hence a 206 with four bytes. The file name is
  // built from the path and the local time of the start, with the extension of the file on disk.
  auto r = testing::Fetch(d_.ListenAddress(), "GET",
                          "/api/recordings/file?path=cam&download=1&start=" + Q("2026-03-01T10:00:10+01:00"),
                          {"Range: bytes=2-5"});
  EXPECT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.body, "cdef");
  EXPECT_EQ(r.Header("content-disposition"), R"(attachment; filename="cam_2026-03-01_10-00-10.ts")");
  EXPECT_EQ(r.Header("content-type"), "video/mp2t");
  // The same instant in another zone; no download name.
  r = Get("/api/recordings/file?path=cam&start=" + Q("2026-03-01T09:00:10Z"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.Header("content-disposition"), "");
  r = Get("/api/recordings/file?path=cam&start=" + Q("2026-03-01T10:00:10+01:00"));
  // The header argument reads last-modified from the previous reply before r is assigned the new
  // one.
  r = testing::Fetch(d_.ListenAddress(), "GET", "/api/recordings/file?path=cam&start=" + Q("2026-03-01T09:00:10Z"),
                     {"If-Modified-Since: " + r.Header("last-modified")});
  EXPECT_EQ(r.status, 304);

  // The start names a file exactly: one nanosecond off is a valid time but finds nothing, so it is
  // 404. A text that is not RFC 3339, with a space for the T or without a time of day, is 400.
  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {"path=cam&start=" + Q("2026-03-01T10:00:10.000000001+01:00"), {404, "recording not found"}},
      {"path=cam&start=" + Q("2026-03-01 10:00:10+01:00"), {400, "invalid start"}},
      {"path=cam&start=2026-03-01", {400, "invalid start"}},
      {"path=nope&start=" + Q("2026-03-01T10:00:10+01:00"), {404, "path 'nope' not found"}},
      {"path=empty&start=" + Q("2026-03-01T10:00:10+01:00"), {404, "recording not found"}},
  };
  for (const auto& [q, want] : refused) {
    r = Get("/api/recordings/file?" + q);
    EXPECT_EQ(r.status, want.first) << q;
    EXPECT_EQ(r.JSON()["error"], want.second) << q;
  }
}

// Three joined seconds of "fm" are the material. With check=1 the route only says whether the clip
// could be made; without it the MP4 itself is the body, and inline=1 leaves out the header that
// makes a browser save it.
TEST_F(RecordingsRoutesTest, ClipOnTheFly) {
  for (int i = 0; i < 3; ++i) RecordSecond(i);
  const auto span = [](std::string_view from, std::string_view to) { return "&start=" + Q(from) + "&end=" + Q(to); };
  auto r = Get("/api/recordings/clip?path=fm&check=1" + span("2026-03-01T09:00:00Z", "2026-03-01T09:00:03Z"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  r = Get("/api/recordings/clip?path=fm" + span("2026-03-01T09:00:00Z", "2026-03-01T09:00:02Z"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "video/mp4");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_NE(r.Header("content-disposition").find("fm_2026-03-01_"), std::string::npos)
      << r.Header("content-disposition");
  ASSERT_GT(r.body.size(), 8u);
  // An MP4 file starts with a box: four bytes of length, then the type, which is ftyp for the
  // first one.
  EXPECT_EQ(r.body.substr(4, 4), "ftyp");
  r = Get("/api/recordings/clip?path=fm&inline=1" + span("2026-03-01T09:00:00Z", "2026-03-01T09:00:02Z"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-disposition"), "");
  // Exactly 12 hours is allowed.
  EXPECT_EQ(Get("/api/recordings/clip?path=fm&check=1" + span("2026-03-01T09:00:00Z", "2026-03-01T21:00:00Z")).status,
            200);

  // The length limit includes its bound: 09:00:00 to 21:00:00 passed above, and one second more is
  // refused. An end equal to the start is refused too, so a clip has a positive length.
  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {"path=fm&check=1" + span("2026-03-01T08:00:00Z", "2026-03-01T08:00:03Z"),
       {404, "nothing was recorded between these times"}},
      {"path=fm" + span("2026-03-01T10:00:00Z", "2026-03-01T10:00:03Z"),
       {404, "nothing was recorded between these times"}},
      {"path=fm" + span("2026-03-01T09:00:00Z", "2026-03-01T21:00:01Z"), {400, "a clip can be 12h0m0s long at most"}},
      {"path=fm" + span("2026-03-01T09:00:02Z", "2026-03-01T09:00:02Z"), {400, "the end must be after the start"}},
      {"path=fm&start=x&end=" + Q("2026-03-01T09:00:02Z"), {400, "invalid start or end"}},
      {"path=cam" + span("2026-03-01T09:00:00Z", "2026-03-01T09:00:02Z"),
       {400, "clips can be made only from recordings in fMP4 format"}},
      {"path=nope" + span("2026-03-01T09:00:00Z", "2026-03-01T09:00:02Z"), {404, "path 'nope' not found"}},
  };
  for (const auto& [q, want] : refused) {
    r = Get("/api/recordings/clip?" + q);
    EXPECT_EQ(r.status, want.first) << q;
    EXPECT_EQ(r.JSON()["error"], want.second) << q;
  }
}

// First in, first out: reading does not renew an entry; a path's pictures
// can be forgotten.
TEST(Thumbs, CacheBounds) {
  thumbCache c;
  // Fills the cache exactly to its bound, with T0 as the oldest entry.
  for (size_t i = 0; i < kMaxThumbs; ++i) c.put(thumbKey("cam", T0 + std::chrono::seconds(i)), "j");
  // The key holds whole Unix seconds: 1.5 s after T0 is cut down to 1 s, so moments within one
  // second share a picture.
  EXPECT_EQ(thumbKey("cam", T0 + 1500ms), "cam|1772355601");
  ASSERT_TRUE(c.get(thumbKey("cam", T0)));
  c.put(thumbKey("cam", T0 + 1s), "other");  // there already: ignored
  EXPECT_EQ(*c.get(thumbKey("cam", T0 + 1s)), "j");
  // One entry over the bound pushes out the entry for T0, even though it was read just before; the
  // one for T0 + 1s stays.
  c.put(thumbKey("cam2", T0), "k");
  EXPECT_EQ(c.size(), kMaxThumbs);
  EXPECT_FALSE(c.get(thumbKey("cam", T0)));
  EXPECT_TRUE(c.get(thumbKey("cam", T0 + 1s)));
  // Forgetting "cam" must leave "cam2" alone, so the path is compared as a whole name and not as a
  // prefix.
  c.forget("cam");
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.get(thumbKey("cam2", T0)));
  c.clear();
  EXPECT_EQ(c.size(), 0u);
}

TEST(Thumbs, CacheUnderConcurrentMakersAndCleanups) {
  // Makers put and read, the re-compression forgets a path and the cleanup
  // empties the cache, all at once; the bound holds throughout, and the
  // order list stays in step with the map (600 new pictures then push out
  // every older one).
  thumbCache c;
  std::atomic<bool> over{false};
  std::atomic<size_t> largest{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    // The thread number is copied, as the loop changes it while the threads run. Two threads share
    // each path, but i * 4 + w never repeats between them, so the puts are of new pictures and not
    // ignored duplicates.
    threads.emplace_back([&c, w] {
      const std::string path = "cam" + std::to_string(w % 2);
      for (int i = 0; i < 2000; ++i) {
        const auto key = thumbKey(path, T0 + std::chrono::seconds(i * 4 + w));
        c.put(key, "j");
        (void)c.get(key);
        if (i % 250 == 0) c.forget(path);
        if (w == 0 && i % 700 == 0) c.clear();
      }
    });
  }
  std::thread watcher([&] {
    while (!over.load()) {
      size_t n = c.size();
      size_t seen = largest.load();
      // A failed exchange loads the current maximum into seen, so the loop ends once n is no
      // longer larger.
      while (n > seen && !largest.compare_exchange_weak(seen, n)) {
      }
    }
  });
  // The makers are joined before the watcher is told to stop, so it samples during the whole run;
  // it is joined in turn before largest is read.
  for (auto& t : threads) t.join();
  over = true;
  watcher.join();
  EXPECT_LE(largest.load(), kMaxThumbs);
  for (size_t i = 0; i < kMaxThumbs; ++i) c.put(thumbKey("fresh", T0 + std::chrono::seconds(i)), "f");
  EXPECT_EQ(c.size(), kMaxThumbs);
  // A stale key left in the order list would make the cache drop the wrong entry, and one of the
  // fresh pictures would be absent here.
  for (size_t i = 0; i < kMaxThumbs; ++i) ASSERT_TRUE(c.get(thumbKey("fresh", T0 + std::chrono::seconds(i)))) << i;
}

TEST_F(RecordingsRoutesTest, SpansAndThumbRefusals) {
  for (int i = 0; i < 3; ++i) RecordSecond(i);
  auto r = Get("/api/recordings/spans?path=fm");
  ASSERT_EQ(r.status, 200) << r.body;
  // The three one-second files come back as a single span of 3 s. The reply is compared as a
  // parsed value, so spacing and member order do not matter.
  EXPECT_EQ(r.JSON(),
            nlohmann::json::parse(R"({"spans":[{"start":"2026-03-01T09:00:00Z","duration":3}],"record":false})"));
  r = Get("/api/recordings/spans?path=empty");
  EXPECT_EQ(r.body, R"({"spans":[],"record":false})");
  EXPECT_EQ(Get("/api/recordings/spans?path=cam").status, 200);
  EXPECT_EQ(Get("/api/recordings/spans?path=nope").JSON()["error"], "path 'nope' not found");

  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {"path=fm&t=2026-03-01", {400, "invalid time"}},
      {"path=fm&t=" + Q("2026-03-01 09:00:00Z"), {400, "invalid time"}},
      {"path=nope&t=" + Q("2026-03-01T09:00:00Z"), {404, "path 'nope' not found"}},
      {"path=cam&t=" + Q("2026-03-01T09:00:00Z"), {400, "frames can be read only from recordings in fMP4 format"}},
      {"path=fm&t=" + Q("2026-03-01T08:00:00Z"), {404, "nothing recorded at this time"}},
      {"path=fm&t=" + Q("2026-03-01T08:00:00Z"), {404, "nothing recorded at this time"}},  // not cached
  };
  for (const auto& [q, want] : refused) {
    r = Get("/api/recordings/thumb?" + q);
    EXPECT_EQ(r.status, want.first) << q;
    EXPECT_EQ(r.JSON()["error"], want.second) << q;
  }
}

// A real recording: ffmpeg's fragmented MP4 of a test picture, 320x240.
TEST_F(RecordingsRoutesTest, ThumbOfARealRecording) {
  recordstore::Path p{recTime{T0, 0}, "fm"};
  const std::string file = p.Encode(pattern_ + ".mp4");
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // A key frame comes at the latest every 25 frames, one second at this rate, and each fragment
  // starts at one, so a frame at 1.5 s can be decoded from the middle of the file. The test needs
  // ffmpeg and ffprobe on the PATH.
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 3 -c:v libx264 -g 25 "
      "-pix_fmt yuv420p -movflags +frag_keyframe+empty_moov+default_base_moof -f mp4 '" +
      file + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The cache is shared by the process, and a picture left under the same key would be served
  // instead of a newly made one.
  thumbs.clear();
  auto r = Get("/api/recordings/thumb?path=fm&t=" + Q("2026-03-01T09:00:01.5Z"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.Header("cache-control"), "private, max-age=3600");
  ASSERT_GT(r.body.size(), 4u);
  // A JPEG file starts with the bytes FF D8.
  EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0xff);
  EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0xd8);
  // The request was for 1.5 s; the key is cut to the whole second, so the picture is stored under
  // T0 + 1s.
  EXPECT_TRUE(thumbs.get(thumbKey("fm", T0 + 1s)));
  thumbs.clear();
  // 144 lines high, the width to the aspect.
  const std::string jpeg = (dir_ / "thumb.jpg").string();
  std::ofstream(jpeg, std::ios::binary) << r.body;
  // std::system returns just the exit status, so the output goes through a file.
  const std::string probe =
      "ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpeg + "' > '" + jpeg + ".txt'";
  ASSERT_EQ(std::system(probe.c_str()), 0);
  std::ifstream in(jpeg + ".txt");
  std::string size;
  std::getline(in, size);
  // 320x240 scaled to 144 lines gives 144 * 320 / 240 = 192 columns.
  EXPECT_EQ(size, "192,144");
}

// "cam" is set to record, so its newest file, the one at 10 s, counts as still being written and
// is refused; the older one can go.
TEST_F(RecordingsRoutesTest, DeleteRefusesTheLiveFile) {
  Record(0s, 10);
  const std::string file = Record(10s, 10);
  auto r = Post("/api/recordings/delete", R"({"path":"cam","start":"2026-03-01T10:00:10+01:00"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "this file is being recorded: stop the recording first");
  EXPECT_TRUE(std::filesystem::exists(file));
  r = Post("/api/recordings/delete", R"({"path":"cam","start":"2026-03-01T09:00:00Z"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // The distance from the folder's first entry to the end iterator is the number of entries: one
  // file is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(file).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  const auto events = d_.Events().Since(0);
  // Just one event for two requests: the refused one leaves no trace here.
  ASSERT_EQ(events.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(events[0].Message.rfind("recording of \"cam\" from 2026-03-01 ", 0), 0u) << events[0].Message;
  // Gone now; bodies that do not decode.
  EXPECT_EQ(Post("/api/recordings/delete", R"({"path":"cam","start":"2026-03-01T09:00:00Z"})").status, 404);
  EXPECT_EQ(Post("/api/recordings/delete", R"({"path":"cam","start":"soon"})").JSON()["error"], "invalid start");
  EXPECT_EQ(Post("/api/recordings/delete", R"({"path":1})").status, 400);
  EXPECT_EQ(Post("/api/recordings/delete", "[").status, 400);
}

}  // namespace
}  // namespace velm::dashboard
