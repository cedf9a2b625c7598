/*
 * Drives SendNoWait over local stream socket pairs through a gathered send, a full socket and a
 * closed peer.
 */
#include "platform/socket_send.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velm::platform {
namespace {

common::ByteView View(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(SendNoWait, GathersInOrderAndNeverWaits) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string a = "ab", b, c = "cde";
  std::vector<common::ByteView> bufs = {View(a), View(b), View(c)};
  // The empty buffer in the middle is skipped: 2 + 0 + 3 bytes.
  EXPECT_EQ(SendNoWait(fds[0], bufs), 5U);
  char got[8] = {};
  ASSERT_EQ(read(fds[1], got, sizeof(got)), 5);
  EXPECT_EQ(std::string(got, 5), "abcde");
  // A socket that takes nothing more answers 0 at once.
  const std::string big(1 << 16, 'x');
  size_t total = 0;
  // Nobody reads fds[1], so the socket fills up; a send may take just part of the 65536 bytes, and
  // only 0 ends the loop.
  while (true) {
    const size_t n = SendNoWait(fds[0], std::vector<common::ByteView>{View(big)});
    if (n == 0) break;
    total += n;
  }
  EXPECT_GT(total, 0U);
  EXPECT_EQ(SendNoWait(fds[0], std::vector<common::ByteView>{}), 0U);
  close(fds[1]);
  close(fds[0]);
  // A closed peer: 0, and no signal.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  // Without MSG_NOSIGNAL this send would raise SIGPIPE, whose default action ends the test
  // program.
  EXPECT_EQ(SendNoWait(fds[0], std::vector<common::ByteView>{View(a)}), 0U);
  close(fds[0]);
}

}  // namespace
}  // namespace velm::platform
