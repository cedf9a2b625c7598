#include "rtsplib/readbuffer/readbuffer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/format.hpp"
#include "common/test_util.hpp"

namespace rivelka::readbuffer {
namespace {

using common::testing::ErrorOf;

// A plain UDP socket, closed at the end of the scope.
struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ~Socket() { close(fd); }
  [[nodiscard]] int native_handle() const { return fd; }  // NOLINT: the Asio name
};

int RmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = 0;
  f >> v;
  return v;
}

TEST(ReadBuffer, GrantedSizeSucceeds) {
  Socket s;
  ASSERT_GE(s.fd, 0);
  EXPECT_EQ(ErrorOf(SetReadBuffer(s, 65536)), "");
  int got = 0;
  socklen_t len = sizeof(got);
  ASSERT_EQ(getsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_GE(got, 65536);
}

TEST(ReadBuffer, TrimmedSizeFails) {
  const int max = RmemMax();
  if (max <= 0 || max > (1 << 28)) GTEST_SKIP() << "net.core.rmem_max unreadable or too large: " << max;
  Socket s;
  // Linux grants at most twice rmem_max (its read-back includes bookkeeping).
  const int want = max * 4;
  EXPECT_EQ(ErrorOf(SetReadBuffer(s, want)),
            common::Sprintf("unable to set UDP read buffer size to %d, got %d, check that the operating system "
                            "allows that",
                            want, max * 2));
}

TEST(ReadBuffer, SocketErrors) {
  EXPECT_EQ(ErrorOf(SetReadBufferRaw(-1, 65536)), "setsockopt: Bad file descriptor");
}

}  // namespace
}  // namespace rivelka::readbuffer
