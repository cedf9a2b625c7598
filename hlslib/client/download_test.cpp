/*
 * Tests the download side of the client without decoding media. A fake HTTP server answers from
 * tables, and a recording processor takes the place of the real ones, so a run reduces to its end
 * error, its payloads and its track names. Some tests call the variant choice, the next-segment
 * rule and the date-time helper directly; the others play a whole presentation through Play and
 * also compare the requests and byte ranges sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/test_util.hpp"
#include "hlslib/client/client.hpp"
#include "hlslib/client/internal.hpp"
#include "hlslib/client/primary_downloader.hpp"
#include "hlslib/client/test_util.hpp"
#include "hlslib/playlist/media.hpp"

// Records in the tables name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sundrel {
namespace {

using common::testing::ErrorOf;
using testing::FakeHTTP;

// A stream processor that announces one track per stream and records the
// segments it is given, as "stream:payload", until the downloads end.
class Recorder {
 public:
  std::vector<std::string> Segments() {
    std::lock_guard lock(mutex_);
    return segments_;
  }

  // The processors keep a bare pointer to this recorder, so it must outlive the client that uses
  // the factory.
  ClientStreamProcessorFactory Factory() {
    return [this](ClientStreamProcessorParams p) -> std::shared_ptr<ClientRunnable> {
      return std::make_shared<Processor>(this, std::move(p));
    };
  }

 private:
  class Processor final : public ClientRunnable {
   public:
    Processor(Recorder* r, ClientStreamProcessorParams p) : r_(r), p_(std::move(p)) {}
    common::Task<common::Status> run() override {
      auto track = std::make_shared<Track>();
      track->ClockRate = 90000;
      // The leading stream has no rendition and is recorded as "main"; the others take the
      // rendition's NAME, such as "en".
      track->Name = p_.Rendition ? p_.Rendition->Name : std::string("main");
      std::vector<std::shared_ptr<Track>> tracks = {track};
      co_await p_.StreamDownloader->setTracks(std::move(tracks));
      while (true) {
        ClientSegmentData d = co_await p_.SegmentQueue->pull();
        // The error comes through the same queue as the segments, so what was queued before it is
        // recorded first. That is why the 404 case still expects s0 and s1.
        if (d.Error) {
          co_await p_.StreamDownloader->onProcessorError(*d.Error);
          // Parks until the pool closes instead of returning at once: a returned failure could
          // become the pool's first error and hide the real end reason.
          co_await p_.Pool->waitClosed();
          co_return common::Fail(common::ErrTerminated);
        }
        // Taken after the pull and released at the end of each turn, so the mutex is not held
        // across a co_await. Processors of several streams write to the same list.
        std::lock_guard lock(r_->mutex_);
        r_->segments_.push_back(track->Name + ":" + std::string(common::AsString(d.Payload)));
      }
    }

   private:
    Recorder* r_;
    ClientStreamProcessorParams p_;
  };

  std::mutex mutex_;
  std::vector<std::string> segments_;
};

// Builds a media playlist of two-second segments named after their sequence numbers: Media(10, 5,
// false) lists seg10.ts to seg14.ts. The extra lines go between the header and the first segment.
std::string Media(int64_t seq, int count, bool endlist, const std::string& extra = "") {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n" + extra;
  for (int i = 0; i < count; ++i) s += "#EXTINF:2,\nseg" + std::to_string(seq + i) + ".ts\n";
  if (endlist) s += "#EXT-X-ENDLIST\n";
  return s;
}

struct Played {
  std::string end;
  std::vector<std::string> segments;
  std::vector<std::string> tracks;
};

// Plays one presentation until it ends by itself. The runtime, the recorder and the result are
// declared before the client, whose callbacks and processors point to them, and the inner scope
// destroys the client before the segments are read.
Played Play(FakeHTTP& http, const std::string& uri, int start_distance = 0, int max_distance = 0) {
  common::Runtime rt(2);
  Recorder rec;
  Played out;
  {
    Client c(rt);
    c.URI = uri;
    c.StartDistance = start_distance;
    c.MaxDistance = max_distance;
    // The deleter does nothing because the fake belongs to the calling test, which still inspects
    // its requests after the run.
    c.HTTPClient = std::shared_ptr<ClientHTTP>(&http, [](ClientHTTP*) {});
    c.NewStreamProcessor = rec.Factory();
    c.OnTracks = [&out](const std::vector<const Track*>& tracks) {
      for (const auto* t : tracks) out.tracks.push_back(t->Name);
      return common::Ok();
    };
    testing::Quiet(c);
    EXPECT_TRUE(c.Start());
    // Waits before closing, so the error is the one that ended playback and not "terminated".
    out.end = ErrorOf(c.Wait2());
    c.Close();
  }
  out.segments = rec.Segments();
  return out;
}

TEST(ClientDownload, VariantChoice) {
  using V = playlist::MultivariantVariant;
  const auto pick = [](std::vector<V> vs) -> int {
    const V* v = clientPickLeadingPlaylist(vs);
    // Turns the returned pointer into an index by its distance from the start of the list; -1
    // stands for no choice.
    return v == nullptr ? -1 : static_cast<int>(v - vs.data());
  };
  const std::vector<std::string> h264aac = {"avc1.64001f", "mp4a.40.2"};
  EXPECT_EQ(pick({V{.Bandwidth = 800000, .Codecs = h264aac}, V{.Bandwidth = 2000000, .Codecs = h264aac}}), 1);
  // On equal bandwidth the first variant stays chosen.
  EXPECT_EQ(pick({V{.Bandwidth = 800000, .Codecs = h264aac}, V{.Bandwidth = 800000, .Codecs = h264aac}}), 0);
  // A variant with an unreadable codec is passed over whatever its bandwidth, so 800000 wins
  // against 9000000.
  EXPECT_EQ(pick({V{.Bandwidth = 800000, .Codecs = h264aac}, V{.Bandwidth = 9000000, .Codecs = {"av01.0.08M.08"}}}), 0);
  EXPECT_EQ(pick({V{.Bandwidth = 9000000, .Codecs = {"av01.0.08M.08"}}}), -1);
  // A variant that declares no codecs is accepted, since nothing rules it out.
  EXPECT_EQ(pick({V{.Bandwidth = 100, .Codecs = {}}}), 0);
  EXPECT_TRUE(clientCheckSupport({"hvc1.1.6.L93.B0", "hev1.1.6.L93.B0", "opus"}));
  EXPECT_FALSE(clientCheckSupport({"ac-3"}));
}

TEST(ClientDownload, NextSegment) {
  struct Case {
    const char* name;
    std::string first;
    std::optional<int64_t> downloaded;  // a segment downloaded before: its sequence number
    std::string reloaded;
    std::string want;  // URI or error
  };
  // In the reload cases segment 100 was the last one downloaded, so 101 is next. Media(95, 12)
  // ends at 106, which leaves six pending, over the limit of five; Media(95, 11) ends at 105 and
  // leaves exactly five. Media(95, 6) ends at 100, so 101 isn't there yet, and Media(102, 6)
  // starts past it.
  const Case cases[] = {
      {"three segments start at the first", Media(0, 3, false), std::nullopt, "", "seg0.ts"},
      {"two segments are not enough", Media(0, 2, false), std::nullopt, "", "there aren't enough segments to fill the buffer"},
      {"on demand starts at the first", Media(5, 10, false, "#EXT-X-PLAYLIST-TYPE:VOD\n"), std::nullopt, "", "seg5.ts"},
      {"ended playlist starts at the first", Media(5, 10, true), std::nullopt, "", "seg5.ts"},
      {"six pending is too late", Media(0, 3, false), 100, Media(95, 12, false), "playback is too late"},
      {"five pending is fine", Media(0, 3, false), 100, Media(95, 11, false), "seg101.ts"},
      {"next not ready", Media(0, 3, false), 100, Media(95, 6, false), "next segment not found or not ready yet"},
      {"next gone", Media(0, 3, false), 100, Media(102, 6, false), "next segment not found or not ready yet"},
      {"ended", Media(0, 3, false), 100, Media(95, 6, true), "end of stream"},
      {"on demand is never too late", Media(0, 30, false, "#EXT-X-PLAYLIST-TYPE:VOD\n"), 0, Media(0, 30, true), "seg1.ts"},
  };
  for (const auto& c : cases) {
    auto first = std::make_unique<playlist::Media>();
    ASSERT_TRUE(first->Unmarshal(common::AsBytes(c.first))) << c.name;
    ClientSettings s;
    s.StartDistance = 3;
    s.MaxDistance = 5;
    // Copied before the original is moved into the downloader, as the cases without a reload pass
    // this same playlist to nextSegment.
    playlist::Media pl = *first;
    ClientStreamDownloader sd(s, true, *common::ParseURL("http://h/x.m3u8"), std::nullopt, std::move(first), nullptr,
                              nullptr);
    // With no segment downloaded the starting rule applies, three from the end for a live
    // playlist. Setting an ID switches to looking for the one that follows it.
    if (c.downloaded) {
      sd.setCurSegmentID(*c.downloaded);
      ASSERT_TRUE(pl.Unmarshal(common::AsBytes(c.reloaded))) << c.name;
    }
    auto got = sd.nextSegment(pl);
    // One string covers both outcomes: the URI of the segment found or the text of the error.
    EXPECT_EQ(got ? (*got)->URI : got.error().String(), c.want) << c.name;
  }
}

TEST(ClientDownload, Runs) {
  // The header line "#EXTM3U" and its newline take 8 bytes, so header and filler together are one
  // byte over the playlist limit.
  const std::string big(clientMaxInboundPlaylistSize + 1 - 8, '#');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<FakeHTTP::Entry>>> table;
    std::string end;
    std::vector<std::string> segments;
    std::vector<std::string> tracks;
  };
  const auto seg = [](const std::string& body) { return std::vector<FakeHTTP::Entry>{{200, body, ""}}; };
  const auto pl = [](const std::string& body) { return std::vector<FakeHTTP::Entry>{{200, body, ""}}; };
  // The AV1 variant has the highest bandwidth but an unsupported codec, so high.m3u8 is expected,
  // along with both renditions of its group "aud". The group "in" is not referenced by any variant
  // and adds no stream.
  const std::string mv =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"a1.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"fr\",URI=\"a2.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"in\",NAME=\"muxed\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aud\"\n"
      "low.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000,CODECS=\"avc1.64001f,mp4a.40.2\",AUDIO=\"aud\"\n"
      "high.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=9000000,CODECS=\"av01.0.08M.08\"\n"
      "av1.m3u8\n";
  // This rendition has no URI: its audio is inside the variant's own segments, so one stream and
  // one track are expected.
  const std::string mv_muxed =
      "#EXTM3U\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"in\",NAME=\"muxed\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"in\"\n"
      "v.m3u8\n";
  const std::string vod1 = Media(0, 1, true);
  // In the first case the playlist lists segments 10 to 14, so playback starts three from the end
  // at 12. After 14 the playlist still has no 15, which ends the run. URLs left out of a table are
  // expected to answer 404. In the redirect case the third field of the entry is the URL the
  // response reports, and the segment must be fetched from there.
  const Case cases[] = {
      {"live: three from the end, then the edge",
       {{"http://h/i.m3u8", pl(Media(10, 5, false))},
        {"http://h/seg12.ts", seg("s12")}, {"http://h/seg13.ts", seg("s13")}, {"http://h/seg14.ts", seg("s14")}},
       "next segment not found or not ready yet",
       {"main:s12", "main:s13", "main:s14"},
       {"main"}},
      {"on demand to its end",
       {{"http://h/i.m3u8", pl(Media(0, 2, false, "#EXT-X-PLAYLIST-TYPE:VOD\n") + "#EXT-X-ENDLIST\n")},
        {"http://h/seg0.ts", seg("s0")}, {"http://h/seg1.ts", seg("s1")}},
       "end of stream",
       {"main:s0", "main:s1"},
       {"main"}},
      {"a 404 segment after the ones queued",
       {{"http://h/i.m3u8", pl(Media(0, 3, true))}, {"http://h/seg0.ts", seg("s0")}, {"http://h/seg1.ts", seg("s1")}},
       "bad status code: 404",
       {"main:s0", "main:s1"},
       {"main"}},
      {"a playlist of 1 MiB and one byte",
       {{"http://h/i.m3u8", pl("#EXTM3U\n" + big)}},
       "size exceeds maximum allowed", {}, {}},
      {"neither kind", {{"http://h/i.m3u8", pl("hello\n")}}, "EOF", {}, {}},
      {"the primary playlist missing", {}, "bad status code: 404", {}, {}},
      {"variant of highest bandwidth and its renditions",
       {{"http://h/i.m3u8", pl(mv)},
        {"http://h/high.m3u8", pl(vod1)},
        {"http://h/a1.m3u8", pl(vod1)},
        {"http://h/a2.m3u8", pl(vod1)},
        {"http://h/seg0.ts", seg("x")}},
       "end of stream",
       {},
       {"main", "en", "fr"}},
      {"a rendition without URI is carried by the variant",
       {{"http://h/i.m3u8", pl(mv_muxed)}, {"http://h/v.m3u8", pl(vod1)}, {"http://h/seg0.ts", seg("x")}},
       "end of stream",
       {"main:x"},
       {"main"}},
      {"an audio group without renditions",
       {{"http://h/i.m3u8",
         pl("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"none\"\nv.m3u8\n")}},
       "no playlist with Group ID \"none\" found", {}, {}},
      {"no supported variant",
       {{"http://h/i.m3u8", pl("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"vp09.00.10.08\"\nv.m3u8\n")}},
       "no variants with supported codecs found", {}, {}},
      {"relative URIs against the redirected URL",
       {{"http://h/i.m3u8", {{200, Media(0, 1, true), "http://other/real/x.m3u8"}}},
        {"http://other/real/x.m3u8", pl(Media(0, 1, true))},
        {"http://other/real/seg0.ts", seg("moved")}},
       "end of stream",
       {"main:moved"},
       {"main"}},
  };
  for (const auto& c : cases) {
    FakeHTTP http;
    for (const auto& [url, es] : c.table) http.Sequence(url, es);
    Played r = Play(http, "http://h/i.m3u8");
    EXPECT_EQ(r.end, c.end) << c.name << " " << ::testing::PrintToString(http.Requests());
    std::vector<std::string> segs = r.segments;
    // The streams download at the same time, so only the number of segments is fixed. The list is
    // then emptied to match the case's empty expectation in the common check below; the order of
    // the tracks is still compared.
    if (std::string(c.name) == "variant of highest bandwidth and its renditions") {
      // Three streams of one segment each, in any order.
      EXPECT_EQ(segs.size(), 3u) << c.name;
      segs.clear();
    }
    EXPECT_EQ(segs, c.segments) << c.name;
    EXPECT_EQ(r.tracks, c.tracks) << c.name;
  }
}

TEST(ClientDownload, ByteRanges) {
  FakeHTTP http;
  // A byte range without an offset continues from the previous one: the map covers 0-999, the
  // first segment 500 bytes from 1000, and the second 700 bytes from 1500, up to 2199. All three
  // lie in the same file, so the requests differ only in their Range header.
  http.Set("http://h/i.m3u8", {200,
                               "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n"
                               "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"1000\"\n"
                               "#EXTINF:2,\n#EXT-X-BYTERANGE:500@1000\nall.mp4\n"
                               "#EXTINF:2,\n#EXT-X-BYTERANGE:700\nall.mp4\n#EXT-X-ENDLIST\n",
                               ""});
  // Status 206 is accepted here because segments are fetched as partial content; a playlist must
  // answer 200.
  http.Set("http://h/all.mp4", {206, "part", ""});
  Played r = Play(http, "http://h/i.m3u8");
  EXPECT_EQ(r.end, "end of stream");
  EXPECT_EQ(http.Ranges(), (std::vector<std::string>{"http://h/all.mp4 bytes=0-999", "http://h/all.mp4 bytes=1000-1499",
                                                      "http://h/all.mp4 bytes=1500-2199"}));
}

TEST(ClientDownload, LowLatency) {
  // One complete segment of two seconds with a date-time, followed in each response by different
  // parts and hints. The server control line offers skipping, which the reload requests below make
  // use of.
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-TARGETDURATION:2\n"
      "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,CAN-SKIP-UNTIL=12,PART-HOLD-BACK=1\n"
      "#EXT-X-PART-INF:PART-TARGET=0.5\n#EXT-X-MEDIA-SEQUENCE:4\n"
      "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T10:00:00Z\n#EXTINF:2,\nseg4.mp4\n";
  FakeHTTP http;
  http.Set("http://h/i.m3u8?token=t", {200,
                                       head + "#EXT-X-PART:DURATION=0.5,URI=\"p0.mp4\"\n"
                                              "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p1.mp4\"\n",
                                       ""});
  // Reloads add _HLS_skip=YES and keep the token of the original query. The first reload hints at
  // p2.mp4, the second hints at nothing, and that ends the run.
  http.Sequence("http://h/i.m3u8?_HLS_skip=YES&token=t",
                {{200, head + "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p2.mp4\",BYTERANGE-START=10,BYTERANGE-LENGTH=5\n", ""},
                 {200, head, ""}});
  http.Set("http://h/p1.mp4", {200, "one", ""});
  http.Set("http://h/p2.mp4", {206, "two", ""});
  Played r = Play(http, "http://h/i.m3u8?token=t");
  EXPECT_EQ(r.end, "preload hint disappeared");
  EXPECT_EQ(r.segments, (std::vector<std::string>{"main:one", "main:two"}));
  // Playlist and part requests alternate: each hinted part is fetched before the next reload. The
  // part p0.mp4 was already published at the first load and is never requested, as playback starts
  // at the hinted part.
  EXPECT_EQ(http.Requests(),
            (std::vector<std::string>{"http://h/i.m3u8?token=t", "http://h/p1.mp4", "http://h/i.m3u8?_HLS_skip=YES&token=t",
                                      "http://h/p2.mp4", "http://h/i.m3u8?_HLS_skip=YES&token=t"}));
  // Five bytes from 10 end at 14. The first part has no byte range in its hint and is requested
  // whole.
  EXPECT_EQ(http.Ranges(), (std::vector<std::string>{"http://h/p2.mp4 bytes=10-14"}));
  // The date-time of a hinted part follows the last segment and the parts
  // after it.
  playlist::Media pl;
  ASSERT_TRUE(pl.Unmarshal(common::AsBytes(head + "#EXT-X-PART:DURATION=0.5,URI=\"p0.mp4\"\n"
                                                  "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p1.mp4\"\n")));
  auto dt = clientDateTimeOfPreloadHint(pl);
  ASSERT_TRUE(dt);
  // The last segment starts at 10:00:00 and lasts 2 s, and the published part adds 0.5 s, so the
  // hinted part starts 2500 ms after the segment's date-time.
  EXPECT_EQ(*dt, pl.Segments[0].DateTime->TimePoint() + std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace sundrel
