#include "internal/dashboard/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/blocking.hpp"
#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/credential.hpp"
#include "internal/conf/redact.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

using testsupport::FileText;

std::shared_ptr<const conf::Conf> loadSettingsConf(const std::string& path) {
  auto loaded = conf::Load(path, {}, nullptr);
  EXPECT_TRUE(loaded) << ErrorOf(loaded);
  if (!loaded) return nullptr;
  return std::make_shared<conf::Conf>(std::move(loaded->first));
}

TEST(Settings, EveryEditableKeyIsAGlobalSettingOnce) {
  const auto keys = editableSettings();
  EXPECT_EQ(keys.size(), 93u);
  std::set<std::string_view> seen(keys.begin(), keys.end());
  EXPECT_EQ(seen.size(), keys.size());
  const defs::JSON global = conf::Conf::WithDefaults().Global().MarshalJSON();
  for (const auto key : keys) EXPECT_TRUE(global.contains(key)) << key;
  EXPECT_TRUE(isLocalSetting("appearance"));
  EXPECT_FALSE(isLocalSetting("rtspAddress"));
}

TEST(Settings, RequestBodies) {
  // The values as sent, byte for byte; a later key of the same name wins.
  auto r = decodeSettingsRequest(
      " {\"values\" : { \"log\\u004cevel\":\"debug\", \"rtsp\" :false,\"tunnelServices\":[ \"rt\\\"sp\" , "
      "{\"a\":\"}\"}] ,"
      "\"bitrateAlertMbps\": 1.50e1 ,\"rtsp\":true} ,\"save\":true,\"other\":{\"values\":1}}\n");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_TRUE(r->save);
  EXPECT_EQ(r->values, (std::map<std::string, std::string>{{"logLevel", "\"debug\""},
                                                           {"rtsp", "true"},
                                                           {"tunnelServices", "[ \"rt\\\"sp\" , {\"a\":\"}\"}]"},
                                                           {"bitrateAlertMbps", "1.50e1"}}));
  EXPECT_TRUE(decodeSettingsRequest("null"));
  EXPECT_TRUE(decodeSettingsRequest(R"({"values":null})"));
  for (const char* bad : {R"({"values":[]})", R"({"save":"yes"})", R"({"values":)", "[]"}) {
    EXPECT_FALSE(decodeSettingsRequest(bad)) << bad;
  }
  auto p = decodePasswordRequest(R"({"current":"old1","new":"n3w-pass","x":[]})");
  ASSERT_TRUE(p) << ErrorOf(p);
  EXPECT_EQ(p->current, "old1");
  EXPECT_EQ(p->next, "n3w-pass");
  EXPECT_FALSE(decodePasswordRequest(R"({"new":4})"));
}

TEST(Settings, Changes) {
  // The page's view: secrets redacted.
  defs::JSON current = defs::JSON::object();
  current["rtspAddress"] = ":8554";
  current["appearance"] = "system";
  current["tunnelServices"] = defs::JSON::array({"rtsp"});
  current["intercomURL"] = "https://desk:<redacted>@call.example.com/room";
  const common::Status standby = common::Fail("this computer (b) is a standby computer of the cluster: ...");
  struct Case {
    std::string name;
    std::map<std::string, std::string> values;
    common::Status notMain;
    int status;
    std::string error;
    std::map<std::string, std::string> changes;
  };
  const std::string mark = "\"<redacted>\"";
  const Case cases[] = {
      {"plain",
       {{"rtspAddress", "\":8555\""}, {"logLevel", "\"debug\""}},
       common::Ok(),
       200,
       "",
       {{"rtspAddress", "\":8555\""}, {"logLevel", "\"debug\""}}},
      {"unknown key stops all",
       {{"rtspAddress", "\":8555\""}, {"x", "1"}},
       common::Ok(),
       400,
       "setting 'x' can't be changed from the dashboard",
       {}},
      {"not on the page",
       {{"dashboardPass", "\"abcd\""}},
       common::Ok(),
       400,
       "setting 'dashboardPass' can't be changed from the dashboard",
       {}},
      {"every secret shown redacted stays",
       {{"tunnelToken", mark},
        {"alertTelegramToken", mark},
        {"alertWebhookURL", mark},
        {"edgePass", mark},
        {"goLivePass", mark},
        {"intercomURL", "\"https://desk:<redacted>@call.example.com/room\""}},
       common::Ok(),
       200,
       "",
       {}},
      {"a new secret is taken",
       {{"edgePass", "\"n3w\""}, {"intercomURL", "\"https://x:y@z/\""}},
       common::Ok(),
       200,
       "",
       {{"edgePass", "\"n3w\""}, {"intercomURL", "\"https://x:y@z/\""}}},
      {"a changed URL around the mark goes on (the configuration refuses it)",
       {{"intercomURL", "\"https://desk:<redacted>@other/room\""}},
       common::Ok(),
       200,
       "",
       {{"intercomURL", "\"https://desk:<redacted>@other/room\""}}},
      {"standby: own settings and unchanged shared ones",
       {{"appearance", "\"dark\""}, {"rtspAddress", "\":8554\""}, {"tunnelServices", "[\"rtsp\"]"}},
       standby,
       200,
       "",
       {{"appearance", "\"dark\""}}},
      {"standby: the same value written otherwise",
       {{"tunnelServices", "[ \"rtsp\" ]"}},
       standby,
       409,
       "this computer (b) is a standby computer of the cluster: ...",
       {}},
      {"standby: a changed shared setting",
       {{"appearance", "\"dark\""}, {"rtspAddress", "\":8555\""}},
       standby,
       409,
       "this computer (b) is a standby computer of the cluster: ...",
       {}},
      {"empty", {}, common::Ok(), 200, "", {}},
  };
  for (const auto& c : cases) {
    settingsRequest req;
    req.values = c.values;
    const auto v = settingsChanges(req, current, c.notMain);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.error, c.error) << c.name;
    EXPECT_EQ(v.changes, c.changes) << c.name;
  }
}

TEST(Settings, PasswordsAreStoredAsSaltedArgon2id) {
  auto a = passwordCredential("n3w-pass");
  auto b = passwordCredential("n3w-pass");
  ASSERT_TRUE(a) << ErrorOf(a);
  ASSERT_TRUE(b) << ErrorOf(b);
  EXPECT_TRUE(a->starts_with("argon2:$argon2id$v=19$m=65536,t=2,p=1$")) << *a;
  EXPECT_NE(*a, *b);  // a salt of its own
  std::string normalized = *a;
  EXPECT_TRUE(conf::Credential::Normalize(normalized));
  const conf::Credential cred{*a};
  EXPECT_TRUE(cred.Check("n3w-pass"));
  EXPECT_FALSE(cred.Check("n3w-pasS"));
  EXPECT_FALSE(cred.Check(""));
}

// The routes over an owner that takes every change.
class SettingsRoutesTest : public testsupport::InTempDir {
 protected:
  SettingsRoutesTest() : InTempDir("settings") {}
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testsupport::LogLines log_;
  testing::FakeParent parent_;
  common::ManualClock loopClock_;
  Dashboard d_;
  std::string file_;

  void Start(const std::string& yaml, bool withFile = true) {
    file_ = dir_.string() + "/velmlive.yml";
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << yaml;
    parent_.conf = loadSettingsConf(file_);
    parent_.log = &log_;
    d_.Runtime = &rt_;
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.Pass = parent_.conf->DashboardPass;
    if (withFile) d_.ConfPath = file_;
    d_.LoopTime = &loopClock_;
    ASSERT_TRUE(d_.Initialize());
  }
  testing::Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> headers = {"X-Requested-With: " + std::string(RequestOriginWord())};
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    return testing::Fetch(d_.ListenAddress(), method, target, headers, body);
  }
  void Login(const std::string& pass) {
    const auto r = Call("POST", "/api/login", nlohmann::json{{"pass", pass}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string set = r.Header("set-cookie");
    cookie_ = set.substr(0, set.find(';'));
  }
  std::string cookie_;
};

TEST_F(SettingsRoutesTest, ShowsRedactedAndKeepsSecretsOnTheWayBack) {
  const std::string yaml =
      "tunnelToken: tok3n\nedgePass: edg3pass\ngoLivePass: g0pass\nalertWebhookURL: https://hooks.example.com/x\n"
      "rtmpAddress: :1935\n";
  Start(yaml);
  auto r = Call("GET", "/api/settings");  // no password: this computer only
  ASSERT_EQ(r.status, 200) << r.body;
  const auto page = r.JSON();
  EXPECT_EQ(page["confPath"], file_);
  EXPECT_EQ(page["values"].size(), 93u);
  EXPECT_TRUE(r.body.starts_with(R"({"values":{"logLevel":"info","rtsp":)")) << r.body;  // the page's order
  for (const char* key : {"tunnelToken", "edgePass", "goLivePass", "alertWebhookURL"}) {
    EXPECT_EQ(page["values"][key], "<redacted>") << key;
  }
  EXPECT_EQ(page["values"]["alertTelegramToken"], "");
  EXPECT_EQ(page["values"]["rtmpAddress"], ":1935");
  EXPECT_EQ(r.body.find("tok3n"), std::string::npos);

  // The page's own values back, secrets as shown: nothing to change.
  nlohmann::json back = nlohmann::json::object();
  back["values"] = page["values"];
  back["save"] = true;
  const std::string everything = back.dump();
  r = Call("POST", "/api/settings", everything);
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(parent_.global_patches.size(), 1u);
  EXPECT_EQ(parent_.global_patches[0].find("redacted"), std::string::npos);
  EXPECT_EQ(parent_.global_patches[0].find("tunnelToken"), std::string::npos);
  EXPECT_NE(FileText(file_).find("tunnelToken: tok3n\nedgePass: edg3pass\ngoLivePass: g0pass\n"), std::string::npos);
  EXPECT_EQ(FileText(file_).find("redacted"), std::string::npos);
}

TEST_F(SettingsRoutesTest, SaveOrNotAndRefusals) {
  Start("rtmpAddress: :1935 # the encoders' port\nlogLevel: info\n");
  auto r = Call("POST", "/api/settings", R"({"values":{"rtmpAddress":":1940"},"save":true})");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(FileText(file_), "rtmpAddress: \":1940\"\nlogLevel: info\n");
  EXPECT_EQ(parent_.global_patches.back(), R"({"rtmpAddress":":1940"})");
  EXPECT_EQ(log_.Count("[dashboard] settings changed by 127.0.0.1:"), 1);

  r = Call("POST", "/api/settings", R"({"values":{"logLevel":"debug"},"save":false})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(FileText(file_), "rtmpAddress: \":1940\"\nlogLevel: info\n");

  const size_t patches = parent_.global_patches.size();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"values":{"logLevel":"warn","x":1},"save":true})", 400, "setting 'x' can't be changed from the dashboard"},
      {R"({"values":{"rtsp":"yes"},"save":true})", 400, ""},
      {R"({"values":{}})", 200, ""},
  };
  for (const auto& c : cases) {
    r = Call("POST", "/api/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.JSON()["error"], c.error);
  }
  EXPECT_EQ(parent_.global_patches.size(), patches);

  // The configuration's refusal reaches the page unchanged, and nothing is
  // written.
  parent_.global_answer = common::Fail("'bitrateAlertMbps' must be between 0.5 and 500");
  r = Call("POST", "/api/settings", R"({"values":{"bitrateAlertMbps":900},"save":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "'bitrateAlertMbps' must be between 0.5 and 500");
  EXPECT_EQ(FileText(file_), "rtmpAddress: \":1940\"\nlogLevel: info\n");

  // A standby computer of a cluster.
  parent_.global_answer = common::Ok();
  d_.MainCheck = [] { return common::Status(common::Fail("this computer is part of a cluster and there's no main")); };
  r = Call("POST", "/api/settings", R"({"values":{"rtmpAddress":":1941"}})");
  EXPECT_EQ(r.status, 409);
}

// A change whose reload closes the dashboard that asked (its password, the
// log level) is answered as it closes, and its file step follows.
TEST_F(SettingsRoutesTest, AChangeThatClosesItsDashboard) {
  Start("logLevel: info\n");
  parent_.reload = [this] { d_.Close(); };
  const auto r = Call("POST", "/api/settings", R"({"values":{"logLevel":"debug"},"save":true})");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_TRUE(common::testing::Eventually([&] { return FileText(file_) == "logLevel: \"debug\"\n"; }));
  EXPECT_EQ(FileText(file_), "logLevel: \"debug\"\n");
}

TEST_F(SettingsRoutesTest, Password) {
  Start("dashboardPass: old-pass\n");
  Login("old-pass");
  // The current password is asked before anything else; a short new one
  // is refused.
  auto r = Call("POST", "/api/password", R"({"current":"old-pass","new":"abc"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "the new password must be at least 4 characters long");
  r = Call("POST", "/api/password", R"({"current":"old-pass","new":"\u00e9\u00e9"})");  // two characters, four bytes
  EXPECT_EQ(r.status, 200) << r.body;
  r = Call("POST", "/api/password", R"({"current":"old-pass","new":"n3w-pass"})");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  const std::string text = FileText(file_);
  ASSERT_TRUE(text.starts_with("dashboardPass: \"argon2:$argon2id$")) << text;
  const conf::Credential stored{text.substr(16, text.size() - 18)};
  EXPECT_TRUE(stored.Check("n3w-pass"));
  EXPECT_EQ(text.find("n3w-pass"), std::string::npos);
  EXPECT_EQ(log_.Count("[dashboard] password changed from 127.0.0.1:"), 2);
  EXPECT_EQ(log_.Count("n3w-pass"), 0);
}

TEST_F(SettingsRoutesTest, PasswordWithoutAFile) {
  Start("dashboardPass: old-pass\n", false);
  Login("old-pass");
  // Even a wrong current password gets this answer, at once.
  auto r = Call("POST", "/api/password", R"({"current":"wrong","new":"n3w-pass"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "there's no configuration file to save the password into");
  r = Call("POST", "/api/password", R"({"current":)");
  EXPECT_EQ(r.status, 400);
}

}  // namespace
}  // namespace velm::dashboard
