/*
 * Checks the receive buffer on a real UDP socket, with one size granted and one refused, and the
 * parsing and formatting of IP addresses.
 */
#include "platform/socket_options.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/test_util.hpp"
#include "platform/ip_address.hpp"

namespace velm::platform {
namespace {

TEST(SocketOptions, ReceiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SetReceiveBuffer(fd, 64 * 1024));
  // Far above what the system grants: refused with both sizes.
  const auto err = common::testing::ErrorOf(SetReceiveBuffer(fd, 1 << 30));
  // Only the start is compared, as the size read back depends on the system's limit.
  EXPECT_TRUE(err.starts_with("unable to set UDP read buffer size to 1073741824, got ")) << err;
  ::close(fd);
  // The capital B is the system's own text, unlike the lower-case text in spawn errors.
  EXPECT_EQ(common::testing::ErrorOf(SetReceiveBuffer(-1, 1024)), "setsockopt: Bad file descriptor");
}

TEST(IPAddress, Parse) {
  EXPECT_EQ(ParseIPAddress("192.168.1.2"), (common::Bytes{192, 168, 1, 2}));
  EXPECT_EQ(ParseIPAddress("::1").size(), 16u);
  // Three parts are refused, though the classic inet_aton would accept them.
  EXPECT_TRUE(ParseIPAddress("1.2.3").empty());
  EXPECT_TRUE(ParseIPAddress("host").empty());
  EXPECT_EQ(FormatIPAddress(common::Bytes{10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(FormatIPAddress(ParseIPAddress("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
  EXPECT_EQ(FormatIPAddress(common::Bytes{1, 2}), "");
}

}  // namespace
}  // namespace velm::platform
