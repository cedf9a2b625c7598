/*
 * Checks the line editor of the configuration file against real files in a temporary folder. The
 * tables of edits share one round trip, Edit in the fixture: write a text, read it back as a
 * pathsFile, run one edit, write, and compare the whole resulting file byte for byte. Errors come
 * back from Edit as text too, so that a table can mix results and refusals in one column.
 * saveToFile does its own reading and writing, so its test calls it directly on the file. The
 * later tests cover what surrounds the edits: permission bits, a failing write, the repeated
 * rename, and a load of the edited file by the real configuration loader.
 */
#include "internal/dashboard/pathsfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;
using testsupport::FileText;

// Binary mode keeps "\r\n" and "\n" on disk exactly as the test spells them, and truncation drops
// whatever an earlier case left. The stream closes on return, so the text is in the file before
// the next line of the test reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The constructor hands the base class a label for the temporary folder. Each test gets its own
// fixture object, so file_ starts afresh per test, but cases inside one test share the same file
// and rely on it being rewritten.
class PathsFileTest : public testsupport::InTempDir {
 protected:
  PathsFileTest() : InTempDir("pathsfile") {}
  // The override replaces the base class's SetUp, so it has to call it itself, and first, because
  // file_ is built from the folder. No file is created here: a test that reads file_ must write it
  // beforehand.
  void SetUp() override {
    InTempDir::SetUp();
    file_ = Dir() + "/velmlive.yml";
  }
  std::string Dir() const { return dir_.string(); }

  // The name matters to the tests of writing: the temporary file beside it is ".velmlive.yml.tmp",
  // which they spell out in full.
  std::string file_;

  // Writes `before`, runs the edit on the file read back, writes it, and
  // returns the file's text, or the edit's error (the file then unchanged).
  std::string Edit(const std::string& before, const std::function<common::Status(pathsFile&)>& edit) {
    writeText(file_, before);
    auto f = readPathsFile(file_);
    // A failed read marks the test as failed but does not stop it, so the next line leaves with an
    // empty string rather than dereference a missing result.
    EXPECT_TRUE(f) << ErrorOf(f);
    if (!f) return {};
    // The edit works on the lines in memory only. When it is refused, write is never called, and
    // the comparison proves that the file still holds the text from before. The "error: " prefix
    // lets a table expect a refusal where it otherwise expects a file.
    if (auto st = edit(*f); !st) {
      EXPECT_EQ(FileText(file_), before);
      return "error: " + std::string(st.error().Message());
    }
    // A failure here has its own prefix, so a refused edit and an edit that could not be saved are
    // told apart.
    if (auto st = f->write(); !st) return "write error: " + std::string(st.error().Message());
    return FileText(file_);
  }
};

// One pair of a string and a value in double braces becomes a JSON object, not an array:
// label("x") is {"label":"x"}.
nlohmann::json label(const std::string& l) { return nlohmann::json{{"label", l}}; }

// New entries go directly below the section line, ahead of older ones, and the section line is
// created at the end of the file when there is none.
TEST_F(PathsFileTest, Add) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // The file's final line break is kept as found: "rtsp: yes\n" still ends with one after the
  // section is added, while "rtsp: yes" still ends without one. Any carriage returns are gone
  // after an edit, even on lines the edit did not touch. The section refusals cover each value on
  // the "paths" line itself, because entries put below such a line would no longer load.
  const Case cases[] = {
      {"no section, final line break", "rtsp: yes\n", "rtsp: yes\npaths:\n  \"cam\": {\"label\":\"Cam 1\"}\n"},
      {"no section, no final line break", "rtsp: yes", "rtsp: yes\npaths:\n  \"cam\": {\"label\":\"Cam 1\"}"},
      {"empty file", "", "paths:\n  \"cam\": {\"label\":\"Cam 1\"}\n"},
      {"newest first, comment after the section line",
       "paths:   # the feeds\n  old:\n    source: publisher\nrtsp: yes\n",
       "paths:   # the feeds\n  \"cam\": {\"label\":\"Cam 1\"}\n  old:\n    source: publisher\nrtsp: yes\n"},
      {"section ends at the next top-level key", "paths:\n  a:\nlogLevel: info\n",
       "paths:\n  \"cam\": {\"label\":\"Cam 1\"}\n  a:\nlogLevel: info\n"},
      {"CRLF written back with LF", "rtsp: yes\r\npaths:\r\n  a: {}\r\n",
       "rtsp: yes\npaths:\n  \"cam\": {\"label\":\"Cam 1\"}\n  a: {}\n"},
      {"already there, named otherwise", "paths:\n  'cam':\n",
       "error: path 'cam' is already in the configuration file"},
      {"flow section", "paths: {}\n", "error: the 'paths' section can't be edited automatically"},
      {"flow section with entries", "paths: {a: {}}\n", "error: the 'paths' section can't be edited automatically"},
      {"null section", "paths: ~\n", "error: the 'paths' section can't be edited automatically"},
      {"entries at four blanks", "paths:\n    a:\n      source: publisher\n",
       "error: the entry of path 'cam' can't be edited automatically"},
  };
  // Every case adds the same entry, so only the text before it decides the outcome. Edit rewrites
  // the file at its start, which keeps one case from leaking into the next.
  for (const auto& c : cases) {
    EXPECT_EQ(Edit(c.before, [](pathsFile& f) { return f.add("cam", label("Cam 1")); }), c.after) << c.name;
  }
  // Names that YAML would misread are written as JSON strings.
  EXPECT_EQ(Edit("paths:\n", [](pathsFile& f) { return f.add("a\"b: #c", nlohmann::json::object()); }),
            "paths:\n  \"a\\\"b: #c\": {}\n");
}

// An entry line is recognised by its exact indentation and then decoded by its quoting. The first
// half tests single lines, the second the line ranges that find returns for them.
TEST_F(PathsFileTest, EntryNames) {
  struct Case {
    std::string line;
    bool entry;
    std::string name;
    std::string rest;
  };
  const Case cases[] = {
      {"  cam:", true, "cam", ""},
      {"  cam :  ~ ", true, "cam", "~"},
      {"  live/cam1: {\"label\":\"x\"}", true, "live/cam1", "{\"label\":\"x\"}"},
      {"  'a b': rtsp://h:1/x", true, "a b", "rtsp://h:1/x"},
      {"  'a\\n':", true, "a\\n", ""},
      {"  \"c\\u0061m\\\"\":", true, "cam\"", ""},
      {"  \"bad\\q\":", true, "", ""},  // not a JSON string: an entry without a name
      {"  \"open:", false, "", ""},
      {"  # cam:", false, "", ""},
      {"   cam:", false, "", ""},
      {" cam:", false, "", ""},
      {"\tcam:", false, "", ""},
      {"  \tcam:", false, "", ""},
      {"  cam", false, "", ""},
      {"  ca#m:", false, "", ""},
      {"cam:", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto e = pathsFile::entryName(c.line);
    ASSERT_EQ(e.has_value(), c.entry) << c.line;
    // Lines that are no entry carry no name or rest to compare.
    if (!e) continue;
    EXPECT_EQ(e->name, c.name) << c.line;
    EXPECT_EQ(e->rest, c.rest) << c.line;
  }
  // Found by the decoded name, whatever the quoting.
  const std::string file = "paths:\n  bare: {}\n  'single q':\n    x: 1\n  \"d\\u006fuble\": ~\nz: 1\n";
  writeText(file_, file);
  auto f = readPathsFile(file_);
  ASSERT_TRUE(f);
  for (const auto& [name, lines] : std::vector<std::pair<std::string, std::pair<size_t, size_t>>>{
           {"bare", {1, 2}}, {"single q", {2, 4}}, {"double", {4, 5}}}) {
    auto found = f->find(name);
    // Two layers have to hold: the search itself succeeded, and it found an entry. Only then does
    // the double dereference below reach the range.
    ASSERT_TRUE(found && *found) << name;
    EXPECT_EQ(**found, lines) << name;
  }
  // "z" stands at column 0 after the section, so it is not an entry. The search succeeds with
  // nothing in it, which is different from an error.
  auto missing = f->find("z");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Removal takes the entry line and its block, and nothing that belongs to the following entry.
TEST_F(PathsFileTest, Remove) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // In the first case the comment at four blanks belongs to cam's block and goes. The blank line
  // below it ends the block, so it stays, as does the comment at two blanks that introduces the
  // next entry. A missing entry gives the same error whether or not the file has a section.
  const Case cases[] = {
      {"block with indented comments; the two-blank comment after it stays",
       "paths:\n  cam:\n    source: publisher\n    # about the source\n\n  # the next one\n  next: {}\n",
       "paths:\n\n  # the next one\n  next: {}\n"},
      {"nested lines go with it", "paths:\n  cam:\n    forward:\n      - dest: x\n  b:\nrtsp: yes\n",
       "paths:\n  b:\nrtsp: yes\n"},
      {"last entry, column-0 comment kept", "paths:\n  a:\n  cam: ~\n# end\n", "paths:\n  a:\n# end\n"},
      {"missing", "paths:\n  a:\n", "error: path 'cam' is not in the configuration file"},
      {"missing, no section", "rtsp: yes\n", "error: path 'cam' is not in the configuration file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Edit(c.before, [](pathsFile& f) { return f.remove("cam"); }), c.after) << c.name;
  }
}

// The shape of the entry decides how a setting is written. A JSON mapping on the entry line is
// changed and the line written anew, while a block gets one line replaced, inserted or removed.
TEST_F(PathsFileTest, SetField) {
  struct Case {
    const char* name;
    std::string before;
    std::string key;
    nlohmann::json value;
    std::string after;
  };
  const std::string refused = "error: the entry of path 'cam' can't be edited automatically";
  // An existing key keeps its place in the block and a new one goes first, directly under the
  // entry line, which keeps it clear of nested lists further down. A bare "~" or "null" has to
  // leave the entry line once settings follow below it. The refusals are shapes where changing one
  // line would leave stray lines behind or mix indentations, such as a label continued on a second
  // line. A null value means removal, and removing an absent key succeeds without a change.
  const Case cases[] = {
      {"mapping on the line, comment lost", "paths:\n  cam: {\"record\": true, \"label\": \"a\"} # x\n", "label", "b",
       "paths:\n  \"cam\": {\"label\":\"b\",\"record\":true}\n"},
      {"mapping on the line, key removed", "paths:\n  cam: {\"record\":true,\"label\":\"a\"}\n", "label", nullptr,
       "paths:\n  \"cam\": {\"record\":true}\n"},
      {"mapping that is no JSON", "paths:\n  cam: {record: yes}\n", "label", "b", refused},
      {"block, key replaced in place", "paths:\n  cam:\n    source: publisher\n    label: old # was\n    record: yes\n",
       "label", "new", "paths:\n  cam:\n    source: publisher\n    label: \"new\"\n    record: yes\n"},
      {"block, quoted key replaced", "paths:\n  cam:\n    'label': old\n", "label", "new",
       "paths:\n  cam:\n    label: \"new\"\n"},
      {"block, new key first", "paths:\n  cam:\n    source: publisher\n", "publishKey", "K",
       "paths:\n  cam:\n    publishKey: \"K\"\n    source: publisher\n"},
      {"block, key removed", "paths:\n  cam:\n    publishKey: K\n    source: publisher\n", "publishKey", nullptr,
       "paths:\n  cam:\n    source: publisher\n"},
      {"block, absent key removed: nothing changes", "paths:\n  cam:\n    source: publisher\n", "publishKey", nullptr,
       "paths:\n  cam:\n    source: publisher\n"},
      {"no settings", "paths:\n  cam:\nrtsp: yes\n", "label", "L", "paths:\n  cam:\n    label: \"L\"\nrtsp: yes\n"},
      {"~ marker", "paths:\n  cam: ~\n", "label", "L", "paths:\n  cam:\n    label: \"L\"\n"},
      {"null marker, blanks behind", "paths:\n  cam:  null  \n", "label", "L", "paths:\n  cam:\n    label: \"L\"\n"},
      {"marker with a comment behind", "paths:\n  cam: ~ # later\n", "label", "L", refused},
      {"comment alone after the colon", "paths:\n  cam: # later\n", "label", "L", refused},
      {"plain scalar on the line", "paths:\n  cam: rtsp://h/x\n", "label", "L", refused},
      {"list on the line", "paths:\n  cam: [1]\n", "label", "L", refused},
      // A key of the same name inside a nested mapping is not the path's.
      {"nested key of the same name",
       "paths:\n  cam:\n    forward:\n      - dest: srt://h\n        moqTransport: quic\n", "moqTransport",
       "webtransport",
       "paths:\n  cam:\n    moqTransport: \"webtransport\"\n    forward:\n      - dest: srt://h\n        moqTransport: "
       "quic\n"},
      {"settings at six blanks", "paths:\n  cam:\n      source: publisher\n", "label", "L", refused},
      {"settings at three blanks", "paths:\n  cam:\n   source: publisher\n", "label", "L", refused},
      {"value as a block list", "paths:\n  cam:\n    forward:\n      - dest: x\n", "forward", nlohmann::json::array(),
       refused},
      {"value as a list at the key's indentation", "paths:\n  cam:\n    forward:\n    - dest: x\n", "forward",
       nlohmann::json::array(), refused},
      {"value as a block scalar", "paths:\n  cam:\n    runOnReady: |\n      ffmpeg\n", "runOnReady", nullptr, refused},
      {"value on two lines", "paths:\n  cam:\n    label: a\n      b\n", "label", "L", refused},
      {"JSON values", "paths:\n  cam:\n", "alwaysAvailableTracks",
       nlohmann::json::parse(R"([{"codec":"H264","sampleRate":0}])"),
       "paths:\n  cam:\n    alwaysAvailableTracks: [{\"codec\":\"H264\",\"sampleRate\":0}]\n"},
      {"missing", "paths:\n  other:\n", "label", "L", "error: path 'cam' is not in the configuration file"},
  };
  for (const auto& c : cases) {
    // Key and value differ per case, so the edit captures the case. The path is cam throughout.
    EXPECT_EQ(Edit(c.before, [&](pathsFile& f) { return f.setField("cam", c.key, c.value); }), c.after) << c.name;
  }
}

TEST_F(PathsFileTest, SaveToFile) {
  struct Case {
    const char* name;
    std::string before;
    std::map<std::string, std::string> values;
    std::string after;
  };
  // Unlike the paths editor, this writer keeps "\r\n" on lines it leaves alone; only the replaced
  // lines end in "\n". The dot in "rtsp.address" must not act as a wildcard, or "rtspXaddress"
  // would be overwritten. Values arrive as JSON text, so strings carry their own quotes. The map
  // hands over "a" before "b", yet "b" keeps its line and "a" lands at the end.
  const Case cases[] = {
      {"every column-0 line of the key; other line ends kept",
       "logLevel: info\r\nrtsp: yes\r\nlogLevel: warn\n",
       {{"logLevel", "\"debug\""}},
       "logLevel: \"debug\"\nrtsp: yes\r\nlogLevel: \"debug\"\n"},
      {"only indented: appended",
       "paths:\n  cam:\n    record: yes\n",
       {{"record", "true"}},
       "paths:\n  cam:\n    record: yes\nrecord: true\n"},
      {"appended after a missing line break", "rtsp: yes", {{"hls", "false"}}, "rtsp: yes\nhls: false\n"},
      {"keys in order, values compact and sorted",
       "b: 1\n",
       {{"b", "{ \"z\": 1, \"a\": [ 1, 2 ] }"}, {"a", "\"x\""}},
       "b: {\"a\":[1,2],\"z\":1}\na: \"x\"\n"},
      {"key taken literally", "rtspXaddress: 1\n", {{"rtsp.address", "2"}}, "rtspXaddress: 1\nrtsp.address: 2\n"},
      {"a key with a block value",
       "authInternalUsers:\n- user: any\nrtsp: yes\n",
       {{"authInternalUsers", "[]"}},
       "error: setting 'authInternalUsers' can't be edited automatically"},
      {"a key with an indented value",
       "webrtcICEServers2:\n  - url: stun:x\n",
       {{"webrtcICEServers2", "[]"}},
       "error: setting 'webrtcICEServers2' can't be edited automatically"},
      {"no JSON", "a: 1\n", {{"a", "{"}}, "error"},
  };
  for (const auto& c : cases) {
    writeText(file_, c.before);
    auto st = saveToFile(file_, c.values);
    // An expected text that begins with "error" stands for a refusal. A bare "error" asks only for
    // a message starting with "json: ", since the parser words the rest; otherwise substr(7) cuts
    // off "error: " and the remainder must open the message.
    if (std::string(c.after).starts_with("error")) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(std::string(st.error().Message()).starts_with(c.after == "error" ? "json: " : c.after.substr(7)))
          << c.name << ": " << st.error().Message();
      EXPECT_EQ(FileText(file_), c.before) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << ErrorOf(st);
    EXPECT_EQ(FileText(file_), c.after) << c.name;
  }
}

// A file that only its owner may read stays so after an edit.
TEST_F(PathsFileTest, WriteKeepsTheMode) {
  // 0644 is also the mode given to a file that has none yet, so 0600 and 0640 are the ones that
  // prove the bits are copied. The mode is set with chmod because the one a new file gets depends
  // on the umask.
  for (const mode_t mode : {0600, 0640, 0644}) {
    writeText(file_, "paths:\n");
    ASSERT_EQ(::chmod(file_.c_str(), mode), 0);
    auto f = readPathsFile(file_);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->add("cam", label("x")));
    ASSERT_TRUE(f->write());
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask drops the file type bits that stat reports along with the permissions.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/.velmlive.yml.tmp"));
  }
}

// A folder where the temporary file goes: the write fails (also as root)
// and the file stays as it was.
TEST_F(PathsFileTest, WriteFailureLeavesTheFile) {
  // Opening a folder for writing fails for every user, while a read-only folder would not stop
  // root.
  const std::string tmp = Dir() + "/.velmlive.yml.tmp";
  std::filesystem::create_directory(tmp);
  EXPECT_EQ(Edit("paths:\n", [](pathsFile& f) { return f.add("cam", label("x")); }),
            "write error: open " + tmp + ": is a directory");
  EXPECT_EQ(FileText(file_), "paths:\n");
  // The settings writer goes through the same temporary file, so it has to fail with the same
  // message and leave its file alone.
  writeText(file_, "a: 1\n");
  auto st = saveToFile(file_, {{"a", "2"}});
  EXPECT_EQ(ErrorOf(st), "open " + tmp + ": is a directory");
  EXPECT_EQ(FileText(file_), "a: 1\n");
}

TEST_F(PathsFileTest, RenameTriesAgainAndGivesTheLastError) {
  const std::string from = Dir() + "/from";
  // Nothing exists at the source, so all three tries fail and the last error is returned. An
  // interval of zero keeps the test from waiting.
  EXPECT_EQ(ErrorOf(Rename(from, file_, 3, std::chrono::milliseconds(0))),
            "rename " + from + " " + file_ + ": no such file or directory");
  writeText(from, "x");
  EXPECT_TRUE(Rename(from, file_, 3, std::chrono::milliseconds(0)));
  EXPECT_EQ(FileText(file_), "x");
}

// Every edit leaves a file that the configuration loader reads back with
// the settings that were written.
TEST_F(PathsFileTest, EditedFileLoadsBack) {
  // One entry for each shape the editor accepts: a block, an empty entry, a "~" marker and a
  // mapping on the line, under bare, single-quoted and double-quoted names. The carriage returns
  // check that they do not end up in names or values.
  const std::string fixture =
      "# operator's notes\r\n"
      "logLevel: info\r\n"
      "paths:  # feeds\r\n"
      "  bare:\r\n"
      "    source: publisher   # keep\r\n"
      "    # an indented comment\r\n"
      "\r\n"
      "  'single':\r\n"
      "  \"double\": ~\r\n"
      "  flow: {\"label\": \"F\", \"record\": false}\r\n"
      "  gone:\r\n"
      "    label: bye\r\n"
      "rtsp: yes\r\n";
  // The braced list runs all six edits from left to right before the loop looks at any result, and
  // the first failure is the one returned. They share one pathsFile, so each edit has to find its
  // entry after the earlier ones have shifted the lines.
  const std::string after = Edit(fixture, [](pathsFile& f) -> common::Status {
    for (auto st :
         {f.add("cam", label("Cam")), f.setField("bare", "label", "B"), f.setField("single", "record", true),
          f.setField("double", "publishKey", "KEY12345"), f.setField("flow", "label", "G"), f.remove("gone")}) {
      if (!st) return st;
    }
    return common::Ok();
  });
  ASSERT_FALSE(after.starts_with("error")) << after;
  // The loader reads the file from disk, not the returned text, so this also proves that the write
  // arrived.
  auto loaded = conf::Load(file_, {}, nullptr);
  ASSERT_TRUE(loaded) << ErrorOf(loaded);
  const conf::Conf& c = loaded->first;
  EXPECT_EQ(c.Paths.at("cam").Label, "Cam");
  EXPECT_EQ(c.Paths.at("bare").Label, "B");
  EXPECT_TRUE(c.Paths.at("single").Record);
  EXPECT_EQ(c.Paths.at("double").PublishKey, "KEY12345");
  EXPECT_EQ(c.Paths.at("flow").Label, "G");
  EXPECT_FALSE(c.Paths.contains("gone"));
  // The exact text shows what a load can't: comments, the blank line and the order of entries
  // survive. Only the entry lines of "double" and "flow" are rewritten.
  EXPECT_EQ(after,
            "# operator's notes\n"
            "logLevel: info\n"
            "paths:  # feeds\n"
            "  \"cam\": {\"label\":\"Cam\"}\n"
            "  bare:\n"
            "    label: \"B\"\n"
            "    source: publisher   # keep\n"
            "    # an indented comment\n"
            "\n"
            "  'single':\n"
            "    record: true\n"
            "  \"double\":\n"
            "    publishKey: \"KEY12345\"\n"
            "  \"flow\": {\"label\":\"G\",\"record\":false}\n"
            "rtsp: yes\n");
}

}  // namespace
}  // namespace velm::dashboard
