/*
 * Checks the MP4 box records by encoding and decoding them without a file. RoundTrip sends filled
 * records through MarshalBox and DecodeBox and compares bytes, TrunFields compares decoded values
 * with a hand-written box, and CountsBeyondThePayload feeds in boxes whose entry count promises
 * more than the payload holds. The tests share no state; each builds its own input.
 */
#include "medialib/formats/mp4/movie_boxes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/encoding.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/box_test_util.hpp"

namespace pelkora::mp4 {
namespace {

using V = std::vector<uint8_t>;

using testing::DecodeBox;

// Takes the record by value, so the caller's own copy keeps its version and flags, and moves it to
// the heap under its concrete type T. The list in RoundTrip can then hold different records behind
// Box pointers.
template <typename T>
std::unique_ptr<Box> With(uint8_t version, uint32_t flags, T box) {
  box.Version = version;
  box.Flags = flags;
  return std::make_unique<T>(std::move(box));
}

// Records with every field set, in both versions where the layout depends
// on it: each encodes, decodes into its own kind and encodes to the same bytes.
TEST(MovieBoxes, RoundTrip) {
  std::vector<std::unique_ptr<Box>> boxes;
  for (uint8_t v : {0, 1}) {
    Mvhd mvhd;
    mvhd.CreationTime = 1, mvhd.ModificationTime = 2, mvhd.Timescale = 1000, mvhd.Duration = 12345;
    mvhd.NextTrackID = 3;
    boxes.push_back(With(v, 0, mvhd));
    Tkhd tkhd;
    tkhd.TrackID = 2, tkhd.Duration = 777, tkhd.AlternateGroup = 1, tkhd.Volume = 0x100;
    // Width and height are 16.16 fixed-point numbers, so 1920 pixels are stored as 1920 << 16.
    tkhd.Width = 1920u << 16, tkhd.Height = 1080u << 16;
    boxes.push_back(With(v, 3, tkhd));
    Mdhd mdhd;
    // Needs 33 bits, so it fits only the 64-bit duration of version 1; the next line replaces it
    // with a 32-bit value for version 0.
    mdhd.Timescale = 90000, mdhd.Duration = 0x1FFFFFFFF;
    if (v == 0) mdhd.Duration = 90000;
    boxes.push_back(With(v, 0, mdhd));
    Ctts ctts;
    // Composition offsets are signed only in version 1, so the negative one is left out of the
    // version 0 record.
    ctts.Entries = {{2, 3000}, {1, v == 1 ? -1500 : 1500}};
    boxes.push_back(With(v, 0, ctts));
    Elst elst;
    // A media time of -1 marks an empty edit, so the signed field has to survive in both widths.
    elst.Entries = {{100, -1, 1, 0}, {1000, 0, 1, 0}};
    boxes.push_back(With(v, 0, elst));
    Tfdt tfdt;
    tfdt.BaseMediaDecodeTime = v == 1 ? 0x123456789 : 0x12345678;
    boxes.push_back(With(v, 0, tfdt));
  }
  Hdlr hdlr;
  hdlr.HandlerType = "vide";
  hdlr.Name = "VideoHandler";
  boxes.push_back(With(0, 0, hdlr));
  Vmhd vmhd;
  vmhd.Opcolor = {1, 2, 3};
  boxes.push_back(With(0, 1, vmhd));
  Smhd smhd;
  smhd.Balance = -2;
  boxes.push_back(With(0, 0, smhd));
  Stts stts;
  stts.Entries = {{3, 3000}, {1, 1500}};
  boxes.push_back(With(0, 0, stts));
  Stss stss;
  stss.SampleNumbers = {1, 3};
  boxes.push_back(With(0, 0, stss));
  Stsc stsc;
  stsc.Entries = {{1, 4, 1}, {25, 2, 1}};
  boxes.push_back(With(0, 0, stsc));
  Stsz stsz;
  stsz.SampleCount = 3, stsz.EntrySizes = {100, 50, 50};
  boxes.push_back(With(0, 0, stsz));
  // With a nonzero SampleSize all 1000 samples share one size, and EntrySizes stays empty.
  Stsz constant;
  constant.SampleSize = 10, constant.SampleCount = 1000;
  boxes.push_back(With(0, 0, constant));
  Stco stco;
  stco.ChunkOffsets = {48, 120};
  boxes.push_back(With(0, 0, stco));
  Co64 co64;
  // The first offset that no longer fits the 32 bits of an stco entry.
  co64.ChunkOffsets = {0x100000000};
  boxes.push_back(With(0, 0, co64));
  Trex trex;
  trex.TrackID = 1, trex.DefaultSampleDescriptionIndex = 1, trex.DefaultSampleFlags = 0x01010000;
  boxes.push_back(With(0, 0, trex));
  Mfhd mfhd;
  mfhd.SequenceNumber = 9;
  boxes.push_back(With(0, 0, mfhd));
  Tfhd tfhd;
  tfhd.TrackID = 1, tfhd.BaseDataOffset = 5, tfhd.SampleDescriptionIndex = 1, tfhd.DefaultSampleDuration = 2;
  tfhd.DefaultSampleSize = 3, tfhd.DefaultSampleFlags = 4;
  // The flags say which optional fields are present and must agree with those set above: 0x01 base
  // data offset, 0x02 description index, 0x08 duration, 0x10 size, 0x20 sample flags. 0x020000
  // adds no field.
  boxes.push_back(With(0, 0x02003B, tfhd));
  Trun trun;
  trun.DataOffset = 112, trun.FirstSampleFlags = 0x02000000;
  trun.Entries = {{3000, 100, 0, 0}, {3000, 50, 0x10000, -3000}};
  // 0x001 and 0x004 announce the data offset and first sample flags, 0x100 to 0x800 the four
  // values of each entry. Version 1 makes the offset of -3000 representable.
  boxes.push_back(With(1, 0x000F05, trun));
  Mdat mdat;
  mdat.Data = {1, 2, 3};
  boxes.push_back(std::make_unique<Mdat>(mdat));

  for (const auto& b : boxes) {
    auto bytes = MarshalBox(*b);
    ASSERT_TRUE(bytes) << b->Type().String();
    auto back = DecodeBox(*bytes);
    ASSERT_TRUE(back) << b->Type().String() << ": " << back.error().Message();
    const Box& got = **back;
    const Box& want = *b;
    // typeid on these references gives the dynamic type, so a different record that happened to
    // encode to the same bytes would still fail here.
    EXPECT_EQ(typeid(got), typeid(want)) << b->Type().String();
    EXPECT_EQ(common::HexEncode(*MarshalBox(**back)), common::HexEncode(*bytes)) << b->Type().String();
  }
}

TEST(MovieBoxes, TrunFields) {
  // The size of 36 is 8 for the header, 4 for version and flags, 4 for the count, 4 for the data
  // offset and 2 * 8 for the samples.
  const V in = {
      0, 0, 0, 36, 't', 'r', 'u', 'n',
      1, 0x00, 0x0A, 0x01,     // version 1; data offset, sample size, composition offset present
      0, 0, 0, 2,              // sample_count 2
      0, 0, 0, 0x70,           // data_offset 112
      0, 0, 0, 100,            // sample 1: size 100
      0, 0, 0, 0,              //           composition offset 0
      0, 0, 0, 50,             // sample 2: size 50
      0xFF, 0xFF, 0xF4, 0x48,  //           composition offset -3000
  };
  auto box = DecodeBox(in);
  ASSERT_TRUE(box);
  auto* t = dynamic_cast<Trun*>(box->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->DataOffset, 112);
  ASSERT_EQ(t->Entries.size(), 2u);
  EXPECT_EQ(t->Entries[0].SampleSize, 100u);
  EXPECT_EQ(t->Entries[1].SampleSize, 50u);
  EXPECT_EQ(t->Entries[1].SampleCompositionTimeOffset, -3000);
  EXPECT_EQ(*MarshalBox(*t), in);
}

TEST(MovieBoxes, CountsBeyondThePayload) {
  struct Case {
    const char* name;
    V in;
  };
  // The stsz count 0x40000000 times 4 bytes is 2^32, which wraps to 0 in 32-bit arithmetic. The
  // elst has 12 bytes for its entry, enough for version 0 but not for the 20 of version 1. The
  // last trun needs no bytes per sample, so its count must be refused by something other than the
  // payload length.
  const Case cases[] = {
      {"stts", {0, 0, 0, 24, 's', 't', 't', 's', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"stsz", {0, 0, 0, 20, 's', 't', 's', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}},
      {"stco", {0, 0, 0, 16, 's', 't', 'c', 'o', 0, 0, 0, 0, 0, 0, 0, 2}},
      {"elst v1", {0, 0, 0, 28, 'e', 'l', 's', 't', 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"trun", {0, 0, 0, 20, 't', 'r', 'u', 'n', 0, 0, 0x02, 0x00, 0, 0, 0, 2, 0, 0, 0, 1}},
      {"trun without sample fields", {0, 0, 0, 16, 't', 'r', 'u', 'n', 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    auto r = DecodeBox(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrBoxTooShort)) << c.name << ": " << r.error().Message();
  }
  // Samples that take the track's defaults carry no bytes in the trun.
  auto defaults = DecodeBox({0, 0, 0, 16, 't', 'r', 'u', 'n', 0, 0, 0, 0, 0, 0, 0, 5});
  ASSERT_TRUE(defaults);
  // Five entries come from a box with no bytes after its count, so an accepted count alone sets
  // the size of the list.
  EXPECT_EQ(dynamic_cast<Trun*>(defaults->get())->Entries.size(), 5u);
}

}  // namespace
}  // namespace pelkora::mp4
