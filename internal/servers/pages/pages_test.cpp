/*
 * Checks the two pure string helpers, path cleaning and redirect building, against tables of
 * inputs and exact results; the coroutines that answer requests are not exercised here.
 */
#include "internal/servers/pages/pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velm::servers::pages {
namespace {

// Covers relative and rooted input apart, since a surplus ".." stays in "a/../.." but vanishes
// from "/../a".
TEST(Pages, CleanSlashPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},         {"/", "/"},      {"a/b/", "a/b"},       {"//a//b", "/a/b"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"a/./b/../c", "a/c"}, {".", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanSlashPath(in), out) << in;
}

// The redirect stays on the server whatever the path holds.
TEST(Pages, RedirectLocation) {
  struct Case {
    std::string path;
    std::string query;
    bool slash;
    std::string location;
  };
  // The backslash is escaped in the source, so that path starts with one slash and one backslash.
  const Case cases[] = {
      {"/live/cam", "user=x", true, "/live/cam/?user=x"},
      {"/a//b/../c", "", true, "/a/c/"},
      {"//evil", "", true, "/evil/"},
      {"/\\evil.example/x", "", true, "/evil.example/x/"},
      {"/../../x", "", true, "/x/"},
      {"/cam/index.m3u8", "cookieCheck=1", false, "/cam/index.m3u8?cookieCheck=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedirectLocation(c.path, c.query, c.slash), c.location) << c.path;
}

}  // namespace
}  // namespace velm::servers::pages
