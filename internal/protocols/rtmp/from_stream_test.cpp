#include "internal/protocols/rtmp/from_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/protocols/rtmp/handing_conn_test_util.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::protocols::rtmp {
namespace {

namespace fmt = rivelka::format;
namespace desc = rivelka::description;

// A peer that takes every message and never sends one until closed.
class FakeConn final : public marvoth::Conn {
 public:
  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  common::Task<common::Result<marvoth::message::Message>> Read() override {
    co_await closed.Wait();
    co_return common::Fail(common::ErrEOF);
  }
  common::Task<common::Status> Write(marvoth::message::Message) override {
    ++written;
    co_return common::Ok();
  }
  common::Signal closed;
  int written = 0;
};

class Lines final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

std::shared_ptr<fmt::MPEG4Audio> AAC() {
  auto f = std::make_shared<fmt::MPEG4Audio>();
  auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  c->Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c->SampleRate = 44100;
  c->ChannelConfig = 2;
  c->ChannelCount = 2;
  f->Config = c;
  return f;
}

// AAC as an RTSP publisher announces it (the stream packetizes it again).
std::shared_ptr<fmt::MPEG4Audio> AnnouncedAAC() {
  auto f = AAC();
  f->PayloadTyp = 97;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  return f;
}

std::shared_ptr<fmt::LPCM> LPCM(int depth, int rate, int channels) {
  auto f = std::make_shared<fmt::LPCM>();
  f->BitDepth = depth;
  f->SampleRate = rate;
  f->ChannelCount = channels;
  return f;
}

std::shared_ptr<fmt::G711> G711(int rate) {
  auto f = std::make_shared<fmt::G711>();
  f->MULaw = true;
  f->SampleRate = rate;
  f->ChannelCount = 1;
  return f;
}

std::shared_ptr<fmt::Opus> Opus() {
  auto f = std::make_shared<fmt::Opus>();
  f->ChannelCount = 2;
  return f;
}

std::shared_ptr<desc::Media> MediaOf(std::string type, std::shared_ptr<fmt::Format> f) {
  auto m = std::make_shared<desc::Media>();
  m->Type = std::move(type);
  m->Formats.push_back(std::move(f));
  return m;
}

common::Task<common::Result<std::shared_ptr<marvoth::Writer>>> Convert(FromStreamParams p) {
  co_return co_await FromStream(std::move(p));
}

// A path with AV1 video and AAC audio, as the players of these tests read
// it.
struct AV1AndAAC {
  std::shared_ptr<fmt::AV1> av1 = std::make_shared<fmt::AV1>();
  std::shared_ptr<fmt::MPEG4Audio> aac = AnnouncedAAC();
  std::shared_ptr<desc::Session> session = [this] {
    auto s = std::make_shared<desc::Session>();
    s->Medias = {MediaOf("video", av1), MediaOf("audio", aac)};
    return s;
  }();
};

// Writes frames of a pattern to an AV1 and AAC path: 'V' a video frame,
// anything else an audio frame that carries its number, so that the order
// of audio frames shows.
class PatternWriter {
 public:
  PatternWriter(stream::SubStream& sub, const AV1AndAAC& path) : sub_(sub), path_(path) {}

  // Writes one frame; returns what HandingConn records of it: 'V', or 'A'
  // and the character '0' + the audio frame's number.
  std::string Write(char kind) {
    if (kind == 'V') {
      unit::Unit u;
      u.PTS = video_pts_ += 3000;
      u.Payload = unit::PayloadAV1({common::SharedBytes(common::Bytes{0x08, 0x00, 0x00, 0x00, 0x00}),
                                    common::SharedBytes(common::Bytes{0x30, 0xAA})});
      sub_.WriteUnit(*path_.session->Medias[0], *path_.av1, std::move(u));
      return "V";
    }
    unit::Unit a;
    a.PTS = audio_pts_ += 1024;
    a.Payload = unit::PayloadMPEG4Audio({common::SharedBytes(common::Bytes{number_, 0x55})});
    sub_.WriteUnit(*path_.session->Medias[1], *path_.aac, std::move(a));
    return {'A', static_cast<char>('0' + number_++)};
  }

 private:
  stream::SubStream& sub_;
  const AV1AndAAC& path_;
  uint8_t number_ = 0;
  int64_t video_pts_ = 0;
  int64_t audio_pts_ = 0;
};

// The parameters of a player reading `out` (of a stream started with
// `session`) through `reader`, writing to `conn`.
FromStreamParams PlayerParams(std::shared_ptr<const desc::Session> session, std::shared_ptr<const desc::Session> out,
                              stream::Reader& reader, marvoth::Conn& conn) {
  FromStreamParams p;
  p.OrigDesc = std::move(session);
  p.OutDesc = std::move(out);
  p.Reader = &reader;
  p.Conn = &conn;
  p.SetWriteDeadline = [](std::chrono::steady_clock::time_point) {};
  p.WriteTimeout = std::chrono::seconds(1);
  return p;
}

// The parameters of a player of the stream `s` (started with `session`)
// that announced AV1.
FromStreamParams AV1Player(const std::shared_ptr<desc::Session>& session, stream::Stream& s, stream::Reader& reader,
                           marvoth::Conn& conn) {
  auto p = PlayerParams(session, s.OutDescCopy(), reader, conn);
  p.FourCCs = {"av01"};
  return p;
}

// Which formats become tracks, which are skipped with their numbers, for
// classic players and for players that announce codecs.
TEST(FromStream, ChoosesTracks) {
  struct Case {
    std::string name;
    std::vector<std::shared_ptr<desc::Media>> medias;
    marvoth::amf0::StrictArray fourccs;
    std::vector<int> chosen;  // format numbers, from 1
  };
  auto h264 = [] { return MediaOf("video", std::make_shared<fmt::H264>()); };
  const Case cases[] = {
      {"classic player",
       {h264(), MediaOf("audio", AAC()), MediaOf("audio", AAC()), MediaOf("audio", Opus())},
       {},
       {1, 2}},
      {"announced Opus and HEVC",
       {h264(), MediaOf("audio", AAC()), MediaOf("audio", AAC()), MediaOf("audio", Opus())},
       {"Opus", "hvc1"},
       {1, 2, 3, 4}},
      {"H.265 for a classic player",
       {MediaOf("video", std::make_shared<fmt::H265>()), MediaOf("audio", AAC())},
       {},
       {2}},
      {"H.265 announced", {MediaOf("video", std::make_shared<fmt::H265>())}, {"hvc1"}, {1}},
      {"LPCM at 44100 Hz, 16 bits", {MediaOf("audio", LPCM(16, 44100, 2))}, {}, {1}},
      {"LPCM at 44100 Hz, 8 bits", {MediaOf("audio", LPCM(8, 44100, 1))}, {}, {1}},
      {"LPCM at 44100 Hz, 24 bits", {h264(), MediaOf("audio", LPCM(24, 44100, 2))}, {}, {1}},
      {"LPCM at 48000 Hz", {h264(), MediaOf("audio", LPCM(16, 48000, 2))}, {}, {1}},
      {"G.711 at 8000 Hz", {MediaOf("audio", G711(8000))}, {}, {1}},
      {"G.711 at 16000 Hz", {h264(), MediaOf("audio", G711(16000))}, {}, {1}},
  };
  common::Runtime rt(2);
  for (const auto& c : cases) {
    auto session = std::make_shared<desc::Session>();
    session->Medias = c.medias;
    FakeConn conn;
    Lines log;
    stream::Reader reader;
    reader.Parent = &log;
    auto p = PlayerParams(session, session, reader, conn);
    p.FourCCs = c.fourccs;
    auto w = boost::asio::co_spawn(rt.MakeStrand(), Convert(std::move(p)), boost::asio::use_future).get();
    ASSERT_TRUE(w) << c.name << ": " << w.error().String();
    EXPECT_EQ((*w)->Tracks.size(), c.chosen.size()) << c.name;
    EXPECT_EQ(reader.Formats().size(), c.chosen.size()) << c.name;
    std::vector<std::string> skipped;
    int n = 0;
    for (const auto& m : c.medias) {
      for (const auto& f : m->Formats) {
        ++n;
        if (std::find(c.chosen.begin(), c.chosen.end(), n) == c.chosen.end()) {
          skipped.push_back("skipping track " + std::to_string(n) + " (" + formatlabel::FormatToLabel(*f) + ")");
        }
      }
    }
    EXPECT_EQ(log.lines, skipped) << c.name;
    conn.closed.Set();
    auto done = boost::asio::co_spawn(rt.MakeStrand(), (*w)->Wait(), boost::asio::use_future).get();
    EXPECT_FALSE(done) << c.name;
  }
}

// A peer that keeps the frames written to it and the prepared messages
// queued on it.
class RecordingConn final : public marvoth::Conn {
 public:
  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  common::Task<common::Result<marvoth::message::Message>> Read() override {
    co_await closed.Wait();
    co_return common::Fail(common::ErrEOF);
  }
  common::Task<common::Status> Write(marvoth::message::Message m) override {
    std::lock_guard lock(mutex);
    if (const auto* f = std::get_if<marvoth::message::VideoExFramesX>(&m)) frames.push_back(f->Payload);
    if (const auto* a = std::get_if<marvoth::message::Audio>(&m); a != nullptr && !a->AU.empty()) {
      frames.push_back(a->AU);
    }
    co_return common::Ok();
  }
  using marvoth::Conn::Queue;
  common::Status Queue(std::shared_ptr<const marvoth::rawmessage::Prepared> p) override {
    {
      std::lock_guard lock(mutex);
      prepared.push_back(p);
    }
    return marvoth::Conn::Queue(std::move(p));
  }
  std::vector<common::SharedBytes> Frames() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::vector<std::shared_ptr<const marvoth::rawmessage::Prepared>> Prepared() {
    std::lock_guard lock(mutex);
    return prepared;
  }
  common::Signal closed;
  std::mutex mutex;
  std::vector<common::SharedBytes> frames;
  std::vector<std::shared_ptr<const marvoth::rawmessage::Prepared>> prepared;
};

// The message of a frame (its sent form, marshalled and split into chunks)
// is built once and the same one goes to every player: an AV1 temporal unit
// (the temporal delimiter and the OBUs with their sizes, empty OBUs left
// out) and the AAC frames of a unit (each at its own time).
TEST(FromStream, FramesSharedByPlayers) {
  common::Runtime rt(2);
  Lines log;
  const AV1AndAAC path;
  const auto& [av1, aac, session] = path;
  stream::Stream s;
  stream::SubStream sub;
  {
    auto st = stream::testing::StartStream(s, sub, session, log, rt);
    ASSERT_TRUE(st) << st.error().String();
  }

  constexpr int players = 3;
  RecordingConn conns[players];
  stream::Reader readers[players];
  std::shared_ptr<marvoth::Writer> writers[players];
  for (int i = 0; i < players; ++i) {
    auto w = boost::asio::co_spawn(rt.MakeStrand(), Convert(AV1Player(session, s, readers[i], conns[i])),
                                   boost::asio::use_future)
                 .get();
    ASSERT_TRUE(w) << w.error().String();
    writers[i] = *w;
    ASSERT_TRUE(s.AddReader(readers[i]));
  }

  // A sequence header OBU (type 1) and a frame OBU (type 6), without size
  // fields, and an empty one.
  const common::Bytes seq = {0x08, 0x00, 0x00, 0x00, 0x00};
  const common::Bytes frame = {0x30, 0xAA, 0xBB, 0xCC};
  unit::Unit u;
  u.PTS = 90000;
  u.Payload = unit::PayloadAV1({common::SharedBytes(common::Bytes(seq)), common::SharedBytes(common::Bytes{}),
                                common::SharedBytes(common::Bytes(frame))});
  sub.WriteUnit(*session->Medias[0], *av1, std::move(u));
  // Two AAC frames in one unit (after the video: players start with it).
  unit::Unit a;
  a.PTS = 44100;
  a.Payload = unit::PayloadMPEG4Audio(
      {common::SharedBytes(common::Bytes{0x21, 0x22}), common::SharedBytes(common::Bytes{0x31, 0x32, 0x33})});
  sub.WriteUnit(*session->Medias[1], *aac, std::move(a));

  EXPECT_TRUE(common::testing::Eventually([&] {
    for (auto& c : conns) {
      if (c.Frames().size() < 3) return false;
    }
    return true;
  }));
  const std::vector<common::Bytes> want = {
      {0x12, 0x00, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x32, 0x03, 0xAA, 0xBB, 0xCC},
      {0x21, 0x22},
      {0x31, 0x32, 0x33},
  };
  const std::chrono::milliseconds times[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                             std::chrono::milliseconds(1023)};
  const auto first = conns[0].Prepared();
  ASSERT_EQ(first.size(), 3U);
  for (int i = 0; i < players; ++i) {
    const auto frames = conns[i].Frames();
    ASSERT_EQ(frames.size(), 3U) << i;
    const auto prepared = conns[i].Prepared();
    ASSERT_EQ(prepared.size(), 3U) << i;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(common::Bytes(frames[k].begin(), frames[k].end()), want[k]) << i << " " << k;
      EXPECT_EQ(prepared[k].get(), first[k].get()) << i << " " << k;
      EXPECT_EQ(prepared[k]->Raw.Timestamp, times[k]) << k;
      EXPECT_EQ(prepared[k]->ChunkSize, marvoth::PreparedChunkSize);
    }
  }

  for (int i = 0; i < players; ++i) {
    s.RemoveReader(readers[i]);
    conns[i].closed.Set();
    auto done = boost::asio::co_spawn(rt.MakeStrand(), writers[i]->Wait(), boost::asio::use_future).get();
    EXPECT_FALSE(done);
  }
  s.Close();
}

using testing::HandingConn;

// Ends a player whose writer reads `conn`: its reader leaves the stream, the
// peer goes, its writer ends without error; then the stream closes.
void EndPlayer(common::Runtime& rt, stream::Stream& s, stream::Reader& reader, HandingConn& conn,
               marvoth::Writer& writer) {
  s.RemoveReader(reader);
  conn.closed.Set();
  auto done = boost::asio::co_spawn(rt.MakeStrand(), writer.Wait(), boost::asio::use_future).get();
  EXPECT_FALSE(done);
  s.Close();
}

// A player of an AV1 and AAC path that writes to a HandingConn, with the
// given holds; `frames` writes to its path. It ends (EndPlayer) when it
// goes.
class HeldPlayer {
 public:
  HeldPlayer(common::Runtime& rt, HandingConn::Socket socket) : rt_(rt), conn(socket) {}
  HeldPlayer(const HeldPlayer&) = delete;
  HeldPlayer& operator=(const HeldPlayer&) = delete;
  ~HeldPlayer() {
    if (writer_) {
      EndPlayer(rt_, s_, reader_, conn, *writer_);
    } else if (started_) {
      s_.Close();
    }
  }

  ::testing::AssertionResult Start(std::chrono::nanoseconds audio_hold, std::chrono::nanoseconds video_hold) {
    if (auto st = stream::testing::StartStream(s_, sub_, path_.session, log_, rt_, 1024); !st) {
      return ::testing::AssertionFailure() << st.error().String();
    }
    started_ = true;
    FromStreamParams p = AV1Player(path_.session, s_, reader_, conn);
    p.AudioHold = audio_hold;
    p.VideoHold = video_hold;
    auto w = boost::asio::co_spawn(rt_.MakeStrand(), Convert(std::move(p)), boost::asio::use_future).get();
    if (!w) return ::testing::AssertionFailure() << w.error().String();
    writer_ = *w;
    if (auto st = s_.AddReader(reader_); !st) return ::testing::AssertionFailure() << st.error().String();
    return ::testing::AssertionSuccess();
  }

 private:
  common::Runtime& rt_;
  Lines log_;
  const AV1AndAAC path_;
  stream::Stream s_;
  stream::SubStream sub_;
  stream::Reader reader_;
  std::shared_ptr<marvoth::Writer> writer_;
  bool started_ = false;

 public:
  HandingConn conn;
  PatternWriter frames{sub_, path_};
};

// Frames leave at once while the socket takes them (no write operation of
// the flushing task), through the flushing task when it does not, in their
// order either way; a socket that fails ends the reader with its error.
TEST(FromStream, FramesLeaveAtOnceWhileTheSocketTakesThem) {
  struct Case {
    const char* name;
    HandingConn::Socket socket;
  };
  const Case cases[] = {
      {"takes all", HandingConn::Socket::TakesAll},
      {"takes nothing", HandingConn::Socket::TakesNothing},
      {"alternates", HandingConn::Socket::Alternates},
      {"fails", HandingConn::Socket::Fails},
  };
  common::Runtime rt(3);
  constexpr int units = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines log;
    auto aac = AnnouncedAAC();
    auto session = std::make_shared<desc::Session>();
    session->Medias = {MediaOf("audio", aac)};
    stream::Stream s;
    stream::SubStream sub;
    ASSERT_TRUE(stream::testing::StartStream(s, sub, session, log, rt, 1024));

    HandingConn conn(c.socket);
    stream::Reader reader;
    std::atomic<int> ends{0};
    auto p = PlayerParams(session, s.OutDescCopy(), reader, conn);
    p.OnEnd = [&ends] { ++ends; };
    auto w = boost::asio::co_spawn(rt.MakeStrand(), Convert(std::move(p)), boost::asio::use_future).get();
    ASSERT_TRUE(w) << w.error().String();
    ASSERT_TRUE(s.AddReader(reader));

    const auto write = [&](int i) {
      unit::Unit a;
      a.PTS = int64_t{i} * 1024;
      a.Payload = unit::PayloadMPEG4Audio({common::SharedBytes(common::Bytes{static_cast<uint8_t>(i), 0x55})});
      sub.WriteUnit(*session->Medias[0], *aac, std::move(a));
    };

    if (c.socket == HandingConn::Socket::Fails) {
      // Units until one meets the failure of the first send.
      for (int i = 0; i < 1000000 && !reader.Ended(); ++i) {
        write(i % units);
        std::this_thread::yield();
      }
      const auto err = reader.ErrorBlocking();
      EXPECT_EQ(err.String(), "connection reset by peer");
      EXPECT_GE(ends.load(), 1);
      EXPECT_TRUE(conn.Sent().empty());
    } else {
      // One unit at a time: each finds the flushing task idle, or about to be.
      for (int i = 0; i < units; ++i) {
        write(i);
        conn.WaitSent(static_cast<size_t>(i) + 1);
      }
      const auto sent = conn.Sent();
      ASSERT_EQ(sent.size(), size_t{units});
      size_t later = 0;
      for (int i = 0; i < units; ++i) {
        EXPECT_EQ(sent[i].first, static_cast<uint8_t>(i)) << i;
        if (sent[i].second) ++later;
      }
      std::lock_guard lock(conn.mutex);
      switch (c.socket) {
        case HandingConn::Socket::TakesAll:
          EXPECT_EQ(later, 0U);
          EXPECT_EQ(conn.flushes, 0);
          break;
        case HandingConn::Socket::TakesNothing: EXPECT_EQ(later, size_t{units}); break;
        default: EXPECT_GT(conn.flushes, 0); break;
      }
    }

    EndPlayer(rt, s, reader, conn, **w);
  }
}

// With video and audio, an audio frame waits for the next video frame and
// leaves with it in one send, in the order of the stream; without a video
// frame it leaves alone once it has waited its bound. With the video hold,
// frames leave with the third video frame, or alone at the bound.
TEST(FromStream, AudioLeavesWithTheNextVideoFrame) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds hold;
    std::chrono::nanoseconds video_hold;
    // Frames written in turn ("A" audio, "V" video), each step until
    // everything written so far has been sent.
    std::vector<std::string> steps;
    // What left in each send, audio frames with their numbers.
    std::vector<std::string> groups;
  };
  const Case cases[] = {
      {"held until the next video frame",
       std::chrono::hours(1),
       {},
       {"V", "AAV", "AV", "V"},
       {"V", "A0A1V", "A2V", "V"}},
      {"no video frame within the bound", std::chrono::milliseconds(20), {}, {"V", "A", "AV"}, {"V", "A0", "A1V"}},
      {"video held for a third video frame",
       std::chrono::milliseconds(40),
       std::chrono::hours(1),
       {"VAVV", "AVAVAV", "VVV"},
       {"VA0VV", "A1VA2VA3V", "VVV"}},
      {"a full hold goes at once",
       std::chrono::milliseconds(40),
       std::chrono::hours(1),
       {"VAAAAAAAA"},
       {"VA0A1A2A3A4A5A6A7"}},
      {"no third video frame within the bound",
       std::chrono::milliseconds(40),
       std::chrono::milliseconds(20),
       {"V", "AV", "A"},
       {"V", "A0V", "A1"}},
  };
  common::Runtime rt(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPlayer player(rt, HandingConn::Socket::TakesAll);
    ASSERT_TRUE(player.Start(c.hold, c.video_hold));

    size_t written = 0;
    for (const auto& step : c.steps) {
      for (const char kind : step) {
        player.frames.Write(kind);
        ++written;
      }
      player.conn.WaitSent(written);
    }

    std::lock_guard lock(player.conn.mutex);
    EXPECT_EQ(player.conn.groups, c.groups);
  }
}

// With the video hold, frames written while earlier ones are held, handed
// over or on their way through the flushing task all leave, in the order
// of the stream, whatever the socket takes at once.
TEST(FromStream, HeldFramesKeepTheirOrder) {
  const HandingConn::Socket sockets[] = {HandingConn::Socket::TakesAll, HandingConn::Socket::TakesNothing,
                                         HandingConn::Socket::Alternates};
  const std::string pattern = "VAAVAVVAAAVAVVVAAV";
  common::Runtime rt(3);
  for (const auto socket : sockets) {
    SCOPED_TRACE(static_cast<int>(socket));
    HeldPlayer player(rt, socket);
    ASSERT_TRUE(player.Start(defaultAudioHold, std::chrono::milliseconds(20)));

    std::string expected;
    size_t written = 0;
    for (int round = 0; round < 4; ++round) {
      for (const char kind : pattern) {
        expected += player.frames.Write(kind);
        ++written;
      }
      // Some rounds wait for everything, others go on at once.
      if (round % 2 == 0) player.conn.WaitSent(written);
    }
    player.conn.WaitSent(written);

    std::string got;
    {
      std::lock_guard lock(player.conn.mutex);
      for (const auto& g : player.conn.groups) got += g;
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(FromStream, NothingToSend) {
  common::Runtime rt(2);
  auto session = std::make_shared<desc::Session>();
  session->Medias = {MediaOf("audio", LPCM(24, 48000, 2)), MediaOf("audio", Opus())};
  FakeConn conn;
  stream::Reader reader;
  FromStreamParams p;
  p.OrigDesc = session;
  p.Reader = &reader;
  p.Conn = &conn;
  p.SetWriteDeadline = [](std::chrono::steady_clock::time_point) {};
  auto w = boost::asio::co_spawn(rt.MakeStrand(), Convert(std::move(p)), boost::asio::use_future).get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNoSupportedCodecs));
  EXPECT_EQ(conn.written, 0);
}

// When a player's frames wait for more and when everything goes, step by
// step: "A"/"V" a frame queued at `ms` (held or not; a frame that is not
// held takes everything along, as the sender then clears the rule), "D" the
// watch asking a tick (10 ms) early, "C" the end of the connection.
TEST(HoldRule, FramesWaitForTheLastVideoFrameOfAWriteOrTheBound) {
  struct Step {
    char what;
    int64_t ms;
    bool held;  // "A"/"V": held; "D": due
  };
  struct Case {
    const char* name;
    bool has_video, has_audio;
    int audio_ms, video_ms;
    bool holds;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"audio only: nothing held", false, true, 40, 80, false, {{'A', 0, false}, {'A', 23, false}}},
      {"video only without video hold", true, false, 40, 0, false, {{'V', 0, false}, {'V', 33, false}}},
      {"audio held for one video frame",
       true,
       true,
       40,
       0,
       true,
       {{'A', 0, true},
        {'A', 20, true},
        {'V', 30, false},
        {'V', 63, false},
        {'A', 70, true},
        {'D', 99, false},
        {'D', 100, true},
        {'A', 110, false}}},
      {"video frames wait for the third",
       true,
       true,
       40,
       120,
       true,
       {{'V', 0, true}, {'A', 10, true}, {'D', 30, false}, {'V', 33, true}, {'D', 60, false}, {'V', 66, false}}},
      {"three video frames, audio between",
       true,
       true,
       40,
       120,
       true,
       {{'A', 0, true},
        {'V', 10, true},
        {'A', 23, true},
        {'V', 43, true},
        {'V', 76, false},
        {'V', 109, true},
        {'V', 142, true},
        {'V', 175, false}}},
      {"video only",
       true,
       false,
       40,
       120,
       true,
       {{'V', 0, true}, {'V', 33, true}, {'V', 66, false}, {'V', 99, true}, {'V', 132, true}, {'V', 165, false}}},
      {"bound reached",
       true,
       true,
       40,
       80,
       true,
       {{'V', 0, true}, {'A', 23, true}, {'A', 46, true}, {'D', 69, false}, {'D', 70, true}, {'A', 80, false}}},
      {"close drops the hold",
       true,
       true,
       40,
       80,
       true,
       {{'V', 0, true},
        {'C', 10, false},
        {'D', 100, false},
        {'V', 200, true},
        {'D', 230, false},
        {'V', 233, true},
        {'V', 266, false}}},
  };
  // Steady-clock ticks far from zero (zero stands for nothing held).
  const auto at = [](int64_t ms) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1000000 + ms))
        .count();
  };
  const int64_t tick =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10)).count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldRule rule(c.has_video, c.has_audio, std::chrono::milliseconds(c.audio_ms),
                  std::chrono::milliseconds(c.video_ms));
    EXPECT_EQ(rule.Holds(), c.holds);
    for (const auto& st : c.steps) {
      SCOPED_TRACE(std::string(1, st.what) + "@" + std::to_string(st.ms));
      switch (st.what) {
        case 'D': EXPECT_EQ(rule.Due(at(st.ms), tick), st.held); break;
        case 'C': rule.Clear(); break;
        default: {
          const bool held = rule.Hold(st.what == 'V', at(st.ms));
          EXPECT_EQ(held, st.held);
          if (!held) rule.Clear();
        }
      }
    }
  }
}

TEST(FromStream, TimeConversions) {
  EXPECT_EQ(DurationToTicks(std::chrono::seconds(2) + std::chrono::milliseconds(500), 90000), 225000);
  EXPECT_EQ(TicksToDuration(225000, 90000), std::chrono::milliseconds(2500));
  // Far from zero, where a plain product would overflow.
  const int64_t big = int64_t{1} << 32;  // seconds: over a century
  EXPECT_EQ(TicksToDuration(big * 48000, 48000), std::chrono::seconds(big));
  EXPECT_EQ(DurationToTicks(std::chrono::seconds(big), 44100), big * 44100);
}

// Times read from RTMP (whole milliseconds) are sent again unchanged, in
// the clock of every audio and video format, so that a relay neither moves
// them nor brings frames a millisecond apart onto the same time.
TEST(FromStream, WireTimesSurviveTheClock) {
  const int64_t rates[] = {5512, 8000, 11025, 16000, 22050, 44100, 48000, 90000};
  const int64_t far = int64_t{1} << 40;  // milliseconds: decades
  for (const int64_t rate : rates) {
    for (const int64_t base : {int64_t{0}, far}) {
      for (int64_t ms = base; ms < base + 20000; ++ms) {
        const auto t = std::chrono::milliseconds(ms);
        ASSERT_EQ(TicksToWireTime(DurationToTicks(t, rate), rate), t) << "rate " << rate << ", " << ms << " ms";
      }
    }
  }
  // Ticks between two milliseconds go to the nearest one.
  EXPECT_EQ(TicksToWireTime(1014, 44100), std::chrono::milliseconds(23));  // 22.99 ms
  EXPECT_EQ(TicksToWireTime(1005, 44100), std::chrono::milliseconds(23));  // 22.79 ms
  EXPECT_EQ(TicksToWireTime(1000, 44100), std::chrono::milliseconds(23));  // 22.68 ms
  EXPECT_EQ(TicksToWireTime(990, 44100), std::chrono::milliseconds(22));   // 22.45 ms
}

}  // namespace
}  // namespace velm::protocols::rtmp
