#include "internal/protocols/moq/track_sender.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "tests/support/log_lines.hpp"

namespace velm::protocols::moq {
namespace {

// A connection whose one-shot writes take the answers of a script and keep
// what they wrote.
class ScriptedConn final : public Conn {
 public:
  std::deque<common::Status> answers;  // empty: success
  std::vector<common::Bytes> written;

  common::Status WriteUniStream(std::span<const common::SharedBytes> parts) override {
    common::Status st = common::Ok();
    if (!answers.empty()) {
      st = answers.front();
      answers.pop_front();
    }
    if (st) {
      common::Bytes b;
      for (const auto& p : parts) b.insert(b.end(), p.View().begin(), p.View().end());
      written.push_back(std::move(b));
    }
    return st;
  }
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() override { co_return common::Fail("none"); }
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() override { co_return common::Fail("none"); }
  void CloseWithError(uint64_t, std::string_view) override {}
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() override { co_return common::Fail("none"); }
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() override { co_return common::Fail("none"); }
  [[nodiscard]] platform::SocketAddress RemoteAddr() const override { return {}; }
  common::Task<void> Release() override { co_return; }
};

subgroup::SubGroup Parse(const common::Bytes& b) {
  subgroup::Parser p;
  size_t used = 0;
  auto done = p.Parse(common::ByteView(b), used);
  EXPECT_TRUE(done && *done) << (done ? "incomplete" : done.error().Message());
  EXPECT_EQ(used, b.size());
  return p.Take();
}

ObjectPayload Payload(std::string_view text) { return {common::SharedBytes(common::Bytes(text.begin(), text.end()))}; }

// Groups count up per track from 0; a dropped object takes none, and after
// a drop only a key frame resumes; a failed write is the caller's error and
// takes no group either. Only payload bytes are counted.
TEST(TrackSender, GroupsDropsAndFailures) {
  struct Step {
    const char* payload;
    bool random_access;
    common::Status answer;  // of the connection
    bool ok;                // Write's result
    int group;              // the group on the wire; -1: nothing written
  };
  const common::Status full = common::Fail(common::Error(quic::ErrSendQueueFull));
  const common::Status closed = common::Fail("connection closed");
  const std::vector<Step> steps = {
      {"key", true, common::Ok(), true, 0},  {"p1", false, common::Ok(), true, 1}, {"p2", false, full, true, -1},
      {"p3", false, common::Ok(), true, -1},  // dropped: no key frame yet
      {"key2", true, common::Ok(), true, 2}, {"p4", false, closed, false, -1},     {"p5", false, common::Ok(), true, 3},
  };
  ScriptedConn conn;
  for (const auto& s : steps) {
    if (s.group >= 0 || !s.answer) conn.answers.push_back(s.answer);
  }
  common::ManualClock clock;
  testsupport::LogLines log;
  DropCounter drops;
  drops.Log = &log;
  drops.Clock = &clock;
  std::atomic<uint64_t> bytes{0};
  TrackSender t;
  t.Alias = 3;
  t.Drops = &drops;
  t.SentBytes = &bytes;

  uint64_t want_bytes = 0;
  std::vector<int> groups;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const size_t before = conn.written.size();
    auto st = t.Write(conn, Payload(s.payload), 1000 + static_cast<int64_t>(i), s.random_access);
    EXPECT_EQ(st.has_value(), s.ok) << i;
    if (s.group < 0) {
      EXPECT_EQ(conn.written.size(), before) << i;
      continue;
    }
    ASSERT_EQ(conn.written.size(), before + 1) << i;
    auto sg = Parse(conn.written.back());
    EXPECT_EQ(sg.Header.TrackAlias, 3u);
    EXPECT_EQ(sg.Header.GroupID, static_cast<uint64_t>(s.group)) << i;
    ASSERT_EQ(sg.Objects.size(), 1u);
    EXPECT_EQ(sg.Objects[0].Properties, property::Properties{property::Timestamp{1000 + static_cast<int64_t>(i)}});
    EXPECT_EQ(common::AsString(sg.Objects[0].Payload.View()), s.payload);
    want_bytes += std::string_view(s.payload).size();
  }
  EXPECT_EQ(bytes.load(), want_bytes);
  // Two objects dropped within a second: one warning for the first.
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn connection is out of stream credit, 1 object dropped"});
}

// At most one warning a second, with the count since the last one.
TEST(DropCounter, WarnsOnceASecond) {
  common::ManualClock clock;
  testsupport::LogLines log;
  DropCounter drops;
  drops.Log = &log;
  drops.Clock = &clock;
  drops.Add();
  drops.Add();
  clock.Advance(std::chrono::milliseconds(999));
  drops.Add();
  EXPECT_EQ(log.Take().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  drops.Add();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"warn connection is out of stream credit, 3 objects dropped"});
}

}  // namespace
}  // namespace velm::protocols::moq
