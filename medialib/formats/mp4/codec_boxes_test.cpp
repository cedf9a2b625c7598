/*
 * Tests the codec records against the sample descriptions they are written to and read from.
 * WriteCodec fills a CodecInfo, writes the boxes through WriteStbl and returns a small moov;
 * ReadCodec walks it as a container reader would and returns what CodecBoxesReader found. Some
 * tests compare the record after that round trip, others use FindBox to check exact bytes and
 * offsets. The reader's error cases need descriptions the writer doesn't produce, so Entry and the
 * Make helpers assemble those box by box.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"

namespace pelkora::mp4 {
namespace {

using V = std::vector<uint8_t>;
using codecs::Codec;

using common::testing::Hex;

// Parameter sets and configurations of real streams.
// x265 (ffmpeg -c:v libx265, 160x120 Main): the SPS carries emulation
// prevention among its profile flags (00 00 03 00 90 00 00 03 00 00 03 00).
const V kX265VPS = Hex("40010c01ffff01600000030090000003000003001e959809");
const V kX265SPS = Hex("42010101600000030090000003000003001ea014207965959a4932bc05a02000000300200000030141");
const V kX265PPS = Hex("4401c172b46240");
// x264 Constrained Baseline 1920x1080.
const V kX264SPS = Hex("6742c028da01e0089f97011000000300100000030320f1832a");
const V kX264PPS = {0x68, 0xCE, 0x3C, 0x80};
// libaom 176x144 sequence header OBU, without its size field.
const V kAV1SeqHeader = Hex("0800000003bd7c79b5f22020203080");
// MPEG-4 Visual configuration of ffmpeg's mpeg4 encoder.
const V kMPEG4Config = Hex("000001b001000001b58913000001000000012000c48d88005505040f1443000001b24c61766335392e33372e313030");
// FLAC STREAMINFO of a 44.1 kHz mono 16-bit stream.
const V kStreamInfo = Hex("1200120000047e0004da0ac440f00000227464b80e4dc9c9bd5ca308a6942a1c06ec");

// A failed parse marks the test as failed but still returns the config, so the caller goes on with
// what was read.
mpeg4audio::AudioSpecificConfig AACConfig(V bytes) {
  mpeg4audio::AudioSpecificConfig c;
  EXPECT_TRUE(c.Unmarshal(bytes));
  return c;
}

flac::StreamInfo FLACInfo() {
  flac::StreamInfo si;
  EXPECT_TRUE(si.Unmarshal(kStreamInfo));
  return si;
}

// moov/trak/mdia/minf/stbl holding an stsd whose content `body` writes, then
// an empty stts.
common::Result<V> WriteStbl(const std::function<common::Status(Writer&)>& body) {
  seekablebuffer::Buffer buf;
  Writer w(buf);
  for (BoxType t : std::initializer_list<BoxType>{"moov", "trak", "mdia", "minf", "stbl"}) {
    if (auto ok = w.WriteBoxStart(ContainerBox(t)); !ok) return common::Fail(ok.error());
  }
  Stsd stsd;
  // Stays 1 even in the case that writes two entries; the reader recognises a second entry by its
  // state, not by this count.
  stsd.EntryCount = 1;
  if (auto ok = w.WriteBoxStart(stsd); !ok) return common::Fail(ok.error());
  if (auto ok = body(w); !ok) return common::Fail(ok.error());
  // Closes the stsd, so `body` must have closed every box it opened. Otherwise the stts would land
  // at the wrong depth.
  if (auto ok = w.EndBox(); !ok) return common::Fail(ok.error());
  // The stts has depth 6, below the 7 of an entry, and so makes the reader answer ErrReadEnded.
  // Without it ReadCodec would report "parse error".
  if (auto ok = w.WriteBox(UnknownBox("stts", V(8))); !ok) return common::Fail(ok.error());
  // Closes the five containers opened above, innermost first.
  while (w.OpenBoxes() > 0) {
    if (auto ok = w.EndBox(); !ok) return common::Fail(ok.error());
  }
  return V(buf.Bytes().begin(), buf.Bytes().end());
}

// The sample description of a codec, as an init segment holds it.
common::Result<V> WriteCodec(const Codec& c, int track_id = 1, uint32_t avg = 1000000, uint32_t max = 2000000) {
  CodecInfo info;
  if (auto ok = info.Fill(c); !ok) return common::Fail(ok.error());
  return WriteStbl([&](Writer& w) -> common::Status {
    // The sample entry is still open after this call, so the btrt becomes its child, and the
    // EndBox at the end of the lambda closes the entry.
    if (auto ok = WriteCodecBoxes(w, c, track_id, info, avg, max); !ok) return ok;
    Btrt btrt;
    btrt.MaxBitrate = max;
    btrt.AvgBitrate = avg;
    if (auto ok = w.WriteBox(btrt); !ok) return common::Fail(ok.error());
    return w.EndBox();
  });
}

// Walks to the stsd and reads it with a CodecBoxesReader, as the container
// readers do. Fails with "parse error" when the reader never ends.
common::Result<std::optional<Codec>> ReadCodec(const V& file) {
  CodecBoxesReader reader;
  bool active = false, ended = false;
  BytesReader src(file);
  auto ok = ReadBoxStructure(src, [&](ReadHandle& h) -> common::Status {
    if (active) {
      auto r = reader.Read(h);
      // Success and real errors go straight back to the walk. ErrReadEnded falls through, so the
      // box that ended the description is then handled like any box outside an stsd.
      if (r || !r.error().Is(ErrReadEnded)) return r;
      active = false;
      ended = true;
    }
    if (h.Type() == BoxType("stsd")) {
      // Set before Expand, so that the boxes inside the stsd go to the reader.
      active = true;
      return h.Expand();
    }
    // Opens moov to stbl, at depths 1 to 5; siblings of the stsd, at depth 6, are passed over.
    if (h.Depth() < 6) return h.Expand();
    return common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  // End is not consulted here: a file that stops inside the stsd gives this error even if the
  // reader has finished.
  if (!ended) return common::Fail("parse error");
  return reader.Codec;
}

// The payload of the first box of a type anywhere in the file.
V FindBox(const V& file, BoxType type) {
  for (size_t i = 4; i + 4 <= file.size(); ++i) {
    if (std::equal(type.Bytes.begin(), type.Bytes.end(), file.begin() + static_cast<ptrdiff_t>(i))) {
      // Each byte is widened to size_t before the shift, since a byte of 0x80 or more shifted by
      // 24 would not fit in an int.
      const size_t size = (size_t{file[i - 4]} << 24) | (size_t{file[i - 3]} << 16) | (size_t{file[i - 2]} << 8) |
                          file[i - 1];
      return V(file.begin() + static_cast<ptrdiff_t>(i) + 4, file.begin() + static_cast<ptrdiff_t>(i - 4 + size));
    }
  }
  ADD_FAILURE() << "no box " << type.String();
  return {};
}

// Each record must survive writing and reading unchanged, which limits its values. Sample rates
// stay below 65536, the limit of the entry's integer part, and the AC-3 Fscod has to agree with
// the rate (0 for 48000), because the writer derives that field from the rate.
std::vector<std::pair<std::string, Codec>> AllCodecs() {
  return {
      {"AV1", codecs::AV1{kAV1SeqHeader}},
      {"VP9", codecs::VP9{1280, 720, 2, 10, 1, true}},
      {"H265", codecs::H265{kX265VPS, kX265SPS, kX265PPS}},
      {"H264", codecs::H264{kX264SPS, kX264PPS}},
      {"MPEG4Video", codecs::MPEG4Video{kMPEG4Config}},
      {"MPEG1Video", codecs::MPEG1Video{{0x00, 0x00, 0x01, 0xB3, 0x0A, 0x00, 0x78, 0x13}}},
      {"MJPEG", codecs::MJPEG{640, 480}},
      {"Opus", codecs::Opus{2}},
      {"MPEG4Audio", codecs::MPEG4Audio{AACConfig({0x12, 0x10})}},
      {"MPEG4Audio HE-AAC", codecs::MPEG4Audio{AACConfig({0x2B, 0x92, 0x08, 0x00})}},
      {"MPEG1Audio", codecs::MPEG1Audio{44100, 2}},
      {"AC3", codecs::AC3{48000, 2, 0, 8, 0, 2, false, 10}},
      {"EAC3", codecs::EAC3{44100, 6, 448, false, 0, 7, true, 0, 0}},
      {"EAC3 with a dependent substream", codecs::EAC3{32000, 8, 640, true, 1, 7, true, 1, 0x134}},
      {"LPCM", codecs::LPCM{true, 24, 48000, 2}},
      {"FLAC", codecs::FLAC{FLACInfo()}},
  };
}

TEST(CodecBoxes, EveryRecordReadsBackEqual) {
  for (const auto& [name, codec] : AllCodecs()) {
    auto file = WriteCodec(codec);
    ASSERT_TRUE(file) << name << ": " << file.error().Message();
    auto got = ReadCodec(*file);
    ASSERT_TRUE(got) << name << ": " << got.error().Message();
    // A read can succeed with no codec, as it does for captions, so the optional is checked before
    // the double dereference below.
    ASSERT_TRUE(got->has_value()) << name;
    EXPECT_TRUE(**got == codec) << name;
  }
}

TEST(CodecBoxes, IsVideo) {
  for (const auto& [name, codec] : AllCodecs()) {
    // The expected answer is found by name, so a video record added to AllCodecs or renamed there
    // must be changed here too.
    const bool video = name == "AV1" || name == "VP9" || name == "H265" || name == "H264" || name == "MPEG4Video" ||
                       name == "MPEG1Video" || name == "MJPEG";
    EXPECT_EQ(codecs::IsVideo(codec), video) << name;
  }
}

// ffmpeg's hvcC for the same x265 stream (the hev1 entry of "ffmpeg -c:v
// libx265 -x265-params info=0"): constraint flags 90 00 00 00 00 00 although
// the SPS holds 90 00 00 03 00 00 03 00.
TEST(CodecBoxes, HvcCEqualsFFmpegs) {
  auto file = WriteCodec(codecs::H265{kX265VPS, kX265SPS, kX265PPS});
  ASSERT_TRUE(file);
  // The profile fields come from the SPS with its emulation prevention bytes removed, while the
  // arrays keep the units as they are, escapes included. Each array starts with its type, a unit
  // count and a length: 20 0001 0018 is type 32 (VPS), one unit, 24 bytes.
  const V want = Hex(
      "0101600000009000000000001ef000fcfdf8f800000f03"  // the fixed fields; 3 arrays
      "200001001840010c01ffff01600000030090000003000003001e959809"
      "210001002942010101600000030090000003000003001ea014207965959a4932bc05a02000000300200000030141"
      "22000100074401c172b46240");
  EXPECT_EQ(common::HexEncode(FindBox(*file, "hvcC")), common::HexEncode(want));
}

TEST(CodecBoxes, HvcCProfileSpaceAndTierFromTheSPS) {
  // The same SPS with general_profile_space 1 and general_tier_flag 1.
  V sps = kX265SPS;
  // Byte 3 follows the two-byte NAL unit header and one byte of other fields. It packs two bits of
  // profile space, one of tier and five of profile: 0x61 is 01 1 00001, where the original 0x01
  // has space and tier 0. The second byte of hvcC has the same layout.
  sps[3] = 0x61;
  auto file = WriteCodec(codecs::H265{kX265VPS, sps, kX265PPS});
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(FindBox(*file, "hvcC")[1], 0x61);
}

TEST(CodecBoxes, FillErrors) {
  struct Case {
    const char* name;
    Codec codec;
    // Messages ending in ": " continue with the parser's own text, which the comparison cuts off
    // by taking just the length of the prefix.
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"H264 without PPS", codecs::H264{kX264SPS, {}}, "H264 parameters not provided"},
      {"H264 bad SPS", codecs::H264{{0x67, 0x42}, kX264PPS}, "unable to parse H264 SPS: not enough bits"},
      {"H265 without VPS", codecs::H265{{}, kX265SPS, kX265PPS}, "H265 parameters not provided"},
      {"H265 bad SPS", codecs::H265{kX265VPS, {0x42, 0x01, 0x01}, kX265PPS}, "unable to parse H265 SPS: "},
      {"AV1 bad header", codecs::AV1{{0x08}}, "unable to parse AV1 sequence header: "},
      {"VP9 without width", codecs::VP9{0, 720, 0, 8, 1, false}, "VP9 parameters not provided"},
      {"MJPEG without width", codecs::MJPEG{0, 480}, "M-JPEG parameters not provided"},
      {"MPEG-4 Video without config", codecs::MPEG4Video{}, "MPEG-4 Video config not provided"},
      {"MPEG-1/2 Video without config", codecs::MPEG1Video{}, "MPEG-1/2 Video config not provided"},
  };
  for (const auto& c : cases) {
    CodecInfo info;
    auto ok = info.Fill(c.codec);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(std::string(ok.error().Message()).substr(0, c.error.size()), c.error) << c.name;
  }
}

// Sizes come from the SPS, the sequence header or the MPEG-4 configuration where the record has no
// size fields. The H264 case also needs cropping: coded heights are multiples of 16, so 1080 lines
// are stored as 1088. A record without video leaves both at 0.
TEST(CodecBoxes, FillDerivesTheFrameSize) {
  struct Case {
    Codec codec;
    int w, h;
  };
  const Case cases[] = {
      {codecs::H264{kX264SPS, kX264PPS}, 1920, 1080}, {codecs::H265{kX265VPS, kX265SPS, kX265PPS}, 160, 120},
      {codecs::AV1{kAV1SeqHeader}, 176, 144},         {codecs::VP9{1280, 0, 0, 8, 1, false}, 1280, 0},
      {codecs::MPEG4Video{kMPEG4Config}, 800, 600},   {codecs::Opus{2}, 0, 0},
  };
  for (const auto& c : cases) {
    CodecInfo info;
    ASSERT_TRUE(info.Fill(c.codec));
    EXPECT_EQ(info.frameWidth, c.w);
    EXPECT_EQ(info.frameHeight, c.h);
  }
}

uint16_t U16(const V& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }
// The upper half is widened first; 48000 << 16 would overflow an int.
uint32_t U32(const V& b, size_t at) { return (uint32_t{U16(b, at)} << 16) | U16(b, at + 2); }

TEST(CodecBoxes, VisualEntries) {
  // The entry is checked by its bytes because the reader refuses a vp09 entry with a zero height.
  auto vp9 = WriteCodec(codecs::VP9{1280, 0, 0, 8, 1, false});
  ASSERT_TRUE(vp9);
  const V entry = FindBox(*vp9, "vp09");
  // Width follows 8 bytes common to all sample entries and 16 bytes of reserved or predefined
  // fields.
  EXPECT_EQ(U16(entry, 24), 1280);  // width
  EXPECT_EQ(U16(entry, 26), 0);     // height

  auto mpeg4 = WriteCodec(codecs::MPEG4Video{kMPEG4Config}, 7);
  ASSERT_TRUE(mpeg4);
  const V mp4v = FindBox(*mpeg4, "mp4v");
  EXPECT_EQ(U16(mp4v, 24), 800);
  EXPECT_EQ(U16(mp4v, 26), 600);
  // The offsets follow from the four-byte size form: tag at 4, size at 5 to 8, ES_ID at 9, flags
  // at 11, and the next tag at 12. The sizes nest. The decoder config holds 13 fixed bytes, a
  // 5-byte header and the configuration, so l + 18; the ES descriptor adds 3 bytes of its own,
  // that 5-byte header and 6 bytes of SLConfigDescriptor, so l + 32. For the 47 bytes here that is
  // 65 and 79.
  const V esds = FindBox(*mpeg4, "esds");
  const uint32_t l = static_cast<uint32_t>(kMPEG4Config.size());
  EXPECT_EQ(esds[4], 0x03);
  EXPECT_EQ(esds[8] & 0x7F, l + 32);  // ES_Descriptor size (l < 96)
  EXPECT_EQ(U16(esds, 9), 7);         // ES_ID = track ID
  EXPECT_EQ(esds[12], 0x04);
  EXPECT_EQ(esds[16], l + 18);
  EXPECT_EQ(esds[17], 0x20);          // objectTypeIndication
  EXPECT_EQ(esds[30], 0x05);
  EXPECT_EQ(esds[34], l);

  // WriteCodec takes the average before the maximum, while the descriptor stores the maximum
  // first; two different values expose a swap. No DecSpecificInfo is written for M-JPEG, so the
  // sizes are the fixed parts alone: 3 + 18 + 6 = 27.
  auto mjpeg = WriteCodec(codecs::MJPEG{640, 480}, 1, 111, 222);
  ASSERT_TRUE(mjpeg);
  EXPECT_EQ(common::HexEncode(FindBox(*mjpeg, "esds")),
            "00000000"                  // version, flags
            "038080801b" "0001" "00"    // ES_Descriptor, size 27, ES_ID 1, flags
            "048080800d" "6c" "11"      // DecoderConfigDescriptor, size 13, M-JPEG, visual stream, reserved 1
            "000000" "000000de" "0000006f"  // bufferSizeDB, maxBitrate 222, avgBitrate 111
            "0680808001" "02");         // SLConfigDescriptor, predefined 2
}

TEST(CodecBoxes, AudioEntries) {
  auto opus = WriteCodec(codecs::Opus{2});
  ASSERT_TRUE(opus);
  const V entry = FindBox(*opus, "Opus");
  // Channel count follows the 8 common bytes and 8 reserved ones; the sample rate is 16.16 fixed
  // point, so its integer part is the upper half.
  EXPECT_EQ(U16(entry, 16), 2);               // channelcount
  EXPECT_EQ(U16(entry, 18), 16);              // samplesize
  EXPECT_EQ(U32(entry, 24), 48000u << 16);    // samplerate
  // Version 0, two channels, a pre-skip of 312 samples (0x0138), 48000 Hz, no gain, mapping family
  // 0.
  EXPECT_EQ(common::HexEncode(FindBox(*opus, "dOps")), "00" "02" "0138" "0000bb80" "0000" "00");

  auto flac = WriteCodec(codecs::FLAC{FLACInfo()});
  ASSERT_TRUE(flac);
  const V dfla = FindBox(*flac, "dfLa");
  // The block header after version and flags: 0x80 is the last-block flag with type 0
  // (STREAMINFO), and 0x22 is the length of 34 bytes.
  EXPECT_EQ(V(dfla.begin() + 4, dfla.begin() + 8), (V{0x80, 0x00, 0x00, 0x22}));

  auto lpcm = WriteCodec(codecs::LPCM{true, 24, 48000, 2});
  ASSERT_TRUE(lpcm);
  const V ipcm = FindBox(*lpcm, "ipcm");
  EXPECT_EQ(U16(ipcm, 16), 2);
  EXPECT_EQ(U16(ipcm, 18), 24);
  EXPECT_EQ(common::HexEncode(FindBox(*lpcm, "pcmC")), "00000000" "01" "18");

  // 96 kHz does not fit the 16 integer bits of samplerate.
  auto high = WriteCodec(codecs::LPCM{false, 16, 96000, 2});
  ASSERT_TRUE(high);
  // The shifted value is cut to 32 bits, which drops the 17th bit of the rate. Reading back gives
  // 96000 - 65536 = 30464, as checked below.
  EXPECT_EQ(U32(FindBox(*high, "ipcm"), 24), static_cast<uint32_t>(uint64_t{96000} << 16));
  auto back = ReadCodec(*high);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<codecs::LPCM>(**back).SampleRate, 30464);

  // The record says Fscod 0, which would mean 48 kHz. The writer goes by the sample rate instead,
  // so both the box and the record read back hold 1.
  auto ac3 = WriteCodec(codecs::AC3{44100, 2, 0, 8, 0, 2, false, 10});
  ASSERT_TRUE(ac3);
  EXPECT_EQ(FindBox(*ac3, "dac3")[0] >> 6, 1);  // fscod of 44.1 kHz
  auto ac3_back = ReadCodec(*ac3);
  ASSERT_TRUE(ac3_back);
  EXPECT_EQ(std::get<codecs::AC3>(**ac3_back).Fscod, 1);
}

// With no explicit count, the channel count is derived from the configuration, where 7 stands for
// 8 channels and not 7.
TEST(CodecBoxes, MPEG4AudioChannelCount) {
  auto config = AACConfig({0x12, 0x10});
  config.ChannelCount = 0;
  config.ChannelConfig = 7;
  auto file = WriteCodec(codecs::MPEG4Audio{config});
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(U16(FindBox(*file, "mp4a"), 16), 8);
}

// Unlike FillErrors, this compares whole messages and goes through WriteCodec, so it doesn't
// matter which of the two steps refuses the record. The AC-3 and E-AC-3 rates chosen have no code
// in the fscod field.
TEST(CodecBoxes, WriteErrors) {
  auto aac = AACConfig({0x12, 0x10});
  aac.ChannelCount = 0;
  aac.ChannelConfig = 0;
  struct Case {
    const char* name;
    Codec codec;
    std::string error;
  };
  const Case cases[] = {
      {"MPEG-4 audio without channels", codecs::MPEG4Audio{aac}, "MPEG-4 audio channelConfig = 0 is not supported (yet)"},
      {"AC-3 at 22050 Hz", codecs::AC3{22050, 2, 0, 8, 0, 2, false, 10}, "unsupported sample rate: 22050"},
      {"E-AC-3 at 96000 Hz", codecs::EAC3{96000, 2, 448, false, 0, 2, false, 0, 0}, "unsupported sample rate: 96000"},
      {"FLAC with 0 channels", codecs::FLAC{flac::StreamInfo{}}, "invalid channel count (0)"},
  };
  for (const auto& c : cases) {
    auto file = WriteCodec(c.codec);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().Message(), c.error) << c.name;
  }
}

// Sample descriptions written box by box.
common::Status Entry(Writer& w, const Box& entry, std::initializer_list<const Box*> children) {
  if (auto ok = w.WriteBoxStart(entry); !ok) return common::Fail(ok.error());
  for (const Box* c : children) {
    if (auto ok = w.WriteBox(*c); !ok) return common::Fail(ok.error());
  }
  return w.EndBox();
}

AvcC MakeAvcC(std::vector<V> sps, std::vector<V> pps) {
  AvcC a;
  // Agrees with the profile byte 0x42 of kX264SPS.
  a.Profile = 66;
  for (auto& s : sps) a.SequenceParameterSets.push_back(s);
  for (auto& p : pps) a.PictureParameterSets.push_back(p);
  return a;
}

// Keeps the arrays as given, in order and with repeats, so that the cases below can build reversed
// or duplicated parameter sets.
HvcC MakeHvcC(std::vector<std::pair<uint8_t, std::vector<V>>> arrays) {
  HvcC h;
  for (auto& [type, nalus] : arrays) {
    HvcCNaluArray a;
    a.NaluType = type;
    for (auto& n : nalus) a.Nalus.push_back(n);
    h.NaluArrays.push_back(std::move(a));
  }
  return h;
}

Esds MakeEsds(uint8_t oti, V dsi) {
  Esds e;
  Descriptor dc;
  dc.Tag = DecoderConfigDescrTag;
  // The fixed fields: two single bytes, a three-byte buffer size and two four-byte bitrates.
  dc.Size = 13;
  dc.DecoderConfig = DecoderConfigDescriptor{};
  dc.DecoderConfig->ObjectTypeIndication = oti;
  e.Descriptors.push_back(dc);
  // An empty `dsi` leaves the descriptor out altogether, which is how the case without decoder
  // specific info is made.
  if (!dsi.empty()) {
    Descriptor d;
    d.Tag = DecSpecificInfoTag;
    d.Size = static_cast<uint32_t>(dsi.size());
    d.Data = dsi;
    e.Descriptors.push_back(d);
  }
  return e;
}

// Each case writes one stsd content and reads it with ReadCodec. The boxes declared here are
// captured by reference in the cases, so they must live as long as the table does. The tx3g entry
// contains a valid avcC: since the reader doesn't expand unknown entries, that box is never seen
// and the result is "codec information not found".
TEST(CodecBoxesReader, SampleDescriptions) {
  const VisualSampleEntry avc1("avc1"), hvc1("hvc1"), mp4v("mp4v"), unknown("tx3g");
  VisualSampleEntry vp09("vp09");
  // The width stays 0, so the reader rejects the entry itself before it gets to the vpcC.
  vp09.Height = 720;
  AudioSampleEntry ec3("ec-3"), mp4a("mp4a"), ipcm("ipcm");
  ipcm.SampleRate = 48000u << 16;
  ipcm.ChannelCount = 2;
  const AvcC good_avcc = MakeAvcC({kX264SPS}, {kX264PPS});
  const AvcC two_sps = MakeAvcC({kX264SPS, kX264SPS}, {kX264PPS});
  const AvcC no_pps = MakeAvcC({kX264SPS}, {});
  const HvcC reversed = MakeHvcC({{34, {kX265PPS}}, {33, {kX265SPS}}, {32, {kX265VPS}}});
  const HvcC with_sei = MakeHvcC({{32, {kX265VPS}}, {33, {kX265SPS}}, {34, {kX265PPS}}, {39, {{0x4E, 0x01}}}});
  const HvcC two_sps_arrays = MakeHvcC({{32, {kX265VPS}}, {33, {kX265SPS}}, {33, {kX265SPS}}, {34, {kX265PPS}}});
  const HvcC two_sps_nalus = MakeHvcC({{32, {kX265VPS}}, {33, {kX265SPS, kX265SPS}}, {34, {kX265PPS}}});
  const Esds oti_6a = MakeEsds(0x6A, {1});
  const Esds aac_no_dsi = MakeEsds(0x40, {});
  Dec3 two_substreams;
  two_substreams.NumIndSub = 1;
  // Two substreams go with NumIndSub 1, as the field holds the count less one.
  two_substreams.EC3Subs.resize(2);
  PcmC pcmc;
  pcmc.PCMSampleSize = 16;
  const Btrt btrt;
  const UnknownBox pasp("pasp", V(8)), colr("colr", {'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1});
  const VpcC vpcc;

  struct Case {
    const char* name;
    std::function<common::Status(Writer&)> body;
    std::string error;  // "" on success
    std::function<bool(const std::optional<Codec>&)> check;
  };
  const auto is = [](auto want) {
    // The expected record is captured by value, since the returned function is called after `is`
    // has returned.
    return [want](const std::optional<Codec>& c) { return c && *c == Codec(want); };
  };
  const auto none = [](const std::optional<Codec>& c) { return !c.has_value(); };
  const Case cases[] = {
      {"avc1 with avcC, boxes around it", [&](Writer& w) { return Entry(w, avc1, {&pasp, &good_avcc, &colr, &btrt}); },
       "", is(codecs::H264{kX264SPS, kX264PPS})},
      {"avcC with two SPS", [&](Writer& w) { return Entry(w, avc1, {&two_sps}); },
       "multiple H264 parameters are not supported", nullptr},
      {"avcC without PPS", [&](Writer& w) { return Entry(w, avc1, {&no_pps}); }, "H264 parameters not provided",
       nullptr},
      {"hvcC arrays in any order", [&](Writer& w) { return Entry(w, hvc1, {&reversed}); }, "",
       is(codecs::H265{kX265VPS, kX265SPS, kX265PPS})},
      {"hvcC with an SEI array", [&](Writer& w) { return Entry(w, hvc1, {&with_sei}); }, "",
       is(codecs::H265{kX265VPS, kX265SPS, kX265PPS})},
      {"hvcC with two SPS arrays", [&](Writer& w) { return Entry(w, hvc1, {&two_sps_arrays}); },
       "multiple H265 SPS are not supported", nullptr},
      {"hvcC SPS array of two units", [&](Writer& w) { return Entry(w, hvc1, {&two_sps_nalus}); },
       "multiple H265 parameters are not supported", nullptr},
      {"vp09 without width", [&](Writer& w) { return Entry(w, vp09, {&vpcc}); }, "VP9 parameters not provided",
       nullptr},
      {"mp4v of object type 0x6A", [&](Writer& w) { return Entry(w, mp4v, {&oti_6a}); },
       "unsupported object type indication: 0x6a", nullptr},
      {"mp4a without decoder specific info", [&](Writer& w) { return Entry(w, mp4a, {&aac_no_dsi}); },
       "unable to find decoder specific info", nullptr},
      {"ec-3 with two independent substreams", [&](Writer& w) { return Entry(w, ec3, {&two_substreams}); },
       "multi-substream E-AC-3 content is not supported", nullptr},
      {"ipcm", [&](Writer& w) { return Entry(w, ipcm, {&pcmc}); }, "", is(codecs::LPCM{false, 16, 48000, 2})},
      {"closed captions", [&](Writer& w) { return Entry(w, UnknownBox("c608", V(8)), {}); }, "", none},
      {"only an unknown entry", [&](Writer& w) { return Entry(w, unknown, {&good_avcc}); },
       "codec information not found", nullptr},
      {"avc1 without avcC", [&](Writer& w) { return Entry(w, avc1, {&btrt}); }, "codec information not found",
       nullptr},
      {"two entries",
       [&](Writer& w) -> common::Status {
         if (auto ok = Entry(w, avc1, {&good_avcc}); !ok) return ok;
         // The first entry has already put the reader in kDone, so this one is refused by its
         // type, before its avcC is visited.
         return Entry(w, avc1, {&good_avcc});
       },
       "unexpected box 'avc1'", nullptr},
      {"two configuration boxes", [&](Writer& w) { return Entry(w, avc1, {&good_avcc, &good_avcc}); },
       "unexpected box 'avcC'", nullptr},
  };
  for (const auto& c : cases) {
    auto file = WriteStbl(c.body);
    // Writing must succeed even in the error cases, so that the error compared below can only come
    // from reading.
    ASSERT_TRUE(file) << c.name << ": " << file.error().Message();
    auto got = ReadCodec(*file);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      // Cases with an error have no `check`, and calling an empty std::function would throw.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(c.check(*got)) << c.name;
  }
}

// The btrt after the avcC is visited while the reader is already done, but at depth 8 it is simply
// ignored. Only the stts, back at depth 6, ends the reading, so the list holds that one name.
TEST(CodecBoxesReader, EndsAtTheFirstBoxAfterTheDescription) {
  auto file = WriteCodec(codecs::H264{kX264SPS, kX264PPS});
  ASSERT_TRUE(file);
  std::vector<std::string> ended_at;
  CodecBoxesReader reader;
  bool active = false;
  BytesReader src(*file);
  ASSERT_TRUE(ReadBoxStructure(src, [&](ReadHandle& h) -> common::Status {
    if (active) {
      auto r = reader.Read(h);
      if (!r && r.error().Is(ErrReadEnded)) {
        ended_at.push_back(h.Type().String());
        // From here on boxes no longer go to the reader, which would answer each further box of
        // low depth with ErrReadEnded again.
        active = false;
        return common::Ok();
      }
      return r;
    }
    if (h.Type() == BoxType("stsd")) {
      active = true;
      return h.Expand();
    }
    return h.Depth() < 6 ? h.Expand() : common::Ok();
  }));
  EXPECT_EQ(ended_at, std::vector<std::string>{"stts"});
}

}  // namespace
}  // namespace pelkora::mp4
