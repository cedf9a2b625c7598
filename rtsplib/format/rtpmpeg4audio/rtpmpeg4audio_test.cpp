/*
 * Feeds hand-built payloads to the decoder and known AUs to the encoder, then joins the two in a
 * randomised round trip. The decoder tests assemble bytes with `Cat`, `AUHeader` and `AU` and pass
 * them as ordered steps to `Check`, where a single decoder takes them all, so a partial AU or the
 * ADTS choice left by one step is what the next step meets. Error texts are compared literally, so
 * rewording a message in the decoder or encoder breaks a test here. The encoder tests build on
 * `NewEncoder`, whose fixed starting values let whole packets be compared.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmpeg4audio {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;
using Step = rtppayload::testing::TimedStep<Units>;

// With SizeLength 13 and IndexLength and IndexDeltaLength 3, an AU-header
// is 16 bits: the AU-size shifted left by 3.
common::Bytes AUHeader(uint16_t size) { return {static_cast<uint8_t>(size >> 5), static_cast<uint8_t>(size << 3)}; }

// One repeated tag byte per AU, so that a joined result shows which fragment each stretch came
// from.
common::Bytes AU(size_t size, uint8_t tag) { return common::Bytes(size, tag); }

// A step reads: sequence number, timestamp, marker, payload, expected error, expected AUs. The
// default widths are the ones `AUHeader` writes; a test with other widths has to spell out its
// header bytes.
void Check(const char* name, const std::vector<Step>& steps, int size_length = 13, int index_length = 3,
           int index_delta_length = 3) {
  Decoder d;
  d.SizeLength = size_length;
  d.IndexLength = index_length;
  d.IndexDeltaLength = index_delta_length;
  ASSERT_TRUE(d.Init());
  CheckSteps(d, name, steps);
}

// The cases sit on and just past the limits: 0 and 101 fail for the AU-size, -1 for the index, 101
// for the index-delta, while 100 passes for all three.
TEST(MPEG4AudioDecoder, Init) {
  struct Case {
    int s, i, d;
    const char* error;
  };
  const Case cases[] = {
      {13, 3, 3, ""},      {0, 3, 3, "invalid AU-size length"},    {101, 0, 0, "invalid AU-size length"},
      {100, 100, 100, ""}, {13, -1, 3, "invalid AU-index length"}, {13, 3, 101, "invalid AU-index-delta length"},
  };
  for (const auto& c : cases) {
    Decoder d;
    d.SizeLength = c.s;
    d.IndexLength = c.i;
    d.IndexDeltaLength = c.d;
    EXPECT_EQ(ErrorOf(d.Init()), c.error) << c.s << "/" << c.i << "/" << c.d;
  }
}

TEST(MPEG4AudioDecoder, Headers) {
  // 0x0010 announces 16 bits, which is one header; `AUHeader(3)` is 3 << 3 = 0x0018.
  Check("one AU", {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(3), AU(3, 1)}), "", {AU(3, 1)}}});
  Check("two AUs",
        {{1, 0, true, Cat({{0x00, 0x20}, AUHeader(3), AUHeader(2), AU(3, 1), AU(2, 2)}), "", {AU(3, 1), AU(2, 2)}}});
  Check("AU-headers-length 0", {{1, 0, true, {0x00, 0x00, 1}, "invalid AU-headers-length"}});
  // 0x18 is 24 bits: one 16-bit header and 8 bits left over, which is not enough for a second.
  Check("AU-headers-length with a remainder",
        {{1, 0, true, Cat({{0x00, 0x18}, AUHeader(3), {0}, AU(3, 1)}), "invalid AU-headers-length"}});
  Check("AU-headers-length below one header", {{1, 0, true, {0x00, 0x08, 0, 0}, "invalid AU-headers-length"}});
  Check("AU-size 0", {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(0), AU(3, 1)}), "invalid data length"}});
  // 0x0019 is AU-size 3 (0x18) with 1 in the low three bits, the AU-Index.
  Check("AU-Index not 0",
        {{1, 0, true, {0x00, 0x10, 0x00, 0x19, 1, 2, 3}, "AU-index different than zero is not supported"}});
  // The second header, 0x000A, is AU-size 1 (0x08) plus an AU-Index-delta of 2.
  Check("AU-Index-delta not 0", {{1, 0, true, Cat({{0x00, 0x20}, AUHeader(1), {0x00, 0x0A}, AU(2, 1)}),
                                  "AU-index-delta different than zero is not supported"}});
  // 32 bits of headers are announced but only 16 follow the length field.
  Check("headers beyond the payload", {{1, 0, true, {0x00, 0x20, 0x00, 0x18}, "not enough bits"}});
  Check("no length field", {{1, 0, true, {0x00}, "payload is too short"}});
  Check("trailing bytes", {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(3), AU(4, 1)}), "payload has invalid size"}});
  Check("AU beyond the payload", {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(3), AU(2, 1)}), "payload is too short"}});
  // With S 13, I 3 and D 0 the second header is 13 bits: 29 bits, padded to 4 bytes.
  Check("no index-delta field",
        {{1, 0, true, Cat({{0x00, 0x1D}, AUHeader(1), {0x00, 0x08}, AU(1, 1), AU(1, 2)}), "", {AU(1, 1), AU(1, 2)}}},
        13, 3, 0);
}

TEST(MPEG4AudioDecoder, WideFields) {
  // SizeLength 100: 96 zero bits, then the size in the last 4 bits.
  common::Bytes header(13, 0);
  header[12] = 0x30;  // ...0011 then 4 bits of padding: AU-size 3
  Check("AU-size of 100 bits", {{1, 0, true, Cat({{0x00, 0x64}, header, AU(3, 7)}), "", {AU(3, 7)}}}, 100, 0, 0);
  // This sets the top bit of the 100-bit field, worth 2^99. The low bits still say 3 and three
  // bytes follow, so a reader that let the high bits fall away would accept the packet; the
  // expected error shows that they count.
  header[0] = 0x80;  // a size beyond 64 bits
  Check("AU-size above 64 bits", {{1, 0, true, Cat({{0x00, 0x64}, header, AU(3, 7)}), "payload is too short"}}, 100, 0,
        0);
}

TEST(MPEG4AudioDecoder, Fragments) {
  // The three pieces add up to the declared size: 1446 + 1446 + 108 = 3000. Each repeats the
  // header of the whole AU.
  const auto head = Cat({{0x00, 0x10}, AUHeader(3000), AU(1446, 1)});
  const auto middle = Cat({{0x00, 0x10}, AUHeader(3000), AU(1446, 2)});
  const auto tail = Cat({{0x00, 0x10}, AUHeader(3000), AU(108, 3)});
  Check("three fragments", {{1, 90, false, head, kMore},
                            {2, 90, false, middle, kMore},
                            {3, 90, true, tail, "", {Cat({AU(1446, 1), AU(1446, 2), AU(108, 3)})}}});
  // A clear marker means a fragment, so an AU that is already whole in such a packet is refused
  // instead of being handed out.
  Check("a complete AU without marker",
        {{1, 0, false, Cat({{0x00, 0x10}, AUHeader(3), AU(3, 1)}), "invalid fragmented access unit"}});
  Check("an empty first fragment", {{1, 0, false, Cat({{0x00, 0x10}, AUHeader(3)}), "invalid fragmented access unit"}});
  Check("two AUs without marker", {{1, 0, false, Cat({{0x00, 0x20}, AUHeader(3), AUHeader(3), AU(1, 1)}),
                                    "a fragmented packet can only contain one AU"}});
  // 5000 + 120 = 5120, exactly `MaxFragmentedAUSize`.
  Check("largest fragmented AU", {{1, 0, false, Cat({{0x00, 0x10}, AUHeader(5120), AU(5000, 1)}), kMore},
                                  {2, 0, true, Cat({{0x00, 0x10}, AUHeader(5120), AU(120, 1)}), "", {AU(5120, 1)}}});
  // The declared size alone decides: the refusal comes on the first fragment, when only 5000 bytes
  // have arrived.
  Check("fragmented AU too big", {{1, 0, false, Cat({{0x00, 0x10}, AUHeader(5121), AU(5000, 1)}),
                                   "access unit size (5121) is too big, maximum is 5120"}});
  Check("timestamp changes", {{1, 90, false, head, kMore},
                              {2, 91, false, middle, "RTP timestamp differs from previous fragment"},
                              // Idle again: a complete packet decodes.
                              {3, 92, true, Cat({{0x00, 0x10}, AUHeader(1), AU(1, 9)}), "", {AU(1, 9)}}});
  Check("size changes",
        {{1, 0, false, head, kMore},
         {2, 0, false, Cat({{0x00, 0x10}, AUHeader(2999), AU(10, 1)}), "AU size differs from previous fragment"}});
  // 1446 + 1555 = 3001, one byte over the declared size.
  Check("more than declared",
        {{1, 0, false, head, kMore},
         {2, 0, true, Cat({{0x00, 0x10}, AUHeader(3000), AU(1555, 1)}), "access unit size exceeds declared size"}});
  // 1446 + 1554 = 3000 completes the AU, but the marker is clear, which contradicts it.
  Check("complete before the marker",
        {{1, 0, false, head, kMore},
         {2, 0, false, Cat({{0x00, 0x10}, AUHeader(3000), AU(1554, 1)}), "invalid fragmented access unit"}});
  Check("second header in a continuation", {{1, 0, false, head, kMore},
                                            {2, 0, true, Cat({{0x00, 0x20}, AUHeader(3000), AUHeader(3000), AU(1, 1)}),
                                             "a fragmented packet can only contain one AU"}});
}

TEST(MPEG4AudioDecoder, LostFragmentsNeverYieldAnAU) {
  const auto head = Cat({{0x00, 0x10}, AUHeader(3000), AU(1446, 1)});
  const auto middle = Cat({{0x00, 0x10}, AUHeader(3000), AU(1446, 2)});
  const auto tail = Cat({{0x00, 0x10}, AUHeader(3000), AU(108, 3)});
  // Sequence number 3 follows 1, so the partial AU is dropped. The last step sends a head again
  // and gets `kMore`, which shows that the decoder is ready for a new AU.
  Check("middle lost", {{1, 0, false, head, kMore},
                        {3, 0, true, tail, "discarding frame since a RTP packet is missing"},
                        {4, 0, false, head, kMore}});
  // No gap is visible here, since 3 follows 2. The loss shows only in the sum: 1446 + 108 = 1554
  // instead of 3000.
  Check("head lost: the middle is taken as a start, and the sizes do not add up",
        {{2, 0, false, middle, kMore}, {3, 0, true, tail, "access unit size does not match declared size"}});
  // With nothing pending, the marker makes the tail look like a complete packet, and its 108 bytes
  // fall short of the 3000 announced.
  Check("head and middle lost: the tail alone is too short", {{3, 0, true, tail, "payload is too short"}});
  // Packet 4 differs from the pending AU in size, timestamp and sequence number at once. The
  // expected message names the size, so this test also fixes that check as the first of the three.
  // Packet 5 then decodes normally.
  Check("tail lost: the next packet is dropped with it",
        {{1, 0, false, head, kMore},
         {2, 0, false, middle, kMore},
         {4, 1024, true, Cat({{0x00, 0x10}, AUHeader(5), AU(5, 1)}), "AU size differs from previous fragment"},
         {5, 2048, true, Cat({{0x00, 0x10}, AUHeader(5), AU(5, 2)}), "", {AU(5, 2)}}});
}

// An ADTS frame without CRC around an AU of `size` bytes.
common::Bytes ADTS(size_t size, uint8_t tag) {
  // The frame length counts the 7 header bytes too and is spread over three bytes as 2, 8 and 3
  // bits. For a 3-byte AU it is 10, giving 0x80, 0x01 and 0x5F.
  const size_t len = size + 7;
  return Cat({{0xFF, 0xF1,                                // sync word, MPEG-4, no CRC
               0x50,                                      // AAC LC, 44.1 kHz
               static_cast<uint8_t>(0x80 | (len >> 11)),  // 2 channels, frame length
               static_cast<uint8_t>(len >> 3),
               static_cast<uint8_t>(((len & 7) << 5) | 0x1F),  // buffer fullness
               0xFC},                                          // one raw data block
              AU(size, tag)});
}

TEST(MPEG4AudioDecoder, ADTS) {
  // The first AU switches the decoder to ADTS, and from then on a raw AU is an error, not passed
  // through. The last step is one 20-byte AU holding two 10-byte frames, as opposed to the two AUs
  // of the step before.
  Check("ADTS from the first AU on",
        {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(10), ADTS(3, 1)}), "", {AU(3, 1)}},
         {2, 0, true, Cat({{0x00, 0x10}, AUHeader(11), ADTS(4, 2)}), "", {AU(4, 2)}},
         {3, 0, true, Cat({{0x00, 0x10}, AUHeader(3), AU(3, 3)}), "unable to decode ADTS: invalid length"},
         {4, 0, true, Cat({{0x00, 0x20}, AUHeader(10), AUHeader(10), ADTS(3, 1), ADTS(3, 1)}),
          "multiple AUs in ADTS mode are not supported"},
         {5, 0, true, Cat({{0x00, 0x10}, AUHeader(20), ADTS(3, 1), ADTS(3, 2)}),
          "multiple ADTS packets are not supported"}});
  // The first AU settles the mode here as well: the later ADTS frame comes out whole, all 10 bytes
  // with its header.
  Check("no ADTS on the first AU: never stripped",
        {{1, 0, true, Cat({{0x00, 0x10}, AUHeader(3), AU(3, 1)}), "", {AU(3, 1)}},
         {2, 0, true, Cat({{0x00, 0x10}, AUHeader(10), ADTS(3, 1)}), "", {ADTS(3, 1)}}});
}

// The tests below count on sequence numbers starting at 500 and on a payload limit of 1450 bytes,
// which is where the 1446-byte fragments come from.
Encoder NewEncoder(int size_length = 13, int index_length = 3, int index_delta_length = 3) {
  return InitEncoder<Encoder>(1, 500, 0, [&](Encoder& e) {
    e.PayloadType = 96;
    e.SizeLength = size_length;
    e.IndexLength = index_length;
    e.IndexDeltaLength = index_delta_length;
  });
}

// Three AUs take 2 + 3 * 2 + 3 * 400 = 1208 bytes. A fourth would make 1610, above the limit of
// 1450, so it opens a second packet, three AUs later: 3 * 1024 = 3072.
TEST(MPEG4AudioEncoder, Aggregation) {
  Encoder e = NewEncoder();
  AccessUnits aus;
  for (uint8_t i = 0; i < 4; ++i) aus.emplace_back(AU(400, i));
  auto pkts = e.Encode(aus);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 2u);
  const auto& p0 = (*pkts)[0];
  EXPECT_EQ(p0.Payload.size(), 2u + 6 + 1200);
  EXPECT_EQ(common::Bytes(p0.Payload.begin(), p0.Payload.begin() + 8),
            Cat({{0x00, 0x30}, AUHeader(400), AUHeader(400), AUHeader(400)}));
  EXPECT_TRUE(p0.Marker);
  EXPECT_EQ(p0.Timestamp, 0u);
  EXPECT_EQ(p0.SequenceNumber, 500);
  EXPECT_EQ(p0.PayloadType, 96);
  EXPECT_EQ((*pkts)[1].Payload.size(), 2u + 2 + 400);
  EXPECT_EQ((*pkts)[1].Timestamp, 3072u);

  // With no AUs the packet is only the AU-headers-length field, holding zero.
  auto none = e.Encode({});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().Payload, common::SharedBytes::Copy(std::vector<uint8_t>{0, 0}));
}

TEST(MPEG4AudioEncoder, Fragmentation) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({common::SharedBytes(AU(3000, 1))});
  ASSERT_TRUE(pkts);
  // Each fragment spends 4 bytes on the length field and one header, leaving 1450 - 4 = 1446 for
  // data; the last carries 3000 - 2892 = 108.
  const size_t pieces[] = {1446, 1446, 108};
  ASSERT_EQ(pkts->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.Payload.size(), 4 + pieces[i]);
    EXPECT_EQ(common::Bytes(p.Payload.begin(), p.Payload.begin() + 4), Cat({{0x00, 0x10}, AUHeader(3000)}));
    EXPECT_EQ(p.Marker, i == 2);
    EXPECT_EQ(p.Timestamp, 0u);
  }
}

TEST(MPEG4AudioEncoder, Refusals) {
  Encoder e;
  EXPECT_EQ(ErrorOf(e.Init()), "invalid AU-size length");
  // A refused `Init` must not have filled any default, so the widths have to be checked before
  // `InitDefaults` runs.
  EXPECT_FALSE(e.SSRC);

  // Six bits hold sizes up to 63, so 64 is the first to be refused.
  Encoder small = NewEncoder(6, 0, 0);
  EXPECT_EQ(ErrorOf(small.Encode({common::SharedBytes(AU(64, 1))})), "access unit size (64) does not fit in 6 bits");
  auto ok = small.Encode({common::SharedBytes(AU(63, 1)), common::SharedBytes()});
  ASSERT_TRUE(ok);
  // Still the first number: the refused call before it used none up.
  EXPECT_EQ(ok->front().SequenceNumber, 500);
  // One 6-bit header padded to a byte. Had the empty AU been given a header too, 12 bits would
  // take two bytes.
  EXPECT_EQ(ok->front().Payload.size(), 2u + 1 + 63);
}

// Whatever the AUs, widths and payload size, the decoder gives back what the
// encoder was given.
TEST(MPEG4AudioEncoder, RoundTrip) {
  struct Widths {
    int s, i, d;
  };
  const Widths widths[] = {{13, 3, 3}, {16, 0, 0}, {6, 2, 0}, {100, 100, 1}, {21, 7, 9}};
  // The fixed seed makes a failing case come back on the next run.
  std::mt19937 rng(7);
  for (const auto& w : widths) {
    for (int iter = 0; iter < 50; ++iter) {
      // The lower bound leaves room for data even with the widest header: for widths 100 and 100
      // it takes 25 bytes, so 60 - 2 - 25 = 33 remain.
      const int max = std::uniform_int_distribution<int>(60, 2000)(rng);
      Encoder e = NewEncoder(w.s, w.i, w.d);
      e.PayloadMaxSize = max;
      Decoder d;
      d.SizeLength = w.s;
      d.IndexLength = w.i;
      d.IndexDeltaLength = w.d;
      ASSERT_TRUE(d.Init());
      // An AU must fit the AU-size field (63 bytes for 6 bits) and, if cut, what the decoder
      // joins. From 13 bits on the field holds at least 8191, so only 5120 matters; the condition
      // also keeps the shift away from a width of 100.
      const size_t largest = w.s < 13 ? (size_t{1} << w.s) - 1 : MaxFragmentedAUSize;
      AccessUnits aus;
      const size_t count = std::uniform_int_distribution<size_t>(1, 8)(rng);
      for (size_t i = 0; i < count; ++i) {
        common::Bytes b(std::uniform_int_distribution<size_t>(1, largest)(rng));
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        b[0] = 0x21;  // never an ADTS sync word
        aus.emplace_back(std::move(b));
      }
      auto pkts = e.Encode(aus);
      ASSERT_TRUE(pkts);
      AccessUnits got;
      for (const auto& p : *pkts) {
        ASSERT_LE(p.Payload.size(), static_cast<size_t>(max));
        auto r = d.Decode(p);
        if (r) {
          got.insert(got.end(), r->begin(), r->end());
        } else {
          // Nothing is lost or reordered in this loop, so a request for more packets is the only
          // error that may occur.
          ASSERT_EQ(ErrorOf(r), kMore) << w.s << "/" << max;
        }
      }
      EXPECT_EQ(got, aus) << w.s << "/" << max;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpmpeg4audio
