/*
 * Checks the RTMP message layer in two halves. In the first, bodies written as hex go through Raw
 * into Unmarshal, are compared field by field or by error text, and come back to hex through
 * Marshal. In the second, coroutines on one io_context drive a ReadWriter over an in-memory pipe,
 * or over stream doubles that count, limit or hold back writes, and the far side is decoded again
 * to compare order and content. Both ends of a connection keep chunk state, so a sender announces
 * a larger chunk size before it uses it, and the decoding helpers start from the same initial
 * state as the writer under test.
 */
#include "rtmplib/message/message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "rtmplib/bytecounter/stream.hpp"
#include "rtmplib/message/read_writer.hpp"
#include "rtmplib/netconn/pipe.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth::message {
namespace {

using common::testing::ErrorOf;
using std::chrono::milliseconds;

// Spaces are dropped before decoding, so fixtures can be grouped by field. A string that does not
// decode is recorded as a failure and gives empty bytes; the calling test goes on with those.
common::Bytes Hex(std::string_view h) {
  std::string s;
  for (char c : h) {
    if (c != ' ') s += c;
  }
  auto b = common::HexDecode(s);
  EXPECT_TRUE(b) << h;
  return b ? *b : common::Bytes{};
}

// Wraps a body as if it had arrived on chunk stream 6 and message stream 0x01000000.
// EnhancedFixtures checks that both numbers survive a read and a write, so changing them here
// means changing them there, and in the expected text of String() in ControlAndCommands.
rawmessage::Message Raw(Type t, std::string_view hex, int64_t ms = 0) {
  return rawmessage::Message{6, milliseconds(ms), t, 0x01000000, common::SharedBytes(Hex(hex)), {}};
}

// The body may be held in several segments, so they are joined before the comparison; header
// fields are not part of the result. A failed Marshal gives "", which is also what an empty body
// gives, so the expectation inside is what tells the two apart.
std::string Written(const Message& m) {
  auto raw = Marshal(m);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().String());
  return raw ? common::HexEncode(raw->Joined()) : "";
}

// Decoder configurations from real encodes (ffmpeg 5.1): libaom av1C,
// libvpx-vp9 vpcC, libx265 hvcC (info SEI off), libx264 avcC; the Opus
// identification header of libopus, the FLAC STREAMINFO of ffmpeg's encoder.
constexpr std::string_view av1C = "81000c000a0a00000002afff9b5f2008";
constexpr std::string_view vpcC = "01000000000a820202020000";
constexpr std::string_view hvcC =
    "0101600000009000000000001ef000fcfdf8f800000f03200001001840010c01ffff01600000030090000003000003001e9598092100"
    "01002842010101600000030090000003000003001ea020810596566924caf0168080000003008000000c8422000100074401c172b4"
    "2240";
constexpr std::string_view avcC =
    "0142c00affe100176742c00ad90426c044000003000400000300c83c48992001000568cb83cb20";
constexpr std::string_view opusHead = "4f707573486561640101380180bb0000000000";
constexpr std::string_view flacInfo = "120012000004b20004b20ac440f00000113a970a8602eaca9fdde598307ea787674b";

// Enhanced RTMP fixtures, written byte by byte after the enhanced RTMP
// specification: each reads into its record and writes back to the same
// bytes.
TEST(Message, EnhancedFixtures) {
  // One fixture: the body is both the input and, without its spaces, the expected output. The
  // check looks at the parsed record in between, which catches a field that is misread and then
  // miswritten in the same way.
  struct Case {
    const char* name;
    Type type;
    std::string body;
    std::function<void(const Message&)> check;
  };
  // Kept as hex text, since it is appended to bodies and also compared with the encoded payload.
  // The checks that use it capture it by reference, so it has to outlive the table.
  const auto payload = std::string("0102030405060708");
  // In the video bodies the top bit of byte 0 marks the enhanced format, the next three bits are
  // the frame type and the low nibble is the packet type: 0x91 is a key frame (1) with coded
  // frames (1), 0xa1 an inter frame (2) of the same packet type. In the audio bodies the high
  // nibble 9 marks the enhanced format and the low nibble is the packet type. The four FourCC
  // bytes follow, except in multitrack bodies, where one more byte comes first.
  const std::vector<Case> cases = {
      {"av1 sequence start", TypeVideo, "90 61763031" + std::string(av1C),
       [](const Message& m) {
         // std::get throws when the message holds another alternative, so a record of the wrong
         // kind fails the test here without a separate check.
         const auto& r = std::get<VideoExSequenceStart>(m);
         EXPECT_EQ(r.FourCC, FourCCAV1);
         // A failed ASSERT inside a check returns from the lambda and not from the test, so the
         // loop below still writes the record back.
         ASSERT_TRUE(r.AV1Config);
         EXPECT_EQ(r.AV1Config->SeqLevelIdx0, 0);
         // The configuration has 16 bytes, of which 4 are its fixed header; the remaining 12 are
         // the OBUs.
         EXPECT_EQ(r.AV1Config->ConfigOBUs.size(), 12u);
       }},
      {"vp9 sequence start", TypeVideo, "90 76703039" + std::string(vpcC),
       [](const Message& m) {
         const auto& r = std::get<VideoExSequenceStart>(m);
         ASSERT_TRUE(r.VP9Config);
         EXPECT_EQ(r.VP9Config->Version, 1);
         EXPECT_EQ(r.VP9Config->BitDepth, 8);
         EXPECT_EQ(r.VP9Config->Level, 10);
       }},
      {"h265 sequence start", TypeVideo, "90 68766331" + std::string(hvcC),
       [](const Message& m) {
         const auto& r = std::get<VideoExSequenceStart>(m);
         ASSERT_TRUE(r.HEVCConfig);
         common::ByteView vps, sps, pps;
         EXPECT_TRUE(h265FindParams(*r.HEVCConfig, vps, sps, pps));
         // The parameter set sizes come from two-byte lengths inside the configuration; a reader
         // that lost its place in the arrays would not arrive at 40 here.
         EXPECT_EQ(sps.size(), 40u);
       }},
      {"h264 sequence start", TypeVideo, "90 61766331" + std::string(avcC),
       [](const Message& m) {
         const auto& r = std::get<VideoExSequenceStart>(m);
         ASSERT_TRUE(r.AVCConfig);
         EXPECT_EQ(r.AVCConfig->Profile, 66);
       }},
      {"h265 key frame with composition time", TypeVideo, "91 68766331 000021" + payload,
       [&](const Message& m) {
         const auto& r = std::get<VideoExCodedFrames>(m);
         EXPECT_TRUE(r.IsKeyFrame);
         // The composition time is a big-endian 24-bit number of milliseconds: 000021 is 33.
         EXPECT_EQ(r.PTSDelta, milliseconds(33));
         // The body carries no decode time; this is the 1000 ms that the loop below gives to Raw.
         EXPECT_EQ(r.DTS, milliseconds(1000));
         EXPECT_EQ(common::HexEncode(r.Payload), payload);
       }},
      {"h265 inter frame, negative offset", TypeVideo, "a1 68766331 ffffff" + payload,
       [](const Message& m) {
         const auto& r = std::get<VideoExCodedFrames>(m);
         EXPECT_FALSE(r.IsKeyFrame);
         // The 24 bits are signed, so ffffff has to be sign-extended to -1. Read as unsigned it
         // would be 16,777,215 ms.
         EXPECT_EQ(r.PTSDelta, milliseconds(-1));
       }},
      {"vp9 coded frames", TypeVideo, "a1 76703039" + payload,
       [](const Message& m) { EXPECT_EQ(std::get<VideoExCodedFrames>(m).PTSDelta, milliseconds(0)); }},
      {"av1 frames x, key", TypeVideo, "93 61763031" + payload,
       [](const Message& m) { EXPECT_TRUE(std::get<VideoExFramesX>(m).IsKeyFrame); }},
      {"h264 frames x, inter", TypeVideo, "a3 61766331" + payload,
       [](const Message& m) { EXPECT_FALSE(std::get<VideoExFramesX>(m).IsKeyFrame); }},
      {"video sequence end", TypeVideo, "a2 61766331",
       [](const Message& m) { EXPECT_EQ(std::get<VideoExSequenceEnd>(m).FourCC, FourCCAVC); }},
      {"metadata", TypeVideo, "a4 68766331 02 0009 636f6c6f72496e666f 03 0006 626974446570 00 4024000000000000 000009",
       [](const Message& m) {
         const auto& r = std::get<VideoExMetadata>(m);
         // The payload is a run of AMF0 values after the FourCC: the string and then the object,
         // whose end marker 000009 closes the body.
         ASSERT_EQ(r.Payload.size(), 2u);
         EXPECT_EQ(r.Payload[0], amf0::Value("colorInfo"));
       }},
      {"h265 track 2, multitrack", TypeVideo, "96 01 68766331 02 000021" + payload,
       [&](const Message& m) {
         const auto& r = std::get<VideoExMultitrack>(m);
         // In a multitrack body the packet type of the wrapped record is in the low nibble of byte
         // 1, and the track number stands between the FourCC and the rest of the wrapped record:
         // 96, 01, FourCC, 02, then the composition time 000021.
         EXPECT_EQ(r.TrackID, 2);
         const auto& w = std::get<VideoExCodedFrames>(r.Wrapped);
         EXPECT_EQ(w.PTSDelta, milliseconds(33));
         // The key frame flag of the wrapped record comes from byte 0 of the outer one (0x96,
         // frame type 1), as the wrapped part has no such byte of its own.
         EXPECT_TRUE(w.IsKeyFrame);
         EXPECT_EQ(common::HexEncode(w.Payload), payload);
       }},
      {"h264 sequence start, track 1", TypeVideo, "96 00 61766331 01" + std::string(avcC),
       [](const Message& m) {
         const auto& r = std::get<VideoExMultitrack>(m);
         // A low nibble of 0 in byte 1 selects a sequence start, so what follows the track number
         // is read as a configuration and not as a payload.
         EXPECT_TRUE(std::get<VideoExSequenceStart>(r.Wrapped).AVCConfig);
       }},
      {"opus sequence start", TypeAudio, "90 4f707573" + std::string(opusHead),
       [](const Message& m) {
         const auto& r = std::get<AudioExSequenceStart>(m);
         ASSERT_TRUE(r.OpusConfig);
         EXPECT_EQ(r.OpusConfig->ChannelCount, 1);
         // The Opus header is little-endian, unlike the RTMP fields around it: its bytes 38 01 are
         // 0x0138, which is 312.
         EXPECT_EQ(r.OpusConfig->PreSkip, 312);
       }},
      {"flac sequence start", TypeAudio, "90 664c6143" + std::string(flacInfo),
       [](const Message& m) {
         const auto& r = std::get<AudioExSequenceStart>(m);
         ASSERT_TRUE(r.FlacConfig);
         // The sample rate is a 20-bit field, so it does not end on a byte boundary: the hex
         // digits 0ac44 are 44100.
         EXPECT_EQ(r.FlacConfig->SampleRate, 44100u);
       }},
      {"ac-3 sequence start", TypeAudio, "90 61632d33",
       [](const Message& m) { EXPECT_EQ(std::get<AudioExSequenceStart>(m).FourCC, FourCCAC3); }},
      {"mp3 sequence start", TypeAudio, "90 2e6d7033", [](const Message&) {}},
      {"aac sequence start", TypeAudio, "90 6d703461 1210",
       [](const Message& m) {
         const auto& r = std::get<AudioExSequenceStart>(m);
         ASSERT_TRUE(r.AACConfig);
         // 1210 is 00010 0100 0010 000 in bits: object type 2, then frequency index 4, which
         // stands for 44100 Hz, then 2 channels.
         EXPECT_EQ(r.AACConfig->SampleRate, 44100);
       }},
      {"opus frames", TypeAudio, "91 4f707573" + payload,
       [&](const Message& m) { EXPECT_EQ(common::HexEncode(std::get<AudioExCodedFrames>(m).Payload), payload); }},
      {"audio sequence end", TypeAudio, "92 664c6143", [](const Message&) {}},
      {"multichannel, unspecified order", TypeAudio, "94 4f707573 00 02", [](const Message&) {}},
      {"multichannel, native order", TypeAudio, "94 4f707573 01 06 0000003f",
       [](const Message& m) { EXPECT_EQ(std::get<AudioExMultichannelConfig>(m).AudioChannelFlags, 0x3Fu); }},
      {"multichannel, custom order", TypeAudio, "94 4f707573 02 02 05",
       [](const Message& m) { EXPECT_EQ(std::get<AudioExMultichannelConfig>(m).AudioChannelMapping, 5); }},
      {"opus frames, track 1", TypeAudio, "95 01 4f707573 01" + payload,
       [](const Message& m) {
         const auto& r = std::get<AudioExMultitrack>(m);
         EXPECT_EQ(r.TrackID, 1);
         // The wrapped record takes the decode time of the message that carried it.
         EXPECT_EQ(std::get<AudioExCodedFrames>(r.Wrapped).DTS, milliseconds(1000));
       }},
      {"aac sequence start, track 1", TypeAudio, "95 00 6d703461 01 1210",
       [](const Message& m) {
         EXPECT_TRUE(std::get<AudioExSequenceStart>(std::get<AudioExMultitrack>(m).Wrapped).AACConfig);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time of 1000 ms is there for the checks that compare DTS; a zero could not be told from
    // a field that was left unset.
    const auto raw = Raw(c.type, c.body, 1000);
    auto m = Unmarshal(raw);
    // Ends the whole test at the first fixture that does not parse, as there is no message for the
    // steps below; SCOPED_TRACE names the fixture.
    ASSERT_TRUE(m) << m.error().String();
    c.check(*m);
    // Spaces only group the fixture for the reader and Written produces none, so they are taken
    // out before comparing.
    std::string want;
    for (char ch : c.body) {
      if (ch != ' ') want += ch;
    }
    EXPECT_EQ(Written(*m), want);
    // Marshalled a second time because Written returns just the body, and the type and the two
    // stream numbers have to be compared as well.
    auto back = Marshal(*m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Type, c.type);
    EXPECT_EQ(back->MessageStreamID, 0x01000000u);
    EXPECT_EQ(back->ChunkStreamID, 6);
  }
}

// Payloads of received records refer to the received body.
TEST(Message, PayloadsAreSlices) {
  // The raw message is kept in a variable so that its body is still there when the addresses are
  // compared. Equal addresses show that parsing copied nothing, so a change that copies payloads
  // fails here even with the bytes intact.
  const auto raw = Raw(TypeVideo, "91 68766331 000021 0102030405");
  auto m = Unmarshal(raw);
  ASSERT_TRUE(m);
  // 8 is 1 byte of flags, 4 of FourCC and 3 of composition time.
  EXPECT_EQ(std::get<VideoExCodedFrames>(*m).Payload.data(), raw.Body.data() + 8);
  const auto multi = Raw(TypeVideo, "96 01 68766331 02 000021 0102030405");
  m = Unmarshal(multi);
  ASSERT_TRUE(m);
  // 10 is the 8 of a single-track body plus the packet type byte and the track number.
  EXPECT_EQ(std::get<VideoExCodedFrames>(std::get<VideoExMultitrack>(*m).Wrapped).Payload.data(),
            multi.Body.data() + 10);
  const auto audio = Raw(TypeAudio, "af01 aabbcc");
  m = Unmarshal(audio);
  ASSERT_TRUE(m);
  // 2 is the codec byte af and the AAC packet type 01.
  EXPECT_EQ(std::get<Audio>(*m).AU.data(), audio.Body.data() + 2);
}

// Bodies that are accepted but come back with another first byte, in contrast to EnhancedFixtures,
// where reading and writing cancel out.
TEST(Message, EnhancedNormalisations) {
  // Frame type bits are read whatever they hold; written as 1 (key) or 2.
  auto m = Unmarshal(Raw(TypeVideo, "81 68766331 000000 aa"));
  ASSERT_TRUE(m);
  // Byte 0 was 0x81, frame type 0. That is not a key frame, so it is written as type 2: 0x80 +
  // 0x20 + 1 is 0xa1.
  EXPECT_EQ(Written(*m), "a168766331000000aa");
  m = Unmarshal(Raw(TypeVideo, "f3 61763031 aa"));
  ASSERT_TRUE(m);
  // Frame type 7 (0xf3) ends up as 2 in the same way.
  EXPECT_EQ(Written(*m), "a361763031aa");
  // A multitrack's top nibble of byte 1 is always 0 and byte 0 follows the
  // wrapped record.
  m = Unmarshal(Raw(TypeVideo, "86 00 61766331 03" + std::string(avcC)));
  ASSERT_TRUE(m);
  // The outer frame type was 0 and becomes 1, because the wrapped sequence start is itself written
  // with type 1.
  EXPECT_EQ(Written(*m), "960061766331" "03" + std::string(avcC));
  // Writing: H.265 coded frames of 33 ms carry 00 00 21 after the FourCC.
  VideoExCodedFrames f;
  f.FourCC = FourCCHEVC;
  f.PTSDelta = milliseconds(33);
  f.Payload = common::SharedBytes(common::Bytes{0xaa});
  // IsKeyFrame was not set, and the record is written as an inter frame: a1.
  EXPECT_EQ(Written(f), "a168766331000021aa");
  f.IsKeyFrame = true;
  f.PTSDelta = std::chrono::microseconds(-1500);
  // -1500 microseconds become -1 ms, ffffff: the conversion cuts towards zero. Rounding down would
  // give -2 ms, fffffe.
  EXPECT_EQ(Written(f), "9168766331ffffffaa");
}

// The expected texts are compared in full, so rewording an error or moving one check before
// another in the parser shows up here.
TEST(Message, EnhancedRefusals) {
  struct Case {
    const char* name;
    Type type;
    std::string body;
    const char* err;
  };
  // A FourCC appears in errors as the decimal value of its four big-endian bytes: 61766331 is
  // 0x61766331, printed as 1635148593. Several bodies are one byte too short or too long, to pin
  // the exact limit. The H.265 configuration loses 20 hex digits, 10 bytes; the cut has to be an
  // even number of digits to stay decodable as hex.
  const std::vector<Case> cases = {
      {"avc1 coded frames of 8 bytes", TypeVideo, "91 61766331 000000", "not enough bytes"},
      {"coded frames of 5 bytes", TypeVideo, "91 61763031", "not enough bytes"},
      {"metadata with avc1", TypeVideo, "84 61766331 05", "unsupported fourCC: 1635148593"},
      {"metadata of 5 bytes", TypeVideo, "84 68766331", "invalid body size"},
      {"video sequence start of 4 bytes", TypeVideo, "80 687663", "not enough bytes"},
      {"unknown video fourCC", TypeVideo, "80 6d703461", "unsupported fourCC: 1836069985"},
      {"audio fourCC for video", TypeVideo, "93 4f707573 00", "unsupported fourCC: 1332770163"},
      {"video sequence end of 6 bytes", TypeVideo, "82 61766331 00", "not enough bytes"},
      {"audio sequence end of 6 bytes", TypeAudio, "92 664c6143 00", "not enough bytes"},
      {"ac-3 sequence start of 6 bytes", TypeAudio, "90 61632d33 00", "unexpected size"},
      {"custom order of 9 bytes", TypeAudio, "94 4f707573 02 02 05 05", "invalid AudioExMultichannelConfig size"},
      {"channel order 3", TypeAudio, "94 4f707573 03 02", "invalid AudioChannelOrder: 3"},
      {"many tracks", TypeAudio, "95 10 4f707573 01 00", "unsupported multitrack type: 1"},
      {"multitrack metadata", TypeVideo, "86 04 68766331 01 05", "unsupported video multitrack packet type: 4"},
      {"multitrack audio type 5", TypeAudio, "95 05 4f707573 01 00", "unsupported audio multitrack packet type: 5"},
      {"multitrack of 6 bytes", TypeVideo, "86 01 68766331", "not enough bytes"},
      {"opus header too short", TypeAudio, "90 4f707573 4f707573",
       "invalid Opus ID header: not enough bytes"},
      {"flac info too short", TypeAudio, "90 664c6143 1200", "invalid FLAC STREAMINFO: not enough bytes"},
      {"aac config bad", TypeAudio, "90 6d703461 f8", "invalid MPEG-4 audio config: unsupported object type: 31"},
      {"av1 config cut", TypeVideo, "90 61763031 81", "invalid AV1 configuration: unexpected end of box payload"},
      {"h265 config without PPS", TypeVideo, "90 68766331 " + std::string(hvcC.substr(0, hvcC.size() - 20)),
       "invalid H265 configuration: unexpected end of box payload"},
      {"audio extended type 3", TypeAudio, "93 4f707573", "unsupported audio extended type: 3"},
      {"video extended type 5", TypeVideo, "85 61766331", "unsupported video extended type: 5"},
  };
  for (const auto& c : cases) {
    // EXPECT and not ASSERT, so one wrong text does not hide the results of the cases after it.
    EXPECT_EQ(ErrorOf(Unmarshal(Raw(c.type, c.body))), c.err) << c.name;
  }
}

// Bodies in the format before the enhanced one. The high nibble of an audio body is the codec (a
// is AAC); in a video body the high nibble is the frame type and the low one the codec, so 17 is
// an H.264 key frame and 1c an H.265 one.
TEST(Message, ClassicCases) {
  struct Case {
    const char* name;
    Type type;
    std::string body;
    const char* err;
  };
  // Refused bodies. The minimum size depends on the kind of message: a video body of codec 7 needs
  // 5 bytes, while a video command (frame type 5) has just 2, and 5002 fails on its command number
  // and not on its size. An H.265 sequence header without a configuration is refused, whereas the
  // H.264 one is accepted further down.
  const std::vector<Case> cases = {
      {"audio of 1 byte", TypeAudio, "af", "invalid body size"},
      {"aac raw of 2 bytes", TypeAudio, "af01", "invalid body size"},
      {"aac packet type 2", TypeAudio, "af02aa", "unsupported audio message type: 2"},
      {"aac bad config", TypeAudio, "af00f8", "unable to parse MPEG4 audio config: unsupported object type: 31"},
      {"audio codec 0", TypeAudio, "0f00", "unsupported audio codec: 0"},
      {"audio codec 1", TypeAudio, "1f00", "unsupported audio codec: 1"},
      {"audio codec 4", TypeAudio, "4f00", "unsupported audio codec: 4"},
      {"audio codec 11", TypeAudio, "bf00", "unsupported audio codec: 11"},
      {"audio codec 15", TypeAudio, "ff00", "unsupported audio codec: 15"},
      {"video of 1 byte", TypeVideo, "17", "invalid body size"},
      {"video codec 2", TypeVideo, "1201000000", "unsupported video codec: 2"},
      {"video of 4 bytes", TypeVideo, "17010000", "invalid body size"},
      {"video packet type 3", TypeVideo, "1703000000", "unsupported video message type: 3"},
      {"video AU of 5 bytes", TypeVideo, "1701000000", "invalid body size"},
      {"video command 2", TypeVideo, "5002", "unsupported video command: 2"},
      {"two SPS", TypeVideo, "1700000000 0142c00affe2 0002 6742 0002 6742 01 0002 68cb",
       "unable to parse H264 config: multiple H264 parameters are not supported"},
      {"no PPS", TypeVideo, "1700000000 0142c00affe1 0002 6742 00", "unable to parse H264 config: H264 parameters not provided"},
      {"h265 sequence header of 5 bytes", TypeVideo, "1c00000000", "unable to parse H265 config: unexpected end of box payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Unmarshal(Raw(c.type, c.body))), c.err) << c.name;
  }

  // Accepted ones.
  auto m = Unmarshal(Raw(TypeAudio, ""));
  ASSERT_TRUE(m);
  // An empty audio body is a message of its own, with codec 0, and is written back empty. The same
  // codec number in a body that has bytes, 0f00 above, is refused.
  EXPECT_EQ(std::get<Audio>(*m).Codec, 0);
  EXPECT_EQ(Written(*m), "");
  m = Unmarshal(Raw(TypeAudio, "af00"));  // AAC configuration of 2 bytes
  ASSERT_TRUE(m);
  // The message is accepted with a null configuration, so code that handles an AAC configuration
  // message has to test the pointer before using it.
  EXPECT_FALSE(std::get<Audio>(*m).AACConfig);
  m = Unmarshal(Raw(TypeVideo, "1700000000"));  // H.264 sequence header of 5 bytes
  ASSERT_TRUE(m);
  // As with AAC, the sequence header is accepted and the configuration pointer stays null.
  EXPECT_FALSE(std::get<Video>(*m).AVCConfig);
  // Frame types 0, 2, 3, 4, 6 and 7, that is, the values of the three bits other than 1 (key) and
  // 5 (command). They all read as inter frames, so the number received is lost when the message is
  // written again.
  for (const char* body : {"0701000000aa", "2701000000aa", "3701000000aa", "4701000000aa", "6701000000aa",
                           "7701000000aa"}) {
    m = Unmarshal(Raw(TypeVideo, body));
    ASSERT_TRUE(m) << body;
    EXPECT_EQ(std::get<Video>(*m).FrameType, VideoFrameTypeInterFrame) << body;
    EXPECT_FALSE(std::get<Video>(*m).IsKeyFrame) << body;
  }
  m = Unmarshal(Raw(TypeVideo, "2701ffffffaa"));
  ASSERT_TRUE(m);
  // Bytes 2 to 4 hold the composition time, signed as in the enhanced format.
  EXPECT_EQ(std::get<Video>(*m).PTSDelta, milliseconds(-1));
  m = Unmarshal(Raw(TypeVideo, "5001"));
  ASSERT_TRUE(m);
  // A command goes back out as its two bytes, without the packet type and composition time of
  // other video messages.
  EXPECT_EQ(Written(*m), "5001");
  m = Unmarshal(Raw(TypeVideo, "1700000000" + std::string(avcC)));
  ASSERT_TRUE(m);
  // With a configuration after the 5 header bytes the sequence header comes back byte for byte,
  // which ties the parser and the writer of the configuration together.
  EXPECT_EQ(Written(*m), "1700000000" + std::string(avcC));
  m = Unmarshal(Raw(TypeVideo, "1c00000000" + std::string(hvcC)));
  ASSERT_TRUE(m);
  EXPECT_EQ(Written(*m), "1c00000000" + std::string(hvcC));

  Video v;
  v.Codec = CodecH264;
  v.IsKeyFrame = true;
  v.Type = VideoPacketTypeAU;
  v.PTSDelta = std::chrono::microseconds(-1500);
  v.AU = common::SharedBytes(common::Bytes{0, 0, 0, 1, 0x65});
  // 17 is key frame and H.264, 01 the access unit type, ffffff the -1 ms left of -1500
  // microseconds. The access unit follows as it was given: a start code in it is not turned into a
  // length.
  EXPECT_EQ(Written(v), "1701ffffff0000000165");
}

TEST(Message, ControlAndCommands) {
  struct Case {
    const char* name;
    Type type;
    const char* body;
    const char* err;
  };
  // The transaction number arrives as a double and is turned into an integer, so values without an
  // integer counterpart are refused before the conversion: NaN, infinity, and 1e19, which lies
  // beyond the signed 64-bit limit of about 9.22e18. A command also needs a string name and at
  // least one value after the transaction. The number in an invalid message type is the decimal
  // type ID.
  const Case cases[] = {
      {"AMF3 data", TypeDataAMF3, "00", "invalid message type: 15"},
      {"AMF3 command", TypeCommandAMF3, "00", "invalid message type: 17"},
      {"type 22", 22, "00", "invalid message type: 22"},
      {"type 0", 0, "", "invalid message type: 0"},
      {"user control event 5", TypeUserControl, "000500000001", "invalid user control type: 5"},
      {"user control of 1 byte", TypeUserControl, "00", "not enough bytes"},
      {"set buffer length of 6 bytes", TypeUserControl, "000300000001", "invalid body size"},
      {"ping of 5 bytes", TypeUserControl, "0006000000", "invalid body size"},
      {"empty video", TypeVideo, "", "not enough bytes"},
      {"set chunk size of 3 bytes", TypeSetChunkSize, "000080", "invalid body size"},
      {"abort of 5 bytes", TypeAbortMessage, "0000000200", "invalid body size"},
      {"acknowledge of 5 bytes", TypeAcknowledge, "0000000200", "unexpected body size"},
      {"window of 3 bytes", TypeSetWindowAckSize, "000002", "invalid body size"},
      {"peer bandwidth of 4 bytes", TypeSetPeerBandwidth, "00000002", "invalid body size"},
      {"command of name and transaction only", TypeCommandAMF0, "020004706c6179003ff0000000000000",
       "invalid command payload"},
      {"command named by a number", TypeCommandAMF0, "003ff0000000000000003ff000000000000005",
       "invalid command payload"},
      {"NaN transaction", TypeCommandAMF0, "020004706c6179007ff800000000000005", "invalid command payload"},
      {"infinite transaction", TypeCommandAMF0, "020004706c6179007ff000000000000005", "invalid command payload"},
      {"transaction of 1e19", TypeCommandAMF0, "020004706c61790043e158e460913d0005", "invalid command payload"},
      {"command with bad AMF0", TypeCommandAMF0, "0b", "unsupported marker 0x0b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Unmarshal(Raw(c.type, c.body))), c.err) << c.name;
  }

  // Undocumented events take any body.
  for (const char* body : {"001f", "0020aabbccddeeff0011"}) {
    // The bodies hold the event types 31 and 32 in their first two bytes; the first has nothing
    // after them, the second 8 more bytes.
    auto m = Unmarshal(Raw(TypeUserControl, body));
    ASSERT_TRUE(m) << body;
    EXPECT_TRUE(std::holds_alternative<UserControlUndocumented>(*m));
  }
  // Such a message can be read but not written, and Marshal throws instead of returning an error.
  // Code that passes on what it has read must leave this alternative out.
  EXPECT_THROW((void)Marshal(UserControlUndocumented{}), std::logic_error);

  // A transaction number of 2.9 reads as 2.
  auto m = Unmarshal(Raw(TypeCommandAMF0, "020004706c617900400733333333333305"));
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<CommandAMF0>(*m).CommandID, 2);
  // The trailing byte 05 is the AMF0 null marker, which is kept as an argument and not dropped.
  EXPECT_EQ(std::get<CommandAMF0>(*m).Arguments, amf0::Data{amf0::Null{}});
  // String() prints an AMF0 null as <nil> and the message stream ID in decimal: 0x01000000 is
  // 16777216.
  EXPECT_EQ(std::get<CommandAMF0>(*m).String(),
            "&{ChunkStreamID:6 MessageStreamID:16777216 Name:play CommandID:2 Arguments:[<nil>]}");

  // Layouts.
  const std::vector<std::pair<Message, std::string>> written = {
      {SetChunkSize{65536}, "00010000"},
      {AbortMessage{4}, "00000004"},
      {Acknowledge{2500000}, "002625a0"},
      {SetWindowAckSize{2500000}, "002625a0"},
      {SetPeerBandwidth{2500000, 2}, "002625a002"},
      {UserControlStreamBegin{1}, "000000000001"},
      {UserControlStreamEOF{1}, "000100000001"},
      {UserControlStreamDry{1}, "000200000001"},
      {UserControlSetBufferLength{0, 100}, "00030000000000000064"},
      {UserControlStreamIsRecorded{1}, "000400000001"},
      {UserControlPingRequest{1234}, "0006000004d2"},
      {UserControlPingResponse{1234}, "0007000004d2"},
      {CommandAMF0{3, 0, "_result", 1, {amf0::Null{}}}, "02000"
                                                         "75f726573756c74003ff000000000000005"},
      {DataAMF0{4, 1, {"onMetaData"}}, "02000a6f6e4d65746144617461"},
  };
  for (const auto& [msg, hex] : written) {
    EXPECT_EQ(Written(msg), hex);
    auto raw = Marshal(msg);
    ASSERT_TRUE(raw);
    auto back = Unmarshal(*raw);
    ASSERT_TRUE(back) << hex;
    // Compares just which alternative came back; the field values are already covered by the hex
    // above.
    EXPECT_EQ(back->index(), msg.index());
    // The protocol control types have the lowest type numbers. They leave on the control chunk
    // stream and on message stream 0; commands and data, with higher numbers, keep the streams set
    // in the record.
    if (raw->Type <= TypeSetPeerBandwidth) {
      EXPECT_EQ(raw->ChunkStreamID, ControlChunkStreamID);
      EXPECT_EQ(raw->MessageStreamID, 0u);
    }
  }
}

// --- the read-writer ---

rawmessage::Message Msg(uint8_t cs, int64_t ms, Type t, uint32_t msid, common::Bytes body) {
  // Unlike Raw, this leaves the chunk stream and message stream to the caller, since the tests
  // below depend on which streams carry what.
  return rawmessage::Message{cs, milliseconds(ms), t, msid, common::SharedBytes(std::move(body)), {}};
}

// Writes raw messages to a stream through a chunk writer.
common::Task<common::Status> Send(netconn::Stream& s, rawmessage::Writer& w, const rawmessage::Message& m) {
  // Encoding comes first, and a failure there returns before anything has been sent.
  if (auto ok = w.Write(m); !ok) co_return ok;
  // The segments passed on are views, so the output has to stay alive until the write is finished.
  // As a local of the coroutine it does, across the co_await.
  const auto out = w.TakeOutput();
  std::vector<common::ByteView> segs(out.Segments.begin(), out.Segments.end());
  co_return co_await s.WriteAll(segs);
}

// Reads raw messages from a stream until `count` arrived.
common::Task<std::vector<rawmessage::Message>> Receive(netconn::Stream& s, size_t count, uint32_t chunkSize = 128) {
  rawmessage::Reader r;
  r.Initialize();
  // Has to match the chunk size the sender uses from its first byte. The default of 128 is the
  // size a connection starts with.
  EXPECT_TRUE(r.SetChunkSize(chunkSize));
  std::vector<rawmessage::Message> got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < count) {
    auto n = co_await s.ReadSome(buf);
    // A closed or failed stream ends the collection early and returns what has arrived. Callers
    // therefore check the number of messages.
    if (!n) break;
    common::ByteView in(buf.data(), *n);
    // One read may bring several chunks or part of one, and the buffer is overwritten by the next
    // read, so the inner loop hands over everything first. Consumed moves the view forward; Msg is
    // set once a message is complete.
    while (!in.empty()) {
      auto st = r.Read(in);
      if (!st) co_return got;
      in = in.subspan(st->Consumed);
      if (st->Msg) got.push_back(std::move(*st->Msg));
    }
  }
  co_return got;
}

TEST(ReadWriter, AcknowledgementsAndPings) {
  boost::asio::io_context io;
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& peer = pipe.first;
  auto& ours = pipe.second;
  // The same counters go to the counting stream and to the ReadWriter: the acknowledgements carry
  // numbers of received bytes, and the test reads the written ones from it.
  bytecounter::ReadWriter cnt;
  bytecounter::Stream counted(*ours, cnt);
  ReadWriter crw(counted, cnt, false);

  // Must equal the window announced below as 002625a0. Inside the first task a message of the same
  // name hides this variable; the comparisons at the end use the number.
  const size_t window = 2500000;
  const size_t bodies = 100;  // of 65,000 bytes each: 6.5 MB
  std::vector<uint32_t> acks;
  uint64_t sentBeforePing = 0;
  uint64_t sentWhenPingReturned = 0;
  size_t received = 0;
  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        rawmessage::Writer w;
        w.Initialize();
        // (Braced lists inside co_await trip g++ 12: built beforehand.)
        const auto window = Msg(2, 0, TypeSetWindowAckSize, 0, Hex("002625a0"));
        const auto chunk = Msg(2, 0, TypeSetChunkSize, 0, Hex("00010000"));
        const auto ping = Msg(2, 0, TypeUserControl, 0, Hex("0006000004d2"));
        EXPECT_TRUE(co_await Send(*peer, w, window));
        EXPECT_TRUE(co_await Send(*peer, w, chunk));
        // The writer switches after the announcement has been sent. Chunks longer than the size
        // the reader knows would make it look for a header in the middle of a payload.
        w.SetChunkSize(65536);
        for (size_t i = 0; i < bodies; ++i) {
          // The first body byte, 0x2f, is the audio header: its high nibble 2 is a codec that is
          // accepted, so the bodies parse as audio messages.
          EXPECT_TRUE(co_await Send(*peer, w, Msg(4, int64_t(i), TypeAudio, 1, common::Bytes(65000, 0x2f))));
        }
        EXPECT_TRUE(co_await Send(*peer, w, ping));
        // What comes back: the acknowledgements, then the ping's answer.
        auto back = co_await Receive(*peer, 3);
        for (const auto& m : back) {
          if (m.Type == TypeAcknowledge) {
            // An acknowledgement body is one big-endian 32-bit number. Each byte is widened before
            // the shift, so the top one does not land in the sign bit of an int.
            acks.push_back((uint32_t{m.Body[0]} << 24) | (uint32_t{m.Body[1]} << 16) | (uint32_t{m.Body[2]} << 8) |
                           m.Body[3]);
          } else {
            EXPECT_EQ(m.Type, TypeUserControl);
            EXPECT_EQ(common::HexEncode(m.Body), "0007000004d2");
          }
        }
      },
      [&]() -> common::Task<void> {
        while (true) {
          auto m = co_await crw.Read();
          if (!m) break;
          ++received;
          // Leaving the loop at the ping ends this task; another Read would wait for data that
          // does not come.
          if (std::holds_alternative<UserControlPingRequest>(*m)) {
            sentWhenPingReturned = cnt.Writer.Count();
            break;
          }
          // Overwritten after each message before the ping, so in the end it holds the count after
          // the last audio message, with the acknowledgements included.
          sentBeforePing = cnt.Writer.Count();
        }
      },
  });
  // The 100 audio messages plus the window, the chunk size and the ping. Read handles these three
  // itself and still returns them to the caller.
  EXPECT_EQ(received, bodies + 3);
  ASSERT_EQ(acks.size(), 2u);  // 6.5 MB: past 2.5 and 5 MB
  for (size_t i = 0; i < acks.size(); ++i) {
    // An acknowledgement is sent once the count has passed the window, so its number lies a little
    // above the multiple: from 2,500,001 to 2,570,000 for the first one. The margin leaves room
    // for one more message of 65,000 bytes.
    EXPECT_GT(acks[i], (i + 1) * window);
    EXPECT_LE(acks[i], (i + 1) * window + 70000);
  }
  // The answer to the ping went out before Read returned the ping.
  // (A type-1 header of 8 bytes after the acknowledgements on chunk stream 2.)
  EXPECT_EQ(sentWhenPingReturned, sentBeforePing + 8 + 6);
}

TEST(ReadWriter, ChunkSizeAppliesFromTheNextMessage) {
  boost::asio::io_context io;
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& peer = pipe.first;
  auto& ours = pipe.second;
  bytecounter::ReadWriter counters;
  ReadWriter rw(*ours, counters, false);
  std::vector<uint8_t> raw;
  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        // Writing this message also changes how the writer itself cuts what follows; there is no
        // separate call for it.
        EXPECT_TRUE(co_await rw.Write(SetChunkSize{65536}));
        Audio a;
        a.ChunkStreamID = 4;
        a.Codec = CodecMPEG1Audio;
        // The marshalled body has one more byte than this, the audio header.
        a.AU = common::SharedBytes(common::Bytes(100000, 0x55));
        EXPECT_TRUE(co_await rw.Write(a));
        // Ends the read loop of the other task, which otherwise would wait for more bytes.
        ours->Close();
      },
      [&]() -> common::Task<void> {
        std::vector<uint8_t> buf(4096);
        while (true) {
          auto n = co_await peer->ReadSome(buf);
          if (!n) break;
          raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      },
  });
  // The set-chunk-size (12 + 4 bytes), then the 100,001-byte message in two
  // chunks of 65,536 and 34,465 bytes: one type-3 header.
  EXPECT_EQ(raw.size(), 16u + 12 + 100001 + 1);
  // The byte right after the first 65,536 body bytes: 0xC0 marks a type-3 header and 4 is the
  // chunk stream. With chunks still at 128 bytes a payload byte would most likely stand here, and
  // the total above would be larger.
  EXPECT_EQ(raw[16 + 12 + 65536], 0xC4);
}

// Writers from two tasks: messages go out whole, each in the order of its
// task's calls.
TEST(ReadWriter, ConcurrentWriters) {
  boost::asio::io_context io;
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& peer = pipe.first;
  auto& ours = pipe.second;
  bytecounter::ReadWriter counters;
  ReadWriter rw(*ours, counters, false);
  std::vector<rawmessage::Message> got;
  // Both tasks run this one lambda, and its coroutines refer to it while suspended, so it must
  // live until RunTasks returns.
  const auto writer = [&](uint8_t cs) -> common::Task<void> {
    for (int i = 0; i < 50; ++i) {
      // The number takes 9 bytes and the string 303, so the body of 312 bytes is cut into three
      // chunks of 128, 128 and 56. With a single chunk per message, mixed-up writes could go
      // unnoticed.
      const DataAMF0 d{cs, 1, amf0::Data{double(i), std::string(300, char('a' + cs))}};
      const Message m = d;
      EXPECT_TRUE(co_await rw.Write(m));
    }
  };
  testing::RunTasks(io, {
      [&]() -> common::Task<void> { co_await writer(4); },
      [&]() -> common::Task<void> { co_await writer(6); },
      [&]() -> common::Task<void> { got = co_await Receive(*peer, 100); },
  });
  ASSERT_EQ(got.size(), 100u);
  int next4 = 0;
  int next6 = 0;
  for (const auto& m : got) {
    auto d = Unmarshal(m);
    ASSERT_TRUE(d);
    const auto& data = std::get<DataAMF0>(*d);
    // A reference, so that the increment below reaches the counter of the right writer. How the
    // two writers alternate is left open; just the order within each one is checked.
    int& next = m.ChunkStreamID == 4 ? next4 : next6;
    EXPECT_EQ(data.Payload[0], amf0::Value(double(next)));
    ++next;
  }
  EXPECT_EQ(next4, 50);
  EXPECT_EQ(next6, 50);
}

// A stream that counts the writes handed to the one it wraps.
class CountingStream : public netconn::Stream {
 public:
  // Keeps a reference and does not own the stream, which has to outlive this object.
  explicit CountingStream(netconn::Stream& s) : s_(s) {}
  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return s_.ReadSome(buf); }
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override {
    // Counted when the write is requested, not when it completes, so failed writes would count as
    // well.
    ++writes;
    return s_.WriteAll(bufs);
  }
  void Close() override { s_.Close(); }
  boost::asio::any_io_executor GetExecutor() override { return s_.GetExecutor(); }
  int writes = 0;

 private:
  netconn::Stream& s_;
};

// Queued messages go out in order with the next flush, in one write.
TEST(ReadWriter, QueuedMessagesLeaveInOneWrite) {
  boost::asio::io_context io;
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& peer = pipe.first;
  auto& ours = pipe.second;
  CountingStream counting(*ours);
  bytecounter::ReadWriter counters;
  ReadWriter rw(counting, counters, false);
  std::vector<rawmessage::Message> got;
  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        for (int i = 0; i < 20; ++i) {
          const Message m = DataAMF0{4, 1, amf0::Data{double(i)}};
          // Queue is an ordinary call that encodes and stores the message. Nothing reaches the
          // stream before Flush, as the count of 0 below shows.
          EXPECT_TRUE(rw.Queue(m));
        }
        EXPECT_EQ(counting.writes, 0);
        EXPECT_TRUE(co_await rw.Flush());
        // Twenty messages, one write: Flush collects everything queued into a single WriteAll.
        EXPECT_EQ(counting.writes, 1);
        EXPECT_TRUE(co_await rw.Flush());  // nothing left: nothing written
        EXPECT_EQ(counting.writes, 1);
      },
      [&]() -> common::Task<void> { got = co_await Receive(*peer, 20); },
  });
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    auto d = Unmarshal(got[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<DataAMF0>(*d).Payload[0], amf0::Value(double(i)));
  }
}

// A stream that keeps what is written to it, and whose TryWrite takes at
// most `take` bytes per call; a WriteAll waits while `gate` is closed.
class TakingStream : public netconn::Stream {
 public:
  // With an expiry at the end of time the timer does not fire by itself, so a wait on it ends
  // through cancel().
  explicit TakingStream(const boost::asio::any_io_executor& ex) : gate(ex), ex_(ex) {
    gate.expires_at(boost::asio::steady_timer::time_point::max());
  }
  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> /*buf*/) override {
    co_return common::Fail(common::ErrEOF);
  }
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override {
    // The counter and the pending flag change before the wait, so another task can see that a
    // write is under way while this one is suspended.
    ++writes;
    pending = true;
    // as_tuple hands the cancellation back as a value. Without it, cancel() would make this
    // co_await throw, and the write would end with an exception instead of going on.
    if (closed_gate) co_await gate.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    pending = false;
    // Tested after the wait and before the bytes are kept, so a failed write leaves nothing in the
    // record.
    if (fail) co_return common::Fail("broken pipe");
    for (const auto& b : bufs) bytes.insert(bytes.end(), b.begin(), b.end());
    co_return common::Ok();
  }
  size_t TryWrite(std::span<const common::ByteView> bufs) override {
    ++tries;
    size_t n = 0;
    for (const auto& b : bufs) {
      // n does not exceed take, so the subtraction cannot wrap around. With take 13 and a first
      // buffer of 12 bytes, the second one gives 1 byte.
      const size_t k = std::min(b.size(), take - n);
      bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      n += k;
      // Also ends the loop for a take of 0, after copying nothing from the first buffer.
      if (n == take) break;
    }
    return n;
  }
  void Close() override {}
  boost::asio::any_io_executor GetExecutor() override { return ex_; }

  // The limit holds for one TryWrite call and not in total, and WriteAll ignores it.
  size_t take = 0;
  // Looked at when a WriteAll starts. To let a waiting write go on, clear this for later writes
  // and cancel the timer for the current one.
  bool closed_gate = false;
  bool fail = false;
  bool pending = false;
  int writes = 0;
  int tries = 0;
  // Collects the bytes of TryWrite and WriteAll in the order they came, so it can be parsed as one
  // stream.
  common::Bytes bytes;
  boost::asio::steady_timer gate;

 private:
  boost::asio::any_io_executor ex_;
};

// Decodes a complete recording, starting from the initial chunk size. An incomplete message at the
// end is not returned, so callers compare the number of messages.
std::vector<rawmessage::Message> Parse(common::ByteView in) {
  rawmessage::Reader r;
  r.Initialize();
  std::vector<rawmessage::Message> got;
  while (!in.empty()) {
    auto st = r.Read(in);
    if (!st) {
      ADD_FAILURE() << st.error().String();
      break;
    }
    in = in.subspan(st->Consumed);
    if (st->Msg) got.push_back(std::move(*st->Msg));
  }
  return got;
}

// Queued records leave without a write operation when the stream takes
// them at once; what it does not take goes with the next Flush, before
// anything queued later, and every byte is counted once.
TEST(ReadWriter, TryFlushHandsOverWhatTheStreamTakes) {
  // The first batch: ten records of 1 to 10 chunks (chunk size 128).
  common::Bytes body(1280);
  // Neighbouring bytes differ, so a byte lost or sent twice where a write was split changes the
  // payload.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 13 + 5);
  auto record = [&](int i) -> Message {
    Audio a;
    a.ChunkStreamID = 4;
    a.DTS = milliseconds(i * 23);
    a.MessageStreamID = 1;
    a.Codec = CodecMPEG1Audio;
    // One byte less than full chunks, because the audio header takes one: record 0 has 127 bytes
    // and a body of 128, one chunk; record 9 has 1,279 and fills ten. Record 10 starts over with
    // the size of record 0 and differs in its time.
    a.AU = common::SharedBytes(common::Bytes(body.begin(), body.begin() + (i % 10 + 1) * 128 - 1));
    return a;
  };
  size_t first = 0;  // bytes of the first batch
  {
    rawmessage::Writer w;
    w.Initialize();
    for (int i = 0; i < 10; ++i) {
      auto raw = Marshal(record(i));
      ASSERT_TRUE(raw);
      ASSERT_TRUE(w.Write(*raw));
    }
    // Measured with a separate writer that starts fresh, as the one under test does. Headers
    // depend on the messages before them, so the size is right just for these records in this
    // order.
    first = w.TakeOutput().Size;
  }
  struct Case {
    const char* name;
    size_t take;
  };
  // Apart from the first, these amounts are smaller than the batch, so the hand-over stops partway
  // and leaves a rest. They are tried from both ends: nothing or one byte taken, and one byte
  // left.
  const Case cases[] = {
      {"everything", SIZE_MAX}, {"nothing", 0}, {"one byte", 1}, {"inside a header", 13}, {"half", first / 2},
      {"all but one byte", first - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    TakingStream stream(io.get_executor());
    stream.take = c.take;
    bytecounter::ReadWriter counters;
    bytecounter::Stream counted(stream, counters);
    ReadWriter rw(counted, counters, false);
    testing::RunTasks(io, {[&]() -> common::Task<void> {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(rw.Queue(record(i)));
      auto all = rw.TryFlush();
      // An error is one outcome and an incomplete hand-over another: the result holds true when
      // everything went out and false when something is left for Flush.
      EXPECT_TRUE(all && *all == (c.take >= first));
      EXPECT_EQ(stream.writes, 0);
      EXPECT_EQ(stream.bytes.size(), std::min(c.take, first));
      // Queued after a partial hand-over: it waits for the rest.
      for (int i = 10; i < 13; ++i) EXPECT_TRUE(rw.Queue(record(i)));
      if (c.take < first) {
        // With a rest outstanding the stream must not even be asked. It could take bytes of the
        // newer records before the remainder of the old ones, and the peer would see a broken
        // stream.
        const int tries = stream.tries;
        auto again = rw.TryFlush();
        EXPECT_TRUE(again && !*again);
        EXPECT_EQ(stream.tries, tries);  // nothing handed over past the rest
      }
      EXPECT_TRUE(co_await rw.Flush());
      auto none = rw.TryFlush();  // nothing queued
      // With nothing queued the answer is true, the same as after a complete hand-over.
      EXPECT_TRUE(none && *none);
    }});
    // The bytes taken by TryFlush and those written by Flush go through different calls of the
    // stream. Counting the rest again in Flush would make this sum too large.
    EXPECT_EQ(counters.Writer.Count(), stream.bytes.size());
    auto got = Parse(stream.bytes);
    ASSERT_EQ(got.size(), 13u);
    for (int i = 0; i < 13; ++i) {
      auto m = Unmarshal(got[i]);
      ASSERT_TRUE(m);
      // Held in a variable because the reference below points into it; taken from a temporary, it
      // would dangle.
      const Message wanted = record(i);
      const auto& want = std::get<Audio>(wanted);
      const auto& a = std::get<Audio>(*m);
      EXPECT_EQ(a.DTS, want.DTS) << i;
      EXPECT_EQ(common::Bytes(a.AU.begin(), a.AU.end()), common::Bytes(want.AU.begin(), want.AU.end())) << i;
    }
  }
}

// While another task's write is pending, TryFlush leaves the records to
// Flush; a failed write is returned by the next TryFlush.
TEST(ReadWriter, TryFlushWaitsForAPendingWrite) {
  boost::asio::io_context io;
  TakingStream stream(io.get_executor());
  // The stream would take everything, so the only thing that can hold TryFlush back here is the
  // pending write.
  stream.take = SIZE_MAX;
  stream.closed_gate = true;
  bytecounter::ReadWriter counters;
  ReadWriter rw(stream, counters, false);
  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        const Message m = DataAMF0{4, 1, amf0::Data{1.0}};
        EXPECT_TRUE(co_await rw.Write(m));
      },
      [&]() -> common::Task<void> {
        // Relies on the first task having run up to its wait at the gate before this one starts.
        EXPECT_TRUE(stream.pending);
        const Message m = DataAMF0{4, 1, amf0::Data{2.0}};
        EXPECT_TRUE(rw.Queue(m));
        auto now = rw.TryFlush();
        EXPECT_TRUE(now && !*now);
        // TryWrite was not called at all; otherwise record 2 would have overtaken record 1, whose
        // write is still waiting.
        EXPECT_EQ(stream.tries, 0);
        // Cleared before the cancel, so that the write started by the Flush below does not stop at
        // the gate in its turn.
        stream.closed_gate = false;
        stream.gate.cancel();
        EXPECT_TRUE(co_await rw.Flush());
        // From here on WriteAll fails. Record 3 is not kept, which is why two messages are
        // expected at the end.
        stream.fail = true;
        const Message m3 = DataAMF0{4, 1, amf0::Data{3.0}};
        EXPECT_FALSE(co_await rw.Write(m3));
        auto after = rw.TryFlush();
        EXPECT_FALSE(after);
        if (!after) {
          EXPECT_EQ(after.error().String(), "broken pipe");
        }
      },
  });
  auto got = Parse(stream.bytes);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    auto d = Unmarshal(got[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<DataAMF0>(*d).Payload[0], amf0::Value(double(i + 1)));
  }
}

// Audio messages from a sender to a reader over an in-memory pipe, in one
// chunk per message; the reader keeps the payloads it got.
struct AudioOverPipe {
  boost::asio::io_context io;
  // Members are set up in the order they are declared: the pipe needs the executor of io, and the
  // two ReadWriters need the pipe and their counters. Moving one of them up breaks that.
  std::pair<std::unique_ptr<netconn::Stream>, std::unique_ptr<netconn::Stream>> pipe =
      netconn::MakePipe(io.get_executor());
  bytecounter::ReadWriter sender_counters;
  ReadWriter sender{*pipe.first, sender_counters, false};
  bytecounter::ReadWriter counters;
  ReadWriter rw{*pipe.second, counters, false};
  // Owned copies, because a received payload is a view of shared bytes and the comparison comes
  // after later reads.
  std::vector<common::Bytes> got;

  common::Task<void> Send(common::Bytes payload) {
    Audio a;
    a.ChunkStreamID = 4;
    a.Codec = CodecMPEG1Audio;
    a.AU = common::SharedBytes(std::move(payload));
    const Message m = a;
    EXPECT_TRUE(co_await sender.Write(m));
  }

  common::Task<void> Receive(size_t count) {
    while (got.size() < count) {
      auto m = co_await rw.Read();
      if (!m) {
        ADD_FAILURE() << m.error().String();
        co_return;
      }
      // Other messages, such as the chunk size some tests send first, are passed over and do not
      // count towards the number asked for.
      if (const auto* a = std::get_if<Audio>(&*m)) got.emplace_back(a->AU.begin(), a->AU.end());
    }
  }
};

// The read buffer starts small and grows while the peer sends large
// messages; what was read meanwhile is kept.
TEST(ReadWriter, ReadBufferGrowsForLargeMessages) {
  AudioOverPipe p;
  common::Bytes body(200000);
  // i * 7 alone repeats after 256 bytes. The slowly growing i / 251 shifts the pattern, so a block
  // put in the wrong place while the buffer grows is noticed.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const auto sent = [&](size_t i) {
    // 200,000, 199,000 and 198,000 bytes: the sizes differ, so a message delivered twice or in
    // another order does not compare equal.
    return common::Bytes(body.begin(), body.end() - static_cast<std::ptrdiff_t>(i) * 1000);
  };
  testing::RunTasks(p.io, {
                              [&]() -> common::Task<void> {
                                EXPECT_TRUE(co_await p.sender.Write(SetChunkSize{65536}));
                                for (size_t i = 0; i < 3; ++i) co_await p.Send(sent(i));
                              },
                              [&]() { return p.Receive(3); },
                          });
  ASSERT_EQ(p.got.size(), 3u);
  for (size_t i = 0; i < p.got.size(); ++i) EXPECT_EQ(p.got[i], sent(i)) << i;
}

// A player's reads are small after its first commands, a publisher's large:
// the read buffer follows them (grown for a burst, small again once after it,
// grown again for large reads), and every message arrives whole whichever
// size comes after which.
TEST(ReadWriter, ReadBufferFollowsTheSizeOfReads) {
  // Large and tiny sizes alternate, so the buffer has to change in both directions more than once,
  // and 129 lies just above the initial chunk size.
  const std::vector<size_t> sizes = {300, 10, 200000, 5, 1, 70000, 129, 4000, 2, 100000, 3};
  AudioOverPipe p;
  const auto body = [](size_t n) {
    common::Bytes b(n);
    // The size is part of the pattern, so most messages already differ in their first byte.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + n);
    return b;
  };
  testing::RunTasks(p.io, {
                              [&]() -> common::Task<void> {
                                EXPECT_TRUE(co_await p.sender.Write(SetChunkSize{65536}));
                                boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                                for (size_t i = 0; i < sizes.size(); ++i) {
                                  co_await p.Send(body(sizes[i]));
                                  // One message per read: the next one leaves once this one
                                  // was taken.
                                  while (p.got.size() <= i) {
                                    // Waiting on the timer suspends this task and lets the reader
                                    // run. p.got is shared without a lock, which requires both
                                    // tasks to run on one thread.
                                    tick.expires_after(std::chrono::milliseconds(1));
                                    co_await tick.async_wait(boost::asio::use_awaitable);
                                  }
                                }
                              },
                              [&]() { return p.Receive(sizes.size()); },
                          });
  ASSERT_EQ(p.got.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(p.got[i], body(sizes[i])) << sizes[i];
}

// A player waits for the socket between its messages with its small read
// buffer let go: messages split anywhere over the reads (a message's end
// and the next one's start in one read, chunks cut in the middle, one byte
// at a time) still arrive whole, whether the buffer was let go before a
// read or kept because read bytes were left.
TEST(ReadWriter, WaitingBetweenMessagesKeepsThemWhole) {
  // With the audio header added, 128 and 129 bytes just spill into a second chunk, and 257 into a
  // third.
  const std::vector<size_t> sizes = {5, 300, 40, 1000, 3, 129, 128, 1, 257};
  // Used in turn and then from the start again: they add up to 1,739 bytes, while the payloads
  // alone have 1,863. They do not follow chunk or message sizes, so the cuts fall in headers as
  // well as in payloads.
  const std::vector<size_t> pieces = {1, 2, 200, 7, 333, 64, 1000, 129, 3};
  AudioOverPipe p;
  const auto body = [](size_t n) {
    common::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 11 + n);
    return b;
  };
  // The messages as the peer sends them, in chunks of 128 bytes.
  bytecounter::ReadWriter counters;
  Writer w;
  // The writer keeps a pointer to the counter, so the counters have to live as long as it does.
  w.BCW = &counters.Writer;
  w.Initialize();
  for (size_t n : sizes) {
    Audio a;
    a.ChunkStreamID = 4;
    a.Codec = CodecMPEG1Audio;
    a.AU = common::SharedBytes(body(n));
    ASSERT_TRUE(w.Write(Message(a)));
  }
  // Joined into one piece so that it can be cut at arbitrary positions, regardless of the writer's
  // own segments.
  const common::Bytes wire = w.TakeOutput().Join();
  testing::RunTasks(p.io, {
                              [&]() -> common::Task<void> {
                                boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                                size_t at = 0;
                                for (size_t i = 0; at < wire.size(); ++i) {
                                  // The last piece is limited to what is left; the loop ends by
                                  // position, not by the number of pieces.
                                  const size_t n = std::min(pieces[i % pieces.size()], wire.size() - at);
                                  // Written to the pipe directly, past p.sender, which would add
                                  // chunk headers of its own.
                                  EXPECT_TRUE(co_await netconn::WriteOne(*p.pipe.first, {wire.data() + at, n}));
                                  at += n;
                                  // Each piece is read on its own.
                                  tick.expires_after(std::chrono::milliseconds(1));
                                  // The pause gives the reader time to empty the pipe. Without it
                                  // several pieces could arrive in one read, and the cuts would be
                                  // gone.
                                  co_await tick.async_wait(boost::asio::use_awaitable);
                                }
                              },
                              [&]() -> common::Task<void> {
                                while (p.got.size() < sizes.size()) {
                                  // Has to return at once when bytes of the next message are
                                  // already buffered. A piece can hold the end of one message and
                                  // the whole of the next, and no further data may come to wake a
                                  // wait on the socket.
                                  if (auto st = co_await p.rw.WaitReadable(); !st) {
                                    ADD_FAILURE() << st.error().String();
                                    co_return;
                                  }
                                  auto m = co_await p.rw.Read();
                                  if (!m) {
                                    ADD_FAILURE() << m.error().String();
                                    co_return;
                                  }
                                  if (const auto* a = std::get_if<Audio>(&*m))
                                    p.got.emplace_back(a->AU.begin(), a->AU.end());
                                }
                              },
                          });
  ASSERT_EQ(p.got.size(), sizes.size());
  // Compared with the size as the label, which tells which message and so which chunk layout
  // failed.
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(p.got[i], body(sizes[i])) << sizes[i];
}

}  // namespace
}  // namespace marvoth::message
