/*
 * Checks the catalog's JSON form byte for byte, reads it back for equality, and runs the reader
 * through documents it must accept or refuse. Small builders make the tracks, Golden loads the
 * expected text from testdata, and python3 acts as a second JSON reader that judges the key order
 * independently of the C++ code. The tests therefore need a shell and python3, and read the source
 * tree when they run.
 */
#include "internal/protocols/moq/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/source_dir.hpp"

namespace velm::protocols::moq::catalog {
namespace {

using common::testing::ErrorOf;

// Line ends at the end of the file are dropped, so a golden saved with a final newline still
// matches Marshal's output exactly.
std::string Golden(const std::string& name) {
  std::string s = testsupport::ReadSourceFile("internal/protocols/moq/testdata/" + name + ".json");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Packaging and the live flag are fixed here, so a document expected to equal such a track must
// itself say "loc" and true.
Track T(std::string name, std::string codec) {
  Track t;
  t.Name = std::move(name);
  t.Packaging = "loc";
  t.IsLive = true;
  t.Codec = std::move(codec);
  return t;
}

// One track sets every optional key and the other none, so a single golden covers both writing and
// leaving out each of them.
Catalog EveryKey() {
  Track t = T("0", "avc3.640028");
  t.Namespace = "live";
  t.Bitrate = 4000000;
  t.Width = 1280;
  t.Height = 720;
  t.Framerate = 29.97;
  t.Samplerate = 48000;
  t.Channels = 2;
  t.ClockRate = 90000;
  t.InitData = "EhA=";
  Track bare;  // only the keys written always
  return Catalog{1, {t, bare}};
}

// The keys of a written catalog, in order, as python3's json module reads
// them: the catalog's, then each track's.
std::string KeysSeenByPython(const std::string& json) {
  std::string quoted;
  for (char c : json) {
    // Within single quotes the shell treats only the quote itself specially, so each one closes
    // the string, adds an escaped quote and opens it again: a'b becomes a'\''b.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  // Python dicts keep insertion order, so the printed keys follow the document. "or []" makes a
  // null track list print no lines instead of raising.
  return testsupport::CommandOutput("printf '%s' '" + quoted +
                                    "' | python3 -c 'import json,sys; d=json.load(sys.stdin); print(*d); "
                                    "[print(*t) for t in d[\"tracks\"] or []]'");
}

TEST(Catalog, Goldens) {
  const struct {
    const char* golden;
    Catalog c;
    const char* keys;  // as python3 lists them, a line per object
  } cases[] = {
      {"catalog_empty", Catalog{1, {}}, "version tracks\n"},
      {"catalog_every_key", EveryKey(),
       "version tracks\n"
       "name packaging isLive namespace codec bitrate width height framerate samplerate channels clockrate initData\n"
       "name packaging isLive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string json = c.c.Marshal();
    EXPECT_EQ(json, Golden(c.golden));
    EXPECT_EQ(KeysSeenByPython(json), c.keys);
    Catalog back;
    // A failed read ends the whole test, so the comparison below works on a catalog that was
    // really read.
    ASSERT_TRUE(back.Unmarshal(json));
    EXPECT_EQ(back, c.c);
  }
}

// Every golden catalog (these and those of FromStream's tests), as python3's
// json module reads it: the catalog's keys, then each track's keys in the
// order of the record, with the three written always first.
TEST(Catalog, GoldenFilesKeepTheKeyOrder) {
  const std::string dir = testsupport::SourcePath("internal/protocols/moq/testdata");
  // The shell gets this script inside double quotes, so it may hold only single quotes and no
  // dollar signs or backticks. Unknown keys are tested before the sort, because order.index raises
  // on a name it doesn't have.
  const std::string script =
      "import glob, json, sys\n"
      "order = ['name', 'packaging', 'isLive', 'namespace', 'codec', 'bitrate', 'width', 'height',\n"
      "         'framerate', 'samplerate', 'channels', 'clockrate', 'initData']\n"
      "files = sorted(glob.glob(sys.argv[1] + '/catalog_*.json'))\n"
      "for f in files:\n"
      "    d = json.load(open(f))\n"
      "    if list(d) != ['version', 'tracks']: print(f, list(d))\n"
      "    for t in d['tracks'] or []:\n"
      "        k = list(t)\n"
      "        if k[:3] != order[:3] or any(x not in order for x in k) or k != sorted(k, key=order.index):\n"
      "            print(f, k)\n"
      "print(len(files), 'files')\n";
  // Each deviating file prints a line before the count, so this exact text proves both that no
  // file deviates and that the glob found four. Adding a catalog golden means raising the number.
  EXPECT_EQ(testsupport::CommandOutput("python3 -c \"" + script + "\" '" + dir + "'"), "4 files\n");
}

TEST(Catalog, Reading) {
  Track opus = T("1", "opus");
  opus.Samplerate = 48000;
  opus.Channels = 2;
  Track nulls;  // every value null
  Track fps;
  fps.Framerate = 30;
  std::vector<Track> many(MaxTracks);
  std::string many_json = "{\"tracks\":[";
  for (size_t i = 0; i < MaxTracks; ++i) many_json += i == 0 ? "{}" : ",{}";
  // Copied before the closing brackets are added below, giving one track more than the limit while
  // many_json ends with exactly MaxTracks.
  const std::string too_many = many_json + ",{}]}";
  many_json += "]}";

  // Byte positions in the errors count from 1. The cut document has 23 bytes and fails at 24, just
  // past its end; the empty one fails at 1. The sample rate 18446744073709551616 is 2^64, one more
  // than an unsigned 64-bit integer holds.
  const struct {
    const char* name;
    std::string json;
    Catalog want;
    // Left empty for documents that must be read.
    const char* error = "";
  } cases[] = {
      {"keys of any case", R"({"VERSION":1,"Tracks":[{"NAME":"1","PackAging":"loc","islive":true,"CODEC":"opus",
        "SampleRate":48000,"channels":2}]})",
       Catalog{1, {opus}}},
      {"unknown keys at any depth",
       R"({"version":1,"extra":{"a":[1,{"b":[]}],"c":null},"tracks":[{"x":[1,{"y":2}],"name":"1","packaging":"loc",
        "isLive":true,"codec":"opus","samplerate":48000,"channels":2,"z":"w"}],"more":true})",
       Catalog{1, {opus}}},
      {"tracks null", R"({"version":1,"tracks":null})", Catalog{1, {}}},
      {"tracks missing", R"({"version":2})", Catalog{2, {}}},
      {"null values", R"({"version":null,"tracks":[{"name":null,"isLive":null,"channels":null,"framerate":null}]})",
       Catalog{0, {nulls}}},
      {"null track", R"({"tracks":[null]})", Catalog{0, {nulls}}},
      {"whole frame rate", R"({"tracks":[{"framerate":30}]})", Catalog{0, {fps}}},
      {"last key wins", R"({"version":1,"Version":3})", Catalog{3, {}}},
      {"null document", "null", Catalog{}},
      {"1024 tracks", many_json, Catalog{0, many}},
      {"1025 tracks", too_many, Catalog{}, "invalid catalog: more than 1024 tracks"},
      {"version as text", R"({"version":"1"})", Catalog{}, "invalid catalog: \"version\" is a string"},
      {"version with a fraction", R"({"version":1.5})", Catalog{}, "invalid catalog: \"version\" is a number"},
      {"tracks as an object", R"({"tracks":{}})", Catalog{}, "invalid catalog: \"tracks\" is an object"},
      {"track as a number", R"({"tracks":[1]})", Catalog{}, "invalid catalog: track is a number"},
      {"channels with a fraction", R"({"tracks":[{"channels":2.5}]})", Catalog{},
       "invalid catalog: \"channels\" is a number"},
      {"samplerate beyond 64 bits", R"({"tracks":[{"samplerate":18446744073709551616}]})", Catalog{},
       "invalid catalog: \"samplerate\" is a number"},
      {"live as text", R"({"tracks":[{"isLive":"yes"}]})", Catalog{}, "invalid catalog: \"isLive\" is a string"},
      {"codec as a list", R"({"tracks":[{"codec":["opus"]}]})", Catalog{}, "invalid catalog: \"codec\" is an array"},
      {"a list", "[]", Catalog{}, "invalid catalog: expected an object, got an array"},
      {"cut", R"({"version":1,"tracks":[)", Catalog{}, "invalid catalog: malformed JSON at byte 24"},
      {"trailing bytes", R"({"version":1} x)", Catalog{}, "invalid catalog: malformed JSON at byte 15"},
      {"empty", "", Catalog{}, "invalid catalog: malformed JSON at byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog got;
    auto st = got.Unmarshal(c.json);
    EXPECT_EQ(ErrorOf(st), c.error);
    // After a refusal the catalog's contents are not compared, so the want of a failing case is
    // only a filler.
    if (st) {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace velm::protocols::moq::catalog
