/*
 * Runs RandomAccess over a table of small handmade payloads and compares each answer with the
 * expected one. The video kinds appear both with and without a valid starting point, beside empty,
 * null and audio payloads. All cases go through one scratch vector, in table order.
 */
#include "internal/stream/random_access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::stream {
namespace {
// Its helpers have the names of other tests' own.
namespace random_access_test {

common::SharedBytes B(std::vector<uint8_t> v) { return common::SharedBytes(std::move(v)); }

// Builds a payload that holds a list of buffers. P appears only inside the body, so each call has
// to name it.
template <typename P>
unit::Payload List(std::vector<std::vector<uint8_t>> items) {
  std::vector<common::SharedBytes> out;
  for (auto& i : items) out.push_back(B(std::move(i)));
  return P(std::move(out));
}

TEST(RandomAccess, ByPayloadKind) {
  // Longer than the other VP9 samples because a true answer needs the whole header to parse.
  const std::vector<uint8_t> vp9_key = {0x82, 0x49, 0x83, 0x42, 0x00, 0x05, 0xF0, 0x04, 0xF0};
  struct Case {
    std::string name;
    unit::Payload payload;
    bool want;
  };
  // The IDR case puts its IDR unit last of three, so looking at the first one alone would fail it.
  // The null H.264 case has a kind but no value, unlike the empty variant before it.
  const std::vector<Case> cases = {
      {"none", unit::Payload{}, false},
      {"null H.264", unit::PayloadH264(), false},
      {"H.264 IDR", List<unit::PayloadH264>({{0x67, 0x42}, {0x68, 0xCE}, {0x65, 0x88}}), true},
      {"H.264 non-IDR", List<unit::PayloadH264>({{0x41, 0x9A}}), false},
      // SEI with a recovery point (payload type 6, recovery_frame_cnt 0), then a slice.
      {"H.264 recovery point", List<unit::PayloadH264>({{0x06, 0x06, 0x01, 0x84, 0x80}, {0x41, 0x9A}}), true},
      {"H.265 CRA", List<unit::PayloadH265>({{0x2A, 0x01, 0xAF}}), true},
      {"H.265 trailing", List<unit::PayloadH265>({{0x02, 0x01, 0xD0}}), false},
      {"AV1 with a sequence header", List<unit::PayloadAV1>({{0x0A, 0x0B}, {0x32, 0x00}}), true},
      {"AV1 frame alone", List<unit::PayloadAV1>({{0x32, 0x00}}), false},
      {"VP8 key frame", unit::PayloadVP8(B({0x10, 0x02})), true},
      {"VP8 inter frame", unit::PayloadVP8(B({0x11, 0x02})), false},
      {"VP9 key frame", unit::PayloadVP9(B(vp9_key)), true},
      {"VP9 inter frame", unit::PayloadVP9(B({0x86})), false},
      // It shows a frame decoded before: decoding cannot start there.
      {"VP9 frame shown again", unit::PayloadVP9(B({0xAD})), false},
      {"VP9 that does not parse", unit::PayloadVP9(B({0x42})), false},
      {"MPEG-4 Visual with a group of VOP", unit::PayloadMPEG4Video(B({0, 0, 1, 0xB3, 0x10, 0, 0, 1, 0xB6})), true},
      {"MPEG-4 Visual without", unit::PayloadMPEG4Video(B({0, 0, 1, 0xB6, 0x50})), false},
      {"MPEG-1 video with a group of pictures", unit::PayloadMPEG1Video(B({0, 0, 1, 0xB8, 0, 0, 1, 0})), true},
      {"MPEG-1 video without", unit::PayloadMPEG1Video(B({0, 0, 1, 0x00, 0x10})), false},
      {"Opus", List<unit::PayloadOpus>({{0xF8}}), true},
      {"G.711", unit::PayloadG711(B({0xD5})), true},
  };
  // Shared on purpose of the table's order: the non-IDR case runs right after the IDR case has
  // left three views here, and would wrongly come out true if they were not replaced.
  std::vector<common::ByteView> views;
  // A mismatch prints the case's name and the loop goes on, so one run shows every failing kind.
  for (const auto& c : cases) EXPECT_EQ(RandomAccess(c.payload, views), c.want) << c.name;
}

}  // namespace random_access_test
}  // namespace
}  // namespace velm::stream
