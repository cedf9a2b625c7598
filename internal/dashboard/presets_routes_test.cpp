/*
 * Exercises the preset routes over real HTTP: a test writes a YAML configuration into its own
 * temporary directory, Start brings up a Dashboard on it, and Call sends the requests. Outcomes
 * are read from the JSON reply, the presets file, the configuration file, the log lines and the
 * settings patches that the fake parent records. Start has to run before Call, because the address
 * that Call dials comes from the running dashboard. The apply tests and the damaged-file test
 * write the presets file by hand, so they depend on its exact name and place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/presets.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;
using testsupport::FileText;

// The routes over an owner that takes every change and whose running
// configuration is the file as the test started it.
class PresetsRoutesTest : public testsupport::InTempDir {
 protected:
  PresetsRoutesTest() : InTempDir("presets-routes") {}
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testsupport::LogLines log_;
  testing::FakeParent parent_;
  common::ManualClock loopClock_;
  // Keeps the addresses of the runtime, log hub, parent and clock above. Members are destroyed in
  // reverse order, so declaring it after them makes it go first, while those objects still exist.
  Dashboard d_;
  std::string file_;

  // The presets lie in the same directory as the configuration file, which is where the routes
  // look for them once ConfPath is set.
  std::string presetsFile() const { return (dir_ / kPresetsFileName).string(); }

  // A failed ASSERT here returns from Start only and the calling test runs on, so the first
  // failure reported is the one to look at. With withFile false the configuration is still loaded
  // from disk, but the dashboard isn't told its path.
  void Start(const std::string& yaml, bool withFile = true) {
    file_ = dir_.string() + "/velmlive.yml";
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before Load reads it.
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << yaml;
    auto loaded = conf::Load(file_, {}, nullptr);
    ASSERT_TRUE(loaded) << ErrorOf(loaded);
    parent_.conf = std::make_shared<conf::Conf>(std::move(loaded->first));
    parent_.log = &log_;
    d_.Runtime = &rt_;
    // Port 0 lets the system pick a free port, so tests can run side by side; ListenAddress gives
    // the real one.
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    if (withFile) d_.ConfPath = file_;
    d_.LoopTime = &loopClock_;
    ASSERT_TRUE(d_.Initialize());
  }
  // Adds the X-Requested-With header to reads and writes alike, so a status seen in a test is
  // about the preset and not about a missing header.
  testing::Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::Fetch(d_.ListenAddress(), method, target, {"X-Requested-With: " + std::string(RequestOriginWord())},
                          body);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& p : Call("GET", "/api/presets").JSON()["presets"]) out.push_back(p["name"]);
    return out;
  }
};

TEST_F(PresetsRoutesTest, BuiltinsSaveOverwriteAndDelete) {
  // Two entries stand under paths, but all_others isn't counted as a path of the preset: the save
  // below reports 1.
  Start("tunnelToken: t0k3n\nrtmpAddress: :1940\npaths:\n  cam:\n    label: Cam\n  all_others:\n");
  auto r = Call("GET", "/api/presets");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto list = r.JSON()["presets"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "PORT FORWARDING");
  EXPECT_EQ(list[1]["name"], "VELM SERVER");
  for (const auto& p : list) {
    EXPECT_EQ(p["builtin"], true);
    EXPECT_EQ(p["paths"], 0);
    EXPECT_EQ(p["hasTunnelToken"], false);
  }

  // The name is trimmed before it is compared, and the comparison ignores case, so this collides
  // with the built-in VELM SERVER. The error quotes the trimmed name as it was typed.
  r = Call("POST", "/api/presets", R"({"name": " velm server ", "route": "vps"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "a preset named 'velm server' already exists");
  // Overwriting keeps the spelling already in the list: "velm server" is sent and "VELM SERVER"
  // comes back. The result counts as a user preset from then on.
  r = Call("POST", "/api/presets", R"({"name": "velm server", "route": "vps", "overwrite": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "VELM SERVER");
  EXPECT_EQ(r.JSON()["builtin"], false);
  EXPECT_EQ(r.JSON()["paths"], 1);
  EXPECT_EQ(r.JSON()["hasTunnelToken"], true);
  // The reply tells that a token is held, but must not carry its value.
  EXPECT_EQ(r.body.find("t0k3n"), std::string::npos);
  // The match stops at the colon because the client's port differs from run to run.
  EXPECT_EQ(log_.Count("[dashboard] preset 'VELM SERVER' saved by 127.0.0.1:"), 1);
  struct stat st {};
  ASSERT_EQ(::stat(presetsFile().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read the file, since a saved preset can
  // hold the tunnel token in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(FileText(presetsFile()).find("\"rtmpAddress\": \":1940\""), std::string::npos);
  r = Call("GET", "/api/presets");
  // The saved version takes the place of the built-in at the same index instead of appearing
  // beside it.
  EXPECT_EQ(r.JSON()["presets"][1]["builtin"], false);

  // Deleting also ignores case. It removes the user's version, and the built-in it was hiding
  // shows again in the next listing.
  r = Call("DELETE", "/api/presets?name=velm%20SERVER");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  r = Call("GET", "/api/presets");
  EXPECT_EQ(r.JSON()["presets"][1]["builtin"], true);
  // No user version covers this one, so there is nothing to delete: the answer is 400 with a
  // reason, not the 404 of an unknown name.
  r = Call("DELETE", "/api/presets?name=port%20forwarding");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"],
            "'PORT FORWARDING' is built into VELM Live and can't be removed (overwrite it to keep your own version)");
  r = Call("DELETE", "/api/presets?name=nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["error"], "preset 'nope' not found");

  // A name of blanks is empty after trimming, 61 characters is one over the limit, and routes,
  // unlike names, are compared with their case: "VPS" is refused where "vps" was accepted above.
  struct Case {
    std::string body;
    std::string error;
  } refusals[] = {
      {R"({"name": "  "})", "the preset needs a name"},
      {R"({"name": ")" + std::string(61, 'x') + R"("})", "the name can be at most 60 characters long"},
      {R"({"name": "a", "route": "VPS"})", "invalid route"},
  };
  for (const auto& c : refusals) {
    r = Call("POST", "/api/presets", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
  }
  // The limit is inclusive: 60 characters still pass.
  r = Call("POST", "/api/presets", R"({"name": ")" + std::string(60, 'x') + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(PresetsRoutesTest, ExportImportAndTheLimit) {
  Start("tunnelToken: t0k3n\npaths:\n  cam:\n    label: Cam\n");
  ASSERT_EQ(Call("POST", "/api/presets", R"({"name": "studio", "route": "home"})").status, 200);
  auto r = Call("GET", "/api/presets/export?name=STUDIO");
  ASSERT_EQ(r.status, 200) << r.body;
  // The key itself has to be absent, not just its value, although the preset was saved from a
  // configuration with a token.
  EXPECT_EQ(r.body.find("tunnelToken"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("t0k3n"), std::string::npos);
  const std::string exported = r.body;
  r = Call("GET", "/api/presets/export?name=VELM%20SERVER");
  EXPECT_NE(r.body.find(R"("paths":null)"), std::string::npos) << r.body;

  // Carried to another computer: the file comes back under its own name,
  // then numbered.
  ASSERT_EQ(Call("DELETE", "/api/presets?name=studio").status, 200);
  // Import never refuses a taken name as saving does; it adds the next number. The same text sent
  // three times therefore gives three presets, none with a token.
  for (const std::string name : {"studio", "studio (2)", "studio (3)"}) {
    r = Call("POST", "/api/presets/import", exported);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON()["name"], name);
    EXPECT_EQ(r.JSON()["hasTunnelToken"], false);
  }
  // A token in the body is never taken; an unknown route is dropped.
  nlohmann::json other = nlohmann::json::parse(exported);
  other["name"] = "other";
  // Saving answers 400 to this same route, while import accepts the record and empties the route.
  other["route"] = "VPS";
  other["settings"]["tunnelToken"] = "sneaky";
  other["settings"]["dashboardPass"] = "x";
  // A record without a time decodes to the zero time of year 1, so the route has to put in a time
  // of its own.
  other.erase("savedAt");
  r = Call("POST", "/api/presets/import", other.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["route"], "");
  EXPECT_EQ(r.JSON()["hasTunnelToken"], false);
  EXPECT_NE(r.JSON()["savedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(FileText(presetsFile()).find("sneaky"), std::string::npos);
  EXPECT_EQ(FileText(presetsFile()).find("dashboardPass"), std::string::npos);

  struct Case {
    std::string body;
    std::string error;
  } refusals[] = {
      {"[1, 2]", "not a preset file: "},
      {"{\"name\": 5}", "not a preset file: "},
      {"{\"name\": \"x\", \"paths\": [{\"name\": \"a\", \"label\": \"" + std::string(81, 'l') + "\"}]}",
       "the label can be at most 80 characters long"},
      {"{}", "the preset needs a name"},
  };
  // Only the start of each error is compared, because the parser's own detail follows "not a
  // preset file: ".
  for (const auto& c : refusals) {
    r = Call("POST", "/api/presets/import", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(std::string(r.JSON()["error"]).starts_with(c.error)) << r.body;
  }

  // Two built-ins and four user presets: 44 more reach the limit.
  for (int i = 0; i < 44; ++i) {
    // The one name serves 44 times because import numbers the duplicates: "p", "p (2)" and so on.
    ASSERT_EQ(Call("POST", "/api/presets/import", R"({"name": "p"})").status, 200);
  }
  r = Call("POST", "/api/presets/import", R"({"name": "p"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "there can be at most 50 presets");
  r = Call("POST", "/api/presets", R"({"name": "new one"})");
  EXPECT_EQ(r.JSON()["error"], "there can be at most 50 presets");
  // Overwriting replaces an entry, so the count stays at 50 and the limit doesn't stand in the
  // way.
  r = Call("POST", "/api/presets", R"({"name": "STUDIO", "overwrite": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "studio");
}

TEST_F(PresetsRoutesTest, ADamagedFileIsKept) {
  Start("logLevel: info\n");
  std::ofstream(presetsFile()) << "{\"presets\": [{\"name\": ";
  // The routes that change presets must fail as well: writing a fresh list over a file that
  // couldn't be read would lose whatever the user had in it.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/presets", ""},
           {"POST", "/api/presets", R"({"name": "a"})"},
           {"POST", "/api/presets/import", R"({"name": "a"})"},
           {"POST", "/api/presets/apply", R"({"name": "a"})"},
           {"DELETE", "/api/presets?name=a", ""},
       }) {
    const auto r = Call(method, target, body);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_TRUE(std::string(r.JSON()["error"]).starts_with("velmlive-presets.json is corrupted: ")) << r.body;
  }
  EXPECT_EQ(FileText(presetsFile()), "{\"presets\": [{\"name\": ");
}

TEST_F(PresetsRoutesTest, WithoutAConfigurationFile) {
  // The presets file is placed next to the configuration file, so without that path even the
  // listing fails instead of showing just the built-ins.
  Start("logLevel: info\n", false);
  const auto r = Call("GET", "/api/presets");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["error"], "there's no configuration file, presets can't be saved");
}

TEST_F(PresetsRoutesTest, ApplyKeepsATokenItDoesNotHoldAndStopsAtRefusedSettings) {
  Start("tunnelToken: t0k3n\npaths:\n  cam:\n    label: Cam\n");
  // Preset "a" has a placeholder for a token and an empty path list, "b" has an empty token and no
  // path list, and "c" has a real token. These are the cases that apply must tell apart.
  std::ofstream(presetsFile()) << R"({"presets": [
    {"name": "a", "route": "lan", "settings": {"tunnelToken": "<redacted>", "tunnelServerPort": 7001}, "paths": []},
    {"name": "b", "settings": {"tunnelToken": "", "publicAddress": "x.example"}},
    {"name": "c", "settings": {"tunnelToken": "n3w"}},
    {"name": "d", "paths": [{"name": "cam", "label": "Cam"}, {"name": "far", "label": "Far", "edge": true,
      "source": "edge"}, {"name": "pulled", "label": "P", "source": "rtsp://127.0.0.1:1/x"},
      {"name": "pub", "label": "Pub", "source": "publisher"}]}]})";
  // Without a "paths" key the configured paths are left alone, so cam stays and the three counts
  // are 0.
  auto r = Call("POST", "/api/presets/apply", R"({"name": "B"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","route":"","added":0,"removed":0,"relabeled":0})");
  ASSERT_EQ(parent_.global_patches.size(), 1u);
  // The empty token is left out of the patch; passing it on would wipe the token that the
  // configuration holds.
  EXPECT_EQ(parent_.global_patches[0], R"({"publicAddress":"x.example"})");
  EXPECT_NE(FileText(file_).find("tunnelToken: t0k3n\n"), std::string::npos);
  EXPECT_EQ(log_.Count("[dashboard] preset 'b' applied by 127.0.0.1:"), 1);
  EXPECT_EQ(d_.Events().Since(0).back().Message, "preset \"b\" applied");

  r = Call("POST", "/api/presets/apply", R"({"name": "c"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A real token does go into the patch.
  EXPECT_EQ(parent_.global_patches.back(), R"({"tunnelToken":"n3w"})");

  // Refused settings: nothing of the paths is touched.
  parent_.global_answer = common::Fail("'tunnelServerPort' is out of range");
  r = Call("POST", "/api/presets/apply", R"({"name": "a"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "settings of the preset: 'tunnelServerPort' is out of range");
  EXPECT_NE(FileText(file_).find("  cam:\n"), std::string::npos);
  parent_.global_answer = common::Ok();

  // An empty list removes every configured path.
  r = Call("POST", "/api/presets/apply", R"({"name": "a"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","route":"lan","added":0,"removed":1,"relabeled":0})");
  // The placeholder is dropped just like an empty token, which leaves only the port.
  EXPECT_EQ(parent_.global_patches.back(), R"({"tunnelServerPort":7001})");
  EXPECT_EQ(FileText(file_).find("cam"), std::string::npos) << FileText(file_);

  r = Call("POST", "/api/presets/apply", R"({"name": "zz"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON()["error"], "preset 'zz' not found");
}

TEST_F(PresetsRoutesTest, ApplyAddsAnEdgePathAsAnEdgePath) {
  Start("paths:\n  cam:\n    label: Cam\n");
  std::ofstream(presetsFile()) << R"({"presets": [
    {"name": "d", "paths": [{"name": "cam", "label": "Camera"}, {"name": "far", "label": "Far", "edge": true,
      "source": "edge"}, {"name": "pulled", "label": "P", "source": "rtsp://127.0.0.1:1/x"},
      {"name": "pub", "label": "Pub", "source": "publisher"}]}]})";
  // Of the four listed paths, cam exists and only gets a new label, while far, pulled and pub are
  // new: 3 added, 1 relabeled. Nothing is removed because cam is on the list.
  const auto r = Call("POST", "/api/presets/apply", R"({"name": "d"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok","route":"","added":3,"removed":0,"relabeled":1})");
  const std::string text = FileText(file_);
  // New paths are written as one-line JSON objects, which YAML also accepts. An edge path is
  // marked by its edge flag alone, so the source "edge" isn't written.
  EXPECT_NE(text.find(R"("far": {"edge":true,"label":"Far"})"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("source":"edge")"), std::string::npos) << text;
  // The source "publisher" is left out too; of the three new paths only pulled keeps its source.
  EXPECT_NE(text.find(R"("pub": {"label":"Pub"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("pulled": {"label":"P","source":"rtsp://127.0.0.1:1/x"})"), std::string::npos) << text;
  EXPECT_EQ(log_.Count("(paths: 3 added, 0 removed, 1 renamed)"), 1);
}

}  // namespace
}  // namespace velm::dashboard
