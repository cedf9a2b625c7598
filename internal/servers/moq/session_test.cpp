// The server and its sessions driven by our own client over QUIC and
// WebTransport on loopback, on a real path manager: publishing into a path,
// reading it back, the failures that end a session, and the sessions as the
// control API sees them.
#include "internal/servers/moq/session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/test_util.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"
#include "internal/servers/moq/server.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/format/h264.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::servers::moq {
namespace {

namespace cm = pmoq::controlmessage;
using common::Bytes;
using common::SharedBytes;
using common::testing::Eventually;

// Lets the test thread wait for a coroutine that runs on the runtime, so the tests read as plain
// sequential code.
template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::RunBlocking(rt, std::move(task));
}

// Keeps the logged lines in memory so that tests can wait for a session's closing reason. Sessions
// log from the runtime's threads while the test thread searches, so each access to the lines takes
// the mutex.
class Lines final : public logger::Writer {
 public:
  // Each level is accepted, so a test can look for a message without knowing the level it was
  // logged at.
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  size_t Count(std::string_view part) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Joins the lines in the order they were logged, each with a newline after it. Offsets in the
  // result therefore compare as log order, and a search that ends in "\n" matches only the end of
  // a line.
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// x264 Constrained Baseline 1920x1080, and an IDR slice.
const Bytes kSPS = {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x97, 0x01, 0x10, 0x00,
                    0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x2a};
const Bytes kPPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kNonIDR = {0x41, 0x9a, 0x02, 0x04};

// NAL units each after its length in 4 bytes.
SharedBytes AVCC(const std::vector<Bytes>& nalus) {
  // The length goes in big-endian order, so kPPS with its 4 bytes becomes 00 00 00 04 followed by
  // those bytes, and a list of units is their plain concatenation.
  Bytes out;
  for (const auto& n : nalus) {
    const auto len = static_cast<uint32_t>(n.size());
    out.push_back(static_cast<uint8_t>(len >> 24));
    out.push_back(static_cast<uint8_t>(len >> 16));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), n.begin(), n.end());
  }
  return SharedBytes(std::move(out));
}

// One 20 ms Opus packet (TOC of configuration 11, one frame) and its bytes.
const Bytes kOpus = {0x58, 0x01, 0x02, 0x03};

// The track names are what clients pass to Publish and Subscribe. The tests send track "0" under
// alias 1 and track "1" under alias 2, and keep alias 0 for the catalog itself.
const std::string kCatalog =
    R"({"version":1,"tracks":[{"name":"0","packaging":"loc","isLive":true,"codec":"avc3.640028"},)"
    R"({"name":"1","packaging":"loc","isLive":true,"codec":"opus","samplerate":48000,"channels":2}]})";

// The paths differ by their use in the tests: "live/cam" gets a working publisher, "live/none"
// gets none, "live/other" takes the publishers that fail or never finish, and "sec" asks for
// credentials in the fixture's Authenticate.
conf::PathMap Paths() {
  conf::PathMap m;
  for (const char* name : {"live/cam", "live/none", "live/other", "sec"}) {
    conf::Path p = conf::Path::WithDefaults();
    p.Name = name;
    m.emplace(name, std::move(p));
  }
  return m;
}

Bytes BytesOf(const SharedBytes& b) { return Bytes(b.View().begin(), b.View().end()); }

SharedBytes Text(std::string_view s) { return SharedBytes(Bytes(s.begin(), s.end())); }

// A subgroup as it arrived at a client.
struct Got {
  uint64_t alias = 0;
  uint64_t group = 0;
  std::optional<int64_t> timestamp;
  Bytes payload;
};

// Copies what the checks need out of the subgroup, so the result does not depend on how long the
// subgroup lives. Precondition: at least one object, since front() on an empty list is undefined.
// Objects after the first are ignored.
Got GotOf(const pmoq::subgroup::SubGroup& sg) {
  Got g;
  g.alias = sg.Header.TrackAlias;
  g.group = sg.Header.GroupID;
  const auto& o = sg.Objects.front();
  // The timestamp stays nullopt when the object carries no such property, which lets a test tell a
  // missing timestamp from one of 0.
  for (const auto& p : o.Properties) {
    if (const auto* t = std::get_if<pmoq::property::Timestamp>(&p)) g.timestamp = t->Value;
  }
  g.payload.assign(o.Payload.View().begin(), o.Payload.View().end());
  return g;
}

// The server, with the self-signed pair it makes in the test's own folder.
class SessionTest : public testsupport::InTempDir {
 protected:
  SessionTest() : InTempDir("moq-session") {}
  void SetUp() override {
    // The base class comes first, because the server writes its certificate pair under relative
    // names and those have to land in the test's folder.
    InTempDir::SetUp();
    pm_.PathConfs = Paths();
    // Accepts any path except "sec" with an empty user name. "sec" takes user/pass alone, and
    // absent credentials fail in the same way as wrong ones.
    pm_.Authenticate = [](auth::Request r) -> common::Task<auth::Result> {
      if (r.Path != "sec") co_return std::string();
      if (r.Credentials && r.Credentials->User == "user" && r.Credentials->Pass == "pass")
        co_return std::string("user");
      co_return tl::unexpected(auth::Error{common::Error("wrong credentials"), false});
    };
    pm_.Parent = &log_;
    pm_.Runtime = &rt_;
    pm_.Initialize();
    // Port 0 lets the system pick a free port for each listener, so tests can run side by side.
    // The real ports are read later through QUICPort() and HTTP3Port().
    server_.HTTP2Address = "127.0.0.1:0";
    server_.HTTP3Address = "127.0.0.1:0";
    server_.QUICAddress = "127.0.0.1:0";
    server_.PathManager = &pm_;
    server_.Parent = &log_;
    server_.Runtime = &rt_;
    ASSERT_TRUE(server_.Initialize());
    // Loaded after Initialize, which is what creates the pair. The clients pin the fingerprint of
    // this certificate, because no authority vouches for a self-signed one.
    auto cert = tls::Certificate::Load("auto.crt", "auto.key");
    ASSERT_TRUE(cert);
    cert_ = *cert;
  }
  void TearDown() override {
    // The server goes first, since its sessions use the path manager through a raw pointer. After
    // a test that closed the server itself this is a second Close.
    server_.Close();
    pm_.Close();
    InTempDir::TearDown();
  }

  // A failed listing reads as an empty list, so after the server is closed this reports no
  // sessions instead of an error.
  std::vector<defs::APIMoQSession> Sessions() {
    auto list = Sync(rt_, server_.APISessionsList());
    return list ? list->Items : std::vector<defs::APIMoQSession>{};
  }

  // Prepares a client for the QUIC listener without connecting it. The user info is placed
  // directly before the host, so a caller has to include the "@" in it. An ASSERT_ in here returns
  // from this helper alone, not from the calling test.
  void Configure(pmoq::Client& c, const std::string& version, const std::string& path = "/live/cam",
                 const std::string& userinfo = "") {
    auto u = common::ParseURL(common::Sprintf("moqt://%s127.0.0.1:%d%s", userinfo, server_.QUICPort(), path));
    ASSERT_TRUE(u);
    c.URL = *u;
    // Offering a single draft leaves nothing to negotiate, so the session runs with exactly the
    // version under test.
    c.ClientProtocols = {version};
    c.TLSConfig = tls::MakeConfig(cert_->LeafFingerprint());
    c.Runtime = &rt_;
  }

  // Publishes the catalog: the PUBLISH is answered once the catalog data
  // arrived.
  common::Status PublishCatalog(pmoq::Client& c, const std::string& catalog = kCatalog) {
    // Publish is started on a strand of its own and left running, because waiting for it here
    // would block for good: its answer depends on the catalog that this thread writes next. The
    // future then hands over the result of the PUBLISH.
    auto answered = common::asio::co_spawn(rt_.MakeStrand(), c.Publish("catalog", 0, {}), boost::asio::use_future);
    if (auto st = Sync(rt_, c.WriteSubGroup(0, 0, {}, {Text(catalog)})); !st) return st;
    return answered.get();
  }

  // Writes one access unit as the only object of its group, under alias 1. A key frame carries SPS
  // and PPS along with the IDR slice, so a reader can start decoding from that object alone.
  common::Status WriteVideo(pmoq::Client& c, uint64_t group, int64_t pts, bool key) {
    auto au = key ? AVCC({kSPS, kPPS, kIDR}) : AVCC({kNonIDR});
    return Sync(rt_, c.WriteSubGroup(1, group, {pmoq::property::Timestamp{pts}}, {au}));
  }
  // Alias 2 is the one the tests give to track "1" when they publish it.
  common::Status WriteAudio(pmoq::Client& c, uint64_t group, int64_t pts) {
    return Sync(rt_, c.WriteSubGroup(2, group, {pmoq::property::Timestamp{pts}}, {SharedBytes(Bytes(kOpus))}));
  }

  // A path the manager does not return counts as not ready, so the same check serves for waiting
  // until a publisher is gone.
  bool PathReady(const std::string& name) {
    auto p = Sync(rt_, pm_.APIPathsGet(name));
    return p && p->Ready;
  }

  // The one session the listener has, once it has one.
  std::optional<defs::APIMoQSession> OnlySession() {
    // Both no session and more than one give nullopt, so a caller can't mistake one of several
    // sessions for the one it made.
    auto all = Sessions();
    if (all.size() != 1) return std::nullopt;
    return all.front();
  }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the path manager and the log it points to, and the runtime that they run on goes last.
  common::Runtime rt_{4};
  std::shared_ptr<const tls::Certificate> cert_;
  Lines log_;
  core::PathManager pm_;
  Server server_;
};

// Each draft: our client publishes H.264 and Opus, another subscribes to the
// catalog and both tracks and gets one subgroup per object, of alias = its
// request id, in groups 0, 1, 2, ... with the timestamps published.
TEST_F(SessionTest, PublishAndReadEveryVersion) {
  for (const std::string version : {"moqt-16", "moqt-17", "moqt-18", "moqt-19"}) {
    SCOPED_TRACE(version);
    pmoq::Client pub;
    Configure(pub, version, "/live/cam?key=1");
    ASSERT_TRUE(Sync(rt_, pub.Initialize()));
    ASSERT_TRUE(PublishCatalog(pub));
    ASSERT_TRUE(Sync(rt_, pub.Publish("0", 1, {})));
    ASSERT_TRUE(Sync(rt_, pub.Publish("1", 2, {})));
    ASSERT_TRUE(WriteVideo(pub, 0, 0, true));
    ASSERT_TRUE(WriteAudio(pub, 0, 0));
    // The reader must not connect earlier: a subscription to a path without a stream is refused
    // and ends the session.
    ASSERT_TRUE(Eventually([&] { return PathReady("live/cam"); }));

    pmoq::Client reader;
    Configure(reader, version);
    ASSERT_TRUE(Sync(rt_, reader.Initialize()));
    common::testing::Collected<Got> catalog;
    ASSERT_TRUE(Sync(rt_, reader.Subscribe("catalog", [&](const pmoq::subgroup::SubGroup& sg) {
      catalog.Add(GotOf(sg));
      return common::Ok();
    })));
    // The catalog was published before this reader connected, so receiving it here shows that a
    // late subscriber still gets it.
    auto cat = catalog.WaitFor(1);
    ASSERT_EQ(cat.size(), 1u);
    EXPECT_EQ(cat[0].alias, 1u);  // the request id
    EXPECT_EQ(cat[0].group, 0u);
    pmoq::catalog::Catalog parsed;
    ASSERT_TRUE(parsed.Unmarshal(common::ByteView(cat[0].payload)));
    ASSERT_EQ(parsed.Tracks.size(), 2u);
    EXPECT_EQ(parsed.Tracks[0].Codec, "avc3.640028");
    EXPECT_EQ(parsed.Tracks[1].Codec, "opus");

    common::testing::Collected<Got> video;
    common::testing::Collected<Got> audio;
    ASSERT_TRUE(Sync(rt_, reader.Subscribe("0", [&](const pmoq::subgroup::SubGroup& sg) {
      video.Add(GotOf(sg));
      return common::Ok();
    })));
    ASSERT_TRUE(Sync(rt_, reader.Subscribe("1", [&](const pmoq::subgroup::SubGroup& sg) {
      audio.Add(GotOf(sg));
      return common::Ok();
    })));
    // The reader starts at a key frame.
    for (uint64_t g = 1; g <= 3; ++g) {
      // These are the publisher's groups 1 to 3, with group 1 as the key frame the reader needs.
      // Group 0 went out before the subscription, so the reader's own numbering starts at 0 with
      // what was published as group 1.
      ASSERT_TRUE(WriteVideo(pub, g, static_cast<int64_t>(g) * 3000, g == 1));
      ASSERT_TRUE(WriteAudio(pub, g, static_cast<int64_t>(g) * 960));
    }
    auto v = video.WaitFor(3);
    ASSERT_EQ(v.size(), 3u);
    // Each group travels on its own stream and streams may complete in a different order than they
    // were opened, so the groups are sorted before they are compared by position.
    std::sort(v.begin(), v.end(), [](const Got& a, const Got& b) { return a.group < b.group; });
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(v[i].alias, 2u);
      EXPECT_EQ(v[i].group, i);
      // The group numbers are the server's own while the timestamps pass through: the reader's
      // group 0 carries 3000, its group 2 carries 9000.
      EXPECT_EQ(v[i].timestamp, static_cast<int64_t>(i + 1) * 3000);
    }
    EXPECT_EQ(v[0].payload, BytesOf(AVCC({kSPS, kPPS, kIDR})));
    EXPECT_EQ(v[1].payload, BytesOf(AVCC({kNonIDR})));
    auto a = audio.WaitFor(3);
    // A lower bound, unlike the exact count for video, so the check also holds if more than the
    // three packets written after the subscription are delivered.
    ASSERT_GE(a.size(), 3u);
    std::sort(a.begin(), a.end(), [](const Got& x, const Got& y) { return x.group < y.group; });
    for (uint64_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].alias, 3u);
      EXPECT_EQ(a[i].group, i);
      EXPECT_EQ(a[i].payload, kOpus);
    }

    auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& s : sessions) {
      EXPECT_EQ(s.Version, version);
      EXPECT_EQ(s.Transport, "quic");
      EXPECT_EQ(s.Path, "live/cam");
      if (s.State == "publish") {
        EXPECT_EQ(s.Query, "key=1");
        // Media payloads alone are counted, without the catalog or the properties. Four Opus
        // packets give 16 bytes, two key frames of 12 + 25 + 4 + 5 = 46 give 92, and two other
        // frames of 4 + 4 give 16, so 124 in all. The 4-byte lengths are part of the video
        // payload.
        EXPECT_EQ(s.InboundBytes, 4 * kOpus.size() + 4 + kSPS.size() + 4 + kPPS.size() + 4 + kIDR.size() + 4 +
                                      kSPS.size() + 4 + kPPS.size() + 4 + kIDR.size() + 2 * (4 + kNonIDR.size()));
      } else {
        EXPECT_EQ(s.State, "read");
        EXPECT_GT(s.OutboundBytes, 0u);
      }
    }

    // The reader is closed explicitly because its callbacks refer to the collectors, which are
    // declared after it and so destroyed before it.
    Sync(rt_, reader.AsyncClose());
    Sync(rt_, pub.AsyncClose());
    // The next round publishes into the same path, so both sessions and the old publisher have to
    // be gone before it starts.
    ASSERT_TRUE(Eventually([&] { return Sessions().empty() && !PathReady("live/cam"); }));
  }
}

// A client that does the setup by hand, then sends requests and reads the
// answers on the raw streams.
struct Raw {
  std::shared_ptr<pmoq::Conn> conn;

  // Opens a bidirectional stream, sends one message and returns the stream still open. The request
  // lives as long as its stream, so the caller reads the answer from it and closes it to end the
  // request.
  common::Task<common::Result<std::shared_ptr<pmoq::Stream>>> Request(cm::Message m) {
    auto s = co_await conn->OpenStreamSync();
    if (!s) co_return common::Fail(s.error());
    auto b = cm::Marshal(m);
    // The array lives in the coroutine's frame, so the bytes stay valid while the write is
    // suspended.
    const SharedBytes parts[] = {SharedBytes(std::move(*b))};
    if (auto st = co_await (*s)->Write(parts); !st) co_return common::Fail(st.error());
    co_return *s;
  }
  // Sends the bytes as a complete unidirectional stream. The result is that of the write: a
  // failure to close is ignored, since in these tests the server may already have ended the
  // session.
  common::Task<common::Status> Uni(SharedBytes b) {
    auto s = co_await conn->OpenUniStreamSync();
    if (!s) co_return common::Fail(s.error());
    const SharedBytes parts[] = {std::move(b)};
    auto st = co_await (*s)->Write(parts);
    (void)(*s)->Close();
    co_return st;
  }
};

SharedBytes Message(const cm::Message& m) { return SharedBytes(*cm::Marshal(m)); }

// Builds a subgroup with one object and no timestamp. That is enough for a catalog, and for media
// that is refused because of its alias or the session's state.
SharedBytes SubGroupBytes(uint64_t alias, uint64_t group, const Bytes& payload) {
  pmoq::subgroup::SubGroup sg;
  sg.Header.IsFirstObject = true;
  sg.Header.TrackAlias = alias;
  sg.Header.GroupID = group;
  sg.Objects.push_back({.IDDelta = 0, .Properties = {}, .Payload = SharedBytes(Bytes(payload))});
  return SharedBytes(sg.Marshal());
}

cm::Subscribe SubscribeOf(uint64_t id, std::string track, const std::string& token = "") {
  cm::Subscribe s;
  s.RequestID = id;
  s.TrackName = std::move(track);
  // An empty token adds no parameter at all, which is how a client without credentials subscribes.
  if (!token.empty()) {
    pmoq::parameter::AuthorizationToken t;
    t.TokenType = 1;
    t.TokenValue.assign(token.begin(), token.end());
    s.Parameters.emplace_back(std::move(t));
  }
  return s;
}

// The publisher picks the alias, and the subgroups of the track then name it in place of the
// track's name.
cm::Publish PublishOf(uint64_t id, std::string track, uint64_t alias) {
  cm::Publish p;
  p.RequestID = id;
  p.TrackName = std::move(track);
  p.TrackAlias = alias;
  return p;
}

// Every failure ends its session alone, with "closed: " and the reason; the
// refusals of the path are answered with their code first.
TEST_F(SessionTest, FailuresEndOnlyTheirSession) {
  // A bystander that keeps reading through every case.
  pmoq::Client pub;
  // The bystander is a publisher. It keeps "live/cam" ready for the cases that name this path, and
  // its session is the one that must remain after each of them.
  Configure(pub, "moqt-19");
  ASSERT_TRUE(Sync(rt_, pub.Initialize()));
  ASSERT_TRUE(PublishCatalog(pub));
  ASSERT_TRUE(WriteVideo(pub, 0, 0, true));
  ASSERT_TRUE(Eventually([&] { return PathReady("live/cam"); }));

  struct Case {
    std::string name;
    std::string version;
    // The PATH option of the setup; nullopt: no setup by the client.
    std::optional<std::string> path;
    // Runs after the setup; null where the setup alone is enough to end the session.
    std::function<common::Task<void>(Raw&)> script;
    std::string closed;            // the reason logged
    // Compared with what expect_error read. A case whose script does not read the answer leaves
    // nullopt on both sides, so it makes no statement about a REQUEST_ERROR.
    std::optional<uint64_t> code;  // a REQUEST_ERROR's code, when one is answered
  };
  std::optional<uint64_t> answered;
  // Reads the answer, then ends the request as a client does.
  auto expect_error = [&answered](std::shared_ptr<pmoq::Stream> s) -> common::Task<void> {
    pmoq::StreamReader r(s);
    auto m = co_await r.ReadMessage();
    if (m) {
      // Any other message leaves the code unset, so a case that expects a code fails in the
      // comparison instead of here.
      if (const auto* e = std::get_if<cm::RequestError>(&*m)) answered = e->Code;
    }
    (void)s->Close();
  };
  // The list must outlive the scripts it holds: a coroutine made from a lambda reaches its
  // captures through the closure object, which here lives in the case's std::function.
  const std::vector<Case> cases = {
      {"missing PATH", "moqt-19", "", nullptr, "closed: missing PATH setup option", {}},
      {"empty PATH", "moqt-17", "/", nullptr, "closed: invalid PATH setup option: empty path", {}},
      {"relative PATH",
       "moqt-18",
       "live/cam",
       nullptr,
       "closed: invalid PATH setup option: invalid URI for request",
       {}},
      {"second SETUP",
       "moqt-19",
       "/live/cam",
       [](Raw& r) -> common::Task<void> {
         // PerformSetup has already sent the client's SETUP, so this valid one is refused purely
         // for being the second.
         cm::Setup s;
         s.Path = "/live/cam";
         (void)co_await r.Uni(Message(s));
       },
       "closed: SETUP stream is already present",
       {}},
      {"draft 16 SETUP on a unidirectional stream",
       "moqt-16",
       "/live/cam",
       [](Raw& r) -> common::Task<void> {
         // The setup proper has gone through by now. What is refused is the kind of stream, since
         // with draft 16 a SETUP does not belong on a unidirectional one.
         auto setup = Message(cm::Setup{});
         (void)co_await r.Uni(std::move(setup));
       },
       "closed: received SETUP over unidirectional stream with draft-16",
       {}},
      {"no stream on the path", "moqt-18", "/live/none",
       [&](Raw& r) -> common::Task<void> {
         // The path is configured but nobody publishes to it, so the refusal comes from the
         // missing stream and not from an unknown name.
         auto s = co_await r.Request(SubscribeOf(0, "catalog"));
         if (s) co_await expect_error(*s);
       },
       "closed: no stream is available on path 'live/none'", 16},
      {"wrong password", "moqt-17", "/sec",
       [&](Raw& r) -> common::Task<void> {
         // The credentials travel in the SUBSCRIBE and not in the setup, so the session gets
         // through its setup and the refusal can be answered on the request's stream.
         auto s = co_await r.Request(SubscribeOf(0, "catalog", "Basic dXNlcjp3cm9uZw=="));  // user:wrong
         if (s) co_await expect_error(*s);
       },
       "closed: failed to authenticate: wrong credentials", 1},
      {"51 tracks",
       "moqt-19",
       "/live/other",
       [](Raw& r) -> common::Task<void> {
         std::string c = R"({"version":1,"tracks":[)";
         // Produces the names "0" to "50", with a comma before each entry but the first.
         for (int i = 0; i < 51; ++i) {
           c += common::Sprintf(R"(%s{"name":"%d","packaging":"loc","codec":"opus","samplerate":48000})",
                                i == 0 ? "" : ",", i);
         }
         c += "]}";
         (void)co_await r.Request(PublishOf(0, "catalog", 0));
         (void)co_await r.Uni(SubGroupBytes(0, 0, Bytes(c.begin(), c.end())));
       },
       "closed: too many catalog tracks: 51",
       {}},
      {"alias 3",
       "moqt-16",
       "/live/other",
       [](Raw& r) -> common::Task<void> {
         // The catalog describes two tracks, which take the aliases 1 and 2, and 0 is the
         // catalog's own. That makes 3 the first alias without a track.
         auto pub = co_await r.Request(PublishOf(0, "catalog", 0));
         (void)co_await r.Uni(SubGroupBytes(0, 0, Bytes(kCatalog.begin(), kCatalog.end())));
         // Media once the path took the publisher (before, it would end an
         // idle session).
         if (pub) {
           pmoq::StreamReader answer(*pub);
           (void)co_await answer.ReadMessage();
         }
         (void)co_await r.Uni(SubGroupBytes(3, 0, kOpus));
       },
       "closed: track 3 not found",
       {}},
      {"media subgroup before any PUBLISH",
       "moqt-19",
       "/live/other",
       [](Raw& r) -> common::Task<void> { (void)co_await r.Uni(SubGroupBytes(1, 0, kOpus)); },
       "closed: unexpected subgroup of track 1 in state idle",
       {}},
      {"track before catalog",
       "moqt-18",
       "/live/cam",
       [](Raw& r) -> common::Task<void> { (void)co_await r.Request(SubscribeOf(0, "0")); },
       "closed: unexpected SUBSCRIBE in state idle",
       {}},
      {"track PUBLISH before the catalog's",
       "moqt-17",
       "/live/cam",
       [](Raw& r) -> common::Task<void> { (void)co_await r.Request(PublishOf(0, "0", 1)); },
       "closed: unexpected PUBLISH in state idle",
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    answered.reset();
    // The log is shared by all the cases, so the check below waits for one more matching line
    // instead of accepting one that was there before.
    const size_t before = log_.Count(tc.closed);
    // The URL serves for dialing. The path under test is passed to PerformSetup instead, which
    // lets a case send a value that a regular client would not.
    auto u = common::ParseURL(common::Sprintf("moqt://127.0.0.1:%d/", server_.QUICPort()));
    auto dialed = Sync(rt_, pmoq::DialQUIC(rt_, *u, tls::MakeConfig(cert_->LeafFingerprint()), {tc.version}));
    ASSERT_TRUE(dialed) << dialed.error().Message();
    Raw raw{dialed->Conn};
    // The setup may fail on our side when the server ends first.
    (void)Sync(rt_, pmoq::PerformSetup(*raw.conn, tc.version, *tc.path));
    if (tc.script) Sync(rt_, tc.script(raw));
    // The end of the session is seen through the log, because the server writes the reason there
    // while the connection itself may already be gone.
    EXPECT_TRUE(Eventually([&] { return log_.Count(tc.closed) > before; })) << log_.All();
    EXPECT_EQ(answered, tc.code);
    raw.conn->CloseWithError(0, "");
    // Waited for before the next case starts, so that nothing of this connection is left to run
    // after Raw is destroyed.
    Sync(rt_, raw.conn->Release());
    // Only the publisher is left.
    EXPECT_TRUE(Eventually([&] { return Sessions().size() == 1; }));
  }
  EXPECT_TRUE(PathReady("live/cam"));
  Sync(rt_, pub.AsyncClose());
}

// A track subscription ends with its request stream; the session and its
// catalog subscription go on.
TEST_F(SessionTest, ClosingATrackRequestEndsOnlyThatSubscription) {
  pmoq::Client pub;
  Configure(pub, "moqt-18");
  ASSERT_TRUE(Sync(rt_, pub.Initialize()));
  ASSERT_TRUE(PublishCatalog(pub));
  ASSERT_TRUE(WriteVideo(pub, 0, 0, true));
  ASSERT_TRUE(Eventually([&] { return PathReady("live/cam"); }));

  auto u = common::ParseURL(common::Sprintf("moqt://127.0.0.1:%d/", server_.QUICPort()));
  auto dialed = Sync(rt_, pmoq::DialQUIC(rt_, *u, tls::MakeConfig(cert_->LeafFingerprint()), {"moqt-18"}));
  ASSERT_TRUE(dialed);
  Raw raw{dialed->Conn};
  ASSERT_TRUE(Sync(rt_, pmoq::PerformSetup(*raw.conn, "moqt-18", "/live/cam")));
  auto cat = Sync(rt_, raw.Request(SubscribeOf(0, "catalog")));
  ASSERT_TRUE(cat);
  pmoq::StreamReader cat_reader(*cat);
  auto ok = Sync(rt_, cat_reader.ReadMessage());
  ASSERT_TRUE(ok && std::holds_alternative<cm::SubscribeOk>(*ok));

  // The second round subscribes to the same track again, which shows that closing the first
  // request really freed it. The request ids are 1 and 2, after the catalog's 0, and the server
  // hands each back as the track's alias.
  for (int round = 0; round < 2; ++round) {
    auto track = Sync(rt_, raw.Request(SubscribeOf(1 + round, "0")));
    ASSERT_TRUE(track);
    pmoq::StreamReader track_reader(*track);
    auto track_ok = Sync(rt_, track_reader.ReadMessage());
    ASSERT_TRUE(track_ok && std::holds_alternative<cm::SubscribeOk>(*track_ok));
    EXPECT_EQ(std::get<cm::SubscribeOk>(*track_ok).TrackAlias, static_cast<uint64_t>(1 + round));
    ASSERT_TRUE((*track)->Close());
  }
  // Both subscriptions ended; the session reads on.
  auto pub_and_reader = [&] { return Sessions().size() == 2; };
  EXPECT_TRUE(pub_and_reader());
  // The log is new with each test, so a single "closed: " line of any session would show up here.
  EXPECT_FALSE(log_.Has("closed: "));

  // Closing the catalog request ends the session.
  ASSERT_TRUE((*cat)->Close());
  EXPECT_TRUE(Eventually([&] { return log_.Has("closed: SUBSCRIBE catalog stream closed"); })) << log_.All();
  // The one left is the publisher: a reader that ends does not take the path's source with it.
  EXPECT_TRUE(Eventually([&] { return Sessions().size() == 1; }));
  raw.conn->CloseWithError(0, "");
  Sync(rt_, raw.conn->Release());
  Sync(rt_, pub.AsyncClose());
}

// A publisher of our own that writes units straight into a path.
class DirectPublisher final : public defs::Publisher {
 public:
  // Writing units into the path directly leaves the publishing side without a session or
  // connection of its own, so the limit that is reached can only be the reader's.
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "test", .ID = "x"}; }
  void Close() override {}
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

// The process's resident memory, in bytes.
size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  // The first two numbers of statm are the total and the resident size in pages. With pages of
  // 4096 bytes, 1000 resident pages give 4,096,000. If the file can't be read the result is 0.
  size_t pages = 0;
  size_t resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A reader that takes no stream: the connection's queue of one-shot writes
// fills, then video is dropped until a key frame, with a warning; dropped
// objects take no group id, and once the reader takes streams again the
// track goes on at the next key frame.
TEST_F(SessionTest, DropsVideoUntilAKeyFrameWhenThePeerTakesNoStreams) {
  auto media = std::make_shared<rivelka::description::Media>();
  media->Type = "video";
  auto h264 = std::make_shared<rivelka::format::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  media->Formats.push_back(h264);
  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = {media};
  // The path gets a raw pointer to this object, so it is removed from the path at the end of the
  // test, before it goes out of scope.
  DirectPublisher direct;
  auto added = Sync(rt_, pm_.AddPublisher({.Author = &direct,
                                           .Desc = desc,
                                           .UseRTPPackets = false,
                                           .ReplaceNTP = true,
                                           .ConfToCompare = nullptr,
                                           .AccessRequest = {.Name = "live/cam", .Publish = true}}));
  ASSERT_TRUE(added) << added.error().Message();
  int64_t frame = 0;
  // The frame counter advances for each frame written, whether or not it is delivered. Delivered
  // neighbours are therefore 3000 apart, and a larger step in what the reader receives marks
  // dropped frames.
  auto write = [&](bool key) {
    unit::Unit u;
    u.PTS = frame++ * 3000;
    u.Payload = key ? unit::PayloadH264({SharedBytes(Bytes(kSPS)), SharedBytes(Bytes(kPPS)), SharedBytes(Bytes(kIDR))})
                    : unit::PayloadH264({SharedBytes(Bytes(kNonIDR))});
    // The unit is matched to the stream by the media and format objects, so these have to be the
    // ones from the description given to AddPublisher.
    added->SubStream->WriteUnit(*media, *h264, std::move(u));
  };
  write(true);
  ASSERT_TRUE(Eventually([&] { return PathReady("live/cam"); }));

  // The reader gives the server two unidirectional streams: the catalog's
  // and one object's.
  protocols::quic::EndpointConfig ec;
  ec.Runtime = &rt_;
  ec.Address = "127.0.0.1:0";
  // Set on an endpoint of the test's own, before dialing, because the limit is announced to the
  // server during the handshake. Draft 16 suits this test, as its SETUP takes up none of the
  // unidirectional streams.
  ec.Transport.MaxStreamsUni = 2;
  auto ep = protocols::quic::Endpoint::Listen(ec);
  ASSERT_TRUE(ep);
  auto qc =
      Sync(rt_, (*ep)->Dial(common::Sprintf("127.0.0.1:%d", server_.QUICPort()),
                            {.ServerName = "", .ALPN = {"moqt-16"}, .Pin = tls::MakeConfig(cert_->LeafFingerprint())}));
  ASSERT_TRUE(qc) << qc.error().Message();
  Raw raw{std::make_shared<pmoq::ConnQUIC>(*qc)};
  ASSERT_TRUE(Sync(rt_, pmoq::PerformSetup(*raw.conn, "moqt-16", "/live/cam")));
  std::vector<std::shared_ptr<pmoq::Stream>> requests;
  for (const char* track : {"catalog", "0"}) {
    // The ids are the positions in the list: 0 for the catalog and 1 for the track, which is the
    // alias the reading loop looks for. The streams are kept because closing a request ends its
    // subscription.
    auto s = Sync(rt_, raw.Request(SubscribeOf(requests.size(), track)));
    ASSERT_TRUE(s);
    pmoq::StreamReader r(*s);
    auto ok = Sync(rt_, r.ReadMessage());
    ASSERT_TRUE(ok && std::holds_alternative<cm::SubscribeOk>(*ok));
    requests.push_back(*s);
  }

  // A key frame every 100 frames, until the queue is full and more.
  const int64_t queued = static_cast<int64_t>(protocols::quic::Conn::MaxPendingWrites);
  while (frame < queued + 350) write(frame % 100 == 0);
  ASSERT_TRUE(Eventually([&] { return log_.Has("connection is out of stream credit"); })) << log_.All();

  // The reader takes the streams now, in the order they were opened.
  std::mutex got_mu;
  std::vector<Got> got;
  std::atomic<bool> stop{false};
  // Reads in the background while the test thread goes on writing frames. The future tells whether
  // the loop has ended, and the mutex guards the list that both sides use.
  auto reading = common::asio::co_spawn(
      rt_.MakeStrand(),
      [&]() -> common::Task<void> {
        while (!stop) {
          auto in = co_await raw.conn->AcceptUniStream();
          // Accepting fails once the connection is closed, which is how the loop ends while no
          // stream is coming in.
          if (!in) co_return;
          pmoq::StreamReader r(*in);
          auto sg = co_await r.ReadSubGroup();
          if (!sg) co_return;
          // Skips the catalog, whose alias is 0. Each stream is then given up with CancelRead, so
          // that it counts as finished and the server can get credit for a new one.
          if (sg->Header.TrackAlias == 1) {
            std::lock_guard lock(got_mu);
            got.push_back(GotOf(*sg));
          }
          (*in)->CancelRead(0);
        }
      },
      boost::asio::use_future);
  // Queued objects are delivered first; then a key frame starts the track
  // again.
  ASSERT_TRUE(Eventually([&] {
    // Each poll writes one more frame, because a track that dropped frames can't resume without a
    // new key frame. Here one comes every 10 frames. The wait also stops if the reading loop has
    // ended, so a lost connection does not use up the whole timeout.
    write(frame % 10 == 0);
    std::lock_guard lock(got_mu);
    return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
           got.size() > static_cast<size_t>(queued) + 20;
  }));
  stop = true;
  // Setting the flag is not enough, since the loop may be suspended in AcceptUniStream. Closing
  // the connection wakes it, and only after it has ended are the objects it refers to released.
  raw.conn->CloseWithError(0, "");
  reading.wait();
  Sync(rt_, raw.conn->Release());
  (*ep)->Close();

  ASSERT_GT(got.size(), static_cast<size_t>(queued) + 20);
  int64_t last_pts = -1;
  int gaps = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // No sorting is needed: the server opens the streams in group order, and the loop accepts and
    // reads them one at a time.
    EXPECT_EQ(got[i].group, i);  // no group id for a dropped object
    ASSERT_TRUE(got[i].timestamp);
    // The first object has no predecessor to compare with. After that, 3000 followed by 6000 is
    // continuous, while 6000 followed by 300000 is a gap, and the object at 300000 has to be a key
    // frame.
    if (*got[i].timestamp != last_pts + 3000 && i > 0) {
      ++gaps;
      // Past a gap, the first object is a key frame.
      EXPECT_EQ(got[i].payload, BytesOf(AVCC({kSPS, kPPS, kIDR}))) << "at " << i;
    }
    last_pts = *got[i].timestamp;
  }
  // Without a gap the loop above would have passed without checking a single restart.
  EXPECT_GE(gaps, 1);
  Sync(rt_, added->Path->RemovePublisher({.Author = &direct}));
}

// A publisher the path has not taken yet (its catalog is still to come)
// fills its credit with subgroups of 10 MiB: they wait unread, and the
// server's memory does not grow with them.
TEST_F(SessionTest, MediaBeforeThePublisherIsTakenWaitsUnread) {
  auto u = common::ParseURL(common::Sprintf("moqt://127.0.0.1:%d/", server_.QUICPort()));
  auto dialed = Sync(rt_, pmoq::DialQUIC(rt_, *u, tls::MakeConfig(cert_->LeafFingerprint()), {"moqt-19"}));
  ASSERT_TRUE(dialed);
  Raw raw{dialed->Conn};
  ASSERT_TRUE(Sync(rt_, pmoq::PerformSetup(*raw.conn, "moqt-19", "/live/other")));
  // The PUBLISH is sent but its catalog data never is, so the path has no tracks to take and the
  // session stays in between for the rest of the test.
  auto publish = Sync(rt_, raw.Request(PublishOf(0, "catalog", 0)));
  ASSERT_TRUE(publish);

  // Client and server share this process, so the client's memory counts too. All streams share
  // this one buffer, and it is filled before the first measurement, so it does not show up as
  // growth.
  const SharedBytes payload(Bytes(pmoq::subgroup::MaxPayloadSize, 0xAB));
  const size_t before = ResidentBytes();
  constexpr int kStreams = 90;
  for (int i = 0; i < kStreams; ++i) {
    // Alias 1, with a group of its own for each stream. The alias has no track behind it yet, as
    // the catalog that would define it is missing.
    auto parts = pmoq::subgroup::Gather({false, true, 1, static_cast<uint64_t>(i)}, {}, {payload}).Parts();
    ASSERT_TRUE(raw.conn->WriteUniStream(parts));
  }
  // Every stream's header was read, and nothing more is.
  ASSERT_TRUE(Eventually([&] {
    // One line per stream shows that the server has seen all 90 before memory is measured.
    // Measured earlier, the growth could look small merely because little had arrived.
    return log_.Count("subgroup of track 1 waits for the path to take the publisher") == kStreams;
  })) << log_.All();
  const size_t after = ResidentBytes();
  // The sizes are unsigned, so a plain difference would wrap around if memory had shrunk. With 100
  // before and 90 after this gives 90 - 90 = 0.
  const size_t grown = after - std::min(before, after);
  // Buffering 90 payloads of 10 MiB would take about 900 MiB, far above the 128 MiB allowed here.
  // The margin leaves room for headers and the transport's own buffers.
  EXPECT_LT(grown, size_t{128} << 20) << "grew by " << grown;
  auto item = OnlySession();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->State, "publish");
  // The PUBLISH has already moved the session to "publish", yet payload bytes count only when they
  // are read.
  EXPECT_EQ(item->InboundBytes, 0u);

  raw.conn->CloseWithError(0, "");
  Sync(rt_, raw.conn->Release());
  EXPECT_TRUE(Eventually([&] { return Sessions().empty(); }));
}

// The parent of sessions made by hand.
class HandParent final : public sessionParent {
 public:
  // The log is held by reference and has to outlive this parent. The fixture's log does, as it
  // lives for the whole test.
  explicit HandParent(Lines& log) : log_(log) {}
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override { log_.LogText(level, text); }
  // Records that the session reported its end, in place of removing it from a list.
  void closeSession(const std::shared_ptr<session>&) override { closed.Set(); }
  common::Signal closed;

 private:
  Lines& log_;
};

// Over WebTransport the path comes from the request: a setup that names one
// (or an authority) ends the session; one that does not reads the request's
// path.
TEST_F(SessionTest, WebTransportTakesThePathOfItsRequest) {
  struct Case {
    std::string name;
    cm::Setup setup;
    std::string closed;  // empty: the session serves
  };
  cm::Setup with_path;
  with_path.Path = "/live/cam";
  cm::Setup with_authority;
  with_authority.Authority = "example.com";
  const Case cases[] = {
      {"PATH", with_path, "closed: received PATH setup option over WebTransport"},
      {"AUTHORITY", with_authority, "closed: received AUTHORITY setup option over WebTransport"},
      {"neither", cm::Setup{}, ""},
  };
  // A plain QUIC endpoint stands in for the WebTransport listener. The session is made by hand
  // with its WebTransport flag set, so the test can send setup options of its own choice.
  protocols::quic::EndpointConfig sc;
  sc.Runtime = &rt_;
  sc.Address = "127.0.0.1:0";
  sc.GetCertificate = [cert = cert_] { return cert; };
  sc.ALPN = {"moqt-17"};
  auto server = protocols::quic::Endpoint::Listen(sc);
  ASSERT_TRUE(server);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto u = common::ParseURL("moqt://" + (*server)->LocalAddr().String() + "/");
    auto dialed = Sync(rt_, pmoq::DialQUIC(rt_, *u, tls::MakeConfig(cert_->LeafFingerprint()), {"moqt-17"}));
    ASSERT_TRUE(dialed);
    // The connections come one at a time, so the one accepted here is the one dialed just before.
    auto accepted = Sync(rt_, (*server)->Accept());
    ASSERT_TRUE(accepted);
    HandParent parent(log_);
    common::WaitGroup wg;
    session::Config c;
    c.Conn = std::make_shared<pmoq::ConnQUIC>(*accepted);
    c.Version = "moqt-17";
    c.WebTransport = true;
    // Without the leading slash, in the form that the path manager uses for its names.
    c.PathName = "live/cam";
    c.Query = "a=1";
    c.UserAgent = "test-agent";
    c.PathManager = &pm_;
    c.Parent = &parent;
    c.WG = &wg;
    c.Runtime = &rt_;
    auto s = std::make_shared<session>(std::move(c));
    s->initialize();

    Raw raw{dialed->Conn};
    // The server's SETUP is read before the client sends its own. The lambda is a temporary, but
    // it lives until the end of the full expression and Sync blocks until then, so its captures
    // stay valid.
    Sync(rt_, [&]() -> common::Task<void> {
      auto in = co_await raw.conn->AcceptUniStream();
      // EXPECT with a co_return, because ASSERT_ expands to a plain return, which a coroutine may
      // not contain.
      EXPECT_TRUE(in);
      if (!in) co_return;
      pmoq::StreamReader r(*in);
      auto m = co_await r.ReadMessage();
      EXPECT_TRUE(m && std::holds_alternative<cm::Setup>(*m));
      (void)co_await raw.Uni(Message(tc.setup));
    }());
    if (tc.closed.empty()) {
      // Not ready: the path is named, and answered for.
      auto req = Sync(rt_, raw.Request(SubscribeOf(0, "catalog")));
      ASSERT_TRUE(req);
      pmoq::StreamReader r(*req);
      auto m = Sync(rt_, r.ReadMessage());
      ASSERT_TRUE(m && std::holds_alternative<cm::RequestError>(*m));
      // The name in the reason proves that the session took its path from the configuration, since
      // this setup carried none.
      EXPECT_EQ(std::get<cm::RequestError>(*m).Reason, "no stream is available on path 'live/cam'");
      const auto item = s->apiItem();
      EXPECT_EQ(item.Transport, "webtransport");
      EXPECT_EQ(item.Path, "live/cam");
      EXPECT_EQ(item.Query, "a=1");
      EXPECT_EQ(item.UserAgent, "test-agent");
      EXPECT_EQ(item.State, "read");
      EXPECT_EQ(item.Version, "moqt-17");
      EXPECT_EQ(s->APIReaderDescribe().Type, "moqSession");
      (void)(*req)->Close();
    } else {
      // Waiting for the session's end first means the log can be checked once, without polling.
      Sync(rt_, s->Done());
      EXPECT_TRUE(log_.Has(tc.closed)) << log_.All();
    }
    Sync(rt_, s->Done());
    // The parent, the wait group and the config's targets are locals of this round, so the
    // session's tasks have to be finished before they go out of scope.
    Sync(rt_, wg.Wait());
    EXPECT_TRUE(parent.closed.IsSet());
    raw.conn->CloseWithError(0, "");
    Sync(rt_, raw.conn->Release());
  }
  (*server)->Close();
}

// The path and query of a native client's PATH option.
TEST(SessionSetup, PathFromSetupOption) {
  struct Case {
    std::string option;
    std::string name;
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {"/live/cam?key=1", "live/cam", "key=1", ""},
      {"//live/cam//", "live/cam", "", ""},
      {"moqt://relay.example:4443/live/cam?a=1&b=2", "live/cam", "a=1&b=2", ""},
      {"/", "", "", "invalid PATH setup option: empty path"},
      {"", "", "", "missing PATH setup option"},
      {"live/cam", "", "", "invalid PATH setup option: invalid URI for request"},
      {"/a%zz", "", "", "invalid PATH setup option: parse \"/a%zz\": invalid URL escape \"%zz\""},
  };
  // Where an error is given, only its message is compared and name and query are left out. The
  // accepted forms show that slashes are trimmed at both ends, so "//live/cam//" gives "live/cam",
  // and that a full URL loses its scheme and host.
  for (const auto& c : cases) {
    auto p = pathFromSetupOption(c.option);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.option << ": " << p.error().Message();
      EXPECT_EQ(p->Name, c.name);
      EXPECT_EQ(p->Query, c.query);
    } else {
      ASSERT_FALSE(p) << c.option;
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

// The credentials of an authorization token.
TEST(SessionCredentials, FromAuthorizationToken) {
  struct Case {
    std::string token;  // empty: no parameter
    auth::Credentials want;
  };
  const Case cases[] = {
      {"", {}},
      {"Basic dXNlcjpwYXNz", {.User = "user", .Pass = "pass", .Token = ""}},
      {"Basic dXNlcjpwYTpzcw==", {.User = "user", .Pass = "pa:ss", .Token = ""}},
      {"Basic dXNlcg==", {}},  // no ":"
      {"Basic !!!", {}},
      {"Bearer abc.def", {.User = "", .Pass = "", .Token = "abc.def"}},
      {"Digest x", {}},
  };
  // A malformed token or an unknown scheme is not an error: it gives the same empty credentials as
  // no token, and whether those suffice is left to the path. The user name ends at the first ":",
  // so the password "pa:ss" keeps its own.
  for (const auto& c : cases) {
    pmoq::parameter::Parameters ps;
    if (!c.token.empty()) {
      pmoq::parameter::AuthorizationToken t;
      t.TokenValue.assign(c.token.begin(), c.token.end());
      ps.emplace_back(std::move(t));
    }
    EXPECT_EQ(*credentialsFromAuthorizationToken(ps), c.want) << c.token;
  }
}

}  // namespace
}  // namespace velm::servers::moq

namespace velm::servers::moq {
namespace {

// The newest draft that both sides know, whatever the client's order.
TEST(ServerVersion, SelectMoqtVersion) {
  // The entries may be quoted or bare, and parameters such as ";q=1" are ignored. Unknown drafts
  // are passed over even when they are newer, so "moqt-99" loses to "moqt-18". Where nothing
  // matches, an empty or broken header included, the result is an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {R"("moqt-16", "moqt-18";q=1, "moqt-99")", "moqt-18"},
      {R"("moqt-19")", "moqt-19"},
      {"moqt-16 , moqt-17", "moqt-17"},
      {R"("moqt-15")", ""},
      {R"(,;, "")", ""},
      {"", ""},
  };
  for (const auto& [header, version] : cases) EXPECT_EQ(selectMoqtVersion(header), version) << header;
}

// A session of each listener, as the API shows them; get and kick of an
// unknown id; Close ends both sessions before it returns, and every request
// after it answers "terminated".
TEST_F(SessionTest, SessionsOfBothListenersInTheAPI) {
  pmoq::Client native;
  Configure(native, "moqt-17");
  ASSERT_TRUE(Sync(rt_, native.Initialize()));
  pmoq::Client wt;
  // The endpoint's trailing "/moq" is not part of the path: the session is expected under
  // "live/cam", with the query kept apart.
  auto u = common::ParseURL(common::Sprintf("moqt://127.0.0.1:%d/live/cam/moq?a=1", server_.HTTP3Port()));
  ASSERT_TRUE(u);
  wt.URL = *u;
  wt.Transport = "webtransport";
  // The older draft is offered first, so getting "moqt-18" shows that the client's order does not
  // decide.
  wt.ClientProtocols = {"moqt-16", "moqt-18"};
  wt.TLSConfig = tls::MakeConfig(server_.Fingerprint());
  wt.Runtime = &rt_;
  ASSERT_TRUE(Sync(rt_, wt.Initialize()));

  ASSERT_TRUE(Eventually([&] { return Sessions().size() == 2; }));
  std::map<std::string, defs::APIMoQSession> by_transport;
  for (auto& s : Sessions()) by_transport[s.Transport] = s;
  // Two sessions over the same transport would have overwritten each other in the map, so this
  // size confirms one of each.
  ASSERT_EQ(by_transport.size(), 2u);
  EXPECT_EQ(by_transport["quic"].Version, "moqt-17");
  EXPECT_EQ(by_transport["webtransport"].Version, "moqt-18");
  EXPECT_EQ(by_transport["webtransport"].Path, "live/cam");
  EXPECT_EQ(by_transport["webtransport"].Query, "a=1");
  auto got = Sync(rt_, server_.APISessionsGet(by_transport["quic"].ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "moqt-17");

  // A client that offers no draft of ours is refused.
  pmoq::Client old;
  old.URL = *u;
  old.Transport = "webtransport";
  old.ClientProtocols = {"moqt-15"};
  old.TLSConfig = wt.TLSConfig;
  old.Runtime = &rt_;
  EXPECT_FALSE(Sync(rt_, old.Initialize()));

  // A fresh id that belongs to no session. It serves again after the close, where the answer must
  // be about the server and no longer about the id.
  const common::UUID unknown = common::UUID::New();
  EXPECT_EQ(Sync(rt_, server_.APISessionsGet(unknown)).error().Message(), "session not found");
  EXPECT_EQ(Sync(rt_, server_.APISessionsKick(unknown)).error().Message(), "session not found");

  server_.Close();
  const std::string log = log_.All();
  // The newline restricts this to the server's own closing line, as a session's line goes on with
  // ": " and a reason.
  const size_t closed = log.find("[MoQ] closed\n");
  ASSERT_NE(closed, std::string::npos) << log;
  size_t ended = 0;
  // Walks through the sessions' closing lines, moving one character past each match. An offset
  // below that of the server's line means that the session ended first.
  for (size_t at = log.find("] closed: "); at != std::string::npos; at = log.find("] closed: ", at + 1)) {
    EXPECT_LT(at, closed);
    ++ended;
  }
  // One line for each listed session. The refused client above adds none, because it never got
  // one.
  EXPECT_EQ(ended, 2u) << log;
  EXPECT_EQ(Sync(rt_, server_.APISessionsList()).error().Message(), "terminated");
  EXPECT_EQ(Sync(rt_, server_.APISessionsKick(unknown)).error().Message(), "terminated");
  Sync(rt_, native.AsyncClose());
  Sync(rt_, wt.AsyncClose());
}

}  // namespace
}  // namespace velm::servers::moq
