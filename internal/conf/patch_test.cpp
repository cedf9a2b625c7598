#include <gtest/gtest.h>

#include <functional>

#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/redact.hpp"
#include "internal/conf/test_util.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

Conf FromYAML(std::string_view yaml) {
  Conf c = Conf::WithDefaults();
  if (auto st = yamlwrapper::Unmarshal(yaml, c); !st) ADD_FAILURE() << st.error().Message();
  return c;
}

// Decodes a change of global settings and applies it; the error text of
// either step, or "".
std::string PatchGlobal(Conf& c, std::string_view json) {
  auto parsed = jsonwrapper::Parse(json);
  if (!parsed) return std::string(parsed.error().Message());
  OptionalGlobal g;
  if (auto st = g.UnmarshalJSON(*parsed); !st) return std::string(st.error().Message());
  return ErrorOf(c.PatchGlobal(g));
}

using testing::Entry;

std::string Keys(const Conf& c) { return jsonwrapper::Dump(jsonwrapper::ToJSON(c)); }

constexpr std::string_view kStored = R"(
authInternalUsers:
- {user: admin, pass: adminpw}
- {user: viewer, pass: viewer1, ips: [10.0.0.0/8]}
- {user: viewer, pass: viewer2, ips: [192.168.0.0/16]}
webrtcICEServers2:
- {url: 'turn:127.0.0.1:3478', username: u, password: icepw}
dashboardPass: dashpw
tunnelToken: tunneltok
authHTTPAddress: http://u:httppw@127.0.0.1:9/auth
)";

TEST(Patch, GlobalMatrix) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;                         // "" for success
    std::function<void(Conf&)> want;           // what changes; nothing else may
  };
  const Case cases[] = {
      {"set", R"({"logLevel":"debug"})", "", [](Conf& c) { c.LogLevel = LogLevel::Debug; }},
      {"null is not given", R"({"logLevel":null})", "", [](Conf&) {}},
      {"unknown key", R"({"logLevell":"debug"})", "json: unknown field \"logLevell\"", nullptr},
      {"bad value", R"({"logLevel":"loud"})", "invalid log level: 'loud'", nullptr},
      {"whole secret kept", R"({"dashboardPass":"<redacted>","tunnelToken":"<redacted>"})", "", [](Conf&) {}},
      {"whole secret replaced", R"({"dashboardPass":"newpw"})", "", [](Conf& c) { c.DashboardPass = "newpw"; }},
      {"secret cleared", R"({"tunnelToken":""})", "", [](Conf& c) { c.TunnelToken = ""; }},
      {"URL secret kept", R"({"authHTTPAddress":"http://u:<redacted>@127.0.0.1:9/auth"})", "", [](Conf&) {}},
      {"URL secret changed elsewhere", R"({"authHTTPAddress":"http://u:<redacted>@127.0.0.2:9/auth"})",
       "cannot keep the redacted secret of 'authHTTPAddress': the rest of its value was changed, give the secret "
       "again",
       nullptr},
      {"URL replaced", R"({"authHTTPAddress":"http://127.0.0.2/auth"})", "",
       [](Conf& c) { c.AuthHTTPAddress = "http://127.0.0.2/auth"; }},
      {"users matched by name",
       R"({"authInternalUsers":[{"user":"viewer","pass":"<redacted>"},{"user":"admin","pass":"<redacted>"}]})", "",
       [](Conf& c) {
         std::vector<AuthInternalUser> users(2);
         users[0].User = "viewer";
         users[0].Pass = "viewer1";
         users[1].User = "admin";
         users[1].Pass = "adminpw";
         c.AuthInternalUsers = users;
       }},
      {"same name matched in order",
       R"({"authInternalUsers":[{"user":"viewer","pass":"<redacted>"},{"user":"viewer","pass":"<redacted>"}]})", "",
       [](Conf& c) {
         std::vector<AuthInternalUser> users(2);
         users[0].User = users[1].User = "viewer";
         users[0].Pass = "viewer1";
         users[1].Pass = "viewer2";
         c.AuthInternalUsers = users;
       }},
      {"unknown user", R"({"authInternalUsers":[{"user":"ghost","pass":"<redacted>"}]})",
       "cannot keep redacted password for user \"ghost\": user not found", nullptr},
      {"renamed user", R"({"authInternalUsers":[{"user":"admin2","pass":"<redacted>"}]})",
       "cannot keep redacted password for user \"admin2\": user not found", nullptr},
      {"ICE server kept",
       R"({"webrtcICEServers2":[{"url":"turn:127.0.0.1:3478","username":"u","password":"<redacted>"}]})", "",
       [](Conf&) {}},
      {"ICE server changed",
       R"({"webrtcICEServers2":[{"url":"turn:127.0.0.2:3478","username":"u","password":"<redacted>"}]})",
       "cannot keep redacted password for ICE server \"turn:127.0.0.2:3478\": server not found", nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Conf stored = FromYAML(kStored);
    Conf c = stored.Clone();
    EXPECT_EQ(PatchGlobal(c, tc.json), tc.error);
    if (!tc.want) continue;
    Conf want = stored.Clone();
    tc.want(want);
    EXPECT_EQ(Keys(c), Keys(want));
  }
}

// Every global secret sent back as shown keeps its stored value.
TEST(Patch, EveryGlobalSecretSentBackAsShown) {
  Conf stored = FromYAML(kStored);
  size_t seen = 0;
  OptionalGlobalValues keys;
  (void)OptionalGlobalValues::VisitFields(keys, [&](const fields::Info& info, auto&) {
    const SecretKind kind = GlobalSecretKind(info.key);
    if (kind == SecretKind::None) return common::Ok();
    ++seen;
    SCOPED_TRACE(info.key);
    const std::string value = kind == SecretKind::Whole ? "s3cret" : "https://u:s3cret@127.0.0.1/x";
    Conf c = stored.Clone();
    EXPECT_EQ(PatchGlobal(c, "{\"" + std::string(info.key) + "\":\"" + value + "\"}"), "");
    const std::string with_secret = Keys(c);
    const std::string shown = kind == SecretKind::Whole ? "<redacted>" : RedactURL(value);
    EXPECT_EQ(PatchGlobal(c, "{\"" + std::string(info.key) + "\":\"" + shown + "\"}"), "");
    EXPECT_EQ(Keys(c), with_secret);
    return common::Ok();
  });
  EXPECT_EQ(seen, 16u);
}

TEST(Patch, GivenKeysOnly) {
  auto parsed = jsonwrapper::Parse(R"({"logLevel":"debug"})");
  ASSERT_TRUE(parsed);
  OptionalGlobal g;
  ASSERT_TRUE(g.UnmarshalJSON(*parsed));
  EXPECT_EQ(jsonwrapper::Dump(g.MarshalJSON()), R"({"logLevel":"debug"})");
}

TEST(Patch, PathEntries) {
  Conf c = FromYAML(
      "pathDefaults:\n  publishKey: defaultkey1\n"
      "paths:\n  cam:\n    source: rtsp://u:pw@127.0.0.1/x\n    publishKey: campublishkey\n");

  EXPECT_EQ(ErrorOf(c.AddPath("cam", OptionalPath{})), "path already exists");
  auto missing = c.PatchPath("nope", OptionalPath{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrPathNotFound));
  EXPECT_EQ(ErrorOf(c.RemovePath("nope")), "path not found");

  // A patch keeps the entry's other keys.
  ASSERT_EQ(ErrorOf(c.PatchPath("cam", Entry(R"({"record":true})"))), "");
  EXPECT_EQ(*c.OptionalPaths->at("cam").Values.Source, "rtsp://u:pw@127.0.0.1/x");
  EXPECT_TRUE(*c.OptionalPaths->at("cam").Values.Record);

  // Secrets sent back as shown keep the entry's values.
  ASSERT_EQ(ErrorOf(c.PatchPath(
                "cam", Entry(R"({"source":"rtsp://u:<redacted>@127.0.0.1/x","publishKey":"<redacted>"})"))),
            "");
  EXPECT_EQ(*c.OptionalPaths->at("cam").Values.Source, "rtsp://u:pw@127.0.0.1/x");
  EXPECT_EQ(*c.OptionalPaths->at("cam").Values.PublishKey, "campublishkey");
  EXPECT_EQ(ErrorOf(c.PatchPath("cam", Entry(R"({"source":"rtsp://u:<redacted>@127.0.0.9/x"})"))),
            "cannot keep the redacted secret of 'source': the rest of its value was changed, give the secret again");

  // ReplacePath keeps the replaced entry's secrets; a new entry given the
  // mark keeps inheriting the defaults' value.
  ASSERT_EQ(ErrorOf(c.ReplacePath("cam", Entry(R"({"publishKey":"<redacted>"})"))), "");
  EXPECT_EQ(*c.OptionalPaths->at("cam").Values.PublishKey, "campublishkey");
  EXPECT_FALSE(c.OptionalPaths->at("cam").Values.Source);
  ASSERT_EQ(ErrorOf(c.ReplacePath("new", Entry(R"({"publishKey":"<redacted>"})"))), "");
  EXPECT_FALSE(c.OptionalPaths->at("new").Values.PublishKey);
  ASSERT_EQ(ErrorOf(c.AddPath("added", Entry(R"({"publishKey":"<redacted>","record":true})"))), "");
  EXPECT_FALSE(c.OptionalPaths->at("added").Values.PublishKey);
  EXPECT_TRUE(*c.OptionalPaths->at("added").Values.Record);

  ASSERT_EQ(ErrorOf(c.PatchPathDefaults(Entry(R"({"publishKey":"<redacted>","maxReaders":3})"))), "");
  EXPECT_EQ(c.PathDefaults.PublishKey, "defaultkey1");
  EXPECT_EQ(c.PathDefaults.MaxReaders, 3);

  ASSERT_EQ(ErrorOf(c.RemovePath("new")), "");
  EXPECT_FALSE(c.OptionalPaths->contains("new"));
}

TEST(Patch, ForwardDestinations) {
  Conf c = FromYAML(
      "goLive: yes\ngoLiveAddress: g.example\ngoLivePass: glpw\ngoLiveSource: cam\n"
      "paths:\n  cam:\n    forward:\n"
      "    - {dest: 'srt://127.0.0.1:9000?passphrase=phrase12345', whipBearerToken: ''}\n"
      "    - {dest: 'whip://127.0.0.1/a/whip', whipBearerToken: tok1}\n"
      "    - {dest: 'whip://127.0.0.1/a/whip', whipBearerToken: tok2}\n");
  const Forward stored = *c.OptionalPaths->at("cam").Values.Forward;
  const std::string golive = GoLiveDest(c, "live/program", "<redacted>");
  // The view as shown, the Go Live destination included; reordered.
  const std::string shown = R"({"forward":[)"
                            R"({"dest":"whip://127.0.0.1/a/whip","whipBearerToken":"<redacted>"},)"
                            R"({"dest":"srt://127.0.0.1:9000?passphrase=<redacted>"},)"
                            R"({"dest":")" + golive + R"("},)"
                            R"({"dest":"whip://127.0.0.1/a/whip","whipBearerToken":"<redacted>"}]})";
  ASSERT_EQ(ErrorOf(c.PatchPath("cam", Entry(shown))), "");
  const Forward& got = *c.OptionalPaths->at("cam").Values.Forward;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], stored[1]);
  EXPECT_EQ(got[1], stored[0]);
  EXPECT_EQ(got[2], stored[2]);

  EXPECT_EQ(ErrorOf(c.PatchPath("cam", Entry(R"({"forward":[{"dest":"whip://127.0.0.9/whip","whipBearerToken":"<redacted>"}]})"))),
            "cannot keep redacted secrets of forward destination \"whip://127.0.0.9/whip\": destination not found");
}

}  // namespace
}  // namespace velm::conf
