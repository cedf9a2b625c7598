// Subgroups over a real QUIC connection on loopback, as a publisher and a
// receiving session move them: each subgroup written in its gathered form
// as a unidirectional stream of its own, each stream read by its own task
// with the incremental parser from awaitable reads, and the track's
// subgroups put back in order by its reorderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.hpp"
#include "common/blocking.hpp"
#include "common/sync.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/reorderer/reorderer.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"

namespace velm::protocols::moq {
namespace {

using common::SharedBytes;
using common::Task;

// Warnings would tell of a gap given up or a group dropped: counted.
class Warnings final : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view) override { ++count; }
  std::atomic<int> count{0};
};

// The payload of group g: a size that crosses packets for most groups,
// and bytes that tell the group and the position.
common::Bytes Payload(uint64_t g) {
  common::Bytes b(1 + (g * 7919) % 40000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(g * 31 + i);
  return b;
}

// Reads one subgroup off the stream and hands it to the track's reorderer.
Task<common::Status> Receive(std::shared_ptr<quic::Stream> in, reorderer::Reorderer& track,
                             const reorderer::DeliverFunc& deliver) {
  subgroup::Parser p;
  std::vector<uint8_t> buf(4096);
  while (true) {
    auto n = co_await in->Read(buf);
    if (!n) co_return common::Fail(p.SourceError(std::move(n.error())));
    size_t used = 0;
    auto done = p.Parse(common::ByteView(buf.data(), *n), used);
    if (!done) co_return common::Fail(std::move(done.error()));
    if (*done) co_return track.PushAndDeliver(p.Take(), deliver);
  }
}

TEST(OverQUIC, SubgroupsOnStreamsOfTheirOwnComeOutInOrder) {
  common::Runtime runtime(2);
  auto cert = quic::testing::TestCertificate();
  quic::EndpointConfig sc;
  sc.Runtime = &runtime;
  sc.Address = "127.0.0.1:0";
  sc.GetCertificate = [cert] { return cert; };
  sc.ALPN = {"moqt-16"};
  auto server = quic::Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  quic::EndpointConfig cc;
  cc.Runtime = &runtime;
  cc.Address = "127.0.0.1:0";
  auto client = quic::Endpoint::Listen(cc);
  ASSERT_TRUE(client) << client.error().Message();

  auto pub = common::RunBlocking(
      runtime,
      (*client)->Dial((*server)->LocalAddr().String(),
                      {.ServerName = "", .ALPN = {"moqt-16"}, .Pin = tls::MakeConfig(cert->LeafFingerprint())}));
  ASSERT_TRUE(pub) << pub.error().Message();
  auto session = common::RunBlocking(runtime, (*server)->Accept());
  ASSERT_TRUE(session);

  Warnings log;
  reorderer::Orchestrator orchestrator;
  orchestrator.Parent = &log;
  orchestrator.Initialize();
  reorderer::Reorderer track;
  track.Parent = &orchestrator;
  // Nothing is lost on QUIC: however the streams' tasks run, no gap may be
  // given up.
  constexpr uint64_t kGroups = 200;
  track.MaxPendingSubGroups = kGroups;
  track.Initialize();

  std::mutex mu;
  std::vector<uint64_t> delivered;
  size_t wrong_payloads = 0;
  const reorderer::DeliverFunc deliver = [&](const subgroup::SubGroup& sg) {
    std::lock_guard lock(mu);
    delivered.push_back(sg.Header.GroupID);
    const auto ts = property::FindTimestamp(sg.Objects.front().Properties);
    const common::Bytes want = Payload(sg.Header.GroupID);
    if (ts != static_cast<int64_t>(sg.Header.GroupID * 3000) ||
        sg.Objects.front().Payload.View().size() != want.size() ||
        !std::equal(want.begin(), want.end(), sg.Objects.front().Payload.begin())) {
      ++wrong_payloads;
    }
    return common::Ok();
  };

  // The publisher writes each subgroup gathered from its head, two pieces
  // of the payload's own buffer and the closing bytes.
  auto publish = [&](uint64_t g) {
    const SharedBytes payload(Payload(g));
    const size_t half = payload.size() / 2;
    auto parts = subgroup::Gather({true, true, 1, g}, {property::Timestamp{static_cast<int64_t>(g * 3000)}},
                                  {payload.Slice(0, half), payload.Slice(half)})
                     .Parts();
    return (*pub)->WriteUniStream(parts);
  };
  std::vector<std::string> errors;
  auto failed = [&](const common::Error& e) {
    std::lock_guard lock(mu);
    errors.emplace_back(e.Message());
  };

  // The first group sets where the track starts: it is received before the
  // others are sent. Then every other group at once, each stream read by a
  // task of its own.
  ASSERT_TRUE(publish(0));
  common::WaitGroup wg;
  common::RunBlocking(runtime, [&]() -> Task<void> {
    auto in = co_await (*session)->AcceptUniStream();
    if (!in) co_return failed(in.error());
    if (auto st = co_await Receive(*in, track, deliver); !st) co_return failed(st.error());
    for (uint64_t g = 1; g < kGroups; ++g) {
      if (auto st = publish(g); !st) co_return failed(st.error());
    }
    for (uint64_t g = 1; g < kGroups; ++g) {
      in = co_await (*session)->AcceptUniStream();
      if (!in) co_return failed(in.error());
      wg.Add();
      common::asio::co_spawn(
          runtime.MakeStrand(),
          [&, in = *in]() -> Task<void> {
            if (auto st = co_await Receive(in, track, deliver); !st) failed(st.error());
            wg.Done();
          },
          common::asio::detached);
    }
  }());
  wg.WaitBlocking();

  EXPECT_TRUE(errors.empty()) << errors.front();
  std::vector<uint64_t> want(kGroups);
  for (uint64_t g = 0; g < kGroups; ++g) want[g] = g;
  EXPECT_EQ(delivered, want);
  EXPECT_EQ(wrong_payloads, 0u);
  EXPECT_EQ(track.Pending(), 0u);
  EXPECT_EQ(orchestrator.PendingBytes(), 0);
  EXPECT_EQ(log.count, 0);

  (*pub)->CloseWithError(0, "");
  (*client)->Close();
  (*server)->Close();
}

// A receiver looks at a stream's first byte and at a subgroup's header
// before it decides to read the payload; what it peeked at is read again.
TEST(OverQUIC, PeekingAtASubGroupHeader) {
  common::Runtime runtime(2);
  auto cert = quic::testing::TestCertificate();
  quic::EndpointConfig sc;
  sc.Runtime = &runtime;
  sc.Address = "127.0.0.1:0";
  sc.GetCertificate = [cert] { return cert; };
  sc.ALPN = {"moqt-16"};
  auto server = quic::Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  quic::EndpointConfig cc;
  cc.Runtime = &runtime;
  cc.Address = "127.0.0.1:0";
  auto client = quic::Endpoint::Listen(cc);
  ASSERT_TRUE(client) << client.error().Message();
  auto out = common::RunBlocking(
      runtime,
      (*client)->Dial((*server)->LocalAddr().String(),
                      {.ServerName = "", .ALPN = {"moqt-16"}, .Pin = tls::MakeConfig(cert->LeafFingerprint())}));
  ASSERT_TRUE(out) << out.error().Message();
  auto in = common::RunBlocking(runtime, (*server)->Accept());
  ASSERT_TRUE(in);

  subgroup::SubGroup sg;
  sg.Header = {true, true, 300, 70000};  // both varints of several bytes
  sg.Objects.push_back({.IDDelta = 0, .Properties = {property::Timestamp{9}}, .Payload = SharedBytes(Payload(5))});
  const common::Bytes whole = sg.Marshal();
  struct Case {
    const char* name;
    size_t size;  // bytes of `whole` sent before the FIN
    const common::ErrorKind* peek_error;
  };
  const Case cases[] = {
      {"whole", whole.size(), nullptr},
      {"empty", 0, &common::ErrEOF},
      {"type only", 1, &common::ErrUnexpectedEOF},
      {"inside the group id", 4, &common::ErrUnexpectedEOF},
  };
  // Each case also with a reader that starts with a buffer smaller than
  // the subgroup (it grows as reads fill it).
  for (const size_t first_read : {StreamReader::kReadSize, size_t{2}})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(first_read);
      const SharedBytes parts[] = {SharedBytes(common::Bytes(whole.begin(), whole.begin() + c.size))};
      ASSERT_TRUE((*out)->WriteUniStream(std::span(parts, c.size > 0 ? 1 : 0)));
      common::RunBlocking(runtime, [&]() -> Task<void> {
        auto s = co_await (*in)->AcceptUniStream();
        EXPECT_TRUE(s);
        if (!s) co_return;
        StreamReader r(WrapQUICStream(*s), first_read);
        auto first = co_await r.PeekByte();
        if (c.size == 0) {
          EXPECT_TRUE(!first && first.error().Is(common::ErrEOF));
          co_return;
        }
        EXPECT_TRUE(first && subgroup::IsSubGroupType(*first));
        auto h = co_await r.PeekSubGroupHeader();
        if (c.peek_error != nullptr) {
          EXPECT_TRUE(!h && h.error().Kind() == c.peek_error) << (h ? "" : h.error().Message());
          co_return;
        }
        EXPECT_TRUE(h && *h == sg.Header);
        auto read = co_await r.ReadSubGroup();
        EXPECT_TRUE(read && *read == sg);
      }());
    }
}

}  // namespace
}  // namespace velm::protocols::moq
