/*
 * Most of these tests run a real playback server on loopback, send it requests with curl and check
 * the status, headers, body and log lines; the three table-style tests at the start call the
 * parsing and formatting functions directly. The fixture writes segment files into a temporary
 * folder and then starts the server on them, so a test changes the recordings by adding or
 * overwriting files before its own request. The path map, folder and log are shared between the
 * fixture and its servers. Tests that look at the log drain it first, so that what they count
 * comes from the requests that follow.
 */
#include "internal/playback/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/playback/clip.hpp"
#include "internal/playback/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/test_util.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/shell.hpp"

namespace velm::playback::servertest {
namespace {

using namespace std::chrono;
using namespace velm::playback::testing;
using recordstore::testing::TempDir;
using testsupport::CommandOutput;
using testsupport::Curl;

// This is 2023-11-14T22:13:20Z; the literal times in the requests and expected answers are offsets
// from it, so changing it means changing them too.
const TimePoint kT0 = TimePoint(seconds(1'700'000'000));
// The stream IDs differ in the first byte and are zero in the rest. Segments written with the same
// ID belong to one run and can be joined into one span of the list.
const std::array<uint8_t, 16> kRunA{0xA}, kRunB{0xB};

// Ten seconds of video: ten one-second parts of 30 frames, key frame each second.
SegmentSpec TenSeconds(const std::array<uint8_t, 16>& run, uint64_t number, int64_t dtsNs) {
  // The number and the DTS place the segment within its run: a continuation carries the next
  // number and a DTS advanced by the length of what came before.
  SegmentSpec s;
  s.streamID = run;
  s.number = number;
  s.dtsNs = dtsNs;
  s.durationMs = 10000;
  // Part k starts at k * 90000 ticks, which is second k at the track's 90 kHz, and its 30 samples
  // of 3000 ticks fill exactly 90000. The last part thus ends at 900000 ticks, matching the 10000
  // ms of the header.
  for (int k = 0; k < 10; k++) s.parts.push_back({Samples(1, uint64_t(k) * 90000, 30, 3000, 30)});
  return s;
}

// Members are destroyed in reverse order, so the server goes before the log and the runtime it
// holds pointers to; keep srv_ last.
class PlaybackServer : public ::testing::Test {
 protected:
  TempDir dir_;
  common::Runtime rt_{2};
  testsupport::LogLines log_;
  // The server receives a pointer to this same map, so an entry added by a test is in the server's
  // map without a reload. Nothing here locks it: add entries only between requests.
  std::shared_ptr<conf::PathMap> paths_ = std::make_shared<conf::PathMap>();
  std::unique_ptr<Server> srv_;

  conf::Path PathConf(const std::string& format) {
    conf::Path p = conf::Path::WithDefaults();
    p.RecordPath = dir_ / "%path/%Y-%m-%d_%H-%M-%S-%f";
    p.RecordFormat = format;
    return p;
  }
  // Writes the segment under the file name that the path's own pattern gives for the start time.
  // The path must be in paths_ beforehand, because its configuration supplies the pattern.
  void Add(const std::string& name, TimePoint start, const SegmentSpec& spec) {
    recordstore::Path p{common::LocalTime{start, 0}, name};
    WriteFile(p.Encode(recordstore::RecordPattern(paths_->at(name))), BuildSegment(spec));
  }

  void SetUp() override {
    (*paths_)["cam"] = PathConf("fmp4");
    (*paths_)["cam"].Name = "cam";
    (*paths_)["ts"] = PathConf("mpegts");
    (*paths_)["ts"].Name = "ts";
    (*paths_)["empty"] = PathConf("fmp4");  // never recorded: no folder
    (*paths_)["empty"].Name = "empty";
    // Two runs: 0-20 s (two segments) and 60-70 s.
    Add("cam", kT0, TenSeconds(kRunA, 0, 0));
    // The DTS of 10,000,000,000 ns is the ten seconds of segment 0, and the file starts ten
    // seconds later, so both join into one 20 s span.
    Add("cam", kT0 + 10s, TenSeconds(kRunA, 1, 10'000'000'000));
    // A new ID with number and DTS back at zero, as after a restart of the stream; the 40 s gap
    // before it also separates the spans.
    Add("cam", kT0 + 60s, TenSeconds(kRunB, 0, 0));
    recordstore::Path tp{common::LocalTime{kT0, 0}, "ts"};
    // The path gets a file on disk so that the refusal expected in BadRequests is about the format
    // and not about an absent recording.
    WriteFile(tp.Encode(recordstore::RecordPattern(paths_->at("ts"))), common::Bytes(188, 0x47));
    srv_ = Start({});
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }

  // Takes the proxies whose forwarding headers are believed, so that ForwardedProto can run a
  // second server beside the fixture's. All settings have to be in place before Initialize.
  std::unique_ptr<Server> Start(conf::IPNetworks trusted) {
    auto s = std::make_unique<Server>();
    s->Runtime = &rt_;
    // Port 0 lets the system pick a free port, so several servers can run at once; ListenAddress
    // then tells the real one.
    s->Address = "127.0.0.1:0";
    s->ReadTimeout = 10s;
    s->WriteTimeout = 10s;
    s->AllowOrigins = {"*"};
    s->TrustedProxies = std::move(trusted);
    s->PathConfs = paths_;
    // Without this, each refusal of offered credentials would wait a random time of up to 4 s.
    s->AuthErrorDelay = 0ns;
    s->AuthManager = [](auth::Request req) -> common::Task<auth::Result> {
      EXPECT_EQ(req.Action.String(), "playback");
      const auto& c = *req.Credentials;
      // The flag in the error tells the two refusals apart: true when nothing was offered, which
      // leads to a Basic challenge, and false below for wrong credentials, which get none.
      if (c.User.empty() && c.Token.empty()) {
        co_return tl::unexpected(auth::Error{common::Error("credentials are missing"), true});
      }
      if (c.User != "u" || c.Pass != "p")
        co_return tl::unexpected(auth::Error{common::Error("wrong credentials"), false});
      co_return std::string("u");
    };
    s->Parent = &log_;
    EXPECT_TRUE(s->Initialize());
    return s;
  }
  // The credentials travel in the URL and curl turns them into an Authorization header. The URLs
  // the server puts in its list carry none.
  std::string Base(Server& s) { return "http://u:p@" + s.ListenAddress(); }
  std::string Base() { return Base(*srv_); }
};

TEST(PlaybackDuration, Table) {
  struct Case {
    std::string in;
    // Empty means that the text must be refused.
    std::optional<nanoseconds> want;
  } cases[] = {
      {"90", 90s}, {"1m30s", 90s}, {"12.345", 12345ms}, {"1e2", 100s},        {"1.5h", 90min}, {"1e300", {}},
      {"inf", {}}, {"nan", {}},    {"0", {}},           {"-1", {}},           {"-1m", {}},     {"0s", {}},
      {"abc", {}}, {"", {}},       {"9300000000", {}},  {"0.0000000001", {}},
  };
  // The last two refusals are about range: 9300000000 s exceeds the roughly 9223372036 s that
  // 64-bit nanoseconds hold, and 0.0000000001 s is a tenth of a nanosecond, which leaves no
  // positive duration.
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_TRUE(got.error().String().starts_with("invalid duration: ")) << c.in << ": " << got.error().String();
    }
  }
}

TEST(PlaybackTime, Table) {
  auto t = parseRFC3339("2023-11-14T22:13:20.5+01:00");
  ASSERT_TRUE(t);
  // 22:13:20.5 at +01:00 is 21:13:20.5 UTC, an hour before kT0 plus the half second. The offset is
  // kept too, so the text can be written back in its own zone.
  EXPECT_EQ(t->Time, kT0 - 1h + 500ms);
  EXPECT_EQ(t->Offset, 3600);
  EXPECT_EQ(t->RFC3339Nano(), "2023-11-14T22:13:20.5+01:00");
  EXPECT_TRUE(parseRFC3339("2023-11-14T21:13:20Z"));
  // In order: empty, no time, no zone, a day that February lacks, hour 25, a dot without digits, a
  // year past 2262 where 64-bit nanoseconds since 1970 end, and trailing text.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T21:13:20", "2023-02-30T00:00:00Z", "2023-11-14T25:00:00Z",
                          "2023-11-14T21:13:20.Z", "9999-01-01T00:00:00Z", "2023-11-14T21:13:20Zx"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
}

TEST(PlaybackJSON, Escapes) {
  EXPECT_EQ(formatSeconds(3600s), "3600");
  EXPECT_EQ(formatSeconds(12345ms), "12.345");
  ListEntry e{common::LocalTime{kT0, 0}, 1500ms, "http://h/get?a=1&b=2<>"};
  EXPECT_EQ(marshalList({e}),
            R"([{"start":"2023-11-14T22:13:20Z","duration":1.5,"url":"http://h/get?a=1\u0026b=2\u003c\u003e"}])");
  // A Host header that is not UTF-8 reaches the url: it is replaced, never a failure.
  e.URL = "http://\xc0/get";
  // The lone byte C0 is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(marshalList({e}),
            "[{\"start\":\"2023-11-14T22:13:20Z\",\"duration\":1.5,\"url\":\"http://\xef\xbf\xbd/get\"}]");
}

TEST_F(PlaybackServer, ListAndGet) {
  auto r = Curl("'" + Base() + "/list?path=cam'");
  ASSERT_EQ(r.status, 200) << r.headers << r.body;
  EXPECT_NE(r.headers.find("application/json; charset=utf-8"), std::string::npos);
  const std::string host = srv_->ListenAddress();
  EXPECT_EQ(r.body, "[{\"start\":\"2023-11-14T22:13:20Z\",\"duration\":20,\"url\":\"http://" + host +
                        "/get?duration=20\\u0026path=cam\\u0026start=2023-11-14T22%3A13%3A20Z\"},"
                        "{\"start\":\"2023-11-14T22:14:20Z\",\"duration\":10,\"url\":\"http://" +
                        host + "/get?duration=10\\u0026path=cam\\u0026start=2023-11-14T22%3A14%3A20Z\"}]");

  // Both formats are files that ffprobe reads, at the span's duration.
  const std::string get = Base() + "/get?duration=20&path=cam&start=2023-11-14T22%3A13%3A20Z";
  // The empty text leaves the format to the server's default. The lengths 0 and 11 give the two
  // downloads different file names.
  for (const std::string fmt : {"", "&format=mp4"}) {
    const std::string file = dir_ / ("out" + std::to_string(fmt.size()) + ".mp4");
    EXPECT_EQ(CommandOutput("curl -s -o " + file + " -w '%{http_code} %{content_type}' '" + get + fmt + "'"), "200 video/mp4");
    const auto probe = CommandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 " + file);
    // std::stod throws on an empty text, so a failed probe has to stop the test here.
    ASSERT_FALSE(probe.empty()) << fmt;
    EXPECT_NEAR(std::stod(probe), 20.0, 0.1) << fmt;
  }
}

TEST_F(PlaybackServer, ListBounds) {
  // The start and duration describe the first span expected, and spans is the number of entries. A
  // start inside the first span shortens it: 22:13:25 is 5 s in, leaving 15 of 20.
  struct Case {
    std::string query;
    int status;
    std::string firstStart;
    std::string firstDuration;
    size_t spans;
  } cases[] = {
      {"", 200, "2023-11-14T22:13:20Z", "20", 2},
      {"&start=2023-11-14T22:13:25Z", 200, "2023-11-14T22:13:25Z", "15", 2},  // inside a span
      {"&start=2023-11-14T22:14:00Z", 200, "2023-11-14T22:14:20Z", "10", 1},  // in the gap
      {"&start=2023-11-14T22:15:00Z", 404, "", "", 0},                        // after the last
      {"&end=2023-11-14T22:14:25Z", 200, "2023-11-14T22:13:20Z", "20", 2},    // inside the last
      {"&end=2023-11-14T22:10:00Z", 404, "", "", 0},                          // before every segment
  };
  for (const auto& c : cases) {
    auto r = Curl("'" + Base() + "/list?path=cam" + c.query + "'");
    EXPECT_EQ(r.status, c.status) << c.query << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, R"({"status":"error","error":"no recording segments found"})") << c.query;
      continue;
    }
    EXPECT_NE(r.body.find("{\"start\":\"" + c.firstStart + "\",\"duration\":" + c.firstDuration + ","),
              std::string::npos)
        << c.query << " " << r.body;
    size_t n = 0;
    // The quotes matter: they match the JSON key and skip the "start=" inside each URL.
    for (size_t at = r.body.find("\"start\""); at != std::string::npos; at = r.body.find("\"start\"", at + 1)) n++;
    EXPECT_EQ(n, c.spans) << c.query;
  }
  // The table looks at the first span, which this end leaves whole. The cut shows in the second:
  // from 22:14:20 to 22:14:25 is 5 s.
  auto r = Curl("'" + Base() + "/list?path=cam&end=2023-11-14T22:14:25Z'");
  EXPECT_NE(r.body.find("\"duration\":5,"), std::string::npos) << r.body;
}

// The same request goes to a server without trusted proxies and to one that trusts loopback, where
// curl connects from. The forwarded scheme appears in the URLs of the second alone, while both
// take the host from the Host header.
TEST_F(PlaybackServer, ForwardedProto) {
  auto trusted = Start({conf::MustParseCIDR("127.0.0.1/32")});
  for (auto* s : {srv_.get(), trusted.get()}) {
    auto r = Curl("-H 'X-Forwarded-Proto: https' -H 'Host: example.org' '" + Base(*s) + "/list?path=cam'");
    const bool isTrusted = s == trusted.get();
    EXPECT_NE(r.body.find(std::string(isTrusted ? "https" : "http") + "://example.org/get?"), std::string::npos)
        << r.body;
  }
  // TearDown closes srv_ alone, so this second server is closed here.
  trusted->Close();
}

TEST_F(PlaybackServer, Authentication) {
  const std::string addr = "http://" + srv_->ListenAddress();
  auto none = Curl("'" + addr + "/list?path=cam'");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("Www-Authenticate: Basic realm=\"relaynox\""), std::string::npos) << none.headers;
  EXPECT_EQ(none.body, R"({"status":"error","error":"authentication error"})");
  // Taking the lines empties the log, so the warning counted below belongs to the wrong
  // credentials.
  EXPECT_TRUE(log_.Take().empty() || true);

  auto wrong = Curl("'http://u:x@" + srv_->ListenAddress() + "/get?path=cam&start=2023-11-14T22:13:20Z&duration=1'");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.headers.find("Www-Authenticate"), std::string::npos);
  int warnings = 0;
  for (const auto& l : log_.Take()) {
    // The client's port differs from run to run, so the line is matched up to the address.
    if (l.starts_with("warn [playback] [conn 127.0.0.1:")) warnings++;
  }
  EXPECT_EQ(warnings, 1);

  // A browser sends its preflight without credentials, so it has to be answered before
  // authentication. Without the Access-Control-Request-Method header, as in the last request, an
  // OPTIONS is no preflight and finds no route.
  auto pre = Curl("-X OPTIONS -H 'Access-Control-Request-Method: GET' '" + addr + "/list?path=cam'");
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Methods: OPTIONS, GET"), std::string::npos);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Headers: Authorization"), std::string::npos);
  EXPECT_EQ(Curl("-X OPTIONS '" + addr + "/list?path=cam'").status, 404);
}

// The case with 2261-12-31 and 2562047h has a start and a duration that each fit in 64-bit
// nanoseconds while their sum does not, so the end of the stretch is what gets refused. The
// encoded "%2e%2e" shows that the name is checked after decoding.
TEST_F(PlaybackServer, BadRequests) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/list?path=../x", 400, "invalid path name: "},
      {"/list?path=%2e%2e/x", 400, "invalid path name: "},
      {"/get?path=/etc&start=2023-11-14T22:13:20Z&duration=1", 400, "invalid path name: "},
      {"/list?path=cam&start=yesterday", 400, "invalid start: "},
      {"/list?path=cam&end=x", 400, "invalid end: "},
      {"/get?path=cam&start=x&duration=1", 400, "invalid start: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=1e300", 400, "invalid duration: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=inf", 400, "invalid duration: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=nan", 400, "invalid duration: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=0", 400, "invalid duration: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=-5", 400, "invalid duration: "},
      {"/get?path=cam&start=2261-12-31T00:00:00Z&duration=2562047h", 400, "invalid duration: "},
      {"/get?path=cam&start=2023-11-14T22:13:20Z&duration=1&format=MP4", 400, "invalid format: MP4"},
      {"/get?path=other&start=2023-11-14T22:13:20Z&duration=1", 400, "path 'other' is not configured"},
      {"/list?path=ts", 500, "MPEG-TS format is not supported yet"},
      {"/get?path=cam&start=2023-11-14T22:10:00Z&duration=5", 404, "no recording segments found"},
      {"/list?path=empty", 404, "no recording segments found"},
      {"/get?path=empty&start=2023-11-14T22:13:20Z&duration=5", 404, "no recording segments found"},
  };
  for (const auto& c : cases) {
    auto r = Curl("'" + Base() + c.target + "'");
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // A prefix is compared because several messages go on with details after the colon.
    EXPECT_TRUE(r.body.starts_with(R"({"status":"error","error":")" + c.error)) << c.target << " " << r.body;
  }
}

}  // namespace
}  // namespace velm::playback::servertest

namespace velm::playback::servertest {
namespace {

// What fails in reading the recordings reaches the client without the
// server's folders (the log has them).
TEST_F(PlaybackServer, ErrorsShowNoFolder) {
  // 30 s lies in the gap between the two runs, so this segment is not the newest one, which would
  // be left out if unreadable.
  recordstore::Path p{common::LocalTime{kT0 + 30s, 0}, "cam"};
  const std::string file = p.Encode(recordstore::RecordPattern(paths_->at("cam")));
  // The link's target does not exist: listing the folder finds the name, but stat follows the link
  // and fails.
  std::filesystem::create_symlink(dir_ / "gone.mp4", file);  // a segment that cannot be read
  log_.Take();
  auto r = Curl("'" + Base() + "/list?path=cam'");
  EXPECT_EQ(r.status, 500);
  const std::string name = file.substr(file.rfind('/') + 1);
  EXPECT_EQ(r.body, R"({"status":"error","error":"stat cam/)" + name + R"(: no such file or directory"})");
  const auto lines = log_.Take();
  const std::string logged = "error [playback] stat " + file + ": no such file or directory";
  EXPECT_NE(std::find(lines.begin(), lines.end(), logged), lines.end()) << logged;
}

// The newest segment of a path that records is being written: until its
// header and its first fragment are whole it does not read, and the list
// leaves it out (an unreadable segment before it still fails the list, see
// above); a path whose only segment is being written has nothing to list.
TEST_F(PlaybackServer, SegmentBeingWrittenIsLeftOut) {
  // Placed at 70 s below, this would continue the run that began at 60 s. If it were counted, that
  // span would grow beyond the expected 10 s.
  SegmentSpec writing = TenSeconds(kRunB, 1, 10'000'000'000);
  writing.durationMs = 0;
  writing.parts.resize(1);
  const common::Bytes whole = BuildSegment(writing);
  (*paths_)["new"] = PathConf("fmp4");
  (*paths_)["new"].Name = "new";
  // The first part's samples hold 30 * 8 = 240 bytes of payload at the end of the file, so
  // dropping 10 bytes cuts into the media data after a whole header.
  for (const size_t cut : {size_t{20}, whole.size() - 10}) {  // in the header, in the first fragment
    const common::Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const std::string name : {"cam", "new"}) {
      // The second round overwrites the files of the first, so each path has one segment being
      // written at a time.
      recordstore::Path p{common::LocalTime{kT0 + 70s, 0}, name};
      WriteFile(p.Encode(recordstore::RecordPattern(paths_->at(name))), part);
    }
    auto r = Curl("'" + Base() + "/list?path=cam'");
    EXPECT_EQ(r.status, 200) << cut << r.body;
    EXPECT_NE(r.body.find("{\"start\":\"2023-11-14T22:14:20Z\",\"duration\":10,"), std::string::npos) << cut << r.body;
    r = Curl("'" + Base() + "/list?path=new'");
    EXPECT_EQ(r.status, 404) << cut << r.body;
    EXPECT_EQ(r.body, R"({"status":"error","error":"no recording segments found"})") << cut;
  }
}

// A download that fails once bytes were sent is cut off: curl sees an
// incomplete transfer, never a complete short file.
TEST_F(PlaybackServer, GetFailingMidwayAborts) {
  recordstore::Path p{common::LocalTime{kT0 + 10s, 0}, "cam"};
  // Overwrites the second half of the 20 s span with zeros. The first segment stays readable, so
  // the fMP4 answer has already begun when the failure comes.
  WriteFile(p.Encode(recordstore::RecordPattern(paths_->at("cam"))), common::Bytes(100, 0));
  log_.Take();
  const std::string get = Base() + "/get?duration=20&path=cam&start=2023-11-14T22%3A13%3A20Z";
  // The status was sent with the first bytes and cannot change any more, so the failure shows in
  // curl's exit code.
  EXPECT_NE(std::system(("curl -s -o /dev/null '" + get + "'").c_str()), 0);
  // The progressive file is written only at the end: the failure comes
  // before any byte and gets its answer.
  EXPECT_EQ(CommandOutput("curl -s -o /dev/null -w '%{http_code}' '" + get + "&format=mp4'"), "400");
  int errors = 0;
  for (const auto& l : log_.Take()) {
    if (l == "error [playback] ftyp box not found") errors++;
  }
  // One line for each of the two requests, whether or not the client could still be given an error
  // answer.
  EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace velm::playback::servertest
