/*
 * Drives the depacketiser with short packet lists, then checks the packetiser alone and finally
 * both together. A list gives sequence number, marker, payload and the expected answer, and is
 * written for a decoder that has seen no packet, so it has to spend a marker packet on getting in
 * sync before a frame can come out. The loss cases follow how the sync state moves after a gap,
 * and the round trip keeps one encoder and one decoder for all its frames so that the sequence
 * numbers run on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"
#include "rtsplib/format/rtpfragmented/encoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpfragmented {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

using Step = rtppayload::testing::Step<common::Bytes>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(FragmentedDecoder, Frames) {
  Check("joined mid-frame: everything up to the first marker is discarded",
        {{10, false, {1}, kMore},
         {11, true, {2}, kMore},
         {12, true, {3}, "", {3}},
         {13, false, {4, 5}, kMore},
         {14, false, {6}, kMore},
         {15, true, {7}, "", {4, 5, 6, 7}}});
  Check("joined at a marker packet: it may end a frame, so it is discarded too",
        {{1, true, {1}, kMore}, {2, true, {2}, "", {2}}});
  // 65535 + 1 is cut to 16 bits and gives 0, so packet 0 follows without a gap.
  Check("sequence numbers wrap",
        {{65534, true, {0}, kMore}, {65535, false, {1}, kMore}, {0, true, {2}, "", {1, 2}}});
  Check("timestamps are not compared",
        {{1, true, {0}, kMore}, {2, false, {1}, kMore}, {3, true, {2}, "", {1, 2}}});
}

TEST(FragmentedDecoder, LossNeverYieldsAnIncompleteFrame) {
  Check("gap inside a frame: discarded up to and including the next marker",
        {{1, true, {0}, kMore},
         {2, false, {1}, kMore},
         {4, false, {3}, kMissing},
         {5, true, {4}, kMore},
         {6, false, {5}, kMore},
         {7, true, {6}, "", {5, 6}}});
  // Packet 4 could be the middle of a frame that began with packet 3, so it is not taken as a
  // start although no frame was under way.
  Check("gap between frames: the lost packet may have been the next frame's head",
        {{1, true, {0}, kMore},
         {2, true, {1}, "", {1}},
         {4, false, {3}, kMissing},
         {5, true, {4}, kMore},
         {6, true, {5}, "", {5}}});
  // Packet 4 reports the loss, but its marker also puts the decoder back in sync, so packet 5 is
  // taken at once.
  Check("gap revealed by a marker packet: it ends the damaged frame",
        {{1, true, {0}, kMore}, {2, false, {1}, kMore}, {4, true, {3}, kMissing}, {5, true, {4}, "", {4}}});
  // The check for being in sync comes before the one for a gap, so the missing packet 2 is not
  // reported.
  Check("a loss while still joining changes nothing",
        {{1, false, {0}, kMore}, {3, false, {2}, kMore}, {4, true, {3}, kMore}, {5, true, {4}, "", {4}}});
  // The empty packet returns before its number is recorded, so packet 3 is compared with packet 1
  // and reveals a gap.
  Check("an empty payload counts as lost",
        {{1, true, {0}, kMore},
         {2, false, {}, "payload is too short"},
         {3, true, {2}, kMissing},
         {4, true, {3}, "", {3}}});
}

TEST(FragmentedDecoder, FrameTooBig) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  uint16_t seq = 0;
  ASSERT_EQ(ErrorOf(d.Decode(Packet(seq++, true, {0}))), kMore);
  const common::Bytes piece(60000, 7);
  // 17 pieces are 1,020,000 bytes; the 18th goes past 1 MiB.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(ErrorOf(d.Decode(Packet(seq++, false, piece))), kMore) << i;
  EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, false, piece))), "frame size (1080000) is too big, maximum is 1048576");
  // The rest of that frame is not taken as a new one.
  EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, false, {1}))), kMore);
  // This marker ends the oversized frame; only the packet after it can start a new one.
  EXPECT_EQ(ErrorOf(d.Decode(Packet(seq++, true, {2}))), kMore);
  auto r = d.Decode(Packet(seq++, true, {3}));
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->size(), 1u);
}

TEST(FragmentedDecoder, FrameOfOnePacketIsThePayload) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  ASSERT_EQ(ErrorOf(d.Decode(Packet(1, true, {0}))), kMore);
  const auto p = Packet(2, true, {1, 2, 3});
  auto r = d.Decode(p);
  ASSERT_TRUE(r);
  // Equal pointers show that the payload was handed out without a copy.
  EXPECT_EQ(r->data(), p.Payload.data());
}

TEST(FragmentedEncoder, Packets) {
  struct Case {
    size_t frame;
    std::vector<size_t> payloads;
  };
  // With the default payload size, 3000 bytes give two pieces of 1450 and a rest of 100, while
  // 1451 leaves a single byte for the second packet.
  const Case cases[] = {{3000, {1450, 1450, 100}}, {1450, {1450}}, {1451, {1450, 1}}, {0, {}}};
  for (const auto& c : cases) {
    Encoder e;
    e.PayloadType = 96;
    e.InitialSequenceNumber = 7;
    ASSERT_TRUE(e.Init());
    const common::SharedBytes frame(common::Bytes(c.frame, 1));
    auto pkts = e.Encode(frame);
    ASSERT_TRUE(pkts);
    std::vector<size_t> sizes;
    size_t offset = 0;
    for (size_t i = 0; i < pkts->size(); ++i) {
      const auto& p = (*pkts)[i];
      sizes.push_back(p.Payload.size());
      EXPECT_EQ(p.Marker, i + 1 == pkts->size()) << c.frame;
      EXPECT_EQ(p.SequenceNumber, 7 + i) << c.frame;
      EXPECT_EQ(p.PayloadType, 96) << c.frame;
      EXPECT_EQ(p.Timestamp, 0u) << c.frame;
      // Each payload must point into the caller's frame at the sum of the sizes before it, which
      // rules out copies, holes and overlaps.
      EXPECT_EQ(p.Payload.data(), frame.data() + offset) << c.frame;
      offset += p.Payload.size();
    }
    EXPECT_EQ(sizes, c.payloads) << c.frame;
  }
}

TEST(FragmentedEncoder, RoundTrip) {
  Encoder e;
  e.PayloadMaxSize = 100;
  ASSERT_TRUE(e.Init());
  Decoder d;
  ASSERT_TRUE(d.Init());
  // A first frame lets the decoder join.
  auto first = e.Encode(common::SharedBytes(common::Bytes(10, 0)));
  ASSERT_TRUE(first);
  // The answer is dropped on purpose: this packet is discarded, and its marker brings the decoder
  // in sync.
  for (const auto& p : *first) (void)d.Decode(p);
  // The sizes sit around the 100-byte payload limit: 99 and 100 fit one packet, 101 needs two and
  // 1000 needs ten.
  for (size_t size : {1, 99, 100, 101, 1000}) {
    common::Bytes b(size);
    // The pattern differs from one 100-byte piece to the next, so pieces joined in the wrong order
    // would not compare equal.
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
    const common::SharedBytes frame(std::move(b));
    auto pkts = e.Encode(frame);
    ASSERT_TRUE(pkts);
    auto out = DecodeAll(d, *pkts);
    ASSERT_TRUE(out) << size << ": " << ErrorOf(out);
    EXPECT_EQ(*out, frame) << size;
  }
}

}  // namespace
}  // namespace rivelka::format::rtpfragmented
