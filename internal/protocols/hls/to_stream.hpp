// The tracks of a remote HLS stream as a path's stream.
//
// The HLS source calls ToStream from the client's OnTracks (its awaitable
// form), offers the medias to the path and puts the path's sub-stream into
// the holder before the client delivers anything:
//
//   auto holder = std::make_shared<hls::SubStreamHolder>();
//   client.OnTracksAsync = [&](const std::vector<const sundrel::Track*>& tracks) -> common::Task<common::Status> {
//     auto medias = hls::ToStream(client, tracks, *path_conf, holder);
//     if (!medias) co_return common::Fail(medias.error());     // ErrNoSupportedCodecs
//     ... offer a description of *medias to the path, keeping the units' absolute times ...
//     holder->Set(sub_stream);
//     co_return common::Ok();
//   };
//
// One media with one format (payload type 96) per track, in track order:
// AV1, VP9, H.264 (packetization mode 1, with the track's SPS and PPS when
// it has them), H.265, Opus, MPEG-4 audio (AAC-hbr sizes 13, 3, 3), FLAC as
// an "application" media with a generic format "flac/<rate>" whose
// "streaminfo" is the STREAMINFO block in lower-case hexadecimal, and KLV.
//
// The data callbacks convert each timestamp from the track's clock rate to
// the format's and give each unit an absolute time: with the path's
// "useAbsoluteTimestamp" on, the client's absolute time of the unit as long
// as the very first unit delivered (of any track) had one; else, or once a
// stream that started without absolute times gets some, the estimate of the
// track's NTP estimator. Decode times of H.264 and H.265 are not passed on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "hlslib/client/client.hpp"
#include "internal/conf/path.hpp"
#include "internal/protocols/hls/errors.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/media.hpp"

namespace velm::protocols::hls {

// Where the data callbacks find the sub-stream: set once by the caller
// after the path accepted the description, before the client delivers its
// first unit; a unit that meets an empty holder is dropped.
class SubStreamHolder {
 public:
  void Set(stream::SubStream* s) { sub_.store(s); }
  [[nodiscard]] stream::SubStream* Get() const { return sub_.load(); }

 private:
  std::atomic<stream::SubStream*> sub_{nullptr};  // not owned
};

// Builds the medias of tracks and installs one data callback per track on
// client (so it runs inside OnTracks or OnTracksAsync). Fails with the
// STREAMINFO encoder's error, or ErrNoSupportedCodecs when no track has a
// format. `wall_clock` is the clock of the estimators.
[[nodiscard]] common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(
    sundrel::Client& client, const std::vector<const sundrel::Track*>& tracks, const conf::Path& path_conf,
    std::shared_ptr<SubStreamHolder> holder, common::WallClock& wall_clock = common::SystemClock());

}  // namespace velm::protocols::hls
