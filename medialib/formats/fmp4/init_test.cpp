/*
 * Checks that the initialization segment of fragmented MP4 is written byte for byte as expected,
 * reads back to the same tracks and user data, and is refused when malformed or cut short.
 * Segments come from two sources: the real writer, through small helpers that turn a record into
 * bytes and back, and a chained builder that emits boxes one at a time for layouts the writer does
 * not produce. Written segments are inspected either as raw bytes or as a map from box path to
 * decoded records. The expected error texts are compared literally, so rewording a message in the
 * reader, the writer or the codec checks breaks these tests.
 */
#include "medialib/formats/fmp4/init.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/mp4/writer.hpp"

namespace pelkora::fmp4 {
namespace {

using V = std::vector<uint8_t>;
namespace codecs = mp4::codecs;

using common::testing::Hex;

// x264 Constrained Baseline 1920x1080.
const V kH264SPS = Hex("6742c028da01e0089f97011000000300100000030320f1832a");
const V kH264PPS = {0x68, 0xCE, 0x3C, 0x80};
// x265 Main 160x120.
const V kH265VPS = Hex("40010c01ffff01600000030090000003000003001e959809");
const V kH265SPS = Hex("42010101600000030090000003000003001ea014207965959a4932bc05a02000000300200000030141");
const V kH265PPS = Hex("4401c172b46240");
// libaom 176x144 sequence header OBU.
const V kAV1SeqHeader = Hex("0800000003bd7c79b5f22020203080");

// EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
codecs::MPEG4Audio AAC() {
  codecs::MPEG4Audio a;
  // The two bytes split into 00010 (object type 2), 0100 (frequency index 4, 44100 Hz) and 0010
  // (two channels), with three zero bits left.
  EXPECT_TRUE(a.Config.Unmarshal(V{0x12, 0x10}));  // AAC-LC, 44100 Hz, stereo
  return a;
}

// A bitrate left at 0 asks the writer for its default, so callers that omit both are testing the
// defaulted values.
InitTrack Track(int id, uint32_t timescale, codecs::Codec codec, uint32_t avg = 0, uint32_t max = 0) {
  InitTrack t;
  t.ID = id;
  t.TimeScale = timescale;
  t.AvgBitrate = avg;
  t.MaxBitrate = max;
  t.Codec = std::move(codec);
  return t;
}

// On failure only the error is passed on; the partial segment disappears with the local buffer.
common::Result<V> Write(const Init& init) {
  seekablebuffer::Buffer buf;
  if (auto ok = init.Marshal(buf); !ok) return common::Fail(ok.error());
  return V(buf.Bytes().begin(), buf.Bytes().end());
}

// Starts from an empty record because Unmarshal appends to what is already there.
common::Result<Init> ReadInit(const V& bytes) {
  Init init;
  mp4::BytesReader src(bytes);
  if (auto ok = init.Unmarshal(src); !ok) return common::Fail(ok.error());
  return init;
}

// Every box of a segment by its path ("moov/trak/tkhd"), all records
// decoded; containers are descended into.
std::multimap<std::string, std::shared_ptr<mp4::Box>> Boxes(const V& bytes) {
  std::multimap<std::string, std::shared_ptr<mp4::Box>> out;
  mp4::BytesReader src(bytes);
  // The walk calls this once for each box it reaches. The payload is decoded first, and children
  // are visited only if the callback expands the box, so a container that is not expanded would
  // leave its children out of the map.
  auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    std::string path;
    for (auto t : h.Path()) path += (path.empty() ? "" : "/") + t.String();
    auto box = h.ReadPayload();
    if (!box) return common::Fail(box.error());
    // A multimap keeps entries with equal keys in insertion order. Boxes that share a path
    // therefore stay in file order, and index 0 under "moov/trak/tkhd" belongs to the first track.
    out.emplace(path, std::shared_ptr<mp4::Box>(std::move(*box)));
    auto kind = mp4::FindBoxKind(h.Type());
    return kind && kind->HasChildren ? h.Expand() : common::Ok();
  });
  // A failed walk marks the test as failed but still returns the boxes collected up to that point.
  EXPECT_TRUE(ok) << ok.error().Message();
  return out;
}

// Borrows pointers from the map, which must outlive the result. A box at the path whose record is
// of another type yields a null entry rather than being skipped, so the size counts boxes, not
// matching types.
template <typename T>
std::vector<const T*> All(const std::multimap<std::string, std::shared_ptr<mp4::Box>>& boxes, const std::string& path) {
  std::vector<const T*> out;
  auto [from, to] = boxes.equal_range(path);
  for (auto it = from; it != to; ++it) out.push_back(dynamic_cast<const T*>(it->second.get()));
  return out;
}

// Sizes include the 8-byte header: ftyp is 8 + 4 + 4 + 16 = 32, and moov is 8 + 108 (mvhd) + 8
// (mvex) = 124.
TEST(Init, WithoutTracks) {
  auto bytes = Write(Init{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (V{
                        0, 0, 0, 32, 'f', 't', 'y', 'p',  // ftyp
                        'm', 'p', '4', '2',               // major_brand
                        0, 0, 0, 1,                       // minor_version
                        'm', 'p', '4', '1', 'm', 'p', '4', '2', 'i', 's', 'o', 'm', 'h', 'l', 's', 'f',
                        0, 0, 0, 124, 'm', 'o', 'o', 'v',  // moov
                        0, 0, 0, 108, 'm', 'v', 'h', 'd',  // mvhd
                        0, 0, 0, 0,                        // version, flags
                        0, 0, 0, 0,                        // creation_time
                        0, 0, 0, 0,                        // modification_time
                        0, 0, 0x03, 0xE8,                  // timescale 1000
                        0, 0, 0, 0,                        // duration
                        0, 1, 0, 0,                        // rate 1.0
                        1, 0,                              // volume 1.0
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0,      // reserved
                        0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // matrix
                        0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  //
                        0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0,  //
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // pre_defined
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                        0xFF, 0xFF, 0xFF, 0xFF,              // next_track_ID
                        0, 0, 0, 8, 'm', 'v', 'e', 'x',      // empty mvex
                    }));
  // The writer accepts an empty track list, but the reader does not, so this segment cannot make
  // the round trip.
  EXPECT_EQ(ReadInit(*bytes).error().Message(), "no tracks found");
}

TEST(Init, TrackBoxes) {
  Init init;
  // Only the maximum is given, which shows that the two bitrates are defaulted independently of
  // each other.
  init.Tracks.push_back(Track(1, 90000, codecs::H264{kH264SPS, kH264PPS}, 0, 5000000));
  init.Tracks.push_back(Track(2, 44100, AAC()));
  auto bytes = Write(init);
  ASSERT_TRUE(bytes);
  auto boxes = Boxes(*bytes);

  auto tkhd = All<mp4::Tkhd>(boxes, "moov/trak/tkhd");
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(tkhd.size(), 2u);
  EXPECT_EQ(tkhd[0]->Flags, 3u);
  EXPECT_EQ(tkhd[0]->TrackID, 1u);
  // tkhd holds sizes as 16.16 fixed point, so 1920 is stored as 0x07800000. Track() is given no
  // picture size; the writer has to obtain it from the SPS.
  EXPECT_EQ(tkhd[0]->Width, 1920u << 16);
  EXPECT_EQ(tkhd[0]->Height, 1080u << 16);
  EXPECT_EQ(tkhd[0]->AlternateGroup, 0);
  EXPECT_EQ(tkhd[0]->Volume, 0);
  EXPECT_EQ(tkhd[1]->TrackID, 2u);
  EXPECT_EQ(tkhd[1]->Width, 0u);
  EXPECT_EQ(tkhd[1]->AlternateGroup, 1);
  // Volume is 8.8 fixed point, so 0x0100 is 1.0; the video track carries 0.
  EXPECT_EQ(tkhd[1]->Volume, 0x0100);

  auto mdhd = All<mp4::Mdhd>(boxes, "moov/trak/mdia/mdhd");
  ASSERT_EQ(mdhd.size(), 2u);
  EXPECT_EQ(mdhd[0]->Timescale, 90000u);
  EXPECT_EQ(mdhd[0]->Language, 0x55C4);
  auto hdlr = All<mp4::Hdlr>(boxes, "moov/trak/mdia/hdlr");
  ASSERT_EQ(hdlr.size(), 2u);
  EXPECT_EQ(hdlr[0]->HandlerType, mp4::BoxType("vide"));
  EXPECT_EQ(hdlr[0]->Name, "VideoHandler");
  EXPECT_EQ(hdlr[1]->HandlerType, mp4::BoxType("soun"));
  EXPECT_EQ(hdlr[1]->Name, "SoundHandler");
  EXPECT_EQ(All<mp4::Vmhd>(boxes, "moov/trak/mdia/minf/vmhd").at(0)->Flags, 1u);
  EXPECT_EQ(All<mp4::Smhd>(boxes, "moov/trak/mdia/minf/smhd").size(), 1u);
  // The type is four characters long, so the path ends in a space. Index 1 is the audio track's
  // entry, and at() throws if only one was written.
  EXPECT_EQ(All<mp4::Url>(boxes, "moov/trak/mdia/minf/dinf/dref/url ").at(1)->Flags, 1u);

  // The video track's defaulted average and its own maximum; the audio
  // track's defaults, in btrt and in the esds alike.
  auto btrt = All<mp4::Btrt>(boxes, "moov/trak/mdia/minf/stbl/stsd/avc1/btrt");
  ASSERT_EQ(btrt.size(), 1u);
  EXPECT_EQ(btrt[0]->AvgBitrate, 1000000u);
  EXPECT_EQ(btrt[0]->MaxBitrate, 5000000u);
  btrt = All<mp4::Btrt>(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a/btrt");
  ASSERT_EQ(btrt.size(), 1u);
  EXPECT_EQ(btrt[0]->AvgBitrate, 128825u);
  EXPECT_EQ(btrt[0]->MaxBitrate, 128825u);
  auto esds = All<mp4::Esds>(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_EQ(esds.size(), 1u);
  const auto* dc = esds[0]->Find(mp4::DecoderConfigDescrTag);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->DecoderConfig->AvgBitrate, 128825u);
  EXPECT_EQ(dc->DecoderConfig->MaxBitrate, 128825u);
  // The ES_ID follows the track's ID, here 2, not its position in the list.
  EXPECT_EQ(esds[0]->Find(mp4::ESDescrTag)->ES->ESID, 2);

  // Empty sample tables after the description.
  for (const char* t : {"stts", "stsc", "stsz", "stco"}) {
    // One box of each type is expected per track, hence 2.
    EXPECT_EQ(boxes.count(std::string("moov/trak/mdia/minf/stbl/") + t), 2u) << t;
  }
  auto trex = All<mp4::Trex>(boxes, "moov/mvex/trex");
  ASSERT_EQ(trex.size(), 2u);
  EXPECT_EQ(trex[1]->TrackID, 2u);
  EXPECT_EQ(trex[1]->DefaultSampleDescriptionIndex, 1u);
  EXPECT_EQ(boxes.count("moov/udta"), 0u);  // no user data, no udta
}

// An application's own box of the user data.
class TestBox final : public mp4::Box {
 public:
  uint32_t Value = 0;

  [[nodiscard]] mp4::BoxType Type() const override { return "tsti"; }
  // Appends the payload only; the box header is not part of what a record marshals.
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override {
    mp4::PutU32(out, Value);
    return common::Ok();
  }
  // Returns how many bytes were consumed, 4 for a complete payload. The reader's status is checked
  // after the read, so a payload that is too short gives an error instead of a value.
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override {
    mp4::ByteReader r(payload);
    Value = r.U32();
    if (auto ok = r.Status(); !ok) return common::Fail(ok.error());
    return r.Pos();
  }
};

TEST(Init, ReadsBackWhatItWrites) {
  // Has to run before the segment is read, otherwise the box would come back as raw bytes and the
  // cast to TestBox below would give null.
  mp4::RegisterBoxType("tsti", mp4::BoxKind{[] { return std::make_unique<TestBox>(); }, false});
  Init init;
  // The average of 7 is written but must read back as 0, like the bitrates of the other tracks.
  init.Tracks.push_back(Track(1, 90000, codecs::H264{kH264SPS, kH264PPS}, 7, 0));
  // The IDs run 1, 5, 3, 2, 4, so the comparison by index also shows that reading keeps the file
  // order and does not sort by ID.
  init.Tracks.push_back(Track(5, 90000, codecs::H265{kH265VPS, kH265SPS, kH265PPS}));
  init.Tracks.push_back(Track(3, 90000, codecs::AV1{kAV1SeqHeader}));
  init.Tracks.push_back(Track(2, 44100, AAC()));
  init.Tracks.push_back(Track(4, 48000, codecs::Opus{2}));
  auto own = std::make_shared<TestBox>();
  own->Value = 0xC0FFEE;
  // The type "zzzz" is not registered here, so this box has to survive as its type and untouched
  // bytes.
  init.UserData = {own, std::make_shared<mp4::UnknownBox>(mp4::BoxType("zzzz"), V{1, 2, 3})};
  auto bytes = Write(init);
  ASSERT_TRUE(bytes);

  auto got = ReadInit(*bytes);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->Tracks.size(), init.Tracks.size());
  for (size_t i = 0; i < init.Tracks.size(); ++i) {
    EXPECT_EQ(got->Tracks[i].ID, init.Tracks[i].ID);
    EXPECT_EQ(got->Tracks[i].TimeScale, init.Tracks[i].TimeScale);
    EXPECT_EQ(got->Tracks[i].Codec, init.Tracks[i].Codec) << i;
    EXPECT_EQ(got->Tracks[i].AvgBitrate, 0u);
    EXPECT_EQ(got->Tracks[i].MaxBitrate, 0u);
  }
  ASSERT_EQ(got->UserData.size(), 2u);
  // The cast succeeds only if the reader built the record through the registered factory.
  auto* back = dynamic_cast<const TestBox*>(got->UserData[0].get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Value, 0xC0FFEEu);
  auto* unknown = dynamic_cast<const mp4::UnknownBox*>(got->UserData[1].get());
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Type(), mp4::BoxType("zzzz"));
  EXPECT_EQ(unknown->Data, (V{1, 2, 3}));
}

TEST(Init, WriteErrors) {
  Init init;
  // The SPS is present and the PPS empty; one missing parameter set is enough for the codec check
  // to refuse the track.
  init.Tracks.push_back(Track(1, 90000, codecs::H264{kH264SPS, {}}));
  EXPECT_EQ(Write(init).error().Message(), "H264 parameters not provided");
  codecs::AC3 ac3;
  ac3.SampleRate = 22050;
  ac3.ChannelCount = 2;
  init.Tracks[0].Codec = ac3;
  EXPECT_EQ(Write(init).error().Message(), "unsupported sample rate: 22050");
  // A valid codec replaces the failing one, so the null user-data box is the only thing left that
  // can make the write fail. Just the failure is checked, not its text.
  init.Tracks[0].Codec = codecs::Opus{2};
  init.UserData = {nullptr};
  EXPECT_FALSE(Write(init));
}

// Segments written box by box, for what the writer never makes.
struct Builder {
  // Must stay declared before the writer, which is constructed with a reference to it; members are
  // initialized in declaration order.
  seekablebuffer::Buffer buf;
  mp4::Writer w{buf};

  Builder& Box(const mp4::Box& b) {
    EXPECT_TRUE(w.WriteBox(b));
    return *this;
  }
  // Leaves the box open, so whatever is written next becomes its child until a matching End().
  Builder& Start(const mp4::Box& b) {
    EXPECT_TRUE(w.WriteBoxStart(b));
    return *this;
  }
  // The array of five characters is a four-letter type and its terminating zero, so a literal of
  // another length does not compile.
  Builder& Start(const char (&type)[5]) { return Start(mp4::ContainerBox(type)); }
  Builder& End() {
    EXPECT_TRUE(w.EndBox());
    return *this;
  }
  // Writes the payload as given under any type, even a known one, which allows boxes such as an
  // empty ftyp.
  Builder& Raw(const char (&type)[5], V payload) { return Box(mp4::UnknownBox(type, std::move(payload))); }

  // ftyp, then moov/mvhd.
  Builder& Head() {
    mp4::Ftyp ftyp;
    ftyp.MajorBrand = "iso5";
    // moov stays open, so a following trak lands inside it until EndAll().
    return Box(ftyp).Start("moov").Box(mp4::Mvhd());
  }
  // A trak down to its stsd, which stays open.
  Builder& TrakToStsd(uint32_t id, uint32_t timescale = 90000) {
    mp4::Tkhd tkhd;
    tkhd.TrackID = id;
    mp4::Mdhd mdhd;
    mdhd.Timescale = timescale;
    mp4::Stsd stsd;
    // The count is fixed before any entry is written, so callers should add exactly one.
    stsd.EntryCount = 1;
    // Five boxes are left open here: trak, mdia, minf, stbl and stsd. EndTrak() closes the same
    // number.
    return Start("trak").Box(tkhd).Start("mdia").Box(mdhd).Start("minf").Start("stbl").Start(stsd);
  }
  Builder& H264Entry() {
    const codecs::Codec c = codecs::H264{kH264SPS, kH264PPS};
    mp4::CodecInfo info;
    EXPECT_TRUE(info.Fill(c));
    EXPECT_TRUE(mp4::WriteCodecBoxes(w, c, 1, info, 0, 0));
    // WriteCodecBoxes leaves the sample entry open; this closes it, so that stsd is again the
    // innermost open box, as EndTrak() expects.
    return End();
  }
  // Ends the stsd (and, with stts, writes an empty stts), stbl, minf, mdia, trak.
  Builder& EndTrak(bool stts = true) {
    End();
    // At this point stbl is the innermost open box, so stts follows the finished stsd. Without it,
    // a single-track segment has no further box after the description.
    if (stts) Box(mp4::Stts());
    return End().End().End().End();
  }
  // Closes whatever is still open, innermost first, and does nothing if all is closed. Boxes
  // written afterwards are top-level, as in the "two ftyp" case.
  Builder& EndAll() {
    while (w.OpenBoxes() > 0) End();
    return *this;
  }
  // Returns a copy, so the result outlives the temporary Builder at the end of a chained
  // expression.
  V Bytes() const { return V(buf.Bytes().begin(), buf.Bytes().end()); }
};

// The leading fields of a sample entry with no more: six reserved bytes and
// data_reference_index.
const V kEntryHead = {0, 0, 0, 0, 0, 0, 0, 1};

TEST(Init, ReadCases) {
  auto valid = Builder().Head().TrakToStsd(1).H264Entry().EndTrak().EndAll().Bytes();
  struct Case {
    const char* name;
    V bytes;
    std::string error;  // empty: the read succeeds
    // Compared only when a read is expected to succeed.
    size_t tracks = 0;
  };
  V with_free = Builder().Raw("free", {1, 2}).Bytes();
  with_free.insert(with_free.end(), valid.begin(), valid.end());
  V with_fragment = valid;
  // A bare moof header: size 8, which covers just the size and type fields. The read must still
  // succeed with the tracks of the moov before it.
  for (char b : {'\0', '\0', '\0', '\x08', 'm', 'o', 'o', 'f'}) with_fragment.push_back(static_cast<uint8_t>(b));

  // The error cases depend on which box is met first. In "no mvhd", for example, trak directly
  // follows the start of moov, so trak is the box named in the message.
  const std::vector<Case> cases = {
      {"valid", valid, "", 1},
      {"free before ftyp", with_free, "", 1},
      {"followed by a fragment", with_fragment, "", 1},
      {"empty", {}, "parse error"},
      {"moov first", Builder().Start("moov").Box(mp4::Mvhd()).EndAll().Bytes(), "unexpected box 'moov'"},
      {"two ftyp", Builder().Head().EndAll().Raw("ftyp", {}).Bytes(), "unexpected box 'ftyp'"},
      {"no mvhd", Builder().Raw("ftyp", {}).Start("moov").Start("trak").EndAll().Bytes(), "unexpected box 'trak'"},
      {"no tkhd", Builder().Head().Start("trak").Start("mdia").EndAll().Bytes(), "unexpected box 'mdia'"},
      {"timescale 0", Builder().Head().TrakToStsd(1, 0).H264Entry().EndTrak().EndAll().Bytes(), "invalid timescale"},
      {"moov without stsd", Builder().Head().Start("trak").Box(mp4::Tkhd()).EndAll().Bytes(), "parse error"},
      {"closed captions only", Builder().Head().TrakToStsd(1).Raw("c608", kEntryHead).EndTrak().EndAll().Bytes(),
       "no tracks found"},
      {"closed captions and video",
       Builder().Head().TrakToStsd(1).Raw("c608", kEntryHead).EndTrak().TrakToStsd(2).H264Entry().EndTrak().EndAll()
           .Bytes(),
       "", 1},
      {"timed text", Builder().Head().TrakToStsd(1).Raw("tx3g", kEntryHead).EndTrak().EndAll().Bytes(),
       "codec information not found"},
      // The source ends inside the sample description: the codec reader is
      // finished at the end of the walk.
      {"ends in the description", Builder().Head().TrakToStsd(1).H264Entry().EndTrak(false).EndAll().Bytes(), "", 1},
      {"ends in the description without avcC",
       Builder().Head().TrakToStsd(1).Start(mp4::VisualSampleEntry("avc1")).EndTrak(false).EndAll().Bytes(),
       "codec information not found"},
      {"ends in closed captions", Builder().Head().TrakToStsd(1).Raw("c608", kEntryHead).EndTrak(false).EndAll()
           .Bytes(), "no tracks found"},
  };
  for (const auto& c : cases) {
    auto got = ReadInit(c.bytes);
    if (!c.error.empty()) {
      // An ASSERT leaves the whole test, so a case that fails here also keeps the later cases from
      // running.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Tracks.size(), c.tracks) << c.name;
    // All cases that succeed end with the same H264 track, including the one where a
    // closed-caption track comes first and is dropped. A new case with another codec needs its own
    // expected value.
    EXPECT_EQ(got->Tracks.back().Codec, codecs::Codec(codecs::H264{kH264SPS, kH264PPS})) << c.name;
  }
}

// Tries each proper prefix, from no bytes to one byte short. A cut between two boxes must fail as
// well: right after ftyp there is no moov, and inside moov its stated size reaches past the end of
// the data. This differs from the "ends in" cases above, whose box sizes agree with the data.
TEST(Init, TruncatedSegmentsFail) {
  Init init;
  init.Tracks.push_back(Track(1, 90000, codecs::H264{kH264SPS, kH264PPS}));
  auto bytes = Write(init);
  ASSERT_TRUE(bytes);
  for (size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(ReadInit(V(bytes->begin(), bytes->begin() + static_cast<ptrdiff_t>(n)))) << n;
  }
}

}  // namespace
}  // namespace pelkora::fmp4
