#include "internal/conf/inputs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "internal/conf/conf_codec.hpp"
#include "internal/conf/executable.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Inputs, ShellQuote) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "''"},
      {"Cam Link 4K", "'Cam Link 4K'"},
      {"Desk's Mic", "'Desk'\\''s Mic'"},
      {"C:\\Apps\\prog.exe", "'C:\\Apps\\prog.exe'"},
      {"''", "''\\'''\\'''"},
      {"$HOME \"x\"", "'$HOME \"x\"'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShellQuote(in), want) << in;
}

TEST(Inputs, FormatSeconds) {
  const std::pair<Duration, const char*> cases[] = {
      {seconds(2), "2"},          {milliseconds(1500), "1.5"},     {milliseconds(-250), "-0.25"},
      {milliseconds(40), "0.04"}, {nanoseconds(1), "0.000000001"}, {nanoseconds(333333333), "0.333333333"},
      {Duration(), "0"},          {std::chrono::hours(1), "3600"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatSeconds(d), want) << want;
}

TEST(Inputs, SanitizeNDIName) {
  const std::pair<std::string, std::string> cases[] = {
      {"CAM-1 (STUDIO)", "CAM-1 (STUDIO)"},
      {" Studio  one | two\t", "Studio one two"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
      {"bell\x07tab\x7f"
       "end",
       "bell tab end"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"nbsp\xC2\xA0space", "nbsp space"},
      {Repeat("a", 300), Repeat("a", 253)},
      {Repeat("a", 253), Repeat("a", 253)},
      {Repeat("a", 252) + " b", Repeat("a", 252) + " "},   // the cut comes after the blanks are collapsed
      {Repeat("\xC3\xA9", 300), Repeat("\xC3\xA9", 126)},  // é: never cut in two
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeNDIName(in), want) << in;
}

TEST(Inputs, NDISourceName) {
  Conf c = Conf::WithDefaults();
  c.Paths["cam1"] = Path::WithDefaults();
  c.Paths["cam2"] = Path::WithDefaults();
  c.Paths["cam2"].Label = " Studio  one | two ";
  EXPECT_EQ(NDISourceName(c, "cam1"), "VELM Live - cam1");
  EXPECT_EQ(NDISourceName(c, "cam2"), "VELM Live - Studio one two");
  EXPECT_EQ(NDISourceName(c, "other"), "VELM Live - other");

  c.NDINamePrefix = "";
  c.Paths["cam2"].Label = Repeat("\xC3\xA9", 300);
  EXPECT_EQ(NDISourceName(c, "cam2").size(), 252u);
  EXPECT_EQ(NDISourceName(c, "cam1"), "cam1");
}

TEST(Inputs, SameDevice) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"Speakers (Realtek)", "speakers  (realtek)", true},
      {" Speakers\t(Realtek) ", "SPEAKERS (REALTEK)", true},
      {"Lautsprecher (\xC3\x84)", "lautsprecher (\xC3\xA4)", true},  // Ä and ä
      {"Kelvin \xE2\x84\xAA", "kelvin k", true},                     // the Kelvin sign folds to k
      {"Speakers", "Speakers 2", false},
      {"Speakers", "Speaker", false},
      {"", "", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(SameDevice(a, b), same) << a << " / " << b;
}

TEST(Inputs, Executable) {
  SetExecutableForTesting(std::nullopt);
  auto exe = Executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->front(), '/');
  EXPECT_TRUE(exe->ends_with("/conf_tests")) << *exe;

  SetExecutableForTesting("/opt/velm/velmlive");
  Conf c = Conf::WithDefaults();
  auto cmd = NDIInputCommand(c, "Cam");
  SetExecutableForTesting(std::nullopt);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd,
            "'/opt/velm/velmlive' ndi-worker --ingest --source 'Cam' --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH");
}

}  // namespace
}  // namespace velm::conf
