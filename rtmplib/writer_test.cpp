/*
 * Drives the track writer against a fake connection that records messages, then against a real
 * server connection and reader over a loopback socket. The recorded tests run one writer operation
 * at a time to its end and compare the message bodies, as hex, with expected bytes. Two tests in
 * between look at how the reading task ends: when the callback runs, what a wait returns and who
 * does the reading. The last test sends ten tracks through a client and checks that the reader
 * hands back the same frames with the same times. Connections are declared before the writers that
 * point to them, so they are destroyed after them.
 */
#include "rtmplib/writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "medialib/codecs/av1/obu.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/server_conn.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth {
namespace {

using common::testing::ErrorOf;
using message::Message;
using namespace message;
using TrackWriter = marvoth::Writer;
using std::chrono::milliseconds;

// Records what is written; reads end when `closed` is set.
class RecordingConn : public marvoth::Conn {
 public:
  // Kept in the order of the Write calls: Initialize's messages come first, so the tests find
  // frames by index after them.
  std::vector<Message> out;
  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  // Fails at the first call, so the writer's reading task ends without waiting for a peer, and EOF
  // is the error that Wait then has to return.
  common::Task<common::Result<Message>> Read() override { co_return common::Fail(common::ErrEOF); }
  common::Task<common::Status> Write(Message m) override {
    out.push_back(std::move(m));
    co_return common::Ok();
  }
  // The written messages as raw bodies in hex.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> b;
    // Only the body is marshalled. The message's time is not part of it, so tests that care about
    // DTS read it from `out` instead. The marshal result is dereferenced unchecked: the recorded
    // messages must be ones that can be marshalled.
    for (const auto& m : out) b.push_back(common::HexEncode(Marshal(m)->Joined()));
    return b;
  }
};

// The decode result is dereferenced without a check, so pass well-formed hex only: an even number
// of digits, no spaces.
common::Bytes Hex(std::string_view h) { return *common::HexDecode(h); }
common::SharedBytes SB(std::string_view h) { return common::SharedBytes(Hex(h)); }

// x264's and x265's parameter sets (of the messages' fixtures).
const auto h264SPS = Hex("6742c00ad90426c044000003000400000300c83c489920");
const auto h264PPS = Hex("68cb83cb20");
const auto h265VPS = Hex("40010c01ffff01600000030090000003000003001e959809");
const auto h265SPS = Hex("42010101600000030090000003000003001ea020810596566924caf0168080000003008000000c84");
const auto h265PPS = Hex("4401c172b42240");
using testing::avcC;
// Embeds the three H.265 parameter sets above, each behind its 16-bit length: 0018 before the
// 24-byte VPS, 0028 before the 40-byte SPS, 0007 before the 7-byte PPS. Changing one of those
// constants means changing this record too.
constexpr std::string_view hvcC =
    "0101600000009000000000001ef000fcfdf8f800000f03200001001840010c01ffff01600000030090000003000003001e9598092100"
    "01002842010101600000030090000003000003001ea020810596566924caf0168080000003008000000c8422000100074401c172b4"
    "2240";

// Each call makes a separate Track, so two tracks with equal codecs stay distinct. A test that
// writes frames keeps the returned reference, because the writer finds the track's id by looking
// it up in Tracks.
TrackRef T(codecs::Codec c) { return std::make_shared<Track>(Track{std::move(c)}); }

// Uses EXPECT rather than ASSERT because ASSERT leaves the function with a plain return, which
// does not compile where a value must be returned.
std::shared_ptr<const pelkora::mpeg4audio::AudioSpecificConfig> AAC() {
  auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  EXPECT_TRUE(c->Unmarshal(Hex("1210")));
  return c;
}

// Runs Initialize on an io_context that lives only for this call. Unless OwnerReads is set, the
// reading task starts on that same executor, so this helper suits a connection whose Read ends at
// once, as RecordingConn's does.
common::Status Init(TrackWriter& w, RecordingConn& c, std::vector<TrackRef> tracks) {
  w.Conn = &c;
  w.Tracks = std::move(tracks);
  common::Status res = common::Ok();
  boost::asio::io_context io;
  testing::RunTasks(io, {[&]() -> common::Task<void> { res = co_await w.Initialize(); }});
  return res;
}

// Takes a callable that makes the task, not the task itself, so the operation is created and
// awaited inside the running coroutine, while `f` and what it refers to are still alive. As the
// call returns only after the operation's result is in `res`, operations run strictly one after
// another.
template <typename F>
common::Status Do(F f) {
  common::Status res = common::Ok();
  boost::asio::io_context io;
  testing::RunTasks(io, {[&]() -> common::Task<void> { res = co_await f(); }});
  return res;
}

TEST(Writer, H264AndAAC) {
  RecordingConn c;
  TrackWriter w;
  const auto v = T(codecs::H264{h264SPS, h264PPS});
  const auto a = T(codecs::MPEG4Audio{AAC()});
  ASSERT_TRUE(Init(w, c, {v, a}));
  // The metadata and one sequence header for each of the two tracks.
  ASSERT_EQ(c.out.size(), 3u);
  const auto& meta = std::get<DataAMF0>(c.out[0]);
  EXPECT_EQ(meta.Payload, (amf0::Data{"@setDataFrame", "onMetaData",
                                      amf0::Object{{"videocodecid", 7.0},
                                                   {"videodatarate", 0.0},
                                                   {"audiocodecid", 10.0},
                                                   {"audiodatarate", 0.0}}}));
  // The sequence headers: x264's own avcC, the AAC configuration.
  EXPECT_EQ(c.Bodies()[1], "1700000000" + std::string(avcC));
  // The configuration parsed by AAC() comes back byte for byte after the two header bytes.
  EXPECT_EQ(c.Bodies()[2], "af001210");

  ASSERT_TRUE(Do([&] { return w.WriteH264(v, milliseconds(80), milliseconds(40), {SB("6588"), SB("0601")}); }));
  ASSERT_TRUE(Do([&] { return w.WriteH264(v, milliseconds(40), milliseconds(40), {SB("4188")}); }));
  ASSERT_TRUE(Do([&] { return w.WriteMPEG4Audio(a, milliseconds(23), SB("2110")); }));
  // The three bytes after 1701 are pts - dts: 80 - 40 = 40, which is 000028. Then comes each NAL
  // unit behind a four-byte length, 00000002 both times.
  EXPECT_EQ(c.Bodies()[3], "17010000280000000265880000000206" "01");
  // Here pts equals dts, so the offset is 000000; the leading 27 instead of 17 marks a frame that
  // is not a key frame.
  EXPECT_EQ(c.Bodies()[4], "270100000000000002" "4188");
  EXPECT_EQ(c.Bodies()[5], "af012110");
  // The message carries the decoding time, 40, not the presentation time of 80; the difference is
  // in the body checked above.
  EXPECT_EQ(std::get<Video>(c.out[3]).DTS, milliseconds(40));
  EXPECT_EQ(std::get<Audio>(c.out[5]).DTS, milliseconds(23));
}

TEST(Writer, SequenceHeaders) {
  struct Case {
    const char* name;
    std::vector<TrackRef> tracks;
    std::vector<std::string> bodies;  // after the metadata
  };
  common::Bytes def;
  ASSERT_TRUE(MakeAvcC(defaultH264SPS, defaultH264PPS)->MarshalPayload(def));
  // Computed with MakeAvcC instead of written out: the first case checks that the writer falls
  // back to the default sets, whatever their bytes are.
  const std::string defaultAvcC = common::HexEncode(def);
  auto highTier = h265SPS;
  highTier[3] = 0x21;  // general_tier_flag 1
  auto hvcHigh = std::string(hvcC);
  // Positions count hex digits, two per byte, so this replaces the record's second byte. The flag
  // appears in the record twice, there and in the embedded SPS, and the next line patches the SPS
  // copy; the VPS stays as it was.
  hvcHigh.replace(2, 2, "21");
  hvcHigh.replace(hvcHigh.find("42010101"), 8, "42010121");
  // In the last case the same codec takes two forms: the first track uses the classic header, the
  // second the multitrack wrapper, whose last byte before the record is the track id, 01.
  const std::vector<Case> cases = {
      {"H.264 without parameter sets: the defaults", {T(codecs::H264{})}, {"1700000000" + defaultAvcC}},
      {"H.265: x265's own hvcC", {T(codecs::H265{h265VPS, h265SPS, h265PPS})}, {"9068766331" + std::string(hvcC)}},
      {"H.265 high tier", {T(codecs::H265{h265VPS, highTier, h265PPS})}, {"9068766331" + hvcHigh}},
      {"VP9", {T(codecs::VP9{})}, {"9076703039" "01000000" "0028" "82020202" "0000"}},
      {"AV1", {T(codecs::AV1{})}, {"9061763031" "81080c00" "0a0b00000042abbfc3700be001"}},
      {"two H.264 tracks", {T(codecs::H264{h264SPS, h264PPS}), T(codecs::H264{h264SPS, h264PPS})},
       {"1700000000" + std::string(avcC), "96006176633101" + std::string(avcC)}},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    TrackWriter w;
    ASSERT_TRUE(Init(w, conn, c.tracks)) << c.name;
    const auto b = conn.Bodies();
    // Skips the metadata, which Initialize sends first.
    EXPECT_EQ(std::vector<std::string>(b.begin() + 1, b.end()), c.bodies) << c.name;
  }

  // Two video tracks: the info map of the second, keyed "2".
  RecordingConn conn;
  TrackWriter w;
  // Should give four messages: the metadata and the sequence headers of H.264, VP9 and AAC, with
  // none for MP3.
  ASSERT_TRUE(Init(w, conn, {T(codecs::H264{}), T(codecs::VP9{}), T(codecs::MPEG4Audio{AAC()}), T(codecs::MPEG1Audio{})}));
  // Element 2 is the object itself; "@setDataFrame" and "onMetaData" come before it.
  const auto& meta = std::get<amf0::Object>(std::get<DataAMF0>(conn.out[0]).Payload[2]);
  // The map's keys count from 1, while the id sent with frames counts from 0: the second track is
  // "2" here but 01 in a multitrack wrapper.
  EXPECT_EQ(*meta.Get("videoTrackIdInfoMap"),
            amf0::Value(amf0::Object{{"2", amf0::Object{{"videocodecid", double(FourCCVP9)}, {"videodatarate", 0.0}}}}));
  EXPECT_EQ(*meta.Get("audioTrackIdInfoMap"),
            amf0::Value(amf0::Object{{"2", amf0::Object{{"audiocodecid", 2.0}, {"audiodatarate", 0.0}}}}));
  // The second AAC track would go as an "mp4a" sequence start on chunk
  // stream 6; MP3 has none.
  ASSERT_EQ(conn.out.size(), 4u);
}

// The owner lets the writer go as soon as Wait returns: OnDone, run by the
// writer's reading task, runs while a Wait cannot have returned yet (the
// writer is not done before it has ended).
TEST(Writer, OnDoneEndsBeforeWaitReturns) {
  common::Runtime rt(2);
  RecordingConn c;
  auto w = std::make_unique<TrackWriter>();
  w->Conn = &c;
  w->Tracks = {T(codecs::H264{h264SPS, h264PPS})};
  // Atomic because the callback runs on a runtime thread while the checks below run on the test's
  // thread.
  std::atomic<int> calls{0};
  std::atomic<bool> done_during_call{false};
  w->OnDone = [&, writer = w.get()] {
    ++calls;
    // Must read false: the writer may signal its end only after this callback has returned,
    // otherwise a waiting owner could destroy the writer while the callback still runs.
    done_during_call = writer->Done();
  };
  ASSERT_TRUE(boost::asio::co_spawn(rt.MakeStrand(), w->Initialize(), boost::asio::use_future).get());
  // Expected to be false because Wait returns the error that ended the reading. It runs on a
  // strand of its own, so it can truly overlap the reading task, and its return guarantees that
  // the callback is over before the counters are read.
  EXPECT_FALSE(boost::asio::co_spawn(rt.MakeStrand(), w->Wait(), boost::asio::use_future).get());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(done_during_call.load());
  // Destroys the writer while the runtime is still up, as an owner would right after Wait; the
  // reading task must not touch it any more.
  w.reset();
}

// With OwnerReads, Initialize starts no reading task: the peer is read only
// in the owner's ReadPeer, which returns once the reading has ended (OnDone
// run, Wait's error the same).
TEST(Writer, OwnerReadsInItsOwnTask) {
  // Counts the reads, to tell a writer that never started reading from one whose reading has
  // already ended.
  class CountingConn : public RecordingConn {
   public:
    int reads = 0;
    common::Task<common::Result<Message>> Read() override {
      ++reads;
      co_return common::Fail(common::ErrEOF);
    }
  };
  CountingConn c;
  TrackWriter w;
  w.Conn = &c;
  w.Tracks = {T(codecs::H264{h264SPS, h264PPS})};
  w.OwnerReads = true;
  int calls = 0;
  w.OnDone = [&] { ++calls; };
  EXPECT_EQ(ErrorOf(Do([&] { return w.Initialize(); })), "");
  // Together with Done and the callback count, shows that Initialize left the reading entirely to
  // the owner.
  EXPECT_EQ(c.reads, 0);
  EXPECT_FALSE(w.Done());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ErrorOf(Do([&] { return w.ReadPeer(); })), "EOF");
  // One read is enough, since its error ends the loop.
  EXPECT_EQ(c.reads, 1);
  EXPECT_TRUE(w.Done());
  EXPECT_EQ(calls, 1);
  // The reading is already over, so Wait has nothing to wait for and gives the stored error, the
  // same one that ReadPeer returned.
  EXPECT_EQ(ErrorOf(Do([&] { return w.Wait(); })), "EOF");
  // Once only.
  EXPECT_EQ(ErrorOf(Do([&] { return w.ReadPeer(); })), "not initialized");
  // The refused second call must not run the callback again.
  EXPECT_EQ(calls, 1);
}

TEST(Writer, Refusals) {
  struct Case {
    const char* name;
    std::vector<TrackRef> tracks;
    const char* err;
  };
  // An empty `err` means that Initialize must succeed. G711 stands in the table both as second and
  // as first track, which shows that its place is refused and not the codec. The LPCM values are
  // bit depth, sample rate and channel count.
  const std::vector<Case> cases = {
      {"G711 second", {T(codecs::MPEG4Audio{AAC()}), T(codecs::G711{})},
       "it is not possible to use G711 tracks as secondary tracks"},
      {"LPCM second", {T(codecs::MPEG4Audio{AAC()}), T(codecs::LPCM{})},
       "it is not possible to use LPCM tracks as secondary tracks"},
      {"LPCM at 48 kHz", {T(codecs::LPCM{16, 48000, 2})}, "unsupported sample rate: 48000"},
      {"LPCM of 24 bits", {T(codecs::LPCM{24, 44100, 2})}, "unsupported bit depth: 24"},
      {"G711 first", {T(codecs::G711{true, 1})}, ""},
  };
  for (const auto& c : cases) {
    RecordingConn conn;
    TrackWriter w;
    EXPECT_EQ(ErrorOf(Init(w, conn, c.tracks)), c.err) << c.name;
  }
}

TEST(Writer, Frames) {
  RecordingConn c;
  TrackWriter w;
  const auto h264 = T(codecs::H264{h264SPS, h264PPS});
  const auto h265 = T(codecs::H265{h265VPS, h265SPS, h265PPS});
  const auto av1 = T(codecs::AV1{});
  const auto mp3 = T(codecs::MPEG1Audio{});
  const auto mp3b = T(codecs::MPEG1Audio{});
  const auto g711 = T(codecs::G711{false, 2});
  // Ids are counted per kind: H.264, H.265 and AV1 get 0, 1 and 2, and the two MP3 tracks get 0
  // and 1. The G711 track is left for a writer of its own further down.
  ASSERT_TRUE(Init(w, c, {h264, h265, av1, mp3, mp3b}));
  // Frames are indexed from here, so the checks don't depend on how many sequence headers were
  // sent.
  const size_t base = c.out.size();
  const std::string cra = "2601aa";  // an IRAP NAL unit (type 19)
  ASSERT_TRUE(Do([&] { return w.WriteH265(h265, milliseconds(40), milliseconds(40), {SB(cra)}); }));
  // Unlike the call before, pts and dts differ, which selects the other frame form: type 01 with a
  // three-byte offset, 120 - 80 = 40 or 000028. With equal times the frame goes as type 03 and has
  // no offset field.
  ASSERT_TRUE(Do([&] { return w.WriteH265(h265, milliseconds(120), milliseconds(80), {SB("0201bb")}); }));
  ASSERT_TRUE(Do([&] { return w.WriteAV1(av1, milliseconds(40), {}); }));
  // MP3 at 48 kHz: refused as the primary track, sent as ".mp3" otherwise.
  const auto frame48k = SB("fffb9444" + std::string(200, '0'));
  // Only the primary track is bound to the rates of the classic audio header; the same frame
  // passes on the second MP3 track below.
  EXPECT_EQ(ErrorOf(Do([&] { return w.WriteMPEG1Audio(mp3, milliseconds(0), frame48k); })),
            "unsupported sample rate: 48000");
  ASSERT_TRUE(Do([&] { return w.WriteMPEG1Audio(mp3b, milliseconds(0), frame48k); }));
  // Refused on a secondary track too, so this check does not depend on the track's place.
  EXPECT_EQ(ErrorOf(Do([&] { return w.WriteMPEG1Audio(mp3b, milliseconds(0), SB("fff39444" + std::string(200, '0'))); })),
            "RTMP only supports MPEG-1 layer 3 audio");
  const auto b = c.Bodies();
  // Six writes but four messages: the two refused MP3 frames must leave nothing on the connection.
  ASSERT_EQ(b.size(), base + 4);
  // Key frames are marked (frame type 1), the others not (2); a track above
  // 0 travels in the multitrack wrapper.
  EXPECT_EQ(b[base], "96" "03" "68766331" "01" "00000003" + cra);
  EXPECT_EQ(b[base + 1], "a6" "01" "68766331" "01" "000028" "000000030201bb");
  // An empty temporal unit: the temporal delimiter alone (with its size).
  EXPECT_EQ(b[base + 2], "a6" "03" "61763031" "02" "1200");
  // Compares only the first eight bytes: the seven of the wrapper, with track id 01 last, and the
  // first byte of the MP3 frame.
  EXPECT_EQ(b[base + 3].substr(0, 16), "9501" "2e6d7033" "01" "ff");

  // LPCM: sent least significant byte first, the caller's buffer unchanged.
  RecordingConn c2;
  TrackWriter w2;
  const auto lpcm = T(codecs::LPCM{16, 44100, 2});
  ASSERT_TRUE(Init(w2, c2, {lpcm}));
  // An odd length on purpose: 01 02 and 03 04 are swapped as pairs, and the fifth byte, which has
  // no partner, is sent unchanged at the end.
  const auto samples = SB("0102030405");
  ASSERT_TRUE(Do([&] { return w2.WriteLPCM(lpcm, milliseconds(0), samples); }));
  EXPECT_EQ(c2.Bodies().back(), "3f" "0201040305");
  // The payload is shared with the caller, so the swap has to happen in a copy.
  EXPECT_EQ(common::HexEncode(samples), "0102030405");
  // 8-bit LPCM: as it is, with the 8-bit depth code.
  RecordingConn c4;
  TrackWriter w4;
  const auto lpcm8 = T(codecs::LPCM{8, 22050, 1});
  ASSERT_TRUE(Init(w4, c4, {lpcm8}));
  ASSERT_TRUE(Do([&] { return w4.WriteLPCM(lpcm8, milliseconds(0), SB("0102")); }));
  // The low four bits of the first byte follow the track's rate, depth and channels: 8 for 22050
  // Hz, 8 bits and mono, against f for 44100 Hz, 16 bits and stereo above.
  EXPECT_EQ(c4.Bodies().back(), "38" "0102");
  // G711: classic frames.
  RecordingConn c3;
  TrackWriter w3;
  ASSERT_TRUE(Init(w3, c3, {g711}));
  ASSERT_TRUE(Do([&] { return w3.WriteG711(g711, milliseconds(0), SB("d5d5")); }));
  // Comparing the whole list, with its own first body as the metadata, also proves that no
  // sequence header was sent for G711.
  EXPECT_EQ(c3.Bodies(), (std::vector<std::string>{c3.Bodies()[0], "73d5d5"}));
}

// --- over a loopback socket: client and writer to server connection and reader ---

struct Received {
  std::vector<std::string> frames;  // "track pts dts bytes"
};

// Sender and receiver both describe a frame through this function, so comparing frames is
// comparing strings. Times are cut to whole milliseconds; the test only sends such times.
std::string Line(size_t track, Duration pts, Duration dts, const std::string& hex) {
  return common::Sprintf("%d %d %d %s", track, std::chrono::duration_cast<milliseconds>(pts).count(),
                         std::chrono::duration_cast<milliseconds>(dts).count(), hex);
}

TEST(Writer, EnhancedTracksOverLoopback) {
  auto opus = std::make_shared<pelkora::opus::IDHeader>();
  ASSERT_TRUE(opus->Unmarshal(Hex("4f707573486561640102380180bb0000000000")));
  auto flac = std::make_shared<pelkora::flac::StreamInfo>();
  ASSERT_TRUE(flac->Unmarshal(Hex("120012000004b20004b20ac440f00000113a970a8602eaca9fdde598307ea787674b")));
  // A track's index here is the number in its lines, and the server uses its own index in the
  // reader's list. The two agree only if the reader lists the tracks in this order, video before
  // audio, which the check of `kinds` confirms.
  const std::vector<TrackRef> tracks = {
      T(codecs::H264{h264SPS, h264PPS}), T(codecs::H265{h265VPS, h265SPS, h265PPS}), T(codecs::AV1{}),
      T(codecs::VP9{}), T(codecs::H264{h264SPS, h264PPS}), T(codecs::MPEG4Audio{AAC()}), T(codecs::Opus{opus}),
      T(codecs::FLAC{flac}), T(codecs::AC3{}), T(codecs::MPEG4Audio{AAC()})};
  const std::string ac3Frame = "0b77b50b1e40ebf8403eff99ff0841fc3f87f0dd5c3e86fb";

  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, read back in the next line. The acceptor listens from
  // here on, so the client may connect before the server task gets to accept.
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  std::vector<std::string> sent;
  std::vector<std::string> got;
  std::vector<std::string> kinds;
  common::Signal ctx;

  const auto server = [&]() -> common::Task<void> {
    auto sock = co_await acc.async_accept(boost::asio::use_awaitable);
    netconn::TCPStream s(std::move(sock));
    ServerConn conn(s);
    EXPECT_TRUE(co_await conn.Initialize());
    EXPECT_TRUE(co_await conn.AcceptConn());
    // The client was given /live#key: what follows the # arrives as the last part of the path.
    EXPECT_EQ(conn.URL.Path, "/live/key");
    marvoth::Reader r;
    r.Conn = &conn;
    auto ok = co_await r.Initialize();
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().String());
    // Leaves by hand because gtest's ASSERT macros use a plain return, which a coroutine does not
    // allow.
    if (!ok) co_return;
    // These are the reader's own track objects, not those in `tracks`; callbacks have to be
    // registered with them.
    const auto rt = r.Tracks();
    for (size_t i = 0; i < rt.size(); ++i) {
      kinds.push_back(std::to_string(rt[i]->Codec.index()));
      const auto bytes = [&got, i](Duration pts, common::SharedBytes b) {
        got.push_back(Line(i, pts, pts, common::HexEncode(b)));
        return common::Ok();
      };
      // Serves both H.264 and H.265. The filter below drops units that were never added to `sent`:
      // two NAL units of which the first has type 7 in its low five bits. The H.265 units sent
      // here also have two NAL units, but begin with 26, whose low five bits give 6, so they pass.
      const auto nalus = [&got, i](Duration pts, Duration dts, std::vector<common::SharedBytes> au) {
        std::string hex;
        for (const auto& n : au) hex += common::HexEncode(n) + ".";
        // The parameter sets of the classic H.264 sequence header come first.
        if (!(au.size() == 2 && (au[0][0] & 0x1F) == 7)) got.push_back(Line(i, pts, dts, hex));
        return common::Ok();
      };
      const auto obus = [&got, i](Duration pts, std::vector<common::Bytes> o) {
        std::string hex;
        for (size_t k = 1; k < o.size(); ++k) hex += common::HexEncode(o[k]) + ".";  // after the delimiter
        got.push_back(Line(i, pts, pts, hex));
        return common::Ok();
      };
      // Registers the one callback that fits the track's codec. A codec without a branch here
      // would get no callback, and its frames would be missing from `got`.
      std::visit(
          [&](const auto& cd) {
            using C = std::decay_t<decltype(cd)>;
            if constexpr (std::is_same_v<C, codecs::H264>) r.OnDataH264(rt[i], nalus);
            if constexpr (std::is_same_v<C, codecs::H265>) r.OnDataH265(rt[i], nalus);
            if constexpr (std::is_same_v<C, codecs::AV1>) r.OnDataAV1(rt[i], obus);
            if constexpr (std::is_same_v<C, codecs::VP9>) r.OnDataVP9(rt[i], bytes);
            if constexpr (std::is_same_v<C, codecs::MPEG4Audio>) r.OnDataMPEG4Audio(rt[i], bytes);
            if constexpr (std::is_same_v<C, codecs::Opus>) r.OnDataOpus(rt[i], bytes);
            if constexpr (std::is_same_v<C, codecs::FLAC>) r.OnDataFLAC(rt[i], bytes);
            if constexpr (std::is_same_v<C, codecs::AC3>) r.OnDataAC3(rt[i], bytes);
          },
          rt[i]->Codec);
    }
    // Ends when a read fails, which happens once the client closes the connection.
    while (co_await r.Read()) {
    }
  };
  const auto client = [&]() -> common::Task<void> {
    Client c;
    c.URL = *common::ParseURL(common::Sprintf("rtmp://127.0.0.1:%d/live#key", port));
    c.Publish = true;
    auto ok = co_await c.Initialize(ctx);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().String());
    if (!ok) co_return;
    // Declared after the client, so it is destroyed first, as the writer requires of its
    // connection.
    TrackWriter w;
    w.Conn = &c;
    w.Tracks = tracks;
    EXPECT_TRUE(co_await w.Initialize());
    for (int i = 0; i < 60; ++i) {
      const auto pts = milliseconds(i * 40 + 80);
      const auto dts = milliseconds(i * 40);
      // Two hex digits, 00 to 3b, put into nearly all payloads so that a frame delivered with the
      // wrong time or in place of another shows up.
      const std::string n = common::Sprintf("%.2x", i);
      const std::vector<common::SharedBytes> h264au = {SB(i % 10 == 0 ? "65" + n : "41" + n)};
      EXPECT_TRUE(co_await w.WriteH264(tracks[0], pts, dts, h264au));
      sent.push_back(Line(0, pts, dts, common::HexEncode(h264au[0]) + "."));
      const std::vector<common::SharedBytes> h265au = {SB("2601" + n), SB("0201" + n)};
      // Odd frames have pts 80 ms after dts and even ones have them equal, so both H.265 frame
      // forms cross the socket.
      EXPECT_TRUE(co_await w.WriteH265(tracks[1], i % 2 ? pts : dts, dts, h265au));
      sent.push_back(Line(1, i % 2 ? pts : dts, dts, "2601" + n + ".0201" + n + "."));
      // Given without a temporal delimiter or size; the writer adds them and the server's callback
      // skips the delimiter, so the line holds the bare OBU again.
      const std::vector<common::Bytes> tu = {Hex("30" + n + n)};
      EXPECT_TRUE(co_await w.WriteAV1(tracks[2], dts, tu));
      sent.push_back(Line(2, dts, dts, "30" + n + n + "."));
      EXPECT_TRUE(co_await w.WriteVP9(tracks[3], dts, SB("82" + n)));
      sent.push_back(Line(3, dts, dts, "82" + n));
      // The second H.264 track takes the multitrack form; the aa byte keeps its frames apart from
      // those of the first.
      const std::vector<common::SharedBytes> second = {SB("41aa" + n)};
      EXPECT_TRUE(co_await w.WriteH264(tracks[4], dts, dts, second));
      sent.push_back(Line(4, dts, dts, "41aa" + n + "."));
      EXPECT_TRUE(co_await w.WriteMPEG4Audio(tracks[5], dts, SB("21" + n)));
      sent.push_back(Line(5, dts, dts, "21" + n));
      EXPECT_TRUE(co_await w.WriteOpus(tracks[6], dts, SB("fc" + n)));
      sent.push_back(Line(6, dts, dts, "fc" + n));
      EXPECT_TRUE(co_await w.WriteFLAC(tracks[7], dts, SB("fff8" + n)));
      sent.push_back(Line(7, dts, dts, "fff8" + n));
      EXPECT_TRUE(co_await w.WriteAC3(tracks[8], dts, SB(ac3Frame)));
      sent.push_back(Line(8, dts, dts, ac3Frame));
      EXPECT_TRUE(co_await w.WriteMPEG4Audio(tracks[9], dts, SB("22" + n)));
      sent.push_back(Line(9, dts, dts, "22" + n));
    }
    // Must come before Wait: closing is what ends the writer's reading task here, and the server's
    // read loop with it.
    c.Close();
    EXPECT_TRUE(!co_await w.Wait());  // the reading task ends with the connection
  };
  testing::RunTasks(io, {server, client});
  EXPECT_EQ(kinds, (std::vector<std::string>{"0", "1", "2", "3", "0", "4", "8", "10", "9", "4"}));
  // The reader gives the tracks' frames in the order they arrived.
  std::sort(sent.begin(), sent.end());
  std::sort(got.begin(), got.end());
  // With both lists sorted, this demands that each frame arrived exactly once with its track,
  // times and bytes, and leaves the order of arrival unchecked.
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace marvoth
