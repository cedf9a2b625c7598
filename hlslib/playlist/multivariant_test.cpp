/*
 * Exercises the multivariant reader and writer, and the package-level Unmarshal that detects the
 * playlist kind. The round-trip tests read or build a record, compare the written text in full or
 * in part, and mostly read it back. The table tests pin exact error messages, including the
 * prefixes added as an error passes up from a variant or rendition to the playlist.
 */
#include "hlslib/playlist/multivariant.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/round_trip_test_util.hpp"

namespace sundrel::playlist {
namespace {

using common::testing::ErrorOf;

// Calls the record's own reader, so kind detection plays no part: a text without variants fails
// here with "no variants found", where the package-level Unmarshal says "EOF".
common::Result<Multivariant> ReadMultivariant(std::string_view text) {
  Multivariant m;
  if (auto ok = m.Unmarshal(common::AsBytes(text)); !ok) return common::Fail(ok.error());
  return m;
}

// Dereferences the result unchecked, which holds because Multivariant::Marshal has no failing
// path.
std::string Write(const Multivariant& m) { return *m.Marshal(); }

TEST(Multivariant, ReadWriteAndReadBack) {
  // The input mixes in what the reader must tolerate: a carriage return after the header, a stray
  // URI line and a media playlist tag. None of them may leave a trace in the record.
  auto m = ReadMultivariant(
      "#EXTM3U\r\n"
      "#EXT-X-VERSION:6\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-START:TIME-OFFSET=-3\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",AUTOSELECT=YES,DEFAULT=YES,"
      "CHANNELS=\"2\",URI=\"en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch\",AUTOSELECT=NO,DEFAULT=yes,FORCED=YES,URI=\"\"\n"
      "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc1\",INSTREAM-ID=\"CC1\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"s\",URI=\"s.m3u8\"\n"
      "ignored-uri.m3u8\n"
      "#EXT-X-TARGETDURATION:4\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS=\"avc1.64001f,mp4a.40.2\","
      "RESOLUTION=1280x720,FRAME-RATE=29.97,AUDIO=\"aac\",SUBTITLES=\"subs\",CLOSED-CAPTIONS=\"cc\"\n"
      "hi/index.m3u8\n"
      "#EXT-X-STREAM-INF:CODECS=\"\",VIDEO=\"v\"\n"
      "lo/index.m3u8\n");
  // Stops the test on failure, since the lines below dereference m. The size checks are assertions
  // for the same reason: elements are indexed after them.
  ASSERT_TRUE(m) << ErrorOf(m);
  EXPECT_EQ(m->Version, 6);
  EXPECT_TRUE(m->IndependentSegments);
  EXPECT_EQ(m->Start->TimeOffset, std::chrono::seconds(-3));
  ASSERT_EQ(m->Variants.size(), 2U);
  const auto& hi = m->Variants[0];
  EXPECT_EQ(hi.Bandwidth, 1280000);
  EXPECT_EQ(hi.AverageBandwidth, 1000000);
  EXPECT_EQ(hi.Codecs, (std::vector<std::string>{"avc1.64001f", "mp4a.40.2"}));
  EXPECT_EQ(hi.Resolution, "1280x720");
  // Exact comparison works because the parser and the literal both yield the double nearest to
  // 29.97.
  EXPECT_EQ(hi.FrameRate, 29.97);
  EXPECT_EQ(hi.URI, "hi/index.m3u8");
  const auto& lo = m->Variants[1];
  EXPECT_EQ(lo.Bandwidth, 0);  // missing
  // A present but empty CODECS is one empty entry, not an empty list.
  EXPECT_EQ(lo.Codecs, std::vector<std::string>{""});
  EXPECT_EQ(lo.Video, "v");
  ASSERT_EQ(m->Renditions.size(), 4U);
  // The initializer follows the order of the fields, so the name stands before the language
  // although LANGUAGE comes first in the text. Reordering the struct's fields would change what
  // these values mean.
  EXPECT_EQ(m->Renditions[0], (MultivariantRendition{"AUDIO", "aac", "English", "en", true, true, false, "2", "en.m3u8",
                                                     std::nullopt}));
  // NO and lower-case yes read as false; an empty URI is present.
  EXPECT_EQ(m->Renditions[1], (MultivariantRendition{"AUDIO", "aac", "Deutsch", "", false, false, true, std::nullopt,
                                                     "", std::nullopt}));
  EXPECT_EQ(m->Renditions[2].InStreamID, "CC1");

  const std::string written = Write(*m);
  // The output differs from the input where the writer normalizes: -3 becomes -3.00000, 29.97
  // becomes 29.970, the missing BANDWIDTH becomes 0, and flags that read as false vanish along
  // with the skipped lines.
  EXPECT_EQ(written,
            "#EXTM3U\n"
            "#EXT-X-VERSION:6\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-START:TIME-OFFSET=-3.00000\n"
            "\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",AUTOSELECT=YES,DEFAULT=YES,"
            "CHANNELS=\"2\",URI=\"en.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",NAME=\"Deutsch\",FORCED=YES,URI=\"\"\n"
            "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"cc1\",INSTREAM-ID=\"CC1\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"s\",URI=\"s.m3u8\"\n"
            "\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1280000,AVERAGE-BANDWIDTH=1000000,CODECS=\"avc1.64001f,mp4a.40.2\","
            "RESOLUTION=1280x720,FRAME-RATE=29.970,AUDIO=\"aac\",SUBTITLES=\"subs\",CLOSED-CAPTIONS=\"cc\"\n"
            "hi/index.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=0,CODECS=\"\",VIDEO=\"v\"\n"
            "lo/index.m3u8\n");
  auto again = ReadMultivariant(written);
  ASSERT_TRUE(again) << ErrorOf(again);
  // Compared with the normalized record, because writing rounds some values and the second read
  // sees the rounded ones.
  EXPECT_EQ(*again, testing::Normalize(*m));
}

TEST(Multivariant, BlankLinesOfTheWriter) {
  Multivariant m;
  m.Version = 3;
  // Codecs stays empty on purpose of the expected text: the writer still emits CODECS="". With no
  // renditions, a single blank line separates the version from the variant.
  m.Variants.push_back(MultivariantVariant{});
  m.Variants[0].Bandwidth = 1;
  m.Variants[0].URI = "main_stream.m3u8";
  m.Variants[0].FrameRate = 30;
  EXPECT_EQ(Write(m), "#EXTM3U\n#EXT-X-VERSION:3\n\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"\",FRAME-RATE=30.000\nmain_stream.m3u8\n");
}

TEST(Multivariant, LargeFrameRateReadsBack) {
  // Fixed notation of 2.9e62 has 63 digits before the point.
  auto m = ReadMultivariant("#EXTM3U\n#EXT-X-STREAM-INF:FRAME-RATE=2.9e62\nv.m3u8\n");
  ASSERT_TRUE(m) << ErrorOf(m);
  const std::string written = Write(*m);
  // The digits are the exact value of the double nearest to 2.9e62, which is why they are not 29
  // followed by zeros.
  EXPECT_NE(written.find("FRAME-RATE=289999999999999983895021543445505590361171083744393784811585536.000"),
            std::string::npos)
      << written;
  auto again = ReadMultivariant(written);
  ASSERT_TRUE(again);
  // Equality is exact: the fixed form spells out the whole value, so parsing it must return the
  // same double.
  EXPECT_EQ(again->Variants[0].FrameRate, m->Variants[0].FrameRate);
}

TEST(Multivariant, Errors) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Most rows hold one fault each. A blank line or a comment after the stream tag is taken as the
  // URI, not skipped over. Version 11 is reported although the text has no variants either,
  // because the first error ends reading before the final check.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n", "no variants found"},
      {"#EXTM3U\n#EXT-X-VERSION:11\n", "unsupported HLS version (11)"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n\nx.m3u8\n", "invalid variant: invalid URI: "},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n# comment\nx.m3u8\n", "invalid variant: invalid URI: # comment"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1", "invalid variant: invalid URI: "},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=x\nx.m3u8\n", "invalid variant: parsing \"x\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:FRAME-RATE=NaN\nx.m3u8\n", "invalid variant: parsing \"NaN\": invalid syntax"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:CODECS=\"a\nx.m3u8\n", "invalid variant: value end delimiter not found"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=TEXT,GROUP-ID=\"g\"\n", "invalid rendition: invalid type: TEXT"},
      {"#EXTM3U\n#EXT-X-MEDIA:GROUP-ID=\"g\"\n", "invalid rendition: missing type"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO\n", "invalid rendition: GROUP-ID missing"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"g\"\n", "invalid rendition: URI is required for type SUBTITLES"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"g\",URI=\"u\",INSTREAM-ID=\"CC1\"\n",
       "invalid rendition: URI is forbidden for type CLOSED-CAPTIONS"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"g\"\n", "invalid rendition: missing INSTREAM-ID"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"g\",INSTREAM-ID=\"CC1\"\n",
       "invalid rendition: INSTREAM-ID is forbidden for type VIDEO"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=VIDEO,GROUP-ID=\"g\",CHANNELS=\"2\"\n",
       "invalid rendition: CHANNELS is forbidden for type VIDEO"},
      {"#EXTM3U\n#EXT-X-START:TIME-OFFSET=0\n", "TIME-OFFSET missing"},
      {"EXTM3U\n", "M3U8 header is missing"},
  };
  // The text is streamed into the message to show which row failed.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(ReadMultivariant(c.text)), c.error) << c.text;
}

TEST(Unmarshal, TellsTheKind) {
  struct Case {
    std::string_view text;
    std::string error;
    // Looked at only for rows that read successfully, so failing rows leave it at false.
    bool media = false;
  };
  // An empty error means success. In the second row the #EXTINF line comes after the deciding tag,
  // and the multivariant reader skips it as unknown.
  const Case cases[] = {
      {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n", "", true},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:2,\n", "", false},
      // The first deciding line wins; the other kind's reader then runs.
      {"#EXTM3U\n#EXTINF:2,\ns.ts\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", "duration is missing"},
      {"#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\"\n", "EOF"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1", "EOF"},  // a last line without a line feed is not examined
      {"", "EOF"},
      {"#EXTINF:2,\n", "M3U8 header is missing"},
  };
  for (const auto& c : cases) {
    auto pl = Unmarshal(common::AsBytes(c.text));
    EXPECT_EQ(ErrorOf(pl), c.error) << c.text;
    if (pl) {
      // The two casts together prove the kind: a media row must be a Media and not a Multivariant,
      // any other successful row the reverse.
      EXPECT_EQ(dynamic_cast<Media*>(pl->get()) != nullptr, c.media) << c.text;
      EXPECT_EQ(dynamic_cast<Multivariant*>(pl->get()) == nullptr, c.media) << c.text;
    }
  }
}

}  // namespace
}  // namespace sundrel::playlist
