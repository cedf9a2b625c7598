#include "internal/conf/conf.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "common/encoding.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"
#include "tests/support/source_dir.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

// The defaults with a YAML text read over them.
common::Result<Conf> FromYAML(std::string_view yaml) {
  Conf c = Conf::WithDefaults();
  if (auto st = yamlwrapper::Unmarshal(yaml, c); !st) return common::Fail(st.error());
  return c;
}

TEST(YAML, Fixtures) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: success, then check runs
    std::function<void(const Conf&)> check;
  };
  const Case cases[] = {
      // Legacy booleans, only on plain scalars.
      {"api: yes", nullptr, [](const Conf& c) { EXPECT_TRUE(c.API); }},
      {"api: On", nullptr, [](const Conf& c) { EXPECT_TRUE(c.API); }},
      {"api: true", nullptr, [](const Conf& c) { EXPECT_TRUE(c.API); }},
      {"api: TRUE", nullptr, [](const Conf& c) { EXPECT_TRUE(c.API); }},
      {"rtsp: OFF", nullptr, [](const Conf& c) { EXPECT_FALSE(c.RTSP); }},
      {"api: y", "json: cannot unmarshal string into field api of type bool", nullptr},
      {"api: yES", "json: cannot unmarshal string into field api of type bool", nullptr},
      {"api: \"yes\"", "json: cannot unmarshal string into field api of type bool", nullptr},
      {"rtspEncryption: no", "json: cannot unmarshal bool into value of type string", nullptr},
      {"rtspEncryption: \"no\"", nullptr, [](const Conf& c) { EXPECT_EQ(c.RTSPEncryption, "no"); }},
      {"rtspEncryption: 'true'", nullptr, [](const Conf& c) { EXPECT_EQ(c.RTSPEncryption, "strict"); }},
      {"rtspEncryption: !!str yes", nullptr, [](const Conf& c) { EXPECT_EQ(c.RTSPEncryption, "strict"); }},
      {"rtspEncryption: |\n  optional\n", "invalid encryption: 'optional\n'", nullptr},
      {"logFile: &f on\napiAllowOrigins: [*f]", nullptr,
       [](const Conf& c) {
         EXPECT_EQ(c.LogFile, "on");  // anchored: left as text
         EXPECT_EQ(c.APIAllowOrigins, std::vector<std::string>{"on"});  // alias: left as text
       }},
      {"apiAllowOrigins: [a, off]", "json: cannot unmarshal bool into field apiAllowOrigins[1] of type string",
       nullptr},
      // Keys are converted too: a path named plainly "on" becomes "true".
      {"paths:\n  on:\n  'off':\n", nullptr,
       [](const Conf& c) {
         ASSERT_TRUE(c.OptionalPaths);
         EXPECT_EQ(c.OptionalPaths->size(), 2u);
         EXPECT_TRUE(c.OptionalPaths->contains("true"));
         EXPECT_TRUE(c.OptionalPaths->contains("off"));
       }},
      // Document markers.
      {"---\nlogFile: a.log\n", nullptr, [](const Conf& c) { EXPECT_EQ(c.LogFile, "a.log"); }},
      {"---\nlogFile: a.log\n---\n", "invalid YAML", nullptr},
      {"---\n---\n", "invalid YAML", nullptr},
      {"logFile: a.log\n...\nrtsp: no\n", "invalid YAML", nullptr},
      {"", "invalid YAML", nullptr},
      {"# nothing\n", "invalid YAML", nullptr},
      {"%YAML 1.2\n---\nlogFile: b.log\n", nullptr, [](const Conf& c) { EXPECT_EQ(c.LogFile, "b.log"); }},
      {"---\n", nullptr, [](const Conf& c) { EXPECT_EQ(c, Conf::WithDefaults()); }},
      {"logFile: ---x\n", nullptr, [](const Conf& c) { EXPECT_EQ(c.LogFile, "---x"); }},
      // Keys and nulls.
      {"LogLevel: info", "json: unknown field \"LogLevel\"", nullptr},
      {"pathDefaults:\n  foo: 1", "json: unknown field \"pathDefaults.foo\"", nullptr},
      {"authInternalUsers:\n- user: a\n- user: b\n  ipz: []", "json: unknown field \"authInternalUsers[1].ipz\"",
       nullptr},
      {"apiAllowOrigins:", "cannot set slice \"apiAllowOrigins\" to nil", nullptr},
      {"apiAllowOrigins: []", nullptr, [](const Conf& c) { EXPECT_TRUE(c.APIAllowOrigins.empty()); }},
      {"readTimeout:", nullptr, [](const Conf& c) { EXPECT_EQ(c.ReadTimeout, Duration()); }},
      {"logFile:", nullptr, [](const Conf& c) { EXPECT_EQ(c.LogFile, "velmlive.log"); }},
      {"readBufferCount: 512", nullptr,
       [](const Conf& c) { EXPECT_EQ(c.ReadBufferCount, std::optional<int64_t>(512)); }},
      {"readBufferCount: ~", nullptr, [](const Conf& c) { EXPECT_FALSE(c.ReadBufferCount); }},
      // Numbers and value types.
      {"writeQueueSize: 0x400", nullptr, [](const Conf& c) { EXPECT_EQ(c.WriteQueueSize, 1024); }},
      {"writeQueueSize: 1024.0", nullptr, [](const Conf& c) { EXPECT_EQ(c.WriteQueueSize, 1024); }},
      {"writeQueueSize: 1.5", "json: cannot unmarshal number 1.5 into field writeQueueSize of type int64", nullptr},
      {"writeQueueSize: \"1024\"", "json: cannot unmarshal string into field writeQueueSize of type int64", nullptr},
      {"bitrateAlertMbps: .inf", "json: unsupported value: +Inf", nullptr},
      {"bitrateAlertMbps: 7", nullptr, [](const Conf& c) { EXPECT_EQ(c.BitrateAlertMbps, 7.0); }},
      {"hlsSegmentMaxSize: 50MB", nullptr,
       [](const Conf& c) { EXPECT_EQ(uint64_t{c.HLSSegmentMaxSize}, 52'428'800u); }},
      {"hlsSegmentMaxSize: 50 MB",
       "byte quantity must be a positive integer with a unit of measurement like M, MB, MiB, G, GiB, or GB", nullptr},
      {"rtspTransports: [tcp, tcp]", nullptr,
       [](const Conf& c) { EXPECT_EQ(c.RTSPTransports, RTSPTransports{conf::RTSPProtocolTCP}); }},
      {"logLevel: Info", "invalid log level: 'Info'", nullptr},
      // Lists replace the defaults whole.
      {"authInternalUsers:\n- user: admin\n  pass: sha256:E9JJ8stBJ7QM+nV4ZoUCeHk/gU3tPFh/5YieiJp6n2w=\n"
       "  permissions:\n  - action: api\n",
       nullptr,
       [](const Conf& c) {
         ASSERT_EQ(c.AuthInternalUsers.size(), 1u);
         EXPECT_TRUE(c.AuthInternalUsers[0].Pass.Check("testpass"));
         EXPECT_EQ(c.AuthInternalUsers[0].Permissions,
                   (std::vector<AuthInternalUserPermission>{AuthInternalUserPermission{"api", ""}}));
       }},
      // Path defaults change key by key; entries hold only their keys.
      {"pathDefaults:\n  record: yes\npaths:\n  cam1:\n    record: no\n    source: rtsp://h/s\n  all_others:\n",
       nullptr,
       [](const Conf& c) {
         EXPECT_TRUE(c.PathDefaults.Record);
         EXPECT_EQ(c.PathDefaults.Source, "publisher");
         ASSERT_TRUE(c.OptionalPaths);
         const OptionalPathValues& cam1 = c.OptionalPaths->at("cam1").Values;
         EXPECT_EQ(cam1.Record, std::optional<bool>(false));
         EXPECT_EQ(cam1.Source, std::optional<std::string>("rtsp://h/s"));
         EXPECT_FALSE(cam1.RecordPath);
         EXPECT_EQ(c.OptionalPaths->at("all_others").Values, OptionalPathValues{});
       }},
      {"paths:\n  cam1:\n    recordFormat: mp4\n", "invalid record format 'mp4'", nullptr},
      {"paths:\n  cam1:\n    foo: 1\n", "json: unknown field \"foo\"", nullptr},
      {"paths: [a]", "json: cannot unmarshal array into field paths of type map[string]OptionalPath", nullptr},
      // YAML syntax and reader limits.
      {"logFile: [a\n", "yaml: line 2: end of sequence flow not found", nullptr},
      {"logFile: a\nlogFile: b\n", "yaml: line 2: mapping key \"logFile\" already defined", nullptr},
      {"? [a]\n: 1\n", "yaml: line 1: mapping keys must be scalars", nullptr},
      {"logFile: *nope\n", nullptr, nullptr},
      {"logFile: \"a\x7f\"", "yaml: control characters are not allowed", nullptr},
      {"logFile: \"\\x01\\t\"\r\napi: yes", nullptr, [](const Conf& c) { EXPECT_EQ(c.LogFile, "\x01\t"); }},
      {"hello", "json: cannot unmarshal string into value of type Conf", nullptr},
  };
  for (const auto& c : cases) {
    auto conf = FromYAML(c.yaml);
    if (c.error != nullptr) {
      EXPECT_EQ(ErrorOf(conf), c.error) << c.yaml;
    } else if (c.check) {
      ASSERT_TRUE(conf) << c.yaml << ": " << conf.error().Message();
      c.check(*conf);
    } else {
      EXPECT_FALSE(conf) << c.yaml;
    }
  }
}

// Found by fuzzing: the YAML reader takes a NUL byte for an endless run of
// empty documents.
TEST(YAML, NULBytes) {
  const char bytes[] = {0x2c, 0x22, 0x61, 0x31, 0x5f, 0x32, 0x36, 0x64, 0x65, static_cast<char>(0xf4),
                        0x61, 0x74, 0x22, 0x3a, 0x7b, 0x41, static_cast<char>(0x8b), static_cast<char>(0xa8),
                        0x00, 0x60, 0x60, 0x3a, 0x74, 0x72, 0x11, 0x45, 0x45, 0x7d};
  EXPECT_EQ(ErrorOf(FromYAML(std::string_view(bytes, sizeof(bytes)))), "yaml: control characters are not allowed");
  EXPECT_EQ(ErrorOf(FromYAML(std::string_view("api: yes\0", 9))), "yaml: control characters are not allowed");
}

TEST(YAML, AliasExpansionIsBounded) {
  // Each level refers to the previous one ten times: 10^7 values.
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  EXPECT_EQ(ErrorOf(yamlwrapper::ToJSON(yaml)), "yaml: document has more than 1000000 values");
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velm-conf-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] std::string File(const std::string& name, std::string_view content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  [[nodiscard]] std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Base64 of nonce and secretbox, wrapped every 60 characters with CR LF.
std::string Encipher(std::string_view key, std::string_view plain) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char k[crypto_secretbox_KEYBYTES] = {};
  std::copy_n(key.begin(), std::min(key.size(), sizeof(k)), k);
  common::Bytes box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const uint8_t*>(plain.data()),
                        plain.size(), box.data(), k);
  const std::string text = common::Base64Encode(box);
  std::string wrapped;
  for (size_t i = 0; i < text.size(); i += 60) wrapped += text.substr(i, 60) + "\r\n";
  return wrapped;
}

TEST(Load, FileChoice) {
  TempDir dir;
  const std::vector<std::string> names = {dir.Path("quorvell.yml"), dir.Path("velmlive.yml")};
  const env::Table no_env;

  // Neither default exists: the defaults, with an empty path.
  auto r = LoadWithEnv("", names, nullptr, no_env);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->second, "");
  EXPECT_EQ(r->first, Conf::WithDefaults());

  // The second default name is used when the first does not exist.
  const std::string second = dir.File("velmlive.yml", "logFile: second.log\n");
  r = LoadWithEnv("", names, nullptr, no_env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, second);
  EXPECT_EQ(r->first.LogFile, "second.log");

  // The first one wins once it exists.
  const std::string first = dir.File("quorvell.yml", "logFile: first.log\n");
  r = LoadWithEnv("", names, nullptr, no_env);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, first);

  // An explicit path that does not exist fails even when a default exists.
  const std::string missing = dir.Path("missing.yml");
  EXPECT_EQ(ErrorOf(LoadWithEnv(missing, names, nullptr, no_env)),
            "open " + missing + ": no such file or directory");

  // A default name that is a folder is chosen, and reading it fails.
  std::filesystem::remove(first);
  std::filesystem::create_directory(first);
  EXPECT_EQ(ErrorOf(LoadWithEnv("", names, nullptr, no_env)), "read " + first + ": is a directory");
}

TEST(Load, EnvironmentOverridesAfterTheFile) {
  TempDir dir;
  const std::string path = dir.File("c.yml", "logLevel: error\nlogFile: file.log\n");
  auto r = LoadWithEnv(path, {}, nullptr, {{"RTSP_LOGLEVEL", "debug"}, {"RLX_LOGLEVEL", "warn"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.LogLevel, LogLevel::Warn);  // RLX is read second
  EXPECT_EQ(r->first.LogFile, "file.log");
  EXPECT_EQ(ErrorOf(LoadWithEnv(path, {}, nullptr, {{"RLX_RTSP", "1"}})), "RLX_RTSP: invalid value '1'");
}

TEST(Load, EncipheredFiles) {
  TempDir dir;
  const std::string yaml = "logFile: secret.log\npaths:\n  cam1:\n    source: rtsp://user:pass@cam/1\n";
  const std::string one = dir.File("one.yml", Encipher("outer-key", yaml));
  const std::string two = dir.File("two.yml", Encipher("outer-key", Encipher("inner-key", yaml)));
  const std::string plain = dir.File("plain.yml", yaml);

  auto r = LoadWithEnv(one, {}, nullptr, {{"RTSP_CONFKEY", "outer-key"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.LogFile, "secret.log");
  r = LoadWithEnv(one, {}, nullptr, {{"RLX_CONFKEY", "outer-key"}});
  ASSERT_TRUE(r);
  r = LoadWithEnv(two, {}, nullptr, {{"RTSP_CONFKEY", "outer-key"}, {"RLX_CONFKEY", "inner-key"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.OptionalPaths->at("cam1").Values.Source, std::optional<std::string>("rtsp://user:pass@cam/1"));

  EXPECT_EQ(ErrorOf(LoadWithEnv(one, {}, nullptr, {{"RTSP_CONFKEY", "wrong-key"}})), "decryption error");
  EXPECT_EQ(ErrorOf(LoadWithEnv(two, {}, nullptr, {{"RLX_CONFKEY", "outer-key"}, {"RTSP_CONFKEY", "inner-key"}})),
            "decryption error");
  // An empty variable still asks for deciphering (with a key of zeros).
  EXPECT_EQ(ErrorOf(LoadWithEnv(one, {}, nullptr, {{"RTSP_CONFKEY", ""}})), "decryption error");
  // A plain file fails at the base64 decoding.
  EXPECT_EQ(ErrorOf(LoadWithEnv(plain, {}, nullptr, {{"RTSP_CONFKEY", "outer-key"}})),
            "illegal base64 data at input byte 64");
}

// The JSON of the golden file with the service host of this build in place
// of its placeholder.
jsonwrapper::JSON GoldenDefaults() {
  std::string text = testsupport::ReadSourceFile("internal/conf/testdata/defaults.json");
  const std::string placeholder = "@SERVICE_HOST@";
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
    text.replace(at, placeholder.size(), ServiceHost());
  }
  // Parsed by the JSON library itself, which keeps the order of the keys.
  return jsonwrapper::JSON::parse(text);
}

// Key for key and in order; numbers compare by value (12 equals 12.0).
void ExpectSameObject(const jsonwrapper::JSON& got, const jsonwrapper::JSON& want, const std::string& what) {
  ASSERT_TRUE(got.is_object() && want.is_object()) << what;
  std::vector<std::string> got_keys;
  std::vector<std::string> want_keys;
  for (const auto& item : got.items()) got_keys.push_back(item.key());
  for (const auto& item : want.items()) want_keys.push_back(item.key());
  EXPECT_EQ(got_keys, want_keys) << what;
  for (const auto& item : want.items()) {
    if (got.contains(item.key())) {
      EXPECT_EQ(got.at(item.key()), item.value()) << what << "." << item.key();
    }
  }
}

TEST(Load, AFileThatSetsNothingGivesTheDefaults) {
  TempDir dir;
  const std::string path = dir.File("empty.yml", "# sets nothing\n{}\n");
  auto r = LoadWithEnv(path, {}, nullptr, {});
  ASSERT_TRUE(r) << r.error().Message();
  const Conf& c = r->first;
  EXPECT_EQ(c, Conf::WithDefaults());

  const jsonwrapper::JSON golden = GoldenDefaults();
  ExpectSameObject(c.Global().MarshalJSON(), golden.at("global"), "global");
  ExpectSameObject(jsonwrapper::ToJSON(c.PathDefaults), golden.at("pathDefaults"), "pathDefaults");

  // The whole record: the global keys, then the path defaults; absent
  // deprecated keys, the absent "paths" and the keyless fields are left out.
  jsonwrapper::JSON want = golden.at("global");
  want["pathDefaults"] = golden.at("pathDefaults");
  ExpectSameObject(jsonwrapper::ToJSON(c), want, "conf");

  // The written form reads back as the same configuration.
  Conf back = Conf::WithDefaults();
  back.LogLevel = LogLevel::Error;
  back.PathDefaults.Record = true;
  ASSERT_TRUE(jsonwrapper::Decode(jsonwrapper::Marshal(c), back));
  EXPECT_EQ(back, c);
}

TEST(Load, DefaultsWrittenAsText) {
  const std::string json = jsonwrapper::Marshal(Conf::WithDefaults().Global());
  EXPECT_NE(json.find(R"("rtspTransports":["multicast","tcp","udp"],)"), std::string::npos);
  EXPECT_NE(json.find(R"("hlsSegmentMaxSize":"50M",)"), std::string::npos);
  EXPECT_NE(json.find(R"("hlsMuxerCloseAfter":"1m0s",)"), std::string::npos);
  EXPECT_NE(json.find(R"("apiAllowOrigins":[],)"), std::string::npos);
}

TEST(Conf, CopiesShareNothing) {
  Conf c = Conf::WithDefaults();
  c.OptionalPaths.emplace();
  (*c.OptionalPaths)["cam1"].Values.Forward = Forward{ForwardDest{"rtmp://a/b", "", "quic", ""}};
  Path p = c.PathDefaults;
  p.Forward.push_back(ForwardDest{"srt://x", "", "quic", ""});
  c.Paths["cam1"] = p;

  Conf clone = c.Clone();
  EXPECT_EQ(clone, c);
  clone.Paths["cam1"].Forward.push_back(ForwardDest{"rtsp://y", "", "quic", ""});
  (*clone.OptionalPaths)["cam1"].Values.Forward->clear();
  clone.AuthInternalUsers[0].Permissions.clear();
  EXPECT_EQ(c.Paths["cam1"].Forward.size(), 1u);
  EXPECT_EQ((*c.OptionalPaths)["cam1"].Values.Forward->size(), 1u);
  EXPECT_EQ(c.AuthInternalUsers[0].Permissions.size(), 3u);
  EXPECT_NE(clone, c);
}

TEST(Views, GlobalAndPatches) {
  Conf c = Conf::WithDefaults();
  c.ReadBufferCount = 8;
  const Global g = c.Global();
  EXPECT_EQ(g.Values.LogFile, "velmlive.log");
  EXPECT_EQ(g.Values.ReadBufferCount, std::optional<int64_t>(8));
  const std::string global_json = jsonwrapper::Marshal(g);
  EXPECT_TRUE(global_json.starts_with(R"({"logLevel":"info",)"));
  EXPECT_NE(global_json.find(R"("readBufferCount":8,)"), std::string::npos);
  EXPECT_EQ(global_json.find("pathDefaults"), std::string::npos);

  // A patch holds only the keys it gives, and changes only those.
  OptionalGlobal patch;
  ASSERT_TRUE(jsonwrapper::Decode(R"({"logLevel":"debug","apiAllowOrigins":["x"],"writeTimeout":null})", patch));
  EXPECT_EQ(jsonwrapper::Marshal(patch), R"({"logLevel":"debug","apiAllowOrigins":["x"]})");
  Conf patched = c;
  CopyConfFields(patched, patch.Values);
  EXPECT_EQ(patched.LogLevel, LogLevel::Debug);
  EXPECT_EQ(patched.APIAllowOrigins, std::vector<std::string>{"x"});
  patched.LogLevel = c.LogLevel;
  patched.APIAllowOrigins = c.APIAllowOrigins;
  EXPECT_EQ(patched, c);
  EXPECT_EQ(testing::DecodeError(R"({"pathDefaults":{}})", patch), "json: unknown field \"pathDefaults\"");
  EXPECT_EQ(testing::DecodeError(R"({"logFile":1})", patch),
            "json: cannot unmarshal number 1 into field logFile of type string");
}

TEST(Views, PathEntryOverDefaults) {
  Path defaults = Path::WithDefaults();
  defaults.Record = true;
  OptionalPath entry;
  ASSERT_TRUE(jsonwrapper::Decode(R"({"record":false,"rtspTransport":"tcp","publishUser":"u"})", entry));
  Path p = defaults;
  CopyPathFields(p, entry.Values);
  EXPECT_FALSE(p.Record);  // a key given as false still wins
  EXPECT_EQ(p.RTSPTransport.Protocol, std::optional<conf::RTSPProtocol>(conf::RTSPProtocolTCP));
  EXPECT_EQ(p.PublishUser, std::optional<Credential>("u"));
  EXPECT_EQ(p.Source, "publisher");
  EXPECT_EQ(p.RTSPUDPSourcePortRange, (std::vector<uint64_t>{32768, 60999}));
  EXPECT_EQ(jsonwrapper::Marshal(entry), R"({"record":false,"publishUser":"u","rtspTransport":"tcp"})");

  // An entry patched with another keeps its other keys.
  OptionalPath change;
  ASSERT_TRUE(jsonwrapper::Decode(R"({"source":"rtsp://a/b"})", change));
  CopyPathFields(entry.Values, change.Values);
  EXPECT_EQ(jsonwrapper::Marshal(entry),
            R"({"source":"rtsp://a/b","record":false,"publishUser":"u","rtspTransport":"tcp"})");
}

TEST(Conf, SortedKeys) {
  OptionalPathMap paths;
  for (const char* name : {"cam2", "cam", "Cam", "cam10", "~^x$", "all_others"}) paths[name];
  EXPECT_EQ(SortedKeys(paths), (std::vector<std::string>{"Cam", "all_others", "cam", "cam10", "cam2", "~^x$"}));
  EXPECT_TRUE(SortedKeys({}).empty());
}

TEST(Conf, AnyPathHasDeprecatedCredentials) {
  const Path defaults = Path::WithDefaults();
  EXPECT_FALSE(AnyPathHasDeprecatedCredentials(std::nullopt, defaults));

  OptionalPathMap paths;
  paths["cam1"].Values.Record = true;
  EXPECT_FALSE(AnyPathHasDeprecatedCredentials(paths, defaults));
  paths["cam2"].Values.ReadIPs = IPNetworks{};  // present, even empty
  EXPECT_TRUE(AnyPathHasDeprecatedCredentials(paths, defaults));

  Path with_pass = defaults;
  with_pass.PublishPass = Credential("");
  EXPECT_TRUE(AnyPathHasDeprecatedCredentials(std::nullopt, with_pass));
}

TEST(Conf, RecordPathIn) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"D:\\Recordings\\", "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f", "D:/Recordings/%path/%Y-%m-%d_%H-%M-%S-%f"},
      {"/srv/rec/", "rec/%path_%Y", "/srv/rec/%path_%Y"},
      {"/srv//a/./b/../rec", "x/%path/%s", "/srv/a/rec/%path/%s"},
      {"rec", "./%Y-%m-%d", "rec/%path/%Y-%m-%d_%H-%M-%S-%f"},  // no "%path": the default pattern
      {"/", "%path", "/%path"},
      {"\\\\nas\\share\\..\\rec\\", "%path/%s", "//nas/rec/%path/%s"},  // UNC keeps its "//"
  };
  for (const auto& [folder, pattern, want] : cases) EXPECT_EQ(RecordPathIn(folder, pattern), want) << folder;
}

}  // namespace
}  // namespace velm::conf
