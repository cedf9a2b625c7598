/*
 * Builds MP4 output from samples handed over one at a time, timed relative to the start of the
 * range. writeInit sets up the tracks, setTrack picks the one that the following calls act on, and
 * samples with no matching track are dropped. A sample's duration is known only when the next one
 * arrives, so both muxers patch the last stored sample afterwards. The fragmented muxer writes
 * while samples come in; the progressive one writes at flush.
 */
#include "internal/playback/muxer.hpp"

#include <algorithm>
#include <limits>

#include "internal/playback/segment_fmp4.hpp"
#include "internal/recordstore/segment.hpp"
#include "medialib/formats/fmp4/part.hpp"

namespace velm::playback {

namespace {

// A decode time that steps backwards gives 0, and a gap too wide for 32 bits gives the largest
// value instead of wrapping.
uint32_t durationBetween(int64_t from, int64_t to) {
  const int64_t d = std::max<int64_t>(0, detail::satSub(to, from));
  return static_cast<uint32_t>(std::min<int64_t>(d, std::numeric_limits<uint32_t>::max()));
}

// Positive v ticks in nanoseconds, rounded up, so that converting back
// gives v again.
int64_t ticksToNsUp(int64_t v, int64_t ts) {
  const int64_t ns = detail::ticksToNs(v, ts);
  // At timescale 90000, 1 tick truncates to 11111 ns, which converts back to 0 ticks; 11112 ns
  // gives 1 again.
  return detail::nsToTicks(ns, ts) < v ? detail::satAdd(ns, 1) : ns;
}

int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- fragmented MP4

void MuxerFMP4::writeInit(const pelkora::fmp4::Init& init) {
  init_ = init;
  tracks_.clear();
  curTrack_ = nullptr;
  shiftNs_.reset();
  for (const auto& t : init.Tracks) {
    Track tr;
    tr.id = t.ID;
    tr.timeScale = t.TimeScale;
    tracks_.push_back(std::move(tr));
  }
}

void MuxerFMP4::setTrack(int id) {
  curTrack_ = nullptr;
  for (auto& t : tracks_) {
    if (t.id == id) curTrack_ = &t;
  }
}

common::Status MuxerFMP4::writeSample(int64_t dts, int32_t ptsOffset, bool isNonSyncSample, uint32_t payloadSize,
                                      const PayloadReader& getPayload) {
  (void)payloadSize;
  // Read ahead of the track check, so a read error is reported even when the sample itself would
  // be dropped.
  auto payload = getPayload();
  if (!payload) return common::Fail(payload.error());
  if (curTrack_ == nullptr) return common::Ok();
  Track& t = *curTrack_;

  pelkora::fmp4::Sample s;
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = isNonSyncSample;
  s.Payload = std::move(*payload);

  // Before the start only the samples since the last key frame are kept;
  // when the first sample at or after the start is a key frame they go too.
  const bool first = dts >= 0 && t.firstDTS < 0;
  if (first) t.firstDTS = dts;
  // With samples at -6000 (key), -3000 and 0, a key frame at 0 drops the two before it; a non-key
  // frame at 0 keeps them, as it may need them for decoding. The clear comes first because the
  // next two lines depend on whether samples is empty.
  if (!isNonSyncSample && (dts < 0 || first)) t.samples.clear();
  if (!t.samples.empty()) t.samples.back().Duration = durationBetween(t.lastDTS, dts);
  if (t.samples.empty()) t.startDTS = dts;
  t.samples.push_back(std::move(s));
  t.lastDTS = dts;

  // Counted from firstDTS, so pre-roll does not bring the flush forward: at timescale 90000 with
  // firstDTS 0, the sample at 90000 triggers it.
  if (t.firstDTS >= 0 && detail::satSub(dts, t.firstDTS) >= static_cast<int64_t>(t.timeScale)) {
    return flushFragment(false);
  }
  return common::Ok();
}

void MuxerFMP4::writeFinalDTS(int64_t dts) {
  if (curTrack_ == nullptr) return;
  Track& t = *curTrack_;
  // Provisional: when another sample is appended behind this one, writeSample replaces the
  // duration with the real distance, gap included.
  if (!t.samples.empty() && t.firstDTS >= 0) t.samples.back().Duration = durationBetween(t.lastDTS, dts);
}

common::Status MuxerFMP4::flushFragment(bool final) {
  // A flush that is not final needs two samples, since the newest stays behind until its duration
  // is known. Tracks holding nothing but pre-roll are left out.
  const auto taken = [final](const Track& t) { return t.firstDTS >= 0 && t.samples.size() >= (final ? 1u : 2u); };
  if (!shiftNs_) {
    // The output's times start at its earliest sample: the pre-roll of the
    // first fragment, if any, moves every track by its length.
    int64_t shift = 0;
    bool any = false;
    for (const auto& t : tracks_) {
      if (!taken(t)) continue;
      any = true;
      // A track starting at -4500 with timescale 90000 asks for 50 ms, which lifts its base time
      // to 0.
      if (t.startDTS < 0) shift = std::max(shift, ticksToNsUp(detail::satSub(0, t.startDTS), t.timeScale));
    }
    if (any) shiftNs_ = shift;
  }

  pelkora::fmp4::Part part;
  for (auto& t : tracks_) {
    if (!taken(t)) continue;
    pelkora::fmp4::PartTrack pt;
    pt.ID = t.id;
    // shiftNs_ has a value here, because a taken track made the block above set it. The clamp
    // keeps a negative time from turning into a huge unsigned one.
    pt.BaseTime = static_cast<uint64_t>(std::max<int64_t>(0, detail::satAdd(t.startDTS, detail::nsToTicks(*shiftNs_, t.timeScale))));
    if (final) {
      pt.Samples = std::move(t.samples);
      t.samples.clear();
    } else {
      pelkora::fmp4::Sample last = std::move(t.samples.back());
      t.samples.pop_back();
      pt.Samples = std::move(t.samples);
      t.samples.clear();
      t.samples.push_back(std::move(last));
      t.firstDTS = t.lastDTS;
      t.startDTS = t.lastDTS;
    }
    part.Tracks.push_back(std::move(pt));
  }

  if (part.Tracks.empty()) {
    if (!initWritten_) return common::Fail(recordstore::ErrNoSegmentsFound);
    return common::Ok();
  }

  part.SequenceNumber = nextSequenceNumber_++;
  // Held back until there is a fragment to follow it, so a range without samples fails before
  // anything reaches the writer.
  if (!initWritten_) {
    outBuf_.Reset();
    COMMON_RETURN_IF_ERROR(init_->Marshal(outBuf_));
    COMMON_RETURN_IF_ERROR(w_->Write(outBuf_.Bytes()));
    initWritten_ = true;
    init_.reset();
  }
  outBuf_.Reset();
  COMMON_RETURN_IF_ERROR(part.Marshal(outBuf_));
  return w_->Write(outBuf_.Bytes());
}

// ---- progressive MP4

void MuxerMP4::writeInit(const pelkora::fmp4::Init& init) {
  tracks_.clear();
  curTrack_ = nullptr;
  for (const auto& t : init.Tracks) {
    Track tr;
    tr.track.ID = t.ID;
    tr.track.TimeScale = t.TimeScale;
    tr.track.Codec = t.Codec;
    tracks_.push_back(std::move(tr));
  }
}

void MuxerMP4::setTrack(int id) {
  curTrack_ = nullptr;
  for (auto& t : tracks_) {
    if (t.track.ID == id) curTrack_ = &t;
  }
}

common::Status MuxerMP4::writeSample(int64_t dts, int32_t ptsOffset, bool isNonSyncSample, uint32_t payloadSize,
                                     const PayloadReader& getPayload) {
  if (curTrack_ == nullptr) return common::Ok();
  Track& t = *curTrack_;
  auto& samples = t.track.Samples;
  // A negative lastDTS means the stored samples are pre-roll, which a key frame makes unnecessary.
  if (!isNonSyncSample && (dts < 0 || t.lastDTS < 0)) samples.clear();
  if (!samples.empty()) {
    samples.back().Duration = durationBetween(t.lastDTS, dts);
  } else {
    t.track.TimeOffset = clampToInt32(dts);
  }
  pelkora::pmp4::Sample s;
  // The sample keeps its own composition offset: a key frame of video with
  // B-frames is presented after its decode time like any other frame.
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = isNonSyncSample;
  s.PayloadSize = payloadSize;
  // Only the reader is stored; the payload is not loaded here.
  s.GetPayload = getPayload;
  samples.push_back(std::move(s));
  t.lastDTS = dts;
  return common::Ok();
}

void MuxerMP4::writeFinalDTS(int64_t dts) {
  if (curTrack_ == nullptr || curTrack_->track.Samples.empty()) return;
  curTrack_->track.Samples.back().Duration = durationBetween(curTrack_->lastDTS, dts);
}

common::Status MuxerMP4::flush() {
  if (curTrack_ == nullptr || curTrack_->track.Samples.empty() || curTrack_->lastDTS < 0) {
    return common::Fail(recordstore::ErrNoSegmentsFound);
  }
  pelkora::pmp4::Presentation p;
  for (auto& t : tracks_) {
    if (!t.track.Samples.empty()) p.Tracks.push_back(std::move(t.track));
  }
  // The sample lists have been moved out, so writeInit must run again before this muxer can take
  // more samples.
  tracks_.clear();
  curTrack_ = nullptr;
  return p.Marshal(*w_);
}

}  // namespace velm::playback
