#include "rtsplib/format/rtpmpeg1video/encoder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmpeg1video {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A piece: start code 00 00 01 `code`, then `size` - 4 bytes that hold no
// zero (so no start code).
common::Bytes Piece(uint8_t code, size_t size) {
  common::Bytes b = {0, 0, 1, code};
  for (size_t i = 4; i < size; ++i) b.push_back(static_cast<uint8_t>(1 + i % 250));
  return b;
}

// A picture header of `size` bytes with a temporal reference and a type.
common::Bytes Picture(uint16_t tr, uint8_t type, size_t size = 8) {
  common::Bytes b = Piece(0x00, size);
  b[4] = static_cast<uint8_t>(tr >> 2);                       // temporal_reference, high 8 bits
  b[5] = static_cast<uint8_t>((tr & 3) << 6 | type << 3 | 7);  // low 2 bits, picture_coding_type, vbv_delay
  return b;
}

Encoder NewEncoder(int payload_max_size = 0) { return InitEncoder<Encoder>(0x11223344, 65535, payload_max_size); }

// What a packet says: payload size, the header's third byte (S, B, E, P),
// the marker bit.
struct Shape {
  size_t size;
  uint8_t flags;
  bool marker;
  friend bool operator==(const Shape&, const Shape&) = default;
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "{" << s.size << ", 0x" << std::hex << int(s.flags) << std::dec << ", " << s.marker << "}";
}

std::vector<Shape> Shapes(const std::vector<rtp::Packet>& pkts) {
  std::vector<Shape> s;
  for (const auto& p : pkts) s.push_back({p.Payload.size(), p.Payload[2], p.Marker});
  return s;
}

TEST(MPEG1VideoEncoder, Init) {
  Encoder e;
  ExpectInitFillsDefaults(e);
}

TEST(MPEG1VideoEncoder, WholeFrameInOnePacket) {
  Encoder e = NewEncoder();
  const auto frame = Cat({Piece(0xB3, 12), Piece(0xB8, 8), Picture(0x2A5, 2), Piece(0x01, 100), Piece(0x02, 50)});
  auto pkts = e.Encode(frame);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  const auto& p = (*pkts)[0];
  EXPECT_EQ(p.PayloadType, 32);
  EXPECT_EQ(p.SSRC, 0x11223344u);
  EXPECT_EQ(p.SequenceNumber, 65535);
  EXPECT_EQ(p.Timestamp, 0u);
  EXPECT_TRUE(p.Marker);
  ASSERT_EQ(p.Payload.size(), 4 + frame.size());
  EXPECT_EQ(p.Payload[0], 0x02);               // MBZ 0, T 0, TR high 2 bits
  EXPECT_EQ(p.Payload[1], 0xA5);               // TR low 8 bits
  EXPECT_EQ(p.Payload[2], 0x20 | 0x18 | 2);    // S, B, E, P
  EXPECT_EQ(p.Payload[3], 0x00);               // FBV, BFC, FFV, FFC
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), p.Payload.begin() + 4));
}

TEST(MPEG1VideoEncoder, SlicesSpreadOverPackets) {
  Encoder e = NewEncoder();
  const auto frame = Cat({Piece(0xB3, 12), Piece(0xB8, 8), Picture(3, 1), Piece(0x01, 800), Piece(0x02, 800),
                           Piece(0x03, 800)});
  auto pkts = e.Encode(frame);
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Shapes(*pkts), (std::vector<Shape>{
                               {4 + 12 + 8 + 8 + 800, 0x20 | 0x18 | 1, false},
                               {4 + 800, 0x18 | 1, false},
                               {4 + 800, 0x18 | 1, true},
                           }));
  EXPECT_EQ((*pkts)[0].SequenceNumber, 65535);
  EXPECT_EQ((*pkts)[1].SequenceNumber, 0);
  EXPECT_EQ((*pkts)[2].SequenceNumber, 1);
  EXPECT_EQ((*pkts)[2].Payload[1], 3);  // the picture's TR on every packet
}

TEST(MPEG1VideoEncoder, LargeSliceFragmented) {
  Encoder e = NewEncoder();
  const auto slice = Piece(0x01, 3000);
  auto pkts = e.Encode(slice);
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Shapes(*pkts), (std::vector<Shape>{{1450, 0x10, false}, {1450, 0x00, false}, {4 + 108, 0x08, true}}));

  // A GOP header in the batch before it: S only on that packet; the slice's
  // fragments take S (when set) on their first packet only.
  pkts = e.Encode(Cat({Piece(0xB8, 8), Picture(0, 1), Piece(0x01, 3000)}));
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Shapes(*pkts), (std::vector<Shape>{{4 + 16, 0x20 | 0x18 | 1, false},
                                               {1450, 0x10 | 1, false},
                                               {1450, 0x00 | 1, false},
                                               {4 + 108, 0x08 | 1, true}}));

  pkts = e.Encode(Cat({Piece(0xB8, 8), Piece(0x01, 3000)}));
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Shapes(*pkts)[1], (Shape{1450, 0x10, false}));
}

TEST(MPEG1VideoEncoder, BatchingBoundaries) {
  struct Case {
    const char* name;
    std::vector<size_t> slices;
    std::vector<size_t> payloads;
  };
  const Case cases[] = {
      {"one piece below the limit", {1445}, {1449}},
      {"one piece at the limit is fragmented", {1446}, {1450}},
      {"one byte more", {1447}, {1450, 5}},
      {"two pieces of exactly the limit", {723, 723}, {1450}},
      {"one byte more splits the batch", {723, 724}, {727, 728}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    std::vector<common::Bytes> pieces;
    for (size_t n : c.slices) pieces.push_back(Piece(0x01, n));
    auto pkts = e.Encode(Cat(pieces));
    ASSERT_TRUE(pkts) << c.name;
    EXPECT_EQ(Sizes(*pkts), c.payloads) << c.name;
  }
}

TEST(MPEG1VideoEncoder, Errors) {
  struct Case {
    const char* name;
    common::Bytes frame;
    const char* error;
  };
  const Case cases[] = {
      {"empty", {}, "frame is too short"},
      {"3 bytes", {0, 0, 1}, "frame is too short"},
      {"ends in a start code", Cat({Piece(0x01, 10), {0, 0, 1}}), "frame is too short"},
      {"picture header of 5 bytes", Cat({Piece(0xB3, 12), Picture(0, 1, 5), Piece(0x01, 10)}), "invalid slice"},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    EXPECT_EQ(ErrorOf(e.Encode(c.frame)), c.error) << c.name;
    // No sequence number was used.
    auto pkts = e.Encode(Piece(0x01, 10));
    ASSERT_TRUE(pkts);
    EXPECT_EQ((*pkts)[0].SequenceNumber, 65535) << c.name;
  }
}

TEST(MPEG1VideoEncoder, RoundTrip) {
  for (int max : {0, 5, 6, 100, 1450}) {
    Encoder e = NewEncoder(max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    for (size_t n = 1; n <= 6; ++n) {
      std::vector<common::Bytes> pieces = {Piece(0xB3, 12), Piece(0xB8, 8), Picture(static_cast<uint16_t>(n), 1)};
      for (size_t i = 0; i < n; ++i) pieces.push_back(Piece(static_cast<uint8_t>(1 + i), 50 + 400 * i * n));
      const auto frame = Cat(pieces);
      auto pkts = e.Encode(frame);
      ASSERT_TRUE(pkts) << max;
      for (size_t i = 0; i < pkts->size(); ++i) {
        auto r = d.Decode((*pkts)[i]);
        if (i + 1 < pkts->size()) {
          EXPECT_EQ(ErrorOf(r), "need more packets") << max << " " << n << " " << i;
        } else {
          ASSERT_TRUE(r) << max << " " << n << ": " << ErrorOf(r);
          EXPECT_EQ(common::Bytes(r->begin(), r->end()), frame) << max << " " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpmpeg1video
