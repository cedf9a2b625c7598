#include "medialib/formats/mpegts/packet.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

TEST(PacketHeader, Bytes) {
  PacketHeader h;
  h.PayloadUnitStartIndicator = true;
  h.PID = 0x1234 & 0x1FFF;
  h.HasAdaptationField = true;
  h.HasPayload = true;
  h.ContinuityCounter = 0xB;
  uint8_t b[4];
  h.MarshalTo(std::span<uint8_t, 4>(b));
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{
                                 0x47,  // sync byte
                                 0x52,  // payload unit start, PID 0x1234 high bits
                                 0x34,  // PID low bits
                                 0x3B,  // adaptation field and payload, continuity counter 11
                             }));
  PacketHeader back;
  ASSERT_TRUE(back.Unmarshal(std::span<const uint8_t, 4>(b)));
  EXPECT_EQ(back.PID, 0x1234);
  EXPECT_TRUE(back.PayloadUnitStartIndicator);
  EXPECT_EQ(back.ContinuityCounter, 0xB);
  b[0] = 0x48;
  EXPECT_EQ(ErrorOf(back.Unmarshal(std::span<const uint8_t, 4>(b))), "invalid sync byte");
}

TEST(AdaptationField, PCRAndStuffing) {
  AdaptationField af;
  af.RandomAccessIndicator = true;
  af.PCR = PCR{0x1FFFFFFFF, 0x123};
  EXPECT_EQ(af.MinSize(), 8u);
  Bytes b(10);
  af.MarshalTo(b);
  EXPECT_EQ(b, (Bytes{
                   0x09,                                // length
                   0x50,                                // random access, PCR flag
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x23,  // base all ones, 6 reserved ones, extension 0x123
                   0xFF, 0xFF,                          // stuffing
               }));
  AdaptationField back;
  EXPECT_EQ(back.Unmarshal(b), 10u);
  EXPECT_TRUE(back.RandomAccessIndicator);
  EXPECT_EQ(back.PCR, af.PCR);

  // A negative base keeps its low 33 bits.
  af.PCR = PCR{-9000, 0};
  af.MarshalTo(b);
  ASSERT_TRUE(back.Unmarshal(b));
  EXPECT_EQ(back.PCR->Base, (int64_t{1} << 33) - 9000);

  // With nothing to carry, one byte is a field of length 0; two bytes carry
  // a flags byte of zeros.
  const AdaptationField empty;
  EXPECT_EQ(empty.MinSize(), 1u);
  Bytes one(1, 0xAA);
  empty.MarshalTo(one);
  EXPECT_EQ(one, Bytes{0x00});
  Bytes two(2, 0xAA);
  empty.MarshalTo(two);
  EXPECT_EQ(two, (Bytes{0x01, 0x00}));
}

TEST(AdaptationField, UnmarshalErrors) {
  ExpectUnmarshalErrors<AdaptationField>({
    {"empty", {}, "adaptation field is too short"},
    {"length past the buffer", {0x05, 0x00, 0xFF}, "adaptation field length 5 is too big"},
    {"length past the packet", Bytes(200, 0xB8), "adaptation field length 184 is too big"},
    {"PCR cut", {0x03, 0x10, 0x00, 0x00}, "adaptation field is too short"},
    {"private data cut", {0x03, 0x02, 0x05, 0x00}, "adaptation field is too short"},
  });
}

TEST(Packet, Unmarshal) {
  Bytes p(188, 0xFF);
  p[0] = 0x47, p[1] = 0x41, p[2] = 0x00, p[3] = 0x30;  // PUSI, PID 256, adaptation field + payload, CC 0
  p[4] = 0x07;                                          // adaptation field length
  p[5] = 0x10;                                          // PCR flag
  p[12] = 0xAB;                                         // first payload byte
  Packet pkt;
  ASSERT_TRUE(pkt.Unmarshal(p));
  EXPECT_EQ(pkt.Header.PID, 256);
  ASSERT_TRUE(pkt.AdaptationField);
  ASSERT_TRUE(pkt.AdaptationField->PCR);
  EXPECT_EQ(pkt.Payload.size(), 188u - 12);
  EXPECT_EQ(pkt.Payload[0], 0xAB);
  EXPECT_EQ(pkt.Payload.data(), p.data() + 12);

  EXPECT_EQ(ErrorOf(pkt.Unmarshal(common::ByteView(p).first(100))), "packet must be 188 bytes, got 100");
  p[4] = 0xB8;
  EXPECT_EQ(ErrorOf(pkt.Unmarshal(p)), "adaptation field length 184 is too big");
}

TEST(PESHeader, Timestamps) {
  PESOptionalHeader o;
  o.PTSDTSIndicator = PTSDTSIndicatorBoth;
  o.PTS = 0x1'2345'6789;
  o.DTS = -1;  // wraps to 2^33 - 1
  const PESHeader h{StreamIDVideo, 0, o};
  ASSERT_EQ(h.MarshalSize(), 19u);
  Bytes b(19);
  h.MarshalTo(b);
  EXPECT_EQ(b, (Bytes{
                   0x00, 0x00, 0x01,              // start code
                   0xE0,                          // stream id
                   0x00, 0x00,                    // PES packet length
                   0x80,                          // marker bits 10, no other flag
                   0xC0,                          // PTS and DTS
                   0x0A,                          // header data length
                   0x39, 0x8D, 0x15, 0xCF, 0x13,  // '0011', PTS, marker bits
                   0x1F, 0xFF, 0xFF, 0xFF, 0xFF,  // '0001', DTS all ones, marker bits
               }));
  PESHeader back;
  EXPECT_EQ(back.Unmarshal(b), 19u);
  EXPECT_EQ(back.StreamID, 0xE0);
  ASSERT_TRUE(back.OptionalHeader);
  EXPECT_EQ(back.OptionalHeader->PTSDTSIndicator, PTSDTSIndicatorBoth);
  EXPECT_EQ(back.OptionalHeader->PTS, 0x1'2345'6789);
  EXPECT_EQ(back.OptionalHeader->DTS, (int64_t{1} << 33) - 1);
}

TEST(PESHeader, Variants) {
  // Only a PTS.
  PESOptionalHeader pts_only;
  pts_only.PTSDTSIndicator = PTSDTSIndicatorOnlyPTS;
  pts_only.PTS = 90000;
  const PESHeader audio{StreamIDAudio, 300, pts_only};
  EXPECT_EQ(audio.MarshalSize(), 14u);
  // No timestamp.
  const PESHeader klv{StreamIDPrivateStream1, 12, PESOptionalHeader{}};
  ASSERT_EQ(klv.MarshalSize(), 9u);
  Bytes b(9);
  klv.MarshalTo(b);
  EXPECT_EQ(b, (Bytes{0, 0, 1, 0xBD, 0x00, 0x0C, 0x80, 0x00, 0x00}));
  // Padding streams have no optional header.
  PESHeader pad;
  EXPECT_EQ(pad.Unmarshal(Bytes{0, 0, 1, 0xBE, 0x00, 0x02, 0xFF, 0xFF}), 6u);
  EXPECT_FALSE(pad.OptionalHeader);
}

TEST(PESHeader, UnmarshalErrors) {
  ExpectUnmarshalErrors<PESHeader>({
    {"short", {0, 0, 1, 0xE0}, "PES header is too short"},
    {"start code", {0, 0, 2, 0xE0, 0, 0, 0x80, 0x80, 5}, "invalid PES start code"},
    {"optional header cut", {0, 0, 1, 0xE0, 0, 0, 0x80}, "PES header is too short"},
    {"data length past the buffer", {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 5, 0}, "invalid PES header data length 5"},
    {"PTS longer than the data length", {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 2, 0x21, 0}, "invalid PES header data length 2"},
  });
}

}  // namespace
}  // namespace pelkora::mpegts
