/*
 * Exercises the media playlist reader and writer together, mostly through the small helpers that
 * go from text to object and back. Two long example playlists are read, written and read again,
 * and one hand-built playlist pins the exact output text. Further tests cover which segment a key
 * belongs to, tolerance for line endings and unknown tags, the wording of errors, and very large
 * input. Where reading and writing lose detail, the comparison is made with a normalized copy of
 * the first object.
 */
#include "hlslib/playlist/media.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "hlslib/playlist/round_trip_test_util.hpp"

namespace sundrel::playlist {
namespace {

using common::testing::ErrorOf;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Turns the status of Unmarshal into a result, so that a test can check either the playlist or the
// error text from one value.
common::Result<Media> Read(std::string_view text) {
  Media m;
  if (auto ok = m.Unmarshal(common::AsBytes(text)); !ok) return common::Fail(ok.error());
  return m;
}

// Dereferences without a check, which holds because Media::Marshal has no failing path.
std::string Write(const Media& m) { return *m.Marshal(); }

// The low-latency playlist of RFC 8216bis (section 9.4) and its delta update
// (section 9.5).
constexpr std::string_view kLowLatency =
    "#EXTM3U\n"
    "#EXT-X-TARGETDURATION:4\n"
    "#EXT-X-VERSION:6\n"
    "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0,CAN-SKIP-UNTIL=12.0\n"
    "#EXT-X-PART-INF:PART-TARGET=0.33334\n"
    "#EXT-X-MEDIA-SEQUENCE:266\n"
    "#EXT-X-PROGRAM-DATE-TIME:2019-02-14T02:13:36.106Z\n"
    "#EXT-X-MAP:URI=\"init.mp4\"\n"
    "#EXTINF:4.00008,\n"
    "fileSequence266.mp4\n"
    "#EXTINF:4.00008,\n"
    "fileSequence267.mp4\n"
    "#EXTINF:4.00008,\n"
    "fileSequence268.mp4\n"
    "#EXTINF:4.00008,\n"
    "fileSequence269.mp4\n"
    "#EXTINF:4.00008,\n"
    "fileSequence270.mp4\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.0.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.1.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.2.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.3.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.4.mp4\",INDEPENDENT=YES\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.5.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.6.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.7.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.8.mp4\",INDEPENDENT=YES\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.9.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.10.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.11.mp4\"\n"
    "#EXTINF:4.00008,\n"
    "fileSequence271.mp4\n"
    "#EXT-X-PROGRAM-DATE-TIME:2019-02-14T02:14:00.106Z\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.a.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.b.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.c.mp4\"\n"
    "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"filePart272.d.mp4\"\n"
    "#EXT-X-RENDITION-REPORT:URI=\"../1M/waitForMSN.php\",LAST-MSN=273,LAST-PART=2\n"
    "#EXT-X-RENDITION-REPORT:URI=\"../4M/waitForMSN.php\",LAST-MSN=273,LAST-PART=1\n";

// Lists segments from 269 on, since three are skipped after media sequence 266. The line that
// starts with "# " is a comment to the reader, and four parts follow the last segment.
constexpr std::string_view kDeltaUpdate =
    "#EXTM3U\n"
    "# Following the example above, this Playlist is a response to: GET "
    "https://example.com/2M/waitForMSN.php?_HLS_msn=273&_HLS_part=3&_HLS_skip=YES\n"
    "#EXT-X-TARGETDURATION:4\n"
    "#EXT-X-VERSION:9\n"
    "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=1.0,CAN-SKIP-UNTIL=12.0\n"
    "#EXT-X-PART-INF:PART-TARGET=0.33334\n"
    "#EXT-X-MEDIA-SEQUENCE:266\n"
    "#EXT-X-SKIP:SKIPPED-SEGMENTS=3\n"
    "#EXTINF:4.00008,\n"
    "fileSequence269.mp4\n"
    "#EXTINF:4.00008,\n"
    "fileSequence270.mp4\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.0.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart271.1.mp4\",INDEPENDENT=YES\n"
    "#EXTINF:4.00008,\n"
    "fileSequence271.mp4\n"
    "#EXT-X-PROGRAM-DATE-TIME:2019-02-14T02:14:00.106Z\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.a.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.b.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart272.c.mp4\"\n"
    "#EXT-X-PART:DURATION=0.33334,URI=\"filePart273.0.mp4\",INDEPENDENT=YES\n"
    "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"filePart273.1.mp4\"\n"
    "#EXT-X-RENDITION-REPORT:URI=\"../1M/waitForMSN.php\",LAST-MSN=273,LAST-PART=3\n"
    "#EXT-X-RENDITION-REPORT:URI=\"../4M/waitForMSN.php\",LAST-MSN=273,LAST-PART=3\n";

// The tags come in another order than the writer uses, with the target duration ahead of the
// version, so this also shows that reading does not depend on the order.
TEST(Media, LowLatencyExample) {
  auto m = Read(kLowLatency);
  ASSERT_TRUE(m) << ErrorOf(m);
  EXPECT_EQ(m->Version, 6);
  EXPECT_EQ(m->TargetDuration, 4);
  ASSERT_TRUE(m->ServerControl);
  // The members follow the attributes of the line: blocking reload, a part hold-back of 1.0 s and
  // a skip limit of 12.0 s.
  EXPECT_EQ(*m->ServerControl, (MediaServerControl{true, seconds(1), seconds(12)}));
  EXPECT_EQ(m->PartInf->PartTarget, nanoseconds(333340000));
  EXPECT_EQ(m->MediaSequence, 266);
  EXPECT_EQ(m->Map->URI, "init.mp4");
  // Segments 266 to 271. The three parts of 272 have no URI line after them and so make no seventh
  // segment.
  ASSERT_EQ(m->Segments.size(), 6U);
  // 4.00008 × 10^9 is 4000079999.9999995 in double precision, truncated.
  EXPECT_EQ(m->Segments[0].Duration, nanoseconds(4000079999));
  // The date came before the map line and the first EXTINF; it waits in the segment under
  // construction until the first URI line completes it.
  EXPECT_EQ(MarshalTime(*m->Segments[0].DateTime), "2019-02-14T02:13:36.106Z");
  EXPECT_EQ(m->Segments[5].URI, "fileSequence271.mp4");
  // Parts 271.0 to 271.11 stand before the EXTINF of their segment, so they are collected before
  // its duration and URI are known.
  ASSERT_EQ(m->Segments[5].Parts.size(), 12U);
  EXPECT_TRUE(m->Segments[5].Parts[4].Independent);
  EXPECT_FALSE(m->Segments[5].Parts[5].Independent);
  // The date and the parts after the last segment belong to the segment in
  // progress: the parts are the playlist's, the date is not kept.
  ASSERT_EQ(m->Parts.size(), 3U);
  EXPECT_EQ(m->Parts[2].URI, "filePart272.c.mp4");
  // Without BYTERANGE-START the hint starts at 0, and without a length it has none.
  EXPECT_EQ(m->PreloadHint, (MediaPreloadHint{"filePart272.d.mp4", 0, std::nullopt}));
  ASSERT_EQ(m->RenditionReport.size(), 2U);
  EXPECT_EQ(m->RenditionReport[1], (MediaRenditionReport{"../4M/waitForMSN.php", 273, 1}));
}

// The written text is not compared with the input, since tag order and comments differ; the
// objects are compared, and then the first written text with the second.
TEST(Media, ExamplesReadWriteAndReadBackEqual) {
  for (auto text : {kLowLatency, kDeltaUpdate}) {
    auto first = Read(text);
    ASSERT_TRUE(first) << ErrorOf(first);
    const std::string written = Write(*first);
    auto again = Read(written);
    ASSERT_TRUE(again) << ErrorOf(again) << "\n" << written;
    EXPECT_EQ(*again, testing::Normalize(*first)) << written;
    // 4.00008 reads as 4000079999 ns, is written with five decimals as 4.00008 again, and so reads
    // back to the same count.
    EXPECT_EQ(*again, *first) << written;  // these examples lose nothing
    // Writing is stable after one pass: what was read from written text gives that text again.
    EXPECT_EQ(Write(*again), written);
  }
  auto delta = Read(kDeltaUpdate);
  // Three skipped segments come before the first one listed, and they add no entries to Segments.
  EXPECT_EQ(delta->Skip, MediaSkip{3});
}

TEST(Media, ExactText) {
  // The values are method, URI, IV, key format and format versions; the two empty ones leave no
  // attribute in the expected key line.
  auto key = std::make_shared<MediaKey>(MediaKey{"AES-128", "k1", "0x01", "", ""});
  Media m;
  m.Version = 10;
  m.IndependentSegments = true;
  m.AllowCache = false;
  m.TargetDuration = 2;
  // Blocking reload is false and the skip limit is absent, so PART-HOLD-BACK is the one attribute
  // written.
  m.ServerControl = MediaServerControl{false, milliseconds(500), std::nullopt};
  m.PartInf = MediaPartInf{milliseconds(200)};
  m.MediaSequence = 7;
  m.DiscontinuitySequence = 2;
  m.PlaylistType = std::string(MediaPlaylistTypeEvent);
  // A start of 0 that is set is still written, as "720@0"; compare the segment below whose range
  // has no start.
  m.Map = MediaMap{"init.mp4", 720, 0};
  m.Start = MultivariantStart{milliseconds(-1500)};
  m.Skip = MediaSkip{4};
  MediaSegment s1;
  s1.Duration = seconds(2);
  s1.URI = "seg7.mp4";
  s1.Key = key;
  s1.Gap = true;
  s1.Discontinuity = true;
  s1.DateTime = *ParseTime("2024-05-01T10:00:00.5Z");
  s1.Bitrate = 800;
  s1.Parts = {MediaPart{milliseconds(200), "part0.mp4", true, 100, 20, true}};
  MediaSegment s2;
  // 1.999995 s becomes 2.00000 with five decimals, so reading it back gives 2 s and not the
  // original value.
  s2.Duration = nanoseconds(1999995000);
  s2.Title = "two";
  s2.URI = "seg8.mp4";
  s2.Key = std::make_shared<MediaKey>(*key);  // equal: no new key line
  s2.ByteRangeLength = 1000;
  // The copy brings the title "two" and the range length 1000 along, which is why both appear
  // again with seg9.
  MediaSegment s3 = s2;
  s3.URI = "seg9.mp4";
  // The key differs from the one in force, so it gets a line, but with method NONE its URI is not
  // written.
  s3.Key = std::make_shared<MediaKey>(MediaKey{"NONE", "ignored", "", "", ""});
  // With a start the range is written "1000@5"; for s2, which has none, it is just "1000".
  s3.ByteRangeStart = 5;
  m.Segments = {s1, s2, s3};
  // These parts must come out after the last segment, where the reader takes them as parts of the
  // segment in progress.
  m.Parts = {MediaPart{milliseconds(200), "part3.mp4", false, std::nullopt, std::nullopt, false}};
  m.PreloadHint = MediaPreloadHint{"part4.mp4", 10, 20};
  // The last part is absent, so the report ends after LAST-MSN.
  m.RenditionReport = {MediaRenditionReport{"audio.m3u8", 9, std::nullopt}};
  m.Endlist = true;

  // Pins the whole order: playlist tags first, then per segment the key line, its other tags, its
  // parts, EXTINF, byte range and URI, and at the end the trailing parts, hint, reports and end
  // mark.
  EXPECT_EQ(Write(m),
            "#EXTM3U\n"
            "#EXT-X-VERSION:10\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-ALLOW-CACHE:NO\n"
            "#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-SERVER-CONTROL:PART-HOLD-BACK=0.50000\n"
            "#EXT-X-PART-INF:PART-TARGET=0.20000\n"
            "#EXT-X-MEDIA-SEQUENCE:7\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:2\n"
            "#EXT-X-PLAYLIST-TYPE:EVENT\n"
            "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
            "#EXT-X-START:TIME-OFFSET=-1.50000\n"
            "#EXT-X-SKIP:SKIPPED-SEGMENTS=4\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\",IV=0x01\n"
            "#EXT-X-DISCONTINUITY\n"
            "#EXT-X-GAP\n"
            "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00.5Z\n"
            "#EXT-X-BITRATE:800\n"
            "#EXT-X-PART:DURATION=0.20000,URI=\"part0.mp4\",INDEPENDENT=YES,BYTERANGE=\"100@20\",GAP=YES\n"
            "#EXTINF:2.00000,\n"
            "seg7.mp4\n"
            "#EXTINF:2.00000,two\n"
            "#EXT-X-BYTERANGE:1000\n"
            "seg8.mp4\n"
            "#EXT-X-KEY:METHOD=NONE\n"
            "#EXTINF:2.00000,two\n"
            "#EXT-X-BYTERANGE:1000@5\n"
            "seg9.mp4\n"
            "#EXT-X-PART:DURATION=0.20000,URI=\"part3.mp4\"\n"
            "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part4.mp4\",BYTERANGE-START=10,BYTERANGE-LENGTH=20\n"
            "#EXT-X-RENDITION-REPORT:URI=\"audio.m3u8\",LAST-MSN=9\n"
            "#EXT-X-ENDLIST\n");

  // Read back: equal once durations are rounded and the NONE key lost its URI.
  auto again = Read(Write(m));
  ASSERT_TRUE(again) << ErrorOf(again);
  // The input is normalized rather than the result, because the loss happened in writing.
  EXPECT_EQ(*again, testing::Normalize(m));
}

TEST(Media, KeyLinesOncePerChange) {
  const auto a = std::make_shared<MediaKey>(MediaKey{"AES-128", "a", "", "", ""});
  const auto b = std::make_shared<MediaKey>(MediaKey{"AES-128", "b", "", "", ""});
  Media m;
  // Writing would accept 0, but the read at the end of this test would fail with "TARGETDURATION
  // not set".
  m.TargetDuration = 1;
  // Six segments but three key lines: a at the first, b at the fourth and a again at the sixth.
  // The fifth holds a separate object equal to b, which must not cause a line.
  for (const auto& k : {a, a, std::shared_ptr<MediaKey>(), b, std::make_shared<MediaKey>(*b), a}) {
    MediaSegment s;
    s.Duration = seconds(1);
    s.URI = "s";
    s.Key = k;
    m.Segments.push_back(s);
  }
  const std::string text = Write(m);
  // A segment without a key writes none and does not reset the memory.
  EXPECT_EQ(text.substr(text.find("#EXT-X-KEY")),
            "#EXT-X-KEY:METHOD=AES-128,URI=\"a\"\n#EXTINF:1.00000,\ns\n#EXTINF:1.00000,\ns\n#EXTINF:1.00000,\ns\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"b\"\n#EXTINF:1.00000,\ns\n#EXTINF:1.00000,\ns\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"a\"\n#EXTINF:1.00000,\ns\n");
  // Read back, the segment without a key inherits the one before it.
  auto again = Read(text);
  ASSERT_TRUE(again);
  // The third segment had no key when written. The text cannot express that after a key line, so
  // it comes back with a.
  EXPECT_EQ(*again->Segments[2].Key, *a);
  EXPECT_EQ(again->Segments[0].Key.get(), again->Segments[2].Key.get());  // held once
}

// The order of lines decides: a segment takes the key in force at its EXTINF line, so a key line
// placed after that waits for the next segment.
TEST(Media, KeysApplyFromTheNextSegment) {
  auto m = Read(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
      "#EXTINF:2,\na.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXTINF:2,\nb.ts\n"
      "#EXTINF:2,\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k2\",KEYFORMAT=\"identity\",KEYFORMATVERSIONS=\"1\"\nc.ts\n"
      "#EXTINF:2,\nd.ts\n"
      "#EXT-X-KEY:IV=0x1\n#EXTINF:2,\ne.ts\n");
  ASSERT_TRUE(m) << ErrorOf(m);
  ASSERT_EQ(m->Segments.size(), 5U);
  // No key line has been read yet, so the pointer is null rather than a key with method NONE.
  EXPECT_FALSE(m->Segments[0].Key);
  EXPECT_EQ(m->Segments[1].Key->URI, "k1");
  EXPECT_EQ(m->Segments[2].Key->URI, "k1");  // the key came between EXTINF and URI
  // The key that arrived too late for c.ts starts here.
  EXPECT_EQ(*m->Segments[3].Key, (MediaKey{"SAMPLE-AES", "k2", "", "identity", "1"}));
  // A new key line replaces the former key whole: URI and format of k2 do not carry over.
  EXPECT_EQ(*m->Segments[4].Key, (MediaKey{"", "", "0x1", "", ""}));  // no METHOD: accepted
}

// The same content is read with CRLF and with LF line ends; blank lines, comments, unknown tags
// and a tag of another playlist kind must not disturb it.
TEST(Media, ReadingRules) {
  auto crlf = Read(
      "#EXTM3U\r\n#EXT-X-VERSION:10\r\n\r\n# a comment\r\n#EXT-X-UNKNOWN:1\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\n"
      "#EXT-X-TARGETDURATION:4.9\r\n#EXT-X-ALLOW-CACHE:yes\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n"
      "#EXTINF:2.5,  a title \r\n a.ts\r\n#EXTINF:3\r\nb.ts");
  ASSERT_TRUE(crlf) << ErrorOf(crlf);
  EXPECT_EQ(crlf->Version, 10);
  // 4.9 is cut at the point and reads as 4, where rounding would give 5.
  EXPECT_EQ(crlf->TargetDuration, 4);
  // The value is set but false: the lower-case "yes" does not match "YES", and an absent tag would
  // leave the optional empty.
  EXPECT_EQ(crlf->AllowCache, false);
  EXPECT_TRUE(crlf->IndependentSegments);
  ASSERT_EQ(crlf->Segments.size(), 2U);
  EXPECT_EQ(crlf->Segments[0].Title, "a title");
  EXPECT_EQ(crlf->Segments[0].URI, " a.ts");  // the URI line is not trimmed
  EXPECT_EQ(crlf->Segments[1].Title, "");     // no comma
  EXPECT_EQ(crlf->Segments[1].URI, "b.ts");   // last line without a line feed

  auto lf = Read(
      "#EXTM3U\n#EXT-X-VERSION:10\n\n# a comment\n#EXT-X-UNKNOWN:1\n#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "#EXT-X-TARGETDURATION:4.9\n#EXT-X-ALLOW-CACHE:yes\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXTINF:2.5,  a title \n a.ts\n#EXTINF:3\nb.ts\n");
  ASSERT_TRUE(lf);
  // Equality over all members shows that no carriage return stays in a title or URI, and that the
  // final line feed makes no difference.
  EXPECT_EQ(*lf, *crlf);

  // The part follows the last URI line, so it must land in the playlist's Parts and not in the
  // segment. Its range is given without quotes, and 10@2 reads as length 10 from start 2.
  auto parts = Read(
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns.mp4\n"
      "#EXT-X-PART:DURATION=0.5,URI=\"p.mp4\",GAP=NO,INDEPENDENT=yes,BYTERANGE=10@2\n");
  ASSERT_TRUE(parts) << ErrorOf(parts);
  EXPECT_EQ(parts->Parts, (std::vector<MediaPart>{{milliseconds(500), "p.mp4", false, 10, 2, true}}));
}

TEST(Media, Errors) {
  // The head supplies the target duration and kSeg a complete segment, so neither final check of
  // Unmarshal can hide the error that the body should cause.
  constexpr std::string_view kHead = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  constexpr std::string_view kSeg = "#EXTINF:2,\ns.ts\n";
  struct Case {
    std::string body;  // after kHead, before kSeg
    std::string error;
  };
  // Some values fail for their size and not their form: 2147483648 is 2^31, one above the largest
  // signed 32-bit integer. A written zero for TIME-OFFSET or PART-TARGET gives the same message as
  // a missing attribute.
  const Case cases[] = {
      {"#EXT-X-VERSION:11\n", "unsupported HLS version (11)"},
      {"#EXT-X-VERSION:x\n", "parsing \"x\": invalid syntax"},
      {"#EXT-X-MEDIA-SEQUENCE:2147483648\n", "parsing \"2147483648\": value out of range"},
      {"#EXT-X-DISCONTINUITY-SEQUENCE:-1\n", "parsing \"-1\": invalid syntax"},
      {"#EXT-X-PLAYLIST-TYPE:LIVE\n", "invalid playlist type: LIVE"},
      {"#EXT-X-MAP:BYTERANGE=1\n", "URI not found"},
      {"#EXT-X-MAP:URI=\"\"\n", "URI not found"},
      {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=x\n", "parsing \"x\": invalid syntax"},
      {"#EXT-X-KEY:METHOD=AES-256\n", "invalid method: AES-256"},
      {"#EXT-X-KEY:METHOD=AES-128\n", "URI is required for method AES-128"},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"\"\n", "URI is required for method SAMPLE-AES"},
      {"#EXT-X-KEY:METHOD\n", "key not found"},
      {"#EXT-X-KEY:URI=\"k\n", "value end delimiter not found"},
      {"#EXT-X-KEY:URI=\"k\"IV=1\n", "delimiter not found"},
      {"#EXT-X-START:PRECISE=YES\n", "TIME-OFFSET missing"},
      {"#EXT-X-START:TIME-OFFSET=0\n", "TIME-OFFSET missing"},
      {"#EXT-X-SKIP:RECENTLY-REMOVED-DATERANGES=\"\"\n", "SKIPPED-SEGMENTS missing"},
      {"#EXT-X-SERVER-CONTROL:PART-HOLD-BACK=x\n", "parsing \"x\": invalid syntax"},
      {"#EXT-X-PART-INF:PART-TARGET=0\n", "PART-TARGET missing"},
      {"#EXT-X-PROGRAM-DATE-TIME:yesterday\n", "parsing time \"yesterday\": invalid date and time"},
      {"#EXT-X-BITRATE:1.5\n", "parsing \"1.5\": invalid syntax"},
      {"#EXT-X-BYTERANGE:1@x\n", "parsing \"x\": invalid syntax"},
      {"#EXTINF:0,\nzero.ts\n", "duration is missing"},
      {"#EXTINF:inf,\n", "parsing \"inf\": invalid syntax"},
      {"#EXTINF:1e10,\n", "parsing \"1e10\": value out of range"},
      {"uri-without-extinf.ts\n", "duration is missing"},
      {"#EXT-X-PART:URI=\"p\"\n", "DURATION missing"},
      {"#EXT-X-PART:DURATION=1\n", "URI missing"},
      {"#EXT-X-PRELOAD-HINT:TYPE=MAP,URI=\"i\"\n", "unsupported type: MAP"},
      {"#EXT-X-PRELOAD-HINT:URI=\"i\"\n", "TYPE is missing"},
      {"#EXT-X-PRELOAD-HINT:TYPE=PART\n", "URI is missing"},
      {"#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p\",BYTERANGE-START=-1\n", "parsing \"-1\": invalid syntax"},
      {"#EXT-X-RENDITION-REPORT:LAST-MSN=1\n", "URI is missing"},
      {"#EXT-X-RENDITION-REPORT:URI=\"r\"\n", "LAST-MSN is missing"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(kHead) + c.body + std::string(kSeg);
    // The full message is compared, so a change of wording fails here as well. A URI line with no
    // EXTINF before it is caught when the segment is validated, with the same error as a duration
    // of 0.
    EXPECT_EQ(ErrorOf(Read(text)), c.error) << c.body;
  }
  EXPECT_EQ(ErrorOf(Read("#EXTM3U\n#EXTINF:2,\ns.ts\n")), "TARGETDURATION not set");
  // A part alone does not count as a segment: it stays with the unfinished one, and Segments is
  // empty at the end.
  EXPECT_EQ(ErrorOf(Read("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-PART:DURATION=1,URI=\"p\"\n")),
            "no segments found");
  // One space after the header tag is enough to refuse the text, before any other line is read.
  EXPECT_EQ(ErrorOf(Read("#EXTM3U \n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\ns.ts\n")), "M3U8 header is missing");
  // The counterpart to version 11 above: 10 equals MaxSupportedVersion and is accepted, so the
  // error text is empty.
  EXPECT_EQ(ErrorOf(Read(std::string(kHead) + "#EXT-X-VERSION:10\n" + std::string(kSeg))), "");
}

// Guards against cost that grows with segments times key size: 40000 copies of a 200000-byte URI
// would take 8 GB.
TEST(Media, LargePlaylistsStayLinear) {
  // Tens of thousands of segments behind one large key: the key is held once.
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + std::string(200000, 'k') + "\"\n";
  for (int i = 0; i < 40000; ++i) text += "#EXTINF:2,\ns" + std::to_string(i) + ".ts\n";
  auto m = Read(text);
  ASSERT_TRUE(m) << ErrorOf(m);
  ASSERT_EQ(m->Segments.size(), 40000U);
  // The same pointer at both ends shows that the segments share one key object instead of holding
  // equal copies.
  EXPECT_EQ(m->Segments.front().Key.get(), m->Segments.back().Key.get());
  const std::string written = Write(*m);
  // The letter k occurs in the key's URI and nowhere else in the output, so exactly 200000 of them
  // means that the key line was written once.
  EXPECT_EQ(std::count(written.begin(), written.end(), 'k'), 200000);

  // One line of 1 MiB: a quarter of a million attributes.
  std::string line = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:";
  // Four bytes times 262144 is 1048576. Copying the rest of the line for each attribute would make
  // this quadratic.
  for (int i = 0; i < 262144; ++i) line += "A=1,";
  line += "METHOD=NONE\n#EXTINF:2,\ns.ts\n";
  auto one = Read(line);
  ASSERT_TRUE(one) << ErrorOf(one);
  // METHOD is the last attribute, so finding it shows that the list was read to its end and that
  // the repeated unknown name before it was tolerated.
  EXPECT_EQ(one->Segments[0].Key->Method, "NONE");
}

}  // namespace
}  // namespace sundrel::playlist
