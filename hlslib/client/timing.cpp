/*
 * Maps media timestamps to wall-clock time, converts codec records and paces delivery. Each
 * converter keeps one anchor, a wall-clock value paired with a timestamp, under a mutex; getNTP
 * waits for ChLeadingNTPReceived and then adds the distance from that anchor. setNTP stores the
 * anchor but does not raise the signal, so the caller sets it separately. handleData holds a unit
 * back until its DTS is due on the track's clock.
 */
#include "hlslib/client/timing.hpp"

#include <variant>

namespace sundrel {

namespace {

// The system clock's duration may be coarser than nanoseconds, which rules out an implicit
// conversion; the cast drops the remainder.
std::chrono::system_clock::duration Nanos(int64_t ns) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

void ClientTimeConvFMP4::setNTP(ClientTimePoint value, int64_t timestamp, int64_t clockRate) {
  std::lock_guard lock(mutex_);
  ntpAvailable_ = true;
  ntpValue_ = value;
  ntpTimestamp_ = timestamp;
  ntpClockRate_ = clockRate;
}

common::Task<std::optional<ClientTimePoint>> ClientTimeConvFMP4::getNTP(int64_t timestamp, int64_t clockRate) {
  // Waits before locking: setNTP takes the same mutex, so holding it across the wait would block
  // the writer of the anchor.
  co_await ChLeadingNTPReceived.Wait();
  std::lock_guard lock(mutex_);
  if (!ntpAvailable_) co_return std::nullopt;
  // Brings the anchor to the caller's clock rate first, since tracks may tick differently: an
  // anchor of 1500 at 1000 Hz is 135000 at 90 kHz, so timestamp 90000 gives -45000 ticks, half a
  // second before ntpValue_.
  const int64_t ticks = timestamp - MultiplyAndDivide(ntpTimestamp_, clockRate, ntpClockRate_);
  co_return ntpValue_ + Nanos(MultiplyAndDivide(ticks, 1'000'000'000, clockRate));
}

ClientTimeConvMPEGTS::ClientTimeConvMPEGTS(int64_t startDTS) { (void)td_.Decode(startDTS); }

int64_t ClientTimeConvMPEGTS::convert(int64_t raw) {
  std::lock_guard lock(mutex_);
  return td_.Decode(raw);
}

void ClientTimeConvMPEGTS::setNTP(ClientTimePoint value, int64_t timestamp) {
  std::lock_guard lock(mutex_);
  ntpAvailable_ = true;
  ntpValue_ = value;
  ntpTimestamp_ = timestamp;
}

common::Task<std::optional<ClientTimePoint>> ClientTimeConvMPEGTS::getNTP(int64_t timestamp) {
  co_await ChLeadingNTPReceived.Wait();
  std::lock_guard lock(mutex_);
  if (!ntpAvailable_) co_return std::nullopt;
  // Both timestamps count 90 kHz ticks from the same start, as convert returns them, so they
  // subtract without rescaling.
  co_return ntpValue_ + Nanos(MultiplyAndDivide(timestamp - ntpTimestamp_, 1'000'000'000, 90000));
}

std::optional<codecs::Codec> fromFMP4(const pelkora::mp4::codecs::Codec& c) {
  namespace in = pelkora::mp4::codecs;
  return std::visit(
      [](const auto& r) -> std::optional<codecs::Codec> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, in::AV1>) {
          return codecs::AV1{r.SequenceHeader};
        } else if constexpr (std::is_same_v<R, in::VP9>) {
          return codecs::VP9{r.Width, r.Height, r.Profile, r.BitDepth, r.ChromaSubsampling, r.ColorRange};
        } else if constexpr (std::is_same_v<R, in::H264>) {
          return codecs::H264{r.SPS, r.PPS};
        } else if constexpr (std::is_same_v<R, in::H265>) {
          return codecs::H265{r.VPS, r.SPS, r.PPS};
        } else if constexpr (std::is_same_v<R, in::Opus>) {
          return codecs::Opus{r.ChannelCount};
        } else if constexpr (std::is_same_v<R, in::MPEG4Audio>) {
          return codecs::MPEG4Audio{r.Config};
        } else if constexpr (std::is_same_v<R, in::FLAC>) {
          return codecs::FLAC{r.StreamInfo};
        } else {
          // A record type newly added to the variant also lands here: it compiles and yields none.
          return std::nullopt;
        }
      },
      c);
}

// ---- delivery

common::Task<common::Status> ClientTrack::handleData(int64_t pts, int64_t dts, std::optional<ClientTimePoint> ntp,
                                                     const Client::Units& data) {
  // Before the start of the timeline.
  if (pts < 0) co_return common::Ok();
  const auto unitTime = std::chrono::nanoseconds(MultiplyAndDivide(dts, 1'000'000'000, Track->ClockRate));
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock->Now() - StartSystem);
  // A unit that is due or late skips the wait and goes out at once.
  if (unitTime > elapsed) {
    const auto diff = unitTime - elapsed;
    if (diff > clientMaxDTSSystemDiff) co_return common::Fail("difference between DTS and system time is too big");
    co_await Clock->Sleep(diff);
  }
  // Set before the callback, so that OnData can already read the time of the unit it is given.
  LastAbsoluteTime = ntp;
  if (OnData) OnData(pts, dts, data);
  co_return common::Ok();
}

}  // namespace sundrel
