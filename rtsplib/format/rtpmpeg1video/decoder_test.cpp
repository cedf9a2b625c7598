/*
 * Feeds the decoder hand-built packets and compares each answer, error text or frame. Most cases
 * run on past a failure to a good frame, because the point at which decoding resumes matters as
 * much as the error itself.
 */
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmpeg1video {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// Header flags (third header byte).
constexpr uint8_t B = 0x10;
constexpr uint8_t E = 0x08;

// A packet: the 4-byte header with `flags` as its third byte, then `data`.
rtp::Packet Packet(uint16_t seq, bool marker, uint8_t flags, common::Bytes data, uint8_t byte0 = 0) {
  rtp::Packet p;
  p.SequenceNumber = seq;
  p.Marker = marker;
  common::Bytes payload = {byte0, 0, flags, 0};
  payload.insert(payload.end(), data.begin(), data.end());
  p.Payload = common::SharedBytes(std::move(payload));
  return p;
}

// One packet and what Decode answers: an error text, or ("", frame).
using Step = rtppayload::testing::PacketStep<common::Bytes>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

// Slices of a frame, each starting with a start code.
const common::Bytes kPic = {0, 0, 1, 0x00, 0x01, 0x08};  // picture header
const common::Bytes kS1 = {0, 0, 1, 0x01, 0xA1};
// Only the first half has a start code, so the second makes sense only when joined straight after
// it.
const common::Bytes kS2a = {0, 0, 1, 0x02, 0xB1};  // a slice split in two
const common::Bytes kS2b = {0xB2, 0xB3};

TEST(MPEG1VideoDecoder, Frames) {
  // Packet 10 holds two whole slices, and packets 11 and 12 hold the halves of a third; the marker
  // on 12 releases all 18 bytes. Packet 13 shows that nothing of that frame is left over.
  Check("whole slices and a split slice",
        {
            {Packet(10, false, B | E, Cat({kPic, kS1})), kMore},
            {Packet(11, false, B, kS2a), kMore},
            {Packet(12, true, E, kS2b), "", Cat({kPic, kS1, kS2a, kS2b})},
            {Packet(13, true, B | E, Cat({kPic, kS1})), "", Cat({kPic, kS1})},
        });
  // 0 is the successor of 65535, so this must not be taken for a lost packet.
  Check("sequence numbers wrap", {
                                     {Packet(65535, false, B, kS2a), kMore},
                                     {Packet(0, true, E, kS2b), "", Cat({kS2a, kS2b})},
                                 });
}

TEST(MPEG1VideoDecoder, HeaderErrors) {
  struct Case {
    const char* name;
    common::Bytes payload;
    const char* error;
  };
  // Each payload breaks a single rule, so the error can come from one check only. The first has 3
  // bytes where the header needs 4; in the second, 0x08 shifted right by 3 gives the reported 1.
  const Case cases[] = {
      {"too short", {0, 0, B | E}, "payload is too short"},
      {"MBZ", {0x08, 0, B | E, 0, 0, 0, 1, 0x01}, "invalid MBZ: 1"},
      {"T", {0x04, 0, B | E, 0, 0, 0, 1, 0x01}, "MPEG-2 video-specific header extension is not supported yet"},
      {"AN", {0, 0, 0x80 | B | E, 0, 0, 0, 1, 0x01}, "'AN' not supported yet"},
      {"N", {0, 0, 0x40 | B | E, 0, 0, 0, 1, 0x01}, "'N' not supported yet"},
  };
  for (const auto& c : cases) {
    rtp::Packet p;
    p.Marker = true;
    p.Payload = common::SharedBytes(c.payload);
    // A new decoder for each case, so no sequence gap or discarding from the case before can hide
    // the header error.
    Decoder d;
    ASSERT_TRUE(d.Init());
    EXPECT_EQ(ErrorOf(d.Decode(p)), c.error) << c.name;
  }
}

TEST(MPEG1VideoDecoder, InvalidFrames) {
  Check("3 bytes", {{Packet(1, true, B | E, {0, 0, 1}), "frame is too short"}});
  // The packet itself is accepted as an empty slice; it is the resulting frame of 0 bytes that
  // fails validation.
  Check("header only", {{Packet(1, true, B | E, {}), "frame is too short"}});
  // The second packet decodes at once: a frame refused at its marker does not cause later packets
  // to be dropped.
  Check("ends in a start code", {{Packet(1, true, B | E, Cat({kS1, {0, 0, 1}})), "frame is too short"},
                                 {Packet(2, true, B | E, kS1), "", kS1}});
}

TEST(MPEG1VideoDecoder, BrokenFramesAreDiscardedUpToTheMarker) {
  // Packets 6 and 7 are sound by themselves but belong to the frame whose start was missed, so
  // they are dropped, and the marker on 7 ends the dropping.
  Check("middle piece first",
        {
            {Packet(5, false, 0, kS2b), kNoPrevious},
            {Packet(6, false, B | E, kS1), kMore},
            {Packet(7, true, B | E, kS1), kMore},
            {Packet(8, true, B | E, Cat({kPic, kS1})), "", Cat({kPic, kS1})},
        });
  Check("lost packet of whole slices",
        {
            {Packet(1, false, B | E, kPic), kMore},
            {Packet(3, false, B | E, kS1), kMissing},
            {Packet(4, true, B | E, kS1), kMore},
            {Packet(5, true, B | E, Cat({kPic, kS1})), "", Cat({kPic, kS1})},
        });
  // The gap before packet 4 is noticed before its header is read, so its data is never joined to
  // the half from packet 2. The whole slice of packet 1 is lost with the frame.
  Check("lost fragment",
        {
            {Packet(1, false, B | E, kPic), kMore},
            {Packet(2, false, B, kS2a), kMore},
            {Packet(4, false, E, kS2b), kMissing},
            {Packet(5, true, B | E, kS1), kMore},
            {Packet(6, false, B | E, kPic), kMore},
            {Packet(7, true, B | E, kS1), "", Cat({kPic, kS1})},
        });
  // Packet 3 really starts a new frame, but the decoder cannot tell that from the gap, so this
  // frame is given up as well, through its marker on packet 4.
  Check("lost marker packet",
        {
            {Packet(1, false, B | E, kPic), kMore},
            {Packet(3, false, B | E, kPic), kMissing},
            {Packet(4, true, B | E, kS1), kMore},
            {Packet(5, true, B | E, kPic), "", kPic},
        });
  Check("damaged packet",
        {
            {Packet(1, false, B | E, kPic), kMore},
            {Packet(2, false, B | E, kS1, 0x08), "invalid MBZ: 1"},
            {Packet(3, true, B | E, kS1), kMore},
            {Packet(4, true, B | E, kPic), "", kPic},
        });
  // Unlike the case above, the bad packet carries the marker, so nothing more is dropped and
  // packet 3 gives a frame.
  Check("damaged marker packet ends the frame",
        {
            {Packet(1, false, B | E, kPic), kMore},
            {Packet(2, true, B | E, kS1, 0x04), "MPEG-2 video-specific header extension is not supported yet"},
            {Packet(3, true, B | E, kPic), "", kPic},
        });
}

TEST(MPEG1VideoDecoder, FrameSizeLimit) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  // 60005 bytes, so 17 slices (1020085 bytes) fit under the limit of 1048576, and the eighteenth
  // would make 1080090.
  const common::Bytes slice = Cat({kS1, common::Bytes(60000, 0xAA)});
  // Has to advance with each packet, or the decoder would report a missing packet instead of the
  // size.
  uint16_t seq = 0;
  size_t total = 0;
  while (total + slice.size() <= MaxFrameSize) {
    EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, false, B | E, slice))), kMore);
    total += slice.size();
  }
  EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, false, B | E, slice))),
            "frame size (" + std::to_string(total + slice.size()) + ") is too big, maximum is 1048576");
  // Still part of the oversized frame: it is dropped, and its marker lets the next packet decode.
  EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, true, B | E, slice))), kMore);
  auto r = d.Decode(Packet(seq++, true, B | E, kPic));
  ASSERT_TRUE(r);
  EXPECT_EQ(common::Bytes(r->begin(), r->end()), kPic);
}

}  // namespace
}  // namespace rivelka::format::rtpmpeg1video
