/*
 * Checks the AC-3 depacketiser and packetiser, first apart and then joined. The decoder tests are
 * tables of steps, each a sequence number, a payload built by hand, the expected error text and
 * the frames expected out; order matters, since a step depends on the fragments left by the steps
 * before it. The encoder tests look at packet sizes, header bytes, markers and timestamps. The
 * last test sends the encoder's packets through a decoder and compares the frames.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"
#include "rtsplib/format/rtpac3/encoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpac3 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;
using Frames = std::vector<common::Bytes>;
// The decoder reads neither the marker bit nor the timestamp.
using Step = rtppayload::testing::PayloadStep<Frames, false>;

constexpr const char* kNoFragments = "received a subsequent fragment without previous fragments";

// A syncframe of the length its sync information gives: 128 bytes for
// frmsizecod 0 at 48 kHz, 640 for 18, 2688 for 30 at 32 kHz.
common::Bytes Frame(uint8_t fscod, uint8_t frmsizecod, uint8_t tag) {
  // Frame lengths in 16-bit words, indexed by frmsizecod: 320 words give 640 bytes. Only the pairs
  // (0, 0), (0, 18) and (2, 30) yield a non-empty buffer, and the header writes below need five
  // bytes, so a new size must be added here first.
  static constexpr uint16_t kWords[] = {64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 320};
  size_t size = 0;
  if (fscod == 0 && frmsizecod < std::size(kWords)) size = 2 * kWords[frmsizecod];
  if (fscod == 2 && frmsizecod == 30) size = 2688;
  // The tag fills the body, so that frames of equal length still compare as different.
  common::Bytes f(size, tag);
  f[0] = 0x0B;  // sync word
  f[1] = 0x77;
  f[2] = 0;     // crc1
  f[3] = 0;
  // fscod takes the top two bits and frmsizecod the low six: 2 and 30 give 0x9E.
  f[4] = static_cast<uint8_t>(fscod << 6 | frmsizecod);
  return f;
}

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(AC3Decoder, Packets) {
  const auto a = Frame(0, 0, 1);
  const auto b = Frame(0, 0, 2);
  const auto big = Frame(2, 30, 3);  // 2688 bytes
  Check("two complete frames", {{1, Cat({{0x00, 0x02}, a, b}), "", {a, b}}});
  Check("no frames", {{1, {0x00, 0x00}, "", {}}});
  Check("too short", {{1, {0x00}, "payload is too short"}});
  // MBZ is the upper six bits of the first byte, so 0x04 reads as 1, the value in the error text.
  Check("MBZ", {{1, {0x04, 0x01, 0x0B, 0x77, 0, 0, 0}, "invalid MBZ: 1"}});
  // The intact first frame is not delivered either: one bad frame fails the whole packet.
  Check("last frame cut short", {{1, Cat({{0x00, 0x02}, a, Slice(b, 0, 100)}), "payload is too short"}});
  Check("bad sync word", {{1, {0x00, 0x01, 0x0B, 0x78, 0, 0, 0}, "invalid sync word"}});
  // FT is 2 because 1446 is below 5/8 of 2688, which is 1680. The frame comes out once 1446 + 1242
  // bytes reach the length in its sync information.
  Check("fragments",
        {{1, Cat({{0x02, 0x02}, Slice(big, 0, 1446)}), kMore},
         {2, Cat({{0x03, 0x02}, Slice(big, 1446, 2688)}), "", {big}}});
  // Three bytes of the frame are here, but the size codes sit in its fifth byte.
  Check("first fragment of less than a sync information", {{1, {0x01, 0x02, 0x0B, 0x77, 0}, "not enough bits"}});
}

TEST(AC3Decoder, LostAndStrayFragments) {
  const auto a = Frame(0, 0, 1);
  const auto big = Frame(2, 30, 3);
  const auto head = Cat({{0x02, 0x03}, Slice(big, 0, 1000)});
  const auto middle = Cat({{0x03, 0x03}, Slice(big, 1000, 2000)});
  const auto tail = Cat({{0x03, 0x03}, Slice(big, 2000, 2688)});
  // The error depends on history: a stray fragment gets kNoPrevious before any starting packet,
  // and kNoFragments once a complete packet has been taken.
  Check("fragment before any start", {{1, middle, kNoPrevious}, {2, Cat({{0x00, 0x01}, a}), "", {a}}});
  Check("fragment after a complete packet", {{1, Cat({{0x00, 0x01}, a}), "", {a}}, {2, tail, kNoFragments}});
  // The gap from 1 to 3 drops the collected head, so packet 4 finds nothing to continue. Packets 5
  // to 7 show that a new start recovers.
  Check("lost middle fragment",
        {{1, head, kMore},
         {3, tail, "discarding frame since a RTP packet is missing"},
         {4, tail, kNoFragments},
         {5, head, kMore},
         {6, middle, kMore},
         {7, tail, "", {big}}});
  Check("a complete packet discards the frame under way",
        {{1, head, kMore}, {2, Cat({{0x00, 0x01}, a}), "", {a}}, {3, middle, kNoFragments}});
  // A first fragment does not finish a frame even when it holds all 128 bytes; the next byte is
  // then one too many.
  Check("first fragment holding the whole frame",
        {{1, Cat({{0x01, 0x01}, a}), kMore}, {2, {0x03, 0x01, 0xFF}, "fragment is too big"}});
  // 1000 + 1688 bytes complete the frame, and the extra 0 makes 2689.
  Check("fragment beyond the frame",
        {{1, head, kMore}, {2, Cat({{0x03, 0x03}, Slice(big, 1000, 2688), {0}}), "fragment is too big"}});
}

// Sequence numbers start at 20, and a maximum size of 0 selects the default, seen below as 1450
// bytes.
Encoder NewEncoder() {
  return InitEncoder<Encoder>(9, 20, 0, [](Encoder& e) { e.PayloadType = 97; });
}

TEST(AC3Encoder, Aggregation) {
  Encoder e = NewEncoder();
  std::vector<common::SharedBytes> frames;
  for (uint8_t i = 0; i < 3; ++i) frames.emplace_back(Frame(0, 18, i));  // 640 bytes
  auto pkts = e.Encode(frames);
  ASSERT_TRUE(pkts);
  // Two frames take 2 + 640 + 640 = 1282 bytes; a third would make 1922, above 1450, so it goes
  // alone in 642.
  EXPECT_EQ(Sizes(*pkts), (std::vector<size_t>{1282, 642}));
  const auto& p0 = (*pkts)[0];
  EXPECT_EQ(p0.Payload[0], 0x00);  // MBZ, FT 0
  EXPECT_EQ(p0.Payload[1], 2);     // NF
  EXPECT_EQ(p0.Timestamp, 0u);
  EXPECT_TRUE(p0.Marker);
  EXPECT_EQ(p0.PayloadType, 97);
  EXPECT_EQ((*pkts)[1].Payload[1], 1);
  // Two frames precede this packet's first: 2 * 1536.
  EXPECT_EQ((*pkts)[1].Timestamp, 3072u);
  EXPECT_EQ((*pkts)[1].SequenceNumber, 21);

  auto none = e.Encode({});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().Payload, common::SharedBytes::Copy(std::vector<uint8_t>{0, 0}));
}

TEST(AC3Encoder, Fragmentation) {
  struct Case {
    size_t frame;
    std::vector<size_t> payloads;  // fragment bytes, header excluded
    uint8_t first_type;
  };
  // The 1448-byte frame would make a packet of exactly 1450 bytes and is still cut, so a batch
  // must stay below the limit.
  const Case cases[] = {
      {3000, {1446, 1446, 108}, 2},  // 1446 < 1875
      {2000, {1446, 554}, 1},        // 1446 >= 1250
      {1448, {1446, 2}, 1},          // 2 + 1448 reaches the limit
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    auto pkts = e.Encode({common::SharedBytes(common::Bytes(c.frame, 5))});
    ASSERT_TRUE(pkts);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < pkts->size(); ++i) {
      const auto& p = (*pkts)[i];
      sizes.push_back(p.Payload.size() - 2);
      EXPECT_EQ(p.Payload[0], i == 0 ? c.first_type : 3) << c.frame << ", " << i;
      // NF holds the total number of fragments in each packet, not the index of the fragment.
      EXPECT_EQ(p.Payload[1], c.payloads.size()) << c.frame << ", " << i;
      EXPECT_EQ(p.Marker, i + 1 == pkts->size()) << c.frame << ", " << i;
      EXPECT_EQ(p.Timestamp, 0u);
    }
    EXPECT_EQ(sizes, c.payloads) << c.frame;
  }
}

TEST(AC3Encoder, RoundTrip) {
  // At 100 even the 128-byte frame is cut; at 700 just the 2688-byte one is; at 3000 the first two
  // share a packet of 2818 bytes and none is cut.
  for (int max : {0, 100, 700, 3000}) {
    Encoder e = NewEncoder();
    e.PayloadMaxSize = max;
    ASSERT_TRUE(e.Init());
    Decoder d;
    ASSERT_TRUE(d.Init());
    const std::vector<common::SharedBytes> frames = {common::SharedBytes(Frame(0, 0, 1)),
                                                     common::SharedBytes(Frame(2, 30, 2)),
                                                     common::SharedBytes(Frame(0, 18, 3))};
    auto pkts = e.Encode(frames);
    ASSERT_TRUE(pkts);
    std::vector<common::SharedBytes> got;
    for (const auto& p : *pkts) {
      auto r = d.Decode(p);
      // A fragment that does not finish its frame answers kMore; any other error fails the test.
      if (r) got.insert(got.end(), r->begin(), r->end());
      else ASSERT_EQ(ErrorOf(r), kMore) << max;
    }
    EXPECT_EQ(got, frames) << max;
  }
}

}  // namespace
}  // namespace rivelka::format::rtpac3
