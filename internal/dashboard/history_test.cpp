/*
 * Checks the history from the form of a single number up to the HTTP answer. The plain tests call
 * the format functions directly. Those on the fixture start the loops, set the path list, viewers
 * and byte counters, move the clock on and then look at the day file or at /api/history. A first
 * minute has to pass before a line can appear, because a rate needs an earlier counter to compare
 * with. The last test writes day files by hand, so it can cover lines the loop itself would not
 * produce.
 */
#include "internal/dashboard/history.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "internal/dashboard/loops_test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LivePath;

// Starts from an empty string, so the comparison sees just what the appender added.
std::string Number(double v) {
  std::string s;
  appendHistoryNumber(s, v);
  return s;
}

TEST(History, NumbersAndDates) {
  EXPECT_EQ(Number(4500), "4500");
  EXPECT_EQ(Number(-1), "-1");
  EXPECT_EQ(Number(0.3), "0.3");
  EXPECT_EQ(Number(12.5), "12.5");
  EXPECT_EQ(Number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(Number(1704164765), "1704164765");
  EXPECT_EQ(Number(-0.0), "0");

  // "0000-99-99" is meant to pass: the function looks at the form, and the calendar check belongs
  // to the cleanup.
  for (const char* good : {"2025-01-05", "0000-99-99"}) EXPECT_TRUE(isHistoryDate(good)) << good;
  for (const char* bad : {"2025-1-05", "", "2025-01-05 ", "2025/01/05", "2025-01-0x", "２０２５-01-05"}) {
    EXPECT_FALSE(isHistoryDate(bad)) << bad;
  }
  // The quotes in the name must come out escaped, and the -1 values must be written rather than
  // left out.
  historySample s{1704164765, "cam \"1\"", 4500, 5012.5, -1, -1, 2};
  std::string line;
  s.AppendJSON(line);
  EXPECT_EQ(line, R"({"t":1704164765,"p":"cam \"1\"","k":4500,"m":5012.5,"l":-1,"r":-1,"v":2})");
}

TEST(History, Lines) {
  // The values after ok matter just for lines that decode; rejected ones carry fillers. The first
  // case fits the quick reader, while the escape, the accented letter and the nested object need
  // the general one, so both decoders are held to the same results.
  const struct {
    const char* line;
    bool ok;
    int64_t t;
    const char* p;
    double k, l;
  } cases[] = {
      {R"({"t":1736035200,"p":"cam","k":4500,"m":5000,"l":0.3,"r":40,"v":2})", true, 1736035200, "cam", 4500, 0.3},
      {R"( { "t" : -0 , "p" : "c\u0061m" , "k" : 1.5e3 } )", true, 0, "cam", 1500, 0},  // escapes, spacing
      {"{\"t\":1,\"p\":\"caf\xc3\xa9\",\"k\":null,\"l\":-1}", true, 1, "caf\xc3\xa9", 0, -1},
      {R"({"t":1,"t":2,"x":{"y":[true,false]},"p":"a"})", true, 2, "a", 0, 0},  // the last of a key
      {R"({"t":1.5,"t":3,"p":"a"})", true, 3, "a", 0, 0},
      {"null", true, 0, "", 0, 0},
      {R"({"t":1e3,"p":"a"})", false, 0, "", 0, 0},
      {R"({"t":9223372036854775808,"p":"a"})", false, 0, "", 0, 0},
      {R"({"t":1,"p":5})", false, 0, "", 0, 0},
      {R"({"t":1,"p":"a","k":"5"})", false, 0, "", 0, 0},
      {R"({"t":01,"p":"a"})", false, 0, "", 0, 0},
      {R"({"t":1,"p":"a"} x)", false, 0, "", 0, 0},
      {R"([1,2])", false, 0, "", 0, 0},
      {"{\"t\":1,\"p\":\"a\xff\"}", false, 0, "", 0, 0},  // not UTF-8
      {"", false, 0, "", 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = decodeHistoryLine(c.line);
    // An assertion rather than an expectation, since the fields below are read through the
    // optional.
    ASSERT_EQ(s.has_value(), c.ok) << c.line;
    if (!s) continue;
    EXPECT_EQ(s->T, c.t) << c.line;
    EXPECT_EQ(s->P, c.p) << c.line;
    EXPECT_EQ(s->K, c.k) << c.line;
    EXPECT_EQ(s->L, c.l) << c.line;
  }
}

// Keeps running byte and packet totals and publishes them in steps of 2 s, as the code under test
// works from differences of counters and not from rates.
class HistoryLoop : public testing::LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    conn_.ID = common::UUID::New();
    conn_.Stats.MsRTT = 41.6;
    parent_.srt_conns = {conn_};
  }
  // 2 s of feeds: "cam" at kbps, "srt" at 500 kbit/s with 2 % loss.
  void Tick(double kbps) {
    // One kbit/s over 2 s is 2000 bits or 250 bytes, so 1000 kbit/s adds 250,000 bytes.
    camBytes_ += static_cast<uint64_t>(kbps * 250);
    srtBytes_ += 500 * 250;
    // 98 received and 2 lost of 100 packets make the 2 % loss expected in the file.
    conn_.Stats.PacketsReceived += 98;
    conn_.Stats.PacketsReceivedLoss += 2;
    // The parent's list was filled with a copy of conn_, so it has to be set again after the
    // counters change.
    parent_.srt_conns = {conn_};
    defs::APIPath off = LivePath("off", 0);
    off.Online = false;
    // The last two entries must leave no line: "call/desk" has growing bytes but an excluded name,
    // and "off" is not online. The list is set before the clock moves, so the loops find the new
    // counters.
    paths_.list.Items = {LivePath("cam", camBytes_), LivePath("srt", srtBytes_, "srtConn", conn_.ID.String()),
                         LivePath("call/desk", camBytes_), off};
    Step(2s);
  }
  void Minute(double kbps) {
    // 30 ticks of 2 s make the 60 s of one history interval.
    for (int i = 0; i < 30; ++i) Tick(kbps);
  }
  std::filesystem::path DayFile() const {
    // Worked out from the clock at each call, so it names the file of the current local day.
    return dir_ / "history" / (historyDate(common::LocalTime::In(loopClock_.WallNow())) + ".jsonl");
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  defs::APISRTConn conn_;
  uint64_t camBytes_ = 0;
  uint64_t srtBytes_ = 0;
};

core::Viewer Viewer(std::string path, std::string protocol, std::string addr, std::string agent) {
  core::Viewer v;
  v.Path = std::move(path);
  v.Protocol = std::move(protocol);
  v.RemoteAddr = std::move(addr);
  v.UserAgent = std::move(agent);
  return v;
}

TEST_F(HistoryLoop, OneLinePerMinuteAndLiveFeed) {
  // The two "cam" viewers differ just in their port and are expected to count as one. The one on
  // "srt" has the meter's user agent and must count as none.
  parent_.viewers = {Viewer("cam", "HLS", "127.0.0.1:5000", "Chrome"), Viewer("cam", "HLS", "127.0.0.1:5001", "Chrome"),
                     Viewer("srt", "RTSP", "127.0.0.1:5002", "VELM Live-meter")};
  Start();
  Minute(1000);  // the first minute only takes the counters
  EXPECT_FALSE(std::filesystem::exists(dir_ / "history"));
  for (int i = 0; i < 15; ++i) Tick(1000);
  Tick(3100);  // the peak of the minute
  for (int i = 0; i < 14; ++i) Tick(1000);
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(loopClock_.WallNow().time_since_epoch()).count();
  // The average is (29 * 1000 + 3100) / 30 = 1070, while the peak keeps the single tick of 3100.
  // The round trip of 41.6 ms is rounded to 42, and "cam" has -1 for loss and round trip because
  // it is not an SRT feed.
  EXPECT_EQ(Read(DayFile()), fmt::format("{{\"t\":{},\"p\":\"cam\",\"k\":1070,\"m\":3100,\"l\":-1,\"r\":-1,\"v\":1}}\n"
                                         "{{\"t\":{},\"p\":\"srt\",\"k\":500,\"m\":500,\"l\":2,\"r\":42,\"v\":0}}\n",
                                         t, t));
  EXPECT_EQ(std::filesystem::status(dir_ / "history").permissions(), std::filesystem::perms(0755));

  Minute(1000);
  const std::string text = Read(DayFile());
  // Two feeds over two written minutes: the second minute must be added to the file, not replace
  // it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  const auto body = Get("/api/history").JSON();
  EXPECT_EQ(body["date"], historyDate(common::LocalTime::In(loopClock_.WallNow())));
  EXPECT_EQ(body["days"], json::array({body["date"]}));
  EXPECT_EQ(body["labels"], json::parse(R"({"cam":"cam","srt":"srt"})"));
  ASSERT_EQ(body["paths"]["cam"].size(), 2u);
  // The second row is one interval later and back at 1000, so the peak of the minute before must
  // not carry over.
  EXPECT_EQ(body["paths"]["cam"][1], json::parse(fmt::format("[{},1000,1000,-1,-1,1]", t + 60)));
}

TEST_F(HistoryLoop, APathThatComesOnlineWritesAtTheNextMinute) {
  defs::APIPath late = LivePath("late", 0);
  late.Online = false;
  paths_.list.Items = {late};
  Start();
  Step(60s);  // the counter is taken, online or not
  EXPECT_FALSE(std::filesystem::exists(dir_ / "history"));
  paths_.list.Items[0].InboundBytes = 750'000;
  paths_.list.Items[0].Online = true;
  Step(60s);
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(loopClock_.WallNow().time_since_epoch()).count();
  // The bytes averaged over the whole minute.
  EXPECT_EQ(Read(DayFile()),
            fmt::format("{{\"t\":{},\"p\":\"late\",\"k\":100,\"m\":100,\"l\":-1,\"r\":-1,\"v\":0}}\n", t));
}

TEST(History, FolderBesideTheConfiguration) {
  EXPECT_EQ(historyDirOf("/etc/velm/velmlive.yml"), "/etc/velm/history");
  EXPECT_EQ(historyDirOf("velmlive.yml"), "history");
  EXPECT_EQ(historyDirOf(""), "history");
}

TEST_F(HistoryLoop, CleanupAtThreeInTheMorning) {
  Start();
  // Today is 2024-06-10 in the machine's zone; its 03:00 minute is next.
  const auto midnightUTC = std::chrono::sys_days(std::chrono::year(2024) / 6 / 10);
  const auto offset = std::chrono::seconds(common::LocalTime::In(midnightUTC).Offset);
  // Half a minute past three, so that the sample taken shortly before it falls within the minute
  // 03:00 that starts the cleanup.
  const auto threeAM = midnightUTC - offset + 3h + 30s;
  const std::filesystem::path h = dir_ / "history";
  std::filesystem::create_directories(h / "2023-01-01");  // a folder named like a date
  for (const char* name : {"2024-02-12.jsonl", "2024-02-11.jsonl", "2024-02-10.jsonl", "notes.txt"}) {
    std::ofstream(h / name) << "{}\n";
  }
  // Takes the first counters, so that the later sample at three has a difference to write.
  Minute(1000);
  // Moves just the wall clock, to 02:59:28; the tick after it brings 02:59:30 and the full minute
  // 03:00:30.
  loopClock_.SetWall(threeAM - 62s);
  Tick(1000);  // 02:59:30
  // Already more than 119 days old but still there, as the hour has not come.
  EXPECT_TRUE(std::filesystem::exists(h / "2024-02-11.jsonl"));
  Minute(1000);
  ASSERT_EQ(common::LocalTime::In(loopClock_.WallNow()).Fields().Hour, 3u);
  // 120 days back and older are gone; the rest stays.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(h)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // At three, 2024-02-11 is 120 days and 3 hours old and goes, while 2024-02-12 is a day younger
  // and stays. The empty folder with a date as its name is removed too, and today's file was
  // written in the same minute, before the cleanup.
  EXPECT_EQ(left, (std::vector<std::string>{"2024-02-12.jsonl", "2024-06-10.jsonl", "notes.txt"}));
}

TEST_F(HistoryLoop, DayAnswers) {
  // One path with a label and one with an empty label, which must fall back to the path name.
  SetConf([](conf::Conf& c) {
    c.Paths["cam"].Label = "Camera 1";
    c.Paths["b"].Label = "";
  });
  Start();
  // The empty entry sends "date=" with no value, which must be refused and not be taken as today.
  for (const char* bad : {"2025-1-05", "", "2025-01-05x", "../../etc"}) {
    const auto r = Get(std::string("/api/history?date=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"invalid date"})") << bad;
  }
  // Nothing written yet: today, no days, no paths.
  const std::string today = historyDate(common::LocalTime::In(loopClock_.WallNow()));
  EXPECT_EQ(Get("/api/history").body, R"({"date":")" + today + R"(","days":[],"labels":{},"paths":{}})");

  const std::filesystem::path h = dir_ / "history";
  // A folder without the suffix is still listed as a day, and so is the empty file below;
  // "notes.txt" is not.
  std::filesystem::create_directories(h / "2025-01-04");
  std::ofstream(h / "notes.txt") << "x";
  std::ofstream(h / "2025-01-06.jsonl") << "";
  std::ofstream(h / "2025-01-05.jsonl")
      << R"({"t":1736035200,"p":"cam","k":4500,"m":5000,"l":0.3,"r":40,"v":2})"
      << "\n"
      << "not json\n"
      << R"({"t":1736035200,"p":"","k":1,"m":1,"l":-1,"r":-1,"v":0})"
      << "\n"
      << R"({"t":1.5,"p":"cam","k":1,"m":1,"l":-1,"r":-1,"v":0})"
      << "\n"
      << R"({"t":1736035260,"p":"b","k":10.5,"m":11,"l":-1,"r":-1,"v":0,"extra":{"x":[1]}})"
      << "\n"
      << R"({"t":1736035260,"p":"cam","k":4400,"m":4600})"
      << "\n"
      << R"({"t":1736035320,"p":"b","k":1)";  // half written
  const auto r = Get("/api/history?date=2025-01-05");
  EXPECT_EQ(r.status, 200);
  // Three rows survive: the text that is not JSON, the empty path, the fractional time and the
  // half-written end are skipped. The last "cam" line has no l, r or v, and these read as 0, not
  // -1.
  EXPECT_EQ(r.body, R"({"date":"2025-01-05","days":["2025-01-06","2025-01-05","2025-01-04"],)"
                    R"("labels":{"b":"b","cam":"Camera 1"},)"
                    R"("paths":{"b":[[1736035260,10.5,11,-1,-1,0]],)"
                    R"("cam":[[1736035200,4500,5000,0.3,40,2],[1736035260,4400,4600,0,0,0]]}})");

  // A line longer than 64 KiB ends the reading.
  std::ofstream(h / "2025-01-07.jsonl") << R"({"t":1,"p":"a","k":1,"m":1,"l":1,"r":1,"v":1})"
                                        << "\n"
                                        << std::string(70000, ' ') << "\n"
                                        << R"({"t":2,"p":"a","k":1,"m":1,"l":1,"r":1,"v":1})"
                                        << "\n";
  // The 70,000 spaces exceed the limit of 65,536, so the well-formed row after them is not
  // reached, while the one before them is kept.
  EXPECT_EQ(Get("/api/history?date=2025-01-07").JSON()["paths"], json::parse(R"({"a":[[1,1,1,1,1,1]]})"));
}

}  // namespace
}  // namespace velm::dashboard
