/*
 * Checks what Presentation::Unmarshal takes from a progressive MP4 file and which files it
 * refuses. Most tests change a FileSpec, let Build turn it into bytes box by box, and read them
 * through Open, which keeps the file and its source alive because the sample loaders read from
 * that source later. Others start from Marshal: a round trip, with the mdat also moved to the
 * front, a truncated file and a sparse one beyond 4 GiB. Errors are compared by their exact
 * message, so a change of wording or of the order of checks in the reader shows up here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/format.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"
#include "medialib/formats/mp4/writer.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "medialib/formats/pmp4/presentation_test_util.hpp"

namespace pelkora::pmp4 {
namespace {

using namespace testutil;
using BoxPtr = std::shared_ptr<mp4::Box>;

// T can't be deduced from a lambda, so callers name the box type. That fixes the parameter of
// std::function and lets them pass generic lambdas taking auto&.
template <class T>
BoxPtr Make(std::function<void(T&)> fill) {
  auto b = std::make_shared<T>();
  fill(*b);
  return b;
}

// A hand-made track: an H.264 sample entry (or a closed-caption one) and
// the sample-table boxes that follow the stsd, in that order. Chunk offsets
// count from the first payload byte; the builder adds the mdat's position.
struct TrackSpec {
  uint32_t TimeScale = 90000;
  uint8_t MdhdVersion = 0;
  // Three samples of 3000 units last 9000, so the default media duration adds no delay and the
  // track starts at 0. Only a larger value makes the reader derive a delay from it.
  uint64_t MdhdDuration = 9000;
  std::optional<std::vector<mp4::ElstEntry>> Edits;  // no edts without
  uint8_t ElstVersion = 0;
  // Writes a c608 sample entry instead of the H.264 one. The reader finds no codec in it, parses
  // the rest of the track as usual and then drops it.
  bool Captions = false;
  // Three samples of 3000 units, of 4, 5 and 6 bytes, in one chunk.
  std::vector<BoxPtr> Tables = {
      Make<mp4::Stts>([](auto& b) { b.Entries = {{3, 3000}}; }),
      Make<mp4::Stsc>([](auto& b) { b.Entries = {{1, 3, 1}}; }),
      Make<mp4::Stsz>([](auto& b) {
        // SampleSize stays 0, which tells the reader to take the sizes from EntrySizes. The three
        // add up to the 15 bytes of kPayloads.
        b.SampleCount = 3;
        b.EntrySizes = {4, 5, 6};
      }),
      Make<mp4::Stco>([](auto& b) { b.ChunkOffsets = {0}; }),
  };
};

// The defaults give a file that reads without error, so a test changes just the part it is about.
struct FileSpec {
  bool Ftyp = true;
  bool Mvex = false;
  // Units per second of the edit lists' segment durations; media times count in the track's own
  // TimeScale instead.
  uint32_t MovieTimeScale = 1000;
  std::vector<TrackSpec> Tracks = {TrackSpec{}};
};

// The payloads: "AAAA", "BBBBB", "CCCCCC".
const common::Bytes kPayloads = {'A', 'A', 'A', 'A', 'B', 'B', 'B', 'B', 'B', 'C', 'C', 'C', 'C', 'C', 'C'};

// ftyp, mdat, then the moov.
common::Bytes Build(const FileSpec& f) {
  seekablebuffer::Buffer buf;
  mp4::Writer w(buf);
  // EXPECT rather than ASSERT: a failed write is recorded and building goes on, since Build has to
  // return bytes.
  const auto must = [](const auto& r) { EXPECT_TRUE(r) << r.error().Message(); };
  if (f.Ftyp) {
    mp4::Ftyp ftyp;
    ftyp.MajorBrand = "isom";
    must(w.WriteBox(ftyp));
  }
  mp4::Mdat mdat;
  mdat.Data = kPayloads;
  auto mdatPos = w.WriteBox(mdat);
  // The payload starts after the 8-byte box header, a 32-bit size and the four-letter type.
  // Writing the mdat before the moov means this position is known by the time the chunk offsets
  // are written.
  const uint64_t base = static_cast<uint64_t>(*mdatPos) + 8;

  must(w.WriteBoxStart(mp4::ContainerBox("moov")));
  mp4::Mvhd mvhd;
  mvhd.Timescale = f.MovieTimeScale;
  must(w.WriteBox(mvhd));
  for (size_t i = 0; i < f.Tracks.size(); ++i) {
    const TrackSpec& t = f.Tracks[i];
    must(w.WriteBoxStart(mp4::ContainerBox("trak")));
    mp4::Tkhd tkhd;
    // IDs count from 1 in the order of the specs, so a test can tell from the ID which tracks were
    // kept.
    tkhd.TrackID = static_cast<uint32_t>(i + 1);
    must(w.WriteBox(tkhd));
    // The edts has to stand between tkhd and mdia: the reader accepts it only while it waits for
    // the mdia, and a bare edts without an elst would leave it stuck.
    if (t.Edits) {
      must(w.WriteBoxStart(mp4::ContainerBox("edts")));
      mp4::Elst elst;
      elst.Version = t.ElstVersion;
      elst.Entries = *t.Edits;
      must(w.WriteBox(elst));
      must(w.EndBox());
    }
    must(w.WriteBoxStart(mp4::ContainerBox("mdia")));
    mp4::Mdhd mdhd;
    mdhd.Version = t.MdhdVersion;
    mdhd.Timescale = t.TimeScale;
    mdhd.Duration = t.MdhdDuration;
    must(w.WriteBox(mdhd));
    must(w.WriteBoxStart(mp4::ContainerBox("minf")));
    must(w.WriteBoxStart(mp4::ContainerBox("stbl")));
    mp4::Stsd stsd;
    stsd.EntryCount = 1;
    must(w.WriteBoxStart(stsd));
    if (t.Captions) {
      must(w.WriteBox(mp4::UnknownBox("c608", common::Bytes(8))));
    } else {
      mp4::CodecInfo info;
      must(info.Fill(H264()));
      must(mp4::WriteCodecBoxes(w, H264(), 1, info, 1, 1));
      // WriteCodecBoxes leaves the sample entry open, so this closes it. The caption branch writes
      // a finished box and has nothing to close.
      must(w.EndBox());
    }
    must(w.EndBox());  // stsd
    // Boxes go out in the order listed, even an order the reader refuses, which the error cases
    // rely on. Chunk offsets are rebased in a fresh box because copies of a spec share their boxes
    // through BoxPtr; adding the base in place would shift them again at the next Build.
    for (const auto& b : t.Tables) {
      if (auto* stco = dynamic_cast<mp4::Stco*>(b.get())) {
        mp4::Stco abs;
        for (uint32_t o : stco->ChunkOffsets) abs.ChunkOffsets.push_back(static_cast<uint32_t>(o + base));
        must(w.WriteBox(abs));
      } else if (auto* co64 = dynamic_cast<mp4::Co64*>(b.get())) {
        mp4::Co64 abs;
        for (uint64_t o : co64->ChunkOffsets) abs.ChunkOffsets.push_back(o + base);
        must(w.WriteBox(abs));
      } else {
        must(w.WriteBox(*b));
      }
    }
    for (int k = 0; k < 4; ++k) must(w.EndBox());  // stbl, minf, mdia, trak
  }
  // Comes after complete tracks, so it is the mvex itself that makes the reader fail, not an
  // unfinished sample table.
  if (f.Mvex) must(w.WriteBox(mp4::ContainerBox("mvex")));
  must(w.EndBox());  // moov
  return buf.Take();
}

// A file in memory and what was read of it; the loaders read from Src.
struct Opened {
  // Src is built from the member File, so File must be declared before it. The loaders in P hold a
  // pointer to Src, so the object must stay at one address and outlive their calls.
  explicit Opened(common::Bytes f) : File(std::move(f)), Src(File) {}
  common::Bytes File;
  mp4::BytesReader Src;
  Presentation P;
};

// Returns the object by pointer so that Src keeps its address. The status comes back through `ok`,
// and the object is returned on failure too, so callers check `ok` before they look at the tracks.
std::unique_ptr<Opened> Open(common::Bytes file, common::Status& ok) {
  auto o = std::make_unique<Opened>(std::move(file));
  ok = o->P.Unmarshal(o->Src);
  return o;
}

// Gives the payload as text, or the reason there is none, so that one string comparison covers a
// missing loader, a failed load and differing bytes, and a mismatch prints which it was.
std::string Loaded(const Sample& s) {
  if (!s.GetPayload) return "no loader";
  auto b = s.GetPayload();
  if (!b) return b.error().String();
  return std::string(common::AsString(*b));
}

// The single chunk starts at payload byte 0, so with sizes 4, 5 and 6 the samples lie at 0, 4 and
// 9 from there. Each loader seeks before it reads and depends on no earlier call.
TEST(PresentationUnmarshal, HandMadeFile) {
  const common::Bytes file = Build(FileSpec{});
  mp4::BytesReader r(file);
  Presentation p;
  ASSERT_TRUE(p.Unmarshal(r));
  ASSERT_EQ(p.Tracks.size(), 1u);
  const Track& t = p.Tracks[0];
  EXPECT_EQ(t.ID, 1);
  EXPECT_EQ(t.TimeScale, 90000u);
  EXPECT_EQ(t.TimeOffset, 0);
  EXPECT_EQ(t.Codec, H264());
  ASSERT_EQ(t.Samples.size(), 3u);
  const char* want[] = {"AAAA", "BBBBB", "CCCCCC"};
  // Loaders may be called in any order.
  for (int i : {2, 0, 1}) {
    const Sample& s = t.Samples[static_cast<size_t>(i)];
    EXPECT_EQ(s.Duration, 3000u);
    EXPECT_EQ(s.PTSOffset, 0);
    EXPECT_FALSE(s.IsNonSyncSample);
    EXPECT_EQ(s.PayloadSize, static_cast<uint32_t>(4 + i));
    EXPECT_EQ(Loaded(s), want[i]);
  }
}

// readStss first marks all samples as non-sync and then clears the listed ones, hence the
// difference between no stss and an empty one. Sample numbers count from 1: {2} clears the flag of
// index 1. A ctts may cover fewer samples than the track has; the rest keep offset 0.
TEST(PresentationUnmarshal, SampleFlagsAndOffsets) {
  struct Case {
    const char* name;
    std::vector<BoxPtr> extra;  // after the stts
    std::vector<bool> nonSync;
    std::vector<int32_t> ptsOffsets;
  };
  const std::vector<Case> cases = {
      {"no stss: every sample is a sync sample", {}, {false, false, false}, {0, 0, 0}},
      {"empty stss: none is", {Make<mp4::Stss>([](auto&) {})}, {true, true, true}, {0, 0, 0}},
      {"stss", {Make<mp4::Stss>([](auto& b) { b.SampleNumbers = {2}; })}, {true, false, true}, {0, 0, 0}},
      {"ctts version 0, for the first two samples",
       {Make<mp4::Ctts>([](auto& b) { b.Entries = {{1, 6000}, {1, 3000}}; })},
       {false, false, false},
       {6000, 3000, 0}},
      {"ctts version 1",
       {Make<mp4::Ctts>([](auto& b) {
         b.Version = 1;
         b.Entries = {{2, 0}, {1, -3000}};
       })},
       {false, false, false},
       {0, 0, -3000}},
      {"ctts version 2 is not read",
       {Make<mp4::Ctts>([](auto& b) {
         // The entry asks for an offset of 5 on three samples, but the reader applies offsets of
         // versions 0 and 1 only. The result is 0, without an error.
         b.Version = 2;
         b.Entries = {{3, 5}};
       })},
       {false, false, false},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec f;
    auto& tables = f.Tracks[0].Tables;
    // Right after the stts, because that box creates the samples which stss and ctts then modify;
    // before it, the reader would refuse them.
    tables.insert(tables.begin() + 1, c.extra.begin(), c.extra.end());
    common::Status ok;
    auto opened = Open(Build(f), ok);
    const Presentation& p = opened->P;
    ASSERT_TRUE(ok) << ok.error().Message();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(p.Tracks[0].Samples[i].IsNonSyncSample, c.nonSync[i]) << i;
      EXPECT_EQ(p.Tracks[0].Samples[i].PTSOffset, c.ptsOffsets[i]) << i;
    }
  }
}

// Where a track starts: the media time of its edit (encoder delay, priming,
// reordering) and its delay, either a media duration longer than the
// samples (this package's writer) or empty edits (ffmpeg).
TEST(PresentationUnmarshal, TimeOffset) {
  // The result is the delay minus the media time. The samples last 9000, so a media duration of
  // 18000 means a delay of 9000, and a media time of 30000 then gives -21000. If the media is no
  // longer than the samples, the empty edits count instead, scaled from the movie's 1000 units per
  // second: 228 * 48000 / 1000 = 10944, and (60 + 40) * 90000 / 1000 - 1024 = 7976.
  struct Case {
    const char* name;
    uint32_t timeScale;
    uint64_t mdhdDuration;
    // Entries start with the segment duration and the media time; a media time of -1 marks an
    // empty edit. With nullopt no edts is written at all.
    std::optional<std::vector<mp4::ElstEntry>> edits;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"media as long as the samples", 90000, 9000, std::nullopt, 0},
      {"no media duration", 90000, 0, std::nullopt, 0},
      {"edit from the start", 90000, 9000, {{{100, 0, 1, 0}}}, 0},
      {"media longer than the samples", 90000, 18000, {{{100, -1, 1, 0}, {100, 0, 1, 0}}}, 9000},
      // The first presented sample 9000 late, at media time 30000.
      {"media longer than the samples, media time", 90000, 18000, {{{100, -1, 1, 0}, {1000, 30000, 1, 0}}}, -21000},
      {"media time", 90000, 9000, {{{100, 2048, 1, 0}}}, -2048},
      // Written by an earlier writer with the media duration cut by the offset.
      {"media time, shorter media", 90000, 0, {{{100, 9000, 1, 0}}}, -9000},
      {"empty edit", 48000, 9000, {{{228, -1, 1, 0}, {790, 0, 1, 0}}}, 10944},
      {"empty edits and media time", 90000, 9000, {{{60, -1, 1, 0}, {40, -1, 1, 0}, {1000, 1024, 1, 0}}}, 7976},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec f;
    f.Tracks[0].TimeScale = c.timeScale;
    f.Tracks[0].MdhdDuration = c.mdhdDuration;
    f.Tracks[0].Edits = c.edits;
    common::Status ok;
    auto opened = Open(Build(f), ok);
    const Presentation& p = opened->P;
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(p.Tracks[0].TimeOffset, c.want);
  }
}

TEST(PresentationUnmarshal, Errors) {
  using Tables = std::vector<BoxPtr>;
  // The case with MaxSamples + 1 fails before any sample is created, since readStts checks the
  // count ahead of the insertion.
  const auto stts = [](uint32_t n) { return Make<mp4::Stts>([n](auto& b) { b.Entries = {{n, 3000}}; }); };
  const auto stsc = [](uint32_t perChunk) {
    return Make<mp4::Stsc>([perChunk](auto& b) { b.Entries = {{1, perChunk, 1}}; });
  };
  const auto stsz = [](std::vector<uint32_t> sizes) {
    return Make<mp4::Stsz>([sizes](auto& b) {
      b.SampleCount = static_cast<uint32_t>(sizes.size());
      b.EntrySizes = sizes;
    });
  };
  const auto stco = [](std::vector<uint32_t> offsets) {
    return Make<mp4::Stco>([offsets](auto& b) { b.ChunkOffsets = offsets; });
  };
  // Replaces the whole list of tables, so a case spells out just the boxes needed to reach its
  // error; what would follow the failing box can be left off.
  const auto tables = [](Tables t) { return [t](FileSpec& f) { f.Tracks[0].Tables = t; }; };

  struct Case {
    const char* name;
    // Applied to a default FileSpec, which reads without error, so the message is due to this
    // change. For example, the stsc entries {1, 2} and {3, 1} mean 3 - 1 = 2 chunks of 2 samples,
    // and the fourth sample exceeds the track's three. An stco without offsets matches zero
    // chunks, but then covers 0 of 3 samples and fails before a later stsc is seen.
    std::function<void(FileSpec&)> change;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no ftyp", [](FileSpec& f) { f.Ftyp = false; }, "unexpected box 'moov'"},
      {"fragmented", [](FileSpec& f) { f.Mvex = true; }, "fragmented MP4 files are not supported"},
      {"no tracks", [](FileSpec& f) { f.Tracks.clear(); }, "no tracks found"},
      {"only a closed-caption track", [](FileSpec& f) { f.Tracks[0].Captions = true; }, "no tracks found"},
      {"time scale 0", [](FileSpec& f) { f.Tracks[0].TimeScale = 0; }, "invalid timescale"},
      {"stts beyond the sample limit", tables({stts(MaxSamples + 1)}), "max samples reached"},
      {"stsz one sample short", tables({stts(3), stsc(3), stsz({4, 5}), stco({0})}), "invalid stsz"},
      {"sample size 0", tables({stts(3), stsc(3), stsz({4, 0, 6}), stco({0})}), "invalid sample size"},
      {"stsc with 0 samples per chunk", tables({stts(3), stsc(0), stsz({4, 5, 6}), stco({0})}), "invalid stsc"},
      {"stsc whose last entry does not divide the samples", tables({stts(3), stsc(2), stsz({4, 5, 6}), stco({0})}),
       "invalid stsc"},
      {"stsc with more samples than the track",
       tables({stts(3), Make<mp4::Stsc>([](auto& b) { b.Entries = {{1, 2, 1}, {3, 1, 1}}; }), stsz({4, 5, 6})}),
       "invalid stsc"},
      {"stco with another number of chunks", tables({stts(3), stsc(3), stsz({4, 5, 6}), stco({0, 9})}),
       "invalid stco"},
      // Samples that no chunk covers would have no loader.
      {"no stsc", tables({stts(3), stsz({4, 5, 6}), stco({})}), "invalid stsc"},
      {"stsc after stco", tables({stts(3), stsz({4, 5, 6}), stco({}), stsc(3)}), "invalid stsc"},
      {"stss of sample 0", tables({stts(3), Make<mp4::Stss>([](auto& b) { b.SampleNumbers = {1, 0}; })}),
       "invalid stss"},
      {"stss beyond the samples", tables({stts(3), Make<mp4::Stss>([](auto& b) { b.SampleNumbers = {4}; })}),
       "invalid stss"},
      {"ctts beyond the samples",
       tables({stts(3), Make<mp4::Ctts>([](auto& b) { b.Entries = {{2, 0}, {2, 0}}; })}), "invalid ctts"},
      {"second stsz", tables({stts(3), stsz({4, 5, 6}), stsz({4, 5, 6})}), "unexpected box 'stsz'"},
      {"stco before stsz", tables({stts(3), stsc(3), stco({0})}), "unexpected box 'stco'"},
      {"no stts", tables({stsc(3)}), "unexpected box 'stsc'"},
      {"no chunk offsets", tables({stts(3), stsc(3), stsz({4, 5, 6})}), "parse error"},
      {"no chunk offsets, then a track",
       [&](FileSpec& f) {
         // Without chunk offsets the first track is incomplete, so the next trak box is refused on
         // the spot. With no track behind it, the same gap surfaces only at the end of the file,
         // as "parse error".
         f.Tracks[0].Tables = {stts(3), stsc(3), stsz({4, 5, 6})};
         f.Tracks.push_back(TrackSpec{});
       },
       "unexpected box 'trak'"},
      {"version 1 media duration beyond the offsets",
       [](FileSpec& f) {
         f.Tracks[0].MdhdVersion = 1;
         // The delay becomes exactly 2^31, one more than an int32_t holds. The value is far below
         // the 2^63 limit for version 1, so it is the final range check of timeOffset that fails.
         f.Tracks[0].MdhdDuration = 9000 + (uint64_t{1} << 31);
       },
       "invalid duration"},
      {"media time beyond the offsets",
       [](FileSpec& f) {
         // Version 1 stores 64-bit media times, which this value needs. The offset would be -(2^31
         // + 1), one below the smallest int32_t; a media time of 2^31 would still fit.
         f.Tracks[0].ElstVersion = 1;
         f.Tracks[0].Edits = {{{1000, (int64_t{1} << 31) + 1, 1, 0}}};
       },
       "invalid duration"},
      {"negative media time", [](FileSpec& f) { f.Tracks[0].Edits = {{{1000, -2, 1, 0}}}; }, "invalid elst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSpec f;
    c.change(f);
    common::Status ok;
    Open(Build(f), ok);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.err);
  }
}

TEST(PresentationUnmarshal, TracksWithoutSupportedCodecAreLeftOut) {
  FileSpec f;
  // The unsupported track sits in the middle to show that dropping it disturbs neither neighbour.
  // The third track moves up to index 1 but keeps its ID 3 and its own loaders.
  f.Tracks.resize(3);
  f.Tracks[1].Captions = true;
  common::Status ok;
  auto opened = Open(Build(f), ok);
  ASSERT_TRUE(ok) << ok.error().Message();
  const Presentation& p = opened->P;
  ASSERT_EQ(p.Tracks.size(), 2u);
  EXPECT_EQ(p.Tracks[0].ID, 1);
  EXPECT_EQ(p.Tracks[1].ID, 3);
  EXPECT_EQ(Loaded(p.Tracks[1].Samples[1]), "BBBBB");
}

// The first stsc entry spans 2 - 1 = 1 chunk of one sample; the last takes the remaining two
// samples as one chunk of two. Chunks need not lie in file order: the first sample is read at
// payload byte 7 ("BBC"), the other two back to back from byte 0 ("AAA", "ABB").
TEST(PresentationUnmarshal, ChunkOffsetsIn64Bits) {
  FileSpec f;
  f.Tracks[0].Tables = {
      Make<mp4::Stts>([](auto& b) { b.Entries = {{3, 3000}}; }),
      Make<mp4::Stsc>([](auto& b) { b.Entries = {{1, 1, 1}, {2, 2, 1}}; }),
      Make<mp4::Stsz>([](auto& b) {
        // A nonzero SampleSize holds for all samples of the track, so no EntrySizes are given.
        b.SampleSize = 3;
        b.SampleCount = 3;
      }),
      Make<mp4::Co64>([](auto& b) { b.ChunkOffsets = {7, 0}; }),
  };
  common::Status ok;
  auto opened = Open(Build(f), ok);
  ASSERT_TRUE(ok) << ok.error().Message();
  const Presentation& p = opened->P;
  const auto& s = p.Tracks[0].Samples;
  EXPECT_EQ(Loaded(s[0]), "BBC");
  EXPECT_EQ(Loaded(s[1]), "AAA");
  EXPECT_EQ(Loaded(s[2]), "ABB");
}

// A file cut inside a payload: the loaders of the payloads that remain work,
// the others fail.
TEST(PresentationUnmarshal, CutFile) {
  // The payloads are "aaaa", "bbbb" and "cccc", at the end of the file. Unmarshal still succeeds
  // after the cut because it reads no payload; the damage appears when a loader compares its
  // position with the end of the source.
  Presentation p;
  p.Tracks.push_back(Track{1, 90000, 0, H264(), Samples(3, 3000, 4, 'a')});
  common::Bytes written = MarshalOK(p);
  written.resize(written.size() - 6);  // the last payload and two bytes of the second
  common::Status ok;
  auto opened = Open(written, ok);
  ASSERT_TRUE(ok) << ok.error().Message();
  const Presentation& cut = opened->P;
  const auto& s = cut.Tracks[0].Samples;
  EXPECT_EQ(Loaded(s[0]), "aaaa");
  auto second = s[1].GetPayload();
  ASSERT_FALSE(second);
  // The second payload begins inside the file but only 2 of its 4 bytes are left, hence
  // ErrUnexpectedEOF. The third begins past the end, which gives ErrEOF.
  EXPECT_TRUE(second.error().Is(mp4::ErrUnexpectedEOF)) << second.error().Message();
  auto third = s[2].GetPayload();
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(common::ErrEOF)) << third.error().Message();
  // Loading again after two failures works because the loader seeks afresh and keeps no state.
  EXPECT_EQ(Loaded(s[0]), "aaaa");
}

// Moves the mdat of a file written by Marshal (ftyp, moov, mdat) in front
// of the moov, shifting the chunk offsets.
common::Bytes MdatFirst(const common::Bytes& file) {
  // Expects the moov to be directly followed by the mdat, and the mdat to run to the end of the
  // file; the copies below cut at these two boundaries.
  const auto boxes = Boxes(file);
  const FoundBox* moov = FindBox(boxes, "moov");
  const FoundBox* mdat = FindBox(boxes, "mdat");
  const auto moovBegin = file.begin() + moov->Info.Offset;
  const auto mdatBegin = file.begin() + mdat->Info.Offset;
  common::Bytes out(file.begin(), moovBegin);
  out.insert(out.end(), mdatBegin, file.end());
  const size_t moovPos = out.size();
  out.insert(out.end(), moovBegin, mdatBegin);
  for (const auto& b : boxes) {
    if (b.Path != "moov/trak/mdia/minf/stbl/stco") continue;
    mp4::Stco stco = *dynamic_cast<const mp4::Stco*>(b.Record.get());
    // The payloads move forward by the length of the moov that used to precede them: with a moov
    // of 1200 bytes, a chunk at 1500 is now at 300. The number of offsets is unchanged, so the new
    // stco has the same length and overwrites the old one in place.
    for (auto& o : stco.ChunkOffsets) o -= static_cast<uint32_t>(moov->Info.Size);
    auto bytes = mp4::MarshalBox(stco);
    // Info.Offset refers to the original file, so the box's distance from the start of the moov is
    // added to the moov's new position.
    const auto at = static_cast<std::ptrdiff_t>(moovPos) + (b.Info.Offset - moov->Info.Offset);
    std::copy(bytes->begin(), bytes->end(), out.begin() + at);
  }
  return out;
}

TEST(PresentationUnmarshal, ReadsWhatMarshalWrites) {
  for (int32_t timeOffset : {0, 9000, -9000}) {
    for (bool mdatFirst : {false, true}) {
      SCOPED_TRACE(common::Sprintf("time offset %d, mdat first %t", timeOffset, mdatFirst));
      Presentation in;
      // IDs 7 and 9 differ from the tracks' positions, so they must really be read from the file.
      // The negative PTS offset needs signed ctts offsets, and the mix of sync and non-sync
      // samples needs an stss.
      in.Tracks.push_back(Track{7, 90000, timeOffset, H264(),
                                {MakeSample(3000, 100, 'a', nullptr, 3000), MakeSample(3000, 50, 'b', nullptr, 0, true),
                                 MakeSample(6000, 50, 'c', nullptr, -3000, true)}});
      in.Tracks.push_back(Track{9, 48000, -1024, AAC(), Samples(4, 1024, 10, '0')});
      common::Bytes file = MarshalOK(in);
      if (mdatFirst) file = MdatFirst(file);

      common::Status ok;
      auto opened = Open(file, ok);
      const Presentation& out = opened->P;
      ASSERT_TRUE(ok) << ok.error().Message();
      ASSERT_EQ(out.Tracks.size(), in.Tracks.size());
      for (size_t t = 0; t < in.Tracks.size(); ++t) {
        const Track& a = in.Tracks[t];
        const Track& b = out.Tracks[t];
        EXPECT_EQ(b.ID, a.ID);
        EXPECT_EQ(b.TimeScale, a.TimeScale);
        EXPECT_EQ(b.TimeOffset, a.TimeOffset);
        EXPECT_EQ(b.Codec, a.Codec);
        ASSERT_EQ(b.Samples.size(), a.Samples.size());
        for (size_t i = 0; i < a.Samples.size(); ++i) {
          EXPECT_EQ(b.Samples[i].Duration, a.Samples[i].Duration);
          EXPECT_EQ(b.Samples[i].PTSOffset, a.Samples[i].PTSOffset);
          EXPECT_EQ(b.Samples[i].IsNonSyncSample, a.Samples[i].IsNonSyncSample);
          EXPECT_EQ(b.Samples[i].PayloadSize, a.Samples[i].PayloadSize);
          // Both sides are loaded: the input's loaders generate their bytes anew at each call, the
          // output's read them from the file.
          EXPECT_EQ(Loaded(b.Samples[i]), Loaded(a.Samples[i]));
        }
      }
    }
  }
}

// A file beyond 4 GiB, written and read back without the memory: the last
// payloads come from their 64-bit positions.
TEST(PresentationUnmarshal, BeyondFourGiB) {
  const common::SharedBytes zeros(common::Bytes(MiB16, 0));
  // 260 payloads of 16 MiB make 4160 MiB, just over the 4096 MiB that 32-bit offsets reach. The
  // video samples are slices of the one buffer of zeros, and SparseFile keeps a single byte of
  // such large writes.
  const Presentation in = Large(std::vector<uint32_t>(260, MiB16), zeros);
  SparseFile file;
  ASSERT_TRUE(in.Marshal(file));
  ASSERT_GT(file.Size(), uint64_t{1} << 32);

  Presentation out;
  // Writing does not move SparseFile's read position, so reading starts at 0 without a seek.
  auto ok = out.Unmarshal(file);
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(out.Tracks.size(), 2u);
  ASSERT_EQ(out.Tracks[0].Samples.size(), 260u);
  ASSERT_EQ(out.Tracks[1].Samples.size(), 260u);
  // Sample values wrap at 256, so these are 250 to 255 and then 0 to 3; the cast to char wraps the
  // same way. Except for the 0 they differ from the video's zeros, so a loader that landed in a
  // video payload would be noticed.
  for (size_t i = 250; i < 260; ++i) {
    EXPECT_EQ(Loaded(out.Tracks[1].Samples[i]), std::string(3, static_cast<char>(i))) << i;
  }
  auto last = out.Tracks[0].Samples.back().GetPayload();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, zeros);
}

}  // namespace
}  // namespace pelkora::pmp4
