// The built-in clips of always-available paths: one second (30 frames at
// 30 frames per second, the first the only key frame) of a still 1920x1080
// test picture in H.264 (Constrained Baseline, level 4.0), H.265 (Main,
// level 4.0), VP9 (profile 0) and AV1 (Main), each a progressive MP4 of one
// track of 30 samples of 512 ticks at 15360; and the parameter sets of the
// H.264 and H.265 clips, byte for byte those inside them, which configured
// H.264 and H.265 tracks put in the offline description.
//
// Made by scripts/make_offline_clips.sh and compiled in from
// internal/stream/clips.
#pragma once

#include "common/bytes.hpp"

namespace velm::stream::clips {

[[nodiscard]] common::ByteView OfflineH264();
[[nodiscard]] common::ByteView OfflineH265();
[[nodiscard]] common::ByteView OfflineVP9();
[[nodiscard]] common::ByteView OfflineAV1();

[[nodiscard]] common::ByteView OfflineH264SPS();
[[nodiscard]] common::ByteView OfflineH264PPS();
[[nodiscard]] common::ByteView OfflineH265VPS();
[[nodiscard]] common::ByteView OfflineH265SPS();
[[nodiscard]] common::ByteView OfflineH265PPS();

}  // namespace velm::stream::clips
