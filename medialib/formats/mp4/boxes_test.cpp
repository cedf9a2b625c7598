/*
 * Checks the MP4 box records at the byte level, without a file around them. Hex dumps and
 * hand-built arrays go through FirstBox, which decodes one box into its record, and the tests then
 * compare single fields or marshal the record and compare the bytes with the input. The last test
 * instead walks malformed boxes with ReadBoxStructure and expects the payload read to fail.
 */
#include "medialib/formats/mp4/boxes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/box_test_util.hpp"

namespace pelkora::mp4 {
namespace {

using V = std::vector<uint8_t>;

using common::testing::Hex;

// The record of the first box of `box`, or null (and the test fails).
std::unique_ptr<Box> FirstBox(const V& box) {
  auto b = testing::DecodeBox(box);
  // The streamed message is evaluated only when the expectation fails, so error() is asked of a
  // failed result alone.
  EXPECT_TRUE(b) << b.error().Message();
  return b ? std::move(*b) : nullptr;
}

// Configuration boxes as ffmpeg wrote them: each decodes into its record and
// encodes back to the same bytes.
TEST(Boxes, FFmpegConfigurationBoxesRoundTrip) {
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"esds of AAC", "0000003665736473000000000380808025000100048080801740150000000001fed80001fed80580808005121056e50006"
                      "8080800102"},
      {"esds of M-JPEG", "0000002c6573647300000000038080801b000100048080800d6c11000000000754aa000754aa068080800102"},
      {"dac3", "0000000b646163335008c0"},
      {"dec3 5.1", "0000000d646563330e00600f00"},
      {"dOps", "00000013644f7073000101380000bb80000000"},
      {"vpcC", "000000147670634301000000000a820202020000"},
      {"av1C", "000000186176314381000c000a0a00000003b4ff700be001"},
      {"dfLa", "0000003264664c6100000000800000221200120000047e0004da0ac440f00000227464b80e4dc9c9bd5ca308a6942a1c06ec"},
      {"avcC with the High-profile fields",
       "00000036617663430164000affe100196764000aacd942847e5c0440000003004000000503c489658001000668ebe3cb22c0fdf8f8"
       "00"},
      {"hvcC", "00000076687663430101600000009000000000001ef000fcfdf8f800000f03200001001840010c01ffff016000"
               "00030090000003000003001e959809210001002942010101600000030090000003000003001ea014207965959a4932"
               "bc05a0200000030020000003014122000100074401c172b46240"},
      {"btrt", "0000001462747274000000000000100000000800"},
  };
  for (const auto& c : cases) {
    const V in = Hex(c.hex);
    auto box = FirstBox(in);
    ASSERT_NE(box, nullptr) << c.name;
    // A type without a record of its own decodes to UnknownBox, whose raw bytes would round-trip
    // without testing any field code.
    EXPECT_EQ(dynamic_cast<UnknownBox*>(box.get()), nullptr) << c.name;
    auto out = MarshalBox(*box);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(common::HexEncode(*out), common::HexEncode(in)) << c.name;
  }
}

// The first 16 bits hold 13 bits of data rate and 3 of num_ind_sub: 0x0E00 >> 3 is 448. A
// dependent substream adds chan_loc, so this substream takes four bytes where the 5.1 case above
// takes three; its nine bits are the last bit of 0x03 followed by 0x34, giving 0x134.
TEST(Boxes, Dec3Fields) {
  const V in = {
      0, 0, 0, 14, 'd', 'e', 'c', '3',
      0x0E, 0x00,  // data_rate 448, num_ind_sub 0
      0x60, 0x0F,  // fscod 1, bsid 16, reserved, asvc 0, bsmod 0, acmod 7, lfeon 1 ...
      0x03, 0x34,  // ... reserved, num_dep_sub 1, chan_loc 0x134
  };
  auto box = FirstBox(in);
  auto* d = dynamic_cast<Dec3*>(box.get());
  // Null covers both a failed decode and a record of another type, since dynamic_cast of a null
  // pointer gives null.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->DataRate, 448);
  ASSERT_EQ(d->EC3Subs.size(), 1u);
  const auto& s = d->EC3Subs[0];
  EXPECT_EQ(s.Fscod, 1);
  EXPECT_EQ(s.Bsid, 16);
  EXPECT_EQ(s.Acmod, 7);
  EXPECT_EQ(s.LfeOn, 1);
  EXPECT_EQ(s.NumDepSub, 1);
  EXPECT_EQ(s.ChanLoc, 0x134);
  // Writing back also covers the fields not checked above, such as Asvc and Bsmod.
  EXPECT_EQ(*MarshalBox(*d), in);
}

// The decoder configuration lies inside the ES descriptor in the bytes but becomes the second
// element of one flat list. The outer size 24 is 9 bytes of ES fields, a 2-byte header and the 13
// bytes of the inner descriptor. Mixing a four-byte and a one-byte size checks that both forms are
// read.
TEST(Boxes, EsdsFlattensItsDescriptors) {
  const V in = {
      0, 0, 0, 41, 'e', 's', 'd', 's',
      0, 0, 0, 0,                 // version, flags
      0x03, 0x80, 0x80, 0x80, 24, // ES_Descriptor, size 24
      0x00, 0x01,                 // ES_ID 1
      0xE0,                       // streamDependence, URL and OCRstream flags set, priority 0
      0x00, 0x05,                 // dependsOn_ES_ID 5
      0x01, 'u',                  // URL of one byte
      0x00, 0x06,                 // OCR_ES_Id 6
      0x04, 13,                   // DecoderConfigDescriptor, size 13 (one-byte size)
      0x6B, 0x15,                 // objectTypeIndication 0x6B, streamType 5, reserved 1
      0, 0, 0,                    // bufferSizeDB
      0, 0, 0, 1,                 // maxBitrate
      0, 0, 0, 2,                 // avgBitrate
  };
  auto box = FirstBox(in);
  auto* e = dynamic_cast<Esds*>(box.get());
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->Descriptors.size(), 2u);
  ASSERT_TRUE(e->Descriptors[0].ES);
  EXPECT_EQ(e->Descriptors[0].ES->DependsOnESID, 5);
  EXPECT_EQ(e->Descriptors[0].ES->URLString, "u");
  EXPECT_EQ(e->Descriptors[0].ES->OCRESID, 6);
  const Descriptor* dc = e->Find(DecoderConfigDescrTag);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->DecoderConfig->ObjectTypeIndication, 0x6B);
  EXPECT_EQ(dc->DecoderConfig->AvgBitrate, 2u);
}

TEST(Boxes, HostileContent) {
  struct Case {
    const char* name;
    V in;
  };
  // Each box has a true outer size but an inner count or length that the payload can't satisfy. In
  // avcC one SPS claims 0xFFFF bytes with one byte left; in dec3 the low three bits of 0x0007
  // announce eight substreams with two bytes left; in dOps eight channels need a mapping that is
  // absent. The five-byte esds size still has its continuation bit set in the fourth byte.
  const Case cases[] = {
      {"avcC NAL unit past the end", {0, 0, 0, 17, 'a', 'v', 'c', 'C', 1, 0x64, 0, 10, 0xFF, 0xE1, 0xFF, 0xFF, 0x67}},
      {"hvcC array count past the end", {0, 0, 0, 31, 'h', 'v', 'c', 'C', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {"esds descriptor past the end", {0, 0, 0, 18, 'e', 's', 'd', 's', 0, 0, 0, 0, 0x05, 0x80, 0x80, 0x80, 0x7F, 1}},
      {"esds size of five bytes", {0, 0, 0, 18, 'e', 's', 'd', 's', 0, 0, 0, 0, 0x05, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"dec3 substreams past the end", {0, 0, 0, 12, 'd', 'e', 'c', '3', 0x00, 0x07, 0x60, 0x0F}},
      {"dOps mapping past the end", {0, 0, 0, 21, 'd', 'O', 'p', 's', 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 2}},
  };
  for (const auto& c : cases) {
    BytesReader r(c.in);
    auto ok = ReadBoxStructure(r, [](ReadHandle& h) -> common::Status {
      auto b = h.ReadPayload();
      // Handing the error back from the handler is what makes it the result of the walk, checked
      // below.
      if (!b) return common::Fail(b.error());
      return common::Ok();
    });
    EXPECT_FALSE(ok) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::mp4
