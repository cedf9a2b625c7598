/*
 * Checks how a path entry is laid over the defaults, how sources are classified, how one entry
 * patches another, and how compiled expressions match. The entries are written as JSON, because
 * the difference between an absent key and one holding a zero value is what the merge depends on.
 */
#include "internal/conf/path.hpp"

#include <gtest/gtest.h>

#include "internal/conf/conf_codec.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::Entry;

TEST(Path, NewPathOverTheDefaults) {
  Path defaults = Path::WithDefaults();
  defaults.Record = true;
  defaults.RecordPath = "/rec/%path/%Y";

  // An entry without keys stands for the defaults.
  EXPECT_EQ(NewPath(defaults, OptionalPath{}), defaults);

  // A key given as false, empty or 0 still wins; the others are inherited.
  const Path p = NewPath(defaults, Entry(R"({"record":false,"recordPath":"","maxReaders":0,"readUser":"u"})"));
  // The default was set to true above, so false here can only come from the entry.
  EXPECT_FALSE(p.Record);
  EXPECT_EQ(p.RecordPath, "");
  EXPECT_EQ(p.ReadUser, std::optional<Credential>("u"));
  EXPECT_EQ(p.Source, "publisher");
  // These keys are absent from the entry, so the values come from the defaults.
  EXPECT_EQ(p.RTSPUDPSourcePortRange, (std::vector<uint64_t>{32768, 60999}));
  EXPECT_EQ(p.RPICameraAWBGains, (std::vector<double>{0, 0}));
  EXPECT_FALSE(p.PublishUser);

  // Lists are replaced whole, never merged.
  defaults.Forward = {ForwardDest{"rtmp://a/b", "", "quic", ""}, ForwardDest{"srt://c:1", "", "quic", ""}};
  // Two inherited destinations meet a list of one; a merge would leave two or three.
  const Path q = NewPath(defaults, Entry(R"({"forward":[{"dest":"rtsp://x/y"}]})"));
  ASSERT_EQ(q.Forward.size(), 1u);
  EXPECT_EQ(q.Forward[0].Dest, "rtsp://x/y");
}

TEST(Path, Sources) {
  struct Case {
    const char* source;
    bool on_demand;
    const char* run_on_demand;
    bool static_source, on_demand_static, on_demand_publisher;
  };
  const Case cases[] = {
      {"publisher", false, "", false, false, false},
      {"publisher", true, "ffmpeg -i x", false, false, true},
      {"redirect", true, "", false, false, false},
      {"rpiCamera", false, "", true, false, false},
      {"rtsp://cam/1", true, "", true, true, false},
      {"srt://cam:9000", false, "cmd", true, false, true},  // runOnDemand is not tied to the source here
  };
  for (const Case& c : cases) {
    Path p = Path::WithDefaults();
    p.Source = c.source;
    p.SourceOnDemand = c.on_demand;
    p.RunOnDemand = c.run_on_demand;
    // The three answers are checked separately because they can combine: the last row has a static
    // source that is not on demand, yet still counts as an on-demand publisher through its command
    // alone.
    EXPECT_EQ(p.HasStaticSource(), c.static_source) << c.source;
    EXPECT_EQ(p.HasOnDemandStaticSource(), c.on_demand_static) << c.source;
    EXPECT_EQ(p.HasOnDemandPublisher(), c.on_demand_publisher) << c.source;
  }
}

TEST(Path, EntryPatchesKeepOtherKeys) {
  OptionalPath entry = Entry(R"({"source":"rtsp://a/b","record":false})");
  // The patch overwrites "record", leaves "source" alone and adds "recordFormat". The comparison
  // is on the marshalled text, so it also pins the order of the keys.
  CopyPathFields(entry.Values, Entry(R"({"record":true,"recordFormat":"mpegts"})").Values);
  EXPECT_EQ(jsonwrapper::Marshal(entry), R"({"source":"rtsp://a/b","record":true,"recordFormat":"mpegts"})");
}

TEST(Path, Regexps) {
  EXPECT_FALSE(PathRegexp());
  EXPECT_EQ(PathRegexp().String(), "");
  EXPECT_FALSE(PathRegexp().Match("x"));

  auto re = PathRegexp::Compile("^cam(\\d+)?$");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->String(), "^cam(\\d+)?$");
  // The optional group matched nothing, yet it keeps its place as an empty text, so group numbers
  // do not shift.
  EXPECT_EQ(re->Match("cam"), (std::vector<std::string>{"cam", ""}));
  EXPECT_EQ(re->Match("cam42"), (std::vector<std::string>{"cam42", "42"}));
  EXPECT_FALSE(re->Match("cam4x"));

  EXPECT_FALSE(PathRegexp::Compile("cam("));
  EXPECT_FALSE(PathRegexp::Compile("(a)\\1"));  // no back-references
}

}  // namespace
}  // namespace velm::conf
