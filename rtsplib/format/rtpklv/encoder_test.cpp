/*
 * Checks the KLV packetiser's piece sizes and packet fields, and that its payloads point into the
 * caller's buffer. The round trip then sends items of several sizes through encoder and decoder at
 * several payload limits.
 */
#include "rtsplib/format/rtpklv/encoder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpklv {
namespace {

using namespace rtppayload::testing;

using common::testing::ErrorOf;

// A KLV item: a universal-label key, a BER length of the long form, and
// `size` value bytes.
common::SharedBytes Item(size_t size) {
  common::Bytes b = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,  // key: UAS datalink local set
                     0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
  b.insert(b.end(), {0x83, static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                     static_cast<uint8_t>(size)});  // length, 3 bytes
  for (size_t i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(i));
  return common::SharedBytes(std::move(b));
}

// Numbering starts at 0, so a packet's sequence number equals its index in the first unit encoded.
Encoder NewEncoder(int payload_max_size = 0) {
  return InitEncoder<Encoder>(0, 0, payload_max_size, [](Encoder& e) { e.PayloadType = 97; });
}

TEST(KLVEncoder, Init) {
  Encoder e;
  e.PayloadType = 96;
  ExpectInitFillsDefaults(e);
}

TEST(KLVEncoder, Packets) {
  struct Case {
    size_t unit;
    std::vector<size_t> payloads;
  };
  const Case cases[] = {
      {0, {0}},
      {1000, {1000}},
      {1450, {1450}},
      {1451, {1450, 1}},
      {3000, {1450, 1450, 100}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    // Item adds 16 key bytes and 4 length bytes, so 20 is taken off to reach the wanted total.
    // Size 0 needs its own branch, as the unsigned subtraction would wrap.
    const common::SharedBytes unit = c.unit == 0 ? common::SharedBytes() : Item(c.unit - 20);
    auto pkts = e.Encode(unit);
    ASSERT_TRUE(pkts);
    ASSERT_EQ(pkts->size(), c.payloads.size()) << c.unit;
    size_t offset = 0;
    for (size_t i = 0; i < pkts->size(); ++i) {
      const auto& p = (*pkts)[i];
      EXPECT_EQ(p.Payload.size(), c.payloads[i]) << c.unit;
      EXPECT_EQ(p.Marker, i + 1 == pkts->size()) << c.unit;
      EXPECT_EQ(p.PayloadType, 97);
      EXPECT_EQ(p.SSRC, 0u);
      EXPECT_EQ(p.SequenceNumber, i);
      EXPECT_EQ(p.Timestamp, 0u);
      if (!p.Payload.empty()) {
        EXPECT_EQ(p.Payload.data(), unit.data() + offset) << "not a slice of the unit";
      }
      offset += p.Payload.size();
    }
  }
}

TEST(KLVEncoder, RoundTrip) {
  // From 4 bytes on, the first packet holds the prefix that starts a unit.
  for (int max : {4, 17, 100, 0}) {
    // One encoder and one decoder serve all sizes, so numbering runs on from unit to unit. With
    // limits 4 and 17 the first packet lacks the full length field, and the unit ends at the
    // marker.
    Encoder e = NewEncoder(max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    for (size_t size : {0, 1, 200, 5000}) {
      const auto unit = Item(size);
      auto pkts = e.Encode(unit);
      ASSERT_TRUE(pkts);
      common::Result<common::SharedBytes> r = common::Fail("no packets");
      for (auto& p : *pkts) {
        // All packets of a unit need the same timestamp, or the decoder would drop it as
        // incomplete.
        p.Timestamp = static_cast<uint32_t>(size);
        // Earlier packets answer with an error; only the last result is kept, and it must hold the
        // unit.
        r = d.Decode(p);
      }
      ASSERT_TRUE(r) << max << " " << size << ": " << ErrorOf(r);
      EXPECT_EQ(*r, unit) << max << " " << size;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpklv
