#include "rtsplib/format/rtppayload/rtppayload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace rivelka::format::rtppayload {
namespace {

using common::testing::ErrorOf;

// The smallest encoder: one packet per call.
class TestEncoder : public EncoderBase {
 public:
  common::Status Init() { return InitDefaults(); }
  rtp::Packet Encode(bool marker) { return NewPacket(96, marker, common::SharedBytes::Copy(std::vector<uint8_t>{1})); }
};

TEST(RTPPayloadEncoder, SequenceNumbersWrap) {
  TestEncoder enc;
  enc.InitialSequenceNumber = 65535;
  ASSERT_TRUE(enc.Init());
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 3; ++i) seqs.push_back(enc.Encode(false).SequenceNumber);
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65535, 0, 1}));
}

TEST(RTPPayloadEncoder, Defaults) {
  TestEncoder a;
  TestEncoder b;
  ASSERT_TRUE(a.Init());
  ASSERT_TRUE(b.Init());
  ASSERT_TRUE(a.SSRC && a.InitialSequenceNumber);
  // Independent random values (equal by chance once in 2^32).
  EXPECT_NE(*a.SSRC, *b.SSRC);
  EXPECT_EQ(a.PayloadMaxSize, 1450);

  const auto pkt = a.Encode(true);
  EXPECT_EQ(pkt.Version, 2);
  EXPECT_FALSE(pkt.Padding);
  EXPECT_FALSE(pkt.Extension);
  EXPECT_TRUE(pkt.CSRC.empty());
  EXPECT_TRUE(pkt.Marker);
  EXPECT_EQ(pkt.PayloadType, 96);
  EXPECT_EQ(pkt.SequenceNumber, *a.InitialSequenceNumber);
  EXPECT_EQ(pkt.SSRC, *a.SSRC);
  EXPECT_EQ(pkt.Timestamp, 0u);
}

TEST(RTPPayloadEncoder, ValuesSetByTheCallerStay) {
  TestEncoder enc;
  enc.SSRC = 0;
  enc.InitialSequenceNumber = 0;
  enc.PayloadMaxSize = 1188;
  ASSERT_TRUE(enc.Init());
  EXPECT_EQ(enc.SSRC, 0u);
  EXPECT_EQ(enc.PayloadMaxSize, 1188);
  const auto pkt = enc.Encode(false);
  EXPECT_EQ(pkt.SSRC, 0u);
  EXPECT_EQ(pkt.SequenceNumber, 0);
}

TEST(RTPPayloadPacking, Batches) {
  struct Case {
    const char* name;
    size_t header, prefix, max;
    std::vector<size_t> elements;
    std::vector<size_t> batches;  // their lengths
  };
  const Case cases[] = {
      {"none", 1, 2, 100, {}, {}},
      {"all fit", 1, 2, 100, {10, 20, 30}, {3}},
      {"exactly the limit", 1, 2, 25, {10, 10}, {2}},
      {"one byte more starts a batch", 1, 2, 24, {10, 10}, {1, 1}},
      {"too large alone", 2, 0, 10, {4, 20, 4, 4}, {1, 1, 2}},
      {"empty elements count their prefix", 0, 2, 4, {0, 0, 0}, {2, 1}},
  };
  for (const auto& c : cases) {
    std::vector<common::SharedBytes> elements;
    for (size_t n : c.elements) elements.emplace_back(common::Bytes(n, 0xAB));
    std::vector<size_t> lengths;
    for (auto b : Batches(elements, c.header, c.prefix, c.max)) lengths.push_back(b.size());
    EXPECT_EQ(lengths, c.batches) << c.name;
  }
}

TEST(RTPPayloadPacking, AggregatePayload) {
  const std::vector<common::SharedBytes> batch = {common::SharedBytes(common::Bytes(0x102, 7)),
                                                  common::SharedBytes(), common::SharedBytes(common::Bytes{9})};
  common::Bytes want = {0xF0, 0x01, 0x02};
  want.insert(want.end(), 0x102, 7);
  want.insert(want.end(), {0x00, 0x00, 0x00, 0x01, 9});
  EXPECT_EQ(AggregatePayload({0xF0}, batch, 2), want);
  EXPECT_EQ(AggregatePayload({1, 2}, batch, 0).size(), 2 + 0x102 + 1u);
}

TEST(RTPPayloadPacking, FragmentationUnits) {
  const common::Bytes data = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(FragmentationUnits({0xAA}, 5, data, 5),
            (std::vector<common::Bytes>{{0xAA, 0x85, 1, 2, 3}, {0xAA, 0x05, 4, 5, 6}, {0xAA, 0x45, 7}}));
  EXPECT_EQ(FragmentationUnits({0xAA, 0xBB}, 1, data, 100),
            (std::vector<common::Bytes>{{0xAA, 0xBB, 0xC1, 1, 2, 3, 4, 5, 6, 7}}));
  // No room for data: one byte each.
  EXPECT_EQ(FragmentationUnits({0xAA}, 5, common::Bytes{1, 2}, 0),
            (std::vector<common::Bytes>{{0xAA, 0x85, 1}, {0xAA, 0x45, 2}}));
}

TEST(RTPPayloadRandom, Varies) {
  auto a = RandUint32();
  auto b = RandUint32();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

inline constexpr common::ErrorKind ErrNoPrevious{"no previous"};
constexpr FragmentRules kRules{&ErrNoPrevious, "non-starting", "size (%d) is too big, maximum is %d", 10};

common::ByteView Bytes(const std::vector<uint8_t>& v) { return v; }

TEST(RTPPayloadFragments, Reassembly) {
  const std::vector<uint8_t> head = {0xAA};
  const std::vector<uint8_t> part = {1, 2, 3};
  Fragments f(kRules);

  // A continuation before any start.
  auto r = f.Continue(7, Bytes(part), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNoPrevious));
  EXPECT_FALSE(f.FirstPacketReceived());

  // Start at 65535: the next part must carry 0.
  f.Start(65535, {Bytes(head), Bytes(part)});
  EXPECT_TRUE(f.FirstPacketReceived());
  EXPECT_EQ(f.Size(), 4u);
  r = f.Continue(0, Bytes(part), false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = f.Continue(1, Bytes(part), true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, common::SharedBytes::Copy(std::vector<uint8_t>{0xAA, 1, 2, 3, 1, 2, 3, 1, 2, 3}));
  EXPECT_FALSE(f.InProgress());

  // Nothing in progress after an element was once started.
  EXPECT_EQ(ErrorOf(f.Continue(2, Bytes(part), true)), "non-starting");

  // A gap drops the element and the packet that shows it.
  f.Start(10, {Bytes(part)});
  r = f.Continue(12, Bytes(part), true);
  EXPECT_EQ(ErrorOf(r), "discarding frame since a RTP packet is missing");
  EXPECT_TRUE(r.error().Is(ErrPacketMissing));
  EXPECT_EQ(ErrorOf(f.Continue(13, Bytes(part), true)), "non-starting");

  // Exactly the maximum is accepted; one byte more drops the element.
  f.Start(20, {Bytes(head), Bytes(part)});
  ASSERT_TRUE(f.Continue(21, Bytes(part), false));
  r = f.Continue(22, std::vector<uint8_t>{9, 9, 9, 9}, false);
  EXPECT_EQ(ErrorOf(r), "size (11) is too big, maximum is 10");
  EXPECT_FALSE(f.InProgress());
  f.Start(30, {Bytes(head), Bytes(part)});
  ASSERT_TRUE(f.Continue(31, Bytes(part), false));
  r = f.Continue(32, std::vector<uint8_t>{9, 9, 9}, true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size(), 10u);
}

TEST(RTPPayloadFragments, ElementOwnsItsBytes) {
  std::vector<uint8_t> part = {1, 2, 3};
  Fragments f(kRules);
  f.Start(1, {Bytes(part)});
  part[0] = 9;  // the packet's buffer may be reused once Decode returns
  auto r = f.Continue(2, Bytes(part), true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, common::SharedBytes::Copy(std::vector<uint8_t>{1, 2, 3, 9, 2, 3}));
}

TEST(RTPPayloadUnitBuffer, Limits) {
  static constexpr UnitLimits kLimits{3, "count (%d) exceeds maximum allowed (%d)", 10,
                                      "unit size (%d) is too big, maximum is %d"};
  const auto e4 = common::SharedBytes::Copy(std::vector<uint8_t>{1, 2, 3, 4});
  const auto e1 = common::SharedBytes::Copy(std::vector<uint8_t>{1});
  UnitBuffer b(kLimits);

  const std::vector<common::SharedBytes> two = {e4, e4};
  ASSERT_TRUE(b.Add(two));
  EXPECT_EQ(b.Len(), 2u);
  EXPECT_EQ(b.Size(), 8u);
  EXPECT_EQ(ErrorOf(b.Add(two)), "count (4) exceeds maximum allowed (3)");
  EXPECT_TRUE(b.Empty());

  ASSERT_TRUE(b.Add(two));
  EXPECT_EQ(ErrorOf(b.Add(std::vector<common::SharedBytes>{e4})), "unit size (12) is too big, maximum is 10");
  EXPECT_TRUE(b.Empty());

  // Elements only counted by the parser.
  EXPECT_EQ(ErrorOf(b.Add(std::vector<common::SharedBytes>{e1}, 1000)), "count (1000) exceeds maximum allowed (3)");

  ASSERT_TRUE(b.Add(two));
  auto out = b.Take();
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Size(), 0u);
}

}  // namespace
}  // namespace rivelka::format::rtppayload
