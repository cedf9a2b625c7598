/*
 * Tests the two ways a track is read: JSON, which applies the codec rules, and environment
 * variables, which don't. DecodeError gives the error text of a decode, empty on success.
 */
#include "internal/conf/always_available_track.hpp"

#include <gtest/gtest.h>

#include "internal/conf/env/env.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::DecodeError;

// The rates are chosen around the limits: G711 passes at exactly 8000, and MPEG4Audio fails at
// 16000, which LPCM would accept, because its own minimum is 22050. An unknown key is an error
// even when the codec is fine.
TEST(AlwaysAvailableTrack, CodecTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"codec":"H264"})", ""},
      {R"({"codec":"Opus"})", ""},
      {R"({"codec":"Opus","sampleRate":48000})", "sampleRate must not be specified for codec 'Opus'"},
      {R"({"codec":"AV1","channelCount":2})", "channelCount must not be specified for codec 'AV1'"},
      {R"({"codec":"G711","sampleRate":8000,"channelCount":1,"muLaw":true})", ""},
      {R"({"codec":"G711","channelCount":1})", "sampleRate is mandatory for codec 'G711'"},
      {R"({"codec":"LPCM","sampleRate":44100})", "channelCount is mandatory for codec 'LPCM'"},
      {R"({"codec":"LPCM","sampleRate":4000,"channelCount":2})",
       "sampleRate must be greater than or equal to 8000 for codec 'LPCM'"},
      {R"({"codec":"MPEG4Audio","sampleRate":16000,"channelCount":2})",
       "sampleRate must be greater than or equal to 22050 for codec 'MPEG4Audio'"},
      {R"({"codec":"MPEG4Audio","sampleRate":48000,"channelCount":2})", ""},
      {R"({"codec":"MP3"})", "unsupported codec 'MP3'"},
      {R"({"codec":"H264","bitrate":1})", "json: unknown field \"bitrate\""},
  };
  for (const auto& [json, error] : cases) {
    AlwaysAvailableTrack t;
    EXPECT_EQ(DecodeError(json, t), error) << json;
  }
  // Decoding and marshalling again must give the same text, which also fixes the key order to that
  // of the field list.
  AlwaysAvailableTrack t;
  ASSERT_EQ(DecodeError(R"({"codec":"G711","sampleRate":8000,"channelCount":1,"muLaw":true})", t), "");
  EXPECT_EQ(jsonwrapper::Marshal(t), R"({"codec":"G711","sampleRate":8000,"channelCount":1,"muLaw":true})");
}

#define VELM_TEST_HOLDER_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(Tracks, "tracks", std::vector<conf::AlwaysAvailableTrack>, {})
struct Holder {
  VELM_CONF_RECORD(Holder, VELM_TEST_HOLDER_FIELDS)
};

// From the environment the fields are read one by one, without the codec
// table: validation sees the result.
TEST(AlwaysAvailableTrack, EnvironmentSkipsTheTable) {
  // P is the prefix, 0 the index in the list, and the rest the key in capitals. The same Opus
  // track with 48000 is refused when it comes from JSON.
  Holder h;
  const env::Table vars = {{"P_TRACKS_0_CODEC", "Opus"}, {"P_TRACKS_0_SAMPLERATE", "48000"}};
  ASSERT_TRUE(env::LoadWithEnv(vars, "P", h));
  ASSERT_EQ(h.Tracks.size(), 1u);
  EXPECT_EQ(h.Tracks[0].Codec, "Opus");
  EXPECT_EQ(h.Tracks[0].SampleRate, 48000);
  // Shows that comparing records takes the loaded tracks into account.
  EXPECT_NE(h, Holder{});
}

}  // namespace
}  // namespace velm::conf
