#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace velm::platform {
namespace {

UDPAddress Loopback(uint16_t port = 0) { return *UDPAddress::FromText("127.0.0.1", port); }

// Waits until the socket has something to read.
void AwaitReadable(const UDPSocket& s) {
  pollfd p{s.FD, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
}

TEST(UDPSocket, BatchesBothWays) {
  auto a = OpenUDPSocket(Loopback());
  auto b = OpenUDPSocket(Loopback());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Local.Port, 0);
  EXPECT_TRUE(a->IPv4);
  // 100 datagrams: two system calls, each sent from the address asked for.
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("datagram " + std::to_string(i));
  std::vector<SendItem> items;
  for (const auto& t : texts) items.push_back({common::AsBytes(t), b->Local, Loopback()});
  ASSERT_EQ(SendMany(*a, items), items.size());
  std::vector<std::string> got;
  std::vector<uint8_t> storage(64 * 16);
  while (got.size() < texts.size()) {
    AwaitReadable(*b);
    std::vector<ReceiveSlot> slots(64);
    for (size_t i = 0; i < slots.size(); ++i) slots[i].Buffer = {storage.data() + 16 * i, 16};
    auto n = ReceiveMany(*b, slots);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) {
      EXPECT_EQ(slots[i].From, a->Local);
      EXPECT_EQ(slots[i].To, b->Local);
      got.push_back(std::string(reinterpret_cast<const char*>(slots[i].Buffer.data()), slots[i].Size));
      // "datagram 10" and later fit 16 bytes; nothing is longer.
      EXPECT_FALSE(slots[i].Truncated);
    }
  }
  EXPECT_EQ(got, texts);
  // Nothing more waits.
  std::vector<ReceiveSlot> slots(1);
  slots[0].Buffer = {storage.data(), 4};
  EXPECT_EQ(ReceiveMany(*b, slots).value_or(99), 0u);
  // A datagram longer than its slot says so.
  SendItem long_one{common::AsBytes("longer than four"), b->Local, std::nullopt};
  ASSERT_EQ(SendMany(*a, {&long_one, 1}), 1u);
  AwaitReadable(*b);
  ASSERT_EQ(ReceiveMany(*b, slots).value_or(0), 1u);
  EXPECT_TRUE(slots[0].Truncated);
  EXPECT_EQ(slots[0].Size, 4u);
  CloseSocket(a->FD);
  CloseSocket(b->FD);
}

// A socket bound to every address reports which one each datagram came to.
TEST(UDPSocket, WildcardReportsTheLocalAddress) {
  auto any = OpenUDPSocket(*UDPAddress::FromText("0.0.0.0", 0));
  auto peer = OpenUDPSocket(Loopback());
  ASSERT_TRUE(any && peer);
  for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
    SendItem item{common::AsBytes("x"), *UDPAddress::FromText(ip, any->Local.Port), std::nullopt};
    ASSERT_EQ(SendMany(*peer, {&item, 1}), 1u);
    AwaitReadable(*any);
    uint8_t buf[8];
    ReceiveSlot slot;
    slot.Buffer = buf;
    ASSERT_EQ(ReceiveMany(*any, {&slot, 1}).value_or(0), 1u);
    EXPECT_EQ(slot.To, *UDPAddress::FromText(ip, any->Local.Port));
    // The answer leaves from the address the datagram came to.
    SendItem back{common::AsBytes("y"), slot.From, slot.To};
    ASSERT_EQ(SendMany(*any, {&back, 1}), 1u);
    AwaitReadable(*peer);
    ReceiveSlot answer;
    answer.Buffer = buf;
    ASSERT_EQ(ReceiveMany(*peer, {&answer, 1}).value_or(0), 1u);
    EXPECT_EQ(answer.From, *UDPAddress::FromText(ip, any->Local.Port));
  }
  CloseSocket(any->FD);
  CloseSocket(peer->FD);
}

TEST(UDPSocket, Errors) {
  auto a = OpenUDPSocket(Loopback());
  ASSERT_TRUE(a);
  auto again = OpenUDPSocket(a->Local);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "listen udp 127.0.0.1:" + std::to_string(a->Local.Port) + ": address already in use");
  // An IPv6 destination is refused by an IPv4 socket, and the rest still goes.
  auto b = OpenUDPSocket(Loopback());
  ASSERT_TRUE(b);
  SendItem items[] = {{common::AsBytes("v6"), *UDPAddress::FromText("::1", 9), std::nullopt},
                      {common::AsBytes("v4"), b->Local, std::nullopt}};
  EXPECT_EQ(SendMany(*a, items), 2u);
  AwaitReadable(*b);
  uint8_t buf[8];
  ReceiveSlot slot;
  slot.Buffer = buf;
  ASSERT_EQ(ReceiveMany(*b, {&slot, 1}).value_or(0), 1u);
  EXPECT_EQ(slot.Size, 2u);
  CloseSocket(a->FD);
  CloseSocket(b->FD);
}

// Runs of one size to one peer leave as segmented sends and arrive as the
// datagrams they were: every size, order and peer kept, shorter ones
// ending a run, longer ones and other peers starting a new one.
TEST(UDPSocket, SegmentedSendKeepsEveryDatagram) {
  auto a = OpenUDPSocket(Loopback());
  auto b = OpenUDPSocket(Loopback());
  auto c = OpenUDPSocket(Loopback());
  ASSERT_TRUE(a && b && c);
  struct Want {
    const UDPSocket* to;
    size_t size;
  };
  std::vector<Want> wants = {{&*b, 50}, {&*b, 30}};
  for (int i = 0; i < 13; ++i) wants.push_back({&*b, 1200});
  wants.push_back({&*b, 800});
  wants.push_back({&*b, 1300});
  wants.push_back({&*c, 1300});
  wants.push_back({&*c, 1300});
  wants.push_back({&*b, MaxSegmentSize + 100});  // never joined
  wants.push_back({&*b, MaxSegmentSize + 100});
  for (size_t i = 0; i < 2 * MaxSegments + 3; ++i) wants.push_back({&*c, 100});  // longer than a run
  std::vector<common::Bytes> data;
  std::vector<SendItem> items;
  for (size_t i = 0; i < wants.size(); ++i) data.emplace_back(wants[i].size, static_cast<uint8_t>(i));
  for (size_t i = 0; i < wants.size(); ++i) items.push_back({data[i], wants[i].to->Local, Loopback()});
  ASSERT_EQ(SendSegmented(*a, items), items.size());
  for (const UDPSocket* s : {&*b, &*c}) {
    std::vector<common::Bytes> want;
    for (size_t i = 0; i < wants.size(); ++i) {
      if (wants[i].to == s) want.push_back(data[i]);
    }
    std::vector<common::Bytes> got;
    std::vector<uint8_t> storage(64 * 2048);
    while (got.size() < want.size()) {
      AwaitReadable(*s);
      std::vector<ReceiveSlot> slots(64);
      for (size_t i = 0; i < slots.size(); ++i) slots[i].Buffer = {storage.data() + 2048 * i, 2048};
      auto n = ReceiveMany(*s, slots);
      ASSERT_TRUE(n);
      for (size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(slots[i].From, a->Local);
        got.emplace_back(slots[i].Buffer.begin(), slots[i].Buffer.begin() + static_cast<ptrdiff_t>(slots[i].Size));
      }
    }
    EXPECT_EQ(got, want);
  }
  for (const UDPSocket* s : {&*a, &*b, &*c}) CloseSocket(s->FD);
}

TEST(NetworkInterfaces, ListsLoopback) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list) << list.error().Message();
  bool found = false;
  for (const auto& i : *list) {
    if (!i.Loopback) continue;
    found = true;
    EXPECT_EQ(i.Name, "lo");
    EXPECT_GT(i.Index, 0);
    EXPECT_GT(i.MTU, 0);
    bool v4 = false;
    for (const auto& a : i.Addresses) v4 |= a.IP == common::Bytes{127, 0, 0, 1} && a.PrefixLength == 8;
    EXPECT_TRUE(v4);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace velm::platform
