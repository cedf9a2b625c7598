/*
 * Checks the dashboard's NDI controls on two levels. The first tests call the pure functions
 * directly, mostly from tables of input and expected text, where a refusal is compared by its
 * exact message. The route tests then start a dashboard on a small configuration, send HTTP
 * requests and look at what each one leaves behind: the running configuration, the file, the log
 * and the events. For source listings a shell script takes the worker's place, and it must be
 * installed before the request that runs it. The last two tests put the dashboard on a manual
 * clock before it starts, so that its time limit passes when a test advances it and not otherwise.
 */
#include "internal/dashboard/ndi_pages.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/test_util.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "tests/support/file_text.hpp"

namespace velm::dashboard {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

TEST(ParseDurationSetting, Texts) {
  // A row succeeds or fails by its text alone. "x" shows that the unit is added before parsing,
  // because the error quotes "xms", while "5 s" and "1.5d" are quoted as typed. "3600s" becomes
  // "1h0m0s": units below the largest stay, even at zero.
  const struct {
    const char* in;
    const char* want;  // the canonical text, or the error
  } cases[] = {
      {"2000", "2s"},
      {" 500 ", "500ms"},
      {"2.5", "2.5ms"},
      {"0", "0s"},
      {"0s", "0s"},
      {"1d", "24h0m0s"},
      {"1m30s", "1m30s"},
      {"90s", "1m30s"},
      {"3600s", "1h0m0s"},
      {"-120", "-120ms"},
      {"-0.2s", "-200ms"},
      {"1.5us", "1.5µs"},
      {"40s", "40s"},
      {"", "empty duration"},
      {"  ", "empty duration"},
      {"x", "invalid duration 'xms'"},
      {"abc", "invalid duration 'abcms'"},
      {"5 s", "invalid duration '5 s'"},
      {"1.5d", "invalid duration '1.5d'"},
  };
  for (const auto& c : cases) {
    auto got = parseDurationSetting(c.in);
    // Value and error share one column, so a text accepted by mistake fails here too: its
    // canonical form differs from the expected message.
    EXPECT_EQ(got ? *got : ErrorOf(got), c.want) << c.in;
  }
}

// The keys in their fixed order, each with its live value, its file value
// (null: removed from the file) and its change text.
TEST(NDIChange, Keys) {
  // Matches exact names only, so " spare " passes just because it is trimmed before the lookup.
  // The blank backup passes although this function refuses an empty name: it means no backup and
  // is not looked up.
  auto configured = [](std::string_view n) { return n == "cam" || n == "spare"; };
  // An empty `file` marks a row that must be refused, with the message in `live`. A null in `file`
  // shows a value equal to the default: a hold of 2s and a delay of 0s are removed from the file
  // yet still sent live. The 40s hold passes here because ranges are checked elsewhere; the route
  // refuses it.
  const struct {
    const char* body;
    const char* live;  // JSON, or the error
    const char* file;
    const char* texts;
  } cases[] = {
      {R"j({"name":"cam","enabled":true,"format":"720p2997","offlineHold":"2000","audioDelay":"-120"})j",
       R"j({"ndi":true,"ndiFormat":"720p2997","ndiOfflineHold":"2s","ndiAudioDelay":"-120ms"})j",
       R"j({"ndi":true,"ndiFormat":"720p2997","ndiOfflineHold":null,"ndiAudioDelay":"-120ms"})j",
       "NDI output enabled, NDI format 720p2997, NDI hold 2s, NDI audio delay -120ms"},
      {R"j({"name":"cam","enabled":false,"format":"source","audioDelay":"0","backup":"  ","slateOn":false})j",
       R"j({"ndi":false,"ndiFormat":"source","ndiAudioDelay":"0s","ndiBackup":"","ndiSlateOn":false})j",
       R"j({"ndi":null,"ndiFormat":null,"ndiAudioDelay":null,"ndiBackup":null,"ndiSlateOn":null})j",
       "NDI output disabled, NDI format source, NDI audio delay 0s, no NDI backup, NDI slate off"},
      {R"j({"name":"cam","format":"","offlineHold":"40s","backup":" spare ","slateOn":true})j",
       R"j({"ndiFormat":"","ndiOfflineHold":"40s","ndiBackup":"spare","ndiSlateOn":true})j",
       R"j({"ndiFormat":"","ndiOfflineHold":"40s","ndiBackup":"spare","ndiSlateOn":true})j",
       "NDI format , NDI hold 40s, NDI backup spare, NDI slate on"},
      {R"j({"name":"cam","slateTitle":" Back \"soon\" ","slateText":""})j",
       R"j({"ndiSlateTitle":"Back \"soon\"","ndiSlateText":""})j",
       R"j({"ndiSlateTitle":"Back \"soon\"","ndiSlateText":null})j",
       R"j(NDI slate title "Back \"soon\"", NDI slate message standard)j"},
      {R"j({"name":"cam","enabled":null,"format":null,"other":1})j", "{}", "{}", ""},
      {R"j({"name":"cam","enabled":true,"format":"Source"})j",
       "invalid NDI format 'Source', available are source, 2160p30, 2160p2997, 2160p25, 1080p60, 1080p5994, 1080p50, "
       "1080p30, 1080p2997, 1080p25, 720p60, 720p5994, 720p50, 720p30, 720p2997, 720p25",
       "", ""},
      {R"j({"name":"cam","offlineHold":"x"})j", "invalid duration 'xms'", "", ""},
      {R"j({"name":"cam","audioDelay":" "})j", "empty duration", "", ""},
      {R"j({"name":"cam","backup":"elsewhere"})j", "the backup path 'elsewhere' is not configured", "", ""},
      {R"j({"name":"cam","slateTitle":"a\nb"})j", "the NDI slate title must be shorter than 200 characters", "", ""},
      {R"j({"name":"cam","slateText":"a\u0000b"})j", "the NDI slate message must be shorter than 200 characters", "",
       ""},
  };
  for (const auto& c : cases) {
    auto req = decodeNDIRequest(c.body);
    // Refused rows must decode as well: their values have the right type, and it is `ndiChange`
    // that turns them down.
    ASSERT_TRUE(req) << ErrorOf(req);
    auto got = ndiChange(*req, configured);
    if (std::string_view(c.file).empty()) {
      EXPECT_EQ(ErrorOf(got), c.live) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << ErrorOf(got);
    // Compared as parsed JSON, so spacing and key order play no part; the fixed order of the keys
    // is checked through the joined texts below.
    EXPECT_EQ(got->live, nlohmann::json::parse(c.live)) << c.body;
    EXPECT_EQ(got->file, nlohmann::json::parse(c.file)) << c.body;
    std::string texts;
    for (const auto& t : got->texts) texts += (texts.empty() ? "" : ", ") + t;
    EXPECT_EQ(texts, c.texts) << c.body;
  }
}

// 200 bytes pass, 201 do not; 150 two-byte characters are 300 bytes.
TEST(NDIChange, SlateTextLength) {
  // Knows no path at all, yet the 200-byte title must pass: `ndiChange` does not check the
  // request's own name, which is left to the route.
  auto none = [](std::string_view) { return false; };
  std::string two;
  // Each "é" takes two bytes in UTF-8. The 150 characters would pass a limit counted in
  // characters, so this row proves that bytes are counted.
  for (int i = 0; i < 150; ++i) two += "\u00e9";
  const struct {
    std::string title;
    bool ok;
  } cases[] = {{std::string(200, 'a'), true}, {std::string(201, 'a'), false}, {two, false}};
  for (const auto& c : cases) {
    ndiRequest r;
    r.name = "cam";
    r.slateTitle = c.title;
    EXPECT_EQ(ndiChange(r, none).has_value(), c.ok) << c.title.size();
  }
}

TEST(NDIRequest, WrongTypes) {
  EXPECT_FALSE(decodeNDIRequest(R"j({"name":"cam","enabled":"yes"})j"));
  // The number 2000 is refused although the string "2000" is a valid hold: durations arrive as
  // text.
  EXPECT_FALSE(decodeNDIRequest(R"j({"name":"cam","offlineHold":2000})j"));
  EXPECT_FALSE(decodeNDIRequest("[1]"));
  EXPECT_FALSE(decodeNDIRequest("{"));
}

TEST(NDISources, DropOwnOutputs) {
  const std::set<std::string> own = {"Stage", "Main - Cam 1"};
  // "Stage" is dropped behind both computer names, but "Stage 2" stays because the whole name must
  // match. The bare "Stage" has no computer in front and stays. The last two names hold nested or
  // repeated parentheses and must not be cut down to something that matches by accident.
  const std::vector<std::string> listed = {"STUDIO (Stage)",    "OTHER-PC (Stage)",  "STUDIO (Stage 2)", "Stage",
                                           "PC (Main - Cam 1)", "PC (Main (Cam 1))", "PC (Cam 1) (x)"};
  EXPECT_EQ(dropOwnOutputs(listed, own),
            (std::vector<std::string>{"STUDIO (Stage 2)", "Stage", "PC (Main (Cam 1))", "PC (Cam 1) (x)"}));
  EXPECT_EQ(dropOwnOutputs(listed, {}), listed);
}

TEST(NDISources, Decode) {
  auto r = decodeNDISources(R"j({"sources":["A (x)"],"error":"partial"})j");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->sources, std::vector<std::string>{"A (x)"});
  EXPECT_EQ(r->error, "partial");
  // A null list counts as empty, and a missing "error" key is accepted.
  r = decodeNDISources(R"j({"sources":null})j");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->sources.empty());
  EXPECT_FALSE(decodeNDISources("not json"));
  EXPECT_FALSE(decodeNDISources(R"j({"sources":"A"})j"));
}

// The routes, with a configuration file the owner applies, and a stand-in
// for the NDI worker.
class NDIRoutesTest : public testing::RecRoutesTest {
 protected:
  // The log is attached before any test starts the dashboard, so lines written from the start on
  // are caught.
  NDIRoutesTest() : RecRoutesTest("dashboard_ndi") { parent_.log = &log_; }
  // The dashboard logs while it closes: before the log goes.
  void TearDown() override {
    // `log_` belongs to this class and is destroyed before the inherited members, `d_` among them.
    // Without this early close the dashboard could write to a destroyed log.
    d_.Close();
    RecRoutesTest::TearDown();
  }

  // `extra` goes in front of "paths:" as top-level settings and must end with a newline. Of the
  // four paths, "cam" has a label but sends no NDI, "pull" already has a source, "spare" is empty
  // and "other" sends NDI.
  void StartWith(const std::string& extra = "") {
    Start(extra +
          "paths:\n  cam:\n    label: Stage\n  pull:\n    source: rtsp://127.0.0.1:8554/x\n  spare:\n"
          "  other:\n    ndi: yes\n");
  }
  // A worker stand-in: a shell script that notes its arguments and
  // NORIX_CHILD in "args.txt", then runs `body`.
  void Worker(const std::string& body) {
    const std::string script = (dir_ / "worker.sh").string();
    // The arguments are noted first, so they are on disk even when `body` fails. The temporary
    // stream closes at the end of this statement; a script still open for writing could not be
    // executed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"NORIX_CHILD=$NORIX_CHILD\" > " +
                                 (dir_ / "args.txt").string() + "\n" + body + "\n";
    // A new file has no execute permission, and the worker could not be started without it.
    fs::permissions(script, fs::perms::owner_all);
    d_.NDIWorkerProgram = script;
  }

  testsupport::LogLines log_;
};

TEST_F(NDIRoutesTest, OutputSettingsLiveAndInTheFile) {
  StartWith();
  auto r = Call("POST", "/api/streampaths/ndi",
                R"j({"name":"cam","enabled":true,"format":"720p2997","offlineHold":"2000","audioDelay":"-120"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"status":"ok"})j"));
  const conf::Path& p = Running("cam");
  EXPECT_TRUE(p.NDI);
  EXPECT_EQ(p.NDIFormat, "720p2997");
  EXPECT_EQ(std::chrono::nanoseconds(p.NDIOfflineHold), std::chrono::seconds(2));
  EXPECT_EQ(std::chrono::nanoseconds(p.NDIAudioDelay), std::chrono::milliseconds(-120));
  const std::string text = testsupport::FileText(conf_);
  EXPECT_NE(text.find("ndi: true"), std::string::npos) << text;
  EXPECT_NE(text.find("ndiFormat: \"720p2997\""), std::string::npos) << text;
  EXPECT_NE(text.find("ndiAudioDelay: \"-120ms\""), std::string::npos) << text;
  // The hold of 2s is the default, so it reaches the running path but is not written to the file.
  EXPECT_EQ(text.find("ndiOfflineHold"), std::string::npos) << text;
  // The text stops at the colon because the client's port differs from run to run.
  EXPECT_EQ(log_.Count("[dashboard] path 'cam': NDI output enabled, NDI format 720p2997, NDI hold 2s, NDI audio delay "
                       "-120ms by 127.0.0.1:"),
            1)
      << log_.All();
  EXPECT_EQ(d_.Events().Since(0).back().Message,
            "path \"cam\": NDI output enabled, NDI format 720p2997, NDI hold 2s, NDI audio delay -120ms");

  // Off again: the key leaves the file.
  r = Call("POST", "/api/streampaths/ndi", R"j({"name":"cam","enabled":false})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Running("cam").NDI);
  EXPECT_EQ(testsupport::FileText(conf_).find("ndi: true"), std::string::npos);
}

TEST_F(NDIRoutesTest, Refusals) {
  StartWith();
  const std::string before = testsupport::FileText(conf_);
  // These refusals come from different stages: a request without changes, an unknown path, a value
  // out of range, a path that backs itself up and a text that `ndiChange` refuses. Two rows also
  // carry "enabled":true, to show that a valid key is not applied when another one fails.
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"j({"name":"cam"})j", "nothing to change"},
      {R"j({"name":"nope","enabled":true})j", "path 'nope' not found"},
      {R"j({"name":"cam","offlineHold":"40s"})j", "'ndiOfflineHold' must be between 0s and 30s"},
      {R"j({"name":"cam","audioDelay":"-501ms"})j", "'ndiAudioDelay' must be between -500ms and 500ms"},
      {R"j({"name":"cam","enabled":true,"backup":"cam"})j", "path 'cam': 'ndiBackup' must be another path"},
      {R"j({"name":"cam","enabled":true,"slateTitle":"a\rb"})j",
       "the NDI slate title must be shorter than 200 characters"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/streampaths/ndi", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.JSON().value("error", ""), c.error) << c.body;
  }
  EXPECT_FALSE(Running("cam").NDI);
  // Byte for byte the same file: a refused request must not even rewrite it.
  EXPECT_EQ(testsupport::FileText(conf_), before);
  // The upper limit itself is allowed, while -501ms above is one millisecond past the lower one.
  EXPECT_EQ(Call("POST", "/api/streampaths/ndi", R"j({"name":"cam","audioDelay":"500ms"})j").status, 200);
}

TEST_F(NDIRoutesTest, InputFromAnNDISource) {
  StartWith();
  auto r = Call("POST", "/api/streampaths/ndiinput", R"j({"name":"cam","source":"STUDIO (Camera 2)"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam").NDIInput, "STUDIO (Camera 2)");
  // The source name is quoted because the command is read by a shell-like parser: the space and
  // the parentheses would otherwise split or break it.
  EXPECT_NE(Running("cam").RunOnInit.find(" ndi-worker --ingest --source 'STUDIO (Camera 2)'"), std::string::npos)
      << Running("cam").RunOnInit;
  EXPECT_TRUE(Running("cam").RunOnInitRestart);
  std::string text = testsupport::FileText(conf_);
  EXPECT_NE(text.find("ndiInput: \"STUDIO (Camera 2)\""), std::string::npos) << text;
  // The command is derived from `ndiInput` and lives in the running configuration only; the file
  // keeps just the source name.
  EXPECT_EQ(text.find("runOnInit"), std::string::npos) << text;
  EXPECT_EQ(d_.Events().Since(0).back().Message, "path \"cam\" now receives the NDI source \"STUDIO (Camera 2)\"");

  r = Call("POST", "/api/streampaths/ndiinput", R"j({"name":"cam","source":""})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam").NDIInput, "");
  EXPECT_EQ(Running("cam").RunOnInit, "");
  EXPECT_FALSE(Running("cam").RunOnInitRestart);
  EXPECT_EQ(testsupport::FileText(conf_).find("ndiInput"), std::string::npos);
  EXPECT_EQ(log_.Count("[dashboard] path 'cam' no longer receives an NDI source (by 127.0.0.1:"), 1) << log_.All();

  r = Call("POST", "/api/streampaths/ndiinput", R"j({"name":"pull","source":"STUDIO (Camera 2)"})j");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON().value("error", ""), "this path receives its feed from elsewhere (VPS edge or a source)");
  // Clearing is accepted even on a path that may not take an NDI source, since nothing is left to
  // conflict with its own feed.
  EXPECT_EQ(Call("POST", "/api/streampaths/ndiinput", R"j({"name":"pull","source":""})j").status, 200);
  r = Call("POST", "/api/streampaths/ndiinput", R"j({"name":"cam","source":"a\nb"})j");
  EXPECT_EQ(r.JSON().value("error", ""), "invalid 'ndiInput'");
  r = Call("POST", "/api/streampaths/ndiinput", R"j({"name":"nope","source":"x"})j");
  EXPECT_EQ(r.JSON().value("error", ""), "path 'nope' not found");
}

TEST_F(NDIRoutesTest, StatusAndTest) {
  StartWith();
  auto r = Call("GET", "/api/ndi");
  ASSERT_EQ(r.status, 200);
  const auto j = r.JSON();
  // "source" plus 15 fixed formats: three of 2160p, six of 1080p and six of 720p.
  EXPECT_EQ(j["formats"].size(), 16U);
  EXPECT_EQ(j["formats"][0], "source");
  EXPECT_EQ(j["formats"][15], "720p25");
  EXPECT_FALSE(j.contains("detection"));
  // An empty `detect` counts as absent; the runtime check runs for "refresh".
  EXPECT_FALSE(Call("GET", "/api/ndi?detect=").JSON().contains("detection"));
  EXPECT_TRUE(Call("GET", "/api/ndi?detect=refresh").JSON().contains("detection"));

  // No result has been set yet, so the test ends in an error and the route answers 400. The start
  // is logged all the same.
  r = Call("POST", "/api/ndi/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON().value("error", ""), "terminated");
  EXPECT_EQ(log_.Count("[dashboard] NDI test source started by 127.0.0.1:"), 1) << log_.All();

  // The result itself, and an event that says how it went.
  const struct {
    const char* result;
    const char* level;
    const char* event;
  } cases[] = {
      {R"j({"ok":true,"source":"PC (VELM Live test)","runtime":"6.0","verified":true,"videoFrames":290,)j"
       R"j("audioFrames":470,"fps":29.97,"width":1280,"height":720})j",
       "info", R"j(NDI test: the source "PC (VELM Live test)" was received (1280x720, 29.97 fps))j"},
      {R"j({"ok":false,"source":"PC (VELM Live test)","videoFrames":0,"error":"no frames came back"})j", "warn",
       "NDI test failed: no frames came back"},
  };
  for (const auto& c : cases) {
    parent_.ndi_test = nlohmann::json::parse(c.result);
    r = Call("POST", "/api/ndi/test");
    // A test that ran and failed still answers 200 with its result; the failure shows in "ok" and
    // in the level of the event.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON(), nlohmann::json::parse(c.result));
    const auto last = d_.Events().Since(0).back();
    EXPECT_EQ(last.Level, c.level);
    EXPECT_EQ(last.Message, c.event);
  }
}

// The worker's list without this computer's own outputs (the path "other"
// sends NDI as "VELM Live - other", "cam" labelled Stage does not), also from a
// worker that fails after printing its answer; its flags from the
// settings.
TEST_F(NDIRoutesTest, SourcesFromTheWorker) {
  StartWith("ndiGroups: Studio\nndiDiscoveryServer: 10.0.0.5\n");
  Worker(
      R"j(echo '{"sources":["STUDIO (Stage)","LAPTOP (VELM Live - other)","STUDIO (VELM Live - other)","PC (Feed)","Bare"],"error":""}')j");
  auto r = Call("GET", "/api/ndi/sources");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"sources":["STUDIO (Stage)","PC (Feed)","Bare"],"error":""})j"));
  // One argument per line, with the groups and the discovery server after the fixed ones. No
  // runtime is configured, so no flag for it appears.
  EXPECT_EQ(testsupport::FileText((dir_ / "args.txt").string()),
            "ndi-worker\n--sources\n--wait\n3s\n--groups\nStudio\n--extra-ips\n10.0.0.5\nNORIX_CHILD=1\n");

  // A readable answer outweighs the exit status: status 3 is ignored, and the worker's own error
  // reaches the client with the list.
  Worker(R"j(echo '{"sources":["A (b)"],"error":"the NDI runtime is missing"}'; exit 3)j");
  r = Call("GET", "/api/ndi/sources");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"sources":["A (b)"],"error":"the NDI runtime is missing"})j"));

  // Without output the way the process ended is reported, by exit status or by signal. Output that
  // is not JSON gives the reader's message, even though that worker exits with 0.
  const struct {
    const char* body;
    const char* error;
  } failures[] = {
      {"exit 1", "unable to look for NDI sources: exit status 1"},
      {"kill -9 $$", "unable to look for NDI sources: signal: killed"},
      {"echo nonsense",
       "json: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
  };
  for (const auto& f : failures) {
    Worker(f.body);
    r = Call("GET", "/api/ndi/sources");
    EXPECT_EQ(r.status, 500) << f.body;
    EXPECT_EQ(r.JSON().value("error", ""), f.error) << f.body;
  }
  d_.NDIWorkerProgram = (dir_ / "missing").string();
  r = Call("GET", "/api/ndi/sources");
  EXPECT_EQ(r.status, 500);
  // Just the beginning is compared, as the rest depends on how the system words a failed start.
  EXPECT_TRUE(r.JSON().value("error", "").starts_with("unable to look for NDI sources: ")) << r.body;
}

// A worker whose client has gone is stopped (the time limit runs on a
// clock that stands still).
TEST_F(NDIRoutesTest, SourcesEndWithTheClient) {
  d_.Time = &clock_;
  StartWith();
  const fs::path pidFile = dir_ / "pid";
  // The rename makes the file appear with its content complete, so the pid can be read as soon as
  // the file exists. `exec` keeps the shell's pid, so the noted number is that of the sleeping
  // process.
  Worker("echo $$ > " + pidFile.string() + ".tmp; mv " + pidFile.string() + ".tmp " + pidFile.string() +
         "; exec sleep 600");
  {
    namespace asio = boost::asio;
    // A plain socket is used because the client has to leave before any answer comes. Leaving the
    // block closes it.
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    const std::string address = d_.ListenAddress();
    sock.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)))});
    asio::write(sock, asio::buffer(std::string("GET /api/ndi/sources HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    ASSERT_TRUE(common::testing::Eventually([&] { return fs::exists(pidFile); }));
  }  // the client goes
  const int pid = std::stoi(testsupport::FileText(pidFile.string()));
  // Signal 0 sends nothing and only tests whether the process exists. An ended process that nobody
  // has waited for still counts as existing, so this also requires the dashboard to reap it.
  EXPECT_TRUE(common::testing::Eventually([&] { return ::kill(pid, 0) != 0; }));
}

// A worker that hangs is stopped after 15 s.
TEST_F(NDIRoutesTest, SourcesTimeLimit) {
  d_.Time = &clock_;
  StartWith();
  Worker("exec sleep 600");
  // The request blocks until the worker ends, so it runs on another thread while this one moves
  // the clock.
  auto pending = std::async(std::launch::async, [this] { return Call("GET", "/api/ndi/sources"); });
  // The timer must be armed before the clock moves. Advanced earlier, the clock would already
  // stand at 15 s when the limit was set, the limit would then fall at 30 s, and the request would
  // keep waiting.
  clock_.AwaitArmed(1);
  clock_.Advance(kNDISourcesLimit);
  const testing::Reply r = pending.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON().value("error", ""), "unable to look for NDI sources: signal: killed");
}

}  // namespace
}  // namespace velm::dashboard
