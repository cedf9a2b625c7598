// The segmenter: units in, fMP4 samples or MPEG-TS writes out, and the
// decisions where segments and parts end.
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

bool CaptureAllowed(const MuxerTrack& t) {
  // Until the stream's init file exists (always with MPEG-TS, which has none).
  return t.stream == nullptr || !t.stream->initFilePresent;
}

constexpr Duration kPartStep = std::chrono::milliseconds(5);
constexpr Duration kPartLimit = std::chrono::seconds(5);

bool PartDurationCompatible(int64_t c, int64_t s) {
  if (c < s) return false;
  const int64_t whole = (c + s - 1) / s;  // samples needed to reach c
  return c > whole * s * 85 / 100;
}

}  // namespace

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
  if (variant != MuxerVariant::LowLatency || fmp4FreezeAdjustedPartDuration || d.count() == 0) return;
  if (!fmp4SampleDurations.insert(d.count()).second) return;
  fmp4AdjustedPartDuration = FindCompatiblePartDuration(partMinDuration, fmp4SampleDurations);
}

common::Status MuxerSegmenter::FMP4WriteSample(MuxerTrack& t, bool randomAccess, AugmentedSample sample) {
  const int rate = t.track->ClockRate;
  sample.dts += kFMP4StartDTSSeconds * rate;
  if (sample.dts < 0) return common::Fail("sample timestamp is impossible to handle");

  // Every track is one sample behind: a sample's duration is known from the
  // next one's DTS.
  std::optional<AugmentedSample> prev = std::move(t.fmp4NextSample);
  t.fmp4NextSample = std::move(sample);
  if (!prev) return common::Ok();
  AugmentedSample& next = *t.fmp4NextSample;

  int64_t duration = next.dts - prev->dts;
  if (duration < 0) {
    next.dts = prev->dts;
    duration = 0;
  }
  // A gap beyond what the 32-bit field holds (over 13 hours at 90 kHz) is
  // recorded as the longest duration it can carry; the next part's base
  // time still places the next sample right.
  prev->Sample.Duration = static_cast<uint32_t>(std::min<int64_t>(duration, UINT32_MAX));

  MuxerStream& stream = *t.stream;
  if (!stream.nextSegment) {
    if (!t.isLeading) return common::Ok();  // dropped: the leader starts the segments
    if (auto ok = parent->CreateFirstSegment(TimestampToDuration(prev->dts, rate), prev->ntp); !ok) return ok;
  }

  if (t.isLeading) FMP4AdjustPartDuration(TimestampToDuration(prev->Sample.Duration, rate));

  if (auto ok = stream.nextPart->WriteSample(t, *prev); !ok) return ok;

  if (t.isLeading) {
    const Duration next_dts = TimestampToDuration(next.dts, rate);
    if (randomAccess && next_dts - stream.nextSegment->GetStartDTS() >= segmentMinDuration) {
      if (auto ok = parent->RotateSegments(next_dts, next.ntp); !ok) return ok;
      fmp4FreezeAdjustedPartDuration = true;
      return common::Ok();
    }
    if (variant == MuxerVariant::LowLatency && next_dts - stream.nextPart->startDTS >= fmp4AdjustedPartDuration) {
      return parent->RotateParts(next_dts);
    }
  }
  return common::Ok();
}

common::Status MuxerSegmenter::WriteAV1(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> tu) {
  bool random_access = false;
  for (const auto& obu : tu) {
    if (obu.empty()) continue;
    if (((obu[0] >> 3) & 15) == 1) {  // sequence header OBU
      random_access = true;
      if (CaptureAllowed(t)) Capture(std::get<codecs::AV1>(t.track->Codec).SequenceHeader, obu);
    }
  }
  auto payload = pelkora::av1::Bitstream::MarshalOBUs(tu);
  if (!payload) return common::Fail(payload.error());
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(std::move(*payload));
  s.Sample.IsNonSyncSample = !random_access;
  s.dts = pts;
  s.ntp = ntp;
  return FMP4WriteSample(t, random_access, std::move(s));
}

common::Status MuxerSegmenter::WriteVP9(MuxerTrack& t, NTP ntp, int64_t pts, ByteView frame) {
  pelkora::vp9::Header h;
  if (auto ok = h.Unmarshal(frame); !ok) return ok;
  // A header that only shows an already decoded frame has no frame type,
  // colour configuration or size: it counts as an inter frame.
  const bool random_access = !h.ShowExistingFrame && !h.NonKeyFrame;
  if (random_access && CaptureAllowed(t) && h.ColorConfig && h.FrameSize) {
    auto& c = std::get<codecs::VP9>(t.track->Codec);
    c.Width = h.Width();
    c.Height = h.Height();
    c.Profile = h.Profile;
    c.BitDepth = h.ColorConfig->BitDepth;
    c.ChromaSubsampling = h.ChromaSubsampling();
    c.ColorRange = h.ColorConfig->ColorRange;
  }
  if (!t.firstRandomAccessReceived) {
    if (!random_access) return common::Ok();
    t.firstRandomAccessReceived = true;
  }
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes::Copy(frame);
  s.Sample.IsNonSyncSample = !random_access;
  s.dts = pts;
  s.ntp = ntp;
  return FMP4WriteSample(t, random_access, std::move(s));
}

common::Status MuxerSegmenter::WriteH265(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                         std::span<const ByteView> au) {
  bool random_access = false;
  const bool capture = CaptureAllowed(t);
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const int type = (nalu[0] >> 1) & 63;
    if (type == 19 || type == 20 || type == 21) random_access = true;
    if (capture) {
      auto& c = std::get<codecs::H265>(t.track->Codec);
      if (type == 32) Capture(c.VPS, nalu);
      if (type == 33) Capture(c.SPS, nalu);
      if (type == 34) Capture(c.PPS, nalu);
    }
  }
  if (!t.firstRandomAccessReceived) {
    if (!random_access || !dts) return common::Ok();
    t.firstRandomAccessReceived = true;
  }
  if (!dts) return common::Ok();
  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(pelkora::h264::AVCC::Marshal(au));
  s.Sample.PTSOffset = static_cast<int32_t>(pts - *dts);
  s.Sample.IsNonSyncSample = !random_access;
  s.dts = *dts;
  s.ntp = ntp;
  return FMP4WriteSample(t, random_access, std::move(s));
}

common::Status MuxerSegmenter::WriteH264(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                         std::span<const ByteView> au) {
  bool idr = false;
  bool non_idr = false;
  const bool capture = CaptureAllowed(t);
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    const int type = nalu[0] & 31;
    if (type == 5) idr = true;
    if (type == 1) non_idr = true;
    if (capture) {
      auto& c = std::get<codecs::H264>(t.track->Codec);
      if (type == 7) Capture(c.SPS, nalu);
      if (type == 8) Capture(c.PPS, nalu);
    }
  }
  if (!idr && !non_idr) return common::Ok();  // parameters only: captured, not written
  if (!t.firstRandomAccessReceived) {
    if (!idr || !dts) return common::Ok();
    t.firstRandomAccessReceived = true;
  }
  if (!dts) return common::Ok();

  if (variant == MuxerVariant::MPEGTS) {
    MuxerStream& stream = *t.stream;
    const Duration dts_duration = TimestampToDuration(*dts, t.track->ClockRate);
    if (!stream.nextSegment) {
      if (auto ok = parent->CreateFirstSegment(dts_duration, ntp); !ok) return ok;
    } else if (idr && dts_duration - stream.nextSegment->GetStartDTS() >= segmentMinDuration) {
      if (auto ok = parent->RotateSegments(dts_duration, ntp); !ok) return ok;
    }
    return stream.SegmentMPEGTS()->WriteH264(t, pts, *dts, au);
  }

  AugmentedSample s;
  s.Sample.Payload = common::SharedBytes(pelkora::h264::AVCC::Marshal(au));
  s.Sample.PTSOffset = static_cast<int32_t>(pts - *dts);
  s.Sample.IsNonSyncSample = !idr;
  s.dts = *dts;
  s.ntp = ntp;
  return FMP4WriteSample(t, idr, std::move(s));
}

common::Status MuxerSegmenter::WriteOpus(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> packets) {
  for (const auto& packet : packets) {
    AugmentedSample s;
    s.Sample.Payload = common::SharedBytes::Copy(packet);
    s.dts = pts;
    s.ntp = ntp;
    if (auto ok = FMP4WriteSample(t, true, std::move(s)); !ok) return ok;
    const int64_t d = pelkora::opus::PacketDuration2(packet);
    pts += d;
    ntp += std::chrono::duration_cast<NTP::duration>(Duration(MultiplyAndDivide(d, 1000000000, 48000)));
  }
  return common::Ok();
}

common::Status MuxerSegmenter::WriteMPEG4Audio(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const ByteView> aus) {
  const int rate = t.track->ClockRate;
  if (variant == MuxerVariant::MPEGTS) {
    MuxerStream& stream = *t.stream;
    const Duration pts_duration = TimestampToDuration(pts, rate);
    if (t.isLeading) {
      if (!stream.nextSegment) {
        if (auto ok = parent->CreateFirstSegment(pts_duration, ntp); !ok) return ok;
      } else if (pts_duration - stream.nextSegment->GetStartDTS() >= segmentMinDuration) {
        if (auto ok = parent->RotateSegments(pts_duration, ntp); !ok) return ok;
      }
    } else if (!stream.nextSegment) {
      return common::Ok();  // before the video's first segment
    }
    return stream.SegmentMPEGTS()->WriteMPEG4Audio(t, pts, aus);
  }
  for (size_t i = 0; i < aus.size(); ++i) {
    const int64_t offset = 1024 * static_cast<int64_t>(i);
    AugmentedSample s;
    s.Sample.Payload = common::SharedBytes::Copy(aus[i]);
    s.dts = pts + offset;
    s.ntp = ntp + std::chrono::duration_cast<NTP::duration>(TimestampToDuration(offset, rate));
    if (auto ok = FMP4WriteSample(t, true, std::move(s)); !ok) return ok;
  }
  return common::Ok();
}

common::Status MuxerSegmenter::WriteKLV(MuxerTrack& t, NTP, int64_t pts, ByteView data) {
  MuxerStream& stream = *t.stream;
  if (!stream.nextSegment) return common::Ok();
  return stream.SegmentMPEGTS()->WriteKLV(t, pts, data);
}

}  // namespace sundrel
