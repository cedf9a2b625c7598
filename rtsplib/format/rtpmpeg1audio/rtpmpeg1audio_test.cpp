#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmpeg1audio {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;
using Frames = std::vector<common::Bytes>;
// The packets carry the marker bit; the decoder reads neither it nor the
// timestamp.
using Step = rtppayload::testing::PayloadStep<Frames, true>;

// MPEG-1 layer II frames of the length their header gives.
enum class Kind {
  Rate44k,  // 128 kbit/s at 44.1 kHz: 417 bytes
  Rate48k,  // 128 kbit/s at 48 kHz: 384 bytes
  Rate32k,  // 384 kbit/s at 32 kHz: 1728 bytes
};

common::Bytes Frame(Kind k, uint8_t tag) {
  uint8_t b2 = 0;
  size_t size = 0;
  switch (k) {
    case Kind::Rate44k:
      b2 = 0x80;  // bit-rate index 8, sampling 0 (44.1 kHz), no padding
      size = 417;
      break;
    case Kind::Rate48k:
      b2 = 0x84;  // bit-rate index 8, sampling 1 (48 kHz)
      size = 384;
      break;
    case Kind::Rate32k:
      b2 = 0xE8;  // bit-rate index 14, sampling 2 (32 kHz)
      size = 1728;
      break;
  }
  common::Bytes f(size, tag);
  f[0] = 0xFF;  // sync
  f[1] = 0xFD;  // sync, ID 1 (MPEG-1), layer II, no CRC
  f[2] = b2;
  f[3] = 0xC4;  // single channel
  return f;
}

// The 4-byte header: MBZ 0 and the fragment offset.
common::Bytes Header(uint16_t offset) {
  return {0, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
}

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(MPEG1AudioDecoder, Packets) {
  const auto a = Frame(Kind::Rate44k, 1);
  const auto b = Frame(Kind::Rate48k, 2);
  const auto big = Frame(Kind::Rate32k, 3);
  Check("two frames", {{1, Cat({Header(0), a, b}), "", {a, b}}});
  Check("header only", {{1, Header(0), "payload is too short"}});
  Check("MBZ", {{1, Cat({{0x01, 0x02, 0, 0}, a}), "invalid MBZ: 258"}});
  Check("bad sync", {{1, Cat({Header(0), {0xFF, 0x0D, 0x80, 0xC4, 0}}), "sync word not found: ff0"}});
  Check("whole frame and the head of another", {{1, Cat({Header(0), a, Slice(b, 0, 100)}), "invalid packet"}});
  Check("fragments", {{1, Cat({Header(0), Slice(big, 0, 1446)}), kMore},
                      {2, Cat({Header(1446), Slice(big, 1446, 1728)}), "", {big}}});
}

TEST(MPEG1AudioDecoder, LostAndStrayFragments) {
  const auto a = Frame(Kind::Rate32k, 1);
  const auto b = Frame(Kind::Rate32k, 2);
  const auto head = [](const common::Bytes& f) { return Cat({Header(0), Slice(f, 0, 1000)}); };
  const auto mid = [](const common::Bytes& f) { return Cat({Header(1000), Slice(f, 1000, 1446)}); };
  const auto tail = [](const common::Bytes& f) { return Cat({Header(1446), Slice(f, 1446, 1728)}); };
  Check("continuation at the start of a stream", {{1, tail(a), kNoPrevious}, {2, head(b), kMore}});
  Check("wrong offset", {{1, head(a), kMore},
                         {2, tail(a), "unexpected offset 1446, expected 1000"},
                         {3, tail(a), "unexpected offset 1446, expected 0"}});
  // The tail of a and the head of b are lost: b's middle piece has the
  // offset that a's frame so far ends at, but must not be joined to it.
  Check("pieces of two frames are not joined", {{1, head(a), kMore},
                                                {4, mid(b), "discarding frame since a RTP packet is missing"},
                                                {5, tail(b), "unexpected offset 1446, expected 0"},
                                                {6, head(a), kMore},
                                                {7, mid(a), kMore},
                                                {8, tail(a), "", {a}}});
  Check("fragment beyond the frame",
        {{1, head(a), kMore}, {2, Cat({Header(1000), Slice(a, 1000, 1728), {0}}), "fragment is too big"}});
  Check("a packet at offset 0 discards the frame under way",
        {{1, head(a), kMore},
         {2, Cat({Header(0), Frame(Kind::Rate48k, 9)}), "", {Frame(Kind::Rate48k, 9)}},
         {3, mid(a), "unexpected offset 1000, expected 0"}});
}

Encoder NewEncoder() { return InitEncoder<Encoder>(3, 40, 0); }

TEST(MPEG1AudioEncoder, LaterBatchesAreStampedIn90kHz) {
  struct Case {
    const char* name;
    Kind kind;
    size_t frames;
    std::vector<size_t> payloads;
    std::vector<uint32_t> timestamps;
  };
  const Case cases[] = {
      // 3 × 1152 samples at 44.1 kHz are 7053.06 ticks of 90 kHz.
      {"44.1 kHz", Kind::Rate44k, 4, {1255, 421}, {0, 7053}},
      {"48 kHz", Kind::Rate48k, 7, {1156, 1156, 388}, {0, 6480, 12960}},
      // 6 × 1152 at 44.1 kHz: 14106.12, without the rounding of each batch.
      {"44.1 kHz, three batches", Kind::Rate44k, 7, {1255, 1255, 421}, {0, 7053, 14106}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    std::vector<common::SharedBytes> frames;
    for (size_t i = 0; i < c.frames; ++i) frames.emplace_back(Frame(c.kind, static_cast<uint8_t>(i)));
    auto pkts = e.Encode(frames);
    ASSERT_TRUE(pkts) << c.name;
    EXPECT_EQ(Sizes(*pkts), c.payloads) << c.name;
    EXPECT_EQ(Timestamps(*pkts), c.timestamps) << c.name;
    for (const auto& p : *pkts) {
      EXPECT_TRUE(p.Marker) << c.name;
      EXPECT_EQ(p.PayloadType, 14) << c.name;
      EXPECT_EQ(p.Payload[0] | p.Payload[1] | p.Payload[2] | p.Payload[3], 0) << c.name;
    }
  }
}

TEST(MPEG1AudioEncoder, Fragmentation) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode({common::SharedBytes(common::Bytes(3000, 1))});
  ASSERT_TRUE(pkts);
  EXPECT_EQ(Sizes(*pkts), (std::vector<size_t>{1450, 1450, 112}));
  const uint16_t offsets[] = {0, 1446, 2892};
  for (size_t i = 0; i < pkts->size(); ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.Payload[2] << 8 | p.Payload[3], offsets[i]);
    EXPECT_TRUE(p.Marker);
    EXPECT_EQ(p.Timestamp, 0u);
    EXPECT_EQ(p.SequenceNumber, 40 + i);
  }

  auto none = e.Encode({});
  ASSERT_TRUE(none);
  EXPECT_EQ(Sizes(*none), (std::vector<size_t>{4}));
}

TEST(MPEG1AudioEncoder, UnreadableFrameBeforeALaterBatch) {
  Encoder e = NewEncoder();
  // Alone the frame is not read; before a second batch it must be.
  EXPECT_TRUE(e.Encode({common::SharedBytes(common::Bytes(10, 0))}));
  auto r = e.Encode({common::SharedBytes(common::Bytes(1000, 0)), common::SharedBytes(common::Bytes(1000, 0))});
  EXPECT_EQ(ErrorOf(r), "sync word not found: 0");
  // No sequence number was used by the failed call.
  auto next = e.Encode({});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->front().SequenceNumber, 41);
}

TEST(MPEG1AudioEncoder, RoundTrip) {
  for (int max : {0, 100, 500, 5000}) {
    Encoder e = NewEncoder();
    e.PayloadMaxSize = max;
    ASSERT_TRUE(e.Init());
    Decoder d;
    ASSERT_TRUE(d.Init());
    const std::vector<common::SharedBytes> frames = {common::SharedBytes(Frame(Kind::Rate44k, 1)),
                                                     common::SharedBytes(Frame(Kind::Rate32k, 2)),
                                                     common::SharedBytes(Frame(Kind::Rate48k, 3))};
    auto pkts = e.Encode(frames);
    ASSERT_TRUE(pkts);
    std::vector<common::SharedBytes> got;
    for (const auto& p : *pkts) {
      auto r = d.Decode(p);
      if (r)
        got.insert(got.end(), r->begin(), r->end());
      else
        ASSERT_EQ(ErrorOf(r), kMore) << max;
    }
    EXPECT_EQ(got, frames) << max;
  }
}

}  // namespace
}  // namespace rivelka::format::rtpmpeg1audio
