/*
 * Checks the packetiser against synthetic frames whose headers are real VP9 bits and whose
 * remaining bytes are filler. Frame writes the bits, and KeyFrame, InterFrame and
 * ShowExistingFrame use it for the three kinds of header the encoder tells apart. NewEncoder fixes
 * the values that are otherwise random, so descriptors and sequence numbers can be compared
 * exactly. The last test sends the packets through the Decoder and expects the original frames
 * back.
 */
#include "rtsplib/format/rtpvp9/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "common/test_util.hpp"
#include "medialib/bits/bits.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

using namespace rtppayload::testing;

using common::testing::ErrorOf;

// A frame of `size` bytes that begins with the given header bits, most
// significant first; the rest counts up.
common::Bytes Frame(const std::vector<std::pair<uint64_t, int>>& header, size_t size) {
  int64_t bits = 0;
  for (const auto& f : header) bits += f.second;
  // Rounds up to whole bytes: the key frame header has 68 bits and so takes 9 bytes, the other two
  // have 8 bits and take 1. The size asked for must be at least this, since the header is written
  // into the same buffer.
  const auto header_size = static_cast<size_t>((bits + 7) / 8);
  common::Bytes b(size);
  for (size_t i = header_size; i < size; ++i) b[i] = static_cast<uint8_t>(i);
  int64_t pos = 0;
  // pos carries the bit position from one field to the next, so the order of the list is the order
  // in the stream.
  for (const auto& [v, width] : header) pelkora::bits::WriteBitsUnsafe(b, pos, v, width);
  return b;
}

// A shown profile 0 key frame of 320x240.
common::Bytes KeyFrame(size_t size) {
  // The first eight bits, up to error_resilient_mode, form the byte 0x82. The sizes are stored
  // minus one, hence 319 and 239 for 320x240.
  return Frame({{2, 2},                            // frame_marker
                {0, 1},                            // profile_low_bit
                {0, 1},                            // profile_high_bit
                {0, 1},                            // show_existing_frame
                {0, 1},                            // frame_type: key frame
                {1, 1},                            // show_frame
                {0, 1},                            // error_resilient_mode
                {0x49, 8}, {0x83, 8}, {0x42, 8},   // frame_sync_code
                {2, 3},                            // color_space
                {0, 1},                            // color_range
                {319, 16},                         // frame_width_minus_1
                {239, 16}},                        // frame_height_minus_1
               size);
}

common::Bytes InterFrame(size_t size) {
  return Frame({{2, 2}, {0, 2},  // frame_marker, profile 0
                {0, 1},          // show_existing_frame
                {1, 1},          // frame_type: non-key frame
                {1, 1},          // show_frame
                {0, 1}},         // error_resilient_mode
               size);
}

common::Bytes ShowExistingFrame() {
  return Frame({{2, 2}, {0, 2},  // frame_marker, profile 0
                {1, 1},          // show_existing_frame
                {5, 3}},         // frame_to_show_map_idx
               1);
}

// The first packet gets sequence number 100. With payload_max_size left at 0 the encoder uses its
// default of 1450 bytes, on which KeyFrameInTwoPackets relies.
Encoder NewEncoder(uint16_t initial_picture_id, int payload_max_size = 0) {
  return InitEncoder<Encoder>(0x11223344, 100, payload_max_size, [&](Encoder& e) {
    e.PayloadType = 96;
    e.InitialPictureID = initial_picture_id;
  });
}

// Returns the raw descriptor bytes, cut at the size that Unmarshal reports. If the descriptor does
// not read, the failure is recorded and the empty result makes the caller's comparison fail as
// well.
common::Bytes Descriptor(const rtp::Packet& p) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(p.Payload);
  EXPECT_TRUE(n) << ErrorOf(n);
  return n ? common::Bytes(p.Payload.begin(), p.Payload.begin() + static_cast<ptrdiff_t>(*n)) : common::Bytes();
}

TEST(VP9Encoder, Init) {
  Encoder a;
  Encoder b;
  ASSERT_TRUE(a.Init());
  ASSERT_TRUE(b.Init());
  EXPECT_TRUE(a.SSRC && a.InitialSequenceNumber && a.InitialPictureID);
  EXPECT_EQ(a.PayloadMaxSize, 1450);
  // Independent random values (equal by chance once in 2^16).
  EXPECT_NE(a.InitialPictureID, b.InitialPictureID);
}

TEST(VP9Encoder, KeyFrameInTwoPackets) {
  Encoder e = NewEncoder(0x1234);
  const common::Bytes frame = KeyFrame(2000);
  auto pkts = e.Encode(frame);
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 2u);
  EXPECT_EQ(Descriptor((*pkts)[0]), (common::Bytes{
                                        0x8B,              // I, B, V, Z
                                        0x80 | 0x12, 0x34,  // M, picture ID
                                        0x18,              // N_S 0, Y, G
                                        0x01, 0x40,        // width 320
                                        0x00, 0xF0,        // height 240
                                        0x01,              // N_G 1
                                        0x14,              // TID 0, U, R 1
                                        0x01,              // P_DIFF 1
                                    }));
  EXPECT_EQ(Descriptor((*pkts)[1]), (common::Bytes{0x85, 0x92, 0x34}));  // I, E, Z
  EXPECT_EQ((*pkts)[0].Payload.size(), 1450u);
  // The first packet took 1450 - 11 = 1439 bytes of the frame, so 561 remain and the payload is 3
  // + 561 = 564 bytes.
  EXPECT_EQ((*pkts)[1].Payload.size(), 3 + 2000 - 1439u);
  EXPECT_FALSE((*pkts)[0].Marker);
  EXPECT_TRUE((*pkts)[1].Marker);
  EXPECT_EQ((*pkts)[0].SequenceNumber, 100);
  EXPECT_EQ((*pkts)[1].SequenceNumber, 101);
  EXPECT_EQ((*pkts)[1].Timestamp, 0u);

  // Without the descriptors, 11 bytes and then 3, the two payloads must join to the exact frame.
  common::Bytes joined((*pkts)[0].Payload.begin() + 11, (*pkts)[0].Payload.end());
  joined.insert(joined.end(), (*pkts)[1].Payload.begin() + 3, (*pkts)[1].Payload.end());
  EXPECT_EQ(joined, frame);
}

TEST(VP9Encoder, PictureIDsAndFrameKinds) {
  Encoder e = NewEncoder(0xFFFF);  // only the low 15 bits count
  struct Case {
    const char* name;
    common::Bytes frame;
    common::Bytes descriptor;
  };
  // The order matters, as one encoder takes all three frames: the picture ID goes from 32767 to 0
  // and then 1. The shown-again frame has P set and no V, because it is not treated as a key
  // frame.
  const Case cases[] = {
      {"inter frame", InterFrame(100), {0xCD, 0xFF, 0xFF}},             // I, P, B, E, Z; picture ID 32767
      {"key frame", KeyFrame(100), {0x8F, 0x80, 0x00, 0x18, 0x01, 0x40, 0x00, 0xF0, 0x01, 0x14, 0x01}},
      {"show existing frame", ShowExistingFrame(), {0xCD, 0x80, 0x01}},  // no scalability structure
  };
  for (const auto& c : cases) {
    auto pkts = e.Encode(c.frame);
    ASSERT_TRUE(pkts) << c.name;
    ASSERT_EQ(pkts->size(), 1u) << c.name;
    EXPECT_EQ(Descriptor((*pkts)[0]), c.descriptor) << c.name;
    EXPECT_TRUE((*pkts)[0].Marker) << c.name;
  }
}

TEST(VP9Encoder, UnreadableHeader) {
  Encoder e = NewEncoder(7);
  // The empty frame has no bits to read, 0x00 starts with 00 where the marker needs binary 10, and
  // the last one has 0x41 where the third sync byte must be 0x42.
  const std::pair<common::Bytes, const char*> cases[] = {
      {{}, "not enough bits"},
      {{0x00, 1, 2, 3}, "invalid frame marker"},
      {{0x82, 0x49, 0x83, 0x41, 0, 0, 0, 0, 0}, "wrong frame_sync_byte_2"},
  };
  for (const auto& [frame, error] : cases) {
    auto pkts = e.Encode(frame);
    EXPECT_EQ(ErrorOf(pkts), error);
  }
  // Neither picture IDs nor sequence numbers were used.
  auto pkts = e.Encode(InterFrame(10));
  ASSERT_TRUE(pkts);
  EXPECT_EQ((*pkts)[0].SequenceNumber, 100);
  EXPECT_EQ(Descriptor((*pkts)[0]), (common::Bytes{0xCD, 0x80, 0x07}));
}

TEST(VP9Encoder, PayloadMaxSizeWithoutRoom) {
  // Three bytes do not even hold a descriptor and one byte of data, so the encoder exceeds the
  // limit and puts one byte of the frame in each packet: 12 bytes, 12 packets.
  Encoder e = NewEncoder(1, 3);
  auto pkts = e.Encode(KeyFrame(12));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 12u);
  EXPECT_EQ((*pkts)[0].Payload.size(), 12u);  // 11-byte descriptor and one byte
  for (size_t i = 1; i < pkts->size(); ++i) EXPECT_EQ((*pkts)[i].Payload.size(), 4u) << i;
}

TEST(VP9Encoder, RoundTrip) {
  // The fixed seed repeats the same generator sequence in each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(9);
  for (int round = 0; round < 200; ++round) {
    // 12 is the smallest limit that the 11-byte key frame descriptor and one byte of data still
    // fit, so no packet has to exceed max.
    const int max = std::uniform_int_distribution<int>(12, 1500)(rng);
    Encoder e = NewEncoder(static_cast<uint16_t>(rng()), max);
    Decoder d;
    ASSERT_TRUE(d.Init());
    for (int f = 0; f < 3; ++f) {
      const size_t size = std::uniform_int_distribution<size_t>(12, 6000)(rng);
      common::Bytes frame = f == 0 ? KeyFrame(size) : InterFrame(size);
      // Random data starts at byte 12, past the 9 bytes of the longest header, so the frame stays
      // readable for the encoder.
      for (size_t i = 12; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(rng());
      auto pkts = e.Encode(frame);
      ASSERT_TRUE(pkts);
      ASSERT_NO_FATAL_FAILURE(ExpectUnitAtLastPacket(d, *pkts, static_cast<size_t>(max), ErrMorePacketsNeeded,
                                                     common::SharedBytes(frame)))
          << "round " << round << " max " << max;
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpvp9
