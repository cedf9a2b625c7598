/*
 * Runs the MPEG-4 Visual configuration check over hand-built start-code sequences. One table pairs
 * each input with the exact error text expected, and an empty text means the input is accepted.
 * Inputs are joined from a few named fragments, so a row reads as the sequence of sections it
 * contains.
 */
#include "medialib/codecs/mpeg4video/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace pelkora::mpeg4video {
namespace {

using common::testing::ErrorOf;

TEST(MPEG4VideoIsValidConfig, Cases) {
  const std::vector<uint8_t> vos = {0, 0, 1, 0xB0, 0x01};  // visual object sequence, profile and level 1
  const std::vector<uint8_t> vo = {0, 0, 1, 0xB5, 0x09};   // visual object
  const std::vector<uint8_t> video_object = {0, 0, 1, 0x00};
  const std::vector<uint8_t> vol = {0, 0, 1, 0x20, 0x00, 0xC4, 0x8D};  // video object layer 0
  const std::vector<uint8_t> user_data = {0, 0, 1, 0xB2, 'L', 'a', 'v', 'c'};
  // Copies the parts in the order given, so a row can drop or append a section without repeating
  // bytes.
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The object is looked for before the layer: with vos alone the error names the video object,
  // and a layer without an object gives the same error.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {join({vos, vo, video_object, vol}), ""},
      {join({vos, vo, video_object, vol, user_data}), ""},
      {join({vos, video_object, {0, 0, 1, 0x2F}}), ""},  // last layer start code, nothing after it
      {join({vos, vo, video_object}), "video object layer not found"},
      {join({vos, vo, vol}), "video object not found"},
      {join({vos}), "video object not found"},
      {join({vos, vo, video_object, vol, {0, 0, 1, 0xB3, 0x00}}), "unexpected start code: b3"},
      {join({vos, vo, video_object, vol, {0, 0, 1, 0xB6}}), "unexpected start code: b6"},
      {join({vo, video_object, vol}), "doesn't start with visual_object_sequence_start_code"},
      {{0, 0, 1}, "doesn't start with visual_object_sequence_start_code"},
      {{}, "doesn't start with visual_object_sequence_start_code"},
      // A prefix that ends the configuration has no start code: the walk stops.
      {join({vos, video_object, vol, {0, 0, 1}}), ""},
  };
  // The rows have no names, so a failure prints the input bytes to identify the row.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ErrorOf(IsValidConfig(in)), want) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace pelkora::mpeg4video
