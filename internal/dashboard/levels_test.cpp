/*
 * Checks the plain functions behind the level meters with fixed inputs, so no ffmpeg, event loop
 * or dashboard runs. Text lines go through the parser into a batch, the batch goes into a local
 * state, and the stored levels and start of silence are read back. Time is passed in as offsets
 * from a fixed start, which makes the 30-second rule testable without waiting. The silence check
 * and the JSON answer work on a record filled by hand.
 */
#include "internal/dashboard/levels.hpp"

#include <gtest/gtest.h>

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(ParseLevelLine, Lines) {
  // For a rejected line only `ok` counts: the loop moves on before it reads the other three
  // expectations.
  const struct {
    const char* line;
    bool ok;
    int channel;
    const char* key;
    double value;
  } cases[] = {
      {"lavfi.astats.2.RMS_level=-23.5", true, 2, "RMS_level", -23.5},
      {"lavfi.astats.1.Peak_level=-inf", true, 1, "Peak_level", -120},
      {"lavfi.astats.Overall.Peak_level=-3.0", false, 0, "", 0},
      {"  lavfi.astats.16.Peak_level=0.000000 \r", true, 16, "Peak_level", 0},
      {"lavfi.astats.1.RMS_level=inf", true, 1, "RMS_level", -120},  // not finite: no signal
      {"lavfi.astats.1.RMS_level=1e999", true, 1, "RMS_level", -120},
      {"lavfi.astats.1.RMS_level=-130.2", true, 1, "RMS_level", -120},
      {"lavfi.astats.1.RMS_level=-120", true, 1, "RMS_level", -120},
      {"lavfi.astats.1.RMS_level=+3.5", true, 1, "RMS_level", 3.5},
      {"lavfi.astats.1.Other_key=-12", true, 1, "Other_key", -12},
      {"lavfi.astats.1.RMS_level=nan", false, 0, "", 0},
      {"lavfi.astats.1.RMS_level=-12dB", false, 0, "", 0},
      {"lavfi.astats.1.RMS_level=", false, 0, "", 0},
      {"lavfi.astats.1.RMS_level=+-3", false, 0, "", 0},
      {"lavfi.astats.0.RMS_level=-12", false, 0, "", 0},
      {"lavfi.astats.17.RMS_level=-12", false, 0, "", 0},
      {"lavfi.astats.-1.RMS_level=-12", false, 0, "", 0},
      {"lavfi.astats.1RMS_level=-12", false, 0, "", 0},
      {"lavfi.astats.1.RMS_level-12", false, 0, "", 0},
      {"lavfi.astats..RMS_level=-12", false, 0, "", 0},
      {"frame:0    pts:0       pts_time:0", false, 0, "", 0},
      {"lavfi.r128.M=-23", false, 0, "", 0},
      {"", false, 0, "", 0},
  };
  for (const auto& c : cases) {
    const auto got = parseLevelLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->Channel, c.channel) << c.line;
    EXPECT_EQ(got->Key, c.key) << c.line;
    // Exact comparison of doubles holds here: parsing the same decimal gives the same double, and
    // clamped values are the constant -120 itself.
    EXPECT_EQ(got->Value, c.value) << c.line;
  }
}

// Lines that do not parse are dropped without a failure, so a mistyped line shows up only as a
// shorter or quieter batch.
levelBatch Batch(std::initializer_list<const char*> lines) {
  levelBatch b;
  for (const char* l : lines) {
    if (auto v = parseLevelLine(l)) b.Add(*v);
  }
  return b;
}

TEST(StoreLevels, FramesAndSilence) {
  levelsState st;
  const common::SteadyTime t0{std::chrono::seconds(1000)};

  // A frame line before any level line stores nothing.
  levelBatch empty;
  storeLevels(st, "cam", empty, t0);
  EXPECT_TRUE(st.levels.empty());

  // Only channel 2 reported: channel 1 is no signal in both lists.
  auto b = Batch({"lavfi.astats.2.Peak_level=-6", "lavfi.astats.2.RMS_level=-21"});
  storeLevels(st, "cam", b, t0);
  // Emptying the batch keeps a channel of this frame from carrying over into the next one.
  EXPECT_TRUE(b.Peak.empty());
  EXPECT_TRUE(b.RMS.empty());
  // The reference stays valid through the later stores, because a std::map does not move its
  // elements.
  const pathLevel& l = st.levels.at("cam");
  EXPECT_EQ(l.Peak, (std::vector<double>{-120, -6}));
  EXPECT_EQ(l.RMS, (std::vector<double>{-120, -21}));
  EXPECT_EQ(l.updated, t0);
  EXPECT_FALSE(l.silentSince);

  // The loudest channel decides: -60 is silence, -59.9 sound; a silence
  // keeps its start until sound clears it.
  const struct {
    const char* rms1;
    const char* rms2;
    std::optional<int> silentSince;  // seconds after t0
  } steps[] = {
      {"lavfi.astats.1.RMS_level=-60", "lavfi.astats.2.RMS_level=-80", 1},
      {"lavfi.astats.1.RMS_level=-inf", "lavfi.astats.2.RMS_level=-70", 1},
      {"lavfi.astats.1.RMS_level=-90", "lavfi.astats.2.RMS_level=-59.9", std::nullopt},
      {"lavfi.astats.1.RMS_level=-61", "lavfi.astats.2.RMS_level=-60", 4},
  };
  // The frame at t0 had sound (-21), so silence starts with the first step, at 1 s. The step at 2
  // s keeps that start, the one at 3 s clears it, and the one at 4 s begins a new silence.
  int at = 1;
  for (const auto& s : steps) {
    // The peak of -50 lies above the silence level in every step, yet three of them count as
    // silent: only RMS is compared.
    auto frame = Batch({"lavfi.astats.1.Peak_level=-50", s.rms1, s.rms2});
    storeLevels(st, "cam", frame, t0 + std::chrono::seconds(at));
    const auto& got = st.levels.at("cam").silentSince;
    ASSERT_EQ(got.has_value(), s.silentSince.has_value()) << at;
    if (got) EXPECT_EQ(*got, t0 + std::chrono::seconds(*s.silentSince)) << at;
    ++at;
  }
}

TEST(CheckSilence, OneWarningThenSoundAgain) {
  const common::SteadyTime t0{std::chrono::seconds(1000)};
  pathLevel l;
  l.silentSince = t0;
  EXPECT_EQ(checkSilenceOf(l, t0 + 29s), silenceChange::none);
  EXPECT_EQ(checkSilenceOf(l, t0 + 30s), silenceChange::silent);
  EXPECT_TRUE(l.alerted);
  EXPECT_EQ(checkSilenceOf(l, t0 + 32s), silenceChange::none);
  EXPECT_EQ(checkSilenceOf(l, t0 + 300s), silenceChange::none);
  l.silentSince.reset();
  // The alert mark has to be set still for this result; reporting it clears the mark, so the check
  // at 302 s speaks and the one at 304 s does not.
  EXPECT_EQ(checkSilenceOf(l, t0 + 302s), silenceChange::sound);
  EXPECT_FALSE(l.alerted);
  EXPECT_EQ(checkSilenceOf(l, t0 + 304s), silenceChange::none);

  // The answer's silentFor, with fractions; 0 with sound.
  l.silentSince = t0;
  l.Peak = {-120};
  l.RMS = {-120};
  EXPECT_EQ(l.MarshalJSON(t0 + 1500ms).dump(), R"({"peak":[-120.0],"rms":[-120.0],"silentFor":1.5})");
  l.silentSince.reset();
  EXPECT_EQ(l.MarshalJSON(t0 + 1500ms)["silentFor"], 0.0);
}

TEST(Meters, CodecsAndArguments) {
  for (const char* c : {"LPCM", "Opus", "AC-3", "G711", "G722", "MPEG-4 Audio", "MPEG-1/2 Audio"}) {
    EXPECT_TRUE(meteredCodec(c)) << c;
  }
  // Names must match whole and in the same case: "opus" fails, and "E-AC-3" is not accepted for
  // containing "AC-3".
  for (const char* c : {"H264", "Speex", "E-AC-3", "opus", "MP3", ""}) EXPECT_FALSE(meteredCodec(c)) << c;
  const auto args = meterArgs("rtsp://127.0.0.1:8554/cam");
  // Stops the test before the indexing below if the list is shorter. The filter chain counts as
  // one argument, as its two adjacent literals are joined.
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[9], "VELM Live-meter");
  EXPECT_EQ(args[11], "rtsp://127.0.0.1:8554/cam");
}

}  // namespace
}  // namespace velm::dashboard
