// RTMP tracks into a stream: the medias of a publisher's (or an RTMP
// source's) tracks, and callbacks that turn every received frame into a
// unit of the path's sub-stream.
//
//   marvoth::Reader r;  ... co_await r.Initialize();
//   stream::SubStream* sub = nullptr;
//   auto medias = rtmp::ToStream(r, &sub);     // registers r's callbacks
//   ... AddPublisher / SetReady with those medias ...
//   sub = res.SubStream.get();                 // before the first r.Read()
//
// One media of one format per track with a supported codec, in the reader's
// track order (video tracks, then audio tracks). Times are converted from
// nanoseconds to the format's clock; units carry no NTP time (the stream
// estimates it). Fails with ErrNoSupportedCodecs when no track is usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/timescale.hpp"
#include "rtmplib/reader.hpp"
#include "rtsplib/description/media.hpp"

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::rtmp {

inline constexpr common::ErrorKind ErrNoSupportedCodecs{
    "the stream doesn't contain any supported codec, which are currently AV1, VP9, H265, H264, Opus, FLAC, "
    "MPEG-4 Audio (AAC), MPEG-1/2 Audio (MP3), AC-3, G711, LPCM"};

using common::DurationToTicks;
using common::MultiplyAndDivide;
using common::TicksToDuration;

// v ticks of rate `rate` as the nearest whole millisecond, the resolution of
// RTMP times. Times taken from RTMP come back unchanged through
// DurationToTicks and this at any rate of at least 1000 Hz; truncating
// instead would move them up to a millisecond earlier at each relay, and
// bring frames a millisecond apart onto the same time.
[[nodiscard]] inline std::chrono::nanoseconds TicksToWireTime(int64_t v, int64_t rate) {
  return std::chrono::round<std::chrono::milliseconds>(TicksToDuration(v, rate));
}

// `*slot` is read at every frame: it must be set before the first Read of
// the reader that delivers a frame, and outlive the reader's callbacks.
[[nodiscard]] common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(
    marvoth::Reader& reader, stream::SubStream** slot);

}  // namespace velm::protocols::rtmp
