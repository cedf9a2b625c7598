/*
 * Checks the writer from the outside: tests write access units into a memory sink, parse the bytes
 * back into items (tables and PES) and compare those with the expected stream. WriterFixture ties
 * the sink to an initialized writer. Its accessors parse the whole buffer again on each call, so
 * item and PES indexes count from the first write of a test. Many expectations depend on the order
 * of writes, since the first one fixes the PCR track and later ones move the PCR counter on.
 */
#include "medialib/formats/mpegts/writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/io.hpp"
#include "common/test_util.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/formats/mpegts/substructs/metadata.hpp"
#include "medialib/formats/mpegts/ts_parse_test_util.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Item;
using testing::Parse;
using View = common::ByteView;

using common::testing::ErrorOf;

// Builds a track with a default-constructed codec. A pid of 0 leaves the choice to Initialize.
template <typename C>
std::shared_ptr<Track> MakeTrack(uint16_t pid = 0) {
  auto t = std::make_shared<Track>();
  t->PID = pid;
  t->Codec = std::make_shared<C>();
  return t;
}

// Owns both the sink and the writer that points at it. The sink is attached before Initialize, and
// a failed Initialize is reported as a test failure without stopping the test.
struct WriterFixture {
  common::BytesWriter sink;
  Writer w;

  explicit WriterFixture(std::vector<std::shared_ptr<Track>> tracks) {
    w.W = &sink;
    w.Tracks = std::move(tracks);
    auto ok = w.Initialize();
    // ok.error() is evaluated only when the expectation fails, so it is not called on a successful
    // status.
    EXPECT_TRUE(ok) << ok.error().Message();
  }

  std::vector<Item> Items() const { return Parse(sink.Buffer); }
  std::vector<Item> PES() const { return testing::PES(Items()); }
  // Later tables overwrite earlier ones, so this shows the PMT in force at the end of the stream.
  // Without any PMT the result is a default PMTData.
  PMTData LastPMT() const {
    PMTData pmt;
    for (const auto& i : Items()) {
      if (i.PMT) pmt = *i.PMT;
    }
    return pmt;
  }
};

// The low five bits of an H.264 NAL header are the type: 0x65 gives 5 (IDR) and 0x41 gives 1
// (non-IDR slice).
const Bytes kIDR = {0x65, 0x88, 0x84};
const Bytes kNonIDR = {0x41, 0x9A};
// In H.265 the type is in bits 1 to 6 of the first byte: 0x26 >> 1 = 19, an IDR picture, and 0x02
// >> 1 = 1, a trailing picture.
const Bytes kH265IDR = {0x26, 0x01, 0xAF};  // IDR_W_RADL
const Bytes kH265Trail = {0x02, 0x01, 0xD0};

// The adaptation field and its PCR are both optional, so the field has to be tested before it is
// dereferenced.
bool HasPCR(const Item& i) { return i.AF && i.AF->PCR; }
bool HasRAI(const Item& i) { return i.AF && i.AF->RandomAccessIndicator; }

TEST(Writer, PIDAssignment) {
  // The explicit 300 in the middle does not use up a number, so the third track gets 257, not 258.
  WriterFixture f({MakeTrack<codecs::H264>(0), MakeTrack<codecs::MPEG1Audio>(300), MakeTrack<codecs::AC3>(0)});
  EXPECT_EQ(f.w.Tracks[0]->PID, 256);
  EXPECT_EQ(f.w.Tracks[1]->PID, 300);
  EXPECT_EQ(f.w.Tracks[2]->PID, 257);

  Writer w2;
  common::BytesWriter sink;
  w2.W = &sink;
  // The first track is given 256, which collides with the second track's explicit 256. Initialize
  // stops there and does not reach the third.
  w2.Tracks = {MakeTrack<codecs::H264>(0), MakeTrack<codecs::H264>(256), MakeTrack<codecs::H264>(0)};
  EXPECT_EQ(ErrorOf(w2.Initialize()), "PID 256 is already declared");

  // The same writer is initialized again. The new muxer has forgotten the earlier PIDs, so the
  // error is about the codec and not about a duplicate.
  w2.Tracks = {MakeTrack<codecs::H264>(0), MakeTrack<codecs::Unsupported>(0)};
  EXPECT_EQ(ErrorOf(w2.Initialize()), "unsupported codec");
  // A track without a codec and a null track pointer are reported with the same message as an
  // unsupported codec.
  auto none = std::make_shared<Track>();
  w2.Tracks = {none};
  EXPECT_EQ(ErrorOf(w2.Initialize()), "unsupported codec");
  w2.Tracks = {nullptr};
  EXPECT_EQ(ErrorOf(w2.Initialize()), "unsupported codec");
}

// Pins the stream type and descriptors that each codec puts into the PMT, with and without a
// language, and then the failures for a bad language code and for an empty track list.
TEST(Writer, PMTEntries) {
  auto ac3 = std::make_shared<codecs::AC3>();
  ac3->ChannelCount = 6;
  auto ac3_stereo = std::make_shared<codecs::AC3>();
  ac3_stereo->ChannelCount = 2;
  auto eac3 = std::make_shared<codecs::EAC3>();
  eac3->ChannelCount = 4;
  auto klv_sync = std::make_shared<codecs::KLV>();
  klv_sync->Synchronous = true;
  auto opus = std::make_shared<codecs::Opus>();
  opus->ChannelCount = 2;
  auto opus_desc = std::make_shared<codecs::Opus>();
  opus_desc->Desc = std::make_shared<substructs::OpusAudioDescriptor>();
  opus_desc->Desc->ChannelConfigCode = 0x81;
  opus_desc->Desc->ExplicitChannelCount = 2;
  auto sub = std::make_shared<codecs::DVBSubtitle>();
  sub->Items = {{"fra", 0x10, 1, 2}};

  struct Case {
    const char* name;
    std::shared_ptr<codecs::Codec> codec;
    uint8_t stream_type;
    std::vector<Descriptor> descriptors;
  };
  // The descriptors listed are those of a track without a language, in the order in which the PMT
  // must hold them.
  const Case cases[] = {
      {"H264", std::make_shared<codecs::H264>(), 0x1B, {}},
      {"H265", std::make_shared<codecs::H265>(), 0x24, {}},
      {"MPEG4Video", std::make_shared<codecs::MPEG4Video>(), 0x10, {}},
      {"MPEG1Video", std::make_shared<codecs::MPEG1Video>(), 0x02, {}},
      {"MPEG1Audio", std::make_shared<codecs::MPEG1Audio>(), 0x03, {}},
      {"MPEG4Audio", std::make_shared<codecs::MPEG4Audio>(), 0x0F, {}},
      {"MPEG4AudioLATM", std::make_shared<codecs::MPEG4AudioLATM>(), 0x11, {}},
      {"AC3 5.1", ac3, 0x81, {{DescriptorAC3{13, 8, std::nullopt, std::nullopt, {}}}}},
      {"AC3 stereo", ac3_stereo, 0x81, {{DescriptorAC3{5, 8, std::nullopt, std::nullopt, {}}}}},
      {"EAC3", eac3, 0x87,
       {{DescriptorEnhancedAC3{11, 16, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, {}}}}},
      {"KLV sync", klv_sync, 0x15,
       {{DescriptorUnknown{0x26, {0x01, 0x00, 0xFF, 0x4B, 0x4C, 0x56, 0x41, 0x00, 0x0F}}},
        {DescriptorUnknown{0x27, {0xC0, 0x00, 0x00, 0xC0, 0x00, 0x00, 0xC0, 0x00, 0x00}}}}},
      {"KLV async", std::make_shared<codecs::KLV>(), 0x06, {{DescriptorRegistration{0x4B4C5641, {}}}}},
      {"Opus without descriptor", opus, 0x06,
       {{DescriptorRegistration{0x4F707573, {}}}, {DescriptorExtension{0x80, {0x02}}}}},
      {"Opus with descriptor", opus_desc, 0x06,
       {{DescriptorRegistration{0x4F707573, {}}}, {DescriptorExtension{0x80, {0x81, 0x02, 0x00}}}}},
      {"DVB subtitles", sub, 0x06, {{DescriptorSubtitling{{{"fra", 0x10, 1, 2}}}}}},
  };
  for (const auto& c : cases) {
    auto track = std::make_shared<Track>();
    track->Codec = c.codec;
    // The second track shares the codec object with the first, so the language is the only setting
    // that differs between the two entries.
    auto with_language = std::make_shared<Track>();
    with_language->Codec = c.codec;
    with_language->Language = "ita";
    WriterFixture f({track, with_language});
    ASSERT_TRUE(f.w.WriteTables()) << c.name;
    const PMTData pmt = f.LastPMT();
    // No access unit has been written yet, so the PCR PID is that of the first track.
    EXPECT_EQ(pmt.PCRPID, 256) << c.name;
    ASSERT_EQ(pmt.ElementaryStreams.size(), 2u) << c.name;
    // The language descriptor is expected last, after the codec's own descriptors.
    auto want_language = c.descriptors;
    want_language.push_back({DescriptorISO639LanguageAndAudioType{{{"ita", 0}}}});
    EXPECT_EQ(pmt.ElementaryStreams[0], (PMTElementaryStream{c.stream_type, 256, c.descriptors})) << c.name;
    EXPECT_EQ(pmt.ElementaryStreams[1], (PMTElementaryStream{c.stream_type, 257, want_language})) << c.name;
  }

  auto bad = MakeTrack<codecs::H264>();
  bad->Language = "en";
  // No output is attached: the language is rejected while the tracks are being declared, before
  // anything has to be written.
  Writer w;
  w.Tracks = {bad};
  EXPECT_EQ(ErrorOf(w.Initialize()), "invalid language code \"en\"");

  // With no tracks, Initialize has nothing to declare and succeeds. WriteTables then has no first
  // track to take a PCR PID from, and it is the call that fails.
  Writer empty;
  common::BytesWriter sink;
  empty.W = &sink;
  ASSERT_TRUE(empty.Initialize());
  EXPECT_FALSE(empty.WriteTables());
}

TEST(Writer, H265Payload) {
  WriterFixture f({MakeTrack<codecs::H265>()});
  const std::vector<View> au = {kH265IDR};
  ASSERT_TRUE(f.w.WriteH265(*f.w.Tracks[0], 90000, 90000, au));
  auto pes = f.PES();
  ASSERT_EQ(pes.size(), 1u);
  // The input held only the IDR unit. The output has the delimiter in front, each with a start
  // code: 4 + 3 + 4 + 3 = 14 bytes.
  EXPECT_EQ(pes[0].Payload, (Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x26, 0x01, 0xAF}));
  EXPECT_TRUE(HasRAI(pes[0]));
  EXPECT_EQ(pes[0].Header.StreamID, 0xE0);
  // Zero means an unbounded length, which MPEG-TS allows for video PES.
  EXPECT_EQ(pes[0].Header.PacketLength, 0);
  // The PTS alone when it equals the DTS.
  EXPECT_EQ(pes[0].Header.OptionalHeader->PTSDTSIndicator, 2);
  EXPECT_EQ(pes[0].Header.OptionalHeader->PTS, 90000);

  // A unit that starts with a delimiter keeps it; a trailing picture is no
  // random-access point.
  const Bytes aud = {0x46, 0x01, 0x50};
  const std::vector<View> with_aud = {aud, kH265Trail};
  // PTS and DTS differ here, so both must be present, with indicator 3.
  ASSERT_TRUE(f.w.WriteH265(*f.w.Tracks[0], 93000, 90000, with_aud));
  pes = f.PES();
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[1].Payload, (Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50, 0, 0, 0, 1, 0x02, 0x01, 0xD0}));
  EXPECT_FALSE(HasRAI(pes[1]));
  EXPECT_EQ(pes[1].Header.OptionalHeader->PTSDTSIndicator, 3);
  EXPECT_EQ(pes[1].Header.OptionalHeader->DTS, 90000);
}

TEST(Writer, H264Payload) {
  WriterFixture f({MakeTrack<codecs::H264>()});
  // The second byte differs from the writer's own delimiter (0x10 against 0xF0). Only the first
  // byte is compared, so this one must be kept unchanged and not doubled.
  const Bytes aud = {0x09, 0x10};
  const std::vector<View> au = {aud, kIDR};
  ASSERT_TRUE(f.w.WriteH264(*f.w.Tracks[0], 0, 0, au));
  const std::vector<View> p = {kNonIDR};
  ASSERT_TRUE(f.w.WriteH264(*f.w.Tracks[0], 3000, 3000, p));
  auto pes = f.PES();
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0].Payload, (Bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84}));
  EXPECT_TRUE(HasRAI(pes[0]));
  // This unit came without a delimiter, so the writer's own 0x09 0xF0 is expected in front.
  EXPECT_EQ(pes[1].Payload, (Bytes{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}));
  EXPECT_FALSE(HasRAI(pes[1]));

  const Bytes empty;
  EXPECT_EQ(ErrorOf(f.w.WriteH264(*f.w.Tracks[0], 0, 0, {})), "invalid access unit");
  // The empty NAL unit is in second place, which shows that the units after the first are checked
  // too.
  const std::vector<View> with_empty = {kIDR, empty};
  EXPECT_EQ(ErrorOf(f.w.WriteH264(*f.w.Tracks[0], 0, 0, with_empty)), "invalid access unit");
}

TEST(Writer, VideoPCRs) {
  // IDR, P, P, P, P, IDR: PCRs with the 1st, 4th and 6th PES, 100 ms before the DTS.
  WriterFixture f({MakeTrack<codecs::H264>()});
  const std::vector<View> idr = {kIDR};
  const std::vector<View> p = {kNonIDR};
  for (int i = 0; i < 6; ++i) {
    const int64_t dts = 100000 + 3000 * i;
    // The PTS is kept 6000 ticks above the DTS, so a PCR derived from the PTS by mistake would
    // fail the check below.
    ASSERT_TRUE(f.w.WriteH264(*f.w.Tracks[0], dts + 6000, dts, (i == 0 || i == 5) ? idr : p));
  }
  auto items = f.Items();
  auto pes = testing::PES(items);
  ASSERT_EQ(pes.size(), 6u);
  std::vector<int> pcrs;
  for (int i = 0; i < 6; ++i) {
    if (HasPCR(pes[static_cast<size_t>(i)])) {
      pcrs.push_back(i + 1);
      EXPECT_EQ(pes[static_cast<size_t>(i)].AF->PCR->Base, 100000 + 3000 * i - 9000);
    }
  }
  // The counter alone explains PES 1 and 4. It stands at 1 when the 6th arrives, so that PCR comes
  // from the IDR.
  EXPECT_EQ(pcrs, (std::vector<int>{1, 4, 6}));
  // The tables precede the 1st and the 6th (random access on the PCR track).
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items[0].PID, PIDPAT);
  EXPECT_EQ(items[7].PID, PIDPAT);
}

TEST(Writer, FirstWriteChoosesThePCRTrack) {
  auto video = MakeTrack<codecs::H264>();
  auto audio = MakeTrack<codecs::AC3>();
  WriterFixture f({video, audio});
  const Bytes frame(50, 0x0B);
  const std::vector<View> idr = {kIDR};
  // Audio is second in Tracks but is written first, so its PID 257 becomes the PCR PID.
  ASSERT_TRUE(f.w.WriteAC3(*audio, 1000, frame));
  ASSERT_TRUE(f.w.WriteH264(*video, 2000, 2000, idr));
  ASSERT_TRUE(f.w.WriteH264(*video, 5000, 5000, idr));
  ASSERT_TRUE(f.w.WriteAC3(*audio, 4000, frame));

  auto items = f.Items();
  // Tables ahead of the audio PES (random access on the PCR track), not
  // ahead of the video random-access PES.
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1].PMT->PCRPID, 257);
  EXPECT_EQ(items[5].PID, PIDPAT);
  EXPECT_EQ(items[7].PID, 257);
  auto pes = testing::PES(items);
  EXPECT_TRUE(HasPCR(pes[0]));
  // 1000 - 9000 = -8000, which wraps to 8,589,926,592 in the 33-bit field.
  EXPECT_EQ(pes[0].AF->PCR->Base, 1000 - 9000 + (int64_t{1} << 33));
  EXPECT_TRUE(HasRAI(pes[1]));
  // The video units are random access but not on the leading track, so they get no PCR. The second
  // audio PES finds the counter at 2 and gets none either.
  EXPECT_FALSE(HasPCR(pes[1]));
  EXPECT_FALSE(HasPCR(pes[2]));
  EXPECT_FALSE(HasPCR(pes[3]));
}

TEST(Writer, AudioOnly) {
  // Every PES of the PCR track sets the random-access indicator, so the
  // tables precede each; PCRs go with the 1st, 4th, 7th.
  auto audio = MakeTrack<codecs::MPEG4AudioLATM>();
  WriterFixture f({audio});
  const Bytes element(20, 0x20);
  const std::vector<View> elements = {element};
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(f.w.WriteMPEG4AudioLATM(*audio, 20000 + 1920 * i, elements));
  auto items = f.Items();
  // Seven writes, each giving a PAT, a PMT and one PES.
  ASSERT_EQ(items.size(), 21u);
  std::vector<int> pcrs;
  int n = 0;
  for (const auto& i : items) {
    if (i.PID == PIDPAT || i.PID == PIDPMT) continue;
    ++n;
    EXPECT_EQ(i.Header.StreamID, 0xC0);
    EXPECT_EQ(i.Header.OptionalHeader->PTSDTSIndicator, 2);
    if (HasPCR(i)) {
      pcrs.push_back(n);
      EXPECT_EQ(i.AF->PCR->Base, i.Header.OptionalHeader->PTS - 9000);
    }
    // LOAS: sync word 0x2B7 and the 13-bit length.
    EXPECT_EQ(Bytes(i.Payload.begin(), i.Payload.begin() + 3), (Bytes{0x56, 0xE0, 0x14}));
  }
  EXPECT_EQ(pcrs, (std::vector<int>{1, 4, 7}));
  for (size_t i = 0; i < items.size(); i += 3) EXPECT_EQ(items[i].PID, PIDPAT);
}

TEST(Writer, WriteTablesBeforeAnyWrite) {
  auto video = MakeTrack<codecs::H264>();
  auto audio = MakeTrack<codecs::MPEG1Audio>();
  WriterFixture f({video, audio});
  // These tables name the first track, video, as PCR track, although the first write will be
  // audio.
  ASSERT_TRUE(f.w.WriteTables());
  const Bytes frame = {0xFF, 0xFD, 0xC4, 0x00, 0x00};  // MPEG-1 layer II
  const std::vector<View> frames = {frame, frame};
  ASSERT_TRUE(f.w.WriteMPEG1Audio(*audio, 0, frames));
  auto items = f.Items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1].PMT->PCRPID, 256);
  EXPECT_EQ(items[1].Section->VersionNumber, 0);
  // The audio write moves the PCR PID from 256 to 257. That changes the PMT, so its version must
  // go from 0 to 1 for receivers to notice.
  EXPECT_EQ(items[3].PMT->PCRPID, 257);
  EXPECT_EQ(items[3].Section->VersionNumber, 1);
  // The two 5-byte frames are joined back to back in one PES.
  EXPECT_EQ(items[4].Payload.size(), 10u);
}

TEST(Writer, MPEG1AudioCheck) {
  auto audio = MakeTrack<codecs::MPEG1Audio>();
  WriterFixture f({audio});
  // The two headers differ in the version bit (0x08) of the second byte: it is clear in 0xF5 for
  // MPEG-2 and set in 0xFD for MPEG-1.
  const Bytes mpeg2 = {0xFF, 0xF5, 0xE8, 0x80, 0x00};
  const Bytes mpeg1 = {0xFF, 0xFD, 0xC4, 0x00, 0x00};
  const std::vector<View> first_mpeg2 = {mpeg2};
  EXPECT_EQ(ErrorOf(f.w.WriteMPEG1Audio(*audio, 0, first_mpeg2)), "only MPEG-1 audio is supported");
  // Repeated on purpose: a rejected frame must not mark the track as checked, or this second call
  // would succeed.
  EXPECT_EQ(ErrorOf(f.w.WriteMPEG1Audio(*audio, 0, first_mpeg2)), "only MPEG-1 audio is supported");
  const Bytes garbage = {0x00, 0x01, 0x02, 0x03, 0x04};
  const std::vector<View> bad = {garbage};
  EXPECT_FALSE(f.w.WriteMPEG1Audio(*audio, 0, bad));
  // The check runs before anything reaches the muxer, so the failed writes leave not even tables
  // behind.
  EXPECT_TRUE(f.sink.Buffer.empty());
  // Once a first frame passed, later ones are not checked.
  const std::vector<View> ok = {mpeg1};
  ASSERT_TRUE(f.w.WriteMPEG1Audio(*audio, 0, ok));
  EXPECT_TRUE(f.w.WriteMPEG1Audio(*audio, 2160, first_mpeg2));
}

// Checks ADTS and Opus framing with two units per PES, and that codec-specific writes refuse a
// track of another codec.
TEST(Writer, AudioFraming) {
  auto aac = std::make_shared<codecs::MPEG4Audio>();
  aac->Config.Type = mpeg4audio::ObjectType::AACLC;
  aac->Config.SampleRate = 48000;
  aac->Config.ChannelConfig = 2;
  aac->Config.ChannelCount = 2;
  auto aac_track = std::make_shared<Track>();
  aac_track->Codec = aac;
  auto opus = MakeTrack<codecs::Opus>();
  WriterFixture f({aac_track, opus});

  const Bytes au1(100, 0xAB), au2(3, 0xCD);
  const std::vector<View> aus = {au1, au2};
  ASSERT_TRUE(f.w.WriteMPEG4Audio(*aac_track, 0, aus));
  const Bytes p1(300, 0x11), p2 = {0xFC};
  const std::vector<View> packets = {p1, p2};
  ASSERT_TRUE(f.w.WriteOpus(*opus, 0, packets));
  EXPECT_EQ(ErrorOf(f.w.WriteMPEG4Audio(*opus, 0, aus)), "track codec is not MPEG-4 audio");
  EXPECT_EQ(ErrorOf(f.w.WriteKLV(*opus, 0, au1)), "track codec is not KLV");

  auto pes = f.PES();
  // The two refused writes above must not have produced a PES.
  ASSERT_EQ(pes.size(), 2u);
  mpeg4audio::ADTSPackets adts;
  ASSERT_TRUE(adts.Unmarshal(pes[0].Payload));
  ASSERT_EQ(adts.size(), 2u);
  EXPECT_EQ(adts[0].SampleRate, 48000);
  EXPECT_EQ(Bytes(adts[1].AU.begin(), adts[1].AU.end()), au2);

  // The first Opus unit: a size byte of 0xFF means that another follows, so 0xFF 0x2D adds up to
  // 300. The 1-byte packet below needs the single size byte 0x01.
  Bytes want = {0x7F, 0xE0, 0xFF, 0x2D};  // 300 = 255 + 45
  want.insert(want.end(), p1.begin(), p1.end());
  want.insert(want.end(), {0x7F, 0xE0, 0x01, 0xFC});
  EXPECT_EQ(pes[1].Payload, want);
  EXPECT_EQ(pes[1].Header.StreamID, 0xC0);
}

TEST(Writer, KLV) {
  auto sync_codec = std::make_shared<codecs::KLV>();
  sync_codec->Synchronous = true;
  auto sync = std::make_shared<Track>();
  sync->Codec = sync_codec;
  auto async = MakeTrack<codecs::KLV>();
  WriterFixture f({sync, async});

  // 70,000 bytes exceed one cell, so the unit must be split. The byte pattern ties each value to
  // its offset, so a split at the wrong place would show up.
  Bytes unit(70000);
  for (size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(f.w.WriteKLV(*sync, 45000, unit));
  const Bytes small = {0x06, 0x0E, 0x2B, 0x34};
  ASSERT_TRUE(f.w.WriteKLV(*async, 12345, small));

  auto pes = f.PES();
  ASSERT_EQ(pes.size(), 2u);
  EXPECT_EQ(pes[0].Header.StreamID, 0xFC);
  EXPECT_EQ(pes[0].Header.OptionalHeader->PTS, 45000);
  // 70,000 bytes of data and two 5-byte cell headers.
  ASSERT_EQ(pes[0].Payload.size(), 70010u);
  substructs::MetadataAUCell c1, c2;
  auto n1 = c1.Unmarshal(pes[0].Payload);
  ASSERT_TRUE(n1);
  EXPECT_EQ(c1.AUCellData.size(), 65535u);
  EXPECT_EQ(c1.CellFragmentIndication, 2);
  EXPECT_EQ(c1.SequenceNumber, 0);
  EXPECT_TRUE(c1.RandomAccessIndicator);
  // n1 is the size of the first cell including its header, so the second is read from exactly
  // where the first ends.
  ASSERT_TRUE(c2.Unmarshal(View(pes[0].Payload).subspan(*n1)));
  EXPECT_EQ(c2.AUCellData.size(), 4465u);
  EXPECT_EQ(c2.CellFragmentIndication, 1);
  EXPECT_EQ(c2.SequenceNumber, 1);
  // The second cell must go on with byte 65,535 of the unit, whose pattern value is 0xFF.
  EXPECT_EQ(c2.AUCellData[0], static_cast<uint8_t>(65535));

  EXPECT_EQ(pes[1].Header.StreamID, 0xBD);
  // The asynchronous unit carries no timestamp; the 12345 passed in must not appear.
  EXPECT_EQ(pes[1].Header.OptionalHeader->PTSDTSIndicator, 0);
  EXPECT_EQ(pes[1].Payload, small);
  // Three bytes of PES header follow the length field when there is no timestamp, then the 4
  // payload bytes. Unlike the video PES, this one has its real length.
  EXPECT_EQ(pes[1].Header.PacketLength, 3 + 4);

  // A single cell: complete unit.
  auto one = WriteMetadataAUWrapper(small);
  ASSERT_TRUE(one);
  // The top two bits of 0xDF are 3, a complete unit, and 0x00 0x04 is the data length.
  EXPECT_EQ(*one, (Bytes{0x00, 0x00, 0xDF, 0x00, 0x04, 0x06, 0x0E, 0x2B, 0x34}));
  // Three cells: first, middle, last.
  auto three = WriteMetadataAUWrapper(Bytes(2 * 65535 + 1));
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)[2] >> 6, 2);
  EXPECT_EQ((*three)[65540 + 2] >> 6, 0);
  EXPECT_EQ((*three)[65540 + 1], 1);
  EXPECT_EQ((*three)[2 * 65540 + 2] >> 6, 1);
  EXPECT_EQ((*three)[2 * 65540 + 1], 2);
}

TEST(Writer, EmptyPayloads) {
  // An empty synchronous KLV unit or subtitle puts no PES out, but the due
  // tables go out and the leading track is chosen.
  auto sync_codec = std::make_shared<codecs::KLV>();
  sync_codec->Synchronous = true;
  auto sync = std::make_shared<Track>();
  sync->Codec = sync_codec;
  auto sub = MakeTrack<codecs::DVBSubtitle>();
  WriterFixture f({sync, sub});
  // The subtitle track is second in Tracks but written first, so it becomes the leading track even
  // though its payload is empty.
  ASSERT_TRUE(f.w.WriteDVBSubtitle(*sub, 0, {}));
  ASSERT_TRUE(f.w.WriteKLV(*sync, 0, {}));
  auto items = f.Items();
  // Just the PAT and PMT of the first write: the KLV track is not leading, so its empty write adds
  // no tables.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].PMT->PCRPID, 257);
  const Bytes data = {1, 2, 3};
  ASSERT_TRUE(f.w.WriteDVBSubtitle(*sub, 900, data));
  auto pes = f.PES();
  ASSERT_EQ(pes.size(), 1u);
  EXPECT_EQ(pes[0].Header.StreamID, 0xBD);
  EXPECT_EQ(pes[0].Header.OptionalHeader->PTS, 900);
  // pcrCounter was consumed by the empty subtitle write: no PCR on the second.
  EXPECT_FALSE(HasPCR(pes[0]));
}

TEST(Writer, VideoRandomAccessByStartCode) {
  auto mp4v = MakeTrack<codecs::MPEG4Video>();
  auto mp2v = MakeTrack<codecs::MPEG1Video>();
  WriterFixture f({mp4v, mp2v});
  // The B3 start code is at offset 5, behind another start code, so a check of the first four
  // bytes alone would miss it.
  const Bytes gov = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB3, 0x00};
  const Bytes vop = {0x00, 0x00, 0x01, 0xB6, 0x10};
  // Starts with B3, but for MPEG-1 video it is the B8 further on that makes this a random-access
  // unit.
  const Bytes gop = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x00, 0x01, 0xB8, 0x00};
  ASSERT_TRUE(f.w.WriteMPEG4Video(*mp4v, 3000, gov));
  ASSERT_TRUE(f.w.WriteMPEG4Video(*mp4v, 6000, vop));
  ASSERT_TRUE(f.w.WriteMPEG1Video(*mp2v, 3000, gop));
  // The MPEG-4 frame is reused simply as data without a B8 start code.
  ASSERT_TRUE(f.w.WriteMPEG1Video(*mp2v, 6000, vop));
  auto pes = f.PES();
  ASSERT_EQ(pes.size(), 4u);
  EXPECT_TRUE(HasRAI(pes[0]));
  EXPECT_FALSE(HasRAI(pes[1]));
  EXPECT_TRUE(HasRAI(pes[2]));
  EXPECT_FALSE(HasRAI(pes[3]));
  EXPECT_EQ(pes[0].Payload, gov);
  EXPECT_EQ(pes[0].Header.OptionalHeader->PTSDTSIndicator, 2);
}

TEST(Writer, SwitchingSinks) {
  auto audio = MakeTrack<codecs::AC3>();
  WriterFixture f({audio});
  const Bytes frame(10, 1);
  ASSERT_TRUE(f.w.WriteAC3(*audio, 0, frame));
  common::BytesWriter second;
  f.w.W = &second;
  ASSERT_TRUE(f.w.WriteAC3(*audio, 2880, frame));
  // A PAT, a PMT and one packet for the short frame. The second sink gets the same three, so it
  // starts with tables of its own.
  EXPECT_EQ(f.sink.Buffer.size(), 3 * PacketSize);
  ASSERT_EQ(second.Buffer.size(), 3 * PacketSize);
  // Continuity counters run on: the second PES's packet on PID 256 has CC 1.
  EXPECT_EQ(second.Buffer[2 * PacketSize + 3] & 0xF, 1);

  // The writer is still initialized, so the call gets as far as Sink, which reports the missing
  // output.
  f.w.W = nullptr;
  EXPECT_EQ(ErrorOf(f.w.WriteAC3(*audio, 0, frame)), "writer has no output");
  // Without Initialize there is no muxer, and that is reported before the output is looked at,
  // although W is null here too.
  Writer uninitialized;
  EXPECT_EQ(ErrorOf(uninitialized.WriteAC3(*audio, 0, frame)), "writer is not initialized");
}

}  // namespace
}  // namespace pelkora::mpegts
