/*
 * Turns the supported tracks of an HLS client into medias with one format each, and installs the
 * callbacks that carry their units to the path. ToStream fills a Target per track and the callback
 * keeps a copy of it; the holder and the NTP state behind it are common to all tracks, the
 * estimator belongs to one. On data, the callback wraps the payload and calls Write, which dates
 * the unit, rescales its PTS and hands it to the sub-stream in the holder. Client and tracks must
 * outlive the callbacks, which keep plain pointers to them.
 */
#include "internal/protocols/hls/to_stream.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/encoding.hpp"
#include "common/timescale.hpp"
#include "internal/ntpestimator/ntpestimator.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::hls {

namespace {

namespace fmt = rivelka::format;
namespace desc = rivelka::description;
namespace codecs = sundrel::codecs;
using common::SharedBytes;
using Time = std::chrono::system_clock::time_point;
using Units = sundrel::Client::Units;

using common::MultiplyAndDivide;

// Where the units' absolute times come from, one state for all tracks.
enum class NTPState {
  Initial,      // nothing delivered yet
  Unavailable,  // the first unit had no absolute time: estimates
  Available,    // the first unit had one: the client's times
  Replace,      // estimates for good
};

// The mutex guards `state` because each track's callback reads it and may change it. The default,
// Replace, ignores the client's times; ToStream overwrites it when the path asks for absolute
// ones.
struct SharedState {
  std::mutex mutex;
  NTPState state = NTPState::Replace;
};

// One track: its media, its format and what its callback needs.
struct Target {
  sundrel::Client* client = nullptr;  // owns the callback
  const sundrel::Track* track = nullptr;
  std::shared_ptr<desc::Media> media;
  std::shared_ptr<fmt::Format> format;
  std::shared_ptr<SubStreamHolder> holder;
  std::shared_ptr<SharedState> shared;
  // Used by the track's own callback only.
  std::shared_ptr<ntpestimator::Estimator> estimator;

  // The first unit of any track settles the source for all. If it is dated, the state becomes
  // Available and stays there. If not, it becomes Unavailable, and a later date only moves it to
  // Replace: that unit and those after it still get estimates, so a stream that began with
  // estimates never jumps to the client's dates midway.
  Time AbsoluteTime(int64_t pts) const {
    // Asked before the lock is taken, so the call into the client does not run under the mutex.
    const std::optional<Time> abs = client->AbsoluteTime(track);
    // Makes reading and changing the state one step: when two tracks deliver their first units
    // together, one sees Initial and the other sees what the first decided.
    std::lock_guard lock(shared->mutex);
    switch (shared->state) {
      case NTPState::Initial:
        if (abs) {
          shared->state = NTPState::Available;
          return *abs;
        }
        shared->state = NTPState::Unavailable;
        return estimator->Estimate(pts);
      case NTPState::Unavailable:
        if (abs) shared->state = NTPState::Replace;
        return estimator->Estimate(pts);
      case NTPState::Available:
        // Every track of a stream that began dated keeps its dates; a unit
        // without one (it cannot happen with one timeline) is estimated.
        return abs ? *abs : estimator->Estimate(pts);
      case NTPState::Replace:
        break;
    }
    return estimator->Estimate(pts);
  }

  void Write(int64_t pts, unit::Payload payload) const {
    unit::Unit u;
    // Takes the timestamp before conversion, because the estimator was given the track's clock
    // rate and not the format's.
    u.NTP = AbsoluteTime(pts);
    // With a track rate of 12800 and a format rate of 90000, a `pts` of 25600 becomes 25600 *
    // 90000 / 12800 = 180000, which is 2 s in both.
    u.PTS = MultiplyAndDivide(pts, format->ClockRate(), track->ClockRate);
    u.Payload = std::move(payload);
    // Looked up for each unit, as the holder is still empty when the callback is installed. The
    // time was taken above, so even a unit dropped here can settle the shared NTP state.
    stream::SubStream* sub = holder->Get();
    if (sub == nullptr) return;
    sub->WriteUnit(*media, *format, std::move(u));
  }
};

// Maps an empty parameter set to "not set", so that the format does not take zero bytes for a real
// one. Otherwise the bytes are copied and no longer depend on the track.
fmt::H264::ParamSet ParamSet(const common::Bytes& b) {
  if (b.empty()) return std::nullopt;
  return SharedBytes(common::Bytes(b));
}

}  // namespace

common::Result<std::vector<std::shared_ptr<desc::Media>>> ToStream(sundrel::Client& client,
                                                                   const std::vector<const sundrel::Track*>& tracks,
                                                                   const conf::Path& path_conf,
                                                                   std::shared_ptr<SubStreamHolder> holder,
                                                                   common::WallClock& wall_clock) {
  auto shared = std::make_shared<SharedState>();
  // With the setting off the state starts at its final value, so the client's dates are never
  // used.
  shared->state = path_conf.UseAbsoluteTimestamp ? NTPState::Initial : NTPState::Replace;

  std::vector<std::shared_ptr<desc::Media>> medias;
  for (const sundrel::Track* track : tracks) {
    Target t;
    t.client = &client;
    t.track = track;
    t.holder = holder;
    t.shared = shared;
    // One per track, since each track counts time at its own clock rate.
    t.estimator = std::make_shared<ntpestimator::Estimator>();
    t.estimator->ClockRate = track->ClockRate;
    t.estimator->WallClock = &wall_clock;
    t.media = std::make_shared<desc::Media>();

    const codecs::Codec& c = track->Codec;
    if (std::holds_alternative<codecs::AV1>(c)) {
      auto f = std::make_shared<fmt::AV1>();
      // The same number can serve every track because each format is alone in its media.
      f->PayloadTyp = 96;
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeVideo);
      // The lambda copies `t` here, so `format` and `media` must be set before this point, in this
      // branch and the others. A pointer assigned later would stay null in the callback.
      client.OnDataAV1(track, [t](int64_t pts, const Units& tu) { t.Write(pts, unit::PayloadAV1(tu)); });
    } else if (std::holds_alternative<codecs::VP9>(c)) {
      auto f = std::make_shared<fmt::VP9>();
      f->PayloadTyp = 96;
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeVideo);
      client.OnDataVP9(track, [t](int64_t pts, const SharedBytes& frame) { t.Write(pts, unit::PayloadVP9(frame)); });
    } else if (const auto* h264 = std::get_if<codecs::H264>(&c)) {
      auto f = std::make_shared<fmt::H264>();
      f->PayloadTyp = 96;
      f->PacketizationMode = 1;
      // An MPEG-TS stream has none: the stream finds them in the units.
      f->SafeSetParams(ParamSet(h264->SPS), ParamSet(h264->PPS));
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeVideo);
      client.OnDataH26x(track, [t](int64_t pts, int64_t, const Units& au) { t.Write(pts, unit::PayloadH264(au)); });
    } else if (const auto* h265 = std::get_if<codecs::H265>(&c)) {
      auto f = std::make_shared<fmt::H265>();
      f->PayloadTyp = 96;
      f->SafeSetParams(ParamSet(h265->VPS), ParamSet(h265->SPS), ParamSet(h265->PPS));
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeVideo);
      client.OnDataH26x(track, [t](int64_t pts, int64_t, const Units& au) { t.Write(pts, unit::PayloadH265(au)); });
    } else if (const auto* opus = std::get_if<codecs::Opus>(&c)) {
      auto f = std::make_shared<fmt::Opus>();
      f->PayloadTyp = 96;
      f->ChannelCount = opus->ChannelCount;
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeAudio);
      client.OnDataOpus(track, [t](int64_t pts, const Units& packets) { t.Write(pts, unit::PayloadOpus(packets)); });
    } else if (const auto* aac = std::get_if<codecs::MPEG4Audio>(&c)) {
      auto f = std::make_shared<fmt::MPEG4Audio>();
      f->PayloadTyp = 96;
      f->SizeLength = 13;
      f->IndexLength = 3;
      f->IndexDeltaLength = 3;
      f->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(aac->Config);
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeAudio);
      client.OnDataMPEG4Audio(track,
                              [t](int64_t pts, const Units& aus) { t.Write(pts, unit::PayloadMPEG4Audio(aus)); });
    } else if (const auto* flac = std::get_if<codecs::FLAC>(&c)) {
      auto info = flac->StreamInfo.Marshal();
      // A block that cannot be encoded fails the whole call; the track is not just left out.
      if (!info) return common::Fail(std::move(info.error()));
      auto f = std::make_shared<fmt::Generic>();
      f->PayloadTyp = 96;
      f->RTPMa = "flac/" + std::to_string(flac->StreamInfo.SampleRate);
      // Set by hand beside the rtpmap, as Init() is not called here. Both must give the same rate,
      // for Write converts the PTS with the format's clock rate.
      f->ClockRat = static_cast<int>(flac->StreamInfo.SampleRate);
      f->FMT = {{"streaminfo", common::HexEncode(*info)}};
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeApplication);
      client.OnDataFLAC(track, [t](int64_t pts, const SharedBytes& frame) { t.Write(pts, unit::PayloadFLAC(frame)); });
    } else if (std::holds_alternative<codecs::KLV>(c)) {
      auto f = std::make_shared<fmt::KLV>();
      f->PayloadTyp = 96;
      t.format = f;
      t.media->Type = std::string(desc::MediaTypeApplication);
      client.OnDataKLV(track, [t](int64_t pts, const SharedBytes& u) { t.Write(pts, unit::PayloadKLV(u)); });
    } else {
      // Leaves the media out of the result, so later indexes shift: of three tracks with the
      // second passed over, the third becomes media 1.
      continue;
    }
    // Reaches the callback too, although it was installed earlier: its copy of `t` points to this
    // same media.
    t.media->Formats.push_back(t.format);
    medias.push_back(t.media);
  }

  // Covers an empty `tracks` as well as one where every track was passed over.
  if (medias.empty()) return common::Fail(ErrNoSupportedCodecs);
  return medias;
}

}  // namespace velm::protocols::hls
