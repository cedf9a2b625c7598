#include "webrtclib/transport/stream_conn.hpp"

#include <gtest/gtest.h>

#include "common/actor.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/transport/tcp_test_client.hpp"

namespace webrtclib::transport {
namespace {

namespace asio = common::asio;
using common::testing::Collected;

// A connection accepted from a blocking test client, on an owner's strand.
class StreamConnTest : public ::testing::Test {
 protected:
  common::Runtime runtime{2};
  common::Actor owner{runtime};
  std::unique_ptr<testing::Client> peer;
  std::shared_ptr<StreamConn> conn;

  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(owner.GetStrand(), {asio::ip::address_v4::loopback(), 0});
    peer = std::make_unique<testing::Client>(acceptor.local_endpoint().port());
    ASSERT_TRUE(peer->Connected());
    asio::ip::tcp::socket socket(owner.GetStrand());
    acceptor.accept(socket);
    conn = std::make_shared<StreamConn>(owner.GetStrand(), std::move(socket));
  }
  void TearDown() override {
    (void)owner.CallBlocking([this] { conn->Close(); });
    owner.Close();
  }
};

// What would queue more than WriteLimit bytes is dropped whole, and what was
// queued arrives in order.
TEST_F(StreamConnTest, DropsWhatWouldPassItsWriteLimit) {
  constexpr size_t kChunk = 16 * 1024;
  auto accepted = owner.CallBlocking([this] {
    conn->WriteLimit = 4 * kChunk;
    size_t n = 0;
    // The writing starts once this call returns: all ten meet a full queue.
    for (uint8_t i = 0; i < 10; ++i) n += conn->Write(common::Bytes(kChunk, i)) ? 1 : 0;
    return n;
  });
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, 4u);
  EXPECT_EQ(*owner.CallBlocking([this] { return conn->Dropped(); }), 6u);
  const auto got = peer->Read(4 * kChunk);
  ASSERT_EQ(got.size(), 4 * kChunk);
  for (size_t i = 0; i < got.size(); i += kChunk) EXPECT_EQ(got[i], i / kChunk);
  // The queue emptied: there is room again.
  EXPECT_TRUE(common::testing::Eventually(
      [this] { return *owner.CallBlocking([this] { return conn->Write(common::Bytes(4 * kChunk, 9)); }); }));
}

// The owner may close the connection from inside its read callback: the
// callback is not called again, nor the end's.
TEST_F(StreamConnTest, ClosesFromItsOwnCallback) {
  Collected<size_t> reads;
  Collected<bool> ends;
  ASSERT_TRUE(owner.CallBlocking([&] {
    conn->Start(
        [&](common::ByteView b) {
          conn->Close();
          reads.Add(b.size());  // the callback's captures outlive the close
        },
        [&](const common::Error&) { ends.Add(true); });
  }));
  ASSERT_TRUE(peer->Write(common::Bytes{1, 2, 3}));
  EXPECT_EQ(reads.WaitFor(1).at(0), 3u);
  EXPECT_TRUE(peer->WaitClosed());
  (void)peer->Write(common::Bytes{4, 5, 6});
  // A call on the strand after the close: nothing else was delivered.
  ASSERT_TRUE(owner.CallBlocking([] {}));
  EXPECT_EQ(reads.Now().size(), 1u);
  EXPECT_TRUE(ends.Now().empty());
}

}  // namespace
}  // namespace webrtclib::transport
