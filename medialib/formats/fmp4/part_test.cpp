/*
 * Checks both directions of fragment handling: the bytes that Marshal writes, and what Unmarshal
 * accepts, returns or refuses. Written fragments are compared literally or walked by Truns, which
 * does not go through Parts::Unmarshal. Most reading tests assemble fragments from single boxes
 * with the small builders in the middle, so that order, counts and offsets can be set freely. A
 * trun's data offset depends on the size of the moof that contains it, so those tests build a
 * fragment with offset 0 to measure it and then again with the real offset; the field has a fixed
 * width, so both have the same length.
 */
#include "medialib/formats/fmp4/part.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"

namespace pelkora::fmp4 {
namespace {

using V = std::vector<uint8_t>;

Sample MakeSample(uint32_t duration, int32_t pts_offset, bool non_sync, V payload) {
  Sample s;
  s.Duration = duration;
  s.PTSOffset = pts_offset;
  s.IsNonSyncSample = non_sync;
  s.Payload = common::SharedBytes(std::move(payload));
  return s;
}

PartTrack Track(int id, uint64_t base_time, std::vector<Sample> samples = {}) {
  PartTrack t;
  t.ID = id;
  t.BaseTime = base_time;
  t.Samples = std::move(samples);
  return t;
}

// A failed Marshal is reported but does not end the test: the bytes that the sink holds are still
// returned, and the caller's own checks run on them.
V Write(const Part& part) {
  seekablebuffer::Buffer buf;
  auto ok = part.Marshal(buf);
  EXPECT_TRUE(ok) << ok.error().Message();
  return V(buf.Bytes().begin(), buf.Bytes().end());
}

// On error the partly filled list is dropped and just the error comes back, so tests using this
// helper cannot see the parts read before the failure. The segment buffer is a temporary; the
// payloads stay valid after the return because they share it.
common::Result<Parts> ReadParts(const V& bytes) {
  Parts parts;
  if (auto ok = parts.Unmarshal(common::SharedBytes(bytes)); !ok) return common::Fail(ok.error());
  return parts;
}

// The track runs of a fragment.
std::vector<mp4::Trun> Truns(const V& bytes) {
  // Expand descends into moof and traf, while boxes other than these and trun are passed over
  // unread. A trun is appended first so that its payload can be read straight into the last
  // element. The result is in file order, which lets the tests match runs to tracks by index.
  std::vector<mp4::Trun> out;
  mp4::BytesReader src(bytes);
  EXPECT_TRUE(mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    if (h.Type() == mp4::BoxType("moof") || h.Type() == mp4::BoxType("traf")) return h.Expand();
    if (h.Type() != mp4::BoxType("trun")) return common::Ok();
    out.emplace_back();
    return h.ReadPayloadInto(out.back());
  }));
  return out;
}

// The sizes add up from the inside: the trun has 20 bytes up to its data offset plus 3 entries of
// 16, so 68; the traf is 8 + 16 + 20 + 68 = 112 and the moof 8 + 16 + 112 = 136. The base time
// needs more than 32 bits. The later samples' flags and offsets make the first entry carry both
// fields too, as zeros.
TEST(Part, MarshalBytes) {
  Part part;
  part.SequenceNumber = 7;
  part.Tracks.push_back(Track(1, 0x123456789,
                              {MakeSample(3000, 0, false, {0xA1, 0xA2}), MakeSample(3000, 2000, true, {0xB1}),
                               MakeSample(3000, 1000, true, {0xC1})}));
  EXPECT_EQ(Write(part), (V{
                             0, 0, 0, 136, 'm', 'o', 'o', 'f',  // moof
                             0, 0, 0, 16, 'm', 'f', 'h', 'd',   // mfhd
                             0, 0, 0, 0,                        // version, flags
                             0, 0, 0, 7,                        // sequence_number
                             0, 0, 0, 112, 't', 'r', 'a', 'f',  // traf
                             0, 0, 0, 16, 't', 'f', 'h', 'd',   // tfhd
                             0, 2, 0, 0,                        // version 0, default-base-is-moof
                             0, 0, 0, 1,                        // track_ID
                             0, 0, 0, 20, 't', 'f', 'd', 't',   // tfdt
                             1, 0, 0, 0,                        // version 1
                             0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89,  // baseMediaDecodeTime
                             0, 0, 0, 68, 't', 'r', 'u', 'n',   // trun
                             1, 0, 0x0F, 0x01,                  // version 1, flags 0x000F01
                             0, 0, 0, 3,                        // sample_count
                             0, 0, 0, 144,                      // data_offset: 136 + 8
                             0, 0, 0x0B, 0xB8,                  // 1: sample_duration 3000
                             0, 0, 0, 2,                        //    sample_size
                             0, 0, 0, 0,                        //    sample_flags: sync
                             0, 0, 0, 0,                        //    sample_composition_time_offset
                             0, 0, 0x0B, 0xB8,                  // 2: sample_duration 3000
                             0, 0, 0, 1,                        //    sample_size
                             0, 1, 0, 0,                        //    sample_flags: non-sync
                             0, 0, 0x07, 0xD0,                  //    sample_composition_time_offset 2000
                             0, 0, 0x0B, 0xB8,                  // 3: sample_duration 3000
                             0, 0, 0, 1,                        //    sample_size
                             0, 1, 0, 0,                        //    sample_flags: non-sync
                             0, 0, 0x03, 0xE8,                  //    sample_composition_time_offset 1000
                             0, 0, 0, 12, 'm', 'd', 'a', 't',   // mdat
                             0xA1, 0xA2, 0xB1, 0xC1,            // the samples
                         }));
}

// Optional fields are chosen for the whole run, not per sample. Data offset, duration and size
// give 0x000301; a single non-sync sample adds 0x400 and a nonzero composition offset adds 0x800,
// so the case with offset -5 gives 0x301 + 0x800 = 0xB01.
TEST(Part, TrunFlags) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {"sync, no offsets", {MakeSample(1, 0, false, {1}), MakeSample(1, 0, false, {2})}, 0x000301},
      {"a non-sync sample", {MakeSample(1, 0, false, {1}), MakeSample(1, 0, true, {2})}, 0x000701},
      {"a negative offset", {MakeSample(1, -5, false, {1})}, 0x000B01},
      {"no samples", {}, 0x000301},
  };
  for (const auto& c : cases) {
    Part part;
    part.Tracks.push_back(Track(1, 0, c.samples));
    auto bytes = Write(part);
    auto truns = Truns(bytes);
    ASSERT_EQ(truns.size(), 1u) << c.name;
    EXPECT_EQ(truns[0].Flags, c.flags) << c.name;
    EXPECT_EQ(truns[0].Entries.size(), c.samples.size()) << c.name;
    // The data offset points behind the mdat header, also without samples.
    EXPECT_EQ(static_cast<size_t>(truns[0].DataOffset), bytes.size() - [&] {
      // The mdat ends the fragment, so its data starts at the total size minus the payload bytes:
      // minus 2 in the two-sample cases, minus 0 without samples, where the offset equals the
      // fragment's size.
      size_t n = 0;
      for (const auto& s : c.samples) n += s.Payload.size();
      return n;
    }()) << c.name;
  }
}

// Both tracks share one mdat of 100 + 50 + 20 = 170 payload bytes in track order, so the second
// run starts 150 bytes after the first. With its header the mdat takes 178.
TEST(Part, DataOffsetsOfTwoTracks) {
  Part part;
  part.Tracks.push_back(Track(1, 0, {MakeSample(1, 0, false, V(100, 1)), MakeSample(1, 0, true, V(50, 2))}));
  part.Tracks.push_back(Track(2, 0, {MakeSample(1024, 0, false, V(20, 3))}));
  auto bytes = Write(part);
  // Guards the unsigned subtraction that follows, which would wrap to a huge index if the fragment
  // were shorter than its mdat.
  ASSERT_GE(bytes.size(), 170u + 8);
  const size_t mdat = bytes.size() - 170 - 8;
  EXPECT_EQ(V(bytes.begin() + static_cast<ptrdiff_t>(mdat), bytes.begin() + static_cast<ptrdiff_t>(mdat) + 8),
            (V{0, 0, 0, 178, 'm', 'd', 'a', 't'}));
  auto truns = Truns(bytes);
  ASSERT_EQ(truns.size(), 2u);
  EXPECT_EQ(truns[0].DataOffset, static_cast<int32_t>(mdat + 8));  // the moof is first
  EXPECT_EQ(truns[1].DataOffset, truns[0].DataOffset + 150);
}

// Two fragments go into one sink, so the second moof does not start at 0 and its data offsets must
// count from its own first byte. The values sit at edges: a base time of 2^32, a negative offset,
// the largest 32-bit duration, and a track without samples, which must come back as an empty track
// rather than vanish.
TEST(Parts, ReadBackWhatWasWritten) {
  Part first;
  first.SequenceNumber = 1;
  first.Tracks.push_back(
      Track(1, 0x100000000, {MakeSample(3000, 6000, false, {1, 2, 3}), MakeSample(3000, -3000, true, {4})}));
  first.Tracks.push_back(Track(2, 5, {MakeSample(1024, 0, false, {5, 6})}));
  Part second;
  second.SequenceNumber = 2;
  second.Tracks.push_back(Track(1, 6000, {MakeSample(0xFFFFFFFF, 0, true, {7})}));
  second.Tracks.push_back(Track(2, 1029));  // no samples

  seekablebuffer::Buffer buf;
  ASSERT_TRUE(first.Marshal(buf));
  ASSERT_TRUE(second.Marshal(buf));
  // Unmarshal is called directly and not through ReadParts because the pointer checks at the end
  // need the address of the very buffer that was parsed.
  const common::SharedBytes bytes = common::SharedBytes::Copy(buf.Bytes());
  Parts parts;
  ASSERT_TRUE(parts.Unmarshal(bytes));

  const std::vector<const Part*> want = {&first, &second};
  // Asserted, as are the sizes at the inner levels, because the loops index the parsed lists by
  // the expected counts.
  ASSERT_EQ(parts.size(), want.size());
  for (size_t p = 0; p < want.size(); ++p) {
    EXPECT_EQ(parts[p].SequenceNumber, want[p]->SequenceNumber);
    ASSERT_EQ(parts[p].Tracks.size(), want[p]->Tracks.size());
    for (size_t t = 0; t < want[p]->Tracks.size(); ++t) {
      const auto& got = parts[p].Tracks[t];
      const auto& w = want[p]->Tracks[t];
      EXPECT_EQ(got.ID, w.ID);
      EXPECT_EQ(got.BaseTime, w.BaseTime);
      ASSERT_EQ(got.Samples.size(), w.Samples.size());
      for (size_t s = 0; s < w.Samples.size(); ++s) {
        EXPECT_EQ(got.Samples[s].Duration, w.Samples[s].Duration);
        EXPECT_EQ(got.Samples[s].PTSOffset, w.Samples[s].PTSOffset);
        EXPECT_EQ(got.Samples[s].IsNonSyncSample, w.Samples[s].IsNonSyncSample);
        EXPECT_EQ(got.Samples[s].Payload, w.Samples[s].Payload);
        // A view into the segment, not a copy.
        EXPECT_GE(got.Samples[s].Payload.data(), bytes.data());
        EXPECT_LT(got.Samples[s].Payload.data(), bytes.data() + bytes.size());
      }
    }
  }
}

// Fragments written box by box.
V Box(const mp4::Box& b) {
  auto bytes = mp4::MarshalBox(b);
  EXPECT_TRUE(bytes);
  return *bytes;
}

// The children are finished boxes and are not examined, so wrong orders and duplicates can be
// built. The box is first written alone, then its first four bytes are replaced by the full
// length, big-endian: a moof holding one mfhd is 8 + 16 bytes and gets 0, 0, 0, 24. With the old
// length the reader would take the children for siblings.
V Container(const char (&type)[5], const std::vector<V>& children) {
  V out = Box(mp4::ContainerBox(type));
  for (const auto& c : children) out.insert(out.end(), c.begin(), c.end());
  const auto size = static_cast<uint32_t>(out.size());
  out[0] = static_cast<uint8_t>(size >> 24), out[1] = static_cast<uint8_t>(size >> 16);
  out[2] = static_cast<uint8_t>(size >> 8), out[3] = static_cast<uint8_t>(size);
  return out;
}

V Cat(const std::vector<V>& parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

V Mfhd(uint32_t n = 1) {
  mp4::Mfhd m;
  m.SequenceNumber = n;
  return Box(m);
}

// A default is stored only if its bit is set in flags; a value passed without its bit has no
// effect. The track ID is fixed at 1.
V Tfhd(uint32_t flags = mp4::TfhdDefaultBaseIsMoof, uint32_t duration = 0, uint32_t size = 0, uint32_t sflags = 0) {
  mp4::Tfhd t;
  t.Flags = flags;
  t.TrackID = 1;
  t.DefaultSampleDuration = duration;
  t.DefaultSampleSize = size;
  t.DefaultSampleFlags = sflags;
  return Box(t);
}

// Version 0 stores the time in 32 bits and makes a box of 16 bytes, version 1 stores 64 bits and
// makes 20, so the choice also moves the data offsets.
V Tfdt(uint8_t version = 1, uint64_t time = 0) {
  mp4::Tfdt t;
  t.Version = version;
  t.BaseMediaDecodeTime = time;
  return Box(t);
}

// An entry lists duration, size, flags and composition time offset, in that order. The run's flags
// decide which of them are stored; an entry with none takes no bytes but still counts as a sample.
V Trun(uint32_t flags, int32_t data_offset, std::vector<mp4::TrunEntry> entries, uint8_t version = 0) {
  mp4::Trun t;
  t.Version = version;
  t.Flags = flags;
  t.DataOffset = data_offset;
  t.Entries = std::move(entries);
  return Box(t);
}

V Mdat(size_t n) { return Box(mp4::UnknownBox("mdat", V(n, 0xEE))); }

constexpr uint32_t kSizeOnly = mp4::TrunDataOffsetPresent | mp4::TrunSampleSizePresent;

// A fragment of one track whose trun is given, data_offset counting from the
// moof, with an mdat of n bytes.
V Fragment(const V& trun, size_t n) {
  return Cat({Container("moof", {Mfhd(), Container("traf", {Tfhd(), Tfdt(), trun})}), Mdat(n)});
}

// The moof's size when its trun has k entries of one field.
int32_t MoofSize(size_t k) {
  // Measured on a fragment with an empty mdat, whose 8-byte header is taken off. The result is 88
  // + 4k, so 92 for one entry and 124 for nine; the media data starts 8 bytes later.
  return static_cast<int32_t>(Fragment(Trun(kSizeOnly, 0, std::vector<mp4::TrunEntry>(k)), 0).size() - 8);
}

TEST(Parts, DefaultsAndVersion0) {
  // tfhd defaults stand in for the fields a trun lacks; tfdt version 0 holds
  // 32 bits; a version-0 composition offset is still read as signed; two
  // runs of one traf add up.
  const auto build = [](int32_t moof_size) {
    const V tfhd = Tfhd(mp4::TfhdDefaultBaseIsMoof | mp4::TfhdDefaultSampleDurationPresent |
                            mp4::TfhdDefaultSampleSizePresent | mp4::TfhdDefaultSampleFlagsPresent,
                        1001, 2, 0x00010000);
    // 0xFFFFFC18 is -1000 as a signed 32-bit number.
    const V first = Trun(mp4::TrunDataOffsetPresent | mp4::TrunSampleCompositionTimeOffsetPresent, moof_size + 8,
                         {{0, 0, 0, 0xFFFFFC18}});
    // The braces hold one entry without fields, not an empty list: its duration, size and flags
    // come from the tfhd and its composition offset is 0.
    const V second = Trun(mp4::TrunDataOffsetPresent, moof_size + 10, {{}});
    return Cat({Container("moof", {Mfhd(9), Container("traf", {tfhd, Tfdt(0, 0x89ABCDEF), first, second})}),
                Mdat(4)});
  };
  // The inner call only measures: 132 bytes less the mdat's 12 leave a moof of 120. The runs then
  // point at 128 and 130 and, with two bytes each, cover the 4-byte mdat exactly.
  const V bytes = build(static_cast<int32_t>(build(0).size() - 12));

  auto parts = ReadParts(bytes);
  ASSERT_TRUE(parts) << parts.error().Message();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).SequenceNumber, 9u);
  ASSERT_EQ(parts->at(0).Tracks.size(), 1u);
  const auto& track = parts->at(0).Tracks[0];
  EXPECT_EQ(track.ID, 1);
  EXPECT_EQ(track.BaseTime, 0x89ABCDEFu);
  ASSERT_EQ(track.Samples.size(), 2u);
  for (const auto& s : track.Samples) {
    EXPECT_EQ(s.Duration, 1001u);
    EXPECT_TRUE(s.IsNonSyncSample);
    EXPECT_EQ(s.Payload.size(), 2u);
  }
  EXPECT_EQ(track.Samples[0].PTSOffset, -1000);
  EXPECT_EQ(track.Samples[1].PTSOffset, 0);
}

TEST(Parts, FirstSampleFlags) {
  // ffmpeg's video runs: first_sample_flags mark the leading sync sample and
  // the tfhd's defaults make the others non-sync.
  constexpr uint32_t kFlags =
      mp4::TrunDataOffsetPresent | mp4::TrunFirstSampleFlagsPresent | mp4::TrunSampleSizePresent;
  const auto build = [](int32_t data_offset, uint32_t run_flags) {
    mp4::Trun trun;
    trun.Flags = run_flags;
    trun.DataOffset = data_offset;
    trun.FirstSampleFlags = 0x02000000;  // sample_depends_on 2: an I picture, sync
    // The entries' flags are stored only when run_flags asks for them, so one trun serves all
    // three cases. Otherwise samples use the tfhd's 0x01010000, which contains the non-sync bit
    // 0x00010000.
    trun.Entries = {{0, 1, 0x00010000, 0}, {0, 1, 0x00010000, 0}};
    const V tfhd = Tfhd(mp4::TfhdDefaultBaseIsMoof | mp4::TfhdDefaultSampleFlagsPresent, 0, 0, 0x01010000);
    return Cat({Container("moof", {Mfhd(), Container("traf", {tfhd, Tfdt(), Box(trun)})}), Mdat(2)});
  };
  struct Case {
    uint32_t run_flags;
    std::vector<bool> non_sync;
  };
  for (const Case& c : {Case{kFlags, {false, true}},
                       // per-sample flags take precedence
                       Case{kFlags | mp4::TrunSampleFlagsPresent, {true, true}},
                       Case{kFlags & ~mp4::TrunFirstSampleFlagsPresent, {true, true}}}) {
    // Measured anew for each case because the flags change the trun's length: the data starts at
    // 112 in the first case, at 120 with per-sample flags and at 108 without first_sample_flags.
    const auto data_offset = static_cast<int32_t>(build(0, c.run_flags).size() - 2);
    auto parts = ReadParts(build(data_offset, c.run_flags));
    ASSERT_TRUE(parts) << parts.error().Message();
    std::vector<bool> got;
    for (const auto& s : parts->at(0).Tracks.at(0).Samples) got.push_back(s.IsNonSyncSample);
    EXPECT_EQ(got, c.non_sync) << c.run_flags;
  }
}

// Errors are compared by their full message, so a case passes only when the intended check fires,
// not on just any failure.
TEST(Parts, ReadCases) {
  const int32_t one = MoofSize(1) + 8;  // data_offset of the mdat data, one entry
  struct Case {
    const char* name;
    V bytes;
    std::string error;  // empty: the read succeeds
    size_t parts = 0;
  };
  // A moof of 92 bytes, the mdat header of 8 and 4 bytes of data make 104 in all, with the sample
  // at 100.
  const V good = Fragment(Trun(kSizeOnly, one, {{0, 4, 0, 0}}), 4);
  const V no_tfdt = Cat({Container("moof", {Mfhd(), Container("traf", {Tfhd(), Trun(kSizeOnly, 0, {})})}), Mdat(4)});
  const V default_size = Tfhd(mp4::TfhdDefaultBaseIsMoof | mp4::TfhdDefaultSampleSizePresent, 0, 1);
  // Builds a valid run of k one-byte samples. The size comes from the tfhd, so the entries are
  // empty and the moof stays at 92 bytes for any k; the first pass finds the data offset, 100, and
  // the second writes it.
  auto counted = [&](size_t k) {
    V trun = Trun(mp4::TrunDataOffsetPresent, 0, std::vector<mp4::TrunEntry>(k));
    V frag = Cat({Container("moof", {Mfhd(), Container("traf", {default_size, Tfdt(), trun})}), Mdat(k)});
    const auto offset = static_cast<int32_t>(frag.size() - k);  // moof size + 8
    trun = Trun(mp4::TrunDataOffsetPresent, offset, std::vector<mp4::TrunEntry>(k));
    return Cat({Container("moof", {Mfhd(), Container("traf", {default_size, Tfdt(), trun})}), Mdat(k)});
  };
  V count_over = counted(MaxSamplesPerTrun);
  // sample_count lies 12 bytes into the trun, which follows tfdt
  const V trun_head = {'t', 'r', 'u', 'n'};
  // The search finds the type, which is 4 bytes into the box, so the count's lowest byte is at
  // index 11. 19200 is 0x4B00, so adding 1 there gives 0x4B01 without a carry.
  auto at = std::search(count_over.begin(), count_over.end(), trun_head.begin(), trun_head.end());
  ASSERT_NE(at, count_over.end());
  at[11] = static_cast<uint8_t>(at[11] + 1);  // 19201: the box no longer matches, but the count is checked first

  // The second fragment is 100 bytes, which makes the segment 204. Its run points back 104 bytes
  // to the segment's start and claims 202 bytes: that fits alone, but with the 4 bytes already
  // taken by the first fragment it makes 206.
  const V reuse = [&] {
    const size_t second = Fragment(Trun(kSizeOnly, 0, {{}}), 0).size();
    const size_t total = good.size() + second;
    return Cat({good, Fragment(Trun(kSizeOnly, -static_cast<int32_t>(good.size()),
                                    {{0, static_cast<uint32_t>(total - 2), 0, 0}}),
                               0)});
  }();

  // For the one-sample fragment of 104 bytes, offset 105 is past the end, while 104 passes as an
  // offset but leaves no room for the sample; a size of 5 at offset 100 ends at 105. With the last
  // byte cut off, the expected error is the sample's, since the trun comes before the mdat. A run
  // without data offset is refused only when it has samples.
  const std::vector<Case> cases = {
      {"one fragment", good, "", 1},
      {"two fragments", Cat({good, good}), "", 2},
      {"empty", {}, "", 0},
      {"around boxes skipped", Cat({Box(mp4::UnknownBox("styp", {})), good, Box(mp4::UnknownBox("sidx", {1}))}), "",
       1},
      {"a trun of 19200 samples", counted(MaxSamplesPerTrun), "", 1},
      {"a trun of 19201 samples", count_over, "sample count (19201) exceeds maximum (19200)"},
      {"moof without mdat", Container("moof", {Mfhd()}), "decode error"},
      {"two fragments, the last without mdat", Cat({good, Container("moof", {Mfhd()})}), "decode error"},
      {"mdat first", Mdat(4), "unexpected mdat"},
      {"moof in moof", Container("moof", {Container("moof", {})}), "unexpected moof"},
      {"traf before mfhd", Container("moof", {Container("traf", {})}), "unexpected traf"},
      {"two mfhd", Container("moof", {Mfhd(), Mfhd()}), "unexpected mfhd"},
      {"tfhd outside traf", Container("moof", {Mfhd(), Tfhd()}), "unexpected tfhd"},
      {"two tfhd", Container("moof", {Mfhd(), Container("traf", {Tfhd(), Tfhd()})}), "unexpected tfhd"},
      {"two tfdt", Container("moof", {Mfhd(), Container("traf", {Tfhd(), Tfdt(), Tfdt()})}), "unexpected tfdt"},
      {"trun before tfhd", Container("moof", {Mfhd(), Container("traf", {Trun(kSizeOnly, one, {{0, 4, 0, 0}})})}),
       "unexpected trun"},
      {"no tfdt, then mdat", no_tfdt, "parse error"},
      {"no tfdt, then traf", Container("moof", {Mfhd(), Container("traf", {Tfhd()}), Container("traf", {})}),
       "parse error"},
      {"no data offset", Fragment(Trun(mp4::TrunSampleSizePresent, 0, {{0, 4, 0, 0}}), 4), "unsupported flags"},
      {"no data offset, no samples", Fragment(Trun(mp4::TrunSampleSizePresent, 0, {}), 4), "", 1},
      {"data offset past the end", Fragment(Trun(kSizeOnly, one + 5, {{0, 4, 0, 0}}), 4),
       "invalid data_offset / moof_offset"},
      {"data offset before the start", Fragment(Trun(kSizeOnly, -1, {{0, 4, 0, 0}}), 4),
       "invalid data_offset / moof_offset"},
      {"data offset at the end", Fragment(Trun(kSizeOnly, one + 4, {{0, 4, 0, 0}}), 4), "invalid sample size"},
      {"sample past the end", Fragment(Trun(kSizeOnly, one, {{0, 5, 0, 0}}), 4), "invalid sample size"},
      {"more samples than data",
       Fragment(Trun(kSizeOnly, MoofSize(9) + 8, std::vector<mp4::TrunEntry>(9, {0, 1, 0, 0})), 4),
       "invalid sample size"},
      {"sample size 0", Fragment(Trun(kSizeOnly, one, {{0, 0, 0, 0}}), 4), "invalid sample size"},
      // Each sample lies inside the segment, but the second fragment's
      // sample takes bytes of the first one's again.
      {"bytes used twice", reuse, "invalid sample size"},
      {"moof truncated", V(good.begin(), good.begin() + 20), "box 'moof' is truncated"},
      {"mdat truncated", V(good.begin(), good.end() - 1), "invalid sample size"},
  };
  for (const auto& c : cases) {
    auto got = ReadParts(c.bytes);
    // The assertion leaves the test if the read succeeded, so error() is only called on a failed
    // result; the continue likewise keeps failed results away from the size check.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.parts) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::fmp4
