/*
 * Checks clip names, identifiers, JSON records and ffmpeg arguments by direct calls, then drives
 * the clip routes over HTTP against a running dashboard. For the routes, a clip is either cut by a
 * POST from segments that the fixture records, or laid down by hand as a folder with a record and
 * ten bytes of video. A shell script takes the place of ffmpeg: it logs its arguments to
 * "calls.txt" and picks its outcome from them, so tests can see both what was run and what became
 * of it. Exports finish after their request has been answered, so their results are polled for.
 */
#include "internal/dashboard/clips.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/test_util.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "internal/playback/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "tests/support/file_text.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shared by the direct test of cleanClipName and the route tests: making and renaming a clip must
// both answer with this text.
const std::string kNameError = "the name must be 1 to 120 characters, on one line";

TEST(Clips, Names) {
  const std::string a120(120, 'a');
  struct {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {a120, a120},
      {"  " + a120 + "\t", a120},
      {std::string(121, 'a'), ""},
      {"", ""},
      {"   ", ""},
      {"two\nlines", ""},
      {"cr\rhere", ""},
      {std::string("nul\0x", 5), ""},
      {"\u00e9t\u00e9 " + std::string(116, 'x'), "\u00e9t\u00e9 " + std::string(116, 'x')},  // 120 code points
  };
  // Blanks at the ends are trimmed before counting, so 120 letters with blanks around them pass.
  // The limit counts code points, not bytes: "été " is 4 and the 116 letters make 120, though the
  // text takes 122 bytes. The NUL case gives its length because the literal would otherwise end at
  // the NUL.
  for (const auto& c : cases) {
    auto got = cleanClipName(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), kNameError);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }

  EXPECT_EQ(truncRunes("abc", 3), "abc");
  // Cut to 3 this is "ab " and the blank left at the end goes too.
  EXPECT_EQ(truncRunes("ab cd", 3), "ab");
  EXPECT_EQ(truncRunes("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  // A limit of 0 still leaves one code point, so a name does not become empty.
  EXPECT_EQ(truncRunes("abc", 0), "a");

  clipMeta m;
  m.Name = "a/b:c?";
  // Each refused character becomes one "_". The double one here is the "?" followed by the
  // separator before "small".
  EXPECT_EQ(downloadName(m, "small"), "a_b_c__small.mp4");
  m.Name = "x<>\"\\|*\x01y";
  // Seven characters are replaced: six punctuation marks and the control character \x01. The mp3
  // gets no suffix, as its extension already tells it apart.
  EXPECT_EQ(downloadName(m, "mp3"), "x_______y.mp3");

  // Clips of several paths: " · " and the label, within 120 code points.
  EXPECT_EQ(multiClipName("Goal", "Cam A"), "Goal \u00b7 Cam A");
  const std::string label40(40, 'L');
  // The label stays whole and the name gives way: 40 for the label and 3 for " · " leave 77 of the
  // name's 120 letters.
  const std::string joined = multiClipName(a120, label40);
  EXPECT_EQ(conf::unicode::RuneCount(joined), 120u);
  EXPECT_TRUE(joined.ends_with(" \u00b7 " + label40));
}

TEST(Clips, Identifiers) {
  EXPECT_TRUE(isClipID("0123456789abcdef"));
  EXPECT_TRUE(isClipID("0123456789ABCDEF"));
  EXPECT_FALSE(isClipID("0123456789abcde"));
  EXPECT_FALSE(isClipID("0123456789abcdeg"));
  // Exactly 16 characters long, so a check of the length alone would let it through; it is refused
  // for its characters.
  EXPECT_FALSE(isClipID("../../../etc/pas"));
  EXPECT_FALSE(isClipID(""));
  EXPECT_TRUE(isShareToken(std::string(32, 'f')));
  EXPECT_FALSE(isShareToken(std::string(31, 'f')));

  const auto now = common::ParseRFC3339("2026-03-01T12:00:00Z")->Time;
  clipMeta open, ended;
  open.ID = "1111111111111111";
  open.Shares = {{std::string(32, 'a'), recTime{now, 0}, std::nullopt}};
  ended.ID = "2222222222222222";
  // The expired link stands before the live one in the same clip, so finding "c" proves that the
  // search goes on past an expired link.
  ended.Shares = {{std::string(32, 'b'), recTime{now, 0}, recTime{now - 1s, 0}},
                  {std::string(32, 'c'), recTime{now, 0}, recTime{now + 1s, 0}}};
  const std::vector<clipMeta> clips = {open, ended};
  EXPECT_EQ(clipByShareToken(clips, std::string(32, 'a'), now)->ID, open.ID);
  EXPECT_FALSE(clipByShareToken(clips, std::string(32, 'b'), now));  // expired, still listed
  EXPECT_EQ(clipByShareToken(clips, std::string(32, 'c'), now)->ID, ended.ID);
  // One token too short and one well formed but unknown: both must find nothing.
  EXPECT_FALSE(clipByShareToken(clips, std::string(31, 'a'), now));
  EXPECT_FALSE(clipByShareToken(clips, std::string(32, 'd'), now));
}

TEST(Clips, RecordRoundTrip) {
  clipMeta m;
  m.ID = "0123456789abcdef";
  m.Name = "Goal";
  m.Path = "cam";
  m.Label = "Cam A";
  // The half second and the +01:00 offset must come back as written, not turned into UTC.
  m.Start = *common::ParseRFC3339("2026-03-01T10:00:00.5+01:00");
  m.End = *common::ParseRFC3339("2026-03-01T10:00:30+01:00");
  m.Created = *common::ParseRFC3339("2026-03-01T12:00:00Z");
  m.Duration = 29.5;
  // Added before "mp3" but written after it, as the map orders its keys.
  m.Exports["original"] = {"ready", 1234, ""};
  m.Exports["mp3"] = {"error", 0, std::string(kExportNoSound)};
  // Compares the exact text, which also fixes the order of the keys. An empty error is left out, a
  // size of 0 is written, and an empty list of links is null.
  EXPECT_EQ(
      m.MarshalJSON().dump(),
      R"({"id":"0123456789abcdef","name":"Goal","path":"cam","label":"Cam A",)"
      R"("start":"2026-03-01T10:00:00.5+01:00","end":"2026-03-01T10:00:30+01:00","created":"2026-03-01T12:00:00Z",)"
      R"("duration":29.5,"exports":{"mp3":{"state":"error","size":0,"error":"this clip has no sound"},)"
      R"("original":{"state":"ready","size":1234}},"shares":null})");
  // One link without an expiry and one with it, so that the round trip covers both forms.
  m.Shares = {{std::string(32, 'a'), m.Created, std::nullopt}, {std::string(32, 'b'), m.Created, m.End}};
  auto back = decodeClipMeta(m.MarshalJSON().dump(2));
  ASSERT_TRUE(back) << ErrorOf(back);
  EXPECT_EQ(*back, m);
  EXPECT_EQ(m.MarshalJSON()["shares"][0].size(), 2u);  // no "expires"

  // Unknown keys are skipped and absent ones keep their defaults, but a value of the wrong type
  // fails the whole record. The ID "x" passes here: its form is checked by loadClip, not by the
  // decoder.
  auto bare = decodeClipMeta(R"({"id":"x","name":"n","unknown":1})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Exports.empty());
  EXPECT_FALSE(decodeClipMeta(R"({"duration":"long"})"));
  EXPECT_FALSE(decodeClipMeta(R"({"start":"soon"})"));
  EXPECT_FALSE(decodeClipMeta("{"));

  auto req = decodeClipRequest(R"({"path":"cam","paths":null,"start":"2026-03-01T10:00:00Z","name":"x"})");
  ASSERT_TRUE(req) << ErrorOf(req);
  // A null list reads like an empty one, and an absent "end" as the zero time.
  EXPECT_TRUE(req->Paths.empty());
  EXPECT_TRUE(isZeroTime(req->End));
  EXPECT_FALSE(decodeClipRequest(R"({"paths":"cam"})"));
  EXPECT_FALSE(decodeClipEditRequest(R"({"days":1.5})"));
  // A negative number of days is decoded as it stands; the share route is what refuses it.
  EXPECT_EQ(decodeClipEditRequest(R"({"id":"a","days":-1})")->Days, -1);
}

TEST(Clips, ExportArguments) {
  clipMeta m;
  // Quotes, a semicolon and blanks must reach ffmpeg inside one argument, unescaped, as part of
  // the title.
  m.Name = "Goal; rm -rf / \"x\"";
  m.Label = "Cam A";
  m.Start = common::LocalTime::In(common::ParseRFC3339("2026-03-01T10:00:00Z")->Time);
  const auto day = m.Start.Fields();
  // The expected date is taken from the same local time as the clip's start, so the test holds in
  // any time zone.
  const std::string date = common::Sprintf("date=%04d-%02d-%02d", day.Year, day.Month, day.Day);
  using V = std::vector<std::string>;
  EXPECT_EQ(exportArgs("mp3", "in.mp4", "audio.mp3.tmp", "", &m), (V{"-hide_banner",
                                                                     "-loglevel",
                                                                     "error",
                                                                     "-y",
                                                                     "-i",
                                                                     "in.mp4",
                                                                     "-vn",
                                                                     "-af",
                                                                     "loudnorm=I=-16:TP=-1.5:LRA=11",
                                                                     "-ar",
                                                                     "44100",
                                                                     "-c:a",
                                                                     "libmp3lame",
                                                                     "-b:a",
                                                                     "192k",
                                                                     "-metadata",
                                                                     "title=Goal; rm -rf / \"x\"",
                                                                     "-metadata",
                                                                     date,
                                                                     "-metadata",
                                                                     "comment=Recorded with VELM Live (Cam A)",
                                                                     "-id3v2_version",
                                                                     "3",
                                                                     "-f",
                                                                     "mp3",
                                                                     "audio.mp3.tmp"}));
  // Without a clip the three "-metadata" pairs go, 6 of the 26 arguments above; "-id3v2_version"
  // stays.
  EXPECT_EQ(exportArgs("mp3", "in.mp4", "o", "", nullptr).size(), 20u);  // no tags
  // The height is capped at 720 and never enlarged: 1920x1080 becomes 1280x720, while a height of
  // 480 stays 480. The -2 lets ffmpeg work out an even width.
  EXPECT_EQ(exportArgs("small", "in.mp4", "o", "libx264", nullptr),
            (V{"-hide_banner", "-loglevel", "error", "-y",      "-i",   "in.mp4", "-vf",       "scale=-2:'min(720,ih)'",
               "-pix_fmt",     "yuv420p",   "-c:v",  "libx264", "-b:v", "2500k",  "-maxrate",  "3000k",
               "-bufsize",     "6000k",     "-c:a",  "aac",     "-b:a", "128k",   "-movflags", "+faststart",
               "-f",           "mp4",       "o"}));
  const auto vertical = exportArgs("vertical", "in.mp4", "o", "h264_nvenc", nullptr);
  // At 1920x1080 the crop keeps a middle strip about 607 wide (1080 * 9 / 16), which is then
  // scaled up to fill the frame. A picture narrower than 9:16 is not cropped but fitted and
  // padded.
  EXPECT_EQ(vertical[7],
            "crop='min(iw,ih*9/16)':ih,scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/"
            "2:(oh-ih)/2");
  // The pixel format follows the encoder: nv12 for this one, yuv420p for libx264 above.
  EXPECT_EQ(vertical[9], "nv12");
  EXPECT_EQ(vertical[13], "6M");

  // ffmpeg words a missing sound track in two ways, and both must count. Another failure, such as
  // a full disk, must not be shown to the user as a clip without sound.
  EXPECT_TRUE(exportHasNoSound("exit status 1 Stream map '0:a' matches no streams."));
  EXPECT_TRUE(exportHasNoSound("exit status 1 Output file #0 does not contain any stream"));
  EXPECT_FALSE(exportHasNoSound("exit status 1 No space left on device"));
  // The order matters: encoders are tried from the front, and the Exports test below relies on
  // libx264 standing before libopenh264.
  EXPECT_EQ(slateEncoders().at("H264"), (V{"h264_amf", "h264_nvenc", "h264_qsv", "h264_mf", "libx264", "libopenh264"}));
}

// The clip routes over a dashboard whose configuration names a stand-in
// ffmpeg: it "encodes" only with libx264 and MP3, and says that a clip
// named "silent" has no sound.
class ClipRoutesTest : public testing::RecRoutesTest {
 protected:
  ClipRoutesTest() : RecRoutesTest("clips") {}

  std::string Here() const { return dir_.string(); }
  // Carries no extension: the configuration takes it as it is, and RecordSecond adds ".mp4" for
  // the file on disk.
  std::string Pattern() const { return Here() + "/rec/%path/%Y-%m-%d_%H-%M-%S-%f%z"; }
  // Second `n` of one recording run of "b", from T0.
  void RecordSecond(int n) {
    namespace pt = playback::testing;
    recordstore::Path p{recTime{T0() + std::chrono::seconds(n), 3600}, "b"};
    pt::SegmentSpec s;
    // The same stream ID with rising numbers and times makes the files one run. For n = 2 the
    // number is 2, the time 2,000,000,000 ns, and the file name says 10:00:02.
    s.streamID = std::array<uint8_t, 16>{0xA};
    s.number = static_cast<uint64_t>(n);
    s.dtsNs = int64_t{n} * 1'000'000'000;
    s.durationMs = 1000;
    s.parts = {{pt::Samples(1, 0, 30, 3000, 10)}};
    pt::WriteFile(p.Encode(Pattern() + ".mp4"), pt::BuildSegment(s));
  }
  static recTimePoint T0() { return common::ParseRFC3339("2026-03-01T10:00:00+01:00")->Time; }
  // A time after T0 as request text, at the same +01:00 offset: At(2500ms) is 2.5 s past 10:00.
  static std::string At(std::chrono::milliseconds d) { return recTimeText(recTime{T0() + d, 3600}); }
  // Three kinds of path: "cam" has a label but no recordings, "ts" has a format clips can't be cut
  // from, and "b" has no label and is where RecordSecond writes. The ffmpeg named here exists only
  // after WriteFFmpeg.
  std::string YAML() const {
    return "ndiFFmpegPath: " + Here() + "/bin/ffmpeg\n" + "paths:\n  cam:\n    label: Cam A\n    recordFormat: fmp4\n" +
           "    recordPath: " + Pattern() + "\n" +
           "  ts:\n    recordFormat: mpegts\n  b:\n    recordFormat: fmp4\n    recordPath: " + Pattern() + "\n";
  }
  void WriteFFmpeg() {
    fs::create_directories(dir_ / "bin");
    // The order of the cases matters. Pictures are known by their 180 line scale and come first.
    // "title=silent" must stand before "-vn", or the mp3 of a silent clip would succeed. Any other
    // encoder falls through to the failure at the end. "exec" puts the sleep in the shell's place,
    // so ending the process leaves no sleeping child behind.
    const std::string script = R"(#!/bin/sh
for a in "$@"; do last="$a"; done
echo "$*" >> ")" + Here() + R"(/calls.txt"
case "$*" in
  *scale=-2:180*) if [ -e ")" + Here() +
                               R"(/hang" ]; then exec sleep 600; fi; printf jpeg > "$last"; exit 0;;
  *title=silent*) echo "Output file #0 does not contain any stream" >&2; exit 1;;
  *-vn*) printf mp3 > "$last"; exit 0;;
  *"-c:v libx264"*) printf video > "$last"; exit 0;;
esac
echo "Unknown encoder" >&2
exit 1
)";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable.
    std::ofstream(dir_ / "bin/ffmpeg") << script;
    fs::permissions(dir_ / "bin/ffmpeg", fs::perms::owner_all);
  }
  // A clip made by hand: its folder, "clip.json" and a "clip.mp4".
  clipMeta Clip(const std::string& id, const std::string& name, std::map<std::string, clipExport> exports = {}) {
    clipMeta m;
    m.ID = id;
    m.Name = name;
    m.Path = "cam";
    m.Label = "Cam A";
    m.Start = *common::ParseRFC3339("2026-03-01T10:00:00Z");
    m.End = *common::ParseRFC3339("2026-03-01T10:00:30Z");
    m.Created = *common::ParseRFC3339("2026-03-01T11:00:00Z");
    m.Duration = 30;
    m.Exports = std::move(exports);
    // Set after the move, so that each clip has its original whatever exports were passed in; the
    // size matches the ten bytes written below.
    m.Exports["original"] = {"ready", 10, ""};
    // Must come before saveClip, which writes its temporary file into this folder.
    fs::create_directories(dir_ / "clips" / id);
    std::ofstream(dir_ / "clips" / id / "clip.mp4") << "0123456789";
    // EXPECT, not ASSERT: a function that returns a value can't use the ASSERT macros.
    EXPECT_TRUE(d_.saveClip(m));
    return m;
  }
  // Reads through the list route, so tests see the view a client gets; null if the clip is not
  // listed.
  nlohmann::json Find(const std::string& id) {
    const auto j = Call("GET", "/api/clips").JSON();
    for (const auto& c : j["items"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  // The clip once the format has left "working" (null if it never does).
  nlohmann::json Settled(const std::string& id, const std::string& format) {
    nlohmann::json c;
    // A format missing from the record reads as null, which is not "working", and would end the
    // wait at once. So call this after the export request has returned.
    if (!common::testing::Eventually([&] {
          c = Find(id);
          return c["exports"][format]["state"] != "working";
        })) {
      return nullptr;
    }
    return c;
  }
};

TEST_F(ClipRoutesTest, MakingRefusals) {
  // Nothing is recorded, so a request that passes all the checks still ends in a 404.
  Start(YAML());
  const std::string span = R"("start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:30Z")";
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"path":"cam",)" + span + R"(,"name":")" + std::string(121, 'n') + "\"}", 400, kNameError},
      {R"({"path":"cam",)" + span + R"(,"name":" "})", 400, kNameError},
      {R"({"path":"cam","start":"2026-03-01T10:00:00Z","end":"2026-03-01T22:00:00.000000001Z","name":"x"})", 400,
       "a clip must be between 1 second and 12h0m0s long"},
      {R"({"path":"cam","start":"2026-03-01T10:00:00Z","end":"2026-03-01T10:00:00.999Z","name":"x"})", 400,
       "a clip must be between 1 second and 12h0m0s long"},
      {R"({"path":"cam","start":"2026-03-01T10:00:00Z","end":"2026-03-01T09:00:00Z","name":"x"})", 400,
       "a clip must be between 1 second and 12h0m0s long"},
      {R"({"path":"cam","start":"2026-03-01T10:00:00Z","end":"2026-03-01T22:00:00Z","name":"x"})", 404,
       "nothing was recorded between these times"},
      {R"({"path":"ts",)" + span + R"(,"name":"x"})", 400, "clips can be made only from recordings in fMP4 format"},
      {R"({"path":"nope",)" + span + R"(,"name":"x"})", 404, "path 'nope' not found"},
      // Every entry fails: the last one's answer.
      {R"({"paths":["nope","ts"],)" + span + R"(,"name":"x"})", 400,
       "clips can be made only from recordings in fMP4 format"},
      {R"({"paths":["ts","cam"],)" + span + R"(,"name":"x"})", 404, "nothing was recorded between these times"},
      {R"({"start":5})", 400, ""},
  };
  // The upper limit is inclusive: exactly 12 h passes the length check and fails only for want of
  // recordings, while one nanosecond more is a 400. An empty error means that only the status is
  // compared.
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/clips", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.error.empty()) EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
  }
  // Nothing was left behind.
  EXPECT_TRUE(!fs::exists(dir_ / "clips") || fs::is_empty(dir_ / "clips"));
}

TEST_F(ClipRoutesTest, MakesClipsWithTheirPictures) {
  WriteFFmpeg();
  Start(YAML());
  // Four files of one second each cover 10:00:00 to 10:00:04.
  for (int n = 0; n < 4; ++n) RecordSecond(n);
  // From 1 s to 2.5 s, so the cut joins two recorded files and ends inside the second.
  auto r = Call("POST", "/api/clips",
                R"({"path":"b","name":" Short ","start":")" + At(1000ms) + R"(","end":")" + At(2500ms) + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JSON();
  const std::string id = j["id"];
  EXPECT_TRUE(isClipID(id));
  EXPECT_EQ(j["name"], "Short");
  EXPECT_EQ(j["label"], "b");  // no label: the path's name
  EXPECT_NEAR(j["duration"].get<double>(), 1.5, 0.05);
  const auto folder = dir_ / "clips" / id;
  EXPECT_EQ(j["size"], fs::file_size(folder / "clip.mp4"));
  EXPECT_EQ(j["exports"]["original"]["size"], j["size"]);
  EXPECT_EQ(testsupport::FileText((folder / "thumb.jpg").string()), "jpeg");
  // The temporary file must be gone once the clip is in place.
  EXPECT_FALSE(fs::exists(folder / "clip.mp4.tmp"));
  // Below 2 s the picture is taken at the start.
  EXPECT_NE(testsupport::FileText((dir_ / "calls.txt").string()).find("-ss 0 -i " + (folder / "clip.mp4").string()),
            std::string::npos);
  // The event rounds the length: 1.5 s is told as 2 s.
  EXPECT_EQ(d_.Events().Since(0).back().Message, "clip \"Short\" saved (2s)");

  // One path with recordings is enough for a 200: "b" gives a clip, "cam" has nothing recorded and
  // "nope" does not exist.
  r = Call("POST", "/api/clips",
           R"({"paths":["b","cam","nope"],"name":"Multi","start":")" + At(0ms) + R"(","end":")" + At(3s) + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  j = r.JSON();
  // A request with "paths" is answered with "items" and "skipped", where one with "path" gets the
  // clip itself.
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["name"], "Multi \u00b7 b");
  // Skipped paths go by their label where they have one, else by the name that was asked for.
  EXPECT_EQ(j["skipped"], nlohmann::json::parse(R"(["Cam A","nope"])"));
  // This clip lasts 3 s, so its picture is taken 1 s in. The first clip logged "-ss 0", so this
  // match can come only from the second.
  EXPECT_NE(testsupport::FileText((dir_ / "calls.txt").string()).find("-ss 1 -i"), std::string::npos);
}

// A picture that never comes holds the request 30 s at most; the clip is
// then saved without one.
TEST_F(ClipRoutesTest, AHungPictureIsGivenUp) {
  WriteFFmpeg();
  // The script looks for this file and sleeps instead of writing a picture.
  std::ofstream(dir_ / "hang") << "";
  // A clock of its own for the picture's time limit: advancing it leaves clock_, which dates the
  // clips, where it was.
  common::ManualClock pictures;
  d_.Time = &pictures;
  Start(YAML());
  for (int n = 0; n < 3; ++n) RecordSecond(n);
  testing::Reply r;
  // Call returns only with the answer, so it needs its own thread while the test moves the clock.
  std::thread request([&] {
    r = Call("POST", "/api/clips",
             R"({"path":"b","name":"Hung","start":")" + At(0ms) + R"(","end":")" + At(2s) + R"("})");
  });
  // Wait until the limit is set: time advanced before that would not count towards it.
  ASSERT_GE(pictures.AwaitArmed(1), 1u);
  // Nothing fires at 29 s and one timer at 30 s, which pins the limit exactly.
  EXPECT_EQ(pictures.Advance(29s), 0u);
  EXPECT_EQ(pictures.Advance(1s), 1u);
  // The reply is written by the other thread, so it must not be read before the join.
  request.join();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.JSON()["id"];
  EXPECT_TRUE(fs::exists(dir_ / "clips" / id / "clip.mp4"));
  EXPECT_FALSE(fs::exists(dir_ / "clips" / id / "thumb.jpg"));
  EXPECT_EQ(Find(id)["name"], "Hung");

  // A client that goes away ends the wait for the picture at once.
  clock_.SetWall(clock_.WallNow() + 1s);  // the newer clip comes first
  {
    namespace asio = boost::asio;
    // A bare socket, as Call would wait for the answer and this client has to leave before it.
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    const std::string address = d_.ListenAddress();
    sock.connect({asio::ip::make_address("127.0.0.1"),
                  static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)))});
    const std::string body = R"({"path":"b","name":"Gone","start":")" + At(0ms) + R"(","end":")" + At(2s) + R"("})";
    const std::string req =
        "POST /api/clips HTTP/1.1\r\nHost: localhost\r\nX-Requested-With: " + std::string(RequestOriginWord()) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(sock, asio::buffer(req));
    // Closing earlier could end the request before the picture was begun, and the wait under test
    // would not be reached.
    ASSERT_GE(pictures.AwaitArmed(1), 1u);  // ffmpeg runs, with its time limit
    sock.close();
  }
  // No reply can be read, so the saved clip is the sign. The picture clock is not advanced again:
  // only the closed connection can have ended the wait.
  ASSERT_TRUE(common::testing::Eventually([&] { return d_.listClips().size() >= 2; }));
  const auto clips = d_.listClips();
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].Name, "Gone");
  EXPECT_FALSE(fs::exists(dir_ / "clips" / clips[0].ID / "thumb.jpg"));
}

TEST_F(ClipRoutesTest, ListRenameFilesDelete) {
  Start(YAML());
  const auto a = Clip("aaaaaaaaaaaaaaaa", "a/b:c?");
  const auto b = Clip("bbbbbbbbbbbbbbbb", "newer");
  {
    clipMeta later = b;
    // Clip gives each clip the same creation time; one hour more puts this one first.
    later.Created.Time += 1h;
    ASSERT_TRUE(d_.saveClip(later));
  }
  // Neither folder may appear in the list: one has a name that is no ID, the other a valid ID but
  // no record.
  fs::create_directories(dir_ / "clips/notaclip");
  fs::create_directories(dir_ / "clips/cccccccccccccccc");  // no clip.json

  auto r = Call("GET", "/api/clips");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JSON();
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["id"], b.ID);  // newest first
  EXPECT_EQ(j["items"][1]["size"], 10);
  EXPECT_GT(j["diskFree"].get<int64_t>(), 0);
  EXPECT_EQ(j["shareURLs"], nlohmann::json::array());

  r = Call("POST", "/api/clips/rename", R"({"id":"aaaaaaaaaaaaaaaa","name":"  Goal  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "Goal");
  // The size is read from "clip.mp4" for each view, so a rename answers with it too.
  EXPECT_EQ(r.JSON()["size"], 10);
  r = Call("POST", "/api/clips/rename", R"({"id":"aaaaaaaaaaaaaaaa","name":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], kNameError);

  r = Call("GET", "/api/clips/file?id=aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.Header("content-type"), "video/mp4");
  EXPECT_EQ(r.Header("content-disposition"), "");
  // Uses Fetch to send a Range header. Both ends count: bytes 2 to 4 of "0123456789" are "234".
  // The file name comes from the new clip name, not from "clip.mp4" on disk.
  r = testing::Fetch(d_.ListenAddress(), "GET", "/api/clips/file?id=aaaaaaaaaaaaaaaa&download=1", {"Range: bytes=2-4"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"Goal.mp4\"");
  // An empty "download" is the same as none, so the video is still shown in place.
  r = Call("GET", "/api/clips/file?id=aaaaaaaaaaaaaaaa&download=");
  EXPECT_EQ(r.Header("content-disposition"), "");
  // An empty "format" is refused, though leaving it out gives the original. A known format that
  // was not made is a 404. A short ID, one with dots and slashes and an unknown one all get the
  // same answer.
  for (const auto& [query, status, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"id=aaaaaaaaaaaaaaaa&format=", 400, "invalid format"},
           {"id=aaaaaaaaaaaaaaaa&format=webm", 400, "invalid format"},
           {"id=aaaaaaaaaaaaaaaa&format=mp3", 404, "this version of the clip is not ready"},
           {"id=aaaaaaaaaaaaaaa", 404, "clip not found"},
           {"id=../../velmlive.yml", 404, "clip not found"},
           {"id=dddddddddddddddd", 404, "clip not found"},
       }) {
    r = Call("GET", "/api/clips/file?" + query);
    EXPECT_EQ(r.status, status) << query;
    EXPECT_EQ(r.JSON()["error"], error) << query;
  }
  r = Call("GET", "/api/clips/thumb?id=aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.status, 404);  // no picture
  // Put there without touching the record: the route goes by the file on disk.
  std::ofstream(dir_ / "clips/aaaaaaaaaaaaaaaa/thumb.jpg") << "jpeg";
  r = Call("GET", "/api/clips/thumb?id=aaaaaaaaaaaaaaaa");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(Call("GET", "/api/clips/thumb?id=aaaaaaaaaaaaaaa").JSON()["error"], "clip not found");

  // A body that can't be parsed gets the same answer as a wrong ID.
  for (const auto& body : {R"({"id":"aaaaaaaaaaaaaaa"})", R"({"id":"dddddddddddddddd"})", "{"}) {
    r = Call("POST", "/api/clips/delete", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.JSON()["error"], "clip not found") << body;
  }
  r = Call("POST", "/api/clips/delete", R"({"id":"aaaaaaaaaaaaaaaa"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(dir_ / "clips" / a.ID));
  EXPECT_EQ(Call("POST", "/api/clips/rename", R"({"id":"aaaaaaaaaaaaaaaa","name":"x"})").JSON()["error"],
            "clip not found");
}

TEST_F(ClipRoutesTest, ShareLinks) {
  Start(YAML());
  const auto c = Clip("aaaaaaaaaaaaaaaa", "Goal");
  // Just outside the range of 0 to 365 days. The expiry is refused even though the body also asks
  // for a removal.
  for (const auto& days : {"366", "-1"}) {
    auto r =
        Call("POST", "/api/clips/share", std::string(R"({"id":"aaaaaaaaaaaaaaaa","remove":"x","days":)") + days + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.JSON()["error"], "invalid expiry");
  }
  EXPECT_EQ(Call("POST", "/api/clips/share", R"({"id":"aaaaaaaaaaaaaaa"})").JSON()["error"], "clip not found");

  auto r = Call("POST", "/api/clips/share", R"({"id":"aaaaaaaaaaaaaaaa","days":365})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto link = r.JSON()["shares"][0];
  const std::string token = link["token"];
  EXPECT_TRUE(isShareToken(token));
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto created = common::ParseRFC3339(link["created"].get<std::string>())->Time;
  // An exact match is possible because the fixture's clock stands still between the request and
  // this check.
  EXPECT_EQ(created, clock_.WallNow());
  EXPECT_EQ(common::ParseRFC3339(link["expires"].get<std::string>())->Time - created, 365 * 24h);

  // 0 days means a link without end: "expires" is left out. New links go to the back, so this one
  // is at index 1.
  r = Call("POST", "/api/clips/share", R"({"id":"aaaaaaaaaaaaaaaa","days":0})");
  ASSERT_EQ(r.JSON()["shares"].size(), 2u);
  EXPECT_FALSE(r.JSON()["shares"][1].contains("expires"));

  const std::string before = r.body;
  // Removing an unknown token is no error and changes nothing: the body is the same to the byte.
  r = Call("POST", "/api/clips/share", R"({"id":"aaaaaaaaaaaaaaaa","remove":"0123"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, before);
  r = Call("POST", "/api/clips/share", R"({"id":"aaaaaaaaaaaaaaaa","remove":")" + token + "\"}");
  ASSERT_EQ(r.JSON()["shares"].size(), 1u);
  // The link that remains is the second one, so the right one was taken out.
  EXPECT_NE(r.JSON()["shares"][0]["token"], token);
}

TEST_F(ClipRoutesTest, Exports) {
  WriteFFmpeg();
  Start(YAML());
  const auto c = Clip("aaaaaaaaaaaaaaaa", "Goal");
  const auto silent = Clip("bbbbbbbbbbbbbbbb", "silent");
  // The original comes with the clip and can't be asked for as an export.
  auto r = Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"original"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "invalid format");
  EXPECT_EQ(Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"webm"})").JSON()["error"],
            "invalid format");
  EXPECT_EQ(Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaa","format":"mp3"})").JSON()["error"],
            "clip not found");

  r = Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"small"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer carries the state recorded for the new job, however quickly the script finishes.
  EXPECT_EQ(r.JSON()["exports"]["small"]["state"], "working");
  auto done = Settled(c.ID, "small");
  // The size is that of the five bytes "video" the script writes.
  EXPECT_EQ(done["exports"]["small"], nlohmann::json::parse(R"({"state":"ready","size":5})"));
  EXPECT_EQ(testsupport::FileText((dir_ / "clips" / c.ID / "small.mp4").string()), "video");
  EXPECT_FALSE(fs::exists(dir_ / "clips" / c.ID / "small.mp4.tmp"));
  // Each encoder in turn until libx264 worked.
  const std::string calls = testsupport::FileText((dir_ / "calls.txt").string());
  for (const char* enc : {"h264_amf", "h264_nvenc", "h264_qsv", "h264_mf", "libx264"}) {
    EXPECT_NE(calls.find(std::string("-c:v ") + enc), std::string::npos) << enc;
  }
  // The first encoder that works ends the search, so the one after libx264 is not tried.
  EXPECT_EQ(calls.find("libopenh264"), std::string::npos);
  EXPECT_NE(calls.find("-pix_fmt yuv420p -c:v libx264"), std::string::npos);

  // A ready format is not made again.
  r = Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"small"})");
  // "ready" straight away, where a new job would have answered "working".
  EXPECT_EQ(r.JSON()["exports"]["small"]["state"], "ready");

  // The clip's name reaches the script as "title=silent". Its message about a missing stream must
  // come out as the short text for users, not as ffmpeg's own.
  r = Call("POST", "/api/clips/export", R"({"id":"bbbbbbbbbbbbbbbb","format":"mp3"})");
  ASSERT_EQ(r.status, 200) << r.body;
  done = Settled(silent.ID, "mp3");
  EXPECT_EQ(done["exports"]["mp3"],
            nlohmann::json::parse(R"({"state":"error","size":0,"error":"this clip has no sound"})"));
  EXPECT_FALSE(fs::exists(dir_ / "clips" / silent.ID / "audio.mp3.tmp"));

  r = Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"mp3"})");
  done = Settled(c.ID, "mp3");
  EXPECT_EQ(done["exports"]["mp3"]["state"], "ready");
  r = Call("GET", "/api/clips/file?id=aaaaaaaaaaaaaaaa&format=mp3&download=1");
  EXPECT_EQ(r.body, "mp3");
  EXPECT_EQ(r.Header("content-type"), "audio/mpeg");
  EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"Goal.mp3\"");
}

TEST_F(ClipRoutesTest, ExportWithoutFFmpeg) {
  Start(YAML());  // bin/ffmpeg does not exist
  Clip("aaaaaaaaaaaaaaaa", "Goal");
  auto r = Call("POST", "/api/clips/export", R"({"id":"aaaaaaaaaaaaaaaa","format":"mp3"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "ffmpeg not found at '" + Here() + "/bin/ffmpeg'");
  // The refusal must come before the format is marked "working": no job would ever settle it.
  EXPECT_FALSE(Find("aaaaaaaaaaaaaaaa")["exports"].contains("mp3"));
}

TEST_F(ClipRoutesTest, InterruptedExportsAtStart) {
  fs::create_directories(dir_ / "clips/aaaaaaaaaaaaaaaa");
  // Written before Start, as the repair of interrupted exports runs while the dashboard starts.
  std::ofstream(dir_ / "clips/aaaaaaaaaaaaaaaa/clip.json")
      << R"({"id":"aaaaaaaaaaaaaaaa","name":"Goal","created":"2026-03-01T11:00:00Z","exports":{)"
      << R"("original":{"state":"ready","size":3},"mp3":{"state":"working","size":0},"small":{"state":"ready","size":9}}})";
  Start(YAML());
  // Read once, without polling: the repair has to be finished when Start returns.
  auto c = Find("aaaaaaaaaaaaaaaa");
  EXPECT_EQ(c["exports"]["mp3"],
            nlohmann::json::parse(R"({"state":"error","size":0,"error":"interrupted: make it again"})"));
  // Finished exports in the same record must come through untouched.
  EXPECT_EQ(c["exports"]["small"]["state"], "ready");
  EXPECT_EQ(c["exports"]["original"]["state"], "ready");
}

}  // namespace
}  // namespace velm::dashboard
