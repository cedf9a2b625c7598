#include "internal/recorder/format_mpegts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "internal/recorder/feed_test_util.hpp"
#include "internal/recorder/test_support.hpp"

namespace velm::recorder {
namespace {

namespace rf = rivelka::format;
using namespace std::chrono_literals;
using testing::Fixture;
using testing::Quote;
using testing::RunCommand;

// A writer that records each write's size.
class SizesWriter final : public common::Writer {
 public:
  std::vector<size_t> sizes;
  common::Status Write(common::ByteView data) override {
    sizes.push_back(data.size());
    return common::Ok();
  }
};

// Disk writes happen in blocks of the buffer's size and at flushes only; a
// write larger than the buffer passes whole when nothing is pending.
TEST(BufferedWriter, WritesWholeBlocks) {
  SizesWriter w;
  BufferedWriter bw(w, 10);
  const std::vector<uint8_t> data(25, 1);
  ASSERT_TRUE(bw.Write(common::ByteView(data).first(4)));
  ASSERT_TRUE(bw.Write(common::ByteView(data).first(9)));   // fills 10, 3 pending
  ASSERT_TRUE(bw.Write(common::ByteView(data).first(7)));   // exactly full: 10 pending
  ASSERT_TRUE(bw.Flush());
  ASSERT_TRUE(bw.Write(common::ByteView(data)));  // nothing pending: straight through
  ASSERT_TRUE(bw.Flush());                         // nothing to do
  EXPECT_EQ(w.sizes, (std::vector<size_t>{10, 10, 25}));
}

// Units of a real H.264 (with B-frames) and AAC feed, read from a file that
// ffmpeg wrote, recorded into MPEG-TS segments: every segment opens with a
// key frame as its first video frame, the segments play back to back
// without errors, and the hook durations add up to the recorded time.
TEST(FormatMPEGTS, SegmentsOfAnFFmpegFeedPlayBackToBack) {
  recordstore::testing::TempDir src;
  testing::TSFeed feed(src.Path(), "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
                                   "-c:a aac -b:a 64k", 7);
  ASSERT_EQ(feed.error, "");
  Fixture f(feed.Desc());
  ASSERT_TRUE(f.init_ok);
  f.rec.SegmentDuration = 2s;
  f.Start();
  feed.Feed(f);
  ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
  f.created.WaitFor(1);
  f.rec.Close();
  const auto segs = f.completed.Now();
  ASSERT_GE(segs.size(), 3U);
  EXPECT_EQ(f.created.Now().size(), segs.size());
  int status = 0;

  std::chrono::nanoseconds total{0};
  std::string list;
  for (const auto& s : segs) {
    SCOPED_TRACE(s.path);
    total += s.duration;
    list += "file " + Quote(s.path) + "\n";
    const std::string first = RunCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pict_type "
                                  "-of csv=p=0 -read_intervals %+#1 " + Quote(s.path), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first.substr(0, 3), "1,I") << first;
    // Every segment but the last lasts at least the segment duration.
    if (&s != &segs.back()) {
      EXPECT_GE(s.duration, 2s);
    }
  }
  std::ofstream(src / "list.txt") << list;
  const std::string errors =
      RunCommand("ffmpeg -v error -f concat -safe 0 -i " + Quote(src / "list.txt") + " -f null -", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(errors, "");

  // The recorded time: from the first unit fed to the last one; the decode
  // times the recorder derives for the video may sit up to a frame (40 ms)
  // away from the encoder's own.
  EXPECT_NEAR(std::chrono::duration<double>(total).count(), feed.Span(), 0.041);
}

}  // namespace
}  // namespace velm::recorder
