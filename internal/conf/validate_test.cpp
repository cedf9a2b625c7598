// Validation of whole configurations: one table of YAML files with the
// error or the warnings that each gives, then the operations that validation
// is built from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/io.hpp"
#include "internal/alwaysavailablecheck/always_available_check.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/executable.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/path_validate.hpp"
#include "internal/conf/product.hpp"
#include "internal/conf/test_util.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

// The program path that the worker command lines of these tests start.
constexpr const char* kExe = "C:\\Apps\\prog.exe";
// The part shared by the worker command lines that the table expects. It starts with a space and
// ends without one, so it can follow a quoted word directly and be followed by options that bring
// their own space. The two variables stay unexpanded: the tests compare text and never start a
// worker.
constexpr const char* kURL = " --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH";

// A folder with the files that the always-available checks read.
class Files {
 public:
  // The folder is made on the first call, which comes from the first text that holds "$DIR", and
  // the same one serves the rest of the process. The private constructor makes this the one way to
  // get at the files, so no caller can see the folder half filled.
  static const std::string& Dir() {
    static const Files files;
    // The reference stays valid until the static object is destroyed at process exit.
    return files.dir_;
  }

 private:
  // Writes one file for each outcome of the always-available check that depends on content. The
  // table refers to these names as "$DIR/h264.mp4" and so on, so a renamed file needs its rows
  // changed too. "missing.mp4" is left out on purpose: a row expects the error of opening it.
  Files() {
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/velm-validate-XXXXXX";
    // Has to be set before the first Write, which builds its file names from dir_.
    dir_ = ::mkdtemp(tmpl);
    // The table expects "EOF" for this file: there is nothing to read at all.
    Write("empty.mp4", {});
    // Also "EOF", but one step later than the empty file: the first four bytes are there, and the
    // read of the next four finds nothing.
    Write("four.mp4", {0, 0, 0, 8});
    // Two bytes more than four.mp4 turn the error into "unexpected EOF": the second group of four
    // bytes starts but breaks off after two. Keep the length strictly between 4 and 8, or the row
    // tests something else.
    Write("six.mp4", {0, 0, 0, 8, 'f', 't'});
    // Long enough to get past the short-read errors, so that the content decides. The expected
    // message quotes the bytes at offsets 4 to 7 in decimal: 0x00, 0x00, 0xB0, 0x0D become [0 0
    // 176 13]. Changing one of them means changing the row as well.
    Write("notmp4.ts", {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01});
    // The file that the check accepts. It is also used where another setting has to cause the
    // error, as with 'alwaysAvailableFile' next to 'alwaysAvailableTracks'.
    Write("h264.mp4", Presentation(H264Track()));
    Write("mp3.mp4", Presentation(MPEG1AudioTrack()));
    // The supported track comes first and the unsupported one second, so the expected error shows
    // that the check goes on past a good first track.
    Write("tracks.mp4", Presentation(H264Track(), MPEG1AudioTrack()));
  }
  // Runs at normal process exit, because the one instance is a static local. A process that is
  // killed or aborts leaves the folder in /tmp.
  ~Files() { std::filesystem::remove_all(dir_); }

  // The name is relative to dir_, which has no slash at its end. With empty data the stream still
  // creates the file, which is how empty.mp4 comes to exist with zero bytes. The stream closes
  // when the method returns, so the content is on disk before a check opens the file.
  void Write(const std::string& name, const common::Bytes& data) const {
    std::ofstream f(dir_ + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // Builds a track with a single short sample, the same for video and audio; just the id and the
  // codec differ. The payload is filler and no valid frame, which is enough because the table's
  // expectations turn on the codec.
  static pelkora::pmp4::Track Track(int id, pelkora::mp4::codecs::Codec codec) {
    pelkora::pmp4::Track t;
    t.ID = id;
    // Units per second for the durations of the track: the sample below lasts 3000 / 90000 s, a
    // thirtieth of a second.
    t.TimeScale = 90000;
    t.Codec = std::move(codec);
    pelkora::pmp4::Sample s;
    s.Duration = 3000;
    // Must equal the number of bytes that GetPayload returns, since the size and the data are
    // given separately.
    s.PayloadSize = 4;
    // The payload is fetched through a callback that makes its bytes anew at each call, so it
    // depends on nothing that is gone once Track has returned.
    s.GetPayload = []() -> common::Result<common::SharedBytes> { return common::SharedBytes(common::Bytes(4, 1)); };
    t.Samples.push_back(std::move(s));
    return t;
  }
  // Id 1, while the audio track has id 2: the two are put into one presentation for tracks.mp4 and
  // must not share an id there.
  static pelkora::pmp4::Track H264Track() {
    // The result is dereferenced without a test because the text is a constant of valid hex
    // digits. An edit has to keep an even number of digits.
    auto sps = common::HexDecode("6742c028da01e0089f97011000000300100000030320f1832a");
    return Track(1, pelkora::mp4::codecs::H264{*sps, {0x68, 0xCE, 0x3C, 0x80}});
  }
  static pelkora::pmp4::Track MPEG1AudioTrack() { return Track(2, pelkora::mp4::codecs::MPEG1Audio{48000, 2}); }

  // Serializes the given tracks, in the order of the arguments, into the bytes of an MP4 file. The
  // tracks come by value so that the fold expression below can move each one into the list.
  template <typename... T>
  static common::Bytes Presentation(T... tracks) {
    pelkora::pmp4::Presentation p;
    (p.Tracks.push_back(std::move(tracks)), ...);
    common::BytesWriter w;
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and would not compile
    // in a function that returns bytes. A failure is charged to the test that was the first to ask
    // for the folder.
    EXPECT_TRUE(p.Marshal(w));
    return w.Buffer;
  }

  // Absolute path without a trailing slash. One row also uses it by itself as
  // 'alwaysAvailableFile', to get the error for a directory.
  std::string dir_;
};

// What one run of RunYAML leaves behind. The three parts are filled independently: warnings given
// before an error are kept next to it, and conf holds whatever state was reached, so its content
// means something to a test just when error is empty.
struct Outcome {
  // Empty when validation passed. A text that could not even be parsed gives a message that starts
  // with "YAML: ", so it can't be mistaken for a validation error.
  std::string error;
  std::vector<std::string> warnings;
  // Validation works in place, so this is the configuration after deprecated keys were carried
  // over and paths were filled in, not the one that was read.
  Conf conf;
};

// The defaults, the YAML text ("$DIR" standing for the folder of Files),
// then validation.
Outcome RunYAML(std::string yaml) {
  // Each round searches from the start again. That ends because the inserted folder name does not
  // itself contain "$DIR"; a name that did would loop forever.
  for (size_t at = yaml.find("$DIR"); at != std::string::npos; at = yaml.find("$DIR")) {
    // 4 is the length of "$DIR". The slash and the file name that follow it in the table stay as
    // they are.
    yaml.replace(at, 4, Files::Dir());
  }
  Outcome out;
  // The defaults have to be in place before parsing, since the text is laid over them and keys
  // that it doesn't name keep their value. Most rows set one or two keys and rely on this for the
  // rest.
  out.conf = Conf::WithDefaults();
  // A parse failure ends the run here, without validation, so such an outcome has no warnings. No
  // row of the table expects the "YAML: " prefix: a row with broken YAML fails visibly instead of
  // matching some validation error by chance.
  if (auto st = yamlwrapper::Unmarshal(yaml, out.conf); !st) {
    out.error = "YAML: " + std::string(st.error().Message());
    return out;
  }
  // Made once and shared by the runs; validation gets a pointer to it, so it must outlive the
  // call.
  static const alwaysavailablecheck::Checks checks;
  // The callback copies each warning, because a string_view need not stay valid after the callback
  // returns. It appends to out.warnings while Validate changes out.conf; these are separate
  // members, so neither disturbs the other.
  auto st = out.conf.Validate([&](std::string_view w) { out.warnings.emplace_back(w); }, &checks);
  if (!st) out.error = std::string(st.error().Message());
  return out;
}

// Pins the program path that goes into generated worker command lines. Without it the expected
// texts would depend on where the test binary lies. Tests that compare such a command line must
// therefore use this fixture and not a plain TEST.
class Validate : public ::testing::Test {
 protected:
  void SetUp() override { SetExecutableForTesting(kExe); }
  // Takes the override away again, so that other tests in the same process don't inherit the path
  // of this fixture.
  void TearDown() override { SetExecutableForTesting(std::nullopt); }
};

// Text helpers for the table.
std::string Repeat(std::string_view s, size_t n) {
  // Repeats a piece of text, not a character, so a piece may have several bytes. Repeat("é", 40)
  // gives 80 bytes but 40 characters, and the table uses this to show that the length limit of
  // theme names counts characters.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A list of n valid themes with the ids custom-t0 to custom-t(n-1). The ids must differ, or the
// error for a repeated id could hide the limit on the count, which the table probes with 24
// (accepted) and 25 (refused).
std::string Themes(size_t n) {
  std::string y = "appearanceThemes:\n";
  for (size_t i = 0; i < n; ++i) {
    // The colors are quoted because in YAML a # after a space starts a comment, which would cut
    // off the rest of the flow mapping.
    y += "- {id: custom-t" + std::to_string(i) +
         ", name: T, base: dark, background: '#000000', surface: '#111111', text: '#FFFFFF', accent: '#e8332a'}\n";
  }
  return y;
}

// A list with one theme "custom-a"; `key` (when not empty) takes `value`.
std::string Theme(std::string_view key = "", std::string_view value = "") {
  // The values are YAML text, not plain strings, which is why the colors carry their own quotes.
  // Without a replacement the theme is valid, so a row that replaces one field can be sure which
  // field causes the error.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"id", "custom-a"},       {"name", "A"},         {"base", "light"},      {"background", "'#000000'"},
      {"surface", "'#111111'"}, {"text", "'#ffffff'"}, {"accent", "'#abcdef'"}};
  std::string y = "appearanceThemes:\n- {";
  // By reference, because the next statement replaces the value inside the list.
  for (auto& [k, v] : fields) {
    // The replacement goes in as written, so the caller brings the quotes: "'#abc'" for a color,
    // "''" for an empty name. A key that matches no field, like the default "", changes nothing,
    // and a misspelt one would pass unnoticed.
    if (k == key) v = value;
    // A comma goes before each field except the first: just then does the text still end with the
    // opening brace. For example "- {" becomes "- {id: custom-a" and then "- {id: custom-a, name:
    // A".
    if (y.back() != '{') y += ", ";
    y += k + ": " + v;
  }
  // Ends with a newline so that a caller can append to it, either a second list item, as the row
  // for a repeated id does, or another top-level key such as 'appearance'.
  return y + "}\n";
}

// The path must exist, since the result of find is used without a test. The name is the key as the
// file writes it, so a regular expression keeps its "~", as in P(c, "~^cam(\\d+)$"). The reference
// points into c and lasts no longer than c does.
const Path& P(const Conf& c, std::string_view name) { return c.Paths.find(name)->second; }

using Check = std::function<void(const Conf&)>;

// One row of the table. The expected warnings are compared whether or not the row names them, so
// leaving them out states that validation is silent: {"writeQueueSize: 512", ""} means no error
// and no warning.
struct Case {
  // The constructor supplies defaults for the last two arguments, which keeps most rows down to a
  // text and an error. To give a check without warnings, a row has to pass {} in their place.
  Case(std::string y, std::string e, std::vector<std::string> w = {}, Check c = nullptr)
      : yaml(std::move(y)), error(std::move(e)), warnings(std::move(w)), check(std::move(c)) {}

  // May contain "$DIR" for the folder of Files. The text also labels the row in failure messages,
  // so it is best kept short and distinct.
  std::string yaml;
  std::string error;                  // "" when validation passes
  std::vector<std::string> warnings;  // in order
  Check check;                        // run when validation passes
};

// Runs the rows one after another, each from fresh defaults, so their order has no effect on the
// results and a new row can go next to its relatives. A failing row doesn't stop those after it.
TEST_F(Validate, Table) {
  // One warning covers the whole group of old keys: the row that sets publishUser, publishPass and
  // publishIPs together expects it once, not three times.
  const std::string legacy_warning =
      "you are using one or more authentication-related deprecated parameters (publishUser, publishPass, "
      "publishIPs, readUser, readPass, readIPs). These have been replaced by 'authInternalUsers'";
  const std::string regexp_static =
      "a path with a regular expression (or path 'all_others') and a static source must have 'sourceOnDemand' set "
      "to true";
  // The common end of several messages. Path names, 'goLiveSource', 'captionsSource' and
  // 'sourceRedirect' put different words in front of it, so the rows add their own beginning.
  const std::string name_chars = "can contain only alphanumeric characters, underscore, dot, minus, slash";

  // A row that expects an error must also list the warnings given before it, in order.
  // "readBufferCount: 100" shows both: the old key is reported and carried over first, and then
  // its value fails the power-of-two test under the name of the new key. Rows for limits tend to
  // come in pairs, one just inside and one just outside, such as 1472 and 1473 for
  // 'udpMaxPayloadSize'.
  const std::vector<Case> cases = {
      // The defaults pass silently.
      {"logLevel: info",
       "",
       {},
       [](const Conf& c) {
         // The defaults contain no path, so rows that concern a path have to declare one, even if
         // its entry is empty.
         EXPECT_TRUE(c.Paths.empty());
         EXPECT_EQ(c.Appearance, "system");
       }},

      // ---- Global settings and deprecated keys.
      {"readBufferCount: 256",
       "",
       {"parameter 'readBufferCount' is deprecated and has been replaced with 'writeQueueSize'"},
       [](const Conf& c) {
         // The old key overwrites the new one before the new one is tested. 256 is a power of two
         // and passes; the value 100 further down does not.
         EXPECT_EQ(c.WriteQueueSize, 256);
         // The deprecated key stays, and the global view still shows it.
         EXPECT_NE(jsonwrapper::Dump(c.Global().MarshalJSON()).find("\"readBufferCount\":256"), std::string::npos);
       }},
      {"readTimeout: 0s", "'readTimeout' must be greater than zero"},
      {"writeTimeout: -1s", "'writeTimeout' must be greater than zero"},
      {"writeQueueSize: 0", "'writeQueueSize' must be greater than zero"},
      {"writeQueueSize: 500", "'writeQueueSize' must be a power of two"},
      {"writeQueueSize: 512", ""},
      {"readBufferCount: 100",
       "'writeQueueSize' must be a power of two",
       {"parameter 'readBufferCount' is deprecated and has been replaced with 'writeQueueSize'"}},
      {"udpMaxPayloadSize: 1472", ""},
      {"udpMaxPayloadSize: 1473", "'udpMaxPayloadSize' must be less than 1472"},
      {"externalAuthenticationURL: http://127.0.0.1:9120/auth",
       "",
       {"parameter 'externalAuthenticationURL' is deprecated and has been replaced with 'authMethod' and "
        "'authHTTPAddress'"},
       [](const Conf& c) {
         // The file gives just the URL. The old key switches the method to "http" as well, which
         // is why both fields are compared.
         EXPECT_EQ(c.AuthMethod, "http");
         EXPECT_EQ(c.AuthHTTPAddress, "http://127.0.0.1:9120/auth");
       }},
      {"externalAuthenticationURL: ftp://127.0.0.1/auth",
       "'externalAuthenticationURL' must be a HTTP URL",
       {"parameter 'externalAuthenticationURL' is deprecated and has been replaced with 'authMethod' and "
        "'authHTTPAddress'"}},
      {"authMethod: http", "'authHTTPAddress' is empty"},
      {"authMethod: http\nauthHTTPAddress: 127.0.0.1/auth", "'externalAuthenticationURL' must be a HTTP URL"},
      {"authInternalUsers:\n- user: ''\n  permissions: [{action: read}]", "empty usernames are not supported"},
      {"authInternalUsers:\n- user: any\n  pass: secret", "using a password with 'any' user is not supported"},
      {"authMethod: jwt", "'authJWTJWKS' is empty"},
      {"authMethod: jwt\nauthJWTJWKS: ftp://h/jwks", "'authJWTJWKS' must be a HTTP URL"},
      {"authMethod: jwt\nauthJWTJWKS: https://h/jwks\nauthJWTClaimKey: ''", "'authJWTClaimKey' is empty"},
      {"authMethod: jwt\nauthJWTJWKS: https://h/jwks", ""},
      {"authJWTInHTTPQuery: true",
       "",
       {"parameter 'authJWTInHTTPQuery' is deprecated and will be removed in a future release"}},
      {"apiAllowOrigin: https://a.example",
       "",
       {"parameter 'apiAllowOrigin' is deprecated and has been replaced with 'apiAllowOrigins'"},
       [](const Conf& c) { EXPECT_EQ(c.APIAllowOrigins, std::vector<std::string>{"https://a.example"}); }},
      {"api: yes\napiAddress: ''", "'apiAddress' must be set when API is enabled"},
      {"metricsAllowOrigin: x",
       "",
       {"parameter 'metricsAllowOrigin' is deprecated and has been replaced with 'metricsAllowOrigins'"},
       [](const Conf& c) { EXPECT_EQ(c.MetricsAllowOrigins, std::vector<std::string>{"x"}); }},
      {"metrics: yes\nmetricsAddress: ''", "'metricsAddress' must be set when metrics are enabled"},
      {"pprofAllowOrigin: x",
       "",
       {"parameter 'pprofAllowOrigin' is deprecated and has been replaced with 'pprofAllowOrigins'"},
       [](const Conf& c) { EXPECT_EQ(c.PPROFAllowOrigins, std::vector<std::string>{"x"}); }},
      {"pprof: yes\npprofAddress: ''", "'pprofAddress' must be set when pprof is enabled"},
      {"playbackAllowOrigin: x",
       "",
       {"parameter 'playbackAllowOrigin' is deprecated and has been replaced with 'playbackAllowOrigins'"},
       [](const Conf& c) { EXPECT_EQ(c.PlaybackAllowOrigins, std::vector<std::string>{"x"}); }},
      {"playback: yes\nplaybackAddress: ''", "'playbackAddress' must be set when playback is enabled"},
      {"playbackAddress: ''", ""},  // playback is off

      // RTSP.
      {"rtspDisable: yes\nrtspAddress: ''",
       "",
       {"parameter 'rtspDisabled' is deprecated and has been replaced with 'rtsp'"},
       [](const Conf& c) { EXPECT_FALSE(c.RTSP); }},
      {"protocols: [tcp]\nencryption: optional\nauthMethods: [basic, digest]\nserverCert: c.crt\nserverKey: c.key",
       "",
       {"parameter 'protocols' is deprecated and has been replaced with 'rtspTransports'",
        "parameter 'encryption' is deprecated and has been replaced with 'rtspEncryption'",
        "parameter 'authMethods' is deprecated and has been replaced with 'rtspAuthMethods'",
        "parameter 'serverCert' is deprecated and has been replaced with 'rtspServerCert'",
        "parameter 'serverKey' is deprecated and has been replaced with 'rtspServerKey'"},
       [](const Conf& c) {
         // The list from the old key replaces the default instead of adding to it. The defaults do
         // include UDP and multicast, as the rows for an empty 'rtpAddress' and an empty
         // 'multicastIPRange' show, and here TCP alone is left.
         EXPECT_EQ(c.RTSPTransports, RTSPTransports{conf::RTSPProtocolTCP});
         EXPECT_EQ(c.RTSPEncryption, "optional");
         // Basic and digest together pass because the auth method is still the internal one and no
         // user has a hashed password; the rows further down break each of these two conditions in
         // turn.
         EXPECT_EQ(c.RTSPAuthMethods.size(), 2u);
         // Different values for certificate and key, so that a swap of the two would be noticed.
         EXPECT_EQ(c.RTSPServerCert, "c.crt");
         EXPECT_EQ(c.RTSPServerKey, "c.key");
       }},
      {"rtspAddress: ''", "'rtspAddress' must be set when RTSP is enabled and RTSP encryption is 'no' or 'optional'"},
      {"rtpAddress: ''", "'rtpAddress' must be set when UDP is enabled and RTSP encryption is 'no' or 'optional'"},
      {"rtpAddress: ''\nrtspTransports: [tcp, multicast]", ""},
      {"rtcpAddress: ''", "'rtcpAddress' must be set when UDP is enabled and RTSP encryption is 'no' or 'optional'"},
      {"multicastIPRange: ''",
       "'multicastIPRange' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'"},
      {"multicastRTPPort: 0",
       "'multicastRTPPort' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'"},
      {"multicastRTCPPort: 0",
       "'multicastRTCPPort' must be set when UDP multicast is enabled and RTSP encryption is 'no' or 'optional'"},
      {"rtspEncryption: optional\nrtspsAddress: ''",
       "'rtspsAddress' must be set when RTSP is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspEncryption: strict\nrtspAddress: ''\nsrtpAddress: ''",
       "'srtpAddress' must be set when UDP is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspEncryption: strict\nsrtcpAddress: ''",
       "'srtcpAddress' must be set when UDP is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspEncryption: strict\nmulticastIPRange: ''",
       "'multicastIPRange' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspEncryption: strict\nmulticastSRTPPort: 0",
       "'multicastSRTPPort' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspEncryption: strict\nmulticastSRTCPPort: 0",
       "'multicastSRTCPPort' must be set when UDP multicast is enabled and RTSP encryption is 'optional' or 'strict'"},
      {"rtspAuthMethods: []", "at least one 'rtspAuthMethods' must be provided"},
      {"rtspAuthMethods: [basic, digest]\nauthMethod: http\nauthHTTPAddress: http://h/a",
       "when RTSP digest is enabled, the only supported auth method is 'internal'"},
      {"rtspAuthMethods: [basic, digest]\nauthInternalUsers:\n- user: admin\n"
       "  pass: sha256:E9JJ8stBJ7QM+nV4ZoUCeHk/gU3tPFh/5YieiJp6n2w=",
       "when RTSP digest is enabled, hashed credentials cannot be used"},
      {"rtspAuthMethods: [digest]", ""},
      {"rtsp: no\nrtspAuthMethods: []", ""},

      // RTMP and HLS.
      {"rtmpDisable: yes\nrtmpAddress: ''",
       "",
       {"parameter 'rtmpDisabled' is deprecated and has been replaced with 'rtmp'"},
       [](const Conf& c) { EXPECT_FALSE(c.RTMP); }},
      {"rtmpAddress: ''", "'rtmpAddress' must be set when RTMP is enabled"},
      {"rtmpsAddress: ''", ""},
      {"hlsDisable: yes\nhlsAllowOrigin: x\nhlsAddress: ''",
       "",
       {"parameter 'hlsDisable' is deprecated and has been replaced with 'hls'",
        "parameter 'hlsAllowOrigin' is deprecated and has been replaced with 'hlsAllowOrigins'"},
       [](const Conf& c) {
         // The empty 'hlsAddress' in this file causes no error because the old key turns HLS off
         // before the address is looked at. The rows for RTSP, RTMP and WebRTC use an empty
         // address in the same way.
         EXPECT_FALSE(c.HLS);
         // The old key holds one origin and the new one a list, so the value becomes a list with a
         // single element.
         EXPECT_EQ(c.HLSAllowOrigins, std::vector<std::string>{"x"});
       }},
      {"hlsAddress: ''", "'hlsAddress' must be set when HLS is enabled"},
      {"hlsSegmentCount: 6", "'hlsSegmentCount' must be at least 7 when 'hlsVariant' is 'lowLatency'"},
      {"hlsSegmentCount: 7", ""},
      {"hlsVariant: mpegts\nhlsSegmentCount: 3", ""},
      {"hlsVariant: fmp4\nhlsSegmentCount: 2", "'hlsSegmentCount' must be at least 3"},
      {"hls: no\nhlsSegmentCount: 0", ""},
      {"hlsCDNSecret: 'a b'",
       "'hlsCDNSecret' contains unsupported characters. Supported are: "
       "A-Z,0-9,!,$,(,),*,+,.,;,<,=,>,[,],^,_,-,\",\",@,#,&"},
      {"hlsCDNSecret: 'Ab9!$()*+.;<=>[]^_-{}@#&'", ""},

      // Tunnel, dashboard.
      {"tunnelServerAddress: ''", "'tunnelServerAddress' must be set when 'tunnel' is enabled"},
      {"tunnelServerPort: 0", "'tunnelServerPort' must be between 1 and 65535"},
      {"tunnel: no\ntunnelServerPort: 0", ""},
      {"tunnel: no\ntunnelServices: [rtsp, api, api]", "tunnel service 'api' is listed twice"},
      {"tunnelServices: [rtsp, ftp]",
       "invalid tunnel service 'ftp', available are [rtsp rtmp hls webrtc srt moq playback api metrics pprof "
       "dashboard share]"},
      {"tunnelServices: []", ""},
      {"dashboardUser: admin",
       "",
       {"parameter 'dashboardUser' is deprecated and ignored: the dashboard requires a password only"},
       [](const Conf& c) { EXPECT_FALSE(c.DashboardUser); }},

      // Updates, alerts, housekeeping.
      {"updateSchedule: weekly\nupdateURL: x",
       "invalid 'updateSchedule': 'weekly', available are often, daily, manual"},
      {"updateURL: https://updates.example/velm", "'updateURL' must be an http(s) URL of a folder, ending with /"},
      {"updateURL: ftp://updates.example/velm/", "'updateURL' must be an http(s) URL of a folder, ending with /"},
      {"updateURL: https:///velm/", "'updateURL' must be an http(s) URL of a folder, ending with /"},
      {"updateURL: http://updates.example/velm/", ""},
      {"updateCheck: no\nupdateURL: https://updates.example/velm", ""},
      {"bitrateAlert: no\nbitrateAlertMbps: 0.4", "'bitrateAlertMbps' must be between 0.5 and 500"},
      {"bitrateAlertMbps: 500", ""},
      {"recordCleanupMinFreeGB: 0.5", "'recordCleanupMinFreeGB' must be between 1 and 100000"},
      {"recordCompressMbps: 101", "'recordCompressMbps' must be between 0.5 and 100"},
      {"alertLevel: ''", "invalid 'alertLevel': '', available are info, warn, error"},
      {"alertWebhookURL: ftp://h/x", "'alertWebhookURL' must start with https:// or http://"},
      {"alertWebhookURL: http://h/x", ""},

      // VPS edge and intercom.
      {"edgeAddress: ''", "'edgeAddress' must be set when 'edge' is enabled"},
      {"edgeAddress: 10.0.0.1", "'edgePass' must be set when 'edge' is enabled"},
      {"edgeAddress: 10.0.0.1\nedgePass: p", ""},
      {"edge: no\nedgeAddress: ''", ""},
      {"intercomURL: http://h", "'intercomURL' must start with https://"},
      {"intercomURL: ''", ""},
      {"edgeLatency: 19ms", "'edgeLatency' must be between 20ms and 10s"},
      {"edgeLatency: 10s", ""},
      {"edge: no\nedgeAPIPort: 0", "'edgeAPIPort' must be between 1 and 65535"},
      {"edgeSRTPort: 65536", "'edgeSRTPort' must be between 1 and 65535"},
      {"edgeRTMPPort: -1", "'edgeRTMPPort' must be between 1 and 65535"},
      {"tunnelProtocol: ''", "invalid 'tunnelProtocol': '', available are tcp, kcp, quic, websocket, wss"},
      {"tunnelProtocol: wss", ""},

      // WebRTC.
      {"webrtcDisable: yes\nwebrtcAddress: ''",
       "",
       {"parameter 'webrtcDisable' is deprecated and has been replaced with 'webrtc'"},
       [](const Conf& c) { EXPECT_FALSE(c.WebRTC); }},
      {"webrtcICEUDPMuxAddress: ':9000'\nwebrtcICETCPMuxAddress: ':9001'\nwebrtcICEHostNAT1To1IPs: [10.0.0.1]\n"
       "webrtcICEServers: ['turn:alice:s3cret:turn.example:3478', 'stun:stun.example:3478']\n"
       "webrtcICEServers2: [{url: 'stun:first.example:3478'}]\nwebrtcAllowOrigin: x",
       "",
       {"parameter 'webrtcICEUDPMuxAdderss' is deprecated and has been replaced with 'webrtcLocalUDPAddress'",
        "parameter 'webrtcICETCPMuxAddress' is deprecated and has been replaced with 'webrtcLocalTCPAddress'",
        "parameter 'webrtcICEHostNAT1To1IPs' is deprecated and has been replaced with 'webrtcAdditionalHosts'",
        "parameter 'webrtcICEServers' is deprecated and has been replaced with 'webrtcICEServers2'",
        "parameter 'webrtcAllowOrigin' is deprecated and has been replaced with 'webrtcAllowOrigins'"},
       [](const Conf& c) {
         // The two addresses use different ports, so that UDP and TCP can't be mixed up unnoticed.
         EXPECT_EQ(c.WebRTCLocalUDPAddress, ":9000");
         EXPECT_EQ(c.WebRTCLocalTCPAddress, ":9001");
         EXPECT_EQ(c.WebRTCAdditionalHosts, std::vector<std::string>{"10.0.0.1"});
         EXPECT_EQ(c.WebRTCAllowOrigins, std::vector<std::string>{"x"});
         // One server comes from the new key and two from the old one. ASSERT protects the
         // indexing below. It returns from this check function alone, so the rows that follow
         // still run.
         ASSERT_EQ(c.WebRTCICEServers2.size(), 3u);
         // The entry of the new key keeps the first place and those of the old key are appended in
         // their order, although the file names the old key first.
         EXPECT_EQ(c.WebRTCICEServers2[0].URL, "stun:first.example:3478");
         // The old form packs the credentials into the address.
         // "turn:alice:s3cret:turn.example:3478" is taken apart into user "alice" and password
         // "s3cret", and the scheme, host and port that remain form the new URL.
         EXPECT_EQ(c.WebRTCICEServers2[1], (WebRTCICEServer{"turn:turn.example:3478", "alice", "s3cret", false}));
         // With just scheme, host and port there are no credentials to take out, so the address
         // passes through unchanged and user and password stay empty.
         EXPECT_EQ(c.WebRTCICEServers2[2], (WebRTCICEServer{"stun:stun.example:3478", "", "", false}));
       }},
      {"webrtcAddress: ''", "'webrtcAddress' must be set when WebRTC is enabled"},
      {"webrtcICEServers2: [{url: 'stun:a:1'}, {url: 'http://b'}]", "invalid ICE server: 'http://b'"},
      {"webrtcLocalUDPAddress: ''",
       "at least one between 'webrtcLocalUDPAddress', 'webrtcLocalTCPAddress' or 'webrtcICEServers2' must be filled"},
      {"webrtcLocalUDPAddress: ''\nwebrtcICEServers2: [{url: 'turns:a:5349'}]", ""},
      {"webrtcIPsFromInterfaces: no",
       "at least one between 'webrtcIPsFromInterfaces' or 'webrtcAdditionalHosts' must be filled"},
      {"webrtcIPsFromInterfaces: no\nwebrtcAdditionalHosts: [h.example]", ""},

      // Media over QUIC.
      {"moqHTTPS2Address: ':1'\nmoqHTTPS3Address: ':2'",
       "",
       {"parameter 'moqHTTPS2Address' is deprecated and has been replaced with 'moqHTTP2Address'",
        "parameter 'moqHTTPS3Address' is deprecated and has been replaced with 'moqHTTP3Address'"},
       [](const Conf& c) {
         // Both old names differ from the new ones by one letter, and from each other by one
         // digit. The distinct ports prove that each value reached its own field.
         EXPECT_EQ(c.MoQHTTP2Address, ":1");
         EXPECT_EQ(c.MoQHTTP3Address, ":2");
       }},
      {"moqQUICAddress: ''", "'moqQUICAddress' must be set when MoQ is enabled"},
      {"moq: no\nmoqQUICAddress: ''", ""},

      // The old global recording keys.
      {"record: yes\nrecordPath: ./r/%path/%s\nrecordFormat: mpegts\nrecordPartDuration: 2s\n"
       "recordSegmentDuration: 2h\nrecordDeleteAfter: 1d",
       "",
       {"parameter 'record' is deprecated and has been replaced with 'pathDefaults.record'",
        "parameter 'recordPath' is deprecated and has been replaced with 'pathDefaults.recordPath'",
        "parameter 'recordFormat' is deprecated and has been replaced with 'pathDefaults.recordFormat'",
        "parameter 'recordPartDuration' is deprecated and has been replaced with 'pathDefaults.recordPartDuration'",
        "parameter 'recordSegmentDuration' is deprecated and has been replaced with "
        "'pathDefaults.recordSegmentDuration'",
        "parameter 'recordDeleteAfter' is deprecated and has been replaced with 'pathDefaults.recordDeleteAfter'"},
       [](const Conf& c) {
         // The old global keys end up in the path defaults, from which the paths take their
         // values. Each of the six values is checked, because each key is carried over separately.
         EXPECT_TRUE(c.PathDefaults.Record);
         EXPECT_EQ(c.PathDefaults.RecordPath, "./r/%path/%s");
         EXPECT_EQ(c.PathDefaults.RecordFormat, "mpegts");
         EXPECT_EQ(c.PathDefaults.RecordPartDuration, Duration(std::chrono::seconds(2)));
         EXPECT_EQ(c.PathDefaults.RecordSegmentDuration, Duration(std::chrono::hours(2)));
         // The duration syntax of the file knows days: "1d" is 24 hours. It also has to be no
         // shorter than the segment duration, here 2 hours, or a path using these defaults would
         // be refused.
         EXPECT_EQ(c.PathDefaults.RecordDeleteAfter, Duration(std::chrono::hours(24)));
         EXPECT_EQ(c.Record, std::optional<bool>(true));  // stays for the global view
       }},
      {"recordFolder: 'D:\\Rec'\npathDefaults:\n  recordPath: ./recordings/%path/%Y",
       "",
       {},
       [](const Conf& c) {
         // The folder replaces what stands before %path and keeps the rest:
         // "./recordings/%path/%Y" with the folder D:\Rec becomes "D:/Rec/%path/%Y". Backslashes
         // turn into slashes. The YAML text is in single quotes, where a backslash is an ordinary
         // character.
         EXPECT_EQ(c.PathDefaults.RecordPath, "D:/Rec/%path/%Y");
         // The setting itself keeps the user's spelling, backslash included; just the derived
         // pattern is normalized.
         EXPECT_EQ(c.RecordFolder, "D:\\Rec");
       }},
      {"recordFolder: '\\\\nas\\share\\rec\\'",
       "",
       {},
       [](const Conf& c) { EXPECT_EQ(c.PathDefaults.RecordPath, "//nas/share/rec/%path/%Y-%m-%d_%H-%M-%S-%f"); }},
      {"recordFolder: /srv/rec/",
       "",
       {},
       [](const Conf& c) { EXPECT_EQ(c.PathDefaults.RecordPath, "/srv/rec/%path/%Y-%m-%d_%H-%M-%S-%f"); }},
      {"recordFolder: recordings",
       "'recordFolder' must be the full path of a folder, for instance D:\\VELM Live recordings"},
      {"recordFolder: 'D:\\Rec\\%date'",
       "'recordFolder' must be the full path of a folder, for instance D:\\VELM Live recordings"},
      {"recordFolder: '\\\\nas'",
       "'recordFolder' must be the full path of a folder, for instance D:\\VELM Live recordings"},

      // Path entries.
      {"paths:\n  all:\n  all_others:\n", "all_others, all and '~^.*$' are aliases"},
      {"paths:\n  all:\n  '~^.*$':\n", "all_others, all and '~^.*$' are aliases"},
      {"paths:\n  all:\n", "", {}, [](const Conf& c) { EXPECT_EQ(P(c, "all").Regexp.String(), "^.*$"); }},
      {"pathDefaults:\n  maxReaders: 3\npaths:\n  cam:\n",
       "",
       {},
       [](const Conf& c) {
         // An entry without content still exists in OptionalPaths but sets nothing of its own. The
         // two views differ: OptionalPaths holds what the file says, Paths holds the complete
         // result.
         EXPECT_TRUE(c.OptionalPaths->at("cam").Values == OptionalPathValues());
         // The expected path is the defaults plus a name. 'maxReaders: 3' in the file makes sure
         // the defaults of this configuration are used and not the built-in ones.
         Path want = c.PathDefaults;
         want.Name = "cam";
         // Compares whole paths, so a further field that validation started to fill in for a plain
         // path would show up here.
         EXPECT_EQ(P(c, "cam"), want);
       }},
      {"paths:\n  b:\n    srtBuffer: 9s\n  a:\n    publishKey: short\n",
       "'publishKey' must be 8 to 128 characters long, with letters, digits, '-' and '_' only"},

      // Deprecated credentials.
      {"paths:\n  cam:\n    publishUser: pub\n    publishPass: secret\n    publishIPs: [10.0.0.0/8]\n",
       "",
       {legacy_warning},
       [](const Conf& c) {
         // One local user, then a publisher and a reader for the path "cam". The order matters to
         // the checks below, which go by index.
         ASSERT_EQ(c.AuthInternalUsers.size(), 3u);
         // This user replaces what the default user list grants locally. Without it, old
         // credential keys would take away the access to the API, metrics and pprof from the
         // machine itself.
         const AuthInternalUser& local = c.AuthInternalUsers[0];
         EXPECT_EQ(local.User, "any");
         EXPECT_EQ(local.Pass, "");
         // The prefixes /32 and /128 cover one address each, so the user without a password is
         // limited to loopback, in IPv4 and in IPv6.
         EXPECT_EQ(local.IPs, (IPNetworks{MustParseCIDR("127.0.0.1/32"), MustParseCIDR("::1/128")}));
         EXPECT_EQ(local.Permissions,
                   (std::vector<AuthInternalUserPermission>{{"api", ""}, {"metrics", ""}, {"pprof", ""}}));
         // User, password and networks come from the three publish keys, and the permission is
         // limited to the path that carries them.
         EXPECT_EQ(c.AuthInternalUsers[1],
                   (AuthInternalUser{"pub", "secret", IPNetworks{MustParseCIDR("10.0.0.0/8")}, {{"publish", "cam"}}}));
         // The path has no read keys, so reading stays open: user "any", no password, any IPv4
         // address. The read side also grants playback, in one user with two permissions.
         EXPECT_EQ(c.AuthInternalUsers[2],
                   (AuthInternalUser{
                       "any", "", IPNetworks{MustParseCIDR("0.0.0.0/0")}, {{"read", "cam"}, {"playback", "cam"}}}));
       }},
      {"paths:\n  cam:\n    readUser: viewer\n  all_others:\n",
       "",
       {legacy_warning},
       [](const Conf& c) {
         // The local user plus two for each of the two paths. "all_others" has no credentials of
         // its own but gets its pair too: once one path uses an old key, the others need open
         // users or they would be shut.
         ASSERT_EQ(c.AuthInternalUsers.size(), 5u);
         // "all_others" comes before "cam" in byte order.
         EXPECT_EQ(c.AuthInternalUsers[1].Permissions, (std::vector<AuthInternalUserPermission>{{"publish", "~^.*$"}}));
         // Index 3 is the publisher of "cam", after the local user at 0 and the pair of
         // "all_others" at 1 and 2. Only a read user was given, so publishing stays open to
         // anyone.
         EXPECT_EQ(c.AuthInternalUsers[3],
                   (AuthInternalUser{"any", "", IPNetworks{MustParseCIDR("0.0.0.0/0")}, {{"publish", "cam"}}}));
         // The reader of "cam" comes last and takes its name from 'readUser'; no password was set.
         EXPECT_EQ(c.AuthInternalUsers[4].User, "viewer");
       }},
      {"authInternalUsers: []\npaths:\n  cam:\n    publishUser: pub\n",
       "authInternalUsers and legacy credentials (publishUser, publishPass, publishIPs, readUser, readPass, readIPs) "
       "cannot be used together",
       {legacy_warning}},

      // ---- Product settings.
      {Themes(24), ""},
      {Themes(25), "'appearanceThemes': at most 24 themes"},
      {Theme("accent", "'#abc'"),
       "'appearanceThemes': theme 'custom-a': invalid accent '#abc', it must be a color like #1a2b3c"},
      {Theme("surface", "'#GGGGGG'"),
       "'appearanceThemes': theme 'custom-a': invalid surface '#GGGGGG', it must be a color like #1a2b3c"},
      {Theme("id", "Custom-a"),
       "'appearanceThemes': invalid id 'Custom-a': it must start with custom- and contain only a-z, 0-9 and -"},
      {Theme("id", "custom-"),
       "'appearanceThemes': invalid id 'custom-': it must start with custom- and contain only a-z, 0-9 and -"},
      {Theme("name", "''"), "'appearanceThemes': theme 'custom-a': the name must be 1 to 40 characters long"},
      {Theme("name", Repeat("é", 40)), ""},
      {Theme("name", Repeat("é", 41)),
       "'appearanceThemes': theme 'custom-a': the name must be 1 to 40 characters long"},
      {Theme("base", "grey"), "'appearanceThemes': theme 'custom-a': invalid base 'grey', available are light, dark"},
      {Theme() + "- {id: custom-a, name: B, base: dark, background: '#000000', surface: '#000000', text: "
                 "'#000000', accent: '#000000'}\n",
       "'appearanceThemes': the id 'custom-a' is used twice"},
      {Theme() + "appearance: custom-a", "", {}, [](const Conf& c) { EXPECT_EQ(c.Appearance, "custom-a"); }},
      {"appearance: custom-gone",
       "",
       {"the theme 'custom-gone' doesn't exist anymore: the dashboard looks like Windows"},
       [](const Conf& c) { EXPECT_EQ(c.Appearance, "system"); }},
      {"appearance: sepia",
       "invalid 'appearance': 'sepia', available are [system light dark graphite ocean forest paper] or a theme of "
       "'appearanceThemes'"},
      {"appearance: ''\nappIcon: timecode\nappearanceSize: 0\nappearanceDensity: ''\nappearanceContrast: ''",
       "",
       {},
       [](const Conf& c) {
         // An empty text, or 0 for the size, counts as not set and is replaced by the default
         // without a warning. This differs from an unknown value such as "sepia", which is
         // refused.
         EXPECT_EQ(c.Appearance, "system");
         // "timecode" is turned into "auto" silently. The comparison is exact: "Auto" with a
         // capital letter is an error in the next row.
         EXPECT_EQ(c.AppIcon, "auto");
         EXPECT_EQ(c.AppearanceSize, 100);
         EXPECT_EQ(c.AppearanceDensity, "comfortable");
         EXPECT_EQ(c.AppearanceContrast, "standard");
       }},
      {"appIcon: Auto", "invalid 'appIcon': 'Auto', available are auto, dark, light"},
      {"appIcon: light\nappearance: ocean\nappearanceAccent: '#E8332A'\nappearanceSize: 125\n"
       "appearanceDensity: compact\nappearanceContrast: high",
       ""},
      {"appearanceAccent: '#e8332'",
       "invalid 'appearanceAccent': '#e8332', it must be empty (the color of the theme) or a color like #e8332a"},
      {"appearanceSize: 105", "invalid 'appearanceSize': 105, available are [90 100 110 125]"},
      {"appearanceDensity: tight", "invalid 'appearanceDensity': 'tight', available are comfortable, compact"},
      {"appearanceContrast: low", "invalid 'appearanceContrast': 'low', available are standard, high"},

      {"goLiveAddress: ''", "'goLiveAddress' must be set when 'goLive' is enabled"},
      {"goLiveAddress: golive.example", "'goLivePass' must be set when 'goLive' is enabled"},
      {"goLive: no\ngoLiveAddress: golive.example", ""},
      {"goLiveSource: 'cam 1'", "invalid 'goLiveSource': " + name_chars},
      {"goLive: no\ngoLiveSource4K: /cam", "invalid 'goLiveSource4K': can't begin with a slash"},
      {"goLive: no\ngoLiveSource: cam\ngoLiveSource4K: cam", "'goLiveSource4K' must differ from 'goLiveSource'"},
      {"goLiveLatency: 19ms", "'goLiveLatency' must be between 20ms and 10s"},
      {"goLiveLatency: 10s1ns", "'goLiveLatency' must be between 20ms and 10s"},
      {"goLiveHubURL: http://hub.example", "'goLiveHubURL' must start with https://"},
      {"goLiveBuffer: 0s", ""},
      {"goLiveBuffer: 3s", ""},
      {"goLiveBuffer: 2s", "'goLiveBuffer' must be 0 (off) or between 3s and 120s"},
      {"goLiveBuffer: 121s", "'goLiveBuffer' must be 0 (off) or between 3s and 120s"},
      {"goLiveAPIPort: 0", "'goLiveAPIPort' must be between 1 and 65535"},
      {"goLiveSRTPort: 65536", "'goLiveSRTPort' must be between 1 and 65535"},

      {"captionsSource: 'a b'", "invalid 'captionsSource': " + name_chars},
      {"captionsSource: program-cc", "'captionsSource' can't be 'program-cc'"},
      {"captionsModel: 'models\\m.bin'", "'captionsModel' must be the file name of a model (.bin)"},
      {"captionsModel: m.BIN", "'captionsModel' must be the file name of a model (.bin)"},
      {"captionsDraftModel: 'c:m.bin'", "'captionsDraftModel' must be the file name of a model (.bin)"},
      {"captions: yes\ncaptionsModel: ''\ncaptionsDraftModel: ''",
       "'captionsModel' or 'captionsDraftModel' must be set when 'captions' is enabled"},
      {"captionsModel: ''\ncaptionsDraftModel: ''", ""},
      {"captionsThreads: 65", "'captionsThreads' must be between 0 (auto) and 64"},
      {"captionsLanguage: fr", "'captionsLanguage' must be one of tl, en, auto"},
      {"captionsWords: [" + Repeat("w,", 200) + "w]", "'captionsWords' can have 200 words at most"},
      {"captionsWords: [ok, " + Repeat("x", 61) + "]",
       "'captionsWords': '" + Repeat("x", 61) + "' is too long (60 characters at most)"},
      {"captionsLines: 0", "'captionsLines' must be between 1 and 3"},
      {"captionsLineLength: 81", "'captionsLineLength' must be between 20 and 80"},
      {"captionsClearAfter: 61s", "'captionsClearAfter' must be between 1s and 60s"},
      {"captionsVMixAddress: ftp://vmix", "'captionsVMixAddress' must start with http:// or https://"},
      {"captionsVMix: yes\ncaptionsVMixAddress: ''",
       "'captionsVMixAddress' must be set when 'captionsVMix' is enabled"},
      {"captionsVMixOverlay: 5", "'captionsVMixOverlay' must be between 0 (don't change the overlay) and 4"},
      {"captionsBurnInEncoder: vaapi", "'captionsBurnInEncoder' must be one of auto, amf, qsv, nvenc, x264"},

      {"ndiHardwareDecode: vaapi",
       "invalid 'ndiHardwareDecode': 'vaapi', available are auto, d3d11va, dxva2, qsv, cuda, software"},
      {"ndiNamePrefix: " + Repeat("p", 101), "'ndiNamePrefix' must be shorter than 100 characters, on a single line"},
      {"ndiNamePrefix: " + Repeat("p", 100), ""},
      {"ndiGroups: \"a\\nb\"", "invalid 'ndiGroups'"},
      {"ndiDiscoveryServer: '10.0.0.5, 10.0.0.6:5959,[fd00::1]:5960, fd00::2'", ""},
      {"ndiDiscoveryServer: '10.0.0.5:0'", "invalid port in 'ndiDiscoveryServer': '10.0.0.5:0'"},
      {"ndiDiscoveryServer: '10.0.0.5:70000'", "invalid port in 'ndiDiscoveryServer': '10.0.0.5:70000'"},
      {"ndiDiscoveryServer: '10.0.0.4, 10.0.0.5:abc'", "invalid port in 'ndiDiscoveryServer': '10.0.0.5:abc'"},
      {"ndiDiscoveryServer: '10.0.0.5,'", "invalid 'ndiDiscoveryServer': '' (use host or host:port, comma separated)"},
      {"ndiDiscoveryServer: 'my host'",
       "invalid 'ndiDiscoveryServer': 'my host' (use host or host:port, comma separated)"},

      {"cluster: ''", "invalid 'cluster': '', available are none, standby, balance"},
      {"clusterName: ''", "invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'"},
      {"clusterName: " + Repeat("n", 41), "invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'"},
      {"clusterNodeName: " + Repeat("n", 40), ""},
      {"clusterNodeName: " + Repeat("n", 41), "'clusterNodeName' must be shorter than 40 characters, on a single line"},
      {"clusterNodeName: \"a\\tb\"", "'clusterNodeName' must be shorter than 40 characters, on a single line"},
      {"clusterPriority: 1001", "'clusterPriority' must be between 0 and 1000"},
      {"clusterHandBack: never", "invalid 'clusterHandBack': 'never', available are auto, manual"},
      {"clusterStandby: cold", "invalid 'clusterStandby': 'cold', available are hot, warm"},
      {"clusterMaxNDIOutputs: 101", "'clusterMaxNDIOutputs' must be between 0 (no limit) and 100"},
      {"clusterLANAddress: host.lan",
       "'clusterLANAddress' must be an IP address of this computer, or empty (automatic)"},
      {"clusterLANAddress: 'fd00::7'", ""},
      {"cluster: standby\nedge: no", "the cluster is coordinated through the VPS edge: enable the edge ('edge') first"},
      {"cluster: balance", "invalid 'clusterKey': join the cluster again with a join code"},
      {"cluster: balance\nclusterKey: ' " + Repeat("A", 43) + "= '", ""},
      {"clusterKey: " + Repeat("A", 40) + "==", "invalid 'clusterKey': join the cluster again with a join code"},

      {"paths:\n  cam:\n    clusterPin: " + Repeat("n", 65), "path 'cam': invalid 'clusterPin'"},
      {"paths:\n  cam:\n    clusterPin: " + Repeat("n", 64), ""},
      {"paths:\n  '~^cam$':\n    clusterPin: node1",
       "'clusterPin' and 'clusterSpare' cannot be used in a path with a regular expression"},
      {"paths:\n  all_others:\n    clusterSpare: yes",
       "'clusterPin' and 'clusterSpare' cannot be used in a path with a regular expression"},

      // ---- Path validation.
      {"paths:\n  all:\n    runOnInit: x",
       "a path with a regular expression (or path 'all_others') does not support option 'runOnInit'; use another "
       "path"},
      {"paths:\n  '~^cam(\\d+)$':\n    source: rtsp://192.168.1.20:554/$G1\n    sourceOnDemand: yes",
       "",
       {},
       [](const Conf& c) { EXPECT_EQ(P(c, "~^cam(\\d+)$").Regexp.String(), "^cam(\\d+)$"); }},
      {"paths:\n  '~^cam(\\d+)$':\n    source: rtsp://192.168.1.20:554/$G1", regexp_static},
      {"paths:\n  '~^cam(\\d+)$':\n    source: rtsp://10.0.0.$G1:$G1/x\n    sourceOnDemand: yes", ""},
      {"paths:\n  '~(':\n", "invalid regular expression: ("},
      {"paths:\n  '~':\n", "", {}, [](const Conf& c) { EXPECT_TRUE(P(c, "~").Regexp); }},
      {"paths:\n  'cam 1':\n", "invalid path name 'cam 1': " + name_chars},
      {"paths:\n  cam/../x:\n", "invalid path name 'cam/../x': can't contain dot path segments"},
      {"paths:\n  cam:\n    srtBuffer: -1s", "'srtBuffer' must be between 0 (automatic) and 8s"},
      {"paths:\n  cam:\n    srtBuffer: 8s", ""},
      {"paths:\n  cam:\n    srtBuffer: 8.000000001s", "'srtBuffer' must be between 0 (automatic) and 8s"},
      {"paths:\n  '~^e$':\n    edge: yes",
       "'edge' cannot be used in a path with a regular expression (or path 'all_others')"},
      {"edgeLatency: 500ms\npaths:\n  cam:\n    edge: yes\n    srtBuffer: 1s\n    sourceOnDemand: yes",
       "",
       {},
       [](const Conf& c) {
         // The 1 s is the path's own 'srtBuffer', which the expected address takes although the
         // file also sets 'edgeLatency' to 500 ms. The address is built with EdgeSource itself, so
         // this compares the arguments that validation passes, not the format.
         EXPECT_EQ(P(c, "cam").Source, EdgeSource(c, "cam", "", Duration(std::chrono::seconds(1))));
         EXPECT_EQ(P(c, "cam").Source.rfind("srt://", 0), 0u);
         // The file asks for 'sourceOnDemand', and an edge path overrides it. The row with 'edge:
         // no' shows the other side: the path's flag then has no effect and the source stays
         // "publisher".
         EXPECT_FALSE(P(c, "cam").SourceOnDemand);
       }},
      {"edge: no\npaths:\n  cam:\n    edge: yes",
       "",
       {},
       [](const Conf& c) { EXPECT_EQ(P(c, "cam").Source, "publisher"); }},
      {"goLiveSource: cam\ngoLiveSource4K: cam4k\ngoLiveBuffer: 0s\npaths:\n  cam:\n    forward: [{dest: "
       "'rtmp://h/app'}]\n  cam4k:\n  other:\n",
       "",
       {},
       [](const Conf& c) {
         // The path's own destination plus the one added by validation. ASSERT guards the index
         // used next.
         ASSERT_EQ(P(c, "cam").Forward.size(), 2u);
         // The added destination goes behind the user's own, so the entry numbers that the user
         // knows, and that error messages about 'forward' quote, don't shift.
         EXPECT_EQ(P(c, "cam").Forward[1].Dest, GoLiveDest(c, "live/program", ""));
         // This path had no destinations, so the added one is the first. It gets the 4K name,
         // which must not be confused with that of the normal program.
         ASSERT_EQ(P(c, "cam4k").Forward.size(), 1u);
         EXPECT_EQ(P(c, "cam4k").Forward[0].Dest, GoLiveDest(c, "live/program4k", ""));
         // A path that neither 'goLiveSource' nor 'goLiveSource4K' names is left alone.
         EXPECT_TRUE(P(c, "other").Forward.empty());
       }},
      {"goLive: no\ngoLiveSource: cam\npaths:\n  cam:\n",
       "",
       {},
       [](const Conf& c) { EXPECT_TRUE(P(c, "cam").Forward.empty()); }},
      {"paths:\n  cam:\n    source: rtsp://h/s\n    srtPublishPassphrase: pass-phrase-1",
       "'srtPublishPassphase' can only be used when source is 'publisher'"},
      {"paths:\n  cam:\n    srtPublishPassphrase: short",
       "invalid 'srtPublishPassphrase': must be between 10 and 79 "
       "characters"},
      {"paths:\n  cam:\n    srtPublishPassphrase: " + Repeat("p", 79), ""},
      {"paths:\n  cam:\n    publishKey: Key_of-8", ""},
      {"paths:\n  cam:\n    publishKey: 'key with blanks'",
       "'publishKey' must be 8 to 128 characters long, with letters, digits, '-' and '_' only"},
      {"paths:\n  cam:\n    sourceRedirect: rtsp://h/x", "'sourceRedirect' is useless when source is not 'redirect'"},
      {"paths:\n  cam:\n    disablePublisherOverride: yes",
       "",
       {"parameter 'disablePublisherOverride' is deprecated and has been replaced with 'overridePublisher'"},
       [](const Conf& c) { EXPECT_FALSE(P(c, "cam").OverridePublisher); }},
      {"paths:\n  cam:\n    source: rtsps://h/s\n    sourceProtocol: tcp\n    sourceAnyPortEnable: yes",
       "",
       {"parameter 'sourceProtocol' is deprecated and has been replaced with 'rtspTransport'",
        "parameter 'sourceAnyPortEnable' is deprecated and has been replaced with 'rtspAnyPort'"},
       [](const Conf& c) {
         // The value is carried over for an rtsp or rtsps source as here. In the next row the
         // source is rtmp: the same key then has no effect and gives no warning either.
         EXPECT_EQ(P(c, "cam").RTSPTransport.Protocol, std::optional(conf::RTSPProtocolTCP));
         EXPECT_TRUE(P(c, "cam").RTSPAnyPort);
       }},
      {"paths:\n  cam:\n    source: rtmp://h/s\n    sourceProtocol: tcp",
       "",
       {},
       [](const Conf& c) { EXPECT_FALSE(P(c, "cam").RTSPTransport.Protocol); }},
      {"paths:\n  cam:\n    source: rtsp://user@h/s",
       "username was provided but password is missing; if the password is intentionally empty, use 'user:@host'"},
      {"paths:\n  cam:\n    source: rtsp://user:@h/s", ""},
      {"paths:\n  cam:\n    source: rtsp://:pass@h/s", "password was provided but username is missing"},
      {"paths:\n  cam:\n    source: 'rtsp://user:p@ss@10.0.0.5:554/live'", ""},
      {"paths:\n  cam:\n    source: RTSP://h/s", "invalid source: 'RTSP://h/s'"},
      {"paths:\n  cam:\n    source: rtmp:///app", "'rtmp:///app' is not a valid URL"},
      {"paths:\n  cam:\n    source: 'https://h/%zz'", "'https://h/%zz' is not a valid URL"},
      {"paths:\n  cam:\n    source: srt://h:9000?streamid=read:x", ""},
      {"paths:\n  cam:\n    source: moqt://h:4443/x", ""},
      {"paths:\n  cam:\n    source: wheps://h/whep", ""},
      {"paths:\n  cam:\n    source: udp://238.0.0.1", "'udp://238.0.0.1' is missing the port"},
      {"paths:\n  cam:\n    source: udp://238.0.0.1:1234", ""},
      {"paths:\n  cam:\n    source: 'udp+mpegts://[ff02::1]'", "'udp+mpegts://[ff02::1]' is missing the port"},
      {"paths:\n  cam:\n    source: 'udp+mpegts://[ff02::1]:1234'", ""},
      {"paths:\n  cam:\n    source: unix+mpegts:///tmp/sock", ""},
      {"paths:\n  cam:\n    source: udp+rtp://238.0.0.1:1234", "`rtpSDP` was not provided"},
      {"paths:\n  cam:\n    source: udp+rtp://238.0.0.1:1234\n    rtpSDP: 'v=0'", ""},
      {"paths:\n  cam:\n    source: unix+rtp:///tmp/sock",
       "`rtpSDP` was not provided",
       {"source 'unix+rtp' is deprecated due to intrinsic instability, use 'udp+rtp' instead"}},
      {"paths:\n  cam:\n    source: redirect", "source redirect must be filled"},
      {"paths:\n  cam:\n    source: redirect\n    sourceRedirect: '/cam 2'", "'/cam 2': " + name_chars},
      {"paths:\n  cam:\n    source: redirect\n    sourceRedirect: http://h/x", "'http://h/x' is not a valid RTSP URL"},
      {"paths:\n  cam:\n    source: redirect\n    sourceRedirect: rtsp://h/x", ""},
      {"paths:\n  cam:\n    source: redirect\n    sourceRedirect: /cam2", ""},
      {"paths:\n  cam:\n    source: camera", "invalid source: 'camera'"},
      {"paths:\n  all_others:\n    source: redirect\n    sourceRedirect: /x", ""},
      {"paths:\n  cam:\n    sourceOnDemand: yes", "'sourceOnDemand' is useless when source is 'publisher'"},
      {"paths:\n  cam:\n    srtReadPassphrase: short",
       "invalid 'readRTPassphrase': must be between 10 and 79 characters"},
      {"paths:\n  cam:\n    forward: [{dest: 'rtmp://h/app'}, {dest: ''}]",
       "invalid 'forward': entry 1: destination is empty"},
      {"paths:\n  cam:\n    forward: [{dest: 'http://h/app'}]",
       "invalid 'forward': entry 0: unsupported scheme 'http', supported ones are rtmp, rtmps, rtsp, rtsps, srt, "
       "moqt, whip and whips"},
      {"paths:\n  cam:\n    forward: [{dest: 'RTMP://h/app'}, {dest: 'srt://h:9000?streamid=publish:$RLX_PATH'}, "
       "{dest: 'whips://h/$RLX_PATH/whip'}]",
       ""},
      {"paths:\n  cam:\n    forward: [{dest: 'rtsp://u@h/x'}]",
       "invalid 'forward': entry 0: username was provided but password is missing; if the password is intentionally "
       "empty, use 'user:@host'"},
      {"paths:\n  cam:\n    fallback: /other",
       "",
       {"the 'fallback' feature is deprecated, use 'alwaysAvailable' instead"}},
      {"paths:\n  cam:\n    fallback: other",
       "'other' is not a valid RTSP URL",
       {"the 'fallback' feature is deprecated, use 'alwaysAvailable' instead"}},

      // Always available.
      {"paths:\n  '~^a$':\n    alwaysAvailable: yes",
       "'alwaysAvailable' cannot be used in a path with a regular expression (or path 'all_others')"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    source: rtsp://h/x\n    sourceOnDemand: yes",
       "'sourceOnDemand' is not compatible with 'alwaysAvailable'"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    runOnUnDemand: x",
       "'runOnDemand' and 'runOnUnDemand' cannot be used with 'alwaysAvailable'"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/h264.mp4\n"
       "    alwaysAvailableTracks: [{codec: H264}]",
       "'alwaysAvailableFile' and 'alwaysAvailableTracks' cannot be used together"},
      {"paths:\n  cam:\n    alwaysAvailable: yes", "'alwaysAvailableTracks' must contain at least one track"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableTracks: [{codec: H264}]", ""},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableTracks: [{codec: H264}]\n"
       "    useAbsoluteTimestamp: yes",
       "'useAbsoluteTimestamp' cannot be used with 'alwaysAvailable'"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/h264.mp4", ""},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/missing.mp4",
       "invalid 'alwaysAvailableFile': open $DIR/missing.mp4: no such file or directory"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/empty.mp4",
       "invalid 'alwaysAvailableFile': EOF"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/four.mp4",
       "invalid 'alwaysAvailableFile': EOF"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/six.mp4",
       "invalid 'alwaysAvailableFile': unexpected EOF"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/notmp4.ts",
       "invalid 'alwaysAvailableFile': file is not MP4, magic bytes are [0 0 176 13]"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/mp3.mp4",
       "invalid 'alwaysAvailableFile': unsupported codec pelkora::mp4::codecs::MPEG1Audio"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR/tracks.mp4",
       "invalid 'alwaysAvailableFile': unsupported codec pelkora::mp4::codecs::MPEG1Audio"},
      {"paths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: $DIR",
       "invalid 'alwaysAvailableFile': read $DIR: is a directory"},
      {"paths:\n  cam:\n    alwaysAvailableFile: $DIR/missing.mp4", ""},  // only checked when on

      {"paths:\n  cam:\n    playback: yes", "", {"parameter 'playback' is deprecated and has no effect"}},

      // Recording pattern and durations.
      {"pathDefaults:\n  recordPath: ./rec/%path/%s\npaths:\n  cam:\n", ""},
      {"pathDefaults:\n  recordPath: ./rec/%Y-%m-%d_%H-%M-%S\npaths:\n  cam:\n", "'recordPath' must contain %path"},
      {"pathDefaults:\n  recordPath: ./rec/%path/%Y-%m-%d\npaths:\n  cam:\n",
       "'recordPath' must contain either %s or %Y %m %d %H %M %S"},
      {"pathDefaults:\n  recordPath: ./rec/%path/%Y-%m-%d\n", ""},  // no path: nothing to check
      {"playback: yes\npaths:\n  cam:\n", ""},
      {"playback: yes\npaths:\n  cam:\n    recordPath: ./rec/%path/%s", "'recordPath' must contain %f"},
      {"paths:\n  cam:\n    recordSegmentDuration: 1d", ""},
      {"paths:\n  cam:\n    recordSegmentDuration: 1d1s", "maximum segment duration is 1 day"},
      {"paths:\n  cam:\n    recordDeleteAfter: 30m",
       "'recordDeleteAfter' cannot be lower than 'recordSegmentDuration'"},
      {"paths:\n  cam:\n    recordDeleteAfter: 0s", ""},

      // Old hook keys.
      {"paths:\n  cam:\n    runOnReady: a\n    runOnReadyRestart: yes\n    runOnNotReady: b",
       "",
       {"parameter 'runOnReady' is deprecated and has been replaced with 'runOnAvailable'",
        "parameter 'runOnReadyRestart' is deprecated and has been replaced with 'runOnAvailableRestart'",
        "parameter 'runOnNotReady' is deprecated and has been replaced with 'runOnUnavailable'"},
       [](const Conf& c) {
         // Three old hook keys move to three new ones, each with its own warning. The two commands
         // differ, so an exchange of "available" and "unavailable" would be seen.
         EXPECT_EQ(P(c, "cam").RunOnAvailable, "a");
         EXPECT_TRUE(P(c, "cam").RunOnAvailableRestart);
         EXPECT_EQ(P(c, "cam").RunOnUnavailable, "b");
       }},
      {"paths:\n  cam:\n    source: rtsp://h/x\n    runOnDemand: x",
       "'runOnDemand' and 'runOnUnDemand' can be used only when source is 'publisher'"},
      {"paths:\n  cam:\n    runOnDemand: x", ""},

      // Camera.
      {"paths:\n  cam:\n    source: rpiCamera", ""},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraWidth: 0", "invalid 'rpiCameraWidth' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraHeight: 0", "invalid 'rpiCameraHeight' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraCodec: mjpeg\n    rpiCameraWidth: 2048",
       "'rpiCameraWidth' must be a multiple of 8 and less than 2048 when using MJPEG"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraCodec: mjpeg\n    rpiCameraHeight: 1082",
       "'rpiCameraHeight' must be a multiple of 8 and less than 2048 when using MJPEG"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraCodec: mjpeg\n    rpiCameraHeight: 1088", ""},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraExposure: auto", "invalid 'rpiCameraExposure' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraAWB: sunny", "invalid 'rpiCameraAWB' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraAWBGains: [1]", "invalid 'rpiCameraAWBGains' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraDenoise: cdn", "invalid 'rpiCameraDenoise' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraMetering: center", "invalid 'rpiCameraMetering' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraAfMode: fixed", "invalid 'rpiCameraAfMode' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraAfRange: far", "invalid 'rpiCameraAfRange' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraAfSpeed: slow", "invalid 'rpiCameraAfSpeed' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraProfile: main\n    rpiCameraLevel: '4.2'",
       "",
       {"parameter 'rpiCameraProfile' is deprecated and has been replaced with 'rpiCameraHardwareH264Profile'",
        "parameter 'rpiCameraLevel' is deprecated and has been replaced with 'rpiCameraHardwareH264Level'",
        "parameter 'rpiCameraHardwareH264Profile' is deprecated and has been replaced with 'rpiCameraH264Profile'",
        "parameter 'rpiCameraHardwareH264Level' is deprecated and has been replaced with 'rpiCameraH264Level'"},
       [](const Conf& c) {
         // Old names are resolved in two stages: 'rpiCameraProfile' fills the hardware profile,
         // and that key is deprecated in its turn. This is why two keys in the file give four
         // warnings, first the pair of the first stage and then the pair of the second.
         EXPECT_EQ(P(c, "cam").RPICameraHardwareH264Profile, std::optional<std::string>("main"));
         EXPECT_EQ(P(c, "cam").RPICameraH264Profile, "auto");  // checked, not copied
       }},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraHardwareH264Level: '5.0'",
       "invalid 'rpiCameraHardwareH264Level' value",
       {"parameter 'rpiCameraHardwareH264Level' is deprecated and has been replaced with 'rpiCameraH264Level'"}},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraSoftwareH264Profile: extended",
       "invalid 'rpiCameraSoftwareH264Profile' value",
       {"parameter 'rpiCameraSoftwareH264Profile' is deprecated and has been replaced with 'rpiCameraH264Profile'"}},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraSoftwareH264Level: '4.1'",
       "",
       {"parameter 'rpiCameraSoftwareH264Level' is deprecated and has been replaced with 'rpiCameraH264Level'"}},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraH264Profile: extended",
       "invalid 'rpiCameraH264Profile' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraH264Level: '5.1'", "invalid 'rpiCameraH264Level' value"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraJPEGQuality: 90",
       "",
       {"parameter 'rpiCameraJPEGQuality' is deprecated and has been replaced with 'rpiCameraMJPEGQuality'"},
       [](const Conf& c) { EXPECT_EQ(P(c, "cam").RPICameraMJPEGQuality, 90u); }},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraCodec: h264",
       "supported codecs for a RPI Camera stream are auto, hardwareH264, softwareH264, mjpeg"},
      {"paths:\n  cam:\n    source: rpiCamera\n    rpiCameraSecondary: yes\n    rpiCameraWidth: 640\n"
       "    rpiCameraHeight: 480",
       "cannot find a primary RPI Camera stream to associate with the secondary stream"},
      {"paths:\n  main:\n    source: rpiCamera\n  small:\n    source: rpiCamera\n    rpiCameraSecondary: yes\n"
       "    rpiCameraWidth: 640\n    rpiCameraHeight: 480\n    rpiCameraFPS: 15\n    rpiCameraBitrate: 800000",
       "",
       {},
       [](const Conf& c) {
         // The link is recorded on the secondary path, and the secondary's settings are copied to
         // the primary, so both sides have to be checked.
         EXPECT_EQ(P(c, "small").RPICameraPrimaryName, "main");
         const Path& main = P(c, "main");
         // Width, height, frame rate and bitrate are the values that the file gives for "small".
         // They land in separate fields, so the size of the primary's own picture is not touched.
         EXPECT_EQ(main.RPICameraSecondaryWidth, 640u);
         EXPECT_EQ(main.RPICameraSecondaryHeight, 480u);
         EXPECT_EQ(main.RPICameraSecondaryFPS, 15.0);
         EXPECT_EQ(main.RPICameraSecondaryBitrate, 800000u);
         // From here on the file sets nothing, so these are the defaults of the secondary path.
         // They are copied as well, which leaves the primary with a complete description of both
         // streams.
         EXPECT_EQ(main.RPICameraSecondaryCodec, "auto");
         EXPECT_EQ(main.RPICameraSecondaryH264Level, "4.1");
         EXPECT_EQ(main.RPICameraSecondaryMJPEGQuality, 60u);
         EXPECT_EQ(main.RPICameraSecondaryIDRPeriod, 60u);
       }},
      {"paths:\n  main:\n    source: rpiCamera\n  s1:\n    source: rpiCamera\n    rpiCameraSecondary: yes\n"
       "    rpiCameraWidth: 640\n    rpiCameraHeight: 480\n  s2:\n    source: rpiCamera\n"
       "    rpiCameraSecondary: yes\n    rpiCameraWidth: 320\n    rpiCameraHeight: 240",
       "a primary RPI Camera stream is associated with multiple secondary streams"},
      {"paths:\n  a:\n    source: rpiCamera\n  b:\n    source: rpiCamera\n",
       "'rpiCamera' with same camera ID 0 is used as source in two paths, 'a' and 'b'"},
      {"paths:\n  a:\n    source: rpiCamera\n  b:\n    source: rpiCamera\n    rpiCameraCamID: 1", ""},

      // ---- NDI, sound and local inputs.
      {"paths:\n  cam:\n    ndiInput: CAM-1 (STUDIO)",
       "",
       {},
       [](const Conf& c) {
         // The input is turned into a command that starts this same program as a worker. The
         // program path and the source name are in single quotes, which keeps the backslashes,
         // blanks and parentheses literal. The URL is left unquoted so that its variables can
         // still be replaced.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   "'C:\\Apps\\prog.exe' ndi-worker --ingest --source 'CAM-1 (STUDIO)' --url "
                   "rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH");
         // The file doesn't ask for a restart; the generated command turns it on. The fuzz target
         // relies on the same flag to pick out the paths whose command it looks at.
         EXPECT_TRUE(P(c, "cam").RunOnInitRestart);
       }},
      {"ndiRuntimePath: 'C:\\NDI 6'\nndiFFmpegPath: 'C:\\ff\\ffmpeg.exe'\nndiGroups: 'Studio A,B'\n"
       "ndiDiscoveryServer: 10.0.0.5\npaths:\n  cam:\n    ndiInput: CAM-1 (STUDIO)\n"
       "    ndiInputAudio: \"Desk's Mic\"\n    audioOffset: 1s\n    encodeQuality: max\n    encodeCodec: h265\n"
       "    encodeSize: 720p\n    encodeFPS: '30'",
       "",
       {},
       [](const Conf& c) {
         // Fixes the order of the options as well as their form. The name Desk's Mic is written as
         // 'Desk'\''s Mic': the quote is closed, an escaped apostrophe added, and the quote opened
         // again. Units are dropped on the way: an offset of 1s becomes 1 and a size of 720p
         // becomes 720.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   std::string("'C:\\Apps\\prog.exe' ndi-worker --ingest --source 'CAM-1 (STUDIO)'") + kURL +
                       " --runtime 'C:\\NDI 6' --ffmpeg 'C:\\ff\\ffmpeg.exe' --groups 'Studio A,B' --extra-ips "
                       "'10.0.0.5' --sound 'Desk'\\''s Mic' --sound-offset 1 --quality max --codec h265 --size 720 "
                       "--fps 30");
       }},
      {"paths:\n  cam:\n    ndiInput: X\n    encodeQuality: high\n    encodeCodec: h264\n    encodeSize: 1080p",
       "",
       {},
       [](const Conf& c) {
         // Quality "high" and codec "h264" are valid but add no option; of the three encoder
         // settings just the size appears. A change of what is left out must be made here too.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   std::string("'C:\\Apps\\prog.exe' ndi-worker --ingest --source 'X'") + kURL + " --size 1080");
       }},
      {"paths:\n  cam:\n    ndiInput: " + Repeat("n", 257), "invalid 'ndiInput'"},
      {"paths:\n  cam:\n    ndiInput: \"a\\rb\"", "invalid 'ndiInput'"},
      {"paths:\n  '~^n$':\n    ndiInput: X",
       "'ndiInput' cannot be used in a path with a regular expression (or path 'all_others')"},
      {"paths:\n  cam:\n    ndiInput: X\n    edge: yes", "'ndiInput' and 'edge' cannot be used together"},
      {"paths:\n  cam:\n    ndiInput: X\n    source: rtsp://h/x",
       "'ndiInput' can only be used when source is 'publisher'"},
      {"paths:\n  cam:\n    ndiInput: X\n    runOnInit: ffmpeg -i x",
       "'ndiInput' and 'runOnInit' cannot be used together"},
      {"paths:\n  cam:\n    ndiInput: Y\n    runOnInit: \"'/old/prog' ndi-worker --ingest --source 'X'\"",
       "",
       {},
       [](const Conf& c) { EXPECT_NE(P(c, "cam").RunOnInit.find("--source 'Y'"), std::string::npos); }},
      {"paths:\n  cam:\n    ndiInput: X\n    encodeQuality: best",
       "invalid 'encodeQuality': use low, medium, high, veryhigh or max"},
      {"paths:\n  cam:\n    ndiInput: X\n    encodeCodec: av1", "invalid 'encodeCodec': use h264 or h265"},
      {"paths:\n  cam:\n    captureVideo: X\n    encodeSize: '1080'",
       "invalid 'encodeSize': use 2160p, 1440p, 1080p, 720p or 480p"},
      {"paths:\n  cam:\n    captureVideo: X\n    encodeFPS: '24'", "invalid 'encodeFPS': use 25, 30, 50 or 60"},
      {"paths:\n  cam:\n    encodeFPS: '24'", ""},  // no input: not checked

      {"paths:\n  cam:\n    captureVideo: Cam Link 4K\n    captureAudio: \"Desk's Mic\"\n    audioOffset: -0.5s\n"
       "    captureFormat: 1920x1080@29.97\n    encodeFPS: '50'",
       "",
       {},
       [](const Conf& c) {
         // For a capture, the options of the devices stand before the URL and those of the encoder
         // after it. The offset is in seconds and may be negative: -0.5s becomes -0.5, without an
         // exponent or trailing zeros.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   std::string("'C:\\Apps\\prog.exe' ndi-worker --capture --video 'Cam Link 4K' --audio 'Desk'\\''s "
                               "Mic' --audio-offset -0.5 --format '1920x1080@29.97'") +
                       kURL + " --fps 50");
         // Local inputs are restarted as well, like NDI inputs.
         EXPECT_TRUE(P(c, "cam").RunOnInitRestart);
       }},
      {"ndiFFmpegPath: /opt/ff/ffmpeg\npaths:\n  cam:\n    mediaInput: 'D:\\clips\\loop.mp4'",
       "",
       {},
       [](const Conf& c) {
         // A media file uses the same capture mode with another option. The ffmpeg path is a
         // global setting, yet it has to appear in the command of the path.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   std::string("'C:\\Apps\\prog.exe' ndi-worker --capture --media 'D:\\clips\\loop.mp4'") + kURL +
                       " --ffmpeg '/opt/ff/ffmpeg'");
       }},
      {"paths:\n  cam:\n    captureAudio: Line In\n    audioOffset: 250ms",
       "",
       {},
       [](const Conf& c) {
         // Sound without a picture goes to a different worker with other option names. 250 ms
         // becomes --delay 0.25. This worker can only delay, which is why the next row refuses a
         // negative offset that would be accepted next to 'captureVideo'.
         EXPECT_EQ(P(c, "cam").RunOnInit,
                   std::string("'C:\\Apps\\prog.exe' sound-worker --in --device 'Line In'") + kURL + " --delay 0.25");
       }},
      {"paths:\n  cam:\n    captureAudio: Line In\n    audioOffset: -0.5s",
       "a sound-only input can only be delayed: 'audioOffset' must be 0s or more"},
      {"paths:\n  cam:\n    captureFormat: 1920x1080", "'captureFormat' needs 'captureVideo'"},
      {"paths:\n  cam:\n    captureAudio: A\n    captureFormat: 1920x1080", "'captureFormat' needs 'captureVideo'"},
      {"paths:\n  cam:\n    mediaInput: a.mp4\n    captureAudio: A",
       "'captureVideo' and 'mediaInput' cannot be used together"},
      {"paths:\n  cam:\n    captureVideo: " + Repeat("v", 513), "invalid local input"},
      {"paths:\n  cam:\n    mediaInput: \"a\\u0000b.mp4\"", "invalid local input"},
      {"paths:\n  cam:\n    captureVideo: V\n    captureFormat: 1280x720", ""},
      {"paths:\n  cam:\n    captureVideo: V\n    captureFormat: '@50'", ""},
      {"paths:\n  cam:\n    captureVideo: V\n    captureFormat: 1920x1080@",
       "invalid 'captureFormat': use for instance 1920x1080@30"},
      {"paths:\n  cam:\n    captureVideo: V\n    captureFormat: 19200x1080",
       "invalid 'captureFormat': use for instance 1920x1080@30"},
      {"paths:\n  cam:\n    captureVideo: V\n    captureFormat: \"1920x1080\\n\"",
       "invalid 'captureFormat': use for instance 1920x1080@30"},
      {"paths:\n  all_others:\n    captureVideo: V",
       "a local input cannot be used in a path with a regular expression (or path 'all_others')"},
      {"paths:\n  cam:\n    captureVideo: V\n    edge: yes", "a local input and 'edge' cannot be used together"},
      {"paths:\n  cam:\n    captureVideo: V\n    ndiInput: X", "a local input and 'ndiInput' cannot be used together"},
      {"paths:\n  cam:\n    captureVideo: V\n    source: redirect\n    sourceRedirect: /x",
       "a local input can only be used when source is 'publisher'"},
      {"paths:\n  cam:\n    captureVideo: V\n    runOnInit: ffmpeg -f dshow",
       "a local input and 'runOnInit' cannot be used together"},
      {"paths:\n  cam:\n    captureVideo: V2\n    runOnInit: \"'/x' sound-worker --in --device 'A'\"",
       "",
       {},
       [](const Conf& c) { EXPECT_NE(P(c, "cam").RunOnInit.find("--video 'V2'"), std::string::npos); }},

      {"paths:\n  cam:\n    ndiFormat: 4k",
       "invalid 'ndiFormat': invalid NDI format '4k', available are source, "
       "2160p30, 2160p2997, 2160p25, 1080p60, 1080p5994, 1080p50, 1080p30, "
       "1080p2997, 1080p25, 720p60, 720p5994, 720p50, 720p30, 720p2997, 720p25"},
      {"paths:\n  cam:\n    ndiFormat: ''", ""},
      {"paths:\n  cam:\n    ndiFormat: 720p5994", ""},
      {"paths:\n  cam:\n    ndiOfflineHold: 31s", "'ndiOfflineHold' must be between 0s and 30s"},
      {"paths:\n  cam:\n    ndiAudioDelay: -501ms", "'ndiAudioDelay' must be between -500ms and 500ms"},
      {"paths:\n  cam:\n    ndiAudioDelay: 500ms", ""},
      {"paths:\n  cam:\n    ndiSlate: 'C:\\slates\\logo.PNG'", ""},
      {"paths:\n  cam:\n    ndiSlate: 'C:\\slates.d\\logo'", "'ndiSlate' must be a PNG or JPEG image"},
      {"paths:\n  cam:\n    ndiSlate: \"a\\n.jpg\"", "'ndiSlate' must be a PNG or JPEG image"},
      {"paths:\n  cam:\n    ndiSlateTitle: " + Repeat("t", 201),
       "'ndiSlateTitle' must be shorter than 200 characters, on a single line"},
      {"paths:\n  cam:\n    ndiSlateText: " + Repeat("t", 200), ""},
      {"paths:\n  cam:\n    ndiSlateText: \"a\\nb\"",
       "'ndiSlateText' must be shorter than 200 characters, on a single line"},
      {"paths:\n  cam:\n    ndiDrop: drop.txt", "'ndiDrop' must be a JSON file"},
      {"paths:\n  cam:\n    ndiDrop: D:/drops/Drop.JSON", ""},
      {"paths:\n  all:\n    ndi: yes",
       "'ndi' and 'ndiBackup' cannot be used in a path with a regular expression (or path 'all_others'): each NDI "
       "source is a configured path"},

      {"paths:\n  cam:\n    soundOutput: " + Repeat("s", 513), "invalid 'soundOutput'"},
      {"paths:\n  '~^s$':\n    soundOutput: Speakers",
       "'soundOutput' cannot be used in a path with a regular expression (or path 'all_others')"},
      {"paths:\n  cam:\n    soundOutputDelay: 6s", "'soundOutputDelay' must be between 0s and 5s"},
      {"paths:\n  cam:\n    soundOutputGain: 12.5", "'soundOutputGain' must be between -24 and 12 (dB)"},
      {"paths:\n  cam:\n    soundOutputGain: -24", ""},
      {"paths:\n  cam:\n    audioOffset: 3s", "'audioOffset' must be between -1s and 2s"},
      {"paths:\n  cam:\n    ndiInputAudio: \"a\\nb\"", "invalid 'ndiInputAudio'"},
      {"paths:\n  cam:\n    ndiInputAudio: Mic", "'ndiInputAudio' needs 'ndiInput'"},
      {"paths:\n  cam:\n    audioOffset: 1s", "'audioOffset' needs 'captureAudio' or 'ndiInputAudio'"},
      {"paths:\n  cam:\n    captureVideo: V\n    captureAudio: A\n    audioOffset: -1s", ""},

      {"paths:\n  cam:\n    ndiBackup: cam", "path 'cam': 'ndiBackup' must be another path"},
      {"paths:\n  cam:\n    ndiBackup: other", "path 'cam': 'ndiBackup' must be a configured path, 'other' is not"},
      {"paths:\n  cam:\n    ndiBackup: all\n  all:\n",
       "path 'cam': 'ndiBackup' must be a configured path, 'all' is not"},
      {"paths:\n  cam:\n    ndi: yes\n    ndiBackup: slate\n  slate:\n", ""},

      {"intercomDeskInput: \"Mic\\n\"", "invalid intercom sound device"},
      {"soundDriver: ''", "invalid 'soundDriver': use auto, wdm or asio"},
      {"asioDriver: " + Repeat("a", 513), "invalid 'asioDriver'"},
      {"intercomDeskOutput: Speakers (Realtek)\npaths:\n  cam:\n    soundOutput: ' SPEAKERS  (realtek)'",
       "the sound device ' SPEAKERS  (realtek)' is used by the intercom and path 'cam': one sound per device"},
      {"paths:\n  b:\n    soundOutput: speakers  (realtek)\n  a:\n    soundOutput: Speakers (Realtek)",
       "the sound device 'speakers  (realtek)' is used by path 'a' and path 'b': one sound per device"},
      {"intercomDeskInput: Speakers\npaths:\n  a:\n    soundOutput: Speakers\n  b:\n    soundOutput: Headphones", ""},
  };

  for (const Case& tc : cases) {
    // The rows have no names, so the YAML text identifies the one that failed. The trace lasts
    // until the end of the loop body and so covers the comparisons and the row's own check.
    SCOPED_TRACE(tc.yaml);
    Outcome out = RunYAML(tc.yaml);
    // A copy, because the rows are const and the folder name is known only at run time.
    std::string want = tc.error;
    // The same replacement as for the YAML text. Messages about files quote the path that was
    // given, as in "open $DIR/missing.mp4: no such file or directory", so both sides must get the
    // same folder.
    for (size_t at = want.find("$DIR"); at != std::string::npos; at = want.find("$DIR")) {
      want.replace(at, 4, Files::Dir());
    }
    EXPECT_EQ(out.error, want);
    // Compared after an error too, which shows which deprecated keys were handled before
    // validation stopped.
    EXPECT_EQ(out.warnings, tc.warnings);
    // After an error the configuration may be half processed, and a path that the check looks up
    // might not be there. An unexpected error was already reported by the comparison above, so
    // skipping the check hides nothing.
    if (tc.check && out.error.empty()) tc.check(out.conf);
  }
}

// A change works on a copy of a validated configuration and validates it
// again; the users derived from old credential keys are not the user's own.
TEST_F(Validate, AgainAfterLegacyCredentials) {
  // One path with old keys and one without, so that the derived list holds named as well as open
  // users.
  const std::string yaml = "paths:\n  cam:\n    publishUser: pub\n    publishPass: secret\n  other:\n";
  const Outcome first = RunYAML(yaml);
  // The changes below all start from this result, so there is no point in going on without it.
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.conf.AuthInternalUsers.size(), 5u);  // the local user, then two per path
  // Validation keeps a second copy of the users it derived. Comparing the two lists is how a later
  // validation can tell its own users from ones that somebody wrote, and so knows whether it may
  // derive them anew.
  EXPECT_EQ(first.conf.LegacyAuthInternalUsers, first.conf.AuthInternalUsers);
  const std::string together =
      "authInternalUsers and legacy credentials (publishUser, publishPass, publishIPs, readUser, readPass, readIPs) "
      "cannot be used together";

  // One edit of the validated configuration and what the next validation should make of it. The
  // check may be null, which suits a change that is expected to be refused.
  struct Change {
    std::string name;
    // Edits go to OptionalPaths, which holds the settings as given. Paths is rebuilt from it, so
    // an edit made there would not test the way a real change takes.
    std::function<void(Conf&)> apply;
    std::string error;
    std::function<void(const Conf&)> check;
  };
  const std::vector<Change> changes = {
      {"nothing", [](Conf&) {}, "",
       [&](const Conf& c) {
         EXPECT_EQ(c.AuthInternalUsers, first.conf.AuthInternalUsers);
         // The whole configuration must come out as it went in: validating again may not add
         // users, destinations or commands a second time.
         EXPECT_EQ(c, first.conf);
       }},
      {"another setting", [](Conf& c) { c.ReadTimeout = Duration(std::chrono::seconds(3)); }, "",
       [&](const Conf& c) { EXPECT_EQ(c.AuthInternalUsers, first.conf.AuthInternalUsers); }},
      {"new password", [](Conf& c) { c.OptionalPaths->at("cam").Values.PublishPass = Credential("other"); }, "",
       [](const Conf& c) {
         // Still five: the users are derived afresh and take the place of the old ones instead of
         // being appended.
         ASSERT_EQ(c.AuthInternalUsers.size(), 5u);
         EXPECT_EQ(c.AuthInternalUsers[1].User, "pub");
         // The new password arrives although the list already held a user "pub" with the old one,
         // so the earlier result is not reused.
         EXPECT_EQ(c.AuthInternalUsers[1].Pass, "other");
       }},
      {"new path with credentials",
       [](Conf& c) {
         // The entry has to be created first, because at() throws for a missing name.
         c.OptionalPaths->emplace("cam2", OptionalPath());
         c.OptionalPaths->at("cam2").Values.ReadUser = Credential("viewer");
       },
       "",
       [](const Conf& c) {
         // One local user and two for each of the three paths. In order of name they are "cam" at
         // 1 and 2, "cam2" at 3 and 4, "other" at 5 and 6.
         ASSERT_EQ(c.AuthInternalUsers.size(), 7u);
         // Index 4 is the reader of "cam2". The new path takes its place in the middle, so the
         // users of "other" move back by two.
         EXPECT_EQ(c.AuthInternalUsers[4].User, "viewer");
         // The second copy has to follow each derivation, or the next change would take the longer
         // list for users of one's own and be refused.
         EXPECT_EQ(c.LegacyAuthInternalUsers, c.AuthInternalUsers);
       }},
      {"credentials removed",
       [](Conf& c) {
         // Both keys have to go: either one left behind would still count as old credentials.
         c.OptionalPaths->at("cam").Values.PublishUser.reset();
         c.OptionalPaths->at("cam").Values.PublishPass.reset();
       },
       "",
       [](const Conf& c) {
         // With no old keys left, the derived users must disappear too. They are recognized by the
         // second copy and replaced by the default users; otherwise "pub" would keep its access
         // after the removal.
         EXPECT_EQ(c.AuthInternalUsers, DefaultAuthInternalUsers());
         // Emptied together with the users, so that no later list is compared with an outdated
         // copy.
         EXPECT_TRUE(c.LegacyAuthInternalUsers.empty());
       }},
      {"users of one's own", [](Conf& c) { c.AuthInternalUsers.pop_back(); }, together, nullptr},
      {"default users of one's own", [](Conf& c) { c.AuthInternalUsers = DefaultAuthInternalUsers(); }, "",
       [&](const Conf& c) { EXPECT_EQ(c.AuthInternalUsers, first.conf.AuthInternalUsers); }},
  };
  for (const Change& tc : changes) {
    SCOPED_TRACE(tc.name);
    // Each change gets its own copy, so the changes don't add up and first.conf, which several
    // checks compare with, stays as it was.
    Conf c = first.conf.Clone();
    tc.apply(c);
    static const alwaysavailablecheck::Checks checks;
    // Warnings are dropped here, since the table already covers them. The old keys are still in
    // the configuration and are handled again in this call.
    auto st = c.Validate([](std::string_view) {}, &checks);
    // Turns success into an empty text, so one comparison covers both the changes that pass and
    // the one that is refused.
    EXPECT_EQ(st ? std::string() : std::string(st.error().Message()), tc.error);
    if (st && tc.check) tc.check(c);
    // A refused configuration is not validated further: its state after the error is not specified
    // by these tests.
    if (!st) continue;
    // A third validation gives the same configuration.
    Conf again = c.Clone();
    // Done on a copy, so that the result of the second validation is still there to compare with.
    ASSERT_TRUE(again.Validate([](std::string_view) {}, &checks));
    // Comparing everything, and not just the users, catches settings that would drift a little
    // with each change made to a running configuration.
    EXPECT_EQ(again, c);
  }

  // A file that names users and old credential keys is still refused.
  EXPECT_EQ(RunYAML("authInternalUsers: []\npaths:\n  cam:\n    publishUser: pub\n").error, together);
}

}  // namespace
}  // namespace velm::conf
