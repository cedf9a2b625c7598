/*
 * Runs a stream's offline content into a reader and checks what arrives: payloads, PTS steps, RTP
 * payload types and sequence numbers. Fixture configures a Stream from tracks or a file; its Start
 * initializes the stream, then registers one callback per media and attaches the reader. The
 * callbacks append units under a mutex, and the waiting methods block on a condition variable
 * until enough have come or 20 seconds pass. Tests therefore check the returned size before
 * indexing. The remaining helpers build MP4 input and publisher descriptions, which serve to test
 * refusal and the switch to a publisher and back.
 */
#include "internal/stream/offline_sub_stream.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/io.hpp"
#include "common/test_util.hpp"
#include "internal/stream/offline_clips.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
using common::testing::ErrorOf;
using rivelka::description::Media;
using rivelka::description::Session;
using testing::B;
using testing::LogCapture;

// A rate or channel count of 0 stands for a track that states none, as the tests do for the video
// codecs and Opus.
conf::AlwaysAvailableTrack Track(std::string codec, int64_t rate = 0, int64_t channels = 0, bool mulaw = false) {
  conf::AlwaysAvailableTrack t;
  t.Codec = codec;
  t.SampleRate = rate;
  t.ChannelCount = channels;
  t.MULaw = mulaw;
  return t;
}

// What a reader gets of one format.
struct Got {
  // In order of arrival, units without a payload included.
  std::vector<unit::Unit> units;
};

// An always-available stream with a reader of every format.
class Fixture {
 public:
  // Fills in the configuration and starts nothing. The stream keeps pointers to the log, runtime
  // and clock of this object, so the fixture has to stay in place while the stream is open.
  explicit Fixture(std::vector<conf::AlwaysAvailableTrack> tracks, std::string file = "") {
    s.AlwaysAvailable = true;
    s.AlwaysAvailableTracks = std::move(tracks);
    s.AlwaysAvailableFile = std::move(file);
    s.WriteQueueSize = 1024;
    s.RTPMaxPayloadSize = 1460;
    s.ReplaceNTP = true;
    s.Parent = &log;
    s.Runtime = &runtime;
    // Wall time starts at a fixed point, and a test shifts it with Advance.
    clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    s.WallClock = &clock;
  }
  // The reader is detached and the stream closed in the body, while the members are still alive.
  // Members die in reverse order of declaration, so the clock, the map and the mutex go before the
  // stream that uses them. When Initialize failed, no reader was added and that step is skipped.
  ~Fixture() {
    if (started) s.RemoveReader(reader);
    s.Close();
  }

  // Returns the error text, empty on success. The offline content already runs once Initialize
  // succeeds, before the reader is attached, so tests compare units with each other and do not
  // count on seeing the very first one.
  std::string Start() {
    std::string err = ErrorOf(s.Initialize());
    if (!err.empty()) return err;
    for (size_t i = 0; i < s.OrigDesc->Medias.size(); ++i) {
      const auto& m = s.OrigDesc->Medias[i];
      // Listens to the first format of each media. The index is captured by value, since it is the
      // key under which the units are stored after the loop has moved on.
      reader.OnData(m, m->Formats[0], [this, i](const unit::Unit& u) {
        std::lock_guard lock(mutex);
        got[i].units.push_back(u);
        // Wakes waiters on either media; each one checks its own condition again.
        changed.notify_all();
        return common::Status();
      });
    }
    started = true;
    return ErrorOf(s.AddReader(reader));
  }

  // Waits (generously) until media i got `n` units with a payload; returns
  // them.
  std::vector<unit::Unit> WaitPayloads(size_t i, size_t n) {
    // The list is rebuilt from the start at each wake-up, so no unit appears twice. On timeout the
    // shorter list is returned without an error. With n = 0 the condition holds at once, which
    // gives the current units without waiting.
    std::unique_lock lock(mutex);
    std::vector<unit::Unit> out;
    changed.wait_for(lock, std::chrono::seconds(20), [&] {
      out.clear();
      for (const auto& u : got[i].units) {
        if (!u.NilPayload()) out.push_back(u);
      }
      return out.size() >= n;
    });
    return out;
  }

  // Returns a copy, so the caller can walk it without the lock while further units arrive.
  std::vector<unit::Unit> All(size_t i) {
    std::lock_guard lock(mutex);
    return got[i].units;
  }

  // Waits (generously) until media i got `n` units, with or without payload.
  std::vector<unit::Unit> WaitAll(size_t i, size_t n) {
    // On timeout this too returns what has come so far, possibly fewer than n.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return got[i].units.size() >= n; });
    return got[i].units;
  }

  // Shifts the stream's wall clock alone; the 20-second limits of the waiting methods run in real
  // time.
  void Advance(std::chrono::nanoseconds d) { clock.Advance(d); }

  common::Runtime runtime{4};
  LogCapture log;
  Stream s;
  Reader reader;
  bool started = false;
  // Guards the received units, which the callbacks fill while the test reads them.
  std::mutex mutex;
  std::condition_variable changed;
  // Keyed by media index. Looking up a media that has received nothing yet creates an empty entry,
  // so waiting for its first unit works.
  std::map<size_t, Got> got;
  common::ManualClock clock;
};

// Turns a payload into plain byte vectors that can be compared. A list payload gives one entry per
// element, a bytes payload a single entry: 800 bytes of G.711 become one vector of 800. Another
// kind, or a null value, gives an empty list.
std::vector<std::vector<uint8_t>> List(const unit::Payload& p) {
  std::vector<std::vector<uint8_t>> out;
  std::visit(
      [&](const auto& k) {
        // The visitor receives a const reference, so the type is decayed before the test. The
        // branches are chosen at compile time, because not each alternative needs to have a Value.
        if constexpr (std::is_base_of_v<unit::ListPayload, std::decay_t<decltype(k)>>) {
          if (k.Value) {
            for (const auto& e : *k.Value) out.emplace_back(e.begin(), e.end());
          }
        } else if constexpr (std::is_base_of_v<unit::BytesPayload, std::decay_t<decltype(k)>>) {
          if (k.Value) out.emplace_back(k.Value->begin(), k.Value->end());
        }
      },
      p);
  return out;
}

// Copies a view into a vector, so that comparison is by content.
std::vector<uint8_t> V(common::ByteView b) { return {b.begin(), b.end()}; }

// The description needs just the configured tracks; this stream is never initialized. Medias come
// in the order of the tracks, so index i below is the i-th track of the list.
TEST(OfflineDesc, FromTracks) {
  Stream s;
  s.AlwaysAvailableTracks = {Track("H264"), Track("MPEG4Audio", 48000, 2), Track("G711", 8000, 1, true),
                             Track("G711", 8000, 1, false), Track("G711", 8000, 2, true), Track("LPCM", 44100, 2),
                             Track("Opus"), Track("VP9"), Track("AV1"), Track("H265")};
  auto desc = BuildOfflineDesc(s);
  ASSERT_TRUE(desc);
  const auto& m = (*desc)->Medias;
  ASSERT_EQ(m.size(), 10U);
  EXPECT_EQ((*desc)->Title, "");

  // A cast to a reference throws when the format is of another kind, so each cast also checks the
  // kind.
  const auto& h264 = dynamic_cast<const fmt::H264&>(*m[0]->Formats[0]);
  EXPECT_EQ(m[0]->Type, "video");
  EXPECT_EQ(h264.PayloadTyp, 96);
  EXPECT_EQ(h264.PacketizationMode, 1);
  EXPECT_EQ(V(*h264.SafeParams().first), V(clips::OfflineH264SPS()));
  EXPECT_EQ(V(*h264.SafeParams().second), V(clips::OfflineH264PPS()));

  const auto& aac = dynamic_cast<const fmt::MPEG4Audio&>(*m[1]->Formats[0]);
  EXPECT_EQ(m[1]->Type, "audio");
  EXPECT_EQ((std::tuple{aac.PayloadTyp, aac.SizeLength, aac.IndexLength, aac.IndexDeltaLength}),
            (std::tuple{uint8_t{96}, 13, 3, 3}));
  EXPECT_EQ(static_cast<int>(aac.Config->Type), 2);
  EXPECT_EQ(aac.Config->SampleRate, 48000);
  EXPECT_EQ(aac.Config->ChannelConfig, 2);
  EXPECT_EQ(aac.Config->ChannelCount, 2);

  struct G711Case {
    size_t media;
    uint8_t pt;
    bool mulaw;
    int channels;
  };
  // Payload types 0 and 8 are the static RTP numbers for mu-law and A-law at 8000 Hz mono. The
  // stereo track does not fit them and gets the dynamic type 96.
  for (const auto& c : std::vector<G711Case>{{2, 0, true, 1}, {3, 8, false, 1}, {4, 96, true, 2}}) {
    const auto& g = dynamic_cast<const fmt::G711&>(*m[c.media]->Formats[0]);
    EXPECT_EQ((std::tuple{g.PayloadTyp, g.MULaw, g.SampleRate, g.ChannelCount}),
              (std::tuple{c.pt, c.mulaw, 8000, c.channels}));
  }
  const auto& lpcm = dynamic_cast<const fmt::LPCM&>(*m[5]->Formats[0]);
  EXPECT_EQ((std::tuple{lpcm.PayloadTyp, lpcm.BitDepth, lpcm.SampleRate, lpcm.ChannelCount}),
            (std::tuple{uint8_t{96}, 16, 44100, 2}));
  // The track gave no channel count, yet the format has two.
  EXPECT_EQ(dynamic_cast<const fmt::Opus&>(*m[6]->Formats[0]).ChannelCount, 2);
  EXPECT_EQ(dynamic_cast<const fmt::VP9&>(*m[7]->Formats[0]).PayloadTyp, 96);
  EXPECT_EQ(dynamic_cast<const fmt::AV1&>(*m[8]->Formats[0]).PayloadTyp, 96);
  const auto& h265 = dynamic_cast<const fmt::H265&>(*m[9]->Formats[0]);
  const auto [vps, sps, pps] = h265.SafeParams();
  EXPECT_EQ(V(*vps), V(clips::OfflineH265VPS()));
  EXPECT_EQ(V(*sps), V(clips::OfflineH265SPS()));
  EXPECT_EQ(V(*pps), V(clips::OfflineH265PPS()));
}

// The parameter sets held apart are those of the clips, byte for byte.
TEST(OfflineClips, ParameterSetsAreTheClips) {
  struct Case {
    common::ByteView clip;
    // In the order in which they are read from the clip below: VPS first for H.265, then SPS and
    // PPS.
    std::vector<common::ByteView> sets;
  };
  for (const auto& c : std::vector<Case>{
           {clips::OfflineH264(), {clips::OfflineH264SPS(), clips::OfflineH264PPS()}},
           {clips::OfflineH265(), {clips::OfflineH265VPS(), clips::OfflineH265SPS(), clips::OfflineH265PPS()}}}) {
    pelkora::mp4::BytesReader r(c.clip);
    pelkora::pmp4::Presentation p;
    ASSERT_TRUE(p.Unmarshal(r));
    ASSERT_EQ(p.Tracks.size(), 1U);
    // Stays empty if the clip's track is of another codec, and then the size check fails instead
    // of the loop passing with nothing compared.
    std::vector<std::vector<uint8_t>> sets;
    if (const auto* h = std::get_if<pelkora::mp4::codecs::H264>(&p.Tracks[0].Codec)) sets = {h->SPS, h->PPS};
    if (const auto* h = std::get_if<pelkora::mp4::codecs::H265>(&p.Tracks[0].Codec)) sets = {h->VPS, h->SPS, h->PPS};
    ASSERT_EQ(sets.size(), c.sets.size());
    for (size_t i = 0; i < sets.size(); ++i) EXPECT_EQ(sets[i], V(c.sets[i]));
    EXPECT_EQ(p.Tracks[0].Samples.size(), 30U);
    // At 30 samples a second one sample lasts 15360 / 30 = 512 ticks, which is exactly 512 * 90000
    // / 15360 = 3000 ticks of the 90 kHz RTP clock, with no rounding.
    EXPECT_EQ(p.Tracks[0].TimeScale, 15360U);
  }
}

// Configured H.264 and AAC: a video unit every 1/30 s with PTS steps of
// 3000, the clip again after 30 units; 4 silent access units every 4096
// samples.
TEST(OfflineContent, GeneratedVideoAndAudio) {
  Fixture f({Track("H264"), Track("MPEG4Audio", 48000, 2)});
  ASSERT_EQ(f.Start(), "");
  const auto video = f.WaitPayloads(0, 32);
  // 32 units span more than one round of the 30-sample clip. Units 0 and 30 are the same sample
  // wherever in the clip the reader joined.
  ASSERT_GE(video.size(), 32U);
  for (size_t i = 1; i < 32; ++i) EXPECT_EQ(video[i].PTS - video[i - 1].PTS, 3000);
  EXPECT_EQ(List(video[30].Payload), List(video[0].Payload));  // the clip again
  // (The first units may come before the reader is added.) The clip starts
  // with its IDR, the parameter sets in front.
  for (const auto& u : video) {
    // One round lasts 30 * 3000 = 90000 ticks, so a PTS divisible by 90000 marks the clip's first
    // sample.
    if (u.PTS % 90000 == 0) {
      EXPECT_EQ(List(u.Payload).front(), V(clips::OfflineH264SPS()));
    }
  }
  const auto audio = f.WaitPayloads(1, 3);
  ASSERT_GE(audio.size(), 3U);
  // Four access units of 1024 samples make the PTS step of 4096. That is as many whole ones as fit
  // in 100 ms: 4800 / 1024 gives 4, and at 22050 Hz 2205 / 1024 gives 2.
  const std::vector<std::vector<uint8_t>> silent(4, {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C});
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(List(audio[i].Payload), silent);
    if (i > 0) {
      EXPECT_EQ(audio[i].PTS - audio[i - 1].PTS, 4096);
    }
  }
}

TEST(OfflineContent, GeneratedSilence) {
  struct Case {
    conf::AlwaysAvailableTrack track;
    std::vector<std::vector<uint8_t>> payload;
    // PTS distance between two units, in ticks of the format's clock, whatever the number of
    // channels.
    int64_t step;
    uint8_t pt;
  };
  // Apart from AAC, a unit covers 100 ms. G.711 has one byte per sample and channel: 16000 Hz
  // stereo gives 1600 ticks and 1600 * 2 = 3200 bytes. LPCM has two bytes: 4800 * 2 * 2 = 19200.
  // Opus runs on a 48 kHz clock, so five packets over 4800 ticks are 960 ticks, or 20 ms, each.
  const std::vector<Case> cases = {
      {Track("G711", 8000, 1, true), {std::vector<uint8_t>(800, 0xFF)}, 800, 0},
      {Track("G711", 8000, 1, false), {std::vector<uint8_t>(800, 0xD5)}, 800, 8},
      {Track("G711", 16000, 2, true), {std::vector<uint8_t>(3200, 0xFF)}, 1600, 96},
      {Track("LPCM", 48000, 2), {std::vector<uint8_t>(48000 / 10 * 2 * 2, 0)}, 4800, 96},
      {Track("Opus"), std::vector<std::vector<uint8_t>>(5, {0xF8, 0xFF, 0xFE}), 4800, 96},
      {Track("MPEG4Audio", 22050, 1), std::vector<std::vector<uint8_t>>(2, {0x01, 0x18, 0x20, 0x07}), 2048, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track.Codec.Value + " " + std::to_string(c.track.SampleRate));
    // A new stream for each case; the fixture closes it at the end of the iteration.
    Fixture f({c.track});
    ASSERT_EQ(f.Start(), "");
    const auto units = f.WaitPayloads(0, 2);
    ASSERT_GE(units.size(), 2U);
    EXPECT_EQ(List(units[0].Payload), c.payload);
    EXPECT_EQ(units[1].PTS - units[0].PTS, c.step);
    ASSERT_FALSE(units[0].RTPPackets.empty());
    // A large payload may be split over several packets; the type is checked on the first.
    EXPECT_EQ(units[0].RTPPackets[0].PayloadType, c.pt);
  }
}

// A file written by our progressive MP4 writer.
class TempFile {
 public:
  // The file exists as long as this object. Tests declare it before the fixture, so the stream is
  // closed before the file is removed.
  explicit TempFile(const common::Bytes& data) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array, and
    // the path is copied after the call.
    char name[] = "/tmp/velm-offline-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// The size is read before the payload is moved into the closure. The closure holds the bytes
// itself, so the sample stays readable after this function returns and can be read repeatedly.
pelkora::pmp4::Sample Sample(common::Bytes payload, uint32_t duration) {
  pelkora::pmp4::Sample s;
  s.Duration = duration;
  s.PayloadSize = static_cast<uint32_t>(payload.size());
  s.GetPayload = [p = common::SharedBytes(std::move(payload))]() -> common::Result<common::SharedBytes> { return p; };
  return s;
}

common::Bytes WriteMP4(pelkora::pmp4::Presentation p) {
  common::BytesWriter w;
  EXPECT_TRUE(p.Marshal(w));
  return w.Buffer;
}

// An H.264 and an AAC track play from the file, each with its own timing,
// in a loop with ever-growing PTS.
TEST(OfflineContent, File) {
  const auto sps = clips::OfflineH264SPS();
  const auto pps = clips::OfflineH264PPS();
  pelkora::pmp4::Presentation p;
  pelkora::pmp4::Track v;
  v.ID = 1;
  v.TimeScale = 90000;
  v.Codec = pelkora::mp4::codecs::H264{{sps.begin(), sps.end()}, {pps.begin(), pps.end()}};
  for (uint8_t i = 0; i < 3; ++i) {
    // A two-byte NAL unit: the header, 0x65 for an IDR and 0x41 for a non-IDR slice, then the
    // sample's index, by which the checks below recognise it.
    std::vector<std::vector<uint8_t>> storage = {{uint8_t(i == 0 ? 0x65 : 0x41), i}};
    // MP4 stores NAL units with a length in front of each, hence the AVCC form.
    v.Samples.push_back(Sample(pelkora::h264::AVCC::Marshal(storage), 3000));
    v.Samples.back().IsNonSyncSample = i != 0;
  }
  pelkora::pmp4::Track a;
  a.ID = 2;
  // The tracks differ in time scale and length: the video loops after 9000 / 90000 s = 100 ms, the
  // audio after 2048 / 48000 s, about 43 ms. Each must therefore wrap on its own.
  a.TimeScale = 48000;
  pelkora::mpeg4audio::AudioSpecificConfig cfg;
  cfg.Type = pelkora::mpeg4audio::ObjectType(2);
  cfg.SampleRate = 48000;
  cfg.ChannelConfig = 2;
  cfg.ChannelCount = 2;
  a.Codec = pelkora::mp4::codecs::MPEG4Audio{cfg};
  for (uint8_t i = 0; i < 2; ++i) a.Samples.push_back(Sample({0x21, i}, 1024));
  p.Tracks = {v, a};
  TempFile file(WriteMP4(std::move(p)));

  Fixture f({}, file.path);
  ASSERT_EQ(f.Start(), "");
  ASSERT_EQ(f.s.OrigDesc->Medias.size(), 2U);
  // Seven units of a three-sample track cross the loop point at least twice.
  const auto video = f.WaitPayloads(0, 7);
  ASSERT_GE(video.size(), 7U);
  // (The first units may come before the reader is added.)
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      EXPECT_EQ(video[i].PTS - video[i - 1].PTS, 3000);
    }
    // The PTS tells which sample is due: 12000 / 3000 = 4, and 4 % 3 = 1, so the unit must hold
    // {0x41, 1}. This works from whichever unit came first.
    const auto k = static_cast<uint8_t>(video[i].PTS / 3000 % 3);
    // The last NAL unit is compared, as parameter sets may stand in front of the IDR.
    EXPECT_EQ(List(video[i].Payload).back(), (std::vector<uint8_t>{uint8_t(k == 0 ? 0x65 : 0x41), k}));
  }
  const auto audio = f.WaitPayloads(1, 5);
  ASSERT_GE(audio.size(), 5U);
  for (size_t i = 0; i < 5; ++i) {
    if (i > 0) {
      EXPECT_EQ(audio[i].PTS - audio[i - 1].PTS, 1024);
    }
    // Likewise for audio: PTS 3072 is access unit 3, and 3 % 2 = 1 gives {0x21, 1}.
    const auto k = static_cast<uint8_t>(audio[i].PTS / 1024 % 2);
    EXPECT_EQ(List(audio[i].Payload), (std::vector<std::vector<uint8_t>>{{0x21, k}}));
  }
}

// LPCM stored little-endian leaves in the RTP byte order (big-endian): the
// source's samples, not noise.
TEST(OfflineContent, LittleEndianLPCMFile) {
  pelkora::pmp4::Presentation p;
  pelkora::pmp4::Track t;
  t.ID = 1;
  t.TimeScale = 48000;
  t.Codec = pelkora::mp4::codecs::LPCM{true, 16, 48000, 2};
  // One stereo frame of two 16-bit samples, lasting one tick. The bytes swap within each sample
  // and the channels keep their places: 01 02 03 04 becomes 02 01 04 03.
  t.Samples.push_back(Sample({0x01, 0x02, 0x03, 0x04}, 1));
  p.Tracks = {t};
  TempFile file(WriteMP4(std::move(p)));
  Fixture f({}, file.path);
  ASSERT_EQ(f.Start(), "");
  const auto units = f.WaitPayloads(0, 1);
  ASSERT_GE(units.size(), 1U);
  EXPECT_EQ(List(units[0].Payload), (std::vector<std::vector<uint8_t>>{{0x02, 0x01, 0x04, 0x03}}));
}

// Initialize reports the unreadable file, so Start returns before a reader is added.
TEST(OfflineDesc, MissingFile) {
  Fixture f({}, "/nonexistent/offline.mp4");
  EXPECT_EQ(f.Start(), "open /nonexistent/offline.mp4: no such file or directory");
}

// One media per format, in the given order. The type is "video" for audio formats too; the
// publisher accepted in the switch test is built the same way, so the media type does not count in
// the match.
std::shared_ptr<Session> PublisherDesc(std::vector<std::shared_ptr<fmt::Format>> formats) {
  auto s = std::make_shared<Session>();
  for (auto& f : formats) {
    auto m = std::make_shared<Media>();
    m->Type = "video";
    m->Formats.push_back(f);
    s->Medias.push_back(m);
  }
  return s;
}

std::shared_ptr<fmt::MPEG4Audio> AAC(int rate, int channels) {
  auto f = std::make_shared<fmt::MPEG4Audio>();
  // Differs from the 96 of the offline description, yet the switch test expects this format to be
  // accepted: the payload type need not match.
  f->PayloadTyp = 97;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  auto cfg = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  cfg->Type = pelkora::mpeg4audio::ObjectType(2);
  cfg->SampleRate = rate;
  cfg->ChannelConfig = static_cast<uint8_t>(channels);
  cfg->ChannelCount = channels;
  f->Config = cfg;
  return f;
}

std::shared_ptr<fmt::H264> H264() {
  auto f = std::make_shared<fmt::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  f->SafeSetParams(B({0x67, 0x64, 0x00, 0x1F, 0xAC}), B({0x68, 0xEE, 0x3C}));
  return f;
}

// Publishers that do not offer the offline description are refused; the
// offline content goes on.
TEST(OfflineContent, RefusedPublishers) {
  auto g711 = [](bool mulaw, int rate, int channels) {
    auto f = std::make_shared<fmt::G711>();
    f->MULaw = mulaw;
    f->SampleRate = rate;
    f->ChannelCount = channels;
    return f;
  };
  auto lpcm = [](int depth, int rate, int channels) {
    auto f = std::make_shared<fmt::LPCM>();
    f->BitDepth = depth;
    f->SampleRate = rate;
    f->ChannelCount = channels;
    return f;
  };
  struct Case {
    std::vector<std::shared_ptr<fmt::Format>> offered;
    std::string error;
  };
  // Each case departs from the expected tracks in one respect: the number of medias, the kind of a
  // format, then the AAC, G.711 and LPCM configuration. The rest matches, so the message can come
  // from that one check.
  const std::vector<Case> cases = {
      {{H264(), AAC(48000, 2), std::make_shared<fmt::Opus>()},
       "wants to publish [H264 MPEG-4 Audio Opus], but stream expects [H264 MPEG-4 Audio G711 LPCM]"},
      {{std::make_shared<fmt::H265>(), AAC(48000, 2), g711(true, 8000, 1), lpcm(16, 44100, 2)},
       "wants to publish [H265 MPEG-4 Audio G711 LPCM], but stream expects [H264 MPEG-4 Audio G711 LPCM]"},
      {{H264(), AAC(44100, 2), g711(true, 8000, 1), lpcm(16, 44100, 2)},
       "MPEG-4 audio configuration does not match, is type=2, sampleRate=44100, channelCount=2, but stream expects "
       "type=2, sampleRate=48000, channelCount=2"},
      {{H264(), AAC(48000, 2), g711(false, 8000, 1), lpcm(16, 44100, 2)},
       "G711 configuration does not match, is MULaw=false, sampleRate=8000, channelCount=1, but stream expects "
       "MULaw=true, sampleRate=8000, channelCount=1"},
      {{H264(), AAC(48000, 2), g711(true, 8000, 1), lpcm(24, 44100, 2)},
       "LPCM configuration does not match, is bitDepth=24, sampleRate=44100, channelCount=2, but stream expects "
       "bitDepth=16, sampleRate=44100, channelCount=2"},
  };
  Fixture f({Track("H264"), Track("MPEG4Audio", 48000, 2), Track("G711", 8000, 1, true), Track("LPCM", 44100, 2)});
  ASSERT_EQ(f.Start(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SubStream sub;
    sub.Stream = &f.s;
    sub.InDesc = PublisherDesc(c.offered);
    EXPECT_EQ(ErrorOf(sub.Initialize()), c.error);
  }
  // Counted after the refusals. With one unit so far, the next line waits for three, which arrive
  // only if the offline G.711 track is still running.
  const size_t before = f.WaitPayloads(2, 1).size();
  EXPECT_GT(f.WaitPayloads(2, before + 2).size(), before + 1);
  // None of the refused publishers got as far as putting the stream online.
  EXPECT_EQ(f.log.Count("stream is online"), 0U);
}

// A publisher takes over and leaves: one SSRC, consecutive sequence
// numbers and rising timestamps per format through both switches; the
// offline content continues the timeline after the time that passed.
TEST(OfflineContent, SwitchToAPublisherAndBack) {
  Fixture f({Track("H264"), Track("MPEG4Audio", 48000, 2)});
  ASSERT_EQ(f.Start(), "");
  // Both tracks must have written something before the switch, so that there is a timeline for the
  // publisher to continue.
  f.WaitPayloads(0, 3);
  f.WaitPayloads(1, 2);

  auto pub_desc = std::make_shared<Session>();
  for (std::shared_ptr<fmt::Format> fm : {std::shared_ptr<fmt::Format>(H264()), std::shared_ptr<fmt::Format>(AAC(48000, 2))}) {
    auto m = std::make_shared<Media>();
    m->Type = "video";
    m->Formats.push_back(fm);
    pub_desc->Medias.push_back(m);
  }
  // The publisher comes 100 ms after the offline content's last unit (at
  // most the time its last sample lasts).
  f.Advance(std::chrono::milliseconds(100));
  // Held by pointer so that the test can end the publisher halfway through.
  auto pub = std::make_unique<SubStream>();
  pub->Stream = &f.s;
  pub->InDesc = pub_desc;
  ASSERT_EQ(ErrorOf(pub->Initialize()), "");
  EXPECT_EQ(f.log.Count("INF stream is online"), 1U);

  // The publisher's units, PTS from 0 in its own time; told apart from the
  // offline content by their two-byte payloads.
  for (int i = 0; i < 10; ++i) {
    unit::Unit v;
    v.PTS = 3000 * i;
    v.Payload = unit::PayloadH264({B({uint8_t(i == 0 ? 0x65 : 0x41), uint8_t(i)})});
    // The media and format passed are those of the publisher's own description, not the stream's.
    pub->WriteUnit(*pub_desc->Medias[0], *pub_desc->Medias[0]->Formats[0], std::move(v));
    unit::Unit a;
    a.PTS = 1024 * i;
    a.Payload = unit::PayloadMPEG4Audio({B({0x21, uint8_t(i)})});
    pub->WriteUnit(*pub_desc->Medias[1], *pub_desc->Medias[1]->Formats[0], std::move(a));
  }
  // Matches only the last of the ten units, index 9. Taking the last element skips parameter sets
  // in front of a video unit, and the length of two rules out the six-byte silent access units.
  auto is_published = [](const unit::Unit& u) {
    const auto l = List(u.Payload);
    return !l.empty() && l.back().size() == 2 && l.back()[1] == 9 && (l.back()[0] == 0x41 || l.back()[0] == 0x21);
  };
  auto last_published = [&](size_t m) -> std::optional<size_t> {
    const auto all = f.All(m);
    for (size_t i = 0; i < all.size(); ++i) {
      if (is_published(all[i])) return i;
    }
    return std::nullopt;
  };
  std::optional<size_t> last_v, last_a;
  // Units reach the reader some time after WriteUnit, so the search is repeated as more arrive,
  // waiting on video and audio in turn.
  for (int tries = 0; tries < 100; ++tries) {
    last_v = last_published(0);
    last_a = last_published(1);
    if (last_v && last_a) break;
    f.WaitAll(tries % 2, f.All(tries % 2).size() + 1);
  }
  ASSERT_TRUE(last_v && last_a);
  // The last PTS written (audio's may lie further than video's).
  const int64_t last = std::max(f.All(0)[*last_v].PTS, f.All(1)[*last_a].PTS * 90000 / 48000);

  // 3 s pass; the publisher leaves and the offline content starts again from
  // its first sample, its time continuing after those 3 s.
  f.Advance(std::chrono::seconds(3));
  // The publisher is gone before the offline content is started as the next writer.
  pub.reset();
  ASSERT_EQ(ErrorOf(f.s.StartOfflineSubStream()), "");
  EXPECT_EQ(f.log.Count("INF stream is offline"), 1U);
  std::optional<unit::Unit> restart;
  for (int tries = 0; tries < 2000 && !restart; ++tries) {
    const auto all = f.WaitAll(0, f.All(0).size() + 1);
    // Whatever follows the publisher's last video unit is from the offline content; the first such
    // unit with a payload is the restart.
    for (size_t i = *last_v + 1; i < all.size() && !restart; ++i) {
      if (!all[i].NilPayload()) restart = all[i];
    }
  }
  ASSERT_TRUE(restart);
  EXPECT_EQ(List(restart->Payload).front(), V(clips::OfflineH264SPS()));  // the clip's first sample
  // Three seconds are 270000 ticks, so the restart must lie between last + 269999 and last +
  // 279000.
  EXPECT_GE(restart->PTS, last + 3 * 90000 - 1);                          // a tick of rounding
  EXPECT_LE(restart->PTS, last + 3 * 90000 + 9000);  // and no more than the last unit's own length
  // The inner call returns the current count at once; the outer one waits for two more units, so
  // the packet checks below also cover the time after the switch back.
  f.WaitPayloads(0, f.WaitPayloads(0, 0).size() + 2);

  for (size_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    std::set<uint32_t> ssrcs;
    // Points into the copy that the loop below walks. That copy lives until the loop ends, and the
    // pointer is not used after it.
    const rivelka::rtp::Packet* prev = nullptr;
    for (const auto& u : f.All(m)) {
      for (const auto& p : u.RTPPackets) {
        ssrcs.insert(p.SSRC);
        if (prev != nullptr) {
          // The cast makes the count wrap as RTP does: 0 follows 65535.
          EXPECT_EQ(uint16_t(prev->SequenceNumber + 1), p.SequenceNumber);
          // Taken as a signed difference, the order holds across the 32-bit wrap: 0x10 after
          // 0xFFFFFFF0 gives 32. Zero is allowed, since packets of one unit share a timestamp.
          EXPECT_GE(int32_t(p.Timestamp - prev->Timestamp), 0);
        }
        prev = &p;
      }
    }
    // Also fails when no packet was seen at all.
    EXPECT_EQ(ssrcs.size(), 1U);
  }
}

}  // namespace
}  // namespace velm::stream
