/*
 * Runs the SRT source over real loopback connections. `Feed` plays the listening server, repeating
 * a short H.264 transport stream, and `Fixture` puts a static-source handler in front of a path
 * that builds a real stream. The tests start the handler, wait for a log line that marks the state
 * they need, and only then inspect the API item. `Stop` ends the handler before the fixture is
 * torn down.
 */
#include "internal/staticsources/srt/source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_util.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/staticsources/test_support.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace velm::staticsources::srt {
namespace {

namespace psrt = protocols::srt;
namespace ts = pelkora::mpegts;
namespace tsc = pelkora::mpegts::codecs;
using namespace std::chrono_literals;
using stream::testing::LogCapture;

// The path behind the static-source handler: a stream made on SetReady.
using FakePath = staticsources::testing::StreamPath;

// A few H.264 access units as MPEG-TS.
common::Bytes H264Stream() {
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::make_shared<tsc::H264>();
  w.Tracks = {t};
  EXPECT_TRUE(w.Initialize());
  namespace tu = protocols::mpegts::testing;
  // The five units get the times 0, 3000, 6000, 9000 and 12000. Each carries SPS, PPS and an IDR
  // picture, so a reader can start decoding at any of them.
  for (int i = 0; i < 5; ++i) {
    const common::ByteView au[] = {tu::kSPS, tu::kPPS, tu::kIDR};
    EXPECT_TRUE(w.WriteH264(*w.Tracks[0], 3000 * i, 3000 * i, au));
  }
  return sink.Buffer;
}

// An SRT listener that sends the stream to its callers until stopped, and
// notes the stream ids they sent.
class Feed {
 public:
  Feed() {
    // Port 0 lets the system pick a free port, which `Port` then reports. The callback shares
    // `stream_ids_` with the test's thread, hence the mutex.
    auto l = psrt::Listener::Listen("127.0.0.1:0", psrt::Config{}, [this](psrt::ConnRequest& req) {
      std::lock_guard lock(mutex_);
      stream_ids_.push_back(req.StreamID());
      return psrt::Accept;
    });
    EXPECT_TRUE(l) << common::testing::ErrorOf(l);
    listener_ = std::move(*l);
    // Started last, once `listener_` is set, because the thread uses it at once.
    thread_ = std::thread([this] {
      const common::Bytes data = H264Stream();
      // One caller is served for the life of the feed; after a failed write the thread ends and a
      // second caller would get no data.
      auto c = listener_->Accept();
      if (!c) return;
      while (!stop_) {
        // The same buffer is sent again on each pass, so the timestamps jump from 12000 back to 0
        // about every 20 ms.
        if (!(*c)->Write(data)) return;
        std::this_thread::sleep_for(20ms);  // paces the peer: a camera sends in real time
      }
    });
  }
  // The flag ends the write loop, and closing the listener is for a thread still waiting in
  // `Accept` because nobody called. The join has to follow both, as the thread uses this object's
  // members.
  ~Feed() {
    stop_ = true;
    listener_->Close();
    thread_.join();
  }
  int Port() const { return listener_->LocalAddr().Port; }
  std::vector<std::string> StreamIDs() {
    std::lock_guard lock(mutex_);
    return stream_ids_;
  }

 private:
  std::unique_ptr<psrt::Listener> listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> stream_ids_;
  std::thread thread_;
};

struct Fixture {
  explicit Fixture(std::string source) : path(rt) {
    factories[staticsources::Kind::SRT] = Factory(rt);
    auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
    conf->Source = std::move(source);
    h.Conf = conf;
    h.ReadTimeout = 10s;
    h.Parent = &path;
    h.Runtime = &rt;
    h.Factories = &factories;
    h.Initialize();
  }
  // Blocks the test's thread until the handler's coroutine has finished, so it must not be called
  // from a thread of `rt`.
  void Stop() { boost::asio::co_spawn(rt.MakeStrand(), h.Stop("not needed"), boost::asio::use_future).get(); }

  // Declaration order matters: `path` is built from `rt`, and `h` holds pointers to the members
  // above it, so it comes last and is destroyed first.
  common::Runtime rt{2};
  FakePath path;
  staticsources::SourceFactories factories;
  staticsources::Handler h;
};

TEST(SRTSource, PullsAndReportsStatistics) {
  Feed feed;
  Fixture f(common::Sprintf("srt://127.0.0.1:%d?streamid=read:cam&latency=500", feed.Port()));
  EXPECT_EQ(f.h.APISourceDescribe(), (defs::APIPathSource{"srtSource", ""}));
  f.h.Start(false, "");
  // This line is logged during `SetReady`, which the source calls after storing its connection, so
  // the statistics read below are available by then.
  EXPECT_NE(f.path.stream.log.WaitFor("ready video H264; replace NTP"), "");
  EXPECT_EQ(feed.StreamIDs(), std::vector<std::string>{"read:cam"});
  const auto item = f.h.APIItem();
  const auto* srt = std::get_if<defs::APIStaticSourceTypeSpecificSRT>(&item.TypeSpecific);
  ASSERT_NE(srt, nullptr);
  EXPECT_EQ(srt->RemoteAddr, common::Sprintf("127.0.0.1:%d", feed.Port()));
  EXPECT_GT(srt->BytesReceived, 0U);
  // The `latency=500` of the URL's query comes back as the receive delay, which shows that the
  // option reached the connection.
  EXPECT_EQ(srt->MsReceiveTsbPdDelay, 500U);
  f.Stop();
  // A single "connecting" line means that one run lasted the whole test, with no restart.
  EXPECT_EQ(f.path.stream.log.Count("DEB [SRT source] connecting"), 1U);
}

// Nothing listens: the run fails after the connection time-out, and the
// source reports no SRT part meanwhile; bad options fail before any dial.
TEST(SRTSource, Failures) {
  // The first case does dial and gives up after its 300 ms `conntimeo`; the other two are rejected
  // while the options are checked.
  const std::pair<std::string, std::string> cases[] = {
      {"srt://127.0.0.1:9?conntimeo=300", "connection timeout. server didn't respond"},
      {"srt://127.0.0.1:9?transtype=file", "config: TransmissionType must be 'live'"},
      {"srt://127.0.0.1:9?payloadsize=2000", "config: PayloadSize must be between 32 and 1456 (both inclusive)"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    Fixture f(url);
    f.h.Start(false, "");
    EXPECT_NE(f.path.stream.log.WaitFor(want), "");
    // The item stays empty because a connection is stored only after a successful dial, which none
    // of these cases reaches.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f.h.APIItem().TypeSpecific));
    f.Stop();
  }
  // Another scheme is not this source's; the URL layer says so.
  common::Runtime rt{1};
  psrt::Config c;
  EXPECT_EQ(common::testing::ErrorOf(c.UnmarshalURL("udp://127.0.0.1:9")), "the URL doesn't seem to be an srt:// URL");
}

}  // namespace
}  // namespace velm::staticsources::srt
