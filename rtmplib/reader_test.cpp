/*
 * Drives the track reader over a scripted connection and checks the tracks it finds, the frames it
 * hands out and the errors it returns. A typical test queues messages on a fake connection, runs
 * Initialize, registers callbacks and then reads until the first error. Discovery takes messages
 * off the front of that queue, so early frames can reach a callback only through the reader's
 * replay. The usual script runs i from 0 to 60 at 40 ms a step, ending at 2400 ms, which passes
 * the 2 seconds of media time that discovery waits for.
 */
#include "rtmplib/reader.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/io.hpp"
#include "common/test_util.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth {
namespace {

using common::testing::ErrorOf;
using namespace message;
// The library's Reader, not message::Reader (which the directive above brings in).
using marvoth::Reader;
using std::chrono::milliseconds;

// A connection that hands out queued messages, then "EOF".
class FakeConn : public marvoth::Conn {
 public:
  // Filled by the test before Initialize, then emptied from the front by both Initialize and
  // ReadAll, since they share the one connection.
  std::deque<Message> in;
  [[nodiscard]] uint64_t BytesReceived() const override { return 0; }
  [[nodiscard]] uint64_t BytesSent() const override { return 0; }
  common::Task<common::Result<Message>> Read() override {
    // An empty queue is an ordinary end of stream, so an expected "EOF" means the whole script was
    // consumed without an earlier error.
    if (in.empty()) co_return common::Fail(common::ErrEOF);
    auto m = std::move(in.front());
    in.pop_front();
    co_return m;
  }
  common::Task<common::Status> Write(Message) override { co_return common::Ok(); }
};

common::SharedBytes B(std::string_view hex) { return common::SharedBytes(*common::HexDecode(hex)); }

using testing::avcC;

// The classic sequence header: an H.264 message that carries the decoder configuration and no
// access unit. The discovery table also borrows its AVCConfig for the enhanced sequence start, so
// both forms describe the same stream.
Video AVCConfig(int64_t ms = 0) {
  Video v;
  v.DTS = milliseconds(ms);
  v.Codec = CodecH264;
  v.FrameType = VideoFrameTypeKeyFrame;
  v.IsKeyFrame = true;
  auto c = std::make_shared<pelkora::mp4::AvcC>();
  EXPECT_TRUE(c->UnmarshalPayload(*common::HexDecode(avcC)));
  v.AVCConfig = c;
  return v;
}

// A classic H.264 access unit of the given NAL units (hex each).
Video H264AU(int64_t dtsMs, int64_t ctsMs, std::initializer_list<std::string_view> nalus) {
  Video v;
  v.DTS = milliseconds(dtsMs);
  // The presentation time travels as an offset: DTS 120 ms with a delta of 80 ms is presented at
  // 200 ms.
  v.PTSDelta = milliseconds(ctsMs);
  v.Codec = CodecH264;
  v.PacketType = VideoPacketTypeAU;
  v.Type = VideoPacketTypeAU;
  common::Bytes au;
  for (auto n : nalus) {
    const auto b = *common::HexDecode(n);
    const uint32_t len = static_cast<uint32_t>(b.size());
    // Each unit gets a 4-byte big-endian length in front, the AVCC layout that the reader has to
    // split again: "6588" becomes 00 00 00 02 65 88.
    au.insert(au.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    au.insert(au.end(), b.begin(), b.end());
  }
  v.AU = common::SharedBytes(std::move(au));
  return v;
}

// With config set the message carries the AudioSpecificConfig and no frame; otherwise it carries
// one fixed frame and no configuration.
Audio AAC(int64_t ms, bool config) {
  Audio a;
  a.DTS = milliseconds(ms);
  a.Codec = CodecMPEG4Audio;
  a.Rate = AudioRate44100;
  a.Depth = AudioDepth16;
  a.IsStereo = true;
  a.AACType = config ? AudioAACTypeConfig : AudioAACTypeAU;
  if (config) {
    auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
    EXPECT_TRUE(c->Unmarshal(*common::HexDecode("1210")));
    a.AACConfig = c;
  } else {
    a.AU = B("21100540");
  }
  return a;
}

// Runs discovery to its end on an io_context of its own. The caller's FakeConn is only pointed to,
// so it has to stay alive for a later ReadAll too.
common::Status Initialize(FakeConn& c, Reader& r) {
  r.Conn = &c;
  common::Status result = common::Ok();
  boost::asio::io_context io;
  testing::RunTasks(io, {[&]() -> common::Task<void> { result = co_await r.Initialize(); }});
  return result;
}

// Reads until the reader fails; returns its error.
std::string ReadAll(Reader& r) {
  std::string err;
  boost::asio::io_context io;
  testing::RunTasks(io, {[&]() -> common::Task<void> {
                      // No count is needed to stop: the fake connection reports EOF once its queue
                      // is empty, and a decoding or callback error ends the loop earlier.
                      while (true) {
                        auto ok = co_await r.Read();
                        if (!ok) {
                          err = ok.error().String();
                          break;
                        }
                      }
                    }});
  return err;
}

// The metadata message comes first and yields no track; the two configurations behind it do. Audio
// runs 5 ms behind video, so the two timelines can't be confused in the checks.
TEST(Reader, H264AndAACWithReplay) {
  FakeConn c;
  c.in.push_back(DataAMF0{4, 1, {"@setDataFrame", "onMetaData", amf0::ECMAArray{{"width", 320.0}}}});
  c.in.push_back(AVCConfig());
  c.in.push_back(AAC(0, true));
  for (int i = 0; i <= 60; ++i) {
    c.in.push_back(H264AU(i * 40, 80, {i % 10 == 0 ? "6588" : "4188"}));
    c.in.push_back(AAC(i * 40 + 5, false));
  }
  Reader r;
  ASSERT_TRUE(Initialize(c, r));
  const auto tracks = r.Tracks();
  ASSERT_EQ(tracks.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<codecs::H264>(tracks[0]->Codec));
  EXPECT_EQ(common::HexEncode(std::get<codecs::H264>(tracks[0]->Codec).PPS), "68cb83cb20");
  ASSERT_TRUE(std::holds_alternative<codecs::MPEG4Audio>(tracks[1]->Codec));
  EXPECT_EQ(std::get<codecs::MPEG4Audio>(tracks[1]->Codec).Config->SampleRate, 44100);

  std::vector<std::pair<int64_t, int64_t>> video;
  std::vector<int64_t> audio;
  size_t configs = 0;
  r.OnDataH264(tracks[0], [&](Duration pts, Duration dts, std::vector<common::SharedBytes> au) {
    // The configuration reaches the callback as a pair of units, while each picture of this script
    // has a single unit, so the size alone tells them apart.
    if (au.size() == 2) {
      ++configs;  // SPS and PPS
    } else {
      video.emplace_back(std::chrono::duration_cast<milliseconds>(pts).count(),
                         std::chrono::duration_cast<milliseconds>(dts).count());
    }
    return common::Ok();
  });
  r.OnDataMPEG4Audio(tracks[1], [&](Duration pts, common::SharedBytes au) {
    EXPECT_EQ(common::HexEncode(au), "21100540");
    audio.push_back(std::chrono::duration_cast<milliseconds>(pts).count());
    return common::Ok();
  });
  EXPECT_EQ(ReadAll(r), "EOF");
  // Every frame, those read during discovery included.
  EXPECT_EQ(configs, 1u);
  ASSERT_EQ(video.size(), 61u);
  // Picture 3: DTS is 3 * 40 = 120 ms and PTS is 120 + 80 = 200 ms.
  EXPECT_EQ(video[3], std::make_pair(int64_t{200}, int64_t{120}));
  ASSERT_EQ(audio.size(), 61u);
  // The last audio frame: 60 * 40 + 5 = 2405 ms.
  EXPECT_EQ(audio[60], 2405);
}

TEST(Reader, DiscoveryCases) {
  // Puts 61 pictures, audio frames or both behind the given head. These audio frames never bring a
  // configuration, so a case that wants an AAC track has to supply it in the head.
  const auto sequence = [](std::vector<Message> head, bool video, bool audio) {
    std::vector<Message> v = std::move(head);
    for (int i = 0; i <= 60; ++i) {
      if (video) v.push_back(H264AU(i * 40, 0, {"6588"}));
      if (audio) v.push_back(AAC(i * 40, false));
    }
    return v;
  };
  AudioExSequenceStart opusStart;
  opusStart.FourCC = FourCCOpus;
  AudioExCodedFrames opus;
  opus.FourCC = FourCCOpus;
  opus.Payload = B("fc");
  AudioExCodedFrames mp3;
  mp3.FourCC = FourCCMP3;
  mp3.Payload = B("fffb9064");
  VideoExSequenceStart avc1;
  avc1.FourCC = FourCCAVC;
  avc1.AVCConfig = AVCConfig().AVCConfig;
  AudioExMultitrack track1Start{0, 1, AudioExSequenceStart{0, 0, FourCCOpus, nullptr, nullptr, nullptr}};
  // A start that holds the whole configuration makes its track without
  // frames (an RTP packetizer may send a quiet AAC track's frames later).
  AudioExSequenceStart aacStart;
  aacStart.FourCC = FourCCMP4A;
  aacStart.AACConfig = AAC(0, true).AACConfig;

  const auto timed = [](std::vector<Message> head, Message frame) {
    std::vector<Message> v = std::move(head);
    for (int i = 0; i <= 60; ++i) {
      std::visit(
          [&](auto f) {
            // f is a copy, so each repetition gets its own time and the template stays unchanged.
            // A message type without a DTS member passes through as it is.
            if constexpr (requires { f.DTS; }) f.DTS = milliseconds(i * 40);
            v.push_back(f);
          },
          frame);
    }
    return v;
  };

  struct Case {
    const char* name;
    std::vector<Message> in;
    const char* err;
    // Compared only when err is empty, so the 0 in the failing rows is not checked.
    size_t tracks;
  };
  // Neighbouring rows differ in one step to show where a rule starts. Repeating a classic
  // configuration is accepted, repeating an enhanced start is an error. An Opus start needs a
  // frame before discovery ends, while an AAC start with its configuration makes the track at
  // once.
  const std::vector<Case> cases = {
      {"video only", sequence({AVCConfig()}, true, false), "", 1},
      {"audio only", sequence({AAC(0, true)}, false, true), "", 1},
      {"AAC without configuration, and video", sequence({AVCConfig()}, true, true), "", 1},
      {"AAC without configuration only", sequence({}, false, true), "no tracks found", 0},
      {"a second classic configuration", sequence({AVCConfig(), AVCConfig()}, true, false), "", 1},
      {"a second enhanced sequence start", sequence({avc1, avc1}, true, false), "video track 0 already setupped", 0},
      {"a second audio sequence start", {opusStart, opusStart}, "audio track 0 already setupped", 0},
      {"track 1 announced without frames", sequence({AVCConfig(), track1Start}, true, false),
       "audio track 1 not configured", 0},
      {"AAC track 1 announced without frames", sequence({AVCConfig(), AudioExMultitrack{0, 1, aacStart}}, true, false),
       "", 2},
      {"mp3 frames without sequence start", timed({}, mp3), "", 1},
      {"opus frames without sequence start", timed({}, opus), "sequence start not received", 0},
      {"opus frames", timed({opusStart}, opus), "", 1},
      {"opus frames of another FourCC", timed({opusStart}, mp3), "", 1},
      {"nothing but time", timed({}, DataAMF0{}), "EOF", 0},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.in.assign(c.in.begin(), c.in.end());
    Reader r;
    EXPECT_EQ(ErrorOf(Initialize(conn, r)), c.err) << c.name;
    if (std::string_view(c.err).empty()) {
      EXPECT_EQ(r.Tracks().size(), c.tracks) << c.name;
    }
  }
}

// Discovery leaves out the unconfigured AAC and succeeds with the video track alone. The error
// appears only when the replay reaches the first audio frame, the third message of the queue.
TEST(Reader, AACWithoutConfigurationFailsOnRead) {
  FakeConn c;
  c.in.push_back(AVCConfig());
  for (int i = 0; i <= 60; ++i) {
    c.in.push_back(H264AU(i * 40, 0, {"6588"}));
    c.in.push_back(AAC(i * 40, false));
  }
  Reader r;
  ASSERT_TRUE(Initialize(c, r));
  r.OnDataH264(r.Tracks()[0], [](Duration, Duration, std::vector<common::SharedBytes>) { return common::Ok(); });
  EXPECT_EQ(ReadAll(r), "received a packet for audio track 0, but track is not set up");
}

// Tracks arrive as audio 1, video 2, audio 0, video 0 and have to come back as video 0, video 2,
// audio 0, audio 1, so arrival order can't pass for id order.
TEST(Reader, TracksOrderAndEnhancedTracks) {
  FakeConn c;
  AudioExSequenceStart aac;
  aac.FourCC = FourCCMP4A;
  aac.AACConfig = AAC(0, true).AACConfig;
  c.in.push_back(AudioExMultitrack{0, 1, aac});
  c.in.push_back(AudioExMultitrack{0, 1, AudioExCodedFrames{4, Duration{0}, 1, FourCCMP4A, B("21")}});
  VideoExSequenceStart vp9;
  vp9.FourCC = FourCCVP9;
  vp9.VP9Config = std::make_shared<pelkora::mp4::VpcC>();
  c.in.push_back(VideoExMultitrack{0, 2, vp9});
  c.in.push_back(AAC(0, true));
  c.in.push_back(AVCConfig());
  for (int i = 0; i <= 60; ++i) {
    c.in.push_back(H264AU(i * 40, 0, {"6588"}));
    c.in.push_back(VideoExMultitrack{0, 2, VideoExFramesX{6, milliseconds(i * 40), 1, FourCCVP9, B("aa"), true}});
  }
  Reader r;
  ASSERT_TRUE(Initialize(c, r));
  const auto t = r.Tracks();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<codecs::H264>(t[0]->Codec));
  EXPECT_TRUE(std::holds_alternative<codecs::VP9>(t[1]->Codec));
  EXPECT_TRUE(std::holds_alternative<codecs::MPEG4Audio>(t[2]->Codec));
  EXPECT_TRUE(std::holds_alternative<codecs::MPEG4Audio>(t[3]->Codec));
  size_t vp9Frames = 0;
  r.OnDataVP9(t[1], [&](Duration, common::SharedBytes f) {
    EXPECT_EQ(common::HexEncode(f), "aa");
    ++vp9Frames;
    return common::Ok();
  });
  // No registration for the other tracks: their frames are dropped.
  EXPECT_EQ(ReadAll(r), "EOF");
  // One call for each of the 61 frames; the sequence start itself makes none.
  EXPECT_EQ(vp9Frames, 61u);
}

// Tries one good payload and two bad ones: one cut to 5 bytes and one that starts with 0b78 where
// the good frame has 0b77. The sequence start sets only the FourCC, so sample rate and channel
// count have to come from the frame.
TEST(Reader, AC3) {
  // A 48 kHz 5.1 frame of ffmpeg's encoder (coding mode 7, LFE on).
  const auto frame = B("0b77b50b1e40ebf8403eff99ff0841fc3f87f0dd5c3e86fb");
  AudioExSequenceStart start;
  start.FourCC = FourCCAC3;
  for (const auto& [payload, err] : std::vector<std::pair<common::SharedBytes, std::string>>{
           {frame, ""}, {frame.Slice(0, 5), "invalid AC-3 frame"}, {B("0b78b50b1e40eb"), "invalid AC-3 frame: invalid sync word"}}) {
    FakeConn c;
    c.in.push_back(start);
    // 71 frames at 32 ms end at 70 * 32 = 2240 ms, past the analysis period; 32 ms is the length
    // of 1536 samples at 48 kHz, one AC-3 frame.
    for (int i = 0; i <= 70; ++i) c.in.push_back(AudioExCodedFrames{4, milliseconds(i * 32), 1, FourCCAC3, payload});
    Reader r;
    EXPECT_EQ(ErrorOf(Initialize(c, r)), err);
    if (!err.empty()) continue;
    const auto& ac3 = std::get<codecs::AC3>(r.Tracks()[0]->Codec);
    EXPECT_EQ(ac3.SampleRate, 48000);
    EXPECT_EQ(ac3.ChannelCount, 6);
  }
}

TEST(Reader, RecordingLimits) {
  // Timestamps that never advance: the 5,001st message fails.
  FakeConn c;
  for (int i = 0; i < 5001; ++i) c.in.push_back(H264AU(0, 0, {"4188"}));
  Reader r;
  EXPECT_EQ(ErrorOf(Initialize(c, r)), "max recorded size exceeded");
  // Or 32 MiB of them, whichever comes first.
  FakeConn big;
  Video v = H264AU(0, 0, {"41"});
  v.AU = common::SharedBytes(common::Bytes(4 * 1024 * 1024, 0));
  // Nine bodies of 4 MiB make 36 MiB, over the 32 MiB limit, while nine messages stay far below
  // the 5,000.
  for (int i = 0; i < 9; ++i) big.in.push_back(v);
  Reader r2;
  EXPECT_EQ(ErrorOf(Initialize(big, r2)), "max recorded size exceeded");
}

// An access unit of nothing but SEI is held back and joined to the next one if both have the same
// times. In the first row 1 + 1 + 1 units arrive as a single call with 3; in the second the times
// differ by 40 ms, so two calls get 1 each.
TEST(Reader, LoneSEIMerge) {
  struct Case {
    const char* name;
    std::vector<Message> frames;
    std::vector<size_t> callbacks;  // NAL units per callback
    std::string err;
  };
  std::vector<Message> many;
  // The 51st held unit passes maxH264NALUs. Unlike the end of the stream, this error delivers
  // nothing of what was held, hence the empty callback list of that row.
  for (int i = 0; i < 51; ++i) many.push_back(H264AU(3000, 0, {"0601"}));
  const std::vector<Case> cases = {
      {"two SEIs and a picture", {H264AU(3000, 0, {"0601"}), H264AU(3000, 0, {"0602"}), H264AU(3000, 0, {"6588"})},
       {3}, "EOF"},
      {"SEI then a picture of other times", {H264AU(3000, 0, {"0601"}), H264AU(3040, 0, {"4188"})}, {1, 1}, "EOF"},
      {"SEI held at the end", {H264AU(3000, 0, {"0601"})}, {1}, "EOF"},
      {"51 held units", many, {}, "H264 NALU count (51) exceeds maximum allowed (50)"},
  };
  for (const auto& c : cases) {
    FakeConn conn;
    conn.in.push_back(AVCConfig());
    // The audio only moves the clock: it ends at 2400 ms, so discovery is over before the first
    // SEI at 3000 ms. With no audio callback registered, these frames are dropped on replay.
    for (int i = 0; i <= 60; ++i) conn.in.push_back(AAC(i * 40, i == 0));
    conn.in.insert(conn.in.end(), c.frames.begin(), c.frames.end());
    Reader r;
    ASSERT_TRUE(Initialize(conn, r)) << c.name;
    std::vector<size_t> got;
    r.OnDataH264(r.Tracks()[0], [&](Duration, Duration, std::vector<common::SharedBytes> au) {
      // Leaves out the configuration's own pair by size and first byte together, so a merged pair
      // of other units would still be recorded.
      if (au.size() != 2 || au[0][0] != 0x67) got.push_back(au.size());
      return common::Ok();
    });
    EXPECT_EQ(ReadAll(r), c.err) << c.name;
    EXPECT_EQ(got, c.callbacks) << c.name;
  }
}

TEST(Reader, LPCMSwap) {
  FakeConn c;
  Audio a;
  a.Codec = CodecLPCM;
  a.Rate = AudioRate44100;
  a.Depth = AudioDepth16;
  a.IsStereo = true;
  for (int i = 0; i <= 60; ++i) {
    a.DTS = milliseconds(i * 40);
    // Five bytes are two 16-bit samples and one odd byte, so the swap also has to cope with an
    // incomplete sample.
    a.AU = B("0102030405");
    c.in.push_back(a);
  }
  // Taken before Initialize, which removes messages from the queue. It shares the received body,
  // so the last check proves that the swap worked on a copy.
  const auto original = std::get<Audio>(c.in.front()).AU;
  Reader r;
  ASSERT_TRUE(Initialize(c, r));
  const auto& lpcm = std::get<codecs::LPCM>(r.Tracks()[0]->Codec);
  EXPECT_EQ(lpcm.BitDepth, 16);
  EXPECT_EQ(lpcm.SampleRate, 44100);
  EXPECT_EQ(lpcm.ChannelCount, 2);
  std::vector<std::string> got;
  r.OnDataLPCM(r.Tracks()[0], [&](Duration, common::SharedBytes s) {
    got.push_back(common::HexEncode(s));
    return common::Ok();
  });
  EXPECT_EQ(ReadAll(r), "EOF");
  ASSERT_EQ(got.size(), 61u);
  // 01 02 and 03 04 change places within their pairs; the trailing 05 has no partner and stays.
  EXPECT_EQ(got[0], "0201040305");
  EXPECT_EQ(common::HexEncode(original), "0102030405");
}

}  // namespace
}  // namespace marvoth
