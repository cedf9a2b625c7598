#include "platform/udp_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "platform/udp_socket.hpp"

namespace velm::platform {
namespace {

// Waits until the socket has something to read.
void AwaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
}

// A burst sent with segmentation comes out of ReceiveBatch as the same
// datagrams, whether the receiving socket joins them or not: joined, one
// datagram tells the size of each of the run's datagrams.
TEST(UDPBatch, CoalescedBurstSplitsIntoItsDatagrams) {
  for (const bool coalesce : {false, true}) {
    SCOPED_TRACE(coalesce ? "coalescing" : "plain");
    auto a = OpenUDPSocket(*UDPAddress::FromText("127.0.0.1", 0));
    auto b = OpenUDPSocket(*UDPAddress::FromText("127.0.0.1", 0));
    ASSERT_TRUE(a && b);
    const bool joined = coalesce && EnableReceiveCoalescing(b->FD);
    const SocketAddress to = SocketAddress::Parse("127.0.0.1:" + std::to_string(b->Local.Port));
    // Five datagrams of 100 bytes and one of 40, each byte its offset.
    std::vector<uint8_t> burst(540);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(SendSegments(a->FD, to, burst, 100));

    const size_t slot = joined ? kMaxCoalesced : 2048;
    std::vector<uint8_t> buffer(8 * slot);
    std::vector<ReceivedDatagram> got(8);
    std::vector<size_t> sizes;
    std::vector<uint8_t> bytes;
    bool saw_run = false;
    while (bytes.size() < burst.size()) {
      AwaitReadable(b->FD);
      auto n = ReceiveBatch(b->FD, buffer, slot, got);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; ++i) {
        const ReceivedDatagram& d = got[i];
        ASSERT_FALSE(d.Truncated);
        if (!joined) EXPECT_EQ(d.Segment, 0u);
        saw_run = saw_run || d.Segment != 0;
        const size_t step = d.Segment != 0 ? d.Segment : d.Size;
        for (size_t off = 0; off < d.Size; off += step) sizes.push_back(std::min(step, d.Size - off));
        bytes.insert(bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(d.Offset),
                     buffer.begin() + static_cast<std::ptrdiff_t>(d.Offset + d.Size));
      }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 100, 100, 100, 40}));
    EXPECT_EQ(bytes, burst);
    // Loopback keeps a segmented send whole for a socket that joins.
    if (joined && UDPSegmentSupported()) EXPECT_TRUE(saw_run);
    CloseSocket(a->FD);
    CloseSocket(b->FD);
  }
}

}  // namespace
}  // namespace velm::platform
