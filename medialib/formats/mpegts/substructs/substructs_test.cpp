/*
 * Checks both codecs against byte sequences written out by hand, then decodes those bytes or the
 * encoder's output and compares the fields. Sizes are tested alongside the bytes, because the
 * encoders allocate or check their buffers from MarshalSize. Error cases cut the input at a chosen
 * field and compare the exact message, which shows the check that rejected it. Records hold views,
 * so the vectors behind them are named variables that outlive the records' use.
 */
#include <gtest/gtest.h>

#include <vector>

#include "medialib/formats/mpegts/substructs/metadata.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpegts::substructs {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

// Covers the smallest form with a format identifier: 5 fixed bytes plus 4 for the identifier that
// format 0xFF calls for.
TEST(MetadataDescriptor, KLV) {
  MetadataDescriptor d;
  d.MetadataApplicationFormat = 0x0100;
  d.MetadataFormat = 0xFF;
  d.MetadataFormatIdentifier = 0x4B4C5641;
  EXPECT_EQ(d.MarshalSize(), 9u);
  EXPECT_EQ(d.Marshal().value(), (Bytes{
                                     0x01, 0x00,              // application format
                                     0xFF,                    // format: identifier follows
                                     0x4B, 0x4C, 0x56, 0x41,  // "KLVA"
                                     0x00,                    // service id
                                     0x0F,                    // no decoder config, no DSM-CC, reserved
                                 }));
}

TEST(MetadataDescriptor, RoundTrip) {
  const Bytes service = {1, 2};
  const Bytes config = {3, 4, 5};
  const Bytes priv = {9};
  // 5 and 6 are left out because Unmarshal refuses them. 2 and 7 are accepted but bring no field
  // of their own.
  for (uint8_t flags : {0, 1, 2, 3, 4, 7}) {
    MetadataDescriptor d;
    d.MetadataApplicationFormat = 0xFFFF;
    d.MetadataApplicationFormatIdentifier = 0x11223344;
    // Not 0xFF, so no format identifier is written; the application format above takes the other
    // branch and does carry one.
    d.MetadataFormat = 0x3F;
    d.MetadataServiceID = 7;
    d.DecoderConfigFlags = flags;
    d.DSMCCFlag = true;
    d.ServiceIdentification = service;
    if (flags == 1) d.DecoderConfig = config;
    if (flags == 3) d.DecConfigIdentification = config;
    if (flags == 4) d.DecoderConfigMetadataServiceID = 0x42;
    // As the last field, the private byte shows that the fields before it consumed exactly their
    // own bytes; a wrong length would shift or swallow it.
    d.PrivateData = priv;
    auto bytes = d.Marshal();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), d.MarshalSize());
    MetadataDescriptor back;
    ASSERT_TRUE(back.Unmarshal(*bytes)) << int(flags);
    EXPECT_EQ(back.MetadataApplicationFormatIdentifier, 0x11223344u);
    EXPECT_EQ(back.DecoderConfigFlags, flags);
    EXPECT_EQ(Bytes(back.ServiceIdentification.begin(), back.ServiceIdentification.end()), service);
    // Checks that a decoder configuration appears only for the flags value that selects it, rather
    // than leaking in from a neighbouring field.
    EXPECT_EQ(back.DecoderConfig.size(), flags == 1 ? 3u : 0u);
    EXPECT_EQ(back.DecConfigIdentification.size(), flags == 3 ? 3u : 0u);
    EXPECT_EQ(back.DecoderConfigMetadataServiceID, flags == 4 ? 0x42 : 0);
    EXPECT_EQ(Bytes(back.PrivateData.begin(), back.PrivateData.end()), priv);
  }

  MetadataDescriptor too_long;
  // 256 is the first size that a one-byte length cannot express.
  const Bytes big(256);
  too_long.DSMCCFlag = true;
  too_long.ServiceIdentification = big;
  EXPECT_EQ(ErrorOf(too_long.Marshal()), "ServiceIdentification is too long (256 bytes)");
}

// The fifth byte holds the flags. 0x1F sets the DSM-CC bit, so a length of 3 with one byte behind
// it is cut short; 0x2F selects decoder config 1 and lacks even its length byte. 0xAF and 0xCF
// hold 5 and 6 in their top three bits.
TEST(MetadataDescriptor, UnmarshalErrors) {
  ExpectUnmarshalErrors<MetadataDescriptor>({
    {"one byte", {0x01}, "buffer too short"},
    {"application identifier cut", {0xFF, 0xFF, 0x00}, "buffer too short"},
    {"format identifier cut", {0x01, 0x00, 0xFF, 0x4B}, "buffer too short"},
    {"no flags", {0x01, 0x00, 0x00, 0x00}, "buffer too short"},
    {"service identification cut", {0x01, 0x00, 0x00, 0x00, 0x1F, 0x03, 0x01}, "buffer too short"},
    {"decoder config cut", {0x01, 0x00, 0x00, 0x00, 0x2F}, "buffer too short"},
    {"flags 5", {0x01, 0x00, 0x00, 0x00, 0xAF}, "DecoderConfigFlags 5 is unsupported"},
    {"flags 6", {0x01, 0x00, 0x00, 0x00, 0xCF}, "DecoderConfigFlags 6 is unsupported"},
  });
}

TEST(MetadataSTDDescriptor, Bytes) {
  EXPECT_EQ(MetadataSTDDescriptor{}.Marshal(), (std::array<uint8_t, 9>{0xC0, 0, 0, 0xC0, 0, 0, 0xC0, 0, 0}));
  // The first value fills all 22 bits, the second shows the reserved bits merging into its top
  // byte (0x12 becomes 0xD2), and the third has bits above the field that must be dropped.
  const auto b = MetadataSTDDescriptor{0x3FFFFF, 0x123456, 0xFFFFFFFF}.Marshal();
  EXPECT_EQ(b, (std::array<uint8_t, 9>{0xFF, 0xFF, 0xFF, 0xD2, 0x34, 0x56, 0xFF, 0xFF, 0xFF}));
}

TEST(MetadataAUCell, Bytes) {
  const Bytes data = {0xAA, 0xBB};
  MetadataAUCell cell;
  cell.MetadataServiceID = 1;
  cell.SequenceNumber = 2;
  cell.CellFragmentIndication = 2;
  cell.RandomAccessIndicator = true;
  cell.AUCellData = data;
  // One byte more than the cell needs, to show that MarshalTo and Unmarshal report 7 rather than
  // the size of the buffer.
  Bytes buf(8, 0);
  EXPECT_EQ(cell.MarshalTo(buf), 7u);
  EXPECT_EQ(buf, (Bytes{
                     0x01,        // service id
                     0x02,        // sequence number
                     0x9F,        // first cell, random access, reserved bits
                     0x00, 0x02,  // data length
                     0xAA, 0xBB,  // data
                     0x00,
                 }));
  MetadataAUCell back;
  EXPECT_EQ(back.Unmarshal(buf), 7u);
  EXPECT_EQ(back.CellFragmentIndication, 2);
  EXPECT_TRUE(back.RandomAccessIndicator);
  EXPECT_FALSE(back.DecoderConfigFlag);
  // The data must be a view just behind the 5-byte cell header, not a copy.
  EXPECT_EQ(back.AUCellData.data(), buf.data() + 5);

  // Six bytes are one short of the 7 that this cell takes.
  EXPECT_EQ(ErrorOf(cell.MarshalTo(std::span<uint8_t>(buf).first(6))), "buffer is too small");
  // The buffer is large enough here, so the error can come only from the empty data.
  cell.AUCellData = {};
  EXPECT_EQ(ErrorOf(cell.MarshalTo(buf)), "invalid AUCellData length 0");

  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // The last two bytes before the data are its length. The second case has data behind a zero
  // length and must still fail; the third announces 3 bytes and supplies 2.
  const Case cases[] = {
      {"four bytes", {0, 0, 0xFF, 0}, "buffer is too small"},
      {"zero length with bytes after it", {0, 0, 0xFF, 0, 0, 0xAA, 0xBB}, "AUCellData length is zero"},
      {"data cut", {0, 0, 0xFF, 0, 3, 0xAA, 0xBB}, "buffer is too small"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(back.Unmarshal(c.in)), c.error) << c.name;
  }
}

TEST(OpusAudioDescriptor, Bytes) {
  struct Case {
    const char* name;
    OpusAudioDescriptor d;
    Bytes bytes;
    int channels;
  };
  // The descriptor values are code, channel count, mapping family, streams, coupled streams and
  // mapping. Code 0x88 gives 0x88 - 0x81 = 7 channels.
  const Case cases[] = {
      {"stereo", {0x02, 0, 0, 0, 0, {}}, {0x02}, 2},
      {"code 0 is stereo", {0x00, 0, 0, 0, 0, {}}, {0x00}, 2},
      {"code 0x88", {0x88, 0, 0, 0, 0, {}}, {0x88}, 7},
      {"explicit, family 0", {0x81, 2, 0, 0, 0, {}}, {0x81, 0x02, 0x00}, 2},
      {"explicit, one channel", {0x81, 1, 1, 1, 0, {0}}, {0x81, 0x01, 0x01, 0x00}, 1},
      // Six channels in 4 streams, 2 coupled, mapping 0 4 1 2 3 5: 3 + 3 +
      // 6 x 3 bits: 011 010 000 100 001 010 011 101.
      {"explicit, 5.1", {0x81, 6, 1, 4, 2, {0, 4, 1, 2, 3, 5}}, {0x81, 0x06, 0x01, 0x68, 0x42, 0x9D}, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.MarshalSize(), c.bytes.size()) << c.name;
    EXPECT_EQ(c.d.Marshal(), c.bytes) << c.name;
    EXPECT_EQ(c.d.ChannelCount(), c.channels) << c.name;
    OpusAudioDescriptor back;
    ASSERT_TRUE(back.Unmarshal(c.bytes)) << c.name;
    EXPECT_EQ(back.ChannelCount(), c.channels) << c.name;
    // Other forms do not carry these fields on the wire, so there is nothing to compare after
    // decoding.
    if (c.d.ChannelConfigCode == 0x81 && c.d.MappingFamily != 0) {
      EXPECT_EQ(back.StreamCount, c.d.StreamCount) << c.name;
      EXPECT_EQ(back.CoupledStreamCount, c.d.CoupledStreamCount) << c.name;
      EXPECT_EQ(back.ChannelMapping, c.d.ChannelMapping) << c.name;
    }
  }
  // Missing mapping entries are written as 0 rather than read past the list.
  OpusAudioDescriptor partial{0x81, 6, 1, 4, 2, {0, 4}};
  EXPECT_EQ(partial.Marshal(), (Bytes{0x81, 0x06, 0x01, 0x68, 0x40, 0x00}));
}

// 0x09 and 0x89 lie just past the two ranges of known codes. In the last case the single byte 0x68
// covers both 3-bit counts, but leaves only 2 of the 18 bits that the mapping needs.
TEST(OpusAudioDescriptor, UnmarshalErrors) {
  ExpectUnmarshalErrors<OpusAudioDescriptor>({
    {"empty", {}, "buffer is too short"},
    {"unknown code", {0x09}, "unsupported channel_config_code: 0x09"},
    {"unknown code high", {0x89}, "unsupported channel_config_code: 0x89"},
    {"explicit cut", {0x81, 0x02}, "buffer is too short"},
    {"zero channels", {0x81, 0x00, 0x00}, "channel_count must not be zero"},
    {"family 0 with 3 channels", {0x81, 0x03, 0x00}, "unsupported channel_count for mapping_family 0: 3"},
    {"bit field cut", {0x81, 0x06, 0x01, 0x68}, "not enough bits"},
  });
}

TEST(OpusAccessUnit, ControlHeader) {
  struct Case {
    int size;
    Bytes header;
  };
  // The sizes sit around multiples of 255, where the number of size bytes changes: 254 fits in one
  // byte, 255 needs FF 00 and 510 needs FF FF 00.
  const Case cases[] = {
      {254, {0x7F, 0xE0, 0xFE}},
      {255, {0x7F, 0xE0, 0xFF, 0x00}},
      {510, {0x7F, 0xE0, 0xFF, 0xFF, 0x00}},
      {1, {0x7F, 0xE0, 0x01}},
  };
  for (const auto& c : cases) {
    const Bytes packet(static_cast<size_t>(c.size), 0x5A);
    OpusAccessUnit au;
    au.ControlHeader.PayloadSize = c.size;
    au.Packet = packet;
    ASSERT_EQ(au.MarshalSize(), c.header.size() + packet.size());
    Bytes buf(au.MarshalSize());
    EXPECT_EQ(au.MarshalTo(buf), buf.size());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(c.header.size())), c.header) << c.size;
    OpusAccessUnit back;
    EXPECT_EQ(back.Unmarshal(buf), buf.size());
    EXPECT_EQ(back.ControlHeader.PayloadSize, c.size);
    // The packet has to start right after the header, as a view into buf.
    EXPECT_EQ(back.Packet.data(), buf.data() + c.header.size());
  }
}

TEST(OpusAccessUnit, TrimsAndExtension) {
  const Bytes packet = {0xFC, 0x01};
  OpusAccessUnit au;
  // The values are payload size, the flags for start trim, end trim and extension, the two trims,
  // and the extension length. 0x1234 fits in 13 bits and so survives unchanged.
  au.ControlHeader = {2, true, true, true, 0x1234, 0x0042, 3};
  au.Packet = packet;
  Bytes buf(au.MarshalSize());
  // Two prefix bytes, one size byte, two for each trim, four for the extension with its length,
  // and two of packet make 13.
  ASSERT_EQ(au.MarshalTo(buf), 13u);
  EXPECT_EQ(buf, (Bytes{
                     0x7F, 0xFC,              // prefix, three flags
                     0x02,                    // payload size
                     0x12, 0x34,              // start trim (13 bits)
                     0x00, 0x42,              // end trim
                     0x03, 0x00, 0x00, 0x00,  // extension length, zero bytes
                     0xFC, 0x01,              // packet
                 }));
  OpusAccessUnit back;
  EXPECT_EQ(back.Unmarshal(buf), 13u);
  EXPECT_EQ(back.ControlHeader.StartTrim, 0x1234);
  EXPECT_EQ(back.ControlHeader.EndTrim, 0x42);
  EXPECT_EQ(back.ControlHeader.ControlExtensionLength, 3);
}

// The second byte selects the optional parts: 0xF0 asks for a start trim, of which one byte of two
// is present, and 0xE4 for an extension, which announces 5 bytes and has one. A cut packet fails
// after the header was read, so its message has no control header prefix.
TEST(OpusAccessUnit, Errors) {
  ExpectUnmarshalErrors<OpusAccessUnit>({
    {"one byte", {0x7F}, "invalid control header: not enough bits"},
    {"prefix", {0x7E, 0xE0, 0x01, 0xAA}, "invalid control header: invalid prefix"},
    {"zero size", {0x7F, 0xE0, 0x00, 0xAA}, "invalid control header: invalid payload size"},
    {"size cut", {0x7F, 0xE0, 0xFF}, "invalid control header: not enough bits"},
    {"trim cut", {0x7F, 0xF0, 0x01, 0x00}, "invalid control header: not enough bits"},
    {"extension cut", {0x7F, 0xE4, 0x01, 0x05, 0x00}, "invalid control header: not enough bits"},
    {"packet cut", {0x7F, 0xE0, 0x03, 0xAA, 0xBB}, "buffer is too small"},
  });
  const Bytes packet = {1, 2, 3};
  OpusAccessUnit au;
  // One less than the packet's 3 bytes, so the mismatch is reported although buf has ample room.
  au.ControlHeader.PayloadSize = 2;
  au.Packet = packet;
  Bytes buf(16);
  EXPECT_EQ(ErrorOf(au.MarshalTo(buf)), "invalid packet");
  au.ControlHeader.PayloadSize = 3;
  // With the sizes in agreement the unit takes 3 header bytes and 3 packet bytes, one more than
  // the span offers.
  EXPECT_EQ(ErrorOf(au.MarshalTo(std::span<uint8_t>(buf).first(5))), "buffer is too small");
}

}  // namespace
}  // namespace pelkora::mpegts::substructs
