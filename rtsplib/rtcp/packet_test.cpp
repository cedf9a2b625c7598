/*
 * Tests reading and writing of compound packets against hand-written bytes. The constants below
 * are valid packets of one type each; the tests join them, change single bytes of them or feed
 * them to the wrong record. Error texts are compared in full, so rewording a message in the
 * records breaks these tests. The last tests cover what Marshal must refuse and whether empty
 * records survive a round trip.
 */
#include "rtsplib/rtcp/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace rivelka::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;
using common::testing::Concat;

// Length 12 stands for 13 words, or 52 bytes: 4 of header, 24 of sender SSRC and sender info, 24
// for the one report block. The last SR value is the middle 32 bits of the NTP time above.
const Bytes kSenderReport = {
    0x81, 0xC8, 0x00, 0x0C,  // V=2, RC=1; PT=200 (SR); length 12 words
    0x11, 0x11, 0x11, 0x11,  // sender SSRC
    0x83, 0xAA, 0x7E, 0x80,  // NTP time, seconds
    0x80, 0x00, 0x00, 0x00,  // NTP time, fraction (0.5 s)
    0x00, 0x01, 0x5F, 0x90,  // RTP time 90000
    0x00, 0x00, 0x00, 0x64,  // packet count 100
    0x00, 0x00, 0x10, 0x00,  // octet count 4096
    0x22, 0x22, 0x22, 0x22,  // report block: source SSRC
    0x19, 0x00, 0x00, 0x0A,  //   fraction lost 25, cumulative lost 10
    0x00, 0x01, 0x00, 0x01,  //   extended highest sequence number 65537
    0x00, 0x00, 0x00, 0x38,  //   jitter 56
    0x7E, 0x80, 0x80, 0x00,  //   last SR
    0x00, 0x01, 0x00, 0x00,  //   delay since last SR: 1 s
};

const Bytes kReceiverReport = {
    0x81, 0xC9, 0x00, 0x07,  // V=2, RC=1; PT=201 (RR); length 7 words
    0x33, 0x33, 0x33, 0x33,  // sender SSRC
    0x22, 0x22, 0x22, 0x22,  // report block: source SSRC
    0x00, 0xFF, 0xFF, 0xFF,  //   fraction lost 0, cumulative lost 0xFFFFFF
    0x00, 0x00, 0x00, 0x05,  //   extended highest sequence number
    0x00, 0x00, 0x00, 0x00,  //   jitter
    0x00, 0x00, 0x00, 0x00,  //   last SR
    0x00, 0x00, 0x00, 0x00,  //   delay since last SR
};

// Both chunks take 12 bytes. Chunk 1 has 4 for the SSRC, 6 for CNAME, the end item and one padding
// byte; chunk 2 has 4, then 3 for NAME, 2 for the empty TOOL, the end item and two padding bytes.
const Bytes kSourceDescription = {
    0x82, 0xCA, 0x00, 0x06,  // V=2, SC=2; PT=202 (SDES); length 6 words
    0x11, 0x11, 0x11, 0x11,  // chunk 1: SSRC
    0x01, 0x04, 'a',  'b',   //   CNAME, 4 bytes
    'c',  'd',  0x00, 0x00,  //   end item, padding
    0x22, 0x22, 0x22, 0x22,  // chunk 2: SSRC
    0x02, 0x01, 'x',  0x06,  //   NAME "x"; TOOL,
    0x00, 0x00, 0x00, 0x00,  //   empty; end item, padding
};

// The length byte and the three characters fill one word, so the reason needs no padding. The
// malformed cases rely on 'e' being the last byte.
const Bytes kGoodbye = {
    0x81, 0xCB, 0x00, 0x02,  // V=2, SC=1; PT=203 (BYE); length 2 words
    0x11, 0x11, 0x11, 0x11,  // SSRC
    0x03, 'b',  'y',  'e',   // reason, 3 bytes
};

const Bytes kApp = {
    0x80, 0xCC, 0x00, 0x02,  // V=2, subtype 0; PT=204 (APP); length 2 words
    0x11, 0x11, 0x11, 0x11,  // SSRC
    'T',  'E',  'S',  'T',   // name
};

TEST(Compound, ReadsEveryRecordAndWritesItBack) {
  // The order here fixes the indexes used with std::get below.
  const Bytes in = Concat({kSenderReport, kReceiverReport, kSourceDescription, kGoodbye, kApp});
  auto pkts = Unmarshal(in);
  ASSERT_TRUE(pkts) << pkts.error().Message();
  ASSERT_EQ(pkts->size(), 5u);

  const auto& sr = std::get<SenderReport>((*pkts)[0]);
  EXPECT_EQ(sr.SSRC, 0x11111111u);
  // Seconds are in the upper 32 bits and the fraction in the lower 32.
  EXPECT_EQ(sr.NTPTime, 0x83AA7E8080000000u);
  EXPECT_EQ(sr.RTPTime, 90000u);
  EXPECT_EQ(sr.PacketCount, 100u);
  EXPECT_EQ(sr.OctetCount, 4096u);
  ASSERT_EQ(sr.Reports.size(), 1u);
  // The last field counts units of 1/65536 second, so 65536 is one second.
  EXPECT_EQ(sr.Reports[0], (ReceptionReport{0x22222222, 25, 10, 65537, 56, 0x7E808000, 65536}));

  const auto& rr = std::get<ReceiverReport>((*pkts)[1]);
  EXPECT_EQ(rr.SSRC, 0x33333333u);
  ASSERT_EQ(rr.Reports.size(), 1u);
  // All 24 bits set must read as 16777215: the field is kept unsigned and not sign-extended.
  EXPECT_EQ(rr.Reports[0].TotalLost, 0xFFFFFFu);
  EXPECT_EQ(rr.Reports[0].FractionLost, 0);

  const auto& sdes = std::get<SourceDescription>((*pkts)[2]);
  ASSERT_EQ(sdes.Chunks.size(), 2u);
  EXPECT_EQ(sdes.Chunks[0], (SourceDescriptionChunk{0x11111111, {{SDESType::CNAME, "abcd"}}}));
  EXPECT_EQ(sdes.Chunks[1], (SourceDescriptionChunk{0x22222222, {{SDESType::Name, "x"}, {SDESType::Tool, ""}}}));

  const auto& bye = std::get<Goodbye>((*pkts)[3]);
  EXPECT_EQ(bye.Sources, std::vector<uint32_t>{0x11111111});
  EXPECT_EQ(bye.Reason, "bye");

  const auto& app = std::get<RawPacket>((*pkts)[4]);
  // APP has no record, so the whole packet is kept, header included.
  EXPECT_EQ(app.Data, kApp);
  EXPECT_EQ(app.GetHeader().Type, PacketType::ApplicationDefined);

  auto out = Marshal(*pkts);
  ASSERT_TRUE(out);
  // Byte equality holds because none of the inputs has the padding bit set; the header writer
  // never sets it, so a padded report would come back shorter.
  EXPECT_EQ(*out, in);
}

TEST(Compound, PaddingIsRemoved) {
  // The last word must be cut off before the report is read. With no report blocks, those four
  // bytes would otherwise end up in ProfileExtensions.
  const Bytes in = {
      0xA0, 0xC9, 0x00, 0x02,  // V=2, P=1, RC=0; PT=201 (RR); length 2 words
      0x33, 0x33, 0x33, 0x33,  // sender SSRC
      0x00, 0x00, 0x00, 0x04,  // padding: 4 bytes, the last one the count
  };
  auto pkts = Unmarshal(in);
  ASSERT_TRUE(pkts);
  const auto& rr = std::get<ReceiverReport>((*pkts)[0]);
  EXPECT_EQ(rr.SSRC, 0x33333333u);
  EXPECT_TRUE(rr.Reports.empty());
  EXPECT_TRUE(rr.ProfileExtensions.empty());
}

TEST(Compound, MalformedInput) {
  // Takes the bytes by value, so the shared constants stay intact for the other cases.
  auto patched = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
    const common::ErrorKind* kind;
  };
  // Patches to byte 0 change the version, padding bit or count. 0x82 makes the receiver report
  // claim two blocks, 4 + 2 * 24 = 52 bytes, where 28 follow the header. 0xA1 sets the padding bit
  // on the BYE, so its final 'e', 101, is taken as the padding count. 0x81 makes the SDES reader
  // stop after one 12-byte chunk with 12 bytes left over.
  const Case cases[] = {
      {"empty", {}, "RTCP packet is empty", &ErrPacketTooShort},
      {"short header", {0x80, 0xC9}, "RTCP packet too short: 2 bytes, header needs 4", &ErrPacketTooShort},
      {"version 1", patched(kReceiverReport, 0, 0x41), "invalid RTCP version 1", &ErrInvalidVersion},
      {"short header after a packet", Concat({kGoodbye, {0x80}}), "RTCP packet too short: 1 bytes, header needs 4",
       &ErrPacketTooShort},
      {"length beyond the input", patched(kReceiverReport, 3, 0x08),
       "invalid RTCP length: header gives 36 bytes, 32 left", &ErrInvalidLength},
      {"more report blocks than the length holds", patched(kReceiverReport, 0, 0x82),
       "RTCP receiver report too short: 28 bytes for 2 report blocks, 52 needed", &ErrPacketTooShort},
      {"sender report without sender info", {0x80, 0xC8, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11},
       "RTCP sender report too short: 4 bytes for 0 report blocks, 24 needed", &ErrPacketTooShort},
      {"padding count taken from the reason", patched(kGoodbye, 0, 0xA1),
       "invalid RTCP padding size 101 with 8 bytes after the header", &ErrInvalidPadding},
      {"padding beyond the packet", {0xA0, 0xC9, 0x00, 0x01, 0x33, 0x33, 0x33, 0x09},
       "invalid RTCP padding size 9 with 4 bytes after the header", &ErrInvalidPadding},
      {"padding count zero", {0xA0, 0xC9, 0x00, 0x01, 0x33, 0x33, 0x33, 0x00},
       "invalid RTCP padding size 0 with 4 bytes after the header", &ErrInvalidPadding},
      {"SDES chunk without end item", {0x81, 0xCA, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x01, 0x02, 'a', 'b'},
       "RTCP source description chunk without end item", &ErrInvalidPacket},
      {"SDES item beyond the packet", {0x81, 0xCA, 0x00, 0x02, 0x11, 0x11, 0x11, 0x11, 0x01, 0x05, 'a', 'b'},
       "RTCP source description item of type 1 exceeds the packet", &ErrPacketTooShort},
      {"SDES with fewer chunks than counted", patched(kSourceDescription, 0, 0x83),
       "RTCP source description too short for chunk 3 of 3", &ErrPacketTooShort},
      {"SDES with more chunks than counted", patched(kSourceDescription, 0, 0x81),
       "RTCP source description has 12 bytes after its 1 chunks", &ErrInvalidPacket},
      {"BYE with more sources than the length holds", patched(kGoodbye, 0, 0x83),
       "RTCP goodbye too short: 8 bytes for 3 sources", &ErrPacketTooShort},
      {"BYE reason beyond the packet", patched(kGoodbye, 8, 0x04), "RTCP goodbye reason exceeds the packet",
       &ErrPacketTooShort},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    // Stops the test if a case parses, because error() below needs a failed result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
  }
}

TEST(Compound, RecordsReadOnlyTheirOwnType) {
  SenderReport sr;
  // The packet itself is valid, so the length check passes and the type check is the one that
  // fails.
  auto st = sr.Unmarshal(kReceiverReport);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wrong RTCP packet type 201, expected 200");
  // A record reads exactly one packet.
  st = sr.Unmarshal(Concat({kSenderReport, kGoodbye}));
  // The input has 52 + 12 = 64 bytes while the first header announces 52.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrInvalidLength));
}

TEST(Compound, MarshalRefusesFieldsThatDoNotFit) {
  // Gives an empty string on success, so a write that should have failed shows up as a text
  // mismatch.
  auto error_of = [](const Packet& p) {
    auto r = Marshal(p);
    return r ? std::string() : std::string(r.error().Message());
  };
  ReceiverReport rr;
  // The count field has 5 bits, so 31 blocks is the limit.
  rr.Reports.resize(32);
  EXPECT_EQ(error_of(rr), "RTCP count 32 exceeds 31");
  // Back to a valid count, so that the loss field is what fails next. 0x1000000 is one more than
  // 24 bits can hold.
  rr.Reports.resize(1);
  rr.Reports[0].TotalLost = 0x1000000;
  EXPECT_EQ(error_of(rr), "RTCP cumulative loss 16777216 exceeds 24 bits");
  SenderReport sr;
  // Two extension bytes after 24 bytes of SSRC and sender info make 26, which is not a whole
  // number of words.
  sr.ProfileExtensions = {1, 2};
  EXPECT_EQ(error_of(sr), "RTCP packet body of 26 bytes cannot be written");
  SourceDescription sdes;
  // An item's text length is a single byte, so 256 is the first size that does not fit. The same
  // holds for the BYE reason below.
  sdes.Chunks = {{1, {{SDESType::CNAME, std::string(256, 'a')}}}};
  EXPECT_EQ(error_of(sdes), "RTCP source description item of type 1 with 256 bytes of text");
  Goodbye bye;
  bye.Reason = std::string(256, 'a');
  EXPECT_EQ(error_of(bye), "RTCP goodbye reason of 256 bytes exceeds 255");
  // Two bytes cannot hold a header, and RawPacket checks Data again when it writes.
  EXPECT_FALSE(Marshal(Packet(RawPacket{{0x80, 0xCC}})));

  // A failed record leaves the output of the records before it as it was.
  common::Bytes out = {1, 2, 3};
  SenderReport bad;
  // The default first block is valid, so only the second can make the call fail. The three bytes
  // already in the buffer must remain, with nothing after them.
  bad.Reports = {{}, {.TotalLost = 0x1000000}};
  EXPECT_FALSE(bad.MarshalTo(out));
  EXPECT_EQ(out, (common::Bytes{1, 2, 3}));
}

TEST(Compound, EmptyRecordsRoundTrip) {
  // The two source descriptions differ: one has no chunks, the other has a chunk for SSRC 7
  // without items.
  const std::vector<Packet> pkts = {SenderReport{}, ReceiverReport{}, SourceDescription{}, Goodbye{},
                                    SourceDescription{{{7, {}}}}};
  auto out = Marshal(pkts);
  ASSERT_TRUE(out);
  auto back = Unmarshal(*out);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing variants also compares which record each one holds, so every packet must come back
  // as its own type.
  EXPECT_EQ(*back, pkts);
}

}  // namespace
}  // namespace rivelka::rtcp
