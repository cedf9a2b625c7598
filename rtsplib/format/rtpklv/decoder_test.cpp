/*
 * Drives the KLV depacketiser through scripted packet sequences and checks the outcome of every
 * packet, along with the length-field parser on its own. A step gives sequence number, timestamp,
 * marker, payload and expected error, then the expected unit when one is due. Most sequences go on
 * after a loss or a finished unit, to show that the decoder picks up again. The size-limit test
 * also runs a decoder by hand, as its packet count follows from the limit.
 */
#include "rtsplib/format/rtpklv/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpklv {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A key followed by `length_field`, then `value` bytes of 0x55.
common::Bytes Unit(common::Bytes length_field, size_t value) {
  // The length field is taken as given and not matched to `value`, so tests can announce sizes
  // that the unit does not have.
  common::Bytes b = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x01,  // universal label prefix, then the key
                     0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  b.insert(b.end(), length_field.begin(), length_field.end());
  b.insert(b.end(), value, 0x55);
  return b;
}

// Bytes from `from` up to but not including `to`, which is clamped to the end; `from` must lie
// within the buffer.
common::Bytes Part(const common::Bytes& b, size_t from, size_t to) {
  return {b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(std::min(to, b.size()))};
}

using Step = rtppayload::testing::TimedStep<common::Bytes>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(KLVDecoder, ParseKLVLength) {
  struct Case {
    common::Bytes field;
    uint64_t length;
    size_t size;
    const char* error;
  };
  // Covers the largest short form (127), long forms of 1, 2 and 8 bytes, the refused counts 0 and
  // 9, and fields cut short: 0x83 needs three more bytes and has two.
  const Case cases[] = {
      {{0x7F}, 127, 1, ""},
      {{0x81, 0xFF}, 255, 2, ""},
      {{0x82, 0x01, 0x00}, 256, 3, ""},
      {{0x88, 1, 2, 3, 4, 5, 6, 7, 8}, 0x0102030405060708, 9, ""},
      {{0x80}, 0, 0, "invalid length field: 0 bytes"},
      {{0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, "invalid length field: 9 bytes"},
      {{0x83, 1, 2}, 0, 0, "insufficient data for length field"},
      {{}, 0, 0, "insufficient data for length field"},
  };
  for (const auto& c : cases) {
    auto r = ParseKLVLength(c.field);
    EXPECT_EQ(ErrorOf(r), c.error);
    if (r) {
      EXPECT_EQ(r->Length, c.length);
      EXPECT_EQ(r->FieldSize, c.size);
    }
  }
}

TEST(KLVDecoder, Units) {
  const auto u1000 = Unit({0x82, 0x03, 0xD4}, 981);  // 16 + 3 + 981 = 1000
  Check("one packet", {{1, 0, true, u1000, "", u1000}});
  Check("three packets", {{1, 9, false, Part(u1000, 0, 400), kMore},
                          {2, 9, false, Part(u1000, 400, 800), kMore},
                          {3, 9, true, Part(u1000, 800, 1000), "", u1000}});

  const auto u275 = Unit({0x82, 0x01, 0x00}, 256);
  auto trailing = u275;
  trailing.insert(trailing.end(), {1, 2, 3});
  // Sequence number 5 may follow 1 because a delivered unit ends the sequence check.
  Check("complete without the marker, trailing bytes dropped",
        {{1, 0, false, trailing, "", u275}, {5, 0, true, u1000, "", u1000}});
  Check("announced size reached in the second packet",
        {{1, 0, false, Part(u275, 0, 200), kMore}, {2, 0, false, Part(u275, 200, 275), "", u275}});

  // The unit is 16 + 3 + 5 = 24 bytes. Its size stays unknown, so even the packet with byte 24
  // does not finish it, and the marker packet adds a 25th.
  for (uint8_t bad : {0x80, 0x89}) {
    const auto u = Unit({bad, 0, 0}, 5);
    Check("unreadable length: ends at the marker",
          {{1, 0, false, Part(u, 0, 18), kMore}, {2, 0, false, Part(u, 18, 24), kMore}, {3, 0, true, {7}, "", [&] {
              auto all = u;
              all.push_back(7);
              return all;
            }()}});
  }
  // A first payload of exactly 16 bytes has no length field. The length in the next packet is not
  // parsed, so the marker ends the unit.
  const auto short_key = Unit({}, 0);
  Check("key alone", {{1, 0, false, Part(short_key, 0, 16), kMore}, {2, 0, true, {0x01, 0x55}, "", Unit({0x01}, 1)}});
}

TEST(KLVDecoder, Losses) {
  const auto u = Unit({0x82, 0x01, 0x00}, 256);
  Check("gap", {{10, 0, false, Part(u, 0, 100), kMore},
                {11, 0, false, Part(u, 100, 200), kMore},
                {13, 0, false, Part(u, 0, 100), "packet loss detected: expected seq 12, got 13"},
                {14, 0, false, Part(u, 0, 100), kMore},  // no check after the reset
                {15, 0, false, Part(u, 100, 275), "", u},
                {20, 0, true, u, "", u}});
  // The second packet completes the 275 announced bytes without a marker.
  Check("sequence numbers wrap", {{65535, 0, false, Part(u, 0, 100), kMore}, {0, 0, false, Part(u, 100, 275), "", u}});
  Check("timestamp change", {{1, 0, false, Part(u, 0, 100), kMore},
                             {2, 3000, false, Part(u, 100, 275), "incomplete KLV unit: timestamp changed from 0 to 3000"},
                             {3, 3000, true, u, "", u}});
  // Three prefix bytes are too few to start a unit. Refused packets still advance the sequence,
  // hence the loss reported at 4, after which 5 is accepted unchecked.
  Check("joined in the middle", {{1, 0, false, Part(u, 100, 200), kNoPrevious},
                                 {2, 0, false, {0x06, 0x0E, 0x2B}, kNoPrevious},
                                 {4, 0, false, Part(u, 200, 275), "packet loss detected: expected seq 3, got 4"},
                                 {5, 0, true, u, "", u}});
}

TEST(KLVDecoder, SizeLimit) {
  // 0x100000 is 1048576, and the key and 4-byte length field add 20.
  Check("announced length above the limit",
        {{1, 0, false, Unit({0x83, 0x10, 0x00, 0x00}, 10), "KLV unit size (1048596) is too big, maximum is 1048576"},
         {2, 0, true, Unit({0x01}, 1), "", Unit({0x01}, 1)}});
  // 0x0FFFEC is 1048556; with the 20 header bytes the total is exactly the limit, which is
  // allowed.
  Check("announced length at the limit", {{1, 0, false, Unit({0x83, 0x0F, 0xFF, 0xEC}, 10), kMore}});
  Check("8-byte length", {{1, 0, false, Unit({0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 10),
                           "KLV unit size (18446744073709551615) is too big, maximum is 1048576"}});

  // A unit of unknown size grows until the limit.
  Decoder d;
  ASSERT_TRUE(d.Init());
  rtp::Packet p;
  // 0x80 is an unreadable length, so only the limit can stop this unit. It starts at 16 + 1 + 1000
  // = 1017 bytes; 17 chunks bring it to 1021017 and the 18th to 1081017, over the limit.
  p.Payload = common::SharedBytes(Unit({0x80}, 1000));
  ASSERT_EQ(ErrorOf(d.Decode(p)), kMore);
  const common::SharedBytes chunk(common::Bytes(60000, 0x55));
  size_t size = p.Payload.size();
  while (true) {
    p.SequenceNumber++;
    p.Payload = chunk;
    auto r = d.Decode(p);
    size += chunk.size();
    if (size > MaxUnitSize) {
      EXPECT_EQ(ErrorOf(r), "KLV unit size (" + std::to_string(size) + ") is too big, maximum is 1048576");
      break;
    }
    ASSERT_EQ(ErrorOf(r), kMore);
  }
  p.SequenceNumber++;
  // The oversized unit is gone, so a chunk of 0x55 bytes has nothing to continue.
  EXPECT_EQ(ErrorOf(d.Decode(p)), kNoPrevious);
}

}  // namespace
}  // namespace rivelka::format::rtpklv
