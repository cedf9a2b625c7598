/*
 * Checks the request helpers of the HLS front through tables of inputs and expected results,
 * without a server or a network. They sort a path into a request kind, add and remove the
 * cookie-check parameter, recognise the CDN's header and choose the session secret. The tests
 * share no state, so their order does not matter.
 */
#include "internal/servers/hls/front.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::servers::hls {
namespace {

TEST(Front, ClassifyRequest) {
  using K = RequestKind;
  struct Case {
    const char* path;
    const char* query;
    K kind;
    const char* dir;
    const char* file;
    const char* location;
  };
  // Dot segments are resolved before the path is split, so "/cam1/./x/../index.m3u8" gives the
  // folder "cam1", and a file at the root gets the folder ".". A ".mp" ending is completed to
  // ".mp4". Leading slashes and backslashes shrink to one slash, which keeps a redirect on the
  // same host.
  const std::vector<Case> cases = {
      {"/", "", K::None, "", "", ""},
      {"/favicon.ico", "", K::None, "", "", ""},
      {"/cam1/hls.min.js.map", "", K::None, "", "", ""},
      {"/cam1", "", K::Redirect, "", "", "/cam1/"},
      {"/cam1", "a=1", K::Redirect, "", "", "/cam1/?a=1"},
      {"//cam1", "", K::Redirect, "", "", "/cam1/"},
      {"/\\\\evil.com", "", K::Redirect, "", "", "/evil.com/"},
      {"/cam1/", "", K::Folder, "cam1", "", ""},
      {"/live/cam/", "", K::Folder, "live/cam", "", ""},
      {"/cam1/hls.min.js", "", K::Script, "", "", ""},
      {"/a/b/hls.min.js", "", K::Script, "", "", ""},
      {"/hls.min.js", "", K::Redirect, "", "", "/hls.min.js/"},
      {"/cam1/index.m3u8", "", K::MainPlaylist, "cam1", "index.m3u8", ""},
      {"/live/cam/video1_stream.m3u8", "", K::StreamPlaylist, "live/cam", "video1_stream.m3u8", ""},
      {"/index.m3u8", "", K::MainPlaylist, ".", "index.m3u8", ""},
      {"/cam1/./x/../index.m3u8", "", K::MainPlaylist, "cam1", "index.m3u8", ""},
      {"/cam1/seg1.ts", "", K::Media, "cam1", "seg1.ts", ""},
      {"/cam1/seg1.mp4", "", K::Media, "cam1", "seg1.mp4", ""},
      {"/cam1/part2.mp", "", K::Media, "cam1", "part2.mp4", ""},
  };
  for (const auto& c : cases) {
    auto r = ClassifyRequest(c.path, c.query);
    EXPECT_EQ(r.Kind, c.kind) << c.path;
    EXPECT_EQ(r.Dir, c.dir) << c.path;
    EXPECT_EQ(r.File, c.file) << c.path;
    EXPECT_EQ(r.Location, c.location) << c.path;
  }
}

TEST(Front, CookieCheckQueries) {
  // The query is parsed and encoded again: keys come out sorted, and an old cookieCheck value is
  // replaced instead of repeated.
  EXPECT_EQ(*WithCookieCheck("a=b"), "a=b&cookieCheck=1");
  EXPECT_EQ(*WithCookieCheck("cookieCheck=2&z=1&a=2"), "a=2&cookieCheck=1&z=1");
  EXPECT_EQ(*WithCookieCheck(""), "cookieCheck=1");
  EXPECT_EQ(*WithoutCookieCheck("cookieCheck=1"), "");
  EXPECT_EQ(*WithoutCookieCheck("b=2&cookieCheck=1&a=1"), "a=1&b=2");
  // "%zz" is not a valid escape, so there is no result and a caller needs a fallback.
  EXPECT_FALSE(WithCookieCheck("a=%zz"));
}

TEST(Front, CDNBearer) {
  struct Case {
    const char* header;
    const char* secret;
    bool cdn;
  };
  // The header has to match to the letter, including case and trailing blanks. An empty secret
  // matches neither "Bearer " nor an empty header.
  const std::vector<Case> cases = {
      {"Bearer s3cret", "s3cret", true},   {"Bearer s3creT", "s3cret", false}, {"Bearer s3cret ", "s3cret", false},
      {"Bearer s3cre", "s3cret", false},   {"bearer s3cret", "s3cret", false}, {"", "s3cret", false},
      {"Bearer ", "", false},              {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCDNRequest(c.header, c.secret), c.cdn) << c.header;
}

TEST(Front, SessionSecret) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  EXPECT_EQ(SessionSecret(id, std::nullopt)->String(), id);
  EXPECT_EQ(SessionSecret(std::nullopt, other)->String(), other);
  // With two valid secrets the first argument, the cookie's, wins.
  EXPECT_EQ(SessionSecret(id, other)->String(), id);
  EXPECT_FALSE(SessionSecret(std::string("nope"), other));  // a bad cookie is not replaced
  EXPECT_FALSE(SessionSecret(std::nullopt, std::string("nope")));
  EXPECT_FALSE(SessionSecret(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace velm::servers::hls
