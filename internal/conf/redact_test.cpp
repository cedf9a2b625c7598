#include "internal/conf/redact.hpp"

#include <gtest/gtest.h>

#include "internal/conf/conf_codec.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/test_util.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

// A secret in every field that can hold one, global and per path; each
// holds "SECRET", so that a dump shows any secret left in the clear.
constexpr std::string_view kSecrets = R"(
authInternalUsers:
- user: admin
  pass: SECRETadmin
  permissions: [{action: api}]
- user: any
  permissions: [{action: read}]
authHTTPAddress: http://u:SECREThttp@127.0.0.1:9/auth
authJWTJWKS: https://u:SECRETjwks@127.0.0.1/jwks
hlsCDNSecret: SECRETcdn
webrtcICEServers2:
- url: turn:127.0.0.1:3478
  username: u
  password: SECRETice
webrtcICEServers: ['turn:u:SECRETlegacy:127.0.0.1:3478']
tunnelToken: SECRETtunnel
dashboardPass: SECRETdash
updateURL: https://u:SECRETupd@127.0.0.1/updates/
alertTelegramToken: SECRETtg
alertWebhookURL: https://127.0.0.1/SECREThook
netlogURL: https://u:SECRETnet@127.0.0.1/netlog/
edgePass: SECRETedge
intercomURL: https://u:SECRETic@127.0.0.1/
clusterKey: SECRETclusterAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=
goLivePass: SECRETgolive
goLiveSource: cam
goLiveSource4K: cam4k
goLiveHubURL: https://u:SECREThub@127.0.0.1/
captionsVMixAddress: http://u:SECRETvmix@127.0.0.1:8088
pathDefaults:
  publishKey: SECRETdefaultkey
  srtReadPassphrase: SECRETreadphrase
paths:
  cam:
    source: rtsp://u:SECRETsrc@127.0.0.1:554/x
    forward:
    - dest: srt://127.0.0.1:9000?passphrase=SECRETforwardphrase&streamid=x
      moqTransport: quic
    - dest: whip://127.0.0.1:8889/x/whip
      whipBearerToken: SECRETwhip
      moqTransport: quic
  cam4k:
  pub:
    srtPublishPassphrase: SECRETpubphrase
    publishKey: SECRETpublishkey
    whepBearerToken: SECRETwhep
  redir:
    source: redirect
    sourceRedirect: rtsp://u:SECRETredir@127.0.0.1:554/z
  edgecam:
    edge: yes
)";

// The old per-path credentials, which exclude "authInternalUsers".
constexpr std::string_view kLegacySecrets = R"(
pathDefaults:
  readUser: dr
  readPass: SECRETdefaultread
paths:
  pub:
    publishUser: pu
    publishPass: SECRETpubpass
    readUser: ru
    readPass: SECRETreadpass
)";

Conf Validated(std::string_view yaml) {
  Conf c = Conf::WithDefaults();
  if (auto st = yamlwrapper::Unmarshal(yaml, c); !st) ADD_FAILURE() << st.error().Message();
  auto st = c.Validate(nullptr);
  EXPECT_EQ(ErrorOf(st), "");
  return c;
}

// Everything a configuration shows: the keyed fields and the resolved paths.
std::string Dump(const Conf& c) {
  std::string out = jsonwrapper::Dump(jsonwrapper::ToJSON(c));
  for (const auto& [name, p] : c.Paths) out += "\n" + name + ": " + jsonwrapper::Dump(jsonwrapper::ToJSON(p));
  return out;
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Redact, EverySecret) {
  for (std::string_view yaml : {kSecrets, kLegacySecrets}) {
    const Conf c = Validated(yaml);
    const Conf before = c.Clone();
    const Conf r = Redact(c);
    EXPECT_EQ(c, before);  // the argument is not changed
    EXPECT_GT(Count(Dump(c), "SECRET"), 5u);
    EXPECT_EQ(Count(Dump(r), "SECRET"), 0u) << yaml;
  }
  const Conf c = Validated(kSecrets);
  const Conf r = Redact(c);

  EXPECT_EQ(r.DashboardPass, "<redacted>");
  EXPECT_EQ(r.AuthInternalUsers.at(0).Pass, "<redacted>");
  EXPECT_EQ(r.AuthInternalUsers.at(1).Pass, "");  // no mark for an empty secret
  EXPECT_EQ(r.AuthInternalUsers.at(0).User, "admin");
  EXPECT_EQ(r.AuthHTTPAddress, "http://u:<redacted>@127.0.0.1:9/auth");
  EXPECT_EQ(r.PathDefaults.PublishKey, "<redacted>");
  EXPECT_EQ(r.OptionalPaths->at("pub").Values.PublishKey, "<redacted>");

  const Path& cam = r.Paths.at("cam");
  EXPECT_EQ(cam.Source, "rtsp://u:<redacted>@127.0.0.1:554/x");
  ASSERT_EQ(cam.Forward.size(), 3u);
  EXPECT_EQ(cam.Forward[0].Dest, "srt://127.0.0.1:9000?passphrase=<redacted>&streamid=x");
  EXPECT_EQ(cam.Forward[1].WHIPBearerToken, "<redacted>");
  EXPECT_EQ(cam.Forward[2].Dest, GoLiveDest(c, "live/program", "<redacted>"));
  EXPECT_EQ(r.Paths.at("cam4k").Forward.at(0).Dest, GoLiveDest(c, "live/program4k", "<redacted>"));
  EXPECT_EQ(r.Paths.at("edgecam").Source, EdgeSource(c, "edgecam", "<redacted>", Duration()));
}

TEST(Redact, NothingToHide) {
  const Conf c = Validated("edge: no\npaths:\n  cam:\n    source: rtsp://127.0.0.1/x\n");
  EXPECT_EQ(Redact(c), c);
}

TEST(Redact, URLs) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"rtsp://user:pass@host:554/p", "rtsp://user:<redacted>@host:554/p"},
      {"rtsp://user:@host/p", "rtsp://user:@host/p"},
      {"rtsp://user@host/p", "rtsp://user@host/p"},
      {"rtsp://u:p@ss@h/x", "rtsp://u:<redacted>@h/x"},
      {"rtsp://h/p@q:r", "rtsp://h/p@q:r"},
      {"http://a:b@h/x?y=z#f", "http://a:<redacted>@h/x?y=z#f"},
      {"srt://h:1?streamid=a&passphrase=abcdefghij", "srt://h:1?streamid=a&passphrase=<redacted>"},
      {"srt://u:p@h:1?passphrase=abcdefghij&x=1", "srt://u:<redacted>@h:1?passphrase=<redacted>&x=1"},
      {"srt://h:1?passphrase=", "srt://h:1?passphrase="},
      {"srt://h:1?xpassphrase=abc", "srt://h:1?xpassphrase=abc"},
      {"publisher", "publisher"},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(RedactURL(tc.in), tc.want) << tc.in;

  EXPECT_EQ(RedactLegacyICEServer("turn:u:p:host:3478"), "turn:u:<redacted>:host:3478");
  EXPECT_EQ(RedactLegacyICEServer("turn:u::host:3478"), "turn:u::host:3478");
  EXPECT_EQ(RedactLegacyICEServer("stun:host:3478"), "stun:host:3478");
}

// Saving the redacted view back changes no secret: the global view, the
// path defaults and the written entries, and the resolved paths patched
// onto their entries.
void ViewPatchedBack(std::string_view yaml) {
  const Conf c = Validated(yaml);
  const Conf r = Redact(c);

  Conf back = c.Clone();
  OptionalGlobal g;
  ASSERT_TRUE(g.UnmarshalJSON(r.Global().MarshalJSON()));
  ASSERT_EQ(ErrorOf(back.PatchGlobal(g)), "");
  OptionalPath defaults;
  ASSERT_TRUE(defaults.UnmarshalJSON(jsonwrapper::ToJSON(r.PathDefaults)));
  ASSERT_EQ(ErrorOf(back.PatchPathDefaults(defaults)), "");
  for (const auto& [name, entry] : *r.OptionalPaths) {
    OptionalPath e;
    ASSERT_TRUE(e.UnmarshalJSON(entry.MarshalJSON()));
    ASSERT_EQ(ErrorOf(back.ReplacePath(name, e)), "") << name;
  }
  EXPECT_EQ(Dump(back), Dump(c));

  Conf resolved = c.Clone();
  for (const auto& [name, p] : r.Paths) {
    OptionalPath e;
    ASSERT_TRUE(e.UnmarshalJSON(jsonwrapper::ToJSON(p)));
    ASSERT_EQ(ErrorOf(resolved.PatchPath(name, e)), "") << name;
  }
  // Validation turned the old credentials into users; it does so again.
  if (AnyPathHasDeprecatedCredentials(resolved.OptionalPaths, resolved.PathDefaults)) {
    resolved.AuthInternalUsers = DefaultAuthInternalUsers();
  }
  ASSERT_EQ(ErrorOf(resolved.Validate(nullptr)), "");
  for (const auto& [name, p] : c.Paths) {
    EXPECT_EQ(jsonwrapper::Dump(jsonwrapper::ToJSON(resolved.Paths.at(name))), jsonwrapper::Dump(jsonwrapper::ToJSON(p)))
        << name;
  }
}

TEST(Redact, ViewPatchedBackKeepsEverySecret) {
  for (std::string_view yaml : {kSecrets, kLegacySecrets}) {
    SCOPED_TRACE(yaml);
    ViewPatchedBack(yaml);
  }
}

}  // namespace
}  // namespace velm::conf
