/*
 * Checks the preset records and their file without a server: decoding one record, the built-in
 * list, the name rule, and loading and saving. Setting values are held as the JSON text they were
 * read from, so a number or an escape keeps its spelling through a load and a save. Loading merges
 * the built-ins with the user's presets and sorts them by name; saving writes only the user's.
 * Several tests depend on that round trip, taking the list from loadPresets, changing it and
 * handing it back to savePresets.
 */
#include "internal/dashboard/presets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/test_util.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;
using testsupport::FileText;

class PresetsStoreTest : public testsupport::InTempDir {
 protected:
  PresetsStoreTest() : InTempDir("presets") {}
  std::string file() const { return (dir_ / kPresetsFileName).string(); }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
};

// The decoder needs both the text and the value parsed from it, and the two must belong together:
// the raw spelling of the settings comes from the text.
common::Result<preset> parsePreset(const std::string& text) {
  auto v = conf::jsonwrapper::Parse(text);
  if (!v) return common::Fail(v.error());
  return decodePreset(text, *v);
}

TEST(Presets, BuiltinsCarryTheServiceHostAndNoPaths) {
  const auto list = withBuiltins({});
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].Name, "PORT FORWARDING");
  EXPECT_EQ(list[1].Name, "VELM SERVER");
  // Settings hold JSON text, so the expected host needs its quotes, while the port is compared as
  // the bare digits 7000.
  const std::string host = conf::jsonwrapper::Quote(conf::ServiceHost());
  for (const preset& p : list) {
    EXPECT_TRUE(p.Builtin);
    EXPECT_FALSE(p.Paths.has_value());
    EXPECT_EQ(p.Settings.size(), 12U) << p.Name;
    EXPECT_FALSE(p.Settings.contains("tunnelToken"));
    EXPECT_EQ(p.Settings.at("tunnelServerAddress"), host);
    EXPECT_EQ(p.Settings.at("tunnelServerPort"), "7000");
    EXPECT_EQ(p.SavedAt.RFC3339Nano(), "2026-11-26T12:00:00+08:00");
    // The text "paths":null is 12 characters and the closing brace one more, so a match 13 from
    // the end proves that paths is the last member.
    EXPECT_EQ(p.Text(false).find("\"paths\":null"), p.Text(false).size() - 13) << p.Text(false);
  }
  EXPECT_EQ(conf::jsonwrapper::Dump(presetSummary(list[1])),
            R"({"name":"VELM SERVER","savedAt":"2026-11-26T12:00:00+08:00","route":"vps","home":"","vps":)" + host +
                R"(,"paths":0,"hasTunnelToken":false,"builtin":true})");
  // Both built-ins have the same tunnelServerAddress, yet this one reports no vps, so the summary
  // doesn't simply copy that setting.
  EXPECT_EQ(presetSummary(list[0])["vps"], "");
  EXPECT_EQ(presetSummary(list[0])["route"], "home");
}

TEST(Presets, Names) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "the preset needs a name"},
      {"a", ""},
      {std::string(60, 'x'), ""},
      {std::string(61, 'x'), "the name can be at most 60 characters long"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(checkPresetName(c.name)), c.error) << c.name;
  }
  // The limit counts characters, not bytes; a byte count would refuse this name at 120.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";  // é: 120 bytes, 60 characters
  EXPECT_TRUE(checkPresetName(wide));
  // One more character, four bytes long in UTF-8, makes 61.
  EXPECT_EQ(ErrorOf(checkPresetName(wide + "\xf0\x9f\x8e\xa5")), "the name can be at most 60 characters long");
}

TEST(Presets, RecordsKeepTheirSettingsAsReadAndTellNoPathsFromAnEmptyList) {
  auto p = parsePreset(
      R"({"name": "studio", "savedAt": "2026-12-01T10:00:00.25Z", "route": "home", "settings": )"
      R"({"tunnelServerPort": 7.0e3 , "publicAddress": "h\u00e9me.example", "tunnel": true,)"
      R"( "tunnelToken": "t0k", "tunnelServerAddress": "vps.example"}, "paths": [{"name": "cam", "label": "Cam",)"
      R"( "edge": true, "source": "edge", "extra": 1}], "builtin": true})");
  ASSERT_TRUE(p) << ErrorOf(p);
  EXPECT_FALSE(p->Builtin);
  EXPECT_EQ(p->Settings.at("tunnelServerPort"), "7.0e3");
  EXPECT_EQ(p->Settings.at("publicAddress"), R"("h\u00e9me.example")");
  ASSERT_TRUE(p->Paths);
  ASSERT_EQ(p->Paths->size(), 1U);
  EXPECT_TRUE((*p->Paths)[0].Edge);
  // The summary decodes what the settings keep raw: the escape comes out as é, and the token only
  // as a flag.
  EXPECT_EQ(conf::jsonwrapper::Dump(presetSummary(*p)),
            R"({"name":"studio","savedAt":"2026-12-01T10:00:00.25Z","route":"home","home":"héme.example",)"
            R"("vps":"vps.example","paths":1,"hasTunnelToken":true,"builtin":false})");
  const std::string exported = p->Text(false, 0, false);
  EXPECT_EQ(exported.find("tunnelToken"), std::string::npos);
  EXPECT_NE(exported.find(R"("tunnelServerPort":7.0e3)"), std::string::npos) << exported;

  // In the error column "x" just means that decoding must fail; the message isn't compared. A
  // missing or null "paths" gives no list and [] gives an empty one, a difference that matters
  // because applying an empty list removes the configured paths.
  struct Case {
    std::string text;
    bool hasPaths;
    std::string error;
  } cases[] = {
      {R"({"name": "a"})", false, ""},
      {R"({"name": "a", "paths": null})", false, ""},
      {R"({"name": "a", "paths": []})", true, ""},
      {R"({"name": "a", "savedAt": "0001-01-01T00:00:00Z"})", false, ""},
      {R"({"name": 5})", false, "x"},
      {R"({"name": "a", "paths": [{"edge": "yes"}]})", false, "x"},
      {R"({"name": "a", "settings": []})", false, "x"},
      {R"({"name": "a", "savedAt": "yesterday"})", false, "x"},
      {R"([1])", false, "x"},
  };
  for (const auto& c : cases) {
    auto r = parsePreset(c.text);
    EXPECT_EQ(!r, !c.error.empty()) << c.text;
    if (r) EXPECT_EQ(r->Paths.has_value(), c.hasPaths) << c.text;
  }
}

// A missing file is the normal first start and not an error.
TEST_F(PresetsStoreTest, WithoutAFileOnlyTheBuiltins) {
  auto list = loadPresets(file());
  ASSERT_TRUE(list) << ErrorOf(list);
  ASSERT_EQ(list->size(), 2U);
  EXPECT_TRUE((*list)[0].Builtin && (*list)[1].Builtin);
}

TEST_F(PresetsStoreTest, SavedFileIsPrivateSortedAndHidesBuiltins) {
  auto list = loadPresets(file());
  ASSERT_TRUE(list);
  auto studio = parsePreset(
      R"({"name": "studio", "savedAt": "2026-12-01T10:00:00+01:00", "settings": {"tunnelServerPort": 7.0e3,)"
      R"( "tunnelServices": ["rtsp", "srt"], "tunnelToken": "t0k"}, "paths": []})");
  // Differs from the built-in VELM SERVER only in case, so it will hide it. It has no savedAt,
  // which is why the zero time appears in the file below.
  auto mine = parsePreset(R"({"name": "velm Server", "route": "lan"})");
  ASSERT_TRUE(studio && mine);
  list->push_back(*studio);
  list->push_back(*mine);
  // The list has four entries here, but the two built-ins are skipped, so the file gets two.
  ASSERT_TRUE(savePresets(file(), *list));

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The text goes to a neighbouring .tmp file first, and none may be left behind after a
  // successful save.
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  // An empty route is left out, as for studio, while missing paths are written as null so that
  // they stay distinct from [].
  EXPECT_EQ(FileText(file()), R"({
  "presets": [
    {
      "name": "studio",
      "savedAt": "2026-12-01T10:00:00+01:00",
      "settings": {
        "tunnelServerPort": 7.0e3,
        "tunnelServices": [
          "rtsp",
          "srt"
        ],
        "tunnelToken": "t0k"
      },
      "paths": []
    },
    {
      "name": "velm Server",
      "savedAt": "0001-01-01T00:00:00Z",
      "route": "lan",
      "settings": {},
      "paths": null
    }
  ]
})");

  auto again = loadPresets(file());
  ASSERT_TRUE(again) << ErrorOf(again);
  // Two user presets and one built-in: PORT FORWARDING is added on loading, and VELM SERVER stays
  // hidden behind "velm Server".
  ASSERT_EQ(again->size(), 3U);
  EXPECT_EQ((*again)[0].Name, "PORT FORWARDING");
  EXPECT_TRUE((*again)[0].Builtin);
  EXPECT_EQ((*again)[1].Name, "studio");
  EXPECT_EQ((*again)[1].Settings.at("tunnelServerPort"), "7.0e3");
  EXPECT_EQ((*again)[2].Name, "velm Server");
  EXPECT_FALSE((*again)[2].Builtin);

  // Written again unchanged, byte for byte.
  const std::string before = FileText(file());
  ASSERT_TRUE(savePresets(file(), *again));
  EXPECT_EQ(FileText(file()), before);

  // Without the user preset the built-in is back.
  again->erase(again->begin() + 2);
  ASSERT_TRUE(savePresets(file(), *again));
  auto last = loadPresets(file());
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 3U);
  EXPECT_EQ((*last)[2].Name, "VELM SERVER");
  EXPECT_TRUE((*last)[2].Builtin);
}

TEST_F(PresetsStoreTest, ADamagedFileIsReportedAndKept) {
  // Covers text that breaks off, a "presets" member that isn't a list, and a top level that isn't
  // an object. Loading must leave the file as it is, so that the user can still repair it.
  for (const std::string text : {"{\"presets\": [", "{\"presets\": {}}", "[]"}) {
    write(text);
    auto list = loadPresets(file());
    ASSERT_FALSE(list) << text;
    EXPECT_TRUE(ErrorOf(list).starts_with("velmlive-presets.json is corrupted: ")) << ErrorOf(list);
    EXPECT_EQ(FileText(file()), text);
  }
  // An object without "presets" is valid and simply holds no user presets.
  write("{}");
  auto list = loadPresets(file());
  ASSERT_TRUE(list) << ErrorOf(list);
  EXPECT_EQ(list->size(), 2U);
}

TEST_F(PresetsStoreTest, AFailedWriteLeavesTheFile) {
  write("{\"presets\": []}");
  // A directory in the place of the .tmp file keeps it from being opened for writing, so the save
  // fails before the real file is replaced.
  std::filesystem::create_directory(file() + ".tmp");
  auto list = loadPresets(file());
  ASSERT_TRUE(list);
  EXPECT_FALSE(savePresets(file(), *list));
  EXPECT_EQ(FileText(file()), "{\"presets\": []}");
}

}  // namespace
}  // namespace velm::dashboard
