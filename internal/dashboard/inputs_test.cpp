#include "internal/dashboard/inputs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_util.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "platform/capture_devices.hpp"
#include "tests/support/file_text.hpp"

namespace velm::dashboard {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

// Folders are cut at either kind of slash, and a leading drive such as "C:" goes too, but a colon
// further in becomes an underscore like the other forbidden characters: <a>:"b"?* turns into
// _a___b___. The length limit counts the extension: 196 + 4 = 200 characters pass, 197 + 4 = 201
// do not.
TEST(CleanMediaName, Names) {
  const std::string unsupported = "unsupported file: use a video file (mp4, mov, mkv, ts...)";
  const struct {
    std::string in;
    std::string want;  // the name, or the error
  } cases[] = {
      {"C:\\Videos\\intro clip.MP4", "intro clip.MP4"},
      {"a|b.mov", "a_b.mov"},
      {"/srv/x/<a>:\"b\"?*.mkv", "_a___b___.mkv"},
      {"C:clip.ts", "clip.ts"},
      {"tab\there.webm", "tab_here.webm"},
      {"..\\clip.mp4", "clip.mp4"},
      {"dir/", unsupported},
      {"notes.txt", unsupported},
      {"", unsupported},
      {".", unsupported},
      {"..", unsupported},
      {"a/..", unsupported},
      {"noext", unsupported},
      {std::string(196, 'a') + ".mp4", std::string(196, 'a') + ".mp4"},
      {std::string(197, 'a') + ".mp4", unsupported},
  };
  for (const auto& c : cases) {
    auto got = cleanMediaName(c.in);
    // One column holds both outcomes, so a name accepted by mistake shows up as a text that
    // differs from the expected error.
    EXPECT_EQ(got ? *got : ErrorOf(got), c.want) << c.in;
  }
  // Pins the size of the extension list: a change to the list has to change this number too.
  EXPECT_EQ(mediaExts().size(), 13u);
}

TEST(IsDurationText, Texts) {
  // Zero is the one number that may stand without a unit, with or without a sign. A fraction needs
  // digits on just one side of its point, so ".5s" and "1.s" both pass.
  for (const char* yes : {"0", "-0", "0s", "-120ms", "1.5s", "+2h3m", "1us", "1µs", ".5s", "1.s", "3ns"}) {
    EXPECT_TRUE(isDurationText(yes)) << yes;
  }
  // "-.s" has a point but no digit on either side, and "00" is not the bare zero. Spaces are
  // refused inside the text and at its end, so callers must trim first.
  for (const char* no : {"", "-", "s", "120", "1.5", "1 s", "1d", "ms", "-.s", "0x", "1s ", "00"}) {
    EXPECT_FALSE(isDurationText(no)) << no;
  }
}

// The device listing's fixture lines as the device list answers them.
TEST(DeviceList, FromTheListing) {
  const auto lists = platform::parseDevices(
      "[dshow @ 0] \"Cam Link 4K\" (video)\n"
      "[dshow @ 0]   Alternative name \"@device_pnp_x\"\n"
      "[dshow @ 0] \"DeckLink Mini Recorder\" (video)\n"
      "[dshow @ 0] \"Microphone (USB Audio)\" (audio)\n"
      "[dshow @ 0] \"Virtual\" (none)\n");
  // "Virtual" is in neither list because its kind is "none", and the "Alternative name" line adds
  // no device. The sdi flag follows the device's name: true for the DeckLink, false for the Cam
  // Link. The comparison is exact, so it also shows that an empty error text adds no "error" key.
  EXPECT_EQ(deviceListJSON(lists.Video, lists.Audio, ""),
            defs::JSON::parse(R"j({"video":[{"name":"Cam Link 4K","sdi":false},
              {"name":"DeckLink Mini Recorder","sdi":true}],"audio":[{"name":"Microphone (USB Audio)","sdi":false}]})j"));
  EXPECT_EQ(deviceListJSON({}, {}, "ffmpeg not found"),
            defs::JSON::parse(R"j({"video":[],"audio":[],"error":"ffmpeg not found"})j"));
}

// A cluster node that records what it is asked to queue.
class standInNode final : public inputClusterNode {
 public:
  std::string ID() override { return "node-a"; }
  std::string MainName() override { return "main-pc"; }
  common::Task<common::Status> QueueAddPath(std::string name, nlohmann::json settings) override {
    // The request is recorded before the answer is given, so a test can look at what was handed
    // over even when the answer is a failure.
    queued.emplace_back(std::move(name), std::move(settings));
    co_return answer;
  }
  std::vector<std::pair<std::string, nlohmann::json>> queued;
  // Success unless a test puts a failure here; the next call then returns it.
  common::Status answer = common::Ok();
};

// Fixture of the route tests: a dashboard with one path of each kind the routes tell apart, a
// captured log and helpers for the media folder.
class InputRoutesTest : public testing::RecRoutesTest {
 protected:
  InputRoutesTest() : RecRoutesTest("dashboard_inputs") { parent_.log = &log_; }
  void TearDown() override {
    // The dashboard is closed here, while log_ still exists: log_ belongs to this class and is
    // destroyed before the base's members, one of which points to it.
    d_.Close();
    RecRoutesTest::TearDown();
  }
  // `extra` lands above "paths:", so it has to be whole top-level lines that end in a newline. The
  // four paths differ in kind: cam has video and sound, mic only sound, site no source at all,
  // ndiin an NDI source.
  void StartWith(const std::string& extra = "") {
    Start(extra +
          "paths:\n  cam:\n    captureVideo: Cam Link 4K\n    captureAudio: Mic\n  mic:\n    captureAudio: Mic\n"
          "  site:\n  ndiin:\n    ndiInput: STUDIO (Cam)\n");
  }
  // Gives an empty text when the reply has no "error", so comparing it with an expected message
  // fails on a reply that succeeded.
  std::string Error(const testing::Reply& r) { return r.JSON().value("error", ""); }
  // Makes the folder on first use. The stream is a temporary, closed at the end of its statement,
  // so the bytes are on file before the next request.
  void MediaFile(const std::string& name, const std::string& bytes = "x") {
    fs::create_directories(dir_ / "media");
    std::ofstream(dir_ / "media" / name, std::ios::binary) << bytes;
  }

  testsupport::LogLines log_;
};

TEST_F(InputRoutesTest, AddsInputs) {
  StartWith();
  auto r = Call("POST", "/api/inputs",
                R"j({"kind":"camera","name":"cam2","label":"Stage","video":"Cam Link 4K","audio":"Mic",
                     "format":"1920x1080@29.97","record":true})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"status":"ok"})j"));
  const conf::Path& p = Running("cam2");
  EXPECT_EQ(p.CaptureVideo, "Cam Link 4K");
  EXPECT_TRUE(p.Record);
  // The command is put together from the path's settings, with the device names quoted because
  // they may hold spaces.
  EXPECT_NE(p.RunOnInit.find(" ndi-worker --capture --video 'Cam Link 4K' --audio 'Mic' --format '1920x1080@29.97'"),
            std::string::npos)
      << p.RunOnInit;
  EXPECT_TRUE(p.RunOnInitRestart);
  const std::string text = testsupport::FileText(conf_);
  // A new entry goes into the file as one line.
  EXPECT_NE(text.find("  \"cam2\": {\"captureAudio\":\"Mic\",\"captureFormat\":\"1920x1080@29.97\","
                      "\"captureVideo\":\"Cam Link 4K\",\"label\":\"Stage\",\"record\":true}\n"),
            std::string::npos)
      << text;
  // The command lives only in the running config. The file keeps the settings it is made from, so
  // the two cannot drift apart.
  EXPECT_EQ(text.find("runOnInit"), std::string::npos) << text;
  // The text stops after the address's colon because the client's port differs from run to run.
  EXPECT_EQ(log_.Count("[dashboard] input 'cam2' added: the device \"Cam Link 4K\" (by 127.0.0.1:"), 1) << log_.All();
  EXPECT_EQ(d_.Events().Since(0).back().Message, "input \"cam2\" added: the device \"Cam Link 4K\"");

  // "sdi" writes what "camera" writes; an empty format writes none.
  for (const char* kind : {"camera", "sdi"}) {
    r = Call("POST", "/api/inputs",
             std::string(R"j({"kind":")j") + kind + R"j(","name":")j" + kind + R"j(x","video":"DeckLink"})j");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string after = testsupport::FileText(conf_);
  // Keys the request left out are not written as empty values: the entry holds captureVideo alone.
  EXPECT_NE(after.find("  \"camerax\": {\"captureVideo\":\"DeckLink\"}\n"), std::string::npos) << after;
  EXPECT_NE(after.find("  \"sdix\": {\"captureVideo\":\"DeckLink\"}\n"), std::string::npos) << after;
  EXPECT_EQ(Running("camerax").CaptureFormat, "");

  r = Call("POST", "/api/inputs", R"j({"kind":"ndi","name":"n1","source":"HOST (Cam 2)"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("n1").NDIInput, "HOST (Cam 2)");
  r = Call("POST", "/api/inputs", R"j({"kind":"audio","name":"a1","audio":"USB Mic"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Running("a1").RunOnInit.find(" sound-worker --in --device 'USB Mic'"), std::string::npos);
  EXPECT_EQ(d_.Events().Since(0).back().Message, "input \"a1\" added: the sound device \"USB Mic\"");
}

TEST_F(InputRoutesTest, AddRefusals) {
  StartWith();
  // The file has to exist for the "..\clip.mp4" case below: if that name were cut down to its last
  // part, as an upload's name is, it would be found and accepted instead of refused.
  MediaFile("clip.mp4");
  const std::string before = testsupport::FileText(conf_);
  // An empty `error` means that only the status is checked. The label of 81 characters is the
  // shortest one over the limit of 80.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"[", ErrorOf(conf::jsonwrapper::Parse("["))},
      {R"j({"kind":"camera","name":"x","video":7})j", ""},
      {R"j({"kind":"camera","name":"x","label":")j" + std::string(81, 'l') + R"j(","video":"V"})j",
       "the label can be at most 80 characters long"},
      {R"j({"kind":"camera","name":"x"})j", "choose a video device"},
      {R"j({"kind":"camera","name":"x","video":"V","format":"8x8@30"})j",
       "invalid size '8x8': use for instance 1920x1080"},
      {R"j({"kind":"sdi","name":"x","video":"V","format":"1920x1080@500"})j", "invalid frame rate '500'"},
      {R"j({"kind":"ndi","name":"x"})j", "choose an NDI source"},
      {R"j({"kind":"audio","name":"x","video":"V"})j", "choose a sound device"},
      {R"j({"kind":"media","name":"x","file":"..\\clip.mp4"})j", "choose a file of the media folder"},
      {R"j({"kind":"media","name":"x","file":"clip.txt"})j", "choose a file of the media folder"},
      {R"j({"kind":"media","name":"x","file":"gone.mp4"})j", "file 'gone.mp4' not found in the media folder"},
      {R"j({"kind":"phone","name":"x"})j", "invalid kind of input"},
      {R"j({"kind":"camera","name":"cam","video":"V"})j", "path 'cam' already exists"},
      {R"j({"kind":"camera","name":"bad name","video":"V"})j", ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/inputs", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (!c.error.empty()) EXPECT_EQ(Error(r), c.error) << c.body;
  }
  // One comparison after the loop covers the whole table: no refused request may have touched the
  // file.
  EXPECT_EQ(testsupport::FileText(conf_), before);

  auto r = Call("POST", "/api/inputs", R"j({"kind":"media","name":"loop","file":"clip.mp4","record":true})j");
  ASSERT_EQ(r.status, 200) << r.body;
  // The request names a file of the media folder, but the running path, the command and the config
  // file all carry its full path.
  const std::string want = (dir_ / "media" / "clip.mp4").string();
  EXPECT_EQ(Running("loop").MediaInput, want);
  EXPECT_NE(Running("loop").RunOnInit.find(" ndi-worker --capture --media '" + want + "'"), std::string::npos);
  EXPECT_NE(testsupport::FileText(conf_).find("  \"loop\": {\"mediaInput\":\"" + want + "\",\"record\":true}\n"),
            std::string::npos)
      << testsupport::FileText(conf_);
}

// The cluster step: a standby computer hands inputs to the main one, the
// main computer pins capture inputs to itself.
TEST_F(InputRoutesTest, Cluster) {
  standInNode node;
  d_.ClusterInputs = &node;
  bool standby = true;
  // `standby` is captured by reference, so flipping it later turns this computer into the main one
  // without a restart.
  d_.MainCheck = [&standby]() -> common::Status {
    if (standby) return common::Fail("this computer (b) is a standby computer of the cluster");
    return common::Ok();
  };
  StartWith("cluster: standby\nclusterKey: '" + std::string(43, 'A') + "='\n");
  MediaFile("clip.mp4");
  const std::string before = testsupport::FileText(conf_);
  auto r = Call("POST", "/api/inputs", R"j({"kind":"camera","name":"cam2","video":"V"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"status":"ok","forwarded":true})j"));
  ASSERT_EQ(node.queued.size(), 1u);
  EXPECT_EQ(node.queued[0].first, "cam2");
  // The pin is this node's own ID, since the capture device is plugged into this computer and not
  // into the main one that will write the entry.
  EXPECT_EQ(node.queued[0].second, nlohmann::json::parse(R"j({"captureVideo":"V","clusterPin":"node-a"})j"));
  EXPECT_EQ(d_.Events().Since(0).back().Message,
            "input \"cam2\" sent to the main computer: it appears in a few seconds");
  // A media file is not handed over: it would name a file that lies only in this computer's
  // folder. The refusal tells the user the main computer's name.
  r = Call("POST", "/api/inputs", R"j({"kind":"media","name":"m","file":"clip.mp4"})j");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Error(r), "media files are added on the main computer (main-pc): they're copied to the others");
  // From here the node refuses, and its own error text must reach the client unchanged.
  node.answer = common::Fail("there's no main computer right now");
  r = Call("POST", "/api/inputs", R"j({"kind":"ndi","name":"n","source":"S"})j");
  EXPECT_EQ(Error(r), "there's no main computer right now");
  EXPECT_EQ(node.queued.back().second, nlohmann::json::parse(R"j({"ndiInput":"S"})j"));
  // Handing an input over leaves this computer as it was, both the file and the running config.
  // That is also why the name cam2 is still free below.
  EXPECT_EQ(testsupport::FileText(conf_), before);
  EXPECT_EQ(parent_.APIConfigSnapshot()->Paths.count("cam2"), 0u);

  // The main computer adds here, pinning what has a device.
  standby = false;
  // The same request as at the start is now carried out here, and it is pinned just as the
  // forwarded one was.
  r = Call("POST", "/api/inputs", R"j({"kind":"camera","name":"cam2","video":"V"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam2").ClusterPin, "node-a");
  r = Call("POST", "/api/inputs", R"j({"kind":"ndi","name":"n","source":"S"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("n").ClusterPin, "");
}

// A node alone is not enough: without a cluster in the config the input is added here, with no pin
// and nothing queued.
TEST_F(InputRoutesTest, NoPinWithTheClusterOff) {
  standInNode node;
  d_.ClusterInputs = &node;
  StartWith();
  auto r = Call("POST", "/api/inputs", R"j({"kind":"camera","name":"cam2","video":"V"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam2").ClusterPin, "");
  EXPECT_TRUE(node.queued.empty());
}

TEST_F(InputRoutesTest, ChangesInputs) {
  StartWith();
  // An empty "audio" on a camera: cleared live, removed from the file.
  auto r = Call("POST", "/api/inputs/set", R"j({"name":"cam","audio":""})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam").CaptureAudio, "");
  EXPECT_EQ(Running("cam").RunOnInit.find("--audio"), std::string::npos) << Running("cam").RunOnInit;
  std::string text = testsupport::FileText(conf_);
  // With "mic:" right after captureVideo, the captureAudio line must be gone and not merely empty.
  EXPECT_NE(text.find("  cam:\n    captureVideo: Cam Link 4K\n  mic:"), std::string::npos) << text;

  r = Call("POST", "/api/inputs/set",
           R"j({"name":"cam","format":"1280x720@50","quality":"low","codec":"h265","size":"720p","fps":"50",
                "audio":"Mic","audioOffset":"-120ms"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  // The same "audio" key that was cleared above is set again by this request, together with the
  // encoder settings.
  EXPECT_NE(Running("cam").RunOnInit.find("--format '1280x720@50'"), std::string::npos);
  // The size is given as "720p" but passed on as the bare number 720.
  EXPECT_NE(Running("cam").RunOnInit.find(" --quality low --codec h265 --size 720 --fps 50"), std::string::npos)
      << Running("cam").RunOnInit;
  // The offset may be negative. It is compared as a duration here, while the file below keeps the
  // text as it was typed.
  EXPECT_EQ(std::chrono::nanoseconds(Running("cam").AudioOffset), std::chrono::milliseconds(-120));
  text = testsupport::FileText(conf_);
  EXPECT_NE(text.find("audioOffset: \"-120ms\""), std::string::npos) << text;
  // The two ways back to the default differ: an empty quality removes its key, but the lip sync is
  // reset with "0s", since an empty text is refused in the table below.
  r = Call("POST", "/api/inputs/set", R"j({"name":"cam","audioOffset":"0s","quality":""})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(std::chrono::nanoseconds(Running("cam").AudioOffset), std::chrono::nanoseconds(0));
  EXPECT_EQ(testsupport::FileText(conf_).find("encodeQuality"), std::string::npos);
  r = Call("POST", "/api/inputs/set", R"j({"name":"ndiin","ndiAudio":"Mic"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Running("ndiin").RunOnInit.find(" --sound 'Mic'"), std::string::npos);

  const std::string before = testsupport::FileText(conf_);
  // The kind of the path decides which settings it takes: mic has no video to set a format or
  // frame rate for, and site has no device of its own. Clearing the sound is fine on cam but not
  // on mic, which would be left with no source. The quality error names the config key
  // encodeQuality, not the request's "quality".
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"j({"name":"nope","audio":"x"})j", "path 'nope' not found"},
      {R"j({"name":"all_others"})j", "path 'all_others' not found"},
      {R"j({"name":"mic","format":"1280x720"})j", "'mic' is not a capture device"},
      {R"j({"name":"site","audio":"x"})j", "'site' is not a capture device"},
      {R"j({"name":"mic","audio":""})j", "'mic' is a sound input: choose a sound device"},
      {R"j({"name":"site","quality":"low"})j", "'site' is sent by a site: its encoder sets the quality"},
      {R"j({"name":"mic","fps":"30"})j", "'mic' is sent by a site: its encoder sets the quality"},
      {R"j({"name":"cam","format":"8x8@30"})j", "invalid size '8x8': use for instance 1920x1080"},
      {R"j({"name":"cam","ndiAudio":"Mic"})j", "'cam' is not an NDI input"},
      {R"j({"name":"cam","audioOffset":""})j", "invalid lip sync ''"},
      {R"j({"name":"cam","audioOffset":"1 s"})j", "invalid lip sync '1 s'"},
      {R"j({"name":"cam","quality":"best"})j", "invalid 'encodeQuality': use low, medium, high, veryhigh or max"},
  };
  for (const auto& c : cases) {
    auto res = Call("POST", "/api/inputs/set", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(Error(res), c.error) << c.body;
  }
  EXPECT_EQ(testsupport::FileText(conf_), before);
}

// The media folder: files of the media extensions, by name without regard
// to case; folders and other files left out.
TEST_F(InputRoutesTest, MediaListing) {
  StartWith();
  // The folder does not exist yet. The answer is still 200, with an empty list and the place where
  // the folder will be.
  auto r = Call("GET", "/api/inputs/media");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON()["files"], nlohmann::json::array());
  EXPECT_EQ(r.JSON()["dir"], (dir_ / "media").string());
  MediaFile("b.mp4", "12345");
  MediaFile("A.MOV", "1");
  MediaFile("thumb.jpg");
  // A folder whose name ends in a media extension, to show that the extension alone does not get
  // an entry listed.
  fs::create_directories(dir_ / "media" / "sub.mp4");
  r = Call("GET", "/api/inputs/media");
  ASSERT_EQ(r.status, 200);
  const auto files = r.JSON()["files"];
  // Left out are thumb.jpg, for its extension, and the folder sub.mp4. A.MOV stays, so the
  // extension's case does not matter.
  ASSERT_EQ(files.size(), 2u) << r.body;
  EXPECT_EQ(files[0]["name"], "A.MOV");
  EXPECT_EQ(files[1]["name"], "b.mp4");
  EXPECT_EQ(files[1]["size"], 5);
  EXPECT_TRUE(common::ParseRFC3339(files[1]["modified"].get<std::string>())) << files[1];
}

// Builds a form of two parts. The plain "note" comes first, so the upload has to skip a part
// before it reaches the file. The boundary XyZ must match the one in the request's Content-Type,
// and the file name goes between the quotes unescaped.
std::string uploadForm(const std::string& filename, const std::string& content, const std::string& field = "file") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"" +
         field + "\"; filename=\"" + filename + "\"\r\nContent-Type: video/mp4\r\n\r\n" + content + "\r\n--XyZ--\r\n";
}

TEST_F(InputRoutesTest, Uploads) {
  StartWith();
  // Sends the request through Fetch with its own headers, because the cases below need to vary the
  // Content-Type.
  auto upload = [&](const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ") {
    return testing::Fetch(d_.ListenAddress(), "POST", "/api/inputs/media",
                          {"X-Requested-With: " + std::string(RequestOriginWord()), "Content-Type: " + type}, body);
  };
  std::string content;
  // Binary content with every value from 0 to 250, so zero bytes, line ends and values above 127
  // are all covered. Each byte is 7 on from the last, modulo 251, so nothing in it can look like
  // the boundary. At 300000 bytes it stays below one write batch and reaches the disk in the flush
  // after the read loop.
  for (int i = 0; i < 300000; i++) content += static_cast<char>(i * 7 % 251);
  auto r = upload(uploadForm("C:\\Videos\\a|b.mov", content));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"name":"a_b.mov"})j"));
  EXPECT_EQ(testsupport::FileText((dir_ / "media" / "a_b.mov").string()), content);
  EXPECT_EQ(d_.Events().Since(0).back().Message, "media file \"a_b.mov\" added");
  // A second upload of the name replaces the file.
  r = upload(uploadForm("a|b.mov", "short"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole content is compared: had the new bytes been written over the start of the old file,
  // its long tail would still be there.
  EXPECT_EQ(testsupport::FileText((dir_ / "media" / "a_b.mov").string()), "short");

  // The four failures come from different steps: the file's name, the search for the part, the
  // Content-Type and the part's header. The form with the field "other" does carry a file, but
  // only a part called "file" counts, so the search runs to the end of the form.
  const struct {
    std::string body;
    std::string type;
    std::string error;
  } cases[] = {
      {uploadForm("notes.txt", "x"), "multipart/form-data; boundary=XyZ",
       "unsupported file: use a video file (mp4, mov, mkv, ts...)"},
      {uploadForm("clip.mp4", "x", "other"), "multipart/form-data; boundary=XyZ", "the form has no file"},
      {uploadForm("clip.mp4", "x"), "application/octet-stream", "the request is not a multipart form"},
      {"--XyZ\r\nbroken\r\n\r\n", "multipart/form-data; boundary=XyZ", "multipart: malformed part header"},
  };
  for (const auto& c : cases) {
    r = upload(c.body, c.type);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(Error(r), c.error);
  }
  // A body cut short leaves nothing behind.
  const std::string cut = uploadForm("cut.mp4", content);
  // The closing boundary and its line ends take 11 bytes, so cutting 20 also removes the last 9
  // bytes of the content. The body then ends inside the file's part.
  r = upload(cut.substr(0, cut.size() - 20));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Error(r), "multipart: unexpected end of the body");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "media")) names.push_back(e.path().filename().string());
  // The exact list rules out cut.mp4 as well as its temporary cut.mp4.upload, and anything the
  // refused uploads above might have left.
  EXPECT_EQ(names, std::vector<std::string>{"a_b.mov"});
}

// An upload may take longer than the read time-out as long as its bytes
// keep coming: the request's own deadline no longer cuts it.
TEST_F(InputRoutesTest, UploadOutlastsTheReadTimeout) {
  // Set before StartWith, so that the server starts with the short time-out.
  readTimeout_ = std::chrono::seconds(2);
  StartWith();
  const std::string body = uploadForm("slow.mp4", std::string(10000, 'v'));
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  const std::string address = d_.ListenAddress();
  sock.connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)))});
  // The full length is declared up front while the body follows piece by piece. "Connection:
  // close" makes the server end the connection after its reply, which is what ends the read below.
  asio::write(sock, asio::buffer("POST /api/inputs/media HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                 "X-Requested-With: " +
                                 std::string(RequestOriginWord()) +
                                 "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n"));
  // Ten pieces 300 ms apart: 3 s in all, each well within the 2 s.
  const size_t piece = body.size() / 10 + 1;
  // The + 1 rounds the piece up, so ten pieces are enough: a body of 10105 bytes would give pieces
  // of 1011, nine full ones and a last one of 1006, which substr cuts to what is left.
  for (size_t at = 0; at < body.size(); at += piece) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // paces the peer: a slow uploader
    asio::write(sock, asio::buffer(body.substr(at, piece)));
  }
  std::string out;
  boost::system::error_code ec;
  // Reads until the server closes. The end of the stream arrives as an error in `ec`; without that
  // argument the call would throw.
  asio::read(sock, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 200") << out;
  EXPECT_EQ(testsupport::FileText((dir_ / "media" / "slow.mp4").string()), std::string(10000, 'v'));
}

TEST_F(InputRoutesTest, DevicesWithoutFFmpeg) {
  StartWith("ndiFFmpegPath: " + (dir_ / "no-ffmpeg.exe").string() + "\n");
  auto r = Call("GET", "/api/inputs/devices");
  ASSERT_EQ(r.status, 200);
  const std::string missing = "ffmpeg not found at '" + (dir_ / "no-ffmpeg.exe").string() + "'";
  // The device list answers 200 even without ffmpeg and carries the reason in "error", while the
  // formats route below answers the same problem with 500.
  EXPECT_EQ(
      r.JSON(),
      nlohmann::json({{"video", nlohmann::json::array()}, {"audio", nlohmann::json::array()}, {"error", missing}}));
  r = Call("GET", "/api/inputs/formats?video=Cam");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Error(r), missing);
  // An absent, empty or misnamed "video" is refused, and so are control characters (%0A is a
  // newline, %00 a zero byte). The 400 comes although ffmpeg is missing, so the name is checked
  // first.
  for (const char* q : {"", "?video=", "?video=a%0Ab", "?video=a%00b", "?other=x"}) {
    r = Call("GET", std::string("/api/inputs/formats") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(Error(r), "invalid device") << q;
  }
}

// The sound sources come from ffmpeg's listing of PulseAudio's sources.
TEST_F(InputRoutesTest, DevicesFromFFmpeg) {
  const std::string ffmpeg = (dir_ / "ffmpeg").string();
  std::ofstream(ffmpeg) << "#!/bin/sh\necho 'Auto-detected sources for pulse:'\n"
                           "echo '* sink.monitor [Monitor of Null Output] (none)'\necho oops >&2\nexit 1\n";
  // The script needs the execute permission, which a newly written file lacks.
  fs::permissions(ffmpeg, fs::perms::owner_all);
  StartWith("ndiFFmpegPath: " + ffmpeg + "\n");
  auto r = Call("GET", "/api/inputs/devices");
  ASSERT_EQ(r.status, 200);
  // The name is the source's identifier, not the description in brackets, and the "(none)" after
  // it does not drop the source.
  EXPECT_EQ(r.JSON()["audio"], nlohmann::json::parse(R"j([{"name":"sink.monitor","sdi":false}])j")) << r.body;
  EXPECT_FALSE(r.JSON().contains("error"));
  // The script prints the same lines whatever it is asked, and none of them is a video format: the
  // result is an empty list, not an error.
  r = Call("GET", "/api/inputs/formats?video=No%20Such%20Camera");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.JSON(), nlohmann::json::parse(R"j({"formats":[]})j"));
}

// A folder opens through the desktop's opener, with the absolute folder.
TEST_F(InputRoutesTest, OpensFolders) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string opened = (dir_ / "opened.txt").string();
  // The note is written under another name and then moved. The shell creates the output file
  // before printf fills it, so without the move the wait below could find it still empty.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > " << opened << ".tmp && mv " << opened << ".tmp "
                                  << opened << "\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  struct restore {
    std::string path;
    ~restore() { ::setenv("PATH", path.c_str(), 1); }
  } restored{oldPath};
  StartWith();
  const std::string media = (dir_ / "media").string();
  auto r = Call("POST", "/api/openfolder", R"j({"what":"media"})j");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON(), nlohmann::json({{"dir", media}}));
  // Nothing in this test makes the media folder, yet it has to be there once the call has
  // answered, because an opener needs a folder that exists.
  EXPECT_TRUE(fs::is_directory(media));
  // The opener runs on its own: its note is waited for.
  ASSERT_TRUE(common::testing::Eventually([&] { return fs::exists(opened); }));
  EXPECT_EQ(testsupport::FileText(opened), media);
  // An unknown folder word and a missing one get the same refusal.
  for (const char* body : {R"j({"what":"desktop"})j", R"j({})j"}) {
    r = Call("POST", "/api/openfolder", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Error(r), "invalid folder");
  }
}

}  // namespace
}  // namespace velm::dashboard
