/*
 * Pins each label, and casts 3, the first value past the enumerators, to reach the fallback.
 */
#include "rtsplib/protocol.hpp"

#include <gtest/gtest.h>

namespace rivelka {
namespace {

TEST(Protocol, Labels) {
  EXPECT_EQ(String(ProtocolUDP), "UDP");
  EXPECT_EQ(String(ProtocolUDPMulticast), "UDP-multicast");
  EXPECT_EQ(String(ProtocolTCP), "TCP");
  EXPECT_EQ(String(static_cast<Protocol>(3)), "unknown");
}

}  // namespace
}  // namespace rivelka
