#include <gtest/gtest.h>

#include <limits>

#include "medialib/formats/pmp4/presentation.hpp"
#include "medialib/formats/pmp4/presentation_test_util.hpp"

namespace pelkora::pmp4 {
namespace {

using namespace testutil;

// Video at 90 kHz (100, 50, 50 bytes) and audio at 48 kHz (3 x 10 bytes),
// both starting at 0.
Presentation TwoTracks(std::vector<uint8_t>* loaded) {
  Presentation p;
  p.Tracks.push_back(Track{1, 90000, 0, H264(),
                           {MakeSample(3000, 100, 'a', loaded), MakeSample(3000, 50, 'b', loaded),
                            MakeSample(3000, 50, 'c', loaded)}});
  p.Tracks.push_back(Track{2, 48000, 0, AAC(),
                           {MakeSample(1024, 10, '1', loaded), MakeSample(1024, 10, '2', loaded),
                            MakeSample(1024, 10, '3', loaded)}});
  return p;
}

TEST(PresentationMarshal, InterleavesTracksByDecodeTime) {
  std::vector<uint8_t> loaded;
  MemorySink sink;
  ASSERT_TRUE(TwoTracks(&loaded).Marshal(sink));
  // Equal start times go to the first track.
  EXPECT_EQ(std::string(loaded.begin(), loaded.end()), "a12b3c");

  const auto boxes = Boxes(sink.Data);
  const FoundBox* mdat = FindBox(boxes, "mdat");
  ASSERT_NE(mdat, nullptr);
  EXPECT_EQ(mdat->Info.Size, 238u);
  EXPECT_EQ(mdat->Info.HeaderSize, 8u);
  EXPECT_EQ(mdat->Info.Offset + 238, static_cast<int64_t>(sink.Data.size()));
  // ftyp and moov in one write, then the mdat header and one write per payload.
  EXPECT_EQ(sink.Writes, 2 + 6);

  const uint32_t base = static_cast<uint32_t>(mdat->Info.Offset) + 8;
  const auto stco = FindAll<mp4::Stco>(boxes, "moov/trak/mdia/minf/stbl/stco");
  const auto stsc = FindAll<mp4::Stsc>(boxes, "moov/trak/mdia/minf/stbl/stsc");
  ASSERT_EQ(stco.size(), 2u);
  ASSERT_EQ(stsc.size(), 2u);
  EXPECT_EQ(stco[0]->ChunkOffsets, (std::vector<uint32_t>{base + 0, base + 120, base + 180}));
  EXPECT_EQ(stsc[0]->Entries, (std::vector<mp4::StscEntry>{{1, 1, 1}}));
  EXPECT_EQ(stco[1]->ChunkOffsets, (std::vector<uint32_t>{base + 100, base + 170}));
  EXPECT_EQ(stsc[1]->Entries, (std::vector<mp4::StscEntry>{{1, 2, 1}, {2, 1, 1}}));
  // Every chunk offset points at its payload.
  EXPECT_EQ(sink.Data[base + 120], 'b');
  EXPECT_EQ(sink.Data[base + 170], '3');

  const auto tkhd = FindAll<mp4::Tkhd>(boxes, "moov/trak/tkhd");
  ASSERT_EQ(tkhd.size(), 2u);
  EXPECT_EQ(tkhd[0]->Duration, 100u);
  EXPECT_EQ(tkhd[0]->Width, 1920u << 16);
  EXPECT_EQ(tkhd[0]->Height, 1080u << 16);
  EXPECT_EQ(tkhd[0]->AlternateGroup, 0);
  EXPECT_EQ(tkhd[1]->Duration, 64u);
  EXPECT_EQ(tkhd[1]->AlternateGroup, 1);
  EXPECT_EQ(tkhd[1]->Volume, 0x0100);
  const auto mvhd = FindAll<mp4::Mvhd>(boxes, "moov/mvhd");
  ASSERT_EQ(mvhd.size(), 1u);
  EXPECT_EQ(mvhd[0]->Duration, 100u);
  EXPECT_EQ(mvhd[0]->Timescale, 1000u);
  EXPECT_EQ(mvhd[0]->NextTrackID, 3u);

  const auto hdlr = FindAll<mp4::Hdlr>(boxes, "moov/trak/mdia/hdlr");
  ASSERT_EQ(hdlr.size(), 2u);
  EXPECT_EQ(hdlr[0]->Name, "VideoHandler");
  EXPECT_EQ(hdlr[1]->HandlerType, mp4::BoxType("soun"));
  EXPECT_NE(FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC"), nullptr);
  EXPECT_NE(FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds"), nullptr);
  EXPECT_NE(FindBox(boxes, "moov/trak/mdia/minf/dinf/dref/url "), nullptr);

  const auto stsz = FindAll<mp4::Stsz>(boxes, "moov/trak/mdia/minf/stbl/stsz");
  EXPECT_EQ(stsz[1]->SampleSize, 0u);  // one entry per sample even when all are equal
  EXPECT_EQ(stsz[1]->EntrySizes, (std::vector<uint32_t>{10, 10, 10}));
}

// Edits, track and media durations of a 90 kHz track of 90000 units of
// samples starting at various times. The edits always last as long as the
// track header says, until the last presented sample ends; only a track
// that starts late has a longer media duration (its gap).
TEST(PresentationMarshal, EditsAndDurations) {
  struct Case {
    const char* name;
    int32_t timeOffset;
    std::vector<int32_t> ptsOffsets;  // of the three samples
    std::vector<mp4::ElstEntry> edits;
    uint64_t tkhd;
    uint64_t mdhd;
  };
  const std::vector<Case> cases = {
      {"starts at 0", 0, {0, 0, 0}, {{1000, 0, 1, 0}}, 1000, 90000},
      {"starts late", 9000, {0, 0, 0}, {{100, -1, 1, 0}, {1000, 0, 1, 0}}, 1100, 99000},
      // The first 9000 units precede the start: 900 ms are presented.
      {"starts early", -9000, {0, 0, 0}, {{900, 9000, 1, 0}}, 900, 90000},
      // Reordered frames: presentation times 0, 60000, 30000 after the
      // decode delay of 30000; the last presented sample ends at 90000.
      {"decode delay", -30000, {30000, 60000, 0}, {{1000, 30000, 1, 0}}, 1000, 90000},
      // The first presented sample is the first one, at 9000 + 30000: an
      // empty edit up to it, the media from its composition time on.
      {"late with reordering", 9000, {30000, 60000, 0}, {{433, -1, 1, 0}, {1000, 30000, 1, 0}}, 1433, 129000},
      {"decode delay shorter than the reordering", -9000, {30000, 60000, 0},
       {{233, -1, 1, 0}, {1000, 30000, 1, 0}}, 1233, 111000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presentation p;
    p.Tracks.push_back(Track{1, 90000, c.timeOffset, H264(), {}});
    for (int32_t pts : c.ptsOffsets) p.Tracks[0].Samples.push_back(MakeSample(30000, 10, 0, nullptr, pts));
    const auto boxes = Boxes(MarshalOK(p));
    const auto elst = FindAll<mp4::Elst>(boxes, "moov/trak/edts/elst");
    ASSERT_EQ(elst.size(), 1u);
    EXPECT_EQ(elst[0]->Version, 0);
    EXPECT_EQ(elst[0]->Entries, c.edits);
    EXPECT_EQ(FindAll<mp4::Tkhd>(boxes, "moov/trak/tkhd")[0]->Duration, c.tkhd);
    EXPECT_EQ(FindAll<mp4::Mvhd>(boxes, "moov/mvhd")[0]->Duration, c.tkhd);
    const auto* mdhd = FindAll<mp4::Mdhd>(boxes, "moov/trak/mdia/mdhd")[0];
    EXPECT_EQ(mdhd->Duration, c.mdhd);
    EXPECT_EQ(mdhd->Version, 0);
    EXPECT_EQ(mdhd->Timescale, 90000u);
  }
}

TEST(PresentationMarshal, MediaDurationBeyond32Bits) {
  Presentation p;
  p.Tracks.push_back(Track{1, 1000, 5, AAC(), {MakeSample(0xFFFFFFFF, 1, 0)}});
  const auto boxes = Boxes(MarshalOK(p));
  const auto* mdhd = FindAll<mp4::Mdhd>(boxes, "moov/trak/mdia/mdhd")[0];
  EXPECT_EQ(mdhd->Version, 1);
  EXPECT_EQ(mdhd->Duration, 0xFFFFFFFFull + 5);
}

TEST(PresentationMarshal, SampleTables) {
  Presentation p;
  p.Tracks.push_back(Track{1, 90000, 0, H264(),
                           {MakeSample(3000, 5, 0, nullptr, 0), MakeSample(3000, 6, 0, nullptr, 0, true),
                            MakeSample(1500, 7, 0, nullptr, 3000), MakeSample(1500, 8, 0, nullptr, -1500)}});
  p.Tracks.push_back(Track{2, 48000, 0, AAC(), Samples(3, 1024, 4)});
  const auto boxes = Boxes(MarshalOK(p));

  const auto stts = FindAll<mp4::Stts>(boxes, "moov/trak/mdia/minf/stbl/stts");
  EXPECT_EQ(stts[0]->Entries, (std::vector<mp4::SttsEntry>{{2, 3000}, {2, 1500}}));
  EXPECT_EQ(stts[1]->Entries, (std::vector<mp4::SttsEntry>{{3, 1024}}));
  // Only a track with a non-sync sample has an stss, listing the others.
  const auto stss = FindAll<mp4::Stss>(boxes, "moov/trak/mdia/minf/stbl/stss");
  ASSERT_EQ(stss.size(), 1u);
  EXPECT_EQ(stss[0]->SampleNumbers, (std::vector<uint32_t>{1, 3, 4}));
  // ctts is always there, with signed offsets.
  const auto ctts = FindAll<mp4::Ctts>(boxes, "moov/trak/mdia/minf/stbl/ctts");
  ASSERT_EQ(ctts.size(), 2u);
  EXPECT_EQ(ctts[0]->Version, 1);
  EXPECT_EQ(ctts[0]->Entries, (std::vector<mp4::CttsEntry>{{2, 0}, {1, 3000}, {1, -1500}}));
  EXPECT_EQ(ctts[1]->Version, 1);
  EXPECT_EQ(ctts[1]->Entries, (std::vector<mp4::CttsEntry>{{3, 0}}));
}

// 98 samples of a track whose payloads another track splits into 24 chunks
// of 4 and a last one of 2.
TEST(PresentationMarshal, ChunksOfEqualSizeShareAnEntry) {
  Presentation p;
  p.Tracks.push_back(Track{1, 4, 0, H264(), Samples(98, 1, 1)});
  // One sample a second, the first at 0.875 s: after every fourth sample of
  // the first track.
  p.Tracks.push_back(Track{2, 8, 7, AAC(), Samples(30, 8, 1)});
  const auto boxes = Boxes(MarshalOK(p));
  const auto stsc = FindAll<mp4::Stsc>(boxes, "moov/trak/mdia/minf/stbl/stsc");
  EXPECT_EQ(stsc[0]->Entries, (std::vector<mp4::StscEntry>{{1, 4, 1}, {25, 2, 1}}));
  const auto stco = FindAll<mp4::Stco>(boxes, "moov/trak/mdia/minf/stbl/stco");
  ASSERT_EQ(stco[0]->ChunkOffsets.size(), 25u);
  EXPECT_EQ(stco[0]->ChunkOffsets[1] - stco[0]->ChunkOffsets[0], 4u + 1u);
}

TEST(PresentationMarshal, NoTracks) {
  const common::Bytes file = MarshalOK(Presentation{});
  const auto boxes = Boxes(file);
  std::vector<std::string> paths;
  for (const auto& b : boxes) paths.push_back(b.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"ftyp", "moov", "moov/mvhd", "mdat"}));
  const auto* ftyp = dynamic_cast<const mp4::Ftyp*>(boxes[0].Record.get());
  EXPECT_EQ(ftyp->MajorBrand, mp4::BoxType("isom"));
  EXPECT_EQ(ftyp->MinorVersion, 1u);
  EXPECT_EQ(ftyp->CompatibleBrands, (std::vector<mp4::BoxType>{"isom", "iso2", "mp41", "mp42"}));
  const auto* mvhd = FindAll<mp4::Mvhd>(boxes, "moov/mvhd")[0];
  EXPECT_EQ(mvhd->NextTrackID, 1u);
  EXPECT_EQ(mvhd->Duration, 0u);
  EXPECT_EQ(mvhd->Rate, 0x00010000);
  EXPECT_EQ(mvhd->Volume, 0x0100);
  EXPECT_EQ(boxes.back().Info.Size, 8u);
}

TEST(PresentationMarshal, Errors) {
  struct Case {
    const char* name;
    std::function<void(Presentation&)> change;
    std::string err;
    bool sinkUntouched;
  };
  const std::vector<Case> cases = {
      {"codec record",
       [](Presentation& p) { std::get<mp4::codecs::H264>(p.Tracks[0].Codec).PPS.clear(); },
       "H264 parameters not provided", true},
      {"time scale 0", [](Presentation& p) { p.Tracks[1].TimeScale = 0; }, "invalid timescale", true},
      {"loader",
       [](Presentation& p) {
         p.Tracks[1].Samples[1].GetPayload = []() -> common::Result<common::SharedBytes> {
           return common::Fail("disk failure");
         };
       },
       "disk failure", false},
      {"payload shorter than announced",
       [](Presentation& p) { p.Tracks[0].Samples[2].PayloadSize = 51; },
       "payload of sample 2 of track 1 is 50 bytes instead of 51", false},
      {"no loader", [](Presentation& p) { p.Tracks[0].Samples[0].GetPayload = nullptr; },
       "sample 0 of track 1 has no payload loader", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presentation p = TwoTracks(nullptr);
    c.change(p);
    MemorySink sink;
    auto ok = p.Marshal(sink);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.err);
    EXPECT_EQ(sink.Data.empty(), c.sinkUntouched);
  }
}

// 260 payloads of 16 MiB: the mdat passes 4 GiB, so it gets the 64-bit size
// and the chunk offsets the co64 box.
TEST(PresentationMarshal, BeyondFourGiB) {
  const common::SharedBytes buf(common::Bytes(MiB16, 0));
  const Presentation p = Large(std::vector<uint32_t>(260, MiB16), buf);

  SparseFile sink;
  ASSERT_TRUE(p.Marshal(sink));
  const auto boxes = Boxes(sink.Range(0, sink.WriteStarts[1]));  // the header comes in one write
  EXPECT_TRUE(FindAll<mp4::Stco>(boxes, "moov/trak/mdia/minf/stbl/stco").empty());
  const auto co64 = FindAll<mp4::Co64>(boxes, "moov/trak/mdia/minf/stbl/co64");
  ASSERT_EQ(co64.size(), 2u);

  // The mdat header follows the moov: size 1, "mdat", then the 64-bit size.
  const uint64_t mdatPos = sink.WriteStarts[1];
  EXPECT_EQ(sink.Size(), mdatPos + 16 + 260 * (uint64_t{MiB16} + 3));
  const uint64_t base = mdatPos + 16;
  // Video, audio, video, ... (video first on equal times), one chunk each.
  std::vector<uint64_t> video, audio;
  for (uint64_t i = 0; i < 260; ++i) {
    video.push_back(base + i * (MiB16 + 3));
    audio.push_back(base + i * (MiB16 + 3) + MiB16);
  }
  EXPECT_EQ(co64[0]->ChunkOffsets, video);
  EXPECT_EQ(co64[1]->ChunkOffsets, audio);
  EXPECT_GT(audio.back(), uint64_t{std::numeric_limits<uint32_t>::max()});
  for (size_t i = 0; i < 260; ++i) ASSERT_EQ(sink.Range(audio[i], 3), common::Bytes(3, static_cast<uint8_t>(i))) << i;
  EXPECT_EQ(sink.Range(mdatPos, 8), (common::Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't'}));
  EXPECT_EQ(sink.Range(mdatPos + 8, 8), (common::Bytes{0, 0, 0, 1, 4, 0, 3, 0x1C}));  // 260 * (16 MiB + 3) + 16
}

// Payloads of 2^32 - 256 bytes in all: the mdat keeps its 32-bit size, but
// the last payloads lie beyond 4 GiB from the start of the file, so the
// chunk offsets are 64-bit.
TEST(PresentationMarshal, ChunkOffsetsBeyondFourGiBOnly) {
  const common::SharedBytes buf(common::Bytes(MiB16, 0));
  std::vector<uint32_t> sizes(255, MiB16);
  sizes.push_back(MiB16 - 256 - 256 * 3);
  const Presentation p = Large(sizes, buf);
  SparseFile sink;
  ASSERT_TRUE(p.Marshal(sink));
  const auto boxes = Boxes(sink.Range(0, sink.WriteStarts[1]));
  const auto co64 = FindAll<mp4::Co64>(boxes, "moov/trak/mdia/minf/stbl/co64");
  ASSERT_EQ(co64.size(), 2u);
  const uint64_t base = sink.WriteStarts[1] + 8;  // the 8-byte mdat header
  EXPECT_EQ(sink.Size(), base + 0xFFFFFF00u);
  EXPECT_EQ(co64[1]->ChunkOffsets.back(), base + 0xFFFFFF00u - 3);
  EXPECT_GT(co64[1]->ChunkOffsets.back(), uint64_t{std::numeric_limits<uint32_t>::max()});
  EXPECT_EQ(sink.Range(base + 0xFFFFFF00u - 3, 3), common::Bytes(3, 255));
}

}  // namespace
}  // namespace pelkora::pmp4
