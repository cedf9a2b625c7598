/*
 * Pins down the single-value checks of path validation: URLs with placeholders, redirect targets
 * and the length of SRT passphrases. The expected texts are compared in full, so rewording a
 * message in the checks breaks these tests.
 */
#include "internal/conf/path_validate.hpp"

#include <gtest/gtest.h>

#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

TEST(PathValidate, URLTemplates) {
  // Group placeholders read as a port after ":" and as a name elsewhere.
  auto u = ValidateURL("rtsp://cam$G2.lan:$G1/live/$G10");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Hostname(), "camabc.lan");
  EXPECT_EQ(u->Port(), "1935");
  EXPECT_EQ(u->Path, "/live/abc");

  u = ValidateURL("SRT://h:9000");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "srt");

  // The error names the text as written.
  EXPECT_EQ(ErrorOf(ValidateURL("rtsp://h:$G/x")), "'rtsp://h:$G/x' is not a valid URL");
  EXPECT_EQ(ErrorOf(ValidateURL("h/x")), "'h/x' is not a valid URL");
  EXPECT_EQ(ErrorOf(ValidateURL("")), "'' is not a valid URL");
}

TEST(PathValidate, Redirects) {
  // An empty expected text means success, as ErrorOf gives "" for a passing check.
  const std::pair<const char*, const char*> cases[] = {
      {"/cam2", ""},
      {"rtsps://h:8322/cam2", ""},
      {"/", "'/': cannot be empty"},
      {"//cam", "'//cam': can't begin with a slash"},
      {"", "'' is not a valid RTSP URL"},
      {"rtsp://h/x#frag", "'rtsp://h/x#frag' is not a valid RTSP URL"},
      {"rtmp://h/x", "'rtmp://h/x' is not a valid RTSP URL"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ErrorOf(CheckRedirect(text)), want) << text;
}

// Tests both limits and their outer neighbours.
TEST(PathValidate, SRTPassphrase) {
  EXPECT_EQ(ErrorOf(CheckSRTPassphrase(std::string(9, 'p'))), "must be between 10 and 79 characters");
  EXPECT_EQ(ErrorOf(CheckSRTPassphrase(std::string(10, 'p'))), "");
  EXPECT_EQ(ErrorOf(CheckSRTPassphrase(std::string(79, 'p'))), "");
  EXPECT_EQ(ErrorOf(CheckSRTPassphrase(std::string(80, 'p'))), "must be between 10 and 79 characters");
}

}  // namespace
}  // namespace velm::conf
