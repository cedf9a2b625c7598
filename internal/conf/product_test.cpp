#include "internal/conf/product.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::ErrorOf;

TEST(Product, NDIMachineName) {
  Conf c = Conf::WithDefaults();
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"", "cam/1", "VELM-LIVE-CAM-1"},         {"VELM Live", "cam/1", "VELM-LIVE-CAM-1"},
      {"  studio a ", "cam1", "STUDIO-A-CAM1"}, {"--(studio)--", "__cam__", "STUDIO-----CAM"},  // "-" runs are kept
      {"\xC3\xA9t\xC3\xA9", "x", "T--X"},  // "été": the accented letters are no A-Z
      {"s", std::string(70, 'c'), nullptr},     {"s", std::string(61, 'c') + "/x", nullptr},
  };
  for (const auto& [prefix, path, want] : cases) {
    c.NDINamePrefix = prefix;
    const std::string got = NDIMachineName(c, path);
    if (want != nullptr) {
      EXPECT_EQ(got, want) << prefix << " " << path;
    } else {
      EXPECT_LE(got.size(), 63u) << path;
      EXPECT_NE(got.back(), '-') << path;
    }
  }
}

TEST(Product, ValidHubClusterName) {
  const std::pair<const char*, const char*> cases[] = {
      {"org-acme-2_main", ""},
      {"org-acme_", "invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'"},
      {"org-acme_two words", "invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'"},
      {"org-Acme_main", ""},  // no organisation: the whole text is a valid cluster name
      {"org--x_main", ""},
      {"main", ""},
      {"", "invalid 'clusterName': use 1 to 40 letters, digits, '-' and '_'"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ErrorOf(ValidHubClusterName(name)), want) << name;
}

TEST(Product, ClusterKeys) {
  const std::string key = NewClusterKey();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_NE(key, NewClusterKey());
  auto bytes = DecodeClusterKey(" \n" + key + "\t");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(common::Base64Encode(*bytes), key);

  const std::string bad = "invalid 'clusterKey': join the cluster again with a join code";
  EXPECT_EQ(ErrorOf(DecodeClusterKey("")), bad);
  EXPECT_EQ(ErrorOf(DecodeClusterKey(common::Base64Encode(common::Bytes(31, 1)))), bad);
  EXPECT_EQ(ErrorOf(DecodeClusterKey(key.substr(0, 43))), bad);
}

TEST(Product, SmallQuestions) {
  Conf c = Conf::WithDefaults();
  c.GoLiveSource = "program";
  EXPECT_EQ(CaptionsSourcePath(c), "program");
  c.CaptionsSource = "mic";
  EXPECT_EQ(CaptionsSourcePath(c), "mic");
  EXPECT_FALSE(ClusterOn(c));
  c.Cluster = "balance";
  EXPECT_TRUE(ClusterOn(c));
}

}  // namespace
}  // namespace velm::conf
