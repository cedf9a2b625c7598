/*
 * Tests the import from its parts up to the HTTP route: the tunnel file parser, the port table and
 * path trimming, then whole requests against a running Dashboard. The route tests use real files
 * in a temporary directory and a fake parent that records the global changes it receives. They
 * check the reply, the recorded changes and the text of the configuration file on disk. Start must
 * run before Import, which needs the listening address.
 */
#include "internal/dashboard/import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

// A case with an error text expects a refusal that starts with it, and its other fields are not
// looked at; an empty error expects success and compares every field.
TEST(TunnelClientFile, Forms) {
  struct Case {
    std::string name, text;
    std::string error;
    std::string addr;
    int64_t port;
    std::string token;
    std::vector<std::pair<std::string, int64_t>> proxies;
  };
  // The forms cover a port in quotes, a token written as a bare number, unknown keys and both YAML
  // list styles. For the broken YAML just the "yaml:" prefix is fixed, not the reader's wording
  // after it.
  const Case cases[] = {
      {"full",
       "serverAddr: relay.example.com\nserverPort: 7100\ntoken: s3cret\nother: 1\nproxies:\n"
       "  - name: cams\n    localPort: 8554\n    type: tcp\n  - {name: api, localPort: \"9997\"}\n",
       "",
       "relay.example.com",
       7100,
       "s3cret",
       {{"cams", 8554}, {"api", 9997}}},
      {"defaults", "proxies: []\n", "", "0.0.0.0", 7000, "", {}},
      {"empty file", "", "", "0.0.0.0", 7000, "", {}},
      {"json",
       R"({"serverAddr":"10.0.0.1","token":123,"proxies":[{"name":"a","localPort":1}]})",
       "",
       "10.0.0.1",
       7000,
       "123",
       {{"a", 1}}},
      {"bad port", "serverPort: seven\n", "'serverPort' must be a whole number", "", 0, "", {}},
      {"proxy without name", "proxies:\n  - localPort: 1\n", "proxy 1 has no name", "", 0, "", {}},
      {"proxy of the wrong type",
       "proxies:\n  - name: a\n  - 3\n",
       "proxy 2 must be a mapping of settings",
       "",
       0,
       "",
       {}},
      {"bad local port",
       "proxies:\n  - {name: a, localPort: [1]}\n",
       "proxy 1: 'localPort' must be a whole number",
       "",
       0,
       "",
       {}},
      {"not a mapping", "- a\n", "the file must hold a mapping of settings", "", 0, "", {}},
      {"not YAML", "a: [\n", "yaml:", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    auto f = parseTunnelClientFile(c.text);
    if (!c.error.empty()) {
      EXPECT_TRUE(ErrorOf(f).starts_with(c.error)) << c.name << ": " << ErrorOf(f);
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << ErrorOf(f);
    EXPECT_EQ(f->serverAddr, c.addr) << c.name;
    EXPECT_EQ(f->serverPort, c.port) << c.name;
    EXPECT_EQ(f->token, c.token) << c.name;
    // Copied into pairs because tunnelProxy has no equality operator.
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& p : f->proxies) got.emplace_back(p.name, p.localPort);
    EXPECT_EQ(got, c.proxies) << c.name;
  }
  // Fixes the message of the status query, which reaches the user behind the tunnel prefix.
  EXPECT_EQ(ErrorOf(readTunnelClientFile("/nonexistent/tunnel.yml")),
            "stat /nonexistent/tunnel.yml: no such file or directory");
}

TEST(Import, ServicesByPortAndPastedPaths) {
  conf::Conf c = conf::Conf::WithDefaults();
  c.RTSPSAddress = ":8554";  // the later address wins the port
  // An empty address has port 0 and is skipped, so the table must hold neither 9996 nor 0.
  c.PlaybackAddress = "";
  const auto m = servicesByPort(c);
  EXPECT_EQ(m.at(8554), "rtsp");
  EXPECT_EQ(m.at(1935), "rtmp");
  EXPECT_EQ(m.at(9997), "api");
  EXPECT_EQ(m.at(9991), "share");
  EXPECT_EQ(m.count(9996), 0u);
  EXPECT_EQ(m.count(0), 0u);

  // The quotes sit inside outer white space, so this passes only if the white space is trimmed
  // first; the backslashes and the inner space of the last path must survive.
  EXPECT_EQ(trimPastedPath("  \"C:\\old\\frpc.toml\" \n"), "C:\\old\\frpc.toml");
  EXPECT_EQ(trimPastedPath("\"\""), "");
  EXPECT_EQ(trimPastedPath(" /a b/c.yml "), "/a b/c.yml");
}

// The dashboard holds pointers to the runtime, log hub, parent and clock. Members are destroyed in
// reverse order, so d_ is declared after them and goes away first.
class ImportRoutesTest : public testsupport::InTempDir {
 protected:
  ImportRoutesTest() : InTempDir("import") {}
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testsupport::LogLines log_;
  testing::FakeParent parent_;
  common::ManualClock loopClock_;
  Dashboard d_;
  std::string file_;

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.string() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
  // Loads the same file that the dashboard is told to save to, so the parent's configuration and
  // the file on disk start out equal. A failed assertion returns from this function alone, not
  // from the test that called it.
  void Start(const std::string& yaml) {
    file_ = Write("velmlive.yml", yaml);
    auto loaded = conf::Load(file_, {}, nullptr);
    ASSERT_TRUE(loaded) << ErrorOf(loaded);
    parent_.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    parent_.log = &log_;
    d_.Runtime = &rt_;
    // Port 0 lets the system pick a free one; Import asks ListenAddress for the actual port.
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.ConfPath = file_;
    d_.LoopTime = &loopClock_;
    ASSERT_TRUE(d_.Initialize());
  }
  testing::Reply Import(const std::string& tunnel, const std::string& server) {
    // Both keys are sent each time, and an empty text stands for a file not chosen. Building the
    // body as JSON escapes the quotes that a pasted path may contain.
    const nlohmann::json body = {{"tunnelConfigPath", tunnel}, {"relaynoxPath", server}};
    return testing::Fetch(d_.ListenAddress(), "POST", "/api/import",
                          {"X-Requested-With: " + std::string(RequestOriginWord())}, body.dump());
  }
};

TEST_F(ImportRoutesTest, TunnelAndPaths) {
  Start("rtspAddress: :8554\npaths:\n  cam1:\n");
  // One proxy for each outcome: 8554 is the RTSP port and is taken, 9997 is the API port and is
  // held back, and 12345 belongs to no service.
  const std::string tunnel = Write("tunnel.yml",
                                   "serverAddr: relay.example.com\nserverPort: 7001\nproxies:\n"
                                   "  - {name: cams, localPort: 8554}\n  - {name: control, localPort: 9997}\n"
                                   "  - {name: other, localPort: 12345}\n");
  // Covers a path already present, paths with and without settings, one with its own label, and
  // the two kinds of name that are passed over.
  const std::string old = Write("old.yml",
                                "paths:\n  cam1:\n  cam2:\n    source: publisher\n  empty:\n  multiview:\n"
                                "  labelled: {label: Front}\n  all_others:\n  \"~^x$\":\n");
  // The quotes around one path and the space before the other check that the route trims pasted
  // text.
  auto r = Import("\"" + tunnel + "\"", " " + old);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["report"],
            nlohmann::json::array({"tunnel: relay.example.com:7001, services rtsp",
                                   "not imported: control (port 9997, not exposed for safety), other (port 12345)",
                                   "paths added: cam2, empty, labelled, multiview", "paths already present: cam1"}));
  // Exactly one global change: the tunnel settings travel together, and the added paths do not
  // come through here.
  ASSERT_EQ(parent_.global_patches.size(), 1u);
  EXPECT_EQ(parent_.global_patches[0],
            R"({"tunnel":true,"tunnelServerAddress":"relay.example.com","tunnelServerPort":7001,)"
            R"("tunnelServices":["rtsp"]})");
  const std::string text = testsupport::FileText(file_);
  // The missing label was filled in from the path's name, and the source was kept.
  EXPECT_NE(text.find("  \"cam2\": {\"label\":\"cam2\",\"source\":\"publisher\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"empty\": {\"label\":\"empty\"}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"labelled\": {\"label\":\"Front\"}\n"), std::string::npos) << text;
  // Added names are written in quotes, so the search is for the closing quote and colon.
  EXPECT_EQ(text.find("all_others\":"), std::string::npos) << text;
  EXPECT_NE(text.find("tunnelServices: [\"rtsp\"]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("tunnelToken"), std::string::npos) << text;  // the file gave none
  EXPECT_EQ(log_.Count("[dashboard] imported old configuration: tunnel: relay.example.com:7001"), 1);
}

TEST_F(ImportRoutesTest, Refusals) {
  Start("paths:\n  cam1:\n");
  // Kept to show at the end that none of the refused requests touched the file.
  const std::string before = testsupport::FileText(file_);
  const std::string missing = dir_.string() + "/missing.yml";
  const std::string badOld = Write("bad.yml", "paths:\n  cam:\n    source: nowhere\n");
  struct Case {
    std::string tunnel, server;
    std::string error;
  };
  // The first case trims to two empty paths. The last fixes the prefix alone: the file exists but
  // does not load, so the import stops before adding a path.
  const Case cases[] = {
      {"  ", "\"\"", "choose at least one file to import"},
      {missing, "", "tunnel client configuration: stat " + missing + ": no such file or directory"},
      {"", missing, "Relaynox configuration: stat " + missing + ": no such file or directory"},
      {"", badOld, "Relaynox configuration: "},
  };
  for (const auto& c : cases) {
    const auto r = Import(c.tunnel, c.server);
    EXPECT_EQ(r.status, 400) << c.tunnel << c.server;
    EXPECT_TRUE(r.JSON()["error"].get<std::string>().starts_with(c.error)) << r.body;
  }
  EXPECT_EQ(testsupport::FileText(file_), before);
  EXPECT_TRUE(parent_.global_patches.empty());
}

}  // namespace
}  // namespace velm::dashboard
