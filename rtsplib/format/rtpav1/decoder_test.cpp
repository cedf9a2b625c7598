/*
 * Checks the AV1 depacketiser with hand-built packets, given as a sequence number, a marker, a
 * payload and the expected answer. Steps of one check build on each other, because the decoder
 * carries two things between packets: the OBU being joined and the temporal unit being collected.
 * The tests cover how elements are split, which errors drop the OBU in progress and which keep it,
 * and the limits on OBU count and size, with decoding going on after an error.
 */
#include "rtsplib/format/rtpav1/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpav1/obu_test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpav1 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

constexpr const char* kNoFragments = "received a subsequent fragment without previous fragments";

// Aggregation header bits.
constexpr uint8_t kZ = 0x80;
constexpr uint8_t kY = 0x40;
// W is a two-bit count at bits 4 and 5. With W set, the last element has no length and runs to the
// end of the payload; with W 0 each element has one.
constexpr uint8_t kW1 = 0x10;
constexpr uint8_t kW2 = 0x20;
constexpr uint8_t kW3 = 0x30;
// Set in a single case below, whose result shows that the decoder ignores it.
constexpr uint8_t kN = 0x08;

// OBU header bytes.
constexpr uint8_t kTD = testing::kTemporalDelimiter;
using testing::kFrame;

// One packet and what Decode answers: an error text, or ("", temporal unit).
using Step = rtppayload::testing::Step<Units>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(AV1Decoder, Packets) {
  Check("one OBU counted by W", {{1, true, {kW1, kFrame, 1, 2, 3, 4}, "", {{kFrame, 1, 2, 3, 4}}}});
  Check("OBUs with lengths, then one counted by W",
        {{1, true,
          {kW3 | kN,
           1, kTD,              // length 1, temporal delimiter
           2, kFrame, 1,        // length 2, frame
           kFrame, 2},          // last element, to the end
          "",
          {{kTD}, {kFrame, 1}, {kFrame, 2}}}});
  Check("all with lengths", {{1, true, {0x00, 1, kTD, 2, kFrame, 1}, "", {{kTD}, {kFrame, 1}}}});
  Check("only the marker ends a temporal unit",
        {{1, false, {kW1, kTD}, kMore}, {2, false, {kW1, kFrame, 1}, kMore},
         {3, true, {kW1, kFrame, 2}, "", {{kTD}, {kFrame, 1}, {kFrame, 2}}}});
  // Sequence numbers are 16 bits wide, so 0 follows 65535 without counting as a loss. The first
  // packet also holds a complete delimiter, which waits in the unit while the frame is joined.
  Check("an OBU in three pieces across the sequence wrap",
        {{65535, false, {kY | kW2, 1, kTD, kFrame, 1}, kMore},
         {0, false, {kZ | kY | kW1, 2}, kMore},
         {1, true, {kZ | kW1, 3}, "", {{kTD}, {kFrame, 1, 2, 3}}}});
  // In packet 2 the element of length 1 ends the first OBU and the rest, kFrame and 7, starts the
  // second. Both flags therefore apply to different elements.
  Check("a packet that ends one OBU and begins another",
        {{1, false, {kY | kW1, kFrame, 1}, kMore},
         {2, false, {kZ | kY | kW2, 1, 2, kFrame, 7}, kMore},
         {3, true, {kZ | kW1, 8}, "", {{kFrame, 1, 2}, {kFrame, 7, 8}}}});
  // The unfinished first OBU is dropped without an error of its own.
  Check("Y with Z clear while an OBU is in progress starts anew from its last element",
        {{1, false, {kY | kW1, kFrame, 1}, kMore},
         {2, false, {kY | kW1, kFrame, 5}, kMore},
         {3, true, {kZ | kW1, 6}, "", {{kFrame, 5, 6}}}});
}

TEST(AV1Decoder, Errors) {
  Check("payload of one byte", {{1, true, {kW1}, "invalid payload size"}});
  // 0x80 has the LEB128 continuation bit set, but no byte follows.
  Check("length cut short", {{1, true, {0x00, 0x80}, "not enough bytes"}});
  Check("length of 0", {{1, true, {0x00, 0, kTD}, "invalid OBU size"}});
  Check("length beyond the payload", {{1, true, {0x00, 3, kTD, 1}, "invalid OBU size"}});
  // The length 2 uses up the payload, so one element is found where W promises two.
  Check("W 2, the first element covering the rest", {{1, true, {kW2, 2, kFrame, 1}, "invalid W field"}});
  Check("Z on the first packet", {{1, true, {kZ | kW1, 1}, kNoPrevious}});
  // A packet with Z clear marks the stream as started, which changes the error from kNoPrevious to
  // kNoFragments.
  Check("Z with no OBU in progress",
        {{1, true, {kW1, kTD}, "", {{kTD}}}, {2, true, {kZ | kW1, 1}, kNoFragments}});
  // Packet 3 fails before anything is added to the unit, so its marker delivers nothing and packet
  // 5 yields its own OBU alone.
  Check("lost piece",
        {{1, false, {kY | kW1, kFrame, 1}, kMore},
         {3, true, {kZ | kW1, 3}, kMissing},
         {4, true, {kZ | kW1, 4}, kNoFragments},
         {5, true, {kW1, kFrame, 5}, "", {{kFrame, 5}}}});
  // Length errors reset the joined pieces before returning, hence the later continuation has
  // nothing to join.
  Check("a bad length drops the OBU in progress",
        {{1, false, {kY | kW1, kFrame, 1}, kMore},
         {2, false, {0x00, 0}, "invalid OBU size"},
         {3, true, {kZ | kW1, 3}, kNoFragments}});
  // The W check returns before the joined pieces are touched, so the decoder still expects number
  // 2 and the third step can use it again.
  Check("a bad W keeps the OBU in progress",
        {{1, false, {kY | kW1, kFrame, 1}, kMore},
         {2, false, {kZ | kW3, 1, 2}, "invalid W field"},
         {2, true, {kZ | kW1, 2}, "", {{kFrame, 1, 2}}}});
}

TEST(AV1Decoder, Limits) {
  std::vector<Step> steps;
  Units tu;
  // Ten packets of one OBU each reach the count limit exactly; the marker on the tenth delivers
  // them.
  for (uint8_t i = 0; i < 10; ++i) {
    steps.push_back({i, i == 9, {kW1, kFrame, i}, i == 9 ? "" : kMore});
    tu.push_back({kFrame, i});
  }
  steps.back().out = tu;
  // The first ten of these are accepted and the eleventh fails on being added.
  for (uint8_t i = 0; i < 11; ++i) {
    steps.push_back({static_cast<uint16_t>(10 + i), i == 10, {kW1, kFrame, i},
                     i == 10 ? "OBU count (11) exceeds maximum allowed (10)" : kMore});
  }
  // A unit with just this OBU shows that the refused one was cleared.
  steps.push_back({21, true, {kW1, kFrame}, "", {{kFrame}}});
  Check("10 OBUs", steps);

  // 700 one-byte elements in one packet are counted, not kept.
  common::Bytes many = {0x00};
  // Each element is a length byte and a data byte. The decoder keeps 12 slices at most, yet the
  // error must report all 700.
  for (int i = 0; i < 700; ++i) many.insert(many.end(), {1, kTD});
  Check("many OBUs in one packet", {{1, true, many, "OBU count (700) exceeds maximum allowed (10)"},
                                    {2, true, {kW1, kTD}, "", {{kTD}}}});

  // An OBU of 48 pieces of 65,535 bytes (3,145,680 bytes) is taken, one of
  // 49 is not; the OBU of 48 pieces and another of 1,000 bytes are too much
  // for one temporal unit.
  constexpr size_t kPiece = 65535;
  // With W 1 and no length, the 65,535 bytes after the header are one element.
  auto piece = [](uint8_t header) {
    common::Bytes p(1 + kPiece, kFrame);
    p[0] = header;
    return p;
  };
  common::Bytes obu_1000(1001, kFrame);
  obu_1000[0] = kW1;
  struct Case {
    const char* name;
    int pieces;
    bool marker;  // on the last piece
    std::string error;
  };
  // The second case fails while pieces are joined, at 49 * 65535 = 3211215. In the third, 3145680
  // bytes pass as an OBU, and adding 1000 breaks the limit of the unit. Both limits use the same
  // text.
  const Case cases[] = {
      {"OBU of 48 pieces", 48, true, ""},
      {"OBU of 49 pieces", 49, true, "temporal unit size (3211215) is too big, maximum is 3145728"},
      {"temporal unit above 3 MiB", 48, false, "temporal unit size (3146680) is too big, maximum is 3145728"},
  };
  for (const auto& c : cases) {
    Decoder d;
    ASSERT_TRUE(d.Init());
    uint16_t seq = 0;
    auto r = d.Decode(Packet(seq++, false, piece(kY | kW1)));
    // The first and last pieces are sent outside the loop, so it sends c.pieces - 2.
    for (int i = 1; i < c.pieces - 1; ++i) {
      r = d.Decode(Packet(seq++, false, piece(kZ | kY | kW1)));
      ASSERT_EQ(ErrorOf(r), kMore) << c.name << ", " << i;
    }
    r = d.Decode(Packet(seq++, c.marker, piece(kZ | kW1)));
    // Without a marker the finished OBU stays in the unit, and the 1,000-byte OBU is then added to
    // it.
    if (!c.marker) {
      ASSERT_EQ(ErrorOf(r), kMore) << c.name;
      r = d.Decode(Packet(seq++, true, obu_1000));
    }
    ASSERT_EQ(ErrorOf(r), c.error) << c.name;
    if (r) {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].size(), 48 * kPiece);
    }
    // Nothing is left over.
    r = d.Decode(Packet(seq++, true, {kW1, kTD}));
    // A lone delimiter proves that neither pieces nor OBUs remain, after a delivery as after
    // either size error.
    ASSERT_TRUE(r) << c.name << ": " << ErrorOf(r);
    EXPECT_EQ(Copy(*r), (Units{{kTD}})) << c.name;
  }
}

}  // namespace
}  // namespace rivelka::format::rtpav1
