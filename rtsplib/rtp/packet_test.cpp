/*
 * Checks RTP packet reading and writing against literal byte strings. Well-formed packets are read
 * and written back, and the output must equal the input byte for byte. Malformed packets must fail
 * with an exact message and error kind, and structs whose fields do not fit the wire must be
 * refused by `Marshal`. One more test compares payload addresses to tell the slicing overload from
 * the copying one.
 */
#include "rtsplib/rtp/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace rivelka::rtp {
namespace {

using common::testing::ErrorOf;

// Uses each optional part of the packet at once. The header takes 12 + 8 (CSRCs) + 4 + 8
// (extension) = 32 bytes, followed by 2 bytes of payload and 3 of padding, 37 in all.
const std::vector<uint8_t> kFull = {
    0xB2,                    // V=2, P=1, X=1, CC=2
    0xE0,                    // M=1, PT=96
    0x12, 0x34,              // sequence number
    0x89, 0xAB, 0xCD, 0xEF,  // timestamp
    0x01, 0x02, 0x03, 0x04,  // SSRC
    0xAA, 0xBB, 0xCC, 0xDD,  // CSRC 1
    0x11, 0x22, 0x33, 0x44,  // CSRC 2
    0xBE, 0xDE,              // extension profile: one-byte form
    0x00, 0x02,              // extension length: 2 words
    0x10, 0xFF,              // element ID 1, 1 byte
    0x22, 0x01, 0x02, 0x03,  // element ID 2, 3 bytes
    0x00, 0x00,              // padding to 32 bits
    0xDE, 0xAD,              // payload
    0x00, 0x00, 0x03,        // padding: 3 bytes, the last one the count
};

TEST(Packet, UnmarshalAndMarshalBack) {
  Packet p;
  ASSERT_TRUE(p.Unmarshal(kFull));
  EXPECT_EQ(p.Version, 2);
  EXPECT_TRUE(p.Padding);
  EXPECT_TRUE(p.Extension);
  EXPECT_TRUE(p.Marker);
  EXPECT_EQ(p.PayloadType, 96);
  EXPECT_EQ(p.SequenceNumber, 0x1234);
  EXPECT_EQ(p.Timestamp, 0x89ABCDEFu);
  EXPECT_EQ(p.SSRC, 0x01020304u);
  EXPECT_EQ(p.CSRC, (std::vector<uint32_t>{0xAABBCCDD, 0x11223344}));
  EXPECT_EQ(p.ExtensionProfile, ExtensionProfileOneByte);
  // Fatal on mismatch, because the next lines index the vector.
  ASSERT_EQ(p.Extensions.size(), 2u);
  EXPECT_EQ(p.Extensions[0], (HeaderExtension{1, {0xFF}}));
  // The element byte 0x22 stores length 2, which stands for 3 bytes.
  EXPECT_EQ(p.Extensions[1], (HeaderExtension{2, {1, 2, 3}}));
  EXPECT_EQ(p.PaddingSize, 3);
  EXPECT_EQ(common::Bytes(p.Payload.begin(), p.Payload.end()), (common::Bytes{0xDE, 0xAD}));
  ASSERT_TRUE(p.GetExtension(2));
  EXPECT_EQ(p.GetExtension(2)->size(), 3u);
  // An ID that the packet does not carry gives nothing rather than an empty view.
  EXPECT_FALSE(p.GetExtension(3));

  EXPECT_EQ(p.MarshalSize(), kFull.size());
  auto out = p.Marshal();
  ASSERT_TRUE(out);
  // Byte equality works because the input already has its extension padding as zeros after the
  // last element, where the writer puts it. Padding between elements would not survive the round
  // trip.
  EXPECT_EQ(*out, kFull);
}

TEST(Packet, ExtensionFormsRoundTrip) {
  // Covers the two-byte form, the generic form and a bare header with the largest sequence number
  // and timestamp. Each input is laid out as the writer would lay it out, so the bytes can be
  // compared directly.
  const std::vector<std::vector<uint8_t>> cases = {
      {
          0x90, 0x60, 0x00, 0x01,  // V=2, X=1; PT=96; sequence number 1
          0x00, 0x00, 0x00, 0x02,  // timestamp
          0x00, 0x00, 0x00, 0x03,  // SSRC
          0x10, 0x00, 0x00, 0x01,  // two-byte form, 1 word
          0x05, 0x02, 0xAB, 0xCD,  // element ID 5, 2 bytes
          0x77,                    // payload
      },
      {
          0x90, 0x60, 0x00, 0x01,  // V=2, X=1; PT=96; sequence number 1
          0x00, 0x00, 0x00, 0x02,  // timestamp
          0x00, 0x00, 0x00, 0x03,  // SSRC
          0x00, 0x01, 0x00, 0x01,  // profile 1 (generic), 1 word
          0x01, 0x02, 0x03, 0x04,  // extension data
      },
      {
          0x80, 0x00, 0xFF, 0xFF,  // V=2; PT=0; sequence number 65535
          0xFF, 0xFF, 0xFF, 0xFF,  // timestamp
          0x00, 0x00, 0x00, 0x00,  // SSRC; no payload
      },
  };
  for (const auto& c : cases) {
    Packet p;
    ASSERT_TRUE(p.Unmarshal(c));
    auto out = p.Marshal();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c);
  }
}

TEST(Packet, PayloadSharesTheBuffer) {
  const common::SharedBytes buf(common::Bytes(kFull.begin(), kFull.end()));
  Packet p;
  ASSERT_TRUE(p.Unmarshal(buf));
  // The payload starts after the 32 header bytes of `kFull`; an equal address proves that nothing
  // was copied.
  EXPECT_EQ(p.Payload.data(), buf.data() + 32);
  EXPECT_EQ(p.Payload.size(), 2u);

  Packet copy;
  ASSERT_TRUE(copy.Unmarshal(buf.View()));
  EXPECT_NE(copy.Payload.data(), buf.data() + 32);
  // The two payloads live at different addresses, so this equality has to come from their
  // contents.
  EXPECT_EQ(copy, p);
}

TEST(Packet, MalformedInput) {
  // A valid packet with no payload; the cases below spoil it in one place each.
  const std::vector<uint8_t> header = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  // Overwrites the leading bytes with `first` and appends `tail`, so a case states only what
  // differs. `with({0xA0}, {0xFF})` is a 13-byte packet with the P bit set and a padding count of
  // 255. `first` must not be longer than the 12-byte header.
  auto with = [&](std::initializer_list<uint8_t> first, std::initializer_list<uint8_t> tail) {
    std::vector<uint8_t> b = header;
    std::copy(first.begin(), first.end(), b.begin());
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string error;
    const common::ErrorKind* kind;
  };
  // The cases follow the order of the reader's checks: fixed header, version, CSRCs, extension,
  // padding. In the CSRC case 0x83 asks for 3 entries, so 12 + 12 = 24 bytes are needed and 16 are
  // there.
  const Case cases[] = {
      {"empty", {}, "RTP header size insufficient: 0 < 12", &ErrHeaderTooShort},
      {"short header", {0x80, 0x60, 0, 1}, "RTP header size insufficient: 4 < 12", &ErrHeaderTooShort},
      {"version 1", with({0x40}, {}), "unsupported RTP version 1", &ErrUnsupportedVersion},
      {"version 0", with({0x00}, {}), "unsupported RTP version 0", &ErrUnsupportedVersion},
      {"CSRCs beyond the packet", with({0x83}, {0, 0, 0, 1}), "RTP header size insufficient for 3 CSRCs: 16 < 24",
       &ErrHeaderTooShort},
      {"extension header missing", with({0x90}, {0xBE, 0xDE}), "RTP header size insufficient for extension",
       &ErrHeaderTooShort},
      {"extension length beyond the packet", with({0x90}, {0xBE, 0xDE, 0, 2, 0x10, 0xFF, 0, 0}),
       "RTP header size insufficient for extension: 4 bytes left, 8 needed", &ErrHeaderTooShort},
      {"one-byte element beyond the extension", with({0x90}, {0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3}),
       "RTP header extension element 1 exceeds the extension", &ErrInvalidExtension},
      {"two-byte element beyond the extension", with({0x90}, {0x10, 0x00, 0, 1, 0x07, 0x03, 1, 2}),
       "RTP header extension element 7 exceeds the extension", &ErrInvalidExtension},
      {"padding without room", with({0xA0}, {}), "RTP padding flag set without room for the padding",
       &ErrInvalidPadding},
      {"padding count 0", with({0xA0}, {0xAA, 0x00}), "invalid RTP padding size 0 with 2 bytes after the header",
       &ErrInvalidPadding},
      {"padding beyond the packet", with({0xA0}, {0xAA, 0x03}),
       "invalid RTP padding size 3 with 2 bytes after the header", &ErrInvalidPadding},
      {"padding into the header", with({0xA0}, {0xFF}), "invalid RTP padding size 255 with 1 bytes after the header",
       &ErrInvalidPadding},
  };
  for (const auto& c : cases) {
    Packet p;
    auto st = p.Unmarshal(c.in);
    EXPECT_EQ(ErrorOf(st), c.error) << c.name;
    // Only a failed status has an error whose kind can be examined.
    if (!st) {
      EXPECT_TRUE(st.error().Is(*c.kind)) << c.name;
    }
  }

  // Padding that fills everything after the header leaves an empty payload.
  Packet p;
  // The count of 2 equals the number of bytes after the header, the largest value that is
  // accepted.
  ASSERT_TRUE(p.Unmarshal(with({0xA0}, {0x00, 0x02})));
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(p.PaddingSize, 2);
  // Elements after ID 15 are not read (RFC 8285 section 4.2).
  ASSERT_TRUE(p.Unmarshal(with({0x90}, {0xBE, 0xDE, 0, 1, 0x10, 0x01, 0xF0, 0xFF})));
  // 0x10 0x01 is element 1 with one byte of data; 0xF0 carries ID 15 and stops the loop before
  // 0xFF is looked at.
  EXPECT_EQ(p.Extensions.size(), 1u);
}

TEST(Packet, MarshalRefusesFieldsThatDoNotFit) {
  // Gives an empty string on success, so a packet that is accepted by mistake shows up as a
  // mismatch with the expected message.
  auto error_of = [](const Packet& p) {
    auto r = p.Marshal();
    return r ? std::string() : std::string(r.error().Message());
  };
  Packet p;
  p.PayloadType = 128;
  EXPECT_EQ(error_of(p), "RTP field out of range: version 2, payload type 128, 0 CSRCs");
  // Starts from a fresh packet, since the payload type left over from the case before would still
  // be refused.
  p = Packet{};
  p.CSRC.resize(16);
  EXPECT_EQ(error_of(p), "RTP field out of range: version 2, payload type 0, 16 CSRCs");
  p = Packet{};
  p.Extension = true;
  p.ExtensionProfile = ExtensionProfileOneByte;
  // ID 15 fits the four bits but would end the parsing when read back, so the writer refuses it.
  p.Extensions = {{15, {1}}};
  EXPECT_EQ(error_of(p), "RTP header extension element 15 of 1 bytes does not fit profile 0xBEDE");
  // One byte over the limit: 17 minus one is 16, which does not fit the four length bits.
  p.Extensions = {{1, common::Bytes(17)}};
  EXPECT_EQ(error_of(p), "RTP header extension element 1 of 17 bytes does not fit profile 0xBEDE");
  p.ExtensionProfile = 0x0001;
  // Three bytes are not a whole number of words, and the generic form has no way to mark the
  // missing byte as padding.
  p.Extensions = {{0, {1, 2, 3}}};
  EXPECT_EQ(error_of(p), "RTP header extension element 0 of 3 bytes does not fit profile 0x0001");
  p = Packet{};
  p.Padding = true;
  EXPECT_EQ(error_of(p), "RTP padding flag true does not match padding size 0");
  // Flag and size now agree, so the same packet is accepted: 12 header bytes, no payload and 4 of
  // padding make 16.
  p.PaddingSize = 4;
  auto out = p.Marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 16u);
  EXPECT_EQ(out->back(), 4);
  // A buffer too small for the packet.
  common::Bytes small(15);
  // The packet was written successfully just above, so only the buffer, one byte short of 16, can
  // make this fail.
  EXPECT_FALSE(p.MarshalTo(small));
}

}  // namespace
}  // namespace rivelka::rtp
