#include "internal/dashboard/rec_folder.hpp"

#include <gtest/gtest.h>

#include "internal/dashboard/rec_routes_fixture.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

namespace fs = std::filesystem;

using testsupport::FileText;

class RecFolderTest : public testsupport::InTempDir {
 protected:
  RecFolderTest() : InTempDir("recfolder") {}
  // The working folder, as folderOf makes folders absolute.
  std::string Here() { return fs::current_path().string(); }
};

TEST_F(RecFolderTest, FolderOf) {
  const std::pair<const char*, std::string> cases[] = {
      {"./recordings/%path/%Y-%m-%d_%H-%M-%S-%f", Here() + "/recordings"},
      {"%path/%Y", Here()},
      {"", Here()},
      {"/srv/rec/%path", "/srv/rec"},
      {"/srv/rec_%path", "/srv"},  // a prefix ending in part of a file name
      {"/a//b/./c/../d/%path", "/a/b/d"},
      {"rec", Here()},
      {"/", "/"},
  };
  for (const auto& [pattern, want] : cases) EXPECT_EQ(folderOf(pattern), want) << pattern;
}

TEST(RecFolder, RecordPathInText) {
  const std::pair<const char*, const char*> cases[] = {
      {"pathDefaults:\n  recordPath: ./rec/%path/%Y # where\n", "./rec/%path/%Y"},
      {"pathDefaults:\r\n  # note\r\n\r\n  recordPath: \"E:\\\\Rec\\\\%path\"\r\n", "E:\\Rec\\%path"},
      {"pathDefaults:\n\trecordPath: '/srv/r/%path'\n", "/srv/r/%path"},
      {"pathDefaults:\n  recordPath: \"bad\\q\"\n", "bad\\q"},  // not JSON: the characters between the quotes
      {"pathDefaults:\n  record: yes\npaths:\n  recordPath: /x/%path\n", ""},
      {"paths:\n  pathDefaults:\n  recordPath: /x/%path\n", ""},
      {"recordPath: /x/%path\n", ""},
      {"pathDefaults: {}\n  recordPath: \"\"\n", ""},
      {"pathDefaults:\n  recordPath: /last/%path", "/last/%path"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(recordPathInText(text), want) << text;
  EXPECT_EQ(fileRecordPath("/nonexistent/velmlive.yml"), "");
}

TEST(RecFolder, CheckAndNest) {
  const char* const not_full =
      "give the full path of a folder, for instance D:\\VELM Live recordings or \\\\NAS\\recordings";
  const std::pair<const char*, std::string> cases[] = {
      {"recordings", not_full},
      {"D:", not_full},
      {"./rec", not_full},
      {"/srv/rec%path", "the name of the folder can't contain %"},
  };
  for (const auto& [folder, message] : cases) EXPECT_EQ(ErrorOf(checkRecFolder(folder)), message) << folder;
  EXPECT_EQ(checkRecFolder(" /srv//rec/../x/./ "), "/srv/x");
  EXPECT_EQ(checkRecFolder("/"), "/");

  EXPECT_TRUE(foldersNest("/d/copies", "/d/copies/rec"));
  EXPECT_TRUE(foldersNest("/d", "/d/copies"));
  EXPECT_TRUE(foldersNest("/d/copies", "/d/copies"));
  EXPECT_TRUE(foldersNest("/", "/d/copies"));
  EXPECT_FALSE(foldersNest("/d/rec", "/d/copies"));
  EXPECT_FALSE(foldersNest("/d/copies2", "/d/copies"));
  EXPECT_FALSE(foldersNest("/d/..copies", "/d/copies"));
  EXPECT_FALSE(foldersNest("/d/Copies", "/d/copies"));  // letter case counts here
}

TEST_F(RecFolderTest, Prepare) {
  const std::string made = Here() + "/a/b/c";
  ASSERT_TRUE(prepareRecFolder(made));
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made));  // the test file went again

  std::ofstream(Here() + "/file") << "x";
  EXPECT_EQ(ErrorOf(prepareRecFolder(Here() + "/file/rec")),
            "the folder " + Here() + "/file/rec can't be made or reached: mkdir " + Here() + "/file: not a directory");
  fs::create_directories(Here() + "/busy/.norix-write-test");
  EXPECT_EQ(ErrorOf(prepareRecFolder(Here() + "/busy")),
            "VELM Live can't write in " + Here() + "/busy: open " + Here() + "/busy/.norix-write-test: is a directory");
}

class RecFolderRoutesTest : public testing::RecRoutesTest {
 protected:
  RecFolderRoutesTest() : RecRoutesTest("recfolderroutes") {}
  std::string Here() { return fs::current_path().string(); }
  static constexpr const char* kYAML =
      "logLevel: info\n"
      "pathDefaults:\n"
      "  recordPath: ./rec/%path/%Y-%m-%d_%H-%M-%S-%f\n"
      "paths:\n"
      "  cam:\n"
      "    label: Front\n";
};

TEST_F(RecFolderRoutesTest, ShowChangeAndBackToTheDefault) {
  Start(kYAML);
  auto r = Call("GET", "/api/recordings/folder");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.JSON();
  EXPECT_EQ(j["folder"], Here() + "/rec");
  EXPECT_EQ(j["custom"], false);
  EXPECT_EQ(j["default"], Here() + "/rec");
  EXPECT_EQ(j["free"], 0);  // not made yet
  EXPECT_EQ(j["busy"], nlohmann::json::array());
  for (const auto& d : j["drives"]) {
    EXPECT_GT(d["total"].get<uint64_t>(), 0u);
    EXPECT_EQ(d["suggest"], (fs::path(d["path"].get<std::string>()) / "VELM Live recordings").string());
  }

  const std::string target = Here() + "/elsewhere/rec";
  r = Call("POST", "/api/recordings/folder", R"({"folder":" )" + target + R"(/ "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["folder"], target);
  EXPECT_EQ(r.JSON()["old"], Here() + "/rec");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(parent_.APIConfigSnapshot()->PathDefaults.RecordPath, target + "/%path/%Y-%m-%d_%H-%M-%S-%f");
  EXPECT_EQ(FileText(conf_), std::string(kYAML) + "recordFolder: \"" + target + "\"\n");
  ASSERT_EQ(d_.Events().Since(0).size(), 1u);
  EXPECT_EQ(d_.Events().Since(0)[0].Message,
            "recordings now go to " + target + " (the files made before stay in " + Here() + "/rec)");
  j = Call("GET", "/api/recordings/folder").JSON();
  EXPECT_EQ(j["folder"], target);
  EXPECT_EQ(j["custom"], true);
  EXPECT_EQ(j["default"], Here() + "/rec");  // the file's own record path
  EXPECT_GT(j["total"].get<uint64_t>(), 0u);

  // Empty: the default folder, live as a folder of its own, "" in the file.
  r = Call("POST", "/api/recordings/folder", R"({"folder":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["folder"], Here() + "/rec");
  EXPECT_EQ(FileText(conf_), std::string(kYAML) + "recordFolder: \"\"\n");
  EXPECT_EQ(parent_.APIConfigSnapshot()->PathDefaults.RecordPath, Here() + "/rec/%path/%Y-%m-%d_%H-%M-%S-%f");
  EXPECT_EQ(Call("GET", "/api/recordings/folder").JSON()["custom"], true);
}

TEST_F(RecFolderRoutesTest, Refusals) {
  Start(kYAML);
  ASSERT_TRUE(d_.updateRecMeta([&](recMeta& m) {
    m.Copy = recCopy{true, Here() + "/copies"};
    return common::Ok();
  }));
  const std::string copies = "the second copy goes to " + Here() +
                             "/copies: the recordings must be in another folder (Record settings > Second copy)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"folder":"recordings"})",
       "give the full path of a folder, for instance D:\\VELM Live recordings or \\\\NAS\\recordings"},
      {R"({"folder":"/srv/rec%path"})", "the name of the folder can't contain %"},
      {R"({"folder":")" + Here() + R"(/copies/rec"})", copies},
      {R"({"folder":")" + Here() + R"("})", copies},
      {R"({"folder":5})", ""},
  };
  for (const auto& [body, message] : cases) {
    const auto r = Call("POST", "/api/recordings/folder", body);
    EXPECT_EQ(r.status, 400) << body;
    if (!message.empty()) EXPECT_EQ(r.JSON()["error"], message) << body;
  }
  EXPECT_FALSE(fs::exists(Here() + "/copies"));

  // A paused path holds the folder: 409 with its label.
  ASSERT_EQ(Call("POST", "/api/recorder", R"({"name":"cam","action":"pause"})").status, 200);
  const auto r = Call("POST", "/api/recordings/folder", R"({"folder":")" + Here() + R"(/other"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.JSON()["error"],
            "stop the recordings first (Front): the folder can't change while a file is being written");
  EXPECT_EQ(Call("GET", "/api/recordings/folder").JSON()["busy"], nlohmann::json::array({"Front"}));
  EXPECT_EQ(FileText(conf_), kYAML);
  EXPECT_TRUE(parent_.global_patches.empty());
}

}  // namespace
}  // namespace velm::dashboard
