/*
 * Checks the session routes from the pure listing up to the finished ZIP archive. The listing
 * tests pass hand-built spans, clips and markers to listServicesOf, and the route tests send
 * requests to a dashboard on a settable clock, then read its stored state. The archive tests write
 * small recordings under the configured path pattern and let Python's zipfile judge the result.
 * Others call writeServiceZip directly with a sink of limited room, which separates a receiver
 * that left from a file that failed. Most times are offsets from one fixed instant, so expected
 * names and JSON can be literals.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/format.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "internal/dashboard/rec_services.hpp"
#include "internal/dashboard/rec_services_zip.hpp"
#include "internal/playback/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "tests/support/shell.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::CommandOutput;

// A whole second in UTC, so that recording names and RFC 3339 texts below can be written out as
// constants.
const recTimePoint T = common::ParseRFC3339("2026-03-01T10:00:00Z")->Time;

// Leaves Started, Stopped and Kept at their defaults; a test that needs them sets them itself.
recService service(std::string id, std::string name, recTimePoint start, recTimePoint end) {
  recService s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Start = recTime{start, 0};
  s.End = recTime{end, 0};
  return s;
}

// Offsets count from T and may be negative: span(-20min, 30min) runs from 09:40 to 10:30.
recRange span(std::chrono::milliseconds from, std::chrono::milliseconds to) {
  return recRange{recTime{T + from, 0}, recTime{T + to, 0}};
}

// Clips belong to path "b" and are named after their id. The duration is in seconds, so
// clip("mid", 60s, 70s) has 10.0.
clipMeta clip(std::string id, std::chrono::seconds from, std::chrono::seconds to) {
  clipMeta c;
  c.ID = std::move(id);
  c.Name = "clip " + c.ID;
  c.Path = "b";
  c.Label = "B";
  c.Start = recTime{T + from, 0};
  c.End = recTime{T + to, 0};
  c.Duration = double((to - from).count());
  return c;
}

// python3 zipfile's view of an archive: "name|size|date time" per entry
// and the result of testzip(), or the error that stopped it.
std::string zipView(const fs::path& zip) {
  // The path stands in single quotes for the shell, so it must not contain one. testzip() reads
  // each entry and compares its checksum; "test None" therefore means that no entry was damaged,
  // while a missing central directory shows up as an error line.
  return CommandOutput(
      "python3 -c 'import sys, zipfile\n"
      "try:\n"
      "  z = zipfile.ZipFile(sys.argv[1])\n"
      "  for i in z.infolist(): print(\"%s|%d|%04d-%02d-%02d %02d:%02d:%02d\" % ((i.filename, i.file_size) + "
      "i.date_time))\n"
      "  print(\"test\", z.testzip())\n"
      "except Exception as e: print(\"error\", type(e).__name__)' '" +
      zip.string() + "' 2>&1");
}

// The body of a chunked answer; none when its last chunk is missing (the
// transfer did not end).
std::optional<std::string> unchunk(std::string_view raw) {
  // Takes one chunk off the front per round. "5\r\nhello\r\n0\r\n\r\n" gives "hello", and the same
  // text without its last five bytes gives none.
  std::string out;
  while (true) {
    const size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // Chunk sizes are hexadecimal: "1f4" announces 500 bytes.
    const size_t n = std::stoul(std::string(raw.substr(0, eol)), nullptr, 16);
    // The last chunk has size 0 and must be followed by exactly one empty line. Bytes after it
    // count as an unfinished answer too.
    if (n == 0) return raw.substr(eol) == "\r\n\r\n" ? std::optional(out) : std::nullopt;
    // The chunk needs its size line, its data and the line end after the data. For
    // "5\r\nhello\r\n" that is 1 + 2 + 5 + 2 = 10 bytes.
    if (raw.size() < eol + 2 + n + 2) return std::nullopt;
    out.append(raw.substr(eol + 2, n));
    raw.remove_prefix(eol + 2 + n + 2);
  }
}

// ZIP entries store local time in steps of two seconds, so the zone is the machine's and an odd
// second is rounded down: 11 becomes 10.
std::string localDOS(recTimePoint t) {
  const auto f = common::LocalTime::In(t).Fields();
  return common::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second / 2 * 2);
}

// Which paths are sources of a session, with what, and which clips fall in
// it.
TEST(ServiceListing, SourcesClipsAndChapters) {
  recMeta m;
  recService s;
  s.ID = "000000000001";
  s.Name = "Show";
  s.Start = recTime{T, 0};
  s.End = recTime{T + 1h, 0};
  s.Started = {"b"};
  m.Services.push_back(s);
  // Its End is left unset, which makes it the open session. It starts at T + 2h, after the spans
  // below have ended, so it has no sources.
  recService open;
  open.ID = "000000000002";
  open.Name = "Later";
  open.Start = recTime{T + 2h, 0};
  m.Services.push_back(open);
  // B comes 3 s after A, too close for a chapter of its own, so the chapter lists expected below
  // go from A straight to C.
  m.Markers = {{"m1", recTime{T + 5s, 0}, "A"}, {"m2", recTime{T + 8s, 0}, "B"}, {"m3", recTime{T + 95s, 0}, "C"}};
  // b, c and d began before the session. b counts because it is in Started; d is not, but began
  // only 10 minutes early and still counts; c began 20 minutes early and does not. The limit for a
  // path not in Started thus lies between those two.
  const std::vector<servicePath> paths{
      {"a", "A", "fmp4", {span(10s, 10900ms)}},     // 0.9 s: not a source
      {"b", "B", "fmp4", {span(-20min, 30min)}},    // long before, but started in it
      {"c", "C", "fmp4", {span(-20min, 40min)}},    // long before and not started
      {"d", "D", "mpegts", {span(-10min, 30min)}},  // as long as b, later in name order
      {"e", "E", "fmp4", {span(5min, 5min + 1s)}},  // exactly 1 s
  };
  // "late" begins exactly at the session's end and "early" ends exactly at its start. Merely
  // touching the session is not enough, so only "mid" is listed.
  const std::vector<clipMeta> clips{clip("late", 3600s, 3700s), clip("mid", 60s, 70s), clip("early", -60s, 0s)};

  const auto list = listServicesOf(paths, clips, m, T + 3h);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Service.ID, "000000000002");  // newest first
  EXPECT_TRUE(list[0].Live);
  EXPECT_TRUE(list[0].Sources.empty());
  EXPECT_EQ(list[0].Chapters, "");
  EXPECT_EQ(list[0].LiveChapters, "");

  const serviceInfo& i = list[1];
  EXPECT_FALSE(i.Live);
  ASSERT_EQ(i.Sources.size(), 3u);
  EXPECT_EQ(i.Sources[0].Path, "b");
  // The recording began at 09:40 but is cut to the session, so it counts 1800 s and not 3000.
  EXPECT_EQ(i.Sources[0].Start.Time, T);
  EXPECT_EQ(i.Sources[0].End.Time, T + 30min);
  EXPECT_DOUBLE_EQ(i.Sources[0].Recorded, 1800);
  EXPECT_EQ(i.Sources[0].Chapters, "0:00 A\n1:35 C");
  EXPECT_EQ(i.Sources[1].Path, "d");
  EXPECT_EQ(i.Sources[1].Format, "mpegts");
  EXPECT_EQ(i.Sources[2].Path, "e");
  EXPECT_DOUBLE_EQ(i.Sources[2].Recorded, 1);
  EXPECT_EQ(i.Sources[2].Chapters, "0:00 A");  // every marker lies before its start
  EXPECT_EQ(i.Chapters, "0:00 A\n1:35 C");     // b's: as long as d, first by name
  EXPECT_EQ(i.LiveChapters, "0:00 A\n1:35 C");
  ASSERT_EQ(i.Clips.size(), 1u);
  EXPECT_EQ(i.Clips[0].ID, "mid");

  const auto j = i.MarshalJSON();
  // rfind with position 0 can only match at the beginning, which makes this a prefix test. It
  // fixes the order of the keys and lets the rest of the object vary.
  EXPECT_EQ(j.dump().rfind(R"({"id":"000000000001","name":"Show","start":"2026-03-01T10:00:00Z",)"
                           R"("end":"2026-03-01T11:00:00Z","started":["b"],"live":false,"sources":[{"path":"b")",
                           0),
            0u)
      << j.dump();
  EXPECT_EQ(j["clips"][0].dump(),
            R"({"id":"mid","name":"clip mid","path":"b","label":"B","start":"2026-03-01T10:01:00Z","duration":10.0})");
  // An open session must still send arrays for its empty lists, and its unset end goes out as the
  // zero time of year 1, not as null.
  const auto o = list[0].MarshalJSON();
  EXPECT_TRUE(o["sources"].is_array() && o["sources"].empty());
  EXPECT_TRUE(o["clips"].is_array() && o["clips"].empty());
  EXPECT_EQ(o["end"], "0001-01-01T00:00:00Z");
}

TEST(ServiceListing, Names) {
  EXPECT_EQ(*cleanServiceName("  Morning \t  show \n"), "Morning show");
  EXPECT_EQ(*cleanServiceName("   "), "");
  std::string name;
  // Each of these characters takes two bytes in UTF-8. 120 of them pass at 240 bytes and one more
  // letter fails, so the limit counts characters, not bytes.
  for (int i = 0; i < 120; ++i) name += "\u00e9";
  EXPECT_TRUE(cleanServiceName(name));
  EXPECT_EQ(common::testing::ErrorOf(cleanServiceName(name + "x")), "the name is too long");
}

// Requests go through the HTTP route, while Services() reads the dashboard's stored state
// directly, so a test does not rely on the listing to check an action.
class ServiceRoutesTest : public testing::RecRoutesTest {
 protected:
  ServiceRoutesTest() : RecRoutesTest("services") {}
  testing::Reply Action(const std::string& body) { return Call("POST", "/api/services", body); }
  std::vector<recService> Services() { return d_.recMetaViewOK().first.Services; }
};

TEST_F(ServiceRoutesTest, ActionsAndTheirRefusals) {
  Start("paths:\n  cam:\n  side:\n");
  // One character above the limit of 120.
  std::string tooLong;
  for (int i = 0; i < 121; ++i) tooLong += "\u00e9";
  // No session exists yet. The "end" without an id is decoded all the same and fails only at the
  // lookup.
  struct {
    std::string body;
    std::string error;
  } refused[] = {
      {R"({"action":"start","name":")" + tooLong + R"("})", "the name is too long"},
      {R"({"action":"keep","id":"nope","kept":true})", "service not found"},
      {R"({"action":"end"})", "service not found"},
  };
  for (const auto& c : refused) {
    const auto r = Action(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.body;
  }
  // Valid JSON that is not an object is refused as well, and none of the refused requests may have
  // left a session behind.
  EXPECT_EQ(Action("[1]").status, 400);
  EXPECT_TRUE(Services().empty());

  // A name of blanks only gives the default name.
  const auto t0 = clock_.WallNow();
  ASSERT_EQ(Action(R"({"action":"start","name":"   "})").status, 200);
  auto list = Services();
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0].ID;
  // Six random bytes written in hexadecimal give 12 characters.
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(list[0].Name, newServiceName(t0));
  EXPECT_TRUE(list[0].Started.empty());

  // These are refused while the session is open. The unknown action has to carry a valid id,
  // otherwise the lookup would answer first with "service not found".
  struct {
    std::string body;
    std::string error;
  } open[] = {
      {R"({"action":"start","name":"Two"})", "a session is already going on: end it first"},
      {R"({"action":"bogus","id":")" + id + R"("})", "invalid action"},
      {R"({"action":"rename","id":")" + id + R"(","name":" "})", "the session needs a name"},
      {R"({"action":"delete","id":")" + id + R"("})", "the session is going on: end it first"},
  };
  for (const auto& c : open) {
    const auto r = Action(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.body;
  }
  // Stays open across idle checks though nothing records in it.
  clock_.Advance(1h);
  // Every action request runs the idle check before its own change, so the session passes that
  // check in the rename, the keep and the end.
  ASSERT_EQ(Action(R"({"action":"rename","id":")" + id + R"(","name":"  Morning   show "})").status, 200);
  ASSERT_EQ(Action(R"({"action":"keep","id":")" + id + R"(","kept":true})").status, 200);
  ASSERT_EQ(Action(R"({"action":"end","id":")" + id + R"("})").status, 200);
  clock_.Advance(1min);
  ASSERT_EQ(Action(R"({"action":"end","id":")" + id + R"("})").status, 200);  // already ended: nothing changes
  list = Services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "Morning show");
  EXPECT_TRUE(list[0].Kept);
  // The second "end" came a minute later; the end still reads t0 + 1h, so the first one was kept.
  EXPECT_EQ(list[0].End.Time, t0 + 1h);

  // Deleting a kept session keeps its time for every configured path.
  ASSERT_EQ(Action(R"({"action":"delete","id":")" + id + R"("})").status, 200);
  const auto meta = d_.recMetaViewOK().first;
  EXPECT_TRUE(meta.Services.empty());
  // Neither path recorded anything, yet both get the range, because deletion goes by the
  // configured paths and not by Started.
  for (const char* p : {"cam", "side"}) {
    ASSERT_EQ(meta.Kept.count(p), 1u) << p;
    ASSERT_EQ(meta.Kept.at(p).size(), 1u);
    EXPECT_EQ(meta.Kept.at(p)[0].Start.Time, t0);
    EXPECT_EQ(meta.Kept.at(p)[0].End.Time, t0 + 1h);
  }
}

TEST_F(ServiceRoutesTest, EndWithStopStopsTheStartedPaths) {
  Start("paths:\n  cam:\n  side:\n");
  // The session is opened here by recording, not by the "start" action, so its Started list is
  // filled. side is started and stopped again, which leaves it in that list without being busy.
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"cam","action":"start"})").status, 200);
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"side","action":"start"})").status, 200);
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"side","action":"stop"})").status, 200);
  auto list = Services();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(Running("cam").Record);
  // The recorder panel shows the open session.
  EXPECT_EQ(Call("GET", "/api/recorder").JSON()["service"]["id"], list[0].ID);
  const auto r = Action(R"({"action":"end","id":")" + list[0].ID + R"(","stop":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_FALSE(Running("cam").Record);
  EXPECT_FALSE(Running("side").Record);
  list = Services();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(isZeroTime(list[0].End));
  // The stop that ends cam is passed on as not the operator's own, so cam must not appear here.
  EXPECT_TRUE(list[0].Stopped.empty());
  EXPECT_TRUE(Call("GET", "/api/recorder").JSON()["service"].is_null());
}

TEST_F(ServiceRoutesTest, ThePage) {
  Start("paths:\n  cam:\n");
  auto r = Call("GET", "/api/services");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = defs::JSON::parse(r.body);
  std::vector<std::string> keys;
  // The parsed object keeps the order of the text, so this compares the order of the keys as well
  // as their names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"services", "schedules", "schedulesRev", "withGoLive", "upcoming",
                                            "markers", "timeZone"}));
  EXPECT_TRUE(j["services"].is_array() && j["services"].empty());
  EXPECT_TRUE(j["schedules"].is_null());
  EXPECT_TRUE(j["upcoming"].is_null());
  EXPECT_TRUE(j["markers"].is_array() && j["markers"].empty());
  EXPECT_EQ(j["timeZone"], "Asia/Manila");  // Go Live's default zone without its file

  const auto now = clock_.WallNow();
  ASSERT_TRUE(d_.updateRecMeta([&](recMeta& m) {
    // The page reaches back 12 hours: the marker of 13 hours ago must be missing from its list and
    // the one of an hour ago present.
    m.Markers = {{"old", recTime{now - 13h, 0}, "Old"}, {"new", recTime{now - 1h, 0}, "New"}};
    // The session ends at the very instant of the marker "New", which still belongs to it.
    m.Services.push_back(service("aaaaaaaaaaaa", "One", now - 2h, now - 1h));
    m.Schedules.push_back(recSchedule{"s1", "Daily", {"mon"}, "", "10:00", "11:00", {"cam"}, {}, true});
    return common::Ok();
  }));
  j = defs::JSON::parse(Call("GET", "/api/services").body);
  ASSERT_EQ(j["services"].size(), 1u);
  EXPECT_EQ(j["services"][0]["name"], "One");
  EXPECT_EQ(j["services"][0]["markers"][0]["label"], "New");
  // No marker lies near the start, so the session's own name takes 0:00. "New" follows at one
  // hour, counted from the session's start.
  EXPECT_EQ(j["services"][0]["liveChapters"], "0:00 One\n1:00:00 New");
  EXPECT_EQ(j["schedules"][0]["name"], "Daily");
  ASSERT_EQ(j["markers"].size(), 1u);
  EXPECT_EQ(j["markers"][0]["id"], "new");
}

// A session with an fMP4 path, an MPEG-TS path and a clip as one archive.
class ServiceZipTest : public testing::RecRoutesTest {
 protected:
  ServiceZipTest() : RecRoutesTest("services-zip") {}
  // The pattern has to be set before Start, because the configuration contains it. The helpers
  // below encode their file names with the same pattern, which is how the dashboard finds the
  // files.
  void SetUp() override {
    RecRoutesTest::SetUp();
    pattern_ = (dir_ / "rec" / "%path" / "%Y-%m-%d_%H-%M-%S-%f").string();
    Start("paths:\n  fm:\n    label: Stage / Main\n    recordPath: " + pattern_ +
          "\n  ts:\n    recordFormat: mpegts\n    recordSegmentDuration: 10s\n    recordPath: " + pattern_ + "\n");
  }
  // Second n of one fMP4 recording run of "fm", from T.
  void RecordSecond(int n) {
    namespace pt = playback::testing;
    recordstore::Path p{recTime{T + std::chrono::seconds(n), 0}, "fm"};
    pt::SegmentSpec s;
    // The same stream id with a rising number and a matching decode time lets the separate files
    // count as one continuous run.
    s.streamID = std::array<uint8_t, 16>{0xA};
    s.number = static_cast<uint64_t>(n);
    // Widened before the multiplication: second 43200, used by the twelve-hour test, is
    // 43,200,000,000,000 ns, far beyond 32 bits.
    s.dtsNs = int64_t{n} * 1'000'000'000;
    s.durationMs = 1000;
    s.parts = {{pt::Samples(1, 0, 30, 3000, 10)}};
    pt::WriteFile(p.Encode(pattern_ + ".mp4"), pt::BuildSegment(s));
  }
  // The content is filler and not real MPEG-TS. The archive test looks only at the names, sizes
  // and times of these entries.
  std::string RecordTS(std::chrono::seconds from, size_t size) {
    recordstore::Path p{recTime{T + from, 0}, "ts"};
    const std::string file = p.Encode(pattern_ + ".ts");
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << std::string(size, 'x');
    fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);  // not within the next file
    return file;
  }
  std::string AddService(std::string name, recTimePoint start, recTimePoint end) {
    std::string id = randomHex(6);
    EXPECT_TRUE(d_.updateRecMeta([&](recMeta& m) {
      m.Services.push_back(service(id, std::move(name), start, end));
      return common::Ok();
    }));
    return id;
  }
  std::string pattern_;
};

TEST_F(ServiceZipTest, OneArchiveOfEverythingRecorded) {
  for (int i = 0; i < 3; ++i) RecordSecond(i);
  // Different sizes let the two entries be told apart in the archive's view.
  RecordTS(0s, 1000);
  RecordTS(10s, 2000);
  ASSERT_TRUE(d_.updateRecMeta([&](recMeta& m) {
    m.Markers = {{"m1", recTime{T + 1s, 0}, "Intro"}};
    return common::Ok();
  }));
  // The name has characters that a file name cannot carry everywhere: the colon and the slash each
  // become "_" in the download's name, "Show_ 1_2.zip".
  const std::string id = AddService("Show: 1/2", T, T + 15s);
  const std::string none = AddService("Empty", T + 1h, T + 2h);

  // With check=1 the route answers in JSON whether there is something to download, without sending
  // an archive.
  EXPECT_EQ(Call("GET", "/api/services/zip?id=" + id + "&check=1").body, R"({"status":"ok"})");
  auto r = Call("GET", "/api/services/zip?id=" + none + "&check=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"nothing was recorded in this session"})");
  r = Call("GET", "/api/services/zip?id=nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"service not found"})");

  r = Call("GET", "/api/services/zip?id=" + id);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/zip");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_NE(r.Header("content-disposition").find(R"(filename="Show_ 1_2.zip")"), std::string::npos)
      << r.Header("content-disposition");
  // A chunked answer has no length in its head, so only the closing chunk shows that the archive
  // is whole. unchunk relies on that.
  ASSERT_EQ(r.Header("transfer-encoding"), "chunked");
  const auto body = unchunk(r.body);
  ASSERT_TRUE(body) << "the transfer did not end";
  std::ofstream(dir_ / "a.zip", std::ios::binary) << *body;
  const std::string view = zipView(dir_ / "a.zip");
  // The three fMP4 seconds become one file named after the path's label, with the slash replaced.
  // The MPEG-TS segments stay separate files in a folder of their path.
  EXPECT_NE(view.find("Stage _ Main.mp4|"), std::string::npos) << view;
  // The file name keeps the recording's own time, written with offset 0, while the date of the
  // entry is in the machine's local zone.
  EXPECT_NE(view.find("ts/2026-03-01_10-00-00-000000.ts|1000|" + localDOS(T)), std::string::npos) << view;
  EXPECT_NE(view.find("ts/2026-03-01_10-00-10-000000.ts|2000|" + localDOS(T + 10s)), std::string::npos) << view;
  EXPECT_NE(view.find("markers.txt|"), std::string::npos) << view;
  EXPECT_NE(view.find("test None"), std::string::npos) << view;
  // A second reader confirms the archive by its exit status. The streamed command runs only when
  // the check fails.
  EXPECT_EQ(CommandOutput("cd '" + dir_.string() + "' && unzip -t a.zip >/dev/null 2>&1; echo $?"), "0\n")
      << CommandOutput("cd '" + dir_.string() + "' && unzip -t a.zip 2>&1");
}

// A clip that is in the session but cannot be read, once the head of the
// answer is out: the transfer ends unfinished, never as a whole archive.
TEST_F(ServiceZipTest, AnEntryThatFailsEndsTheTransferUnfinished) {
  RecordTS(0s, 1000);
  clipMeta c;
  c.ID = "0123456789abcdef";
  c.Name = "Goal";
  c.Path = "ts";
  c.Label = "ts";
  c.Start = recTime{T + 1s, 0};
  c.End = recTime{T + 5s, 0};
  c.Created = c.Start;
  // A directory stands in for the clip's file: on Linux it can be opened for reading, but the read
  // returns an error. That puts the failure after the start of the answer.
  fs::create_directories(d_.clipFile(c.ID, "clip.mp4"));  // opens, but cannot be read
  ASSERT_TRUE(d_.saveClip(c));
  const std::string id = AddService("Show", T, T + 8s);
  const auto r = Call("GET", "/api/services/zip?id=" + id);
  // The status was sent before the entry failed, so it is still 200. The missing last chunk is the
  // only sign the receiver gets.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/zip");
  EXPECT_EQ(unchunk(r.body), std::nullopt);
}

// A sink that takes `room` bytes, then refuses: the receiver has gone.
class GoneAfter final : public common::Writer {
 public:
  explicit GoneAfter(size_t room) : room_(room) {}
  // A write that does not fit is refused whole and leaves `room_` as it was. A smaller write could
  // then still succeed, so the caller has to stop at the first failure by itself.
  common::Status Write(common::ByteView data) override {
    if (data.size() > room_) return common::Fail("client has gone");
    room_ -= data.size();
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return common::Ok();
  }
  std::string out;

 private:
  size_t room_;
};

// A source longer than 12 hours comes in parts of 12 hours; one of exactly
// 12 hours in one entry.
TEST_F(ServiceZipTest, LongSourcesComeInPartsOfTwelveHours) {
  RecordSecond(0);
  // The second segment begins exactly at the 12-hour mark: outside a source of 12 hours, and the
  // only content of the second part when the source is one second longer.
  RecordSecond(12 * 3600);
  serviceZipJob job;
  job.Conf = parent_.APIConfigSnapshot();
  // The job is filled by hand, without a request. `Names` goes with the sources by position, so
  // the one source is called "Stage" in the archive.
  job.Service.Sources.push_back(serviceSource{"fm", "Stage / Main", "fmp4", recTime{T, 0}, recTime{T + 12h, 0}, 1, ""});
  job.Names = {"Stage"};
  job.Now = T;
  struct {
    std::chrono::seconds length;
    std::vector<std::string> names;
  } cases[] = {
      {12h, {"Stage.mp4|"}},
      {12h + 1s, {"Stage (part 1).mp4|", "Stage (part 2).mp4|"}},
  };
  for (const auto& c : cases) {
    job.Service.Sources[0].End = recTime{T + c.length, 0};
    // 64 MiB of room, well above what two short segments need, so the sink does not refuse here.
    GoneAfter sink(64 << 20);
    const auto r = writeServiceZip(sink, job);
    ASSERT_FALSE(r.ClientGone);
    ASSERT_FALSE(r.Failure) << *r.Failure;
    std::ofstream(dir_ / "parts.zip", std::ios::binary) << sink.out;
    const std::string view = zipView(dir_ / "parts.zip");
    for (const auto& name : c.names) EXPECT_NE(view.find(name), std::string::npos) << view;
    size_t entries = 0;
    // Counts the listed entries that end in .mp4, so that an extra part would be noticed and not
    // only a missing one.
    for (size_t at = view.find(".mp4|"); at != std::string::npos; at = view.find(".mp4|", at + 1)) ++entries;
    EXPECT_EQ(entries, c.names.size()) << view;
    EXPECT_NE(view.find("test None"), std::string::npos) << view;
  }
}

class ServiceZipWriterTest : public testsupport::InTempDir {
 protected:
  ServiceZipWriterTest() : InTempDir("services-zip-writer") {}
  // The clips share the name "Goal", which forces the writer to number them. `ClipFiles` runs
  // parallel to `Clips`, so index i must be the same clip in both.
  serviceZipJob Job(std::vector<std::string> files) {
    serviceZipJob job;
    job.Conf = std::make_shared<conf::Conf>();
    job.Service.Service.Name = "Show";
    for (size_t i = 0; i < files.size(); ++i) {
      job.Service.Clips.push_back(serviceClip{std::to_string(i), "Goal", "cam", "Cam", recTime{T, 0}, 1});
      job.ClipFiles.push_back((dir_ / files[i]).string());
    }
    job.Now = T;
    return job;
  }
};

TEST_F(ServiceZipWriterTest, MissingFilesAreLeftOutAndOthersEndTheArchive) {
  std::ofstream(dir_ / "a.mp4") << std::string(5000, 'a');
  std::ofstream(dir_ / "b.mp4") << "b";
  fs::create_directory(dir_ / "unreadable.mp4");  // opens, but fails to read

  // A clip removed meanwhile is left out; the archive is whole.
  GoneAfter all(1 << 20);
  // The missing clip sits in the middle and uses up no number: b.mp4 becomes "Goal (2)", not "Goal
  // (3)".
  auto r = writeServiceZip(all, Job({"a.mp4", "missing.mp4", "b.mp4"}));
  EXPECT_FALSE(r.ClientGone);
  EXPECT_FALSE(r.Failure);
  std::ofstream(dir_ / "whole.zip", std::ios::binary) << all.out;
  std::string view = zipView(dir_ / "whole.zip");
  EXPECT_NE(view.find("clips/Goal.mp4|5000|"), std::string::npos) << view;
  EXPECT_NE(view.find("clips/Goal (2).mp4|1|"), std::string::npos) << view;
  EXPECT_NE(view.find("test None"), std::string::npos) << view;

  // A file that cannot be read stops the archive: no directory is written.
  GoneAfter short_(1 << 20);
  r = writeServiceZip(short_, Job({"a.mp4", "unreadable.mp4", "b.mp4"}));
  EXPECT_FALSE(r.ClientGone);
  ASSERT_TRUE(r.Failure);
  // The message starts with the name of the clip, so it tells which entry stopped the archive.
  EXPECT_NE(r.Failure->find("Goal: read "), std::string::npos) << *r.Failure;
  std::ofstream(dir_ / "short.zip", std::ios::binary) << short_.out;
  // The directory at the end of a ZIP is what readers look for first. Without it the file is
  // rejected as a whole instead of passing for a shorter archive.
  EXPECT_EQ(zipView(dir_ / "short.zip"), "error BadZipFile\n");

  // A receiver that goes away ends the making at once.
  GoneAfter gone(1000);
  // a.mp4 alone has 5000 bytes, so 1000 bytes of room run out inside the first entry. A receiver
  // that left is reported as ClientGone and not as a Failure.
  r = writeServiceZip(gone, Job({"a.mp4", "b.mp4"}));
  EXPECT_TRUE(r.ClientGone);
  EXPECT_FALSE(r.Failure);
}

}  // namespace
}  // namespace velm::dashboard
