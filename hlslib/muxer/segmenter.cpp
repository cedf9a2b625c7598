// The segmenter: units in, and out the plan of each write: the fMP4 samples
// or MPEG-TS units, and where segments and parts end.
#include <algorithm>

#include "common/format.hpp"
#include "hlslib/muxer/internal.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "medialib/codecs/vp9/header.hpp"

namespace sundrel {
namespace {

using common::ByteView;

// Replaces a captured parameter when the unit carries a different one.
void Capture(common::Bytes& field, ByteView unit) {
  if (!std::equal(field.begin(), field.end(), unit.begin(), unit.end())) field.assign(unit.begin(), unit.end());
}

// The init file is built from the codec's parameters, so once it exists later ones are ignored and
// the codec keeps matching it. A track without a stream may always capture.
bool CaptureAllowed(const MuxerTrack& t) {
  // Until the stream's init file exists (always with MPEG-TS, which has none).
  return t.Stream == nullptr || !t.Stream->InitFilePresent;
}

constexpr Duration kPartStep = std::chrono::milliseconds(5);
constexpr Duration kPartLimit = std::chrono::seconds(5);

// Tells whether parts of duration c suit samples of duration s, both in nanoseconds: c must hold
// at least one sample and exceed 85% of the whole samples that reach it. With s = 40 ms, c = 65 ms
// fails, since two samples make 80 ms and 85% of that is 68 ms, while 70 ms passes.
bool PartDurationCompatible(int64_t c, int64_t s) {
  if (c < s) return false;
  const int64_t whole = (c + s - 1) / s;  // samples needed to reach c
  return c > whole * s * 85 / 100;
}

}  // namespace

// Returns the first candidate, in 5 ms steps from the minimum, that suits every duration in the
// set. With a minimum of 50 ms and only 40 ms samples that is 70 ms; an empty set accepts the
// minimum at once. If nothing suits, the result is the first value at or past the limit.
Duration FindCompatiblePartDuration(Duration min, const std::set<int64_t>& durations) {
  Duration c = min;
  for (; c < kPartLimit; c += kPartStep) {
    const bool ok = std::all_of(durations.begin(), durations.end(),
                                [&](int64_t s) { return PartDurationCompatible(c.count(), s); });
    if (ok) return c;
  }
  return c;
}

void MuxerSegmenter::FMP4AdjustPartDuration(Duration d) {
  // A zero duration must stay out of the set, because the compatibility test divides by it.
  if (Variant != MuxerVariant::LowLatency || fmp4_freeze_adjusted_part_duration_ || d.count() == 0) return;
  if (!fmp4_sample_durations_.insert(d.count()).second) return;
  fmp4_adjusted_part_duration_ = FindCompatiblePartDuration(PartMinDuration, fmp4_sample_durations_);
}

// Records the cut in the segmenter's state as well as returning it, so later decisions assume that
// the plan is carried out. A segment cut also restarts the part; a part cut leaves the segment's
// start alone.
MuxerCut MuxerSegmenter::Cut(MuxerCutKind kind, Duration dts, NTP ntp) {
  if (kind != MuxerCutKind::Parts) {
    started_ = true;
    segment_start_dts_ = dts;
  }
  part_start_dts_ = dts;
  return MuxerCut{kind, dts, ntp};
}

// Holds the new sample and plans the write of the one held before it. randomAccess describes the
// new sample, which is the one that would open the next segment.
common::Status MuxerSegmenter::FMP4WriteSample(MuxerPlan& plan, MuxerTrack& t, bool randomAccess,
                                               AugmentedSample sample) {
  const int rate = t.Track->ClockRate;
  // The shift leaves room for negative timestamps: with 10 s at 90 kHz, a DTS of -90000 becomes
  // 810000. A DTS that is still negative fails before the held sample is touched.
  sample.DTS += kFMP4StartDTSSeconds * rate;
  if (sample.DTS < 0) return common::Fail("sample timestamp is impossible to handle");

  // Every track is one sample behind: a sample's duration is known from the
  // next one's DTS.
  std::optional<AugmentedSample> prev = std::move(t.FMP4NextSample);
  t.FMP4NextSample = std::move(sample);
  if (!prev) return common::Ok();
  AugmentedSample& next = *t.FMP4NextSample;

  int64_t duration = next.DTS - prev->DTS;
  // A DTS that goes backwards is raised to the previous one: after 9000, a sample at 8000 is held
  // as 9000 and the earlier sample gets duration 0.
  if (duration < 0) {
    next.DTS = prev->DTS;
    duration = 0;
  }
  // A gap beyond what the 32-bit field holds (over 13 hours at 90 kHz) is
  // recorded as the longest duration it can carry; the next part's base
  // time still places the next sample right.
  prev->Sample.Duration = static_cast<uint32_t>(std::min<int64_t>(duration, UINT32_MAX));

  MuxerStep step;
  // The first segment starts at the held sample's DTS, because that sample is the first one
  // written into it. A follower loses only its held sample here; the new one stays held for the
  // next call.
  if (!started_) {
    if (!t.IsLeading) return common::Ok();  // dropped: the leader starts the segments
    step.Before = Cut(MuxerCutKind::FirstSegment, TimestampToDuration(prev->DTS, rate), prev->NTPTime);
  }

  if (t.IsLeading) FMP4AdjustPartDuration(TimestampToDuration(prev->Sample.Duration, rate));

  if (t.IsLeading) {
    // The new sample's DTS is the end of the one being written, so cuts decided here come after
    // the write. With a 1 s minimum and samples at 0, 500 and 1000 ms, the last a key frame, the
    // third call writes the 500 ms sample and then cuts.
    const Duration next_dts = TimestampToDuration(next.DTS, rate);
    if (randomAccess && next_dts - segment_start_dts_ >= SegmentMinDuration) {
      step.After = Cut(MuxerCutKind::Segments, next_dts, next.NTPTime);
      // From the first segment change on, the part duration stays fixed, even if new sample
      // durations appear.
      fmp4_freeze_adjusted_part_duration_ = true;
    } else if (Variant == MuxerVariant::LowLatency && next_dts - part_start_dts_ >= fmp4_adjusted_part_duration_) {
      step.After = Cut(MuxerCutKind::Parts, next_dts, next.NTPTime);
    }
  }
  step.Write = std::move(*prev);
  plan.Steps.push_back(std::move(step));
  return common::Ok();
}

namespace {

// A plan with the error that stopped it.
MuxerPlan Planned(common::Status st, MuxerPlan plan) {
  // Steps planned before the failure stay in the plan beside the error.
  plan.Status = std::move(st);
  return plan;
}

}  // namespace

MuxerPlan MuxerSegmenter::WriteAV1(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> tu) {
  bool random_access = false;
  for (const auto& obu : tu) {
    if (obu.empty()) continue;
    if (((obu[0] >> 3) & 15) == 1) {  // sequence header OBU
      random_access = true;
      if (CaptureAllowed(t)) Capture(std::get<codecs::AV1>(t.Track->Codec).SequenceHeader, obu);
    }
  }
  MuxerPlan plan;
  auto payload = pelkora::av1::Bitstream::MarshalOBUs(tu);
  if (!payload) return Planned(common::Fail(payload.error()), std::move(plan));
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(std::move(*payload));
  s.Sample.IsNonSyncSample = !random_access;
  s.DTS = pts;
  s.NTPTime = ntp;
  plan.Status = FMP4WriteSample(plan, t, random_access, std::move(s));
  return plan;
}

MuxerPlan MuxerSegmenter::WriteVP9(MuxerTrack& t, NTP ntp, int64_t pts, ByteView frame) {
  MuxerPlan plan;
  pelkora::vp9::Header h;
  if (auto ok = h.Unmarshal(frame); !ok) return Planned(std::move(ok), std::move(plan));
  // A header that only shows an already decoded frame has no frame type,
  // colour configuration or size: it counts as an inter frame.
  const bool random_access = !h.ShowExistingFrame && !h.NonKeyFrame;
  if (random_access && CaptureAllowed(t) && h.ColorConfig && h.FrameSize) {
    auto& c = std::get<codecs::VP9>(t.Track->Codec);
    c.Width = h.Width();
    c.Height = h.Height();
    c.Profile = h.Profile;
    c.BitDepth = h.ColorConfig->BitDepth;
    c.ChromaSubsampling = h.ChromaSubsampling();
    c.ColorRange = h.ColorConfig->ColorRange;
  }
  if (!t.FirstRandomAccessReceived) {
    if (!random_access) return plan;
    t.FirstRandomAccessReceived = true;
  }
  AugmentedSample s;
  // The sample stays held in the track after this call returns, so it gets its own copy of the
  // frame.
  s.Sample.Payload = common::SharedBytes::Copy(frame);
  s.Sample.IsNonSyncSample = !random_access;
  s.DTS = pts;
  s.NTPTime = ntp;
  plan.Status = FMP4WriteSample(plan, t, random_access, std::move(s));
  return plan;
}

MuxerPlan MuxerSegmenter::WriteH265(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                    std::span<const ByteView> au) {
  MuxerPlan plan;
  bool random_access = false;
  const bool capture = CaptureAllowed(t);
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    // The type is the six bits after the top one: 0x26 gives 19. Types 19 to 21 are IDR and CRA
    // pictures; 32, 33 and 34 are the VPS, SPS and PPS.
    const int type = (nalu[0] >> 1) & 63;
    if (type == 19 || type == 20 || type == 21) random_access = true;
    if (capture) {
      auto& c = std::get<codecs::H265>(t.Track->Codec);
      if (type == 32) Capture(c.VPS, nalu);
      if (type == 33) Capture(c.SPS, nalu);
      if (type == 34) Capture(c.PPS, nalu);
    }
  }
  // Parameter sets were captured above even if the unit is dropped here. The first unit written
  // needs both a random access picture and a DTS, later ones only the DTS.
  if (!t.FirstRandomAccessReceived) {
    if (!random_access || !dts) return plan;
    t.FirstRandomAccessReceived = true;
  }
  if (!dts) return plan;
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(pelkora::h264::AVCC::Marshal(au));
  s.Sample.PTSOffset = static_cast<int32_t>(pts - *dts);
  s.Sample.IsNonSyncSample = !random_access;
  s.DTS = *dts;
  s.NTPTime = ntp;
  plan.Status = FMP4WriteSample(plan, t, random_access, std::move(s));
  return plan;
}

MuxerPlan MuxerSegmenter::WriteH264(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                    std::span<const ByteView> au) {
  MuxerPlan plan;
  bool idr = false;
  bool non_idr = false;
  const bool capture = CaptureAllowed(t);
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const int type = nalu[0] & 31;
    if (type == 5) idr = true;
    if (type == 1) non_idr = true;
    if (capture) {
      auto& c = std::get<codecs::H264>(t.Track->Codec);
      if (type == 7) Capture(c.SPS, nalu);
      if (type == 8) Capture(c.PPS, nalu);
    }
  }
  if (!idr && !non_idr) return plan;  // parameters only: captured, not written
  if (!t.FirstRandomAccessReceived) {
    if (!idr || !dts) return plan;
    t.FirstRandomAccessReceived = true;
  }
  if (!dts) return plan;

  // MPEG-TS needs no sample duration, so the unit is written at once and a cut comes before it.
  // With a 1 s minimum and a segment begun at 0, a key frame at 800 ms stays in it and one at 1600
  // ms starts the next.
  if (Variant == MuxerVariant::MPEGTS) {
    const Duration dts_duration = TimestampToDuration(*dts, t.Track->ClockRate);
    MuxerStep step;
    if (!started_) {
      step.Before = Cut(MuxerCutKind::FirstSegment, dts_duration, ntp);
    } else if (idr && dts_duration - segment_start_dts_ >= SegmentMinDuration) {
      step.Before = Cut(MuxerCutKind::Segments, dts_duration, ntp);
    }
    step.Write = MuxerTSUnit{MuxerTSUnitKind::H264, pts, *dts, au, {}};
    plan.Steps.push_back(std::move(step));
    return plan;
  }

  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(pelkora::h264::AVCC::Marshal(au));
  s.Sample.PTSOffset = static_cast<int32_t>(pts - *dts);
  s.Sample.IsNonSyncSample = !idr;
  s.DTS = *dts;
  s.NTPTime = ntp;
  plan.Status = FMP4WriteSample(plan, t, idr, std::move(s));
  return plan;
}

MuxerPlan MuxerSegmenter::WriteOpus(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> packets) {
  MuxerPlan plan;
  for (const auto& packet : packets) {
    AugmentedSample s;
    s.Sample.Payload = common::SharedBytes::Copy(packet);
    s.DTS = pts;
    s.NTPTime = ntp;
    if (auto ok = FMP4WriteSample(plan, t, true, std::move(s)); !ok) return Planned(std::move(ok), std::move(plan));
    // The duration counts 48 kHz ticks: 960 moves the NTP time by 20 ms. The PTS advances by the
    // same count, so the track's clock must run at 48 kHz.
    const int64_t d = pelkora::opus::PacketDuration2(packet);
    pts += d;
    ntp += std::chrono::duration_cast<NTP::duration>(Duration(MultiplyAndDivide(d, 1000000000, 48000)));
  }
  return plan;
}

MuxerPlan MuxerSegmenter::WriteMPEG4Audio(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> aus) {
  MuxerPlan plan;
  const int rate = t.Track->ClockRate;
  if (Variant == MuxerVariant::MPEGTS) {
    const Duration pts_duration = TimestampToDuration(pts, rate);
    MuxerStep step;
    // Leading audio is cut on duration alone, as it has no key frames to wait for.
    if (t.IsLeading) {
      if (!started_) {
        step.Before = Cut(MuxerCutKind::FirstSegment, pts_duration, ntp);
      } else if (pts_duration - segment_start_dts_ >= SegmentMinDuration) {
        step.Before = Cut(MuxerCutKind::Segments, pts_duration, ntp);
      }
    } else if (!started_) {
      return plan;  // before the video's first segment
    }
    step.Write = MuxerTSUnit{MuxerTSUnitKind::MPEG4Audio, pts, 0, aus, {}};
    plan.Steps.push_back(std::move(step));
    return plan;
  }
  for (size_t i = 0; i < aus.size(); ++i) {
    // Each unit is taken as 1024 ticks of the track's clock: at 48 kHz the third unit (i = 2) lies
    // 2048 ticks, about 42.7 ms, after the first.
    const int64_t offset = 1024 * static_cast<int64_t>(i);
    AugmentedSample s;
    s.Sample.Payload = common::SharedBytes::Copy(aus[i]);
    s.DTS = pts + offset;
    s.NTPTime = ntp + std::chrono::duration_cast<NTP::duration>(TimestampToDuration(offset, rate));
    if (auto ok = FMP4WriteSample(plan, t, true, std::move(s)); !ok) return Planned(std::move(ok), std::move(plan));
  }
  return plan;
}

MuxerPlan MuxerSegmenter::WriteFLAC(MuxerTrack& t, NTP ntp, int64_t pts, ByteView frame) {
  MuxerPlan plan;
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes::Copy(frame);
  s.DTS = pts;
  s.NTPTime = ntp;
  plan.Status = FMP4WriteSample(plan, t, true, std::move(s));
  return plan;
}

MuxerPlan MuxerSegmenter::WriteKLV(MuxerTrack&, NTP, int64_t pts, ByteView data) {
  MuxerPlan plan;
  // KLV data does not start or cut segments; what arrives before the first segment is dropped.
  if (!started_) return plan;
  MuxerStep step;
  step.Write = MuxerTSUnit{MuxerTSUnitKind::KLV, pts, 0, {}, data};
  plan.Steps.push_back(std::move(step));
  return plan;
}

}  // namespace sundrel
