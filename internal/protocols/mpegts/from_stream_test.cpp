/*
 * Checks the conversion of stream units to MPEG-TS from both ends: what FromStream registers and
 * logs, and what reaches the connection once units flow. A Fixture publishes units through a
 * substream, and its reader hands them to the callbacks FromStream registered, which write to a
 * RecordingConn on another thread. Tests therefore wait for a write count or for the reader's
 * error before they parse the recorded bytes back into PES. Deadlines come from a manual clock
 * that stands still unless a test advances it, so they can be compared exactly.
 */
#include "internal/protocols/mpegts/from_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/mpegts/mpegts_test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/ts_parse_test_util.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"

namespace velm::protocols::mpegts {
namespace {

namespace fmt = rivelka::format;
using namespace std::chrono_literals;
using common::testing::ErrorOf;
using stream::testing::Desc;
using stream::testing::LogCapture;
using testing::B;
using testing::RecordingConn;

// No parameter sets are stored in the format, so the SPS has to arrive inside the units.
// ErrorsEndTheReader depends on this to get a decode-time failure.
std::shared_ptr<fmt::H264> H264Format() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  return f;
}

// The clock rate comes from Config, so a test that resets Config to null gets a format of rate 0,
// which FromStream skips. Config points to a const object and is replaced whole, never edited.
std::shared_ptr<fmt::MPEG4Audio> AACFormat(int rate) {
  auto f = std::make_shared<fmt::MPEG4Audio>();
  f->PayloadTyp = 96;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  pelkora::mpeg4audio::AudioSpecificConfig c;
  c.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  c.SampleRate = rate;
  c.ChannelCount = 2;
  c.ChannelConfig = 2;
  f->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(c);
  return f;
}

// A rate of 0 gives a format that cannot be timed; the skip test uses it for that.
std::shared_ptr<fmt::AC3> AC3Format(int rate) {
  auto f = std::make_shared<fmt::AC3>();
  f->PayloadTyp = 96;
  f->SampleRate = rate;
  f->ChannelCount = 2;
  return f;
}

// With `cpresent` false the configuration lives in the format alone, and the clock rate with it.
// With `cpresent` true the format holds none and the elements carry it, yet the format can still
// be timed and gets a track.
std::shared_ptr<fmt::MPEG4AudioLATM> LATMFormat(bool cpresent) {
  auto f = std::make_shared<fmt::MPEG4AudioLATM>();
  f->PayloadTyp = 96;
  f->ProfileLevelID = 30;
  f->CPresent = cpresent;
  if (!cpresent) f->StreamMuxConfig = testing::LATMConfig();
  return f;
}

// A stream of the description, read through FromStream into a recording
// connection, with a manual clock for the deadlines.
class Fixture {
 public:
  // The default capacity of 1 MiB is far above the size of any unit sent here, so a unit goes out
  // at its flush and the number of writes equals the number of units written.
  explicit Fixture(std::shared_ptr<rivelka::description::Session> desc, size_t capacity = 1 << 20) {
    s.OrigDesc = std::move(desc);
    s.WriteQueueSize = 512;
    s.RTPMaxPayloadSize = 1450;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (auto st = s.Initialize(); !st) ADD_FAILURE() << st.error().Message();
    sub.Stream = &s;
    if (auto st = sub.Initialize(); !st) ADD_FAILURE() << st.error().Message();
    // Set before FromStream, which already logs the skipped tracks through the reader's parent.
    reader.Parent = &log;
    bw = std::make_unique<BufferedWriter>(conn, capacity);
    // The connection is passed twice, under the buffered writer and as the deadliner, so one
    // object records both writes and deadlines.
    auto st = FromStream(*s.OrigDesc, reader, *bw, conn, 10s, clock);
    from_stream_error = ErrorOf(st);
    // A reader must not join the stream after FromStream has failed, so the stream is touched only
    // on success.
    if (st) added = static_cast<bool>(s.AddReader(reader));
  }
  // The callbacks use `bw`, `conn` and `clock`. `bw` and `conn` are declared after `reader` and so
  // destroyed before it, which is why the reader has to leave the stream here, before any member
  // goes away.
  ~Fixture() {
    // Wakes a write still blocked on its deadline so that it compares the clock again; it returns
    // only if the clock has reached that deadline.
    conn.Poke();
    if (added) s.RemoveReader(reader);
    s.Close();
  }

  // Each media has a single format in these tests, so the media index alone selects the track.
  // `pts` is in the format's own clock rate, not in 90 kHz. An empty payload stands for a unit
  // without payload.
  void Write(size_t media, int64_t pts, unit::Payload p) {
    const auto& m = s.OrigDesc->Medias[media];
    unit::Unit u;
    u.PTS = pts;
    u.Payload = std::move(p);
    sub.WriteUnit(*m, *m->Formats[0], std::move(u));
  }

  // The PES written so far.
  std::vector<testing::ReadPES> PES() { return testing::ReadTS(conn.All()).PES; }

  common::Runtime runtime{2};
  common::ManualClock clock;
  LogCapture log;
  stream::Stream s;
  stream::SubStream sub;
  stream::Reader reader;
  RecordingConn conn;
  // Held by pointer because it is built in the constructor body, over `conn` and with the given
  // capacity.
  std::unique_ptr<BufferedWriter> bw;
  // Empty when FromStream succeeded. Tests assert this first, since otherwise no reader is
  // attached and waiting for writes would run into its timeout.
  std::string from_stream_error;
  bool added = false;
};

// Each inner vector is one NAL unit without a start code, and together they form one access unit.
unit::Payload H264AU(std::vector<std::vector<uint8_t>> nalus) {
  std::vector<common::SharedBytes> out;
  for (auto& n : nalus) out.push_back(B(std::move(n)));
  return unit::PayloadH264(std::move(out));
}

// Which formats get a track, and what is logged for the others; no stream
// is needed to see it.
TEST(FromStream, TracksAndSkippedFormats) {
  auto av1 = std::make_shared<fmt::AV1>();
  av1->PayloadTyp = 96;
  auto vp8 = std::make_shared<fmt::VP8>();
  vp8->PayloadTyp = 97;
  auto no_config = AACFormat(48000);
  no_config->Config = nullptr;
  auto latm_no_config = LATMFormat(false);
  latm_no_config->StreamMuxConfig = nullptr;
  // G711 has a valid clock rate, so its skip below is due to the codec and not to missing timing.
  auto g711 = std::make_shared<fmt::G711>();
  g711->SampleRate = 8000;
  g711->ChannelCount = 1;

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::shared_ptr<fmt::Format>>> formats;
    std::string error;
    size_t tracks;
    std::vector<std::string> lines;
  } cases[] = {
      {"h264 and vp8", {{"video", H264Format()}, {"video", vp8}}, "", 1, {"WAR skipping track 2 (VP8)"}},
      {"only av1", {{"video", av1}}, std::string(errNoSupportedCodecs.message), 0, {}},
      // Audio formats whose clock rate is 0 cannot be timed.
      {"formats without clock rate",
       {{"audio", no_config}, {"video", H264Format()}, {"audio", latm_no_config}, {"audio", AC3Format(0)}},
       "",
       1,
       {"WAR skipping track 1 (MPEG-4 Audio)", "WAR skipping track 3 (MPEG-4 Audio LATM)",
        "WAR skipping track 4 (AC3)"}},
      {"every carried kind",
       {{"video", H264Format()},
        {"video", std::make_shared<fmt::MPEG4Video>()},
        {"video", std::make_shared<fmt::MPEG1Video>()},
        {"audio", std::make_shared<fmt::Opus>()},
        {"audio", AACFormat(44100)},
        {"audio", LATMFormat(true)},
        {"audio", LATMFormat(false)},
        {"audio", g711},
        {"audio", AC3Format(48000)},
        {"application", std::make_shared<fmt::KLV>()}},
       "",
       9,
       {"WAR skipping track 8 (G711)"}},
  };
  // `lines` is compared with the whole log, so an empty list also proves that nothing was logged,
  // as in the AV1 case that fails. In the last case ten formats give nine tracks, and G711 is
  // reported as 8 because positions count carried formats too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    stream::Reader r;
    r.Parent = &log;
    RecordingConn conn;
    BufferedWriter bw(conn, 1316);
    EXPECT_EQ(ErrorOf(FromStream(*Desc(c.formats), r, bw, conn, 10s)), c.error);
    EXPECT_EQ(r.Formats().size(), c.tracks);
    EXPECT_EQ(log.Lines(), c.lines);
    // Creating the tracks sends nothing; the tables go out with the first unit.
    EXPECT_TRUE(conn.Writes().empty());
  }
}

// Tracks are numbered in description order; each unit is one write of the
// buffered writer, with a deadline of now plus the write timeout.
TEST(FromStream, PIDsAndOneWritePerUnit) {
  Fixture f(Desc({{"video", H264Format()}, {"video", H264Format()}}));
  ASSERT_EQ(f.from_stream_error, "");
  // The second media is written first, to show that PIDs follow the description and not the order
  // of arrival: media 1 keeps 257 although its PES comes first.
  f.Write(1, 3000, H264AU({testing::kSPS, testing::kPPS, testing::kIDR}));
  f.Write(0, 3000, H264AU({testing::kSPS, testing::kPPS, testing::kIDR}));
  ASSERT_EQ(f.conn.WaitForWrites(2), 2u);

  const auto items = pelkora::mpegts::testing::Parse(f.conn.All());
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items[1].PMT.has_value());
  ASSERT_EQ(items[1].PMT->ElementaryStreams.size(), 2u);
  EXPECT_EQ(items[1].PMT->ElementaryStreams[0].ElementaryPID, 256);
  EXPECT_EQ(items[1].PMT->ElementaryStreams[1].ElementaryPID, 257);
  const auto pes = f.PES();
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0].PID, 257);
  EXPECT_EQ(pes[1].PID, 256);
  // The clock has not moved between the two units, so both deadlines are the same instant, 10 s
  // from now.
  EXPECT_EQ(f.conn.Deadlines(), std::vector<common::SteadyTime>(2, f.clock.Now() + 10s));
}

// Units before the first random-access unit, and units without payload,
// are passed over without touching the connection.
TEST(FromStream, H264FromTheFirstRandomAccessUnit) {
  Fixture f(Desc({{"video", H264Format()}}));
  ASSERT_EQ(f.from_stream_error, "");
  f.Write(0, 0, H264AU({testing::kNonIDR}));
  f.Write(0, 1500, unit::Payload());
  f.Write(0, 3000, H264AU({testing::kSPS, testing::kPPS, testing::kIDR}));
  f.Write(0, 4500, unit::Payload());
  f.Write(0, 6000, H264AU({testing::kNonIDR}));
  // Of the five units so far only those at 3000 and 6000 count: the first slice precedes any
  // random-access unit and two units have no payload.
  ASSERT_EQ(f.conn.WaitForWrites(2), 2u);
  f.Write(0, 9000, H264AU({testing::kNonIDR}));
  ASSERT_EQ(f.conn.WaitForWrites(3), 3u);

  const auto pes = f.PES();
  ASSERT_EQ(pes.size(), 3u);
  EXPECT_EQ(pes[0].PTS, 3000);
  EXPECT_EQ(pes[1].PTS, 6000);
  EXPECT_EQ(pes[2].PTS, 9000);
  // The sample stream has no reordering, so decode time equals presentation time.
  EXPECT_EQ(pes[0].DTS, 3000);
  // Six units but three deadlines: a unit that is passed over does not set one either.
  EXPECT_EQ(f.conn.Deadlines().size(), 3u);
  EXPECT_FALSE(f.reader.Ended());
}

// The PTS of each written PES, per kind: audio is rescaled to 90 kHz, AC-3
// frames of one unit are 1536 samples apart and go out in one write.
TEST(FromStream, Timestamps) {
  const auto frame = testing::AC3Frame();
  // The wanted value is pts * 90000 / clock rate. For AAC, 44541 * 90000 / 44100 = 90900. For
  // AC-3, 1536 samples at 48 kHz are 2880 ticks, hence 90000, 92880 and 95760. KLV and in-band
  // LATM already run at 90 kHz, so 1234 stays 1234.
  struct Case {
    std::string name;
    std::pair<std::string, std::shared_ptr<fmt::Format>> format;
    int64_t pts;
    unit::Payload payload;
    std::vector<int64_t> want;
  } cases[] = {
      {"opus", {"audio", std::make_shared<fmt::Opus>()}, 48000, unit::PayloadOpus({B({0xF8, 0xFF, 0xFE})}), {90000}},
      {"aac 44.1 kHz", {"audio", AACFormat(44100)}, 44100 + 441, unit::PayloadMPEG4Audio({B({0x21, 0x10, 0x05})}),
       {90900}},
      {"ac-3", {"audio", AC3Format(48000)}, 48000, unit::PayloadAC3({B(frame), B(frame), B(frame)}),
       {90000, 92880, 95760}},
      {"latm in band", {"audio", LATMFormat(true)}, 1234,
       unit::PayloadMPEG4AudioLATM(B(testing::LATMElement(testing::LATMConfig(), true))), {1234}},
      {"latm out of band", {"audio", LATMFormat(false)}, 48000,
       unit::PayloadMPEG4AudioLATM(B(testing::LATMElement(testing::LATMConfig(), false))), {90000}},
      {"klv", {"application", std::make_shared<fmt::KLV>()}, 1234, unit::PayloadKLV(B(testing::kKLV)), {1234}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Desc({c.format}));
    ASSERT_EQ(f.from_stream_error, "");
    f.Write(0, c.pts, c.payload);
    // Holds for the AC-3 case as well, where three PES share one flush.
    ASSERT_EQ(f.conn.WaitForWrites(1), 1u);
    std::vector<int64_t> got;
    for (const auto& p : f.PES()) got.push_back(p.PTS);
    EXPECT_EQ(got, c.want);
  }
}

// LATM elements go out with their configuration in band: as they are when
// the format says it travels in band, encoded again when it travels out of
// band.
TEST(FromStream, LATMConfigurationInBand) {
  const auto smc = testing::LATMConfig();
  for (bool cpresent : {true, false}) {
    SCOPED_TRACE(cpresent);
    Fixture f(Desc({{"audio", LATMFormat(cpresent)}}));
    ASSERT_EQ(f.from_stream_error, "");
    const auto element = testing::LATMElement(smc, cpresent);
    f.Write(0, 0, unit::PayloadMPEG4AudioLATM(B(element)));
    ASSERT_EQ(f.conn.WaitForWrites(1), 1u);
    const auto pes = f.PES();
    ASSERT_EQ(pes.size(), 1u);
    ASSERT_EQ(pes[0].Units.size(), 1u);
    // The expected bytes are the same for both values of `cpresent`. When it is true they equal
    // the input; when it is false the input lacks the configuration and only a new encoding can
    // match.
    EXPECT_EQ(pes[0].Units[0], testing::LATMElement(smc, true));
  }
}

// MPEG-4 and MPEG-1/2 video in presentation order only: a PTS that goes
// back ends the reader; an equal one is accepted.
TEST(FromStream, VideoWithBFrames) {
  struct Case {
    std::shared_ptr<fmt::Format> format;
    std::vector<uint8_t> frame;
    // Selects the payload type, which has to agree with `format`.
    bool mpeg4;
    std::string error;
  } cases[] = {
      {std::make_shared<fmt::MPEG4Video>(), {0x00, 0x00, 0x01, 0xB6, 0x10, 0x20}, true,
       "MPEG-4 Video streams with B-frames are not supported (yet)"},
      {std::make_shared<fmt::MPEG1Video>(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8}, false,
       "MPEG-1/2 Video streams with B-frames are not supported (yet)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    Fixture f(Desc({{"video", c.format}}));
    ASSERT_EQ(f.from_stream_error, "");
    // The second 3000 is accepted, 1500 is below the last 3000 and ends the reader, and 6000
    // checks that nothing is written after that.
    for (int64_t pts : {0, 3000, 3000, 1500, 6000}) {
      // Both branches are wrapped in unit::Payload because the conditional operator needs a common
      // type.
      f.Write(0, pts, c.mpeg4 ? unit::Payload(unit::PayloadMPEG4Video(B(c.frame)))
                              : unit::Payload(unit::PayloadMPEG1Video(B(c.frame))));
    }
    // Waiting for the error also guarantees that the accepted frames have been written before the
    // PES are read.
    EXPECT_EQ(f.reader.ErrorBlocking().Message(), c.error);
    std::vector<int64_t> got;
    for (const auto& p : f.PES()) got.push_back(p.PTS);
    EXPECT_EQ(got, (std::vector<int64_t>{0, 3000, 3000}));
  }
}

// What ends the reader: a decode time that cannot be found (nothing is
// written, no deadline set), a failing connection.
TEST(FromStream, ErrorsEndTheReader) {
  {
    Fixture f(Desc({{"video", H264Format()}}));
    ASSERT_EQ(f.from_stream_error, "");
    // An IDR is a random-access unit, so it is not passed over and reaches the decode-time
    // extraction, which fails without an SPS. That happens before the deadline is set, so the
    // connection stays untouched.
    f.Write(0, 0, H264AU({testing::kIDR}));  // no SPS anywhere
    EXPECT_EQ(f.reader.ErrorBlocking().Message(), "SPS not received yet");
    EXPECT_TRUE(f.conn.Deadlines().empty());
  }
  {
    Fixture f(Desc({{"audio", std::make_shared<fmt::Opus>()}}));
    ASSERT_EQ(f.from_stream_error, "");
    // Set before the first unit, because the writing thread reads this field and the test assigns
    // it without the lock.
    f.conn.Fail = common::Error("broken pipe");
    f.Write(0, 0, unit::PayloadOpus({B({0xF8, 0xFF, 0xFE})}));
    EXPECT_EQ(f.reader.ErrorBlocking().Message(), "broken pipe");
  }
}

// A connection that blocks past the write timeout: the write fails with the
// connection's timeout error, which ends the reader.
TEST(FromStream, BlockedConnection) {
  Fixture f(Desc({{"audio", std::make_shared<fmt::Opus>()}}));
  ASSERT_EQ(f.from_stream_error, "");
  f.conn.BlockUntilDeadline = &f.clock;
  f.Write(0, 0, unit::PayloadOpus({B({0xF8, 0xFF, 0xFE})}));
  // The clock may move only once the write is blocked, when its deadline is already fixed at start
  // + 10 s. Advancing by 9 s earlier could put the deadline at 19 s, which the 10 s advanced in
  // total would never reach.
  ASSERT_TRUE(f.conn.WaitBlocked());
  f.clock.Advance(9s);
  // Advancing the manual clock does not notify the connection, so each step needs a poke. Here the
  // write sees 9 s against 10 s and goes on waiting; after one more second 10 >= 10 holds and it
  // fails.
  f.conn.Poke();
  EXPECT_FALSE(f.reader.Ended());
  f.clock.Advance(1s);
  f.conn.Poke();
  EXPECT_EQ(f.reader.ErrorBlocking().Message(), "i/o timeout");
}

}  // namespace
}  // namespace velm::protocols::mpegts
