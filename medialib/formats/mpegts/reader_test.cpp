/*
 * Runs byte streams through the MPEG-TS Reader and compares what its callbacks deliver with
 * expected units, timestamps and error texts. Streams come from the project's own Writer, gathered
 * in AllCodecs next to what must come back, or from TSBuilder, which also lays down malformed or
 * oddly ordered tables and PES. ReadAll drives a run in the order used here: Initialize, then the
 * error handler and a callback for each track, then Read until it returns an error. Its Outcome
 * keeps errors that reading got past apart from the one that ended the run. The last test feeds
 * the metadata cell parser directly.
 */
#include "medialib/formats/mpegts/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <typeinfo>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/io.hpp"
#include "common/test_util.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/formats/mpegts/demuxer.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"
#include "medialib/formats/mpegts/ts_build_test.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "medialib/rewindablereader/reader.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TSBuilder;

using testing::ChunkSource;
using testing::ErrBroken;

// One callback call: its track, timestamps (DTS as PTS where the callback
// gets none) and units.
struct Got {
  uint16_t PID = 0;
  int64_t PTS = 0;
  int64_t DTS = 0;
  std::vector<Bytes> Units;
  friend bool operator==(const Got&, const Got&) = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  os << "{PID " << g.PID << " pts " << g.PTS << " dts " << g.DTS << " units";
  for (const auto& u : g.Units) os << " " << u.size();
  return os << "}";
}

// What one call of ReadAll saw. When Init holds an error the run stopped there and the other
// members keep their initial values. Otherwise End holds the error that stopped Read, which is EOF
// for a stream read to its end, and Errors the texts passed to the decode error handler on the
// way.
struct Outcome {
  common::Status Init;
  std::vector<std::shared_ptr<Track>> Tracks;
  std::vector<Got> Data;
  std::vector<std::string> Errors;
  common::Status End;
};

// Registers the callback of the track's codec, which appends to `out`.
void RegisterAll(Reader& r, const Track& track, std::vector<Got>& out) {
  // The PID is copied into the callbacks, but `out` is held by reference, so the vector must stay
  // alive and in place until the last Read.
  const uint16_t pid = track.PID;
  // The other two callback shapes end in this one. It copies the units, so the records do not
  // depend on how long the reader keeps its buffers. Returning Ok lets Read go on; CallbackError
  // below covers the other case.
  auto list = [&out, pid](int64_t pts, int64_t dts, std::span<const common::SharedBytes> units) {
    Got g{pid, pts, dts, {}};
    for (const auto& u : units) g.Units.emplace_back(u.begin(), u.end());
    out.push_back(std::move(g));
    return common::Ok();
  };
  // These callbacks get several units but no DTS, so the PTS fills both fields: a PTS of 1000 is
  // recorded as 1000 and 1000.
  auto audio = [list](int64_t pts, std::span<const common::SharedBytes> units) { return list(pts, pts, units); };
  // A single unit is passed on as a span of length one that points at the argument itself, which
  // is enough because `list` copies before it returns.
  auto one = [list](int64_t pts, const common::SharedBytes& unit) {
    return list(pts, pts, std::span<const common::SharedBytes>(&unit, 1));
  };
  // The codec's dynamic type picks the OnData method, since each takes a callback of a fixed
  // shape. A codec that matches no branch, such as Unsupported, gets no callback, so its track
  // adds nothing to `out`. A new codec needs a branch here, or its units will be missing from the
  // results.
  const codecs::Codec* c = track.Codec.get();
  if (dynamic_cast<const codecs::H264*>(c) != nullptr) {
    r.OnDataH264(track, list);
  } else if (dynamic_cast<const codecs::H265*>(c) != nullptr) {
    r.OnDataH265(track, list);
  } else if (dynamic_cast<const codecs::MPEG4Video*>(c) != nullptr) {
    r.OnDataMPEG4Video(track, one);
  } else if (dynamic_cast<const codecs::MPEG1Video*>(c) != nullptr) {
    r.OnDataMPEG1Video(track, one);
  } else if (dynamic_cast<const codecs::Opus*>(c) != nullptr) {
    r.OnDataOpus(track, audio);
  } else if (dynamic_cast<const codecs::MPEG4Audio*>(c) != nullptr) {
    r.OnDataMPEG4Audio(track, audio);
  } else if (dynamic_cast<const codecs::MPEG4AudioLATM*>(c) != nullptr) {
    r.OnDataMPEG4AudioLATM(track, audio);
  } else if (dynamic_cast<const codecs::MPEG1Audio*>(c) != nullptr) {
    r.OnDataMPEG1Audio(track, audio);
  } else if (dynamic_cast<const codecs::AC3*>(c) != nullptr) {
    r.OnDataAC3(track, one);
  } else if (dynamic_cast<const codecs::EAC3*>(c) != nullptr) {
    r.OnDataEAC3(track, one);
  } else if (dynamic_cast<const codecs::KLV*>(c) != nullptr) {
    r.OnDataKLV(track, one);
  } else if (dynamic_cast<const codecs::DVBSubtitle*>(c) != nullptr) {
    r.OnDataDVBSubtitle(track, one);
  }
}

// The default chunk of 1316 bytes is seven packets of 188. `end` is the error the source gives
// once the bytes run out, which lets a test tell a normal end of input from a failing one.
Outcome ReadAll(common::ByteView ts, size_t chunk = 1316, const common::ErrorKind& end = common::ErrEOF) {
  ChunkSource src(ts, chunk, end);
  Reader r;
  r.R = &src;
  Outcome run;
  run.Init = r.Initialize();
  // The tracks are known only after a successful Initialize, so there is nothing to register or
  // read when it fails.
  if (!run.Init) return run;
  run.Tracks = r.Tracks();
  // Set after Initialize, so Errors can hold only what is reported from here on.
  r.OnDecodeError([&run](const common::Error& err) { run.Errors.push_back(err.String()); });
  for (const auto& t : r.Tracks()) RegisterAll(r, *t, run.Data);
  // Read is expected to finish with an error, EOF included. The cap turns a reader that never does
  // so into a test failure instead of a hang.
  for (int i = 0; i < 1000000; ++i) {
    run.End = r.Read();
    if (!run.End) return run;
  }
  ADD_FAILURE() << "reading never ends";
  return run;
}

using common::testing::ErrorOf;

// Gives a repeatable pattern that differs by seed, modulo 256: seed 0x20 yields 0x20, 0x27, 0x2E
// and so on. Neighbouring bytes always differ, so the pattern never holds two zeros in a row and
// cannot form an Annex B start code. It does run through the packet sync value 0x47, for example
// at index 10 with seed 1.
Bytes Filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// An AC-3 syncframe: sync word, crc1, fscod 00 (48 kHz) frmsizecod 0 (128
// bytes) | bsid 01000, bsmod 000 | acmod 111 (3/2), cmixlev, surmixlev, lfeon 1.
Bytes AC3Frame() {
  Bytes f = {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1};
  // The frame is padded to the size its header announces, because the reader compares the two;
  // DecodeErrors cuts a frame to 100 bytes to get the size error.
  f.resize(128, 0);
  return f;
}

// An E-AC-3 syncframe: sync word | strmtyp 00, substreamid 000, frmsiz 99
// (100 words, 200 bytes) | fscod 00 (48 kHz), numblkscod 11, acmod 111,
// lfeon 1 | bsid 10000.
Bytes EAC3Frame() {
  Bytes f = {0x0B, 0x77, 0x00, 0x63, 0x3F, 0x80, 0x00, 0x00};
  f.resize(200, 0);
  return f;
}

// An MPEG-1 layer II frame: 256 kbit/s, 48 kHz, stereo, 768 bytes.
Bytes MP2Frame(uint8_t seed) {
  Bytes f = Filled(768, seed);
  // The header goes in after the fill, which would otherwise overwrite it. The length must agree
  // with it: 144 * 256000 / 48000 = 768 bytes. The seed only changes the payload, so two frames
  // can be told apart.
  f[0] = 0xFF, f[1] = 0xFD, f[2] = 0xC4, f[3] = 0x00;
  return f;
}

// Used both for the writer's AAC track and for the hand-made ADTS packets. WriterRoundTrip expects
// the same four values to come back out of the stream, so a change here must be made there too.
mpeg4audio::AudioSpecificConfig AACConfig() {
  mpeg4audio::AudioSpecificConfig c;
  c.Type = mpeg4audio::ObjectType::AACLC;
  c.SampleRate = 48000;
  c.ChannelConfig = 2;
  c.ChannelCount = 2;
  return c;
}

// A stream of every codec written by our writer, and what reading it
// must deliver.
struct AllCodecs {
  Bytes TS;
  std::vector<Got> Want;
  std::vector<std::shared_ptr<Track>> Tracks;

  // Each write is paired with a `want` call, so Want lists the units in the order written. The
  // indexes into Tracks are positions in `list`: inserting a codec in the middle shifts them here,
  // in WriterRoundTrip and in CallbackError.
  AllCodecs() {
    auto aac = std::make_shared<codecs::MPEG4Audio>();
    aac->Config = AACConfig();
    auto opus = std::make_shared<codecs::Opus>();
    opus->ChannelCount = 2;
    auto ac3 = std::make_shared<codecs::AC3>();
    ac3->SampleRate = 48000;
    ac3->ChannelCount = 6;
    auto eac3 = std::make_shared<codecs::EAC3>();
    eac3->SampleRate = 48000;
    eac3->ChannelCount = 6;
    auto klvsync = std::make_shared<codecs::KLV>();
    klvsync->Synchronous = true;
    auto sub = std::make_shared<codecs::DVBSubtitle>();
    sub->Items = {{"eng", 0x10, 1, 2}};
    const std::vector<std::shared_ptr<codecs::Codec>> list = {
        std::make_shared<codecs::H264>(),       std::make_shared<codecs::H265>(),
        std::make_shared<codecs::MPEG4Video>(), std::make_shared<codecs::MPEG1Video>(),
        opus,                                   aac,
        std::make_shared<codecs::MPEG4AudioLATM>(), std::make_shared<codecs::MPEG1Audio>(),
        ac3,                                    eac3,
        klvsync,                                std::make_shared<codecs::KLV>(),
        sub,
    };
    for (const auto& c : list) {
      auto t = std::make_shared<Track>();
      t->Codec = c;
      Tracks.push_back(t);
    }
    // One track alone gets a language, so the round trip can check both that it arrives and that a
    // track without one reads back as empty.
    Tracks[5]->Language = "deu";

    common::BytesWriter sink;
    Writer w;
    w.W = &sink;
    w.Tracks = Tracks;
    // No PID is set above, and `want` reads the PID from the track, so the writes and expectations
    // must come after this call. The round trip expects the 13 tracks on PIDs 256 to 268.
    EXPECT_TRUE(w.Initialize());
    using V = common::ByteView;
    auto want = [this](const std::shared_ptr<Track>& t, int64_t pts, int64_t dts, std::vector<Bytes> units) {
      Want.push_back({t->PID, pts, dts, std::move(units)});
    };

    const Bytes sps = {0x67, 0x42, 0xC0, 0x1F}, pps = {0x68, 0xCE, 0x3C, 0x80};
    Bytes idr = Filled(3000, 0x65);
    idr[0] = 0x65;
    const Bytes h265_idr = {0x26, 0x01, 0xAF, 0x11}, h265_trail = {0x02, 0x01, 0xD0, 0x22};
    const Bytes mp2a = MP2Frame(1), mp2b = MP2Frame(2), klv_big = Filled(70000, 9), klv_small = Filled(40, 3);

    for (int i = 0; i < 3; ++i) {
      // Timestamps count at 90 kHz, so the three rounds lie 40 ms apart, at 90000, 93600 and
      // 97200.
      const int64_t t = 90000 + 3600 * i;
      const Bytes p_slice = {0x41, static_cast<uint8_t>(0x9A + i)};
      // The first round sends three NAL units with a PTS 7200 ahead of the DTS, 97200 against
      // 90000. The later rounds send one unit with equal timestamps, so both the split and the
      // equal case are read back.
      if (i == 0) {
        const V au[] = {sps, pps, idr};
        EXPECT_TRUE(w.WriteH264(*Tracks[0], t + 7200, t, au));
        want(Tracks[0], t + 7200, t, {sps, pps, idr});
      } else {
        const V au[] = {p_slice};
        EXPECT_TRUE(w.WriteH264(*Tracks[0], t, t, au));
        want(Tracks[0], t, t, {p_slice});
      }
      const V hau[] = {i == 0 ? h265_idr : h265_trail};
      EXPECT_TRUE(w.WriteH265(*Tracks[1], t + 3600, t, hau));
      want(Tracks[1], t + 3600, t, {Bytes(hau[0].begin(), hau[0].end())});

      // The length grows by one byte per round, which moves the point where the payload ends
      // within its last packet.
      const Bytes frame = Filled(100 + i, 0x20);
      EXPECT_TRUE(w.WriteMPEG4Video(*Tracks[2], t, frame));
      want(Tracks[2], t, t, {frame});
      EXPECT_TRUE(w.WriteMPEG1Video(*Tracks[3], t, frame));
      want(Tracks[3], t, t, {frame});

      const Bytes o1 = Filled(300, 1), o2 = Filled(20 + i, 2);  // 300: a size in two bytes
      const V opus_packets[] = {o1, o2};
      EXPECT_TRUE(w.WriteOpus(*Tracks[4], t, opus_packets));
      want(Tracks[4], t, t, {o1, o2});

      const Bytes a1 = Filled(200, 3), a2 = Filled(150 + i, 4);
      const V aus[] = {a1, a2};
      EXPECT_TRUE(w.WriteMPEG4Audio(*Tracks[5], t, aus));
      want(Tracks[5], t, t, {a1, a2});

      const Bytes el = Filled(180 + i, 5);
      const V els[] = {el};
      EXPECT_TRUE(w.WriteMPEG4AudioLATM(*Tracks[6], t, els));
      want(Tracks[6], t, t, {el});

      const V frames[] = {mp2a, mp2b};
      EXPECT_TRUE(w.WriteMPEG1Audio(*Tracks[7], t, frames));
      want(Tracks[7], t, t, {mp2a, mp2b});

      EXPECT_TRUE(w.WriteAC3(*Tracks[8], t, AC3Frame()));
      want(Tracks[8], t, t, {AC3Frame()});
      EXPECT_TRUE(w.WriteEAC3(*Tracks[9], t, EAC3Frame()));
      want(Tracks[9], t, t, {EAC3Frame()});

      // A cell gives its data length in 16 bits, at most 65535, so the big unit cannot fit in one
      // cell and the reader has to join the pieces.
      const Bytes& unit = i == 1 ? klv_big : klv_small;  // 70,000 bytes: two cells
      EXPECT_TRUE(w.WriteKLV(*Tracks[10], t, unit));
      want(Tracks[10], t, t, {unit});
      // Asynchronous KLV is timed by the last PES header with a PTS, here
      // the synchronous KLV's.
      EXPECT_TRUE(w.WriteKLV(*Tracks[11], 0, klv_small));
      // The 0 passed to the writer is not what comes back; in the second round the unit is
      // expected at 93600. The order of writes matters: right after the H.265 write the last PTS
      // would be t + 3600, and this expectation would fail.
      want(Tracks[11], t, t, {klv_small});

      const Bytes subtitle = Filled(30, 6);
      EXPECT_TRUE(w.WriteDVBSubtitle(*Tracks[12], t, subtitle));
      want(Tracks[12], t, t, {subtitle});
    }
    // Taken after the last write, since the buffer is moved out of the sink the writer points to.
    TS = std::move(sink.Buffer);
  }
};

// Video PES carry no length and come out when the next one starts, or at
// the end: order by track, keeping each track's own order.
std::vector<Got> ByTrack(std::vector<Got> v) {
  std::stable_sort(v.begin(), v.end(), [](const Got& a, const Got& b) { return a.PID < b.PID; });
  return v;
}

TEST(Reader, WriterRoundTrip) {
  const AllCodecs all;
  // Chunks of 1 and 100 bytes deliver each packet in pieces, 188 and 1316 are one and seven whole
  // packets, and 100000 is 531 packets plus 172 bytes, so it ends inside a packet. The result must
  // not depend on the chunk size.
  for (size_t chunk : {size_t{1}, size_t{100}, size_t{188}, size_t{1316}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    const Outcome run = ReadAll(all.TS, chunk);
    ASSERT_EQ(ErrorOf(run.Init), "");
    EXPECT_EQ(run.Errors, std::vector<std::string>{});
    EXPECT_EQ(ErrorOf(run.End), "EOF");
    // The line above compares the text only; this one checks the error kind, which callers can
    // test for.
    EXPECT_TRUE(run.End.error().Is(common::ErrEOF));
    EXPECT_EQ(ByTrack(run.Data), ByTrack(all.Want));
  }

  // The tracks as the PMT (and for AAC and AC-3 the first PES) describe them.
  const Outcome run = ReadAll(all.TS);
  // Stops the test on a mismatch, because the checks below index the tracks by fixed positions.
  ASSERT_EQ(run.Tracks.size(), all.Tracks.size());
  for (size_t i = 0; i < run.Tracks.size(); ++i) {
    EXPECT_EQ(run.Tracks[i]->PID, 256 + i);
    const auto& a = *run.Tracks[i]->Codec;
    const auto& b = *all.Tracks[i]->Codec;
    // Applied to references to a polymorphic type, typeid gives the dynamic type, so this compares
    // the concrete codec classes.
    EXPECT_EQ(typeid(a), typeid(b)) << i;
  }
  EXPECT_EQ(run.Tracks[5]->Language, "deu");
  EXPECT_EQ(run.Tracks[0]->Language, "");
  // A cast to a reference throws when the type is wrong, which gtest reports as a failure, so the
  // fields need no null check.
  const auto& opus = dynamic_cast<const codecs::Opus&>(*run.Tracks[4]->Codec);
  EXPECT_EQ(opus.ChannelCount, 2);
  // Must hold before the descriptor is dereferenced on the next line.
  ASSERT_TRUE(opus.Desc);
  EXPECT_EQ(opus.Desc->ChannelConfigCode, 2);
  const auto& aac = dynamic_cast<const codecs::MPEG4Audio&>(*run.Tracks[5]->Codec);
  EXPECT_EQ(aac.Config.Type, mpeg4audio::ObjectType::AACLC);
  EXPECT_EQ(aac.Config.SampleRate, 48000);
  EXPECT_EQ(aac.Config.ChannelConfig, 2);
  EXPECT_EQ(aac.Config.ChannelCount, 2);
  const auto& ac3 = dynamic_cast<const codecs::AC3&>(*run.Tracks[8]->Codec);
  EXPECT_EQ(ac3.SampleRate, 48000);
  EXPECT_EQ(ac3.ChannelCount, 6);
  const auto& eac3 = dynamic_cast<const codecs::EAC3&>(*run.Tracks[9]->Codec);
  EXPECT_EQ(eac3.SampleRate, 48000);
  EXPECT_EQ(eac3.ChannelCount, 6);
  EXPECT_TRUE(dynamic_cast<const codecs::KLV&>(*run.Tracks[10]->Codec).Synchronous);
  EXPECT_FALSE(dynamic_cast<const codecs::KLV&>(*run.Tracks[11]->Codec).Synchronous);
  EXPECT_EQ(dynamic_cast<const codecs::DVBSubtitle&>(*run.Tracks[12]->Codec).Items,
            (std::vector<DescriptorSubtitlingItem>{{"eng", 0x10, 1, 2}}));
}

TEST(Reader, JunkBeforeTheStream) {
  const AllCodecs all;
  Bytes ts(100, 0x12);  // no sync byte among them
  // The first 188 bytes read are 100 of junk and 88 of the first packet, so the sync byte is found
  // at offset 100. That gives one error with the whole count, not one per byte, and no packet is
  // lost.
  ts.insert(ts.end(), all.TS.begin(), all.TS.end());
  const Outcome run = ReadAll(ts);
  ASSERT_EQ(ErrorOf(run.Init), "");
  EXPECT_EQ(run.Errors, std::vector<std::string>{"skipped 100 bytes"});
  EXPECT_EQ(ByTrack(run.Data), ByTrack(all.Want));
}

TEST(Reader, InputFailure) {
  const AllCodecs all;
  const Outcome run = ReadAll(all.TS, 1316, ErrBroken);
  ASSERT_EQ(ErrorOf(run.Init), "");
  EXPECT_EQ(ErrorOf(run.End), "broken input");
  // The source's own error kind must come out of Read, although the demuxing layers replace it on
  // the way by a marker of their own.
  EXPECT_TRUE(run.End.error().Is(ErrBroken));
  // The video PES still open are not delivered: the input failed, it did not end.
  EXPECT_LT(run.Data.size(), all.Want.size());
}

TEST(Reader, CallbackError) {
  const AllCodecs all;
  ChunkSource src(all.TS, 1316);
  Reader r;
  r.R = &src;
  ASSERT_TRUE(r.Initialize());
  // Static storage lets the lambda below name it without a capture.
  static constexpr common::ErrorKind ErrStop{"stop"};
  r.OnDataMPEG4Audio(*r.Tracks()[5], [](int64_t, std::span<const common::SharedBytes>) {
    return common::Status(common::Fail(ErrStop));
  });
  common::Status st;
  // Ends at the first error of either kind. If the callback's error were swallowed, the loop would
  // run on to EOF and the check below would fail.
  while ((st = r.Read())) {
  }
  EXPECT_TRUE(st.error().Is(ErrStop));
}

// A stream of one program from our builder: tables, then the PES.
Bytes Stream(std::vector<PMTElementaryStream> streams, const std::function<void(TSBuilder&)>& pes) {
  TSBuilder ts;
  // The tables go first so that the PIDs used by `pes` are declared before their data. A `pes`
  // that does nothing leaves a stream of tables alone, which is what the codec detection test
  // uses.
  ts.Tables(std::move(streams));
  pes(ts);
  return ts.Bytes;
}

// Wraps one access unit in an ADTS header built from AACConfig. Such a packet serves as the first
// AAC PES, from which Initialize takes the track's config.
Bytes ADTS(common::ByteView au) {
  mpeg4audio::ADTSPackets pkts;
  const auto c = AACConfig();
  pkts.push_back({c.Type, c.SampleRate, c.ChannelConfig, c.ChannelCount, au});
  return *pkts.Marshal();
}

// Each case damages one thing and lists the exact errors and the units that must still arrive.
// Where a sound PES stands beside the bad one, it shows that the damage stays confined to its own
// PES.
TEST(Reader, DecodeErrors) {
  const Bytes nalu = {0x65, 0x88};
  const Bytes annexb = {0, 0, 0, 1, 0x65, 0x88};
  // Delimiters are recognised by NAL type: 0x09 & 0x1F is 9 in H.264, and (0x46 >> 1) & 0x3F is 35
  // in H.265 for the next array. They are not passed on as units, so a PES holding nothing else
  // comes out as an empty access unit.
  const Bytes aud_only = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes h265_aud_only = {0, 0, 0, 1, 0x46, 0x01, 0x50};
  Bytes two_ac3 = AC3Frame();
  two_ac3.insert(two_ac3.end(), two_ac3.begin(), two_ac3.end());
  // The header still announces 128 bytes, so the reader can name both sizes in its error.
  const Bytes cut_ac3(two_ac3.begin(), two_ac3.begin() + 100);
  Bytes mp2_short = MP2Frame(1);
  mp2_short.resize(700);
  // The PID is fixed at 256, so a second stream in the same program has to use another, such as
  // 257 below.
  auto klva = [](uint8_t type) {
    return PMTElementaryStream{type, 256, {{DescriptorRegistration{0x4B4C5641, {}}}}};
  };
  struct Case {
    const char* name;
    Bytes ts;
    std::vector<std::string> errors;
    std::vector<Got> data;
  };
  const Case cases[] = {
      {"video PES without PTS",
       Stream({{StreamTypeH264Video, 256, {}}},
              [&](TSBuilder& ts) {
                // A video frame without a PTS is reported and dropped. The same bytes sent again
                // with PTS 1000 arrive, stripped of the start code and with the DTS equal to the
                // PTS, as none was sent.
                ts.PES(256, StreamIDVideo, {}, {}, annexb, false);
                ts.PES(256, StreamIDVideo, 1000, {}, annexb, false);
              }),
       {"PTS is missing"},
       {{256, 1000, 1000, {nalu}}}},
      {"undeclared PID",
       Stream({{StreamTypeH264Video, 256, {}}}, [&](TSBuilder& ts) { ts.PES(300, StreamIDVideo, 1000, {}, annexb); }),
       {"received data from undeclared track with PID 300"},
       {}},
      {"no elementary stream",
       Stream({}, [&](TSBuilder& ts) { ts.PES(256, StreamIDVideo, 1000, {}, annexb); }),
       {"received data from undeclared track with PID 256"},
       {}},
      {"access-unit delimiter alone",
       Stream({{StreamTypeH264Video, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDVideo, 1000, {}, aud_only); }),
       {"empty access unit"},
       {}},
      {"H.265 access-unit delimiter alone",
       Stream({{StreamTypeH265Video, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDVideo, 1000, {}, h265_aud_only); }),
       {"empty access unit"},
       {}},
      {"not Annex B",
       Stream({{StreamTypeH264Video, 256, {}}}, [&](TSBuilder& ts) { ts.PES(256, StreamIDVideo, 1000, {}, nalu); }),
       {"initial delimiter not found"},
       {}},
      {"empty video frame",
       Stream({{StreamTypeMPEG2Video, 256, {}}}, [&](TSBuilder& ts) { ts.PES(256, StreamIDVideo, 1000, {}, {}); }),
       {"empty frame"},
       {}},
      {"two AC-3 frames in one PES, one frame cut short",
       Stream({{StreamTypeAC3Audio, 256, {}}},
              [&](TSBuilder& ts) {
                ts.PES(256, StreamIDAudio, 1000, {}, two_ac3);  // 1536 samples at 48 kHz = 2880 ticks apart
                // The cut frame yields an error and no unit at 9000, while both frames of the PES
                // before it are delivered.
                ts.PES(256, StreamIDAudio, 9000, {}, cut_ac3);
              }),
       {"unexpected frame size: got 100, expected 128"},
       {{256, 1000, 1000, {AC3Frame()}}, {256, 3880, 3880, {AC3Frame()}}}},
      {"two E-AC-3 frames in one PES",
       Stream({{StreamTypeEAC3Audio, 256, {}}},
              [&](TSBuilder& ts) {
                Bytes two = EAC3Frame();
                two.insert(two.end(), two.begin(), two.end());
                // The callback takes one frame at a time, so the second needs a time of its own. A
                // frame is six blocks of 256 samples, 1536 at 48 kHz or 2880 ticks, hence 1000 +
                // 2880 = 3880.
                ts.PES(256, StreamIDAudio, 1000, {}, two);
              }),
       {},
       {{256, 1000, 1000, {EAC3Frame()}}, {256, 3880, 3880, {EAC3Frame()}}}},
      {"audio DTS",
       Stream({{StreamTypeAACAudio, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, 900, ADTS(nalu)); }),
       {"PTS is not equal to DTS"},
       {}},
      {"not ADTS",
       Stream({{StreamTypeAACAudio, 256, {}}},
              [&](TSBuilder& ts) {
                // The first PES must be sound, because Initialize reads the AAC config from it; a
                // bad one there fails Initialize instead, as InitializeFailures shows.
                ts.PES(256, StreamIDAudio, 1000, {}, ADTS(nalu));
                // Two bytes are shorter than an ADTS header, so the length is rejected before any
                // sync word is looked at.
                ts.PES(256, StreamIDAudio, 2000, {}, nalu);
              }),
       {"invalid ADTS: invalid length"},
       {{256, 1000, 1000, {nalu}}}},
      {"MPEG audio frame cut short",
       Stream({{StreamTypeMPEG1Audio, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, mp2_short); }),
       {"buffer is too short"},
       {}},
      {"not LOAS",
       Stream({{StreamTypeAACLATMAudio, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, Bytes{0x12, 0x34, 0x56}); }),
       {"invalid syncword"},
       {}},
      {"not Opus",
       Stream({{StreamTypePrivateData,
                256,
                {{DescriptorRegistration{0x4F707573, {}}}, {DescriptorExtension{0x80, {0x02}}}}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, Bytes{0x7F, 0xE0, 0x05, 1}); }),
       {"buffer is too small"},
       {}},
      {"empty asynchronous KLV",
       Stream({klva(StreamTypePrivateData)},
              [&](TSBuilder& ts) {
                // This PES is on the KLV track too and is just as empty, which is why the case
                // expects the error twice.
                ts.PES(256, StreamIDVideo, 1000, {}, {});  // a PTS to time it by
                ts.PES(256, StreamIDPrivateStream1, {}, {}, {});
              }),
       {"empty KLV payload", "empty KLV payload"},
       {}},
      {"asynchronous KLV before any PTS",
       Stream({klva(StreamTypePrivateData), {StreamTypeMPEG1Audio, 257, {}}},
              [&](TSBuilder& ts) {
                // No PTS has been seen on any track yet, so the unit has no time and is dropped
                // without an error.
                ts.PES(256, StreamIDPrivateStream1, {}, {}, nalu);
                ts.PES(257, StreamIDAudio, 5000, {}, MP2Frame(1));
                // The same payload is now delivered at 5000, a PTS taken from the audio track: the
                // last PTS is shared by all PIDs.
                ts.PES(256, StreamIDPrivateStream1, {}, {}, nalu);
              }),
       {},
       {{257, 5000, 5000, {MP2Frame(1)}}, {256, 5000, 5000, {nalu}}}},
      {"empty subtitle",
       Stream({{StreamTypePrivateData, 256, {{DescriptorSubtitling{{{"eng", 0x10, 1, 2}}}}}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDPrivateStream1, 1000, {}, {}); }),
       {"empty payload"},
       {}},
      {"bad metadata cell",
       Stream({{StreamTypeMetadata,
                256,
                {{DescriptorUnknown{DescriptorTagMetadata, {0x01, 0x00, 0xFF, 0x4B, 0x4C, 0x56, 0x41, 0x00, 0x0F}}}}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDMetadata, 1000, {}, Bytes{0, 1, 0xFF, 0, 1, 9}); }),
       {"unexpected sequence number: 1, expected 0"},
       {}},
      {"PES too big",
       Stream({{StreamTypeH264Video, 256, {}}},
              [&](TSBuilder& ts) {
                // The PES is dropped as a whole, although it opens with a valid start code and NAL
                // unit. The small one at 2000 shows that collecting starts afresh afterwards.
                Bytes big(MaxPESSize, 0);
                std::copy(annexb.begin(), annexb.end(), big.begin());
                ts.PES(256, StreamIDVideo, 1000, {}, big, false);
                ts.PES(256, StreamIDVideo, 2000, {}, annexb, false);
              }),
       {"PES too big"},
       {{256, 2000, 2000, {nalu}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = ReadAll(c.ts);
    ASSERT_EQ(ErrorOf(run.Init), "");
    EXPECT_EQ(run.Errors, c.errors);
    // Compared without ByTrack, so the units must also arrive in the listed order.
    EXPECT_EQ(run.Data, c.data);
    // Decode errors go to the handler and do not stop reading, so even the damaged streams end in
    // EOF.
    EXPECT_EQ(ErrorOf(run.End), "EOF");
  }
}

TEST(Reader, TwoPrograms) {
  // Only the tracks of the first PMT met are read.
  TSBuilder ts;
  // Program 1 is listed first here, but the PMT of program 2 is sent first and wins. That makes
  // 257 the only track and turns data on 256 into data of an undeclared PID.
  ts.PAT({{1, 0x1000}, {2, 0x1001}});
  PMTData second;
  second.PCRPID = 257;
  second.ElementaryStreams = {{StreamTypeMPEG1Audio, 257, {}}};
  ts.PMT(0x1001, 2, second);
  PMTData first;
  first.PCRPID = 256;
  first.ElementaryStreams = {{StreamTypeH264Video, 256, {}}};
  ts.PMT(0x1000, 1, first);
  ts.PES(256, StreamIDVideo, 1000, {}, Bytes{0, 0, 1, 0x65}, false);
  ts.PES(257, StreamIDAudio, 1000, {}, MP2Frame(1));
  const Outcome run = ReadAll(ts.Bytes);
  ASSERT_EQ(ErrorOf(run.Init), "");
  ASSERT_EQ(run.Tracks.size(), 1u);
  EXPECT_EQ(run.Tracks[0]->PID, 257);
  EXPECT_EQ(run.Errors, std::vector<std::string>{"received data from undeclared track with PID 256"});
  EXPECT_EQ(run.Data, (std::vector<Got>{{257, 1000, 1000, {MP2Frame(1)}}}));
}

TEST(Reader, InitializeFailures) {
  // Sound ADTS, used where an AC-3 frame is due: it does not start with the AC-3 sync word.
  const Bytes adts = ADTS(Bytes{1, 2, 3});
  struct Case {
    const char* name;
    Bytes ts;
    std::string error;
  };
  TSBuilder late;  // the PMT only after 1 MiB
  late.PAT({{1, 0x1000}});
  // 5600 packets of 188 bytes are 1,052,800 bytes, just over the 1,048,576 of 1 MiB. With fewer
  // than 5,577 of them the PMT would come within the limit.
  for (int i = 0; i < 5600; ++i) late.Packet(PIDNull, false, Bytes(PacketBodySize, 0));
  late.Tables({{StreamTypeH264Video, 256, {}}});
  TSBuilder no_pat;
  PMTData pmt;
  pmt.ElementaryStreams = {{StreamTypeH264Video, 256, {}}};
  // Without a PAT nothing says which PID carries a PMT, so this one is passed over and the input
  // runs out.
  no_pat.PMT(0x1000, 1, pmt);
  // The rows expecting EOF end while Initialize still waits for something: a PMT, or for AAC the
  // first PES. The E-AC-3 row is given an AC-3 frame, whose bsid bits 01000 are the 8 in the error
  // text.
  const Case cases[] = {
      {"PMT after 1 MiB", late.Bytes, "max recorded size exceeded"},
      {"no PAT", no_pat.Bytes, "EOF"},
      {"empty input", {}, "EOF"},
      {"AAC without PES", Stream({{StreamTypeAACAudio, 256, {}}}, [](TSBuilder&) {}), "EOF"},
      {"AAC not ADTS",
       Stream({{StreamTypeAACAudio, 256, {}}},
              [](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}); }),
       "unable to decode ADTS: invalid syncword"},
      {"AC-3 not AC-3",
       Stream({{StreamTypeAC3Audio, 256, {}}},
              [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, adts); }),
       "invalid AC-3 frame: invalid sync word"},
      {"E-AC-3 not E-AC-3",
       Stream({{StreamTypeEAC3Audio, 256, {}}},
              [](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, AC3Frame()); }),
       "invalid E-AC-3 frame: invalid bsid for E-AC-3: 8 (expected 16)"},
      {"Opus without descriptor",
       Stream({{StreamTypePrivateData, 256, {{DescriptorRegistration{0x4F707573, {}}}}}}, [](TSBuilder&) {}),
       "invalid Opus audio descriptor: opus audio descriptor not found"},
      {"Opus bad descriptor",
       Stream({{StreamTypePrivateData,
                256,
                {{DescriptorRegistration{0x4F707573, {}}}, {DescriptorExtension{0x80, {0x09}}}}}},
              [](TSBuilder&) {}),
       "invalid Opus audio descriptor: unsupported channel_config_code: 0x09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = ReadAll(c.ts);
    EXPECT_EQ(ErrorOf(run.Init), c.error);
  }
  // The table compares texts only, so the kind of this error is checked on a second run.
  EXPECT_TRUE(ReadAll(late.Bytes).Init.error().Is(rewindablereader::ErrMaxRecordedSizeExceeded));
}

TEST(Reader, CodecDetection) {
  const Descriptor klva{DescriptorRegistration{0x4B4C5641, {}}};
  const Descriptor opus{DescriptorRegistration{0x4F707573, {}}};
  const Descriptor zero{DescriptorRegistration{0, {}}};
  const Descriptor other{DescriptorRegistration{0x41424344, {}}};  // "ABCD"
  const Descriptor subtitles{DescriptorSubtitling{{{"fra", 0x10, 1, 1}}}};
  // A subtitling descriptor without items; the track must then not count as a subtitle track.
  const Descriptor no_subtitles{DescriptorSubtitling{}};
  const Descriptor metadata{
      DescriptorUnknown{DescriptorTagMetadata, {0x01, 0x00, 0xFF, 0x4B, 0x4C, 0x56, 0x41, 0x00, 0x0F}}};
  // Differs from the one above in its four identifier bytes alone, so it must not be taken for
  // KLV.
  const Descriptor other_metadata{
      DescriptorUnknown{DescriptorTagMetadata, {0x01, 0x00, 0xFF, 0x41, 0x42, 0x43, 0x44, 0x00, 0x0F}}};
  // Two languages in one descriptor; the check at the end of the loop expects the first.
  const Descriptor language{DescriptorISO639LanguageAndAudioType{{{"ita", 0}, {"eng", 0}}}};
  struct Case {
    uint8_t type;
    std::vector<Descriptor> descriptors;
    std::string codec;
  };
  // For type 0x06 a single registration decides, even an unknown one: `other` with subtitles stays
  // Unsupported. With none, or with two that cancel out, the subtitling descriptor is consulted.
  // For type 0x15 exactly one metadata descriptor must carry the KLV identifier: a foreign one
  // beside it does no harm, a second matching one does.
  const Case cases[] = {
      {0x01, {}, "MPEG1Video"},
      {0x02, {}, "MPEG1Video"},
      {0x03, {}, "MPEG1Audio"},
      {0x04, {}, "Unsupported"},
      {0x10, {}, "MPEG4Video"},
      {0x11, {}, "MPEG4AudioLATM"},
      {0x1B, {language}, "H264"},
      {0x24, {}, "H265"},
      {0x06, {klva, subtitles}, "KLV"},
      {0x06, {other, subtitles}, "Unsupported"},
      {0x06, {subtitles}, "DVBSubtitle"},
      {0x06, {no_subtitles}, "Unsupported"},
      {0x06, {}, "Unsupported"},
      {0x06, {klva, opus}, "Unsupported"},                // two registrations: none
      {0x06, {klva, opus, subtitles}, "DVBSubtitle"},
      {0x06, {zero, klva}, "KLV"},                     // 0 counts as none
      {0x06, {opus, {DescriptorExtension{0x80, {0x81, 0x01, 0x00}}}}, "Opus"},
      {0x15, {metadata}, "KLVSync"},
      {0x15, {metadata, other_metadata}, "KLVSync"},
      {0x15, {metadata, metadata}, "Unsupported"},
      {0x15, {}, "Unsupported"},
      {0x99, {}, "Unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(common::Sprintf("stream type %x, %d descriptors", c.type, c.descriptors.size()));
    // No PES follows the tables, so the table leaves out AAC, AC-3 and E-AC-3, whose setup also
    // needs the first PES.
    const Outcome run = ReadAll(Stream({{c.type, 256, c.descriptors}}, [](TSBuilder&) {}));
    ASSERT_EQ(ErrorOf(run.Init), "");
    ASSERT_EQ(run.Tracks.size(), 1u);
    const codecs::Codec* codec = run.Tracks[0]->Codec.get();
    // Stays "?" for a codec class not listed below, so the comparison fails with a visible mark.
    std::string name = "?";
    if (dynamic_cast<const codecs::MPEG1Video*>(codec)) name = "MPEG1Video";
    if (dynamic_cast<const codecs::MPEG1Audio*>(codec)) name = "MPEG1Audio";
    if (dynamic_cast<const codecs::MPEG4Video*>(codec)) name = "MPEG4Video";
    if (dynamic_cast<const codecs::MPEG4AudioLATM*>(codec)) name = "MPEG4AudioLATM";
    if (dynamic_cast<const codecs::H264*>(codec)) name = "H264";
    if (dynamic_cast<const codecs::H265*>(codec)) name = "H265";
    if (dynamic_cast<const codecs::DVBSubtitle*>(codec)) name = "DVBSubtitle";
    if (dynamic_cast<const codecs::Unsupported*>(codec)) name = "Unsupported";
    if (const auto* klv = dynamic_cast<const codecs::KLV*>(codec)) name = klv->Synchronous ? "KLVSync" : "KLV";
    if (const auto* o = dynamic_cast<const codecs::Opus*>(codec)) {
      name = "Opus";
      // A single row expects Opus, so the channel count its descriptor gives can be a constant
      // here.
      EXPECT_EQ(o->ChannelCount, 1);
    }
    EXPECT_EQ(name, c.codec);
    EXPECT_EQ(run.Tracks[0]->Language, c.type == 0x1B ? "ita" : "");
  }
}

TEST(Reader, InitialPESReplayed) {
  // The first AAC PES is read while initialising and delivered afterwards.
  const Bytes au = {0x21, 0x10, 0x05};
  const Outcome run = ReadAll(
      Stream({{StreamTypeAACAudio, 256, {}}}, [&](TSBuilder& ts) { ts.PES(256, StreamIDAudio, 1000, {}, ADTS(au)); }));
  ASSERT_EQ(ErrorOf(run.Init), "");
  // Exactly one unit is expected: the PES must be neither lost to Initialize nor delivered twice.
  EXPECT_EQ(run.Data, (std::vector<Got>{{256, 1000, 1000, {au}}}));
}

// Both misuses must give an error status: Read before Initialize, and Initialize while R is unset.
TEST(Reader, ReadBeforeInitialize) {
  Reader r;
  EXPECT_EQ(ErrorOf(r.Read()), "reader is not initialized");
  EXPECT_EQ(ErrorOf(r.Initialize()), "reader has no input");
}

// Builds one metadata cell: a five-byte header, then the data. Indication 3 gives the flag byte
// 0xC0 | 0x1F = 0xDF, and 2 gives 0x9F. The length is big-endian in two bytes, so `data` must stay
// below 65536 bytes; two bytes of data make a cell of seven.
Bytes Cell(uint8_t seq, uint8_t indication, const Bytes& data) {
  Bytes out = {0x00,                                                // metadata service id
               seq,                                                 // sequence number
               static_cast<uint8_t>((indication << 6) | 0x10 | 0x0F),  // indication, random access, reserved
               static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Reader, ReadMetadataAUWrapper) {
  const Bytes a = {1, 2}, b = {3}, c = {4, 5, 6};
  struct Case {
    const char* name;
    Bytes in;
    Bytes want;
    std::string error;
  };
  // Indication 2 opens a unit, 0 continues it, 1 closes it and 3 holds a whole unit in one cell.
  // The three-cell row joins {1, 2}, {3} and {4, 5, 6} into the bytes 1 to 6. Sequence numbers
  // start at 0 and rise by one, and nothing may follow the closing cell.
  const Case cases[] = {
      {"complete unit", Cell(0, 3, a), a, ""},
      {"three cells", Join({Cell(0, 2, a), Cell(1, 0, b), Cell(2, 1, c)}), Join({a, b, c}), ""},
      {"two cells", Join({Cell(0, 2, a), Cell(1, 1, c)}), Join({a, c}), ""},
      {"first sequence number", Cell(1, 3, a), {}, "unexpected sequence number: 1, expected 0"},
      {"bytes after a complete unit", Join({Cell(0, 3, a), {0}}), {}, "unread bytes detected"},
      {"bytes after the last cell", Join({Cell(0, 2, a), Cell(1, 1, c), {0}}), {}, "unread bytes detected"},
      {"middle cell first", Cell(0, 0, a), {}, "unexpected cell_fragment_indication 0"},
      {"last cell first", Cell(0, 1, a), {}, "unexpected cell_fragment_indication 1"},
      {"second first cell", Join({Cell(0, 2, a), Cell(1, 2, c)}), {}, "unexpected cell_fragment_indication 2"},
      {"sequence gap", Join({Cell(0, 2, a), Cell(2, 1, c)}), {}, "unexpected sequence number: 2, expected 1"},
      {"no last cell", Join({Cell(0, 2, a), Cell(1, 0, c)}), {}, "buffer is too small"},
      {"zero length", Cell(0, 3, {}), {}, "AUCellData length is zero"},
      {"empty", {}, {}, "buffer is too small"},
  };
  for (const auto& c : cases) {
    auto got = ReadMetadataAUWrapper(common::SharedBytes(c.in));
    // An empty text stands for success, so this one line covers both outcomes; `want` is compared
    // only when there is a result.
    ASSERT_EQ(got ? "" : got.error().String(), c.error) << c.name;
    if (got) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace pelkora::mpegts
