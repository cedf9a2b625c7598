#include "internal/conf/ip_network.hpp"

#include <gtest/gtest.h>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::DecodeError;
using testing::ErrorOf;

TEST(IPNetwork, Read) {
  struct Case {
    const char* text;
    const char* written;  // empty: refused
    size_t bytes;
  };
  const Case cases[] = {
      {"192.168.0.0/16", "192.168.0.0/16", 4},
      {"192.168.1.7/24", "192.168.1.0/24", 4},  // host bits cleared
      {"10.1.2.3/8", "10.0.0.0/8", 4},
      {"127.0.0.1", "127.0.0.1/32", 4},
      {"0.0.0.0/0", "0.0.0.0/0", 4},
      {"fd00::/8", "fd00::/8", 16},
      {"::1", "::1/128", 16},
      {"::ffff:10.0.0.1", "10.0.0.1/32", 4},  // the IPv6 form of an IPv4 address
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", 4},
      {"192.168.0.0/33", "", 0},
      {"192.168.0.0/", "", 0},
      {"192.168.0.0/-1", "", 0},
      {"192.168.1", "", 0},
      {"01.2.3.4", "", 0},
      {"fe80::1%eth0", "", 0},
      {"", "", 0},
      {"host.example", "", 0},
  };
  for (const auto& c : cases) {
    auto n = IPNetwork::Parse(c.text);
    if (c.written[0] == '\0') {
      EXPECT_EQ(ErrorOf(n), std::string("unable to parse IP/CIDR '") + c.text + "'") << c.text;
      continue;
    }
    ASSERT_TRUE(n) << c.text << ": " << n.error().Message();
    EXPECT_EQ(n->String(), c.written) << c.text;
    EXPECT_EQ(n->IP.size(), c.bytes) << c.text;
    EXPECT_EQ(n->Mask.size(), c.bytes) << c.text;
  }
}

TEST(IPNetwork, Contains) {
  const IPNetwork v4 = MustParseCIDR("10.0.0.0/8");
  const IPNetwork v6 = MustParseCIDR("fd00::/8");
  EXPECT_TRUE(v4.Contains(ParseIP("10.200.0.1")));
  EXPECT_TRUE(v4.Contains(ParseIP("::ffff:10.1.1.1")));
  EXPECT_FALSE(v4.Contains(ParseIP("11.0.0.1")));
  EXPECT_FALSE(v4.Contains(ParseIP("::1")));
  EXPECT_TRUE(v6.Contains(ParseIP("fd12::5")));
  EXPECT_FALSE(v6.Contains(ParseIP("10.200.0.1")));

  IPNetworks list;
  EXPECT_FALSE(list.Contains(ParseIP("127.0.0.1")));  // an empty list contains nothing
  list = {v4, v6};
  EXPECT_TRUE(list.Contains(ParseIP("fd00::1")));
  EXPECT_EQ(list.ToTrustedProxies(), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
}

TEST(IPNetworks, JSONAndEnvironment) {
  IPNetworks list;
  ASSERT_EQ(DecodeError(R"(["127.0.0.1", "10.1.0.0/16"])", list), "");
  EXPECT_EQ(jsonwrapper::Marshal(list), R"(["127.0.0.1/32","10.1.0.0/16"])");
  EXPECT_EQ(DecodeError(R"(["127.0.0.1", "nope"])", list), "unable to parse IP/CIDR 'nope'");
  EXPECT_EQ(DecodeError("null", list), "cannot set slice to nil");
  EXPECT_EQ(DecodeError(R"("127.0.0.1")", list),
            "json: cannot unmarshal string into value of type []IPNetwork");

  ASSERT_TRUE(list.UnmarshalEnv("RTSP_APITRUSTEDPROXIES", "192.168.0.0/16,::1"));
  EXPECT_EQ(list.ToTrustedProxies(), (std::vector<std::string>{"192.168.0.0/16", "::1/128"}));
  ASSERT_TRUE(list.UnmarshalEnv("RTSP_APITRUSTEDPROXIES", ""));
  EXPECT_TRUE(list.empty());
  // No blanks are trimmed.
  EXPECT_EQ(ErrorOf(list.UnmarshalEnv("RTSP_APITRUSTEDPROXIES", "10.0.0.1, 10.0.0.2")),
            "unable to parse IP/CIDR ' 10.0.0.2'");
}

}  // namespace
}  // namespace velm::conf
