/*
 * Tests the URL helpers with tables, then the manager with a real stream, a four-thread runtime
 * and a clock moved by hand. Fake clients made by the fixture's factories attach a real reader to
 * the stream and count what arrives. The tests follow the manager through three records: the
 * attempts noted by the factories, the log lines with their level, and the API items. Since
 * destinations run on other threads, the tests wait for a record or an armed timer before they
 * compare.
 */
#include "internal/forward/manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::forward {
namespace {

using common::testing::Collected;
using common::testing::ErrorOf;
using namespace std::chrono_literals;

TEST(ResolveDest, Placeholders) {
  const std::vector<std::string> m = {"x", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"};
  // Index 12 holds "twelve" to expose a wrong order: replacing "$G1" first would turn "$G12" into
  // "12".
  EXPECT_EQ(ResolveDest("rtmp://h/$RLX_PATH/$G12/$G1/$G2", "cams/x", m), "rtmp://h/cams/x/twelve/1/2");
  EXPECT_EQ(ResolveDest("srt://h:1?streamid=publish:$RLX_PATH$G1", "cam7", {"cam7", "7"}),
            "srt://h:1?streamid=publish:cam77");
  // The name has no group 1, so the placeholder stays in the URL.
  EXPECT_EQ(ResolveDest("rtsp://h/$G1", "cam", {"cam"}), "rtsp://h/$G1");
}

TEST(SanitizeDestURL, Secrets) {
  struct Case {
    std::string dest;
    std::string want;
  };
  // Rows with a redacted query value come back sorted by key and percent-encoded; rows without one
  // keep their order and plain colons. "%zz" is not a valid escape, so the last URL does not parse
  // and comes back unchanged.
  const Case cases[] = {
      {"rtsp://user:pass@h:8554/live?x=1#frag", "rtsp://h:8554/live?x=1"},
      {"srt://h:9000?streamid=publish:cam:user:secret&passphrase=longsecret1",
       "srt://h:9000?passphrase=%3Credacted%3E&streamid=publish%3Acam%3Auser%3A%3Credacted%3E"},
      {"srt://h:9000?streamid=publish:cam:user&mode=caller", "srt://h:9000?streamid=publish:cam:user&mode=caller"},
      {"srt://h:9000?streamid=publish:cam:user:&passphrase=", "srt://h:9000?streamid=publish:cam:user:&passphrase="},
      {"rtmp://h/live/streamkey123", "rtmp://h/live/%3Credacted%3E"},
      {"rtmps://h:443/app/sub/key?x=1", "rtmps://h:443/app/%3Credacted%3E?x=1"},
      {"rtmp://h/live#streamkey123", "rtmp://h/live#<redacted>"},
      {"rtmp://h/live", "rtmp://h/live"},
      {"rtmp://h/live/", "rtmp://h/live/"},
      {"whips://h/whip?token=t0k&jwt=j&key=k&pass=p&ok=1",
       "whips://h/whip?jwt=%3Credacted%3E&key=%3Credacted%3E&ok=1&pass=%3Credacted%3E&token=%3Credacted%3E"},
      {"rtsp://h/%zz", "rtsp://h/%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeDestURL(c.dest), c.want) << c.dest;
}

TEST(KindOf, Table) {
  struct Case {
    std::string dest, type, protocol;
  };
  // The last row has a scheme outside the table and gets two empty words.
  const Case cases[] = {{"rtsp://h", "rtsp", "rtsp"},   {"rtsps://h", "rtsp", "rtsps"}, {"rtmp://h", "rtmp", "rtmp"},
                        {"rtmps://h", "rtmp", "rtmps"}, {"srt://h", "srt", "srt"},      {"moqt://h", "moq", "moq"},
                        {"whip://h", "webRTC", "whip"}, {"whips://h", "webRTC", "whips"}, {"http://h", "", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.dest).type, c.type) << c.dest;
    EXPECT_EQ(KindOf(c.dest).protocol, c.protocol) << c.dest;
  }
}

// The path: every line with its level.
class Lines final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    // The "starting" and "stopping" lines are left out, so that the waits for a number of lines
    // count only forwarding and error lines.
    if (level == logger::Level::Debug) return;
    got.Add((level == logger::Level::Error ? "ERR " : "INF ") + std::string(text));
  }
  // Counts lines that hold the text, not occurrences: a line with it twice adds one.
  size_t Count(std::string_view part) {
    size_t n = 0;
    for (const auto& l : got.Now()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  Collected<std::string> got;
};

// A client that reads the stream for real (its audio units count as bytes
// sent); a URL holding "refuse" fails at once with "connection refused".
class FakeDest final : public Dest {
 public:
  // Needs a stream whose first media has a format. The callback keeps a pointer to this object, so
  // the reader must be out of the stream before the object goes.
  explicit FakeDest(const DestParams& p) : p_(p) {
    const auto& media = p_.Stream->OrigDesc->Medias[0];
    reader_.Parent = p_.Parent;
    reader_.OnData(media, media->Formats[0], [this](const unit::Unit&) -> common::Status {
      // A flat amount per unit; the tests only ask whether it is above zero.
      bytes_ += 10;
      return common::Ok();
    });
  }
  [[nodiscard]] defs::ForwardDestInfo Info() const override {
    defs::APIForwardDestTypeSpecificRTMP r;
    r.RemoteAddr = "127.0.0.1:1935";
    r.OutboundBytes = bytes_.load();
    return {bytes_.load(), r};
  }
  common::Task<common::Error> Run() override {
    // Returns before the reader is added, so there is nothing to remove on this way out.
    if (p_.Dest.find("refuse") != std::string::npos) co_return common::Error("connection refused");
    if (auto st = p_.Stream->AddReader(reader_); !st) co_return st.error();
    // Removed when the run ends, cancelled or not.
    common::Error err("stopped");
    // A stop cancels this wait, which then throws; catching it lets the removal below run.
    try {
      err = co_await reader_.Error();
    } catch (const boost::system::system_error&) {
    }
    // Without the reset, the next co_await would throw again because the coroutine still counts as
    // cancelled.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await p_.Stream->AsyncRemoveReader(reader_);
    co_return err;
  }

 private:
  DestParams p_;
  stream::Reader reader_;
  // Atomic because the reader's callback adds to it while Info may read it from another thread.
  std::atomic<uint64_t> bytes_{0};
};

// Starts from the defaults, so two entries made with the same arguments compare equal, which is
// what a reload matches on.
conf::ForwardDest D(std::string dest, std::string token = "") {
  conf::ForwardDest d = conf::ForwardDest::WithDefaults();
  d.Dest = std::move(dest);
  d.WHIPBearerToken = std::move(token);
  return d;
}

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    auto opus = std::make_shared<rivelka::format::Opus>();
    opus->PayloadTyp = 111;
    opus->ChannelCount = 2;
    stream_ = std::make_shared<stream::Stream>();
    EXPECT_TRUE(stream::testing::StartStream(*stream_, sub_, stream::testing::Desc({{"audio", opus}}), stream_log_, rt_));

    // No factory is added for "srt", which gives the retry test a type without a client.
    for (const char* type : {"rtmp", "webRTC"}) {
      factories_[type] = [this](const DestParams& p) {
        // Called once per attempt, so the size of made_ is the number of clients built, and its
        // text shows the resolved URL.
        made_.Add(p.Dest + (p.BearerToken.empty() ? "" : " " + p.BearerToken));
        return std::make_unique<FakeDest>(p);
      };
    }
    m_.PathName = "cam7";
    m_.Matches = {"cam7", "7"};
    m_.Parent = &log_;
    m_.Runtime = &rt_;
    m_.Factories = &factories_;
    // Time stands still until a test advances it, so a retry happens only when the test asks for
    // one.
    m_.Clock = &clock_;
  }
  ~ManagerTest() override {
    // Ends the coroutines before the members they use are destroyed; after a test that has already
    // stopped the manager it returns at once.
    Await(m_.Stop());
    stream_->Close();
  }

  // Blocks the test's thread until the task has ended and throws again what the task threw.
  void Await(common::Task<void> t) { boost::asio::co_spawn(rt_.MakeStrand(), std::move(t), boost::asio::use_future).get(); }

  void WriteAudio() {
    unit::Unit u;
    u.PTS = 0;
    u.Payload = unit::PayloadOpus({stream::testing::B({0xF8, 0xFF, 0xFE})});
    const auto& media = stream_->OrigDesc->Medias[0];
    sub_.WriteUnit(*media, *media->Formats[0], std::move(u));
  }

  // "state pos" of each item, in order.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& i : m_.APIList().Items) out.push_back(i.State + " " + std::to_string(i.Pos));
    return out;
  }

  // Members are destroyed in reverse order: the manager goes first, while the log, factories,
  // clock and runtime it points to still exist, and the runtime goes last.
  common::Runtime rt_{4};
  common::ManualClock clock_;
  stream::testing::LogCapture stream_log_;
  std::shared_ptr<stream::Stream> stream_;
  stream::SubStream sub_;
  DestFactories factories_;
  Collected<std::string> made_;
  Lines log_;
  Manager m_;
};

TEST_F(ManagerTest, ReloadKeepsEqualDestinations) {
  m_.Forward = {D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc"), D("whips://127.0.0.1/$G1/whip", "tok1")};
  m_.Initialize();
  EXPECT_EQ(States(), (std::vector<std::string>{"idle 1", "idle 2"}));
  m_.Start(stream_);
  ASSERT_EQ(made_.WaitFor(2).size(), 2u);
  const auto before = m_.APIList().Items;
  const std::string id0 = before[0].ID.String().substr(0, 8);
  const std::string id1 = before[1].ID.String().substr(0, 8);
  // The factory is called before the "forwarding to" line is written, so two noted clients do not
  // yet mean two lines.
  ASSERT_TRUE(log_.got.WaitFor(2).size() >= 2);
  EXPECT_EQ(log_.Count("INF [RTMP dest 1 " + id0 + "] forwarding to 'rtmp://127.0.0.1/live/%3Credacted%3E?token=%3Credacted%3E'"), 1u);
  EXPECT_EQ(log_.Count("INF [WHIPS dest 2 " + id1 + "] forwarding to 'whips://127.0.0.1/7/whip'"), 1u);
  // The query token is in the resolved URL but must not reach any line.
  EXPECT_EQ(log_.Count("abc"), 0u);

  // Units reach both destinations.
  EXPECT_TRUE(common::testing::Eventually([&] {
    // Written anew on each try, because a unit sent before a client has added its reader would not
    // be counted.
    WriteAudio();
    auto items = m_.APIList().Items;
    return items[0].OutboundBytes > 0 && items[1].OutboundBytes > 0;
  }));

  // Swapped: nothing restarts; positions and prefixes swap.
  Await(m_.ReloadConf({D("whips://127.0.0.1/$G1/whip", "tok1"),
                       D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc")}));
  auto swapped = m_.APIList().Items;
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0].ID, before[1].ID);
  EXPECT_EQ(swapped[1].ID, before[0].ID);
  EXPECT_EQ(States(), (std::vector<std::string>{"forwarding 1", "forwarding 2"}));
  // Still two clients built, so neither destination was restarted by the swap.
  EXPECT_EQ(made_.Now().size(), 2u);

  // A new bearer token: only that destination restarts, with a new id.
  Await(m_.ReloadConf({D("whips://127.0.0.1/$G1/whip", "tok2"), D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc")}));
  ASSERT_EQ(made_.WaitFor(3).size(), 3u);
  // The third client has the new token, and "$G1" is resolved to 7 again.
  EXPECT_EQ(made_.Now()[2], "whips://127.0.0.1/7/whip tok2");
  auto renewed = m_.APIList().Items;
  EXPECT_NE(renewed[0].ID, before[1].ID);
  EXPECT_EQ(renewed[1].ID, before[0].ID);
  EXPECT_EQ(log_.Count("[RTMP dest 2 " + id0 + "]"), 0u);  // it never logged again

  // An entry equal to an existing one: the first keeps the handler, the
  // second is new.
  Await(m_.ReloadConf({D("whips://127.0.0.1/$G1/whip", "tok2"), D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc"),
                       D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc")}));
  ASSERT_EQ(made_.WaitFor(4).size(), 4u);
  auto doubled = m_.APIList().Items;
  ASSERT_EQ(doubled.size(), 3u);
  EXPECT_EQ(doubled[0].ID, renewed[0].ID);
  EXPECT_EQ(doubled[1].ID, before[0].ID);
  EXPECT_NE(doubled[2].ID, before[0].ID);
  Await(m_.ReloadConf({D("whips://127.0.0.1/$G1/whip", "tok2"), D("rtmp://u:p@127.0.0.1/live/$RLX_PATH-key?token=abc")}));
  // Dropping the doubled entry removes one handler; ReloadConf returns after that one has stopped.
  EXPECT_EQ(m_.APIList().Items.size(), 2u);

  // The API items: sanitised "dest", redacted token, keys of the record.
  const auto j = renewed[0].MarshalJSON();
  // The token is not part of a URL, so its marker appears with plain angle brackets.
  EXPECT_EQ(j["conf"]["whipBearerToken"], "<redacted>");
  EXPECT_EQ(renewed[1].MarshalJSON()["conf"]["dest"], "rtmp://127.0.0.1/live/%3Credacted%3E?token=%3Credacted%3E");
  EXPECT_EQ(j["type"], "webRTC");
  EXPECT_EQ(j["protocol"], "whips");
  EXPECT_EQ(m_.APIGet(renewed[1].ID)->ID, renewed[1].ID);
  EXPECT_EQ(ErrorOf(m_.APIGet(common::UUID::New())), "forward destination not found");

  // The stream goes: every item idle, nothing sent.
  Await(m_.Stop());
  for (const auto& i : m_.APIList().Items) {
    EXPECT_EQ(i.State, "idle");
    // The client is detached on a stop, so its count is gone instead of staying at the last value.
    EXPECT_EQ(i.OutboundBytes, 0u);
    EXPECT_TRUE(i.MarshalJSON()["typeSpecific"].is_null());
  }
}

// A refused destination shows "error" and tries again after the pause,
// "forwarding" at each attempt; a type without a client fails the same way.
TEST_F(ManagerTest, RefusedDestinationRetries) {
  // Both fail at once but for different reasons: the fake client refuses the first URL, and the
  // second type has no factory.
  m_.Forward = {D("rtmp://127.0.0.1/refuse/x"), D("srt://127.0.0.1:9000")};
  m_.Initialize();
  m_.Start(stream_);
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    // A pause is armed only after the state, the error and the log line are written, so with two
    // timers armed the checks below see a finished attempt.
    ASSERT_EQ(clock_.AwaitArmed(2), 2u);
    const auto items = m_.APIList().Items;
    EXPECT_EQ(items[0].State + ": " + items[0].LastError, "error: connection refused");
    EXPECT_EQ(items[1].State + ": " + items[1].LastError,
              "error: no SRT destination client is available in this server");
    // The log is never cleared, so each count equals the number of attempts so far.
    EXPECT_EQ(log_.Count("] connection refused"), attempt);
    EXPECT_EQ(log_.Count("INF [RTMP dest 1 "), attempt);
    EXPECT_EQ(log_.Count("ERR [SRT dest 2 "), attempt);
    if (attempt < 3) {
      // Five seconds is the default RestartPause, so both timers fire. After the third attempt the
      // clock stays put, and the Stop below has to end two running pauses.
      EXPECT_EQ(clock_.Advance(5s), 2u);
    }
  }
  Await(m_.Stop());
  EXPECT_EQ(States(), (std::vector<std::string>{"idle 1", "idle 2"}));
}

}  // namespace
}  // namespace velm::forward
