/*
 * Tests the listing of configured paths and the checks on their settings, first as plain function
 * calls and then through the dashboard's HTTP routes. The first half loads small YAML files or
 * builds values directly and compares the results. The second half starts a `Dashboard` on a local
 * port over a fake parent, sends it requests, and compares the whole text of the configuration
 * file afterwards. The fixtures share one file in a temporary folder, which has to be written
 * before it is loaded and before the dashboard starts.
 */
#include "internal/dashboard/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/blocking.hpp"
#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/test_util.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

using common::testing::ErrorOf;
using testsupport::FileText;

// Binary mode keeps each line feed as one byte on every platform, which the exact comparisons of
// file text rely on. The stream closes on return, so a load right after it reads the whole text.
void setFileText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A failed load is reported with its message and gives a null pointer. ASSERT_TRUE can't be used
// here, because it needs a function that returns void.
std::shared_ptr<const conf::Conf> loadConf(const std::string& path) {
  auto loaded = conf::Load(path, {}, nullptr);
  EXPECT_TRUE(loaded) << ErrorOf(loaded);
  if (!loaded) return nullptr;
  return std::make_shared<conf::Conf>(std::move(loaded->first));
}

class PathsTest : public testsupport::InTempDir {
 protected:
  PathsTest() : InTempDir("paths") {}
  void SetUp() override {
    InTempDir::SetUp();
    file_ = dir_.string() + "/velmlive.yml";
  }
  std::string file_;
};

// Entry 0 is "Cam" and entry 1 "cam", as upper case sorts first in byte order; the indexes into
// the list below depend on this.
TEST_F(PathsTest, ConfiguredPaths) {
  setFileText(
      file_,
      "ndiNamePrefix: Studio\n"
      "paths:\n"
      "  cam:\n"
      "    label: Front\n"
      "    captureVideo: Cam Link 4K\n"
      "    captureAudio: Mic\n"
      "    audioOffset: -1.5ms\n"
      "    soundOutputDelay: 1.9999s\n"
      "    ndiAudioDelay: -250ms\n"
      "    publishKey: K3Y-1234\n"
      "  Cam: {}\n"
      "  all_others:\n"
      "  multiview:\n"
      "  ~^re$:\n"
      "  pulled:\n"
      "    source: rtsp://127.0.0.1:1/x\n"
      "  slate:\n"
      "    alwaysAvailable: yes\n"
      "    alwaysAvailableTracks: [{codec: H264}, {codec: Opus}, {codec: G711, sampleRate: 8000, channelCount: 1}]\n"
      "  phone/x:\n");
  auto c = loadConf(file_);
  ASSERT_TRUE(c);
  const auto list = configuredPaths(*c);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Cam", "cam", "phone/x", "pulled", "slate"}));
  const auto j = list[1].MarshalJSON();
  EXPECT_EQ(j["label"], "Front");
  EXPECT_EQ(j["publishKey"], "K3Y-1234");
  // Fractions of a millisecond are cut off towards zero: -1.5ms gives -1, not -2, and 1.9999s
  // gives 1999, not 2000.
  EXPECT_EQ(j["audioOffsetMs"], -1);
  EXPECT_EQ(j["soundOutputDelayMs"], 1999);
  EXPECT_EQ(j["ndiAudioDelay"], "-250ms");
  // Not set in the YAML: the name is put together from ndiNamePrefix and the path's label. The
  // hold, buffer and source checked below are not set there either and show the resolved defaults.
  EXPECT_EQ(j["ndiName"], "Studio - Front");
  EXPECT_EQ(j["ndiOfflineHold"], "2s");
  EXPECT_EQ(j["srtBuffer"], "0s");
  EXPECT_EQ(j["source"], "publisher");
  EXPECT_EQ(j["captureAudio"], "Mic");
  EXPECT_EQ(j["kind"], "camera");
  EXPECT_FALSE(j.contains("mediaInput"));
  EXPECT_FALSE(j.contains("clusterSpare"));
  EXPECT_EQ(list[2].Kind, "phone");
  // H264 and Opus have no sample rate in the YAML, so only their codec names are shown.
  EXPECT_EQ(list[4].PlaceholderTracks, "H264, Opus, G711 8000 Hz 1ch");
  EXPECT_EQ(list[1].PlaceholderTracks, "");
}

TEST(PathKind, Inputs) {
  struct Case {
    std::string name;
    std::string video, audio, media, ndi;
    std::string kind;
  };
  // Rows with two inputs fix the precedence: the phone name wins over a capture device, and a
  // media file wins over one too.
  const Case cases[] = {
      {"phone/a", "Cam", "", "", "", "phone"},
      {"a", "", "", "", "NDI 1", "ndi"},
      {"a", "Cam", "", "/m/clip.mp4", "", "media"},
      {"a", "deckLINK Mini Recorder", "", "", "", "sdi"},
      {"a", "AJA Kona", "", "", "", "sdi"},
      {"a", "Ninja Cam", "", "", "", "camera"},  // "aja" only inside a word
      {"a", "Pro SDI-2", "", "", "", "sdi"},
      {"a", "", "Mic", "", "", "audio"},
      {"a", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    conf::Path p;
    p.CaptureVideo = c.video;
    p.CaptureAudio = c.audio;
    p.MediaInput = c.media;
    p.NDIInput = c.ndi;
    EXPECT_EQ(pathKind(c.name, p), c.kind) << c.name << " " << c.video;
  }
}

TEST(PathChecks, LabelsKeysAndPatches) {
  EXPECT_TRUE(checkLabel(std::string(80, 'a')));
  EXPECT_EQ(ErrorOf(checkLabel(std::string(81, 'a'))), "the label can be at most 80 characters long");
  std::string wide;
  // 160 bytes but 80 code points, so the label still passes; the three-byte character added below
  // is the 81st.
  for (int i = 0; i < 80; ++i) wide += "\xC3\xA9";  // é, two bytes each
  EXPECT_TRUE(checkLabel(wide));
  EXPECT_FALSE(checkLabel(wide + "\xE2\x82\xAC"));

  // Bytes above 227 are thrown away; the others pick byte % 57.
  std::vector<uint8_t> bytes = {228, 255, 0, 56, 57, 227};
  // 228 and 255 are dropped, 0 and 57 give index 0 ("A"), 56 and 227 give index 56 ("9"). One
  // round of the six bytes thus yields "A9A9", and the index wraps until 24 characters are made.
  size_t i = 0;
  const std::string key = generatePublishKey([&] { return bytes[i++ % bytes.size()]; });
  EXPECT_EQ(key.size(), kPublishKeyLength);
  EXPECT_EQ(key.substr(0, 4), "A9A9");
  // The real source is random, so only the alphabet can be checked.
  auto real = generatePublishKey();
  ASSERT_TRUE(real);
  EXPECT_EQ(real->find_first_not_of(kPublishKeyAlphabet), std::string::npos);

  EXPECT_EQ(ErrorOf(optionalPath(nlohmann::json{{"labl", "x"}})), "json: unknown field \"labl\"");
  EXPECT_FALSE(optionalPath(nlohmann::json{{"record", "yes"}}));
  auto p = optionalPath(nlohmann::json{{"label", "x"}, {"soundOutputDelay", "500ms"}});
  ASSERT_TRUE(p) << ErrorOf(p);
  EXPECT_EQ(p->Values.Label, "x");

  EXPECT_EQ(durationText(0s), "0s");
  EXPECT_EQ(durationText(500ms), "500ms");
  EXPECT_EQ(durationText(1h), "1h0m0s");

  auto r = decodePathRequest(R"({"name":"a","label":"b","remove":true,"other":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ((std::tuple{r->name, r->label, r->remove}), (std::tuple{"a", "b", true}));
  // A value of the wrong type and a body that breaks off both fail, unlike the unknown key above.
  EXPECT_FALSE(decodePathRequest(R"({"name":1})"));
  EXPECT_FALSE(decodePathRequest(R"({"name":)"));
}

// The routes over an owner that takes every change: the file step and its
// failures.
class PathsRoutesTest : public PathsTest {
 protected:
  // Members are destroyed in reverse order: `d_` stands last so that it goes before the runtime,
  // hub, parent and clock it points to.
  common::Runtime rt_{2};
  loghub::Hub logHub_;
  testing::FakeParent parent_;
  common::ManualClock loopClock_;
  Dashboard d_;

  // Every pointer is set before Initialize. Port 0 lets the system pick a free port, which Call
  // reads back from ListenAddress.
  void Start(const std::string& yaml) {
    setFileText(file_, yaml);
    parent_.conf = loadConf(file_);
    d_.Runtime = &rt_;
    d_.Address = "127.0.0.1:0";
    d_.ReadTimeout = 10s;
    d_.WriteTimeout = 10s;
    d_.LogHub = &logHub_;
    d_.Parent = &parent_;
    d_.ConfPath = file_;
    d_.LoopTime = &loopClock_;  // the background loops stay still
    ASSERT_TRUE(d_.Initialize());
  }
  testing::Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testing::Fetch(d_.ListenAddress(), method, target, {"X-Requested-With: " + std::string(RequestOriginWord())},
                          body);
  }
};

TEST_F(PathsRoutesTest, AddRelabelKeyRemove) {
  Start("paths:\n  old:\n    source: publisher\n");
  // The name is trimmed, and an empty label falls back to it. The new entry goes in at the top of
  // the section, above "old".
  auto r = Call("POST", "/api/streampaths", R"({"name":"  cam ","label":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(FileText(file_), "paths:\n  \"cam\": {\"label\":\"cam\"}\n  old:\n    source: publisher\n");

  r = Call("PATCH", "/api/streampaths", R"({"name":"old","label":" Old one "})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = Call("POST", "/api/streampaths/key", R"({"name":"old"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string key = r.JSON()["publishKey"];
  EXPECT_EQ(key.size(), 24u);
  // The key stands above the label although it was set later, because a new setting is inserted
  // directly below the entry's line.
  EXPECT_EQ(FileText(file_), "paths:\n  \"cam\": {\"label\":\"cam\"}\n  old:\n    publishKey: \"" + key +
                                 "\"\n    label: \"Old one\"\n    source: publisher\n");
  r = Call("POST", "/api/streampaths/key", R"({"name":"old","remove":true})");
  EXPECT_EQ(r.body, R"({"publishKey":""})");
  EXPECT_EQ(FileText(file_),
            "paths:\n  \"cam\": {\"label\":\"cam\"}\n  old:\n    label: \"Old one\"\n    source: publisher\n");

  r = Call("DELETE", "/api/streampaths?name=old");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(FileText(file_), "paths:\n  \"cam\": {\"label\":\"cam\"}\n");
  const auto events = d_.Events().Since(0);
  // Five changes but four events: the relabelling leaves none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Message, "path \"cam\" (cam) added");
  EXPECT_EQ(events[1].Message, "path \"old\": a new stream key was generated");
  EXPECT_EQ(events[2].Message, "path \"old\": the stream key was removed: anyone can publish");
  EXPECT_EQ(events[3].Message, "path \"old\" removed");
}

// The fake parent accepts removing "nothere", so that error comes from the file step. Even then
// the reply is 400.
TEST_F(PathsRoutesTest, Refusals) {
  Start("paths:\n  pulled:\n    source: rtsp://127.0.0.1:1/x\n  multiview:\n");
  const std::string before = FileText(file_);
  struct Case {
    std::string method, target, body;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/streampaths", R"({"name":"cam","label":")" + std::string(81, 'x') + R"("})",
       "the label can be at most 80 characters long"},
      {"POST", "/api/streampaths", R"({"name":"a/../b"})", "invalid path name: can't contain dot path segments"},
      {"POST", "/api/streampaths", R"({"name":"pulled"})", "path 'pulled' already exists"},
      {"POST", "/api/streampaths/key", R"({"name":"pulled"})",
       "a stream key can only be used when encoders publish to the path"},
      {"POST", "/api/streampaths/key", R"({"name":"multiview"})", "path 'multiview' not found"},
      {"DELETE", "/api/streampaths?name=nothere", "",
       "the path was removed, but could not be removed from " + file_ +
           ": path 'nothere' is not in the configuration file"},
  };
  for (const auto& c : cases) {
    const auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target << c.body;
    EXPECT_EQ(r.JSON()["error"], c.error) << c.target << c.body;
  }
  EXPECT_EQ(FileText(file_), before);

  // A folder where the temporary file goes: the change is live, the file
  // unchanged.
  std::filesystem::create_directory(dir_ / ".velmlive.yml.tmp");
  // The text is written to the temporary name first and renamed afterwards, so a failed open
  // leaves the original untouched.
  const auto r = Call("POST", "/api/streampaths", R"({"name":"cam"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "the path was added, but could not be saved to " + file_ + ": open " +
                                   (dir_ / ".velmlive.yml.tmp").string() + ": is a directory");
  EXPECT_EQ(FileText(file_), before);
}

TEST_F(PathsRoutesTest, GlobalSettings) {
  Start("logLevel: info\n");
  // Values are raw JSON text, hence the inner quotes. The flag decides whether the file is
  // written: with false, "rtsp" is accepted but never reaches it.
  EXPECT_TRUE(common::RunBlocking(rt_, d_.applyAndSave({{"logLevel", "\"debug\""}}, true)));
  EXPECT_EQ(FileText(file_), "logLevel: \"debug\"\n");
  EXPECT_TRUE(common::RunBlocking(rt_, d_.applyAndSave({{"rtsp", "false"}}, false)));
  EXPECT_EQ(FileText(file_), "logLevel: \"debug\"\n");
  EXPECT_EQ(ErrorOf(common::RunBlocking(rt_, d_.applyAndSave({{"nope", "1"}}, true))), "json: unknown field \"nope\"");
}

}  // namespace
}  // namespace velm::dashboard
