#include "internal/recorder/format_mpegts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "internal/recorder/peer_test_util.hpp"
#include "internal/recorder/test_support.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::recorder {
namespace {

namespace rf = rivelka::format;
namespace mpegts = pelkora::mpegts;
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
  const std::string input = src / "in.ts";
  int status = 0;
  const std::string out = RunCommand(
      "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
      "-t 7 -c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k "
      "-f mpegts " + Quote(input),
      &status);
  ASSERT_EQ(status, 0) << out;

  auto bytes = platform::ReadFile(input, 64 * 1024 * 1024);
  ASSERT_TRUE(bytes);
  common::BytesReader br(common::ByteView(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  mpegts::Reader r;
  r.R = &br;
  ASSERT_TRUE(r.Initialize());

  auto h264 = std::make_shared<rf::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  auto aac = std::make_shared<rf::MPEG4Audio>();
  aac->PayloadTyp = 97;
  aac->SizeLength = 13;
  aac->IndexLength = 3;
  aac->IndexDeltaLength = 3;
  std::shared_ptr<mpegts::Track> vt;
  std::shared_ptr<mpegts::Track> at;
  for (const auto& t : r.Tracks()) {
    if (dynamic_cast<const mpegts::codecs::H264*>(t->Codec.get()) != nullptr) vt = t;
    if (const auto* c = dynamic_cast<const mpegts::codecs::MPEG4Audio*>(t->Codec.get()); c != nullptr) {
      at = t;
      aac->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(c->Config);
    }
  }
  ASSERT_TRUE(vt && at);

  Fixture f(stream::testing::Desc({{"video", h264}, {"audio", aac}}));
  ASSERT_TRUE(f.init_ok);
  f.rec.SegmentDuration = 2s;
  f.Start();
  int64_t last_audio = 0;
  // The span of decode times fed, in 90 kHz ticks.
  int64_t first_dts = INT64_MAX;
  int64_t last_dts = INT64_MIN;
  auto span = [&](int64_t dts) {
    first_dts = std::min(first_dts, dts);
    last_dts = std::max(last_dts, dts);
  };
  r.OnDataH264(*vt, [&](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
    span(dts);
    f.Write(0, pts, unit::PayloadH264(std::vector<common::SharedBytes>(au.begin(), au.end())),
            std::chrono::nanoseconds(pts * 100000 / 9));
    return common::Ok();
  });
  r.OnDataMPEG4Audio(*at, [&](int64_t pts, std::span<const common::SharedBytes> aus) {
    span(pts);
    last_audio = pts * 48000 / 90000;
    f.Write(1, last_audio, unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(aus.begin(), aus.end())),
            std::chrono::nanoseconds(pts * 100000 / 9));
    return common::Ok();
  });
  while (r.Read()) {
  }
  // Ends the run once every unit was taken: an audio unit an hour off.
  f.Write(1, last_audio + 1024, unit::PayloadMPEG4Audio({stream::testing::B({0x21, 0x10})}), 2h);
  ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
  const auto created = f.created.WaitFor(1);
  f.rec.Close();
  const auto segs = f.completed.Now();
  ASSERT_GE(segs.size(), 3U);
  EXPECT_EQ(f.created.Now().size(), segs.size());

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
  EXPECT_NEAR(std::chrono::duration<double>(total).count(), static_cast<double>(last_dts - first_dts) / 90000, 0.041);
}

}  // namespace
}  // namespace velm::recorder
