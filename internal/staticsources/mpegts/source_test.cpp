#include "internal/staticsources/mpegts/source.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/test_util.hpp"
#include "tests/support/free_port.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/staticsources/test_support.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace velm::staticsources::mpegts {
namespace {

namespace ts = pelkora::mpegts;
namespace tsc = pelkora::mpegts::codecs;
using namespace std::chrono_literals;
using stream::testing::LogCapture;

// The path's side: a stream made on SetReady.
class FakeParent final : public SourceParent {
 public:
  explicit FakeParent(common::Runtime& rt) : stream(rt) {}
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override { stream.log.LogText(level, text); }
  common::Result<defs::PathSourceStaticSetReadyRes> SetReady(defs::PathSourceStaticSetReadyReq req) override {
    return stream.SetReady(req);
  }
  void SetNotReady() override { stream.SetNotReady(); }
  staticsources::testing::PathStream stream;
};

std::shared_ptr<ts::Track> Track(std::shared_ptr<tsc::Codec> c) {
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::move(c);
  return t;
}

// An H.264 track and an E-AC-3 track, a few units of each.
common::Bytes H264AndEAC3() {
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  w.Tracks = {Track(std::make_shared<tsc::H264>()), Track(std::make_shared<tsc::EAC3>())};
  EXPECT_TRUE(w.Initialize());
  common::Bytes eac3 = {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0x00, 0x00};
  eac3.resize(64, 0);
  namespace t = protocols::mpegts::testing;
  for (int i = 0; i < 5; ++i) {
    const common::ByteView au[] = {t::kSPS, t::kPPS, t::kIDR};
    EXPECT_TRUE(w.WriteH264(*w.Tracks[0], 3000 * i, 3000 * i, au));
    EXPECT_TRUE(w.WriteEAC3(*w.Tracks[1], 3000 * i, eac3));
  }
  return sink.Buffer;
}

// Sends `data` in datagrams of 7 packets, again and again, until `stop`.
class Sender {
 public:
  Sender(int port, common::Bytes data, std::function<bool()> stop)
      : thread_([port, data = std::move(data), stop = std::move(stop)] {
          const int fd = socket(AF_INET, SOCK_DGRAM, 0);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(static_cast<uint16_t>(port));
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          for (int round = 0; round < 2000 && !stop(); ++round) {
            for (size_t i = 0; i < data.size(); i += 1316) {
              const size_t n = std::min<size_t>(1316, data.size() - i);
              (void)sendto(fd, data.data() + i, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            }
            std::this_thread::sleep_for(5ms);  // paces the peer: a sender streams in real time
          }
          close(fd);
        }) {}
  ~Sender() { thread_.join(); }

 private:
  std::thread thread_;
};

// Whether a UDP socket of the machine is bound to `port`, as the kernel
// lists them (/proc/net/udp); looking does not take the port, which a bind
// to try it would, for a moment, from the source under test.
bool UDPPortBound(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the header
  char want[8];
  std::snprintf(want, sizeof(want), ":%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    // "  sl  local_address rem_address ...": the local address is the
    // second field, "0100007F:65E4".
    std::istringstream fields(line);
    std::string sl, local;
    fields >> sl >> local;
    if (local.size() > 5 && local.ends_with(want)) return true;
  }
  return false;
}

struct Running {
  Running(Source& s, std::string url, std::shared_ptr<const conf::Path> conf = std::make_shared<conf::Path>()) {
    params.Context = std::make_shared<common::Signal>();
    params.ResolvedSource = std::move(url);
    params.Conf = std::move(conf);
    params.ReloadConf = std::make_shared<common::Channel<std::shared_ptr<const conf::Path>>>(1);
    // On a strand, as the handler runs it: the branches of the run's awaited
    // alternatives must not complete on two threads at once.
    result = boost::asio::co_spawn(s.Runtime->MakeStrand(), s.Run(params), boost::asio::use_future);
  }
  std::string Wait() { return common::testing::ErrorOf(result.get()); }

  RunParams params;
  std::future<common::Status> result;
};

struct Fixture {
  Fixture() : parent(rt) {
    source.Parent = &parent;
    source.Runtime = &rt;
  }
  common::Runtime rt{2};
  FakeParent parent;
  Source source;
};

TEST(MPEGTSSource, UDPReadyThenTerminated) {
  Fixture f;
  const int port = testsupport::FreePort(SOCK_DGRAM);
  Running run(f.source, "udp://127.0.0.1:" + std::to_string(port));
  std::atomic<bool> stop{false};
  {
    Sender sender(port, H264AndEAC3(), [&] { return stop.load(); });
    EXPECT_NE(f.parent.stream.log.WaitFor("ready video H264; replace NTP"), "");
    // A reload of the path's settings changes nothing.
    auto send = [&]() -> common::Task<void> { co_await run.params.ReloadConf->Send(std::make_shared<conf::Path>()); };
    boost::asio::co_spawn(f.rt.Context(), send(), boost::asio::use_future).get();
    run.params.Context->Set();
    EXPECT_EQ(run.Wait(), "terminated");
    stop = true;
  }
  const auto lines = f.parent.stream.log.Lines();
  EXPECT_EQ(lines.front(), "DEB [MPEG-TS source] connecting");
  EXPECT_EQ(f.parent.stream.log.Count("WAR [MPEG-TS source] skipping track 2 (unsupported codec)"), 1u);
  EXPECT_EQ(lines.back(), "INF not ready");
}

TEST(MPEGTSSource, Failures) {
  const auto dir = std::string(::testing::TempDir()) + "velm-mpegts-source";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/regular") << "keep";
  struct Case {
    std::string name, url;
    std::string want;
  } cases[] = {
      {"bad url", "udp://[::1", "parse \"udp://[::1\": missing ']' in host"},
      {"invalid source", "udp://127.0.0.1:1234?source=nobody", "invalid source IP"},
      {"regular file", "unix+mpegts://" + dir + "/regular", "path exists and is not a socket"},
      {"no data", "udp://127.0.0.1:" + std::to_string(testsupport::FreePort(SOCK_DGRAM)), "i/o timeout"},
      {"no client", "unix+mpegts://" + dir + "/feed.sock", "deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.source.ReadTimeout = 50ms;
    Running run(f.source, c.url);
    EXPECT_EQ(run.Wait(), c.want);
    EXPECT_FALSE(f.parent.stream.ready);
  }
  std::ifstream in(dir + "/regular");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(dir);
}

// A source waiting for its first datagram, or its first client, ends at
// once when cancelled.
TEST(MPEGTSSource, CancelWhileWaiting) {
  const auto dir = std::string(::testing::TempDir());
  for (const std::string& url : {"udp+mpegts://127.0.0.1:" + std::to_string(testsupport::FreePort(SOCK_DGRAM)),
                                "unix+mpegts://" + dir + "velm-cancel.sock"}) {
    SCOPED_TRACE(url);
    Fixture f;
    f.source.ReadTimeout = 1h;
    Running run(f.source, url);
    EXPECT_NE(f.parent.stream.log.WaitFor("connecting"), "");
    run.params.Context->Set();
    EXPECT_EQ(run.Wait(), "terminated");
  }
}

TEST(MPEGTSSource, NoSupportedCodec) {
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  w.Tracks = {Track(std::make_shared<tsc::EAC3>())};
  ASSERT_TRUE(w.Initialize());
  common::Bytes eac3 = {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0x00, 0x00};
  eac3.resize(64, 0);
  ASSERT_TRUE(w.WriteEAC3(*w.Tracks[0], 0, eac3));

  Fixture f;
  const int port = testsupport::FreePort(SOCK_DGRAM);
  Running run(f.source, "udp://127.0.0.1:" + std::to_string(port));
  std::atomic<bool> stop{false};
  Sender sender(port, sink.Buffer, [&] { return stop.load(); });
  EXPECT_EQ(run.Wait(), std::string(protocols::mpegts::errNoSupportedCodecs.message));
  stop = true;
  EXPECT_FALSE(f.parent.stream.ready);
}

// The path behind a real static-source handler.
using FakePath = staticsources::testing::StreamPath;

// Registered with the static-source handler: a "udp://" path becomes ready
// with the sender's stream, and stopping the handler ends the run at once
// (a stopped handler no longer passes the end on: the path closes the
// stream itself).
TEST(MPEGTSSource, WithTheStaticSourceHandler) {
  common::Runtime rt{2};
  FakePath path(rt);
  staticsources::SourceFactories factories;
  factories[staticsources::Kind::MPEGTS] = Factory(rt);
  const int port = testsupport::FreePort(SOCK_DGRAM);
  staticsources::Handler h;
  auto conf = std::make_shared<conf::Path>(conf::Path::WithDefaults());
  conf->Source = "udp+mpegts://127.0.0.1:" + std::to_string(port);
  h.Conf = conf;
  h.ReadTimeout = 10s;
  h.Parent = &path;
  h.Runtime = &rt;
  h.Factories = &factories;
  h.Initialize();
  EXPECT_EQ(h.APISourceDescribe(), (defs::APIPathSource{"mpegtsSource", ""}));
  h.Start(false, "");
  std::atomic<bool> stop{false};
  {
    Sender sender(port, H264AndEAC3(), [&] { return stop.load(); });
    EXPECT_NE(path.stream.log.WaitFor("ready video H264; replace NTP"), "");
    boost::asio::co_spawn(rt.MakeStrand(), h.Stop("not needed"), boost::asio::use_future).get();
    stop = true;
  }
  EXPECT_EQ(h.APIItem().State, "idle");
  EXPECT_EQ(path.stream.log.Count("DEB [MPEG-TS source] connecting"), 1u);
  EXPECT_EQ(path.stream.log.Count("WAR [MPEG-TS source] skipping track 2 (unsupported codec)"), 1u);
}

// With packet dumping, the socket's traffic goes to one capture file per
// run, named after the kind of socket; without it, no file is made.
TEST(MPEGTSSource, PacketDumps) {
  const auto old = std::filesystem::current_path();
  const auto dir = std::string(::testing::TempDir()) + "velm-mpegts-dumps";
  const common::Bytes ts = H264AndEAC3();
  struct Case {
    std::string name;
    bool unix_socket;
    bool dump;
    std::string prefix;  // of the file, empty for none
  } cases[] = {
      {"udp", false, true, "mpegts_source_packet_conn_"},
      {"unix", true, true, "mpegts_source_unix_conn_"},
      {"udp, dumping off", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    {
      Fixture f;
      f.source.DumpPackets = c.dump;
      f.source.ReadTimeout = 10s;
      const int port = testsupport::FreePort(SOCK_DGRAM);
      const std::string sock = dir + "/feed.sock";
      Running run(f.source, c.unix_socket ? "unix+mpegts://" + sock : "udp://127.0.0.1:" + std::to_string(port));
      std::atomic<bool> stop{false};
      if (c.unix_socket) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
        // The socket listens once its file is there.
        while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::this_thread::yield();
        // Enough stream for the program tables and the first units.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(write(fd, ts.data(), ts.size()), static_cast<ssize_t>(ts.size()));
        EXPECT_NE(f.parent.stream.log.WaitFor("ready video H264; replace NTP"), "");
        run.params.Context->Set();
        EXPECT_EQ(run.Wait(), "terminated");
        close(fd);
      } else {
        // The capture must hold the stream's first datagram, so the sender
        // starts once the source's socket is there to queue it; one sent
        // before is lost, and the source could get ready on a later round's
        // tables and end before the next round begins.
        EXPECT_TRUE(common::testing::Eventually([&] { return UDPPortBound(port); }));
        Sender sender(port, ts, [&] { return stop.load(); });
        EXPECT_NE(f.parent.stream.log.WaitFor("ready video H264; replace NTP"), "");
        run.params.Context->Set();
        EXPECT_EQ(run.Wait(), "terminated");
        stop = true;
      }
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".pcapng") files.push_back(e.path().filename().string());
    }
    std::filesystem::current_path(old);
    if (c.prefix.empty()) {
      EXPECT_TRUE(files.empty());
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with(c.prefix)) << files[0];
    // The transport stream's first bytes were recorded.
    std::ifstream in(dir + "/" + files[0], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(data.find(std::string(ts.begin(), ts.begin() + 188)), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velm::staticsources::mpegts
