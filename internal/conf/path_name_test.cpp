#include "internal/conf/path_name.hpp"

#include <gtest/gtest.h>

#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

TEST(PathName, Validity) {
  const std::pair<const char*, const char*> cases[] = {
      {"cam1", ""},
      {"live/program", ""},
      {"A-Z_0.9", ""},
      {"cam//x", ""},  // empty segments are allowed
      {"cam/.hidden", ""},
      {"a...b", ""},
      {"cam/...", ""},  // three dots are no dot segment
      {"", "cannot be empty"},
      {"/", "can't begin with a slash"},
      {"/cam", "can't begin with a slash"},
      {"cam/", "can't end with a slash"},
      {"cam 1", "can contain only alphanumeric characters, underscore, dot, minus, slash"},
      {"~^cam$", "can contain only alphanumeric characters, underscore, dot, minus, slash"},
      {"cam\xc3\xa9", "can contain only alphanumeric characters, underscore, dot, minus, slash"},
      {"cam\\x", "can contain only alphanumeric characters, underscore, dot, minus, slash"},
      {"cam/../x", "can't contain dot path segments"},
      {"cam/.", "can't contain dot path segments"},
      {"./cam", "can't contain dot path segments"},
      {"..", "can't contain dot path segments"},
      {".", "can't contain dot path segments"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ErrorOf(IsValidPathName(name)), want) << name;
  // The byte rule comes before the segment rule, and the slash rules first.
  EXPECT_EQ(ErrorOf(IsValidPathName("/..")), "can't begin with a slash");
  EXPECT_EQ(ErrorOf(IsValidPathName(std::string_view("a\0b", 3))),
            "can contain only alphanumeric characters, underscore, dot, minus, slash");
}

// Resolved records as validation leaves them: the name in `Name`, and the
// compiled expression for "~" names and the catch-all names.
PathMap Resolved(std::initializer_list<const char*> names) {
  PathMap paths;
  for (const std::string name : names) {
    Path p = Path::WithDefaults();
    p.Name = name;
    if (name.starts_with("~")) p.Regexp = *PathRegexp::Compile(name.substr(1));
    if (name == "all" || name == "all_others") p.Regexp = *PathRegexp::Compile("^.*$");
    paths.emplace(name, std::move(p));
  }
  return paths;
}

TEST(PathName, FindPathConf) {
  struct Case {
    std::initializer_list<const char*> entries;
    std::string name;
    const char* want_entry;  // nullptr: an error
    std::vector<std::string> want_matches;
    const char* want_error;
  };
  const Case cases[] = {
      // Exact entries first, without matches.
      {{"cam1", "all"}, "cam1", "cam1", {}, ""},
      {{"~^x$"}, "~^x$", "~^x$", {}, ""},  // any key, also one beginning with "~"
      // Expressions, with the whole match and the groups.
      {{"~^cam(\\d+)$", "all_others"}, "cam12", "~^cam(\\d+)$", {"cam12", "12"}, ""},
      {{"~^cam(\\d+)$", "all_others"}, "studio", "all_others", {"studio"}, ""},
      {{"~^(a)|(b)$"}, "b", "~^(a)|(b)$", {"b", "", "b"}, ""},  // a group that took no part
      {{"~^(?P<kind>cam|mic)/(\\w+)$"}, "mic/desk", "~^(?P<kind>cam|mic)/(\\w+)$", {"mic/desk", "mic", "desk"}, ""},
      // Byte order of the keys decides, not the length of the expression.
      {{"~^ab", "~^a"}, "abc", "~^a", {"a"}, ""},
      // The catch-all names come last whatever their byte order.
      {{"all", "~^cam"}, "cam1", "~^cam", {"cam"}, ""},
      {{"all_others", "~q"}, "q", "~q", {"q"}, ""},
      {{"all"}, "a/b", "all", {"a/b"}, ""},
      // Expressions are searched anywhere in the name.
      {{"~cam"}, "mycam2", "~cam", {"cam"}, ""},
      {{"~^cam$"}, "mycam", nullptr, {}, "path 'mycam' is not configured"},
      // Names without an exact entry must be valid, even with a catch-all.
      {{"all"}, "a b", nullptr, {},
       "invalid path name: can contain only alphanumeric characters, underscore, dot, minus, slash (a b)"},
      {{"all"}, "", nullptr, {}, "invalid path name: cannot be empty ()"},
      {{"all"}, "x/../y", nullptr, {}, "invalid path name: can't contain dot path segments (x/../y)"},
      {{"cam1"}, "cam2", nullptr, {}, "path 'cam2' is not configured"},
      {{}, "cam1", nullptr, {}, "path 'cam1' is not configured"},
  };
  for (const Case& c : cases) {
    const PathMap paths = Resolved(c.entries);
    auto found = FindPathConf(paths, c.name);
    if (c.want_entry == nullptr) {
      EXPECT_EQ(ErrorOf(found), c.want_error) << c.name;
      // Only a name that breaks the rules is the request's fault.
      EXPECT_EQ(!found && found.error().Is(ErrInvalidPathName), std::string_view(c.want_error).starts_with("invalid"))
          << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
    EXPECT_EQ(found->PathConf, &paths.at(c.want_entry)) << c.name << " found " << found->PathConf->Name;
    EXPECT_EQ(found->Matches, c.want_matches) << c.name;
  }
}

TEST(PathName, EdgeSource) {
  struct Case {
    const char* address;
    int64_t port;
    Duration latency;
    Duration buffer;
    bool session;
    const char* path;
    const char* password;
    std::string want;
  };
  using std::chrono::milliseconds;
  const std::string host(ServiceHost());
  const Case cases[] = {
      {"2001:db8::1", 8890, milliseconds(200), {}, false, "cam1", "pw",
       "srt://[2001:db8::1]:8890?latency=200&streamid=read%3Acam1%3Acentral%3Apw"},
      // The buffer raises the latency; whole milliseconds, the rest dropped.
      {"edge.example", 9890, milliseconds(200), milliseconds(1500), false, "cam1", "pw",
       "srt://edge.example:9890?latency=1500&streamid=read%3Acam1%3Acentral%3Apw"},
      {"edge.example", 9890, std::chrono::nanoseconds(1'999'999), {}, false, "cam1", "pw",
       "srt://edge.example:9890?latency=1&streamid=read%3Acam1%3Acentral%3Apw"},
      // Form encoding of the stream id.
      {"10.0.0.1", 9890, milliseconds(400), {}, false, "live/program", "a b+&=~._-",
       "srt://10.0.0.1:9890?latency=400&streamid=read%3Alive%2Fprogram%3Acentral%3Aa+b%2B%26%3D~._-"},
      {"10.0.0.1", 9890, milliseconds(400), {}, false, "cam1", "<redacted>",
       "srt://10.0.0.1:9890?latency=400&streamid=read%3Acam1%3Acentral%3A%3Credacted%3E"},
      // The organisation prefix only with a hosted session at the service host.
      {host.c_str(), 9890, milliseconds(400), {}, true, "cam1", "tok",
       "srt://" + host + ":9890?latency=400&streamid=read%3Aorg%2Forg-a%2Fcam1%3Acentral%3Atok"},
      {host.c_str(), 9890, milliseconds(400), {}, false, "cam1", "tok",
       "srt://" + host + ":9890?latency=400&streamid=read%3Acam1%3Acentral%3Atok"},
      {"edge.example", 9890, milliseconds(400), {}, true, "cam1", "tok",
       "srt://edge.example:9890?latency=400&streamid=read%3Acam1%3Acentral%3Atok"},
  };
  for (const Case& c : cases) {
    Conf conf = Conf::WithDefaults();
    conf.EdgeAddress = c.address;
    conf.EdgeSRTPort = c.port;
    conf.EdgeLatency = c.latency;
    if (c.session) {
      conf.VELM.emplace();
      conf.VELM->Org = "org-a";
    }
    EXPECT_EQ(EdgeSource(conf, c.path, c.password, c.buffer), c.want);
  }
}

}  // namespace
}  // namespace velm::conf
