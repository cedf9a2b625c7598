/*
 * Pins the byte layout of PSI sections, PAT and PMT payloads and descriptors in both directions:
 * values are marshalled and compared with literal bytes, then bytes are read back and compared
 * with the values. One complete PAT section, kPAT, serves as the expected output, as the input for
 * reading, and as the base that most section error cases alter by one byte. Error cases compare
 * the whole message text, so rewording a message breaks them.
 */
#include "medialib/formats/mpegts/psi.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/bytes.hpp"
#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

TEST(PSI, CRC32) {
  EXPECT_EQ(CRC32(common::AsBytes("123456789")), 0x0376E6E7u);  // the CRC-32/MPEG-2 check value
  // With no input the register keeps its initial value, and no final inversion changes it.
  EXPECT_EQ(CRC32({}), 0xFFFFFFFFu);
}

// The PAT of every stream the writer makes.
const Bytes kPAT = {
    0x00,                    // table_id
    0xB0, 0x0D,              // section syntax, reserved, section_length 13
    0x00, 0x00,              // transport_stream_id 0
    0xC1,                    // reserved, version 0, current
    0x00, 0x00,              // section number, last section number
    0x00, 0x01,              // program_number 1
    0xF0, 0x00,              // reserved, program_map_PID 0x1000
    0x71, 0x10, 0xD8, 0x78,  // CRC_32
};

TEST(PSI, PATSection) {
  // The section holds only a view of its data, so the marshalled table needs a name that outlives
  // s; a temporary passed straight in would dangle.
  const Bytes data = PATData{{{1, 0x1000}}}.Marshal();
  const PSISection s{TableIDPAT, 0, 0, true, 0, 0, data};
  auto bytes = s.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, kPAT);

  Bytes in = kPAT;
  in.insert(in.end(), {0xFF, 0xFF});  // stuffing after the section
  PSISection back;
  // Only 16 bytes are consumed: section_length 13 plus the 3 bytes up to and including that field.
  // The two stuffing bytes are left to the caller.
  EXPECT_EQ(back.Unmarshal(in), kPAT.size());
  EXPECT_EQ(back.TableID, TableIDPAT);
  EXPECT_EQ(back.VersionNumber, 0);
  EXPECT_TRUE(back.CurrentNextIndicator);
  PATData pat;
  // back.Data points into in, which has to stay alive and unmodified until the programs are
  // parsed.
  ASSERT_TRUE(pat.Unmarshal(back.Data));
  EXPECT_EQ(pat.Programs, (std::vector<PATProgram>{{1, 0x1000}}));
}

TEST(PSI, SectionErrors) {
  // The index counts from table_id: bytes 1 and 2 hold the syntax bit and section_length, byte 9
  // the low byte of program_number.
  auto with = [](size_t i, uint8_t v) {
    Bytes b = kPAT;
    b[i] = v;
    return b;
  };
  // The order of the checks matters here: clearing the syntax bit spoils the CRC too, yet the
  // syntax error is the one expected. The bytes 0xB4 0x0D give length 0x40D = 1037. Length 8 is
  // below the minimum of 9, which is 5 header bytes after the length field plus 4 of CRC. In the
  // CRC message, "got" is the value carried in the section and "expected" the one computed over
  // the altered bytes.
  ExpectUnmarshalErrors<PSISection>({
    {"bit flipped", with(9, 0x02), "CRC mismatch: got 7110d878, expected 73792df1"},
    {"no section syntax", with(1, 0x30), "section syntax indicator is not set"},
    {"cut", Bytes(kPAT.begin(), kPAT.end() - 1), "section is too short"},
    {"length too big", with(1, 0xB4), "section length 1037 is too big"},
    {"length too small", with(2, 0x08), "section length 8 is too small"},
    {"two bytes", {0x00, 0xB0}, "section is too short"},
  });
  // 1012 data bytes reach the limit exactly: 5 + 1012 + 4 = 1021. One more is refused, and the
  // message counts the whole section, 3 + 5 + 1013 + 4 = 1025.
  const Bytes big(1013, 0);
  const PSISection largest{TableIDPMT, 1, 0, true, 0, 0, common::ByteView(big).first(1012)};
  EXPECT_TRUE(largest.Marshal());
  EXPECT_EQ(ErrorOf(PSISection{TableIDPMT, 1, 0, true, 0, 0, big}.Marshal()), "section is too long (1025 bytes)");
}

TEST(PSI, PMTRoundTrip) {
  PMTData pmt;
  pmt.PCRPID = 256;
  pmt.ElementaryStreams = {
      {StreamTypeH264Video, 256, {}},
      {StreamTypeAC3Audio, 257, {{DescriptorAC3{5, 8, std::nullopt, std::nullopt, {}}}}},
      {StreamTypePrivateData, 258, {{DescriptorRegistration{0x4B4C5641, {}}}}},
  };
  auto data = pmt.Marshal();
  ASSERT_TRUE(data);
  // The PIDs share their two bytes with three reserved bits set to 1, so 257 becomes 0xE000 |
  // 0x101 = 0xE101. Each info length counts the tag and length bytes of the descriptors as well: 2
  // + 3 = 5 for AC-3, 2 + 4 = 6 for the registration.
  EXPECT_EQ(*data, (Bytes{
                       0xE1, 0x00,                    // reserved, PCR PID 256
                       0xF0, 0x00,                    // reserved, program_info_length 0
                       0x1B, 0xE1, 0x00, 0xF0, 0x00,  // H.264 on PID 256, no descriptor
                       0x81, 0xE1, 0x01, 0xF0, 0x05,  // AC-3 on PID 257, 5 bytes of descriptors
                       0x6A, 0x03, 0xC0, 0x05, 0x08,  // AC-3 descriptor: component type 5, bsid 8
                       0x06, 0xE1, 0x02, 0xF0, 0x06,  // private data on PID 258, 6 bytes of descriptors
                       0x05, 0x04, 'K', 'L', 'V', 'A',  // registration descriptor
                   }));
  PMTData back;
  ASSERT_TRUE(back.Unmarshal(*data));
  EXPECT_EQ(back.PCRPID, 256);
  EXPECT_EQ(back.ElementaryStreams, pmt.ElementaryStreams);

  // The fixed head takes 4 bytes and a stream entry at least 5; input ending inside either is "too
  // short". A length field that claims more than what is left gets its own message.
  EXPECT_EQ(back.Unmarshal(Bytes{0xE1, 0x00, 0xF0}).error().Message(), "PMT is too short");
  EXPECT_EQ(back.Unmarshal(Bytes{0xE1, 0x00, 0xF0, 0x02}).error().Message(), "program info length 2 is too big");
  EXPECT_EQ(back.Unmarshal(Bytes{0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x01}).error().Message(),
            "elementary stream info length 1 is too big");
  EXPECT_EQ(back.Unmarshal(Bytes{0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1}).error().Message(), "PMT is too short");
}

TEST(Descriptor, Bytes) {
  struct Case {
    const char* name;
    Descriptor d;
    Bytes bytes;
  };
  // Optional fields are announced by flag bits ahead of their values. AC-3 with two fields present
  // has flags 0xC0, with all four 0xF0. In the substreams case, 0x0D is 0x08 for the mixing flag,
  // 0x04 for substream 1 and 0x01 for substream 3; the absent substream 2 takes no byte.
  const Case cases[] = {
      {"registration", {DescriptorRegistration{0x4F707573, {}}}, {0x05, 0x04, 'O', 'p', 'u', 's'}},
      {"language", {DescriptorISO639LanguageAndAudioType{{{"eng", 0}, {"ita", 3}}}},
       {0x0A, 0x08, 'e', 'n', 'g', 0x00, 'i', 't', 'a', 0x03}},
      {"AC-3", {DescriptorAC3{13, 8, std::nullopt, std::nullopt, {}}}, {0x6A, 0x03, 0xC0, 13, 8}},
      {"AC-3 all fields", {DescriptorAC3{1, 2, 3, 4, {9}}}, {0x6A, 0x06, 0xF0, 1, 2, 3, 4, 9}},
      {"enhanced AC-3",
       {DescriptorEnhancedAC3{11, 16, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, {}}},
       {0x7A, 0x03, 0xC0, 11, 16}},
      {"enhanced AC-3 substreams",
       {DescriptorEnhancedAC3{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, 1, std::nullopt, 3, {}}},
       {0x7A, 0x03, 0x0D, 1, 3}},
      {"subtitling",
       {DescriptorSubtitling{{{"deu", 0x10, 0x0102, 0x0304}}}},
       {0x59, 0x08, 'd', 'e', 'u', 0x10, 0x01, 0x02, 0x03, 0x04}},
      {"extension", {DescriptorExtension{0x80, {0x02}}}, {0x7F, 0x02, 0x80, 0x02}},
      {"unknown", {DescriptorUnknown{0x26, {1, 2, 3}}}, {0x26, 0x03, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto b = c.d.Marshal();
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(*b, c.bytes) << c.name;
    Descriptor back;
    EXPECT_EQ(back.Unmarshal(c.bytes), c.bytes.size()) << c.name;
    EXPECT_EQ(back, c.d) << c.name;
  }
}

TEST(Descriptor, Errors) {
  EXPECT_EQ(ErrorOf(Descriptor{DescriptorISO639LanguageAndAudioType{{{"en", 0}}}}.Marshal()),
            "invalid language code \"en\"");
  // The body length is a single byte, so 255 is the longest body that can be written.
  EXPECT_EQ(ErrorOf(Descriptor{DescriptorUnknown{0x40, Bytes(256)}}.Marshal()), "descriptor 64 is too long (256 bytes)");
  const Descriptor longest{DescriptorUnknown{0x40, Bytes(255)}};
  EXPECT_TRUE(longest.Marshal());

  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  // Framing errors, where the tag, length or body runs past the buffer, carry no tag. Once the
  // body is delimited, a body too small for its fields is reported with its tag in decimal, so
  // 0x6A appears as 106.
  const Case cases[] = {
      {"one byte", {0x05}, "descriptor is too short"},
      {"length past the buffer", {0x05, 0x04, 'K'}, "descriptor is too short"},
      {"short registration", {0x05, 0x02, 'K', 'L'}, "descriptor 5: body is too short"},
      {"AC-3 flags without values", {0x6A, 0x02, 0xC0, 5}, "descriptor 106: body is too short"},
      {"empty extension", {0x7F, 0x00}, "descriptor 127: body is too short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(UnmarshalDescriptors(c.in)), c.error) << c.name;
  }
  // Descriptors follow each other without separators, and one with an empty body still counts as
  // an entry.
  auto two = UnmarshalDescriptors(Bytes{0x05, 0x04, 'K', 'L', 'V', 'A', 0x26, 0x00});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].Tag(), 0x26);
}

}  // namespace
}  // namespace pelkora::mpegts
