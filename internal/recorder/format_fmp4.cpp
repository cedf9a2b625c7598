/*
 * Records a stream's samples as fragmented MP4 segment files. Each track holds back its newest
 * sample, since a duration is known only once the next decode time is; the released sample goes to
 * the current segment, which collects parts and writes each to the file when it is full. The
 * tracks share the current segment through `f`, so a cut made by one track applies to all.
 * Initialize registers the tracks before samples flow, and Close finishes the open segment.
 */
#include "internal/recorder/format_fmp4.hpp"

#include <array>
#include <cstring>

#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

namespace velm::recorder {

namespace fmp4 = pelkora::fmp4;
namespace mp4codecs = pelkora::mp4::codecs;
using std::chrono::nanoseconds;

common::Status FormatFMP4Track::Write(FormatFMP4Sample s) {
  // Set by the first video sample, not by the track's existence: until video really arrives, audio
  // may cut segments.
  if (mp4codecs::IsVideo(codec)) f.hasVideo = true;

  std::optional<FormatFMP4Sample> p = std::move(nextSample);
  nextSample = std::move(s);
  if (!p) return common::Ok();

  int64_t duration = nextSample->dts - p->dts;
  // Decode times must not go back, as a negative duration would wrap in the unsigned field. After
  // 9000, a sample at 8000 is moved to 9000 and the earlier one lasts 0.
  if (duration < 0) {
    nextSample->dts = p->dts;
    duration = 0;
  }
  p->sample.Duration = static_cast<uint32_t>(duration);

  const nanoseconds dts = TicksToDuration(p->dts, clockRate);
  if (auto st = drift_.Check(dts, p->ntp); !st) return st;

  if (f.currentSegment == nullptr) {
    f.currentSegment = std::make_unique<FormatFMP4Segment>(f, dts, p->ntp, f.nextSegmentNumber++);
  } else if (dts < f.currentSegment->startDTS) {
    // Happens to a track that lagged behind the last cut. Its base time would be negative, so the
    // sample is dropped without ending the recording.
    f.ri.Log(logger::Level::Warn, "sample of track %d received too late, discarding", id);
    return common::Ok();
  }

  if (auto st = f.currentSegment->Write(*this, p->sample, dts); !st) return st;

  // With video, only a video sync sample may start a segment, so that it can be decoded from its
  // start. The held sample is tested because it will open the new segment: with a start of 10 s
  // and a duration of 60 s, the first sync sample at or after 70 s cuts.
  const bool may_cut = !f.hasVideo || mp4codecs::IsVideo(codec);
  if (may_cut && !nextSample->sample.IsNonSyncSample &&
      TicksToDuration(nextSample->dts, clockRate) - f.currentSegment->startDTS >= f.ri.segmentDuration) {
    auto st = f.currentSegment->Close();
    // Dropped before the error check, so FormatFMP4::Close cannot close a failed segment again.
    f.currentSegment.reset();
    if (!st) return st;
    const auto [ntp, start] = NextSegmentStartingPos(f.tracks);
    f.currentSegment = std::make_unique<FormatFMP4Segment>(f, start, ntp, f.nextSegmentNumber++);
  }
  return common::Ok();
}

// Picks the oldest held sample at most 1 s behind the newest. With tracks at 10.0, 9.8 and 8.5 s
// the segment starts at 9.8 s; the third is too far behind and loses samples until it catches up.
std::pair<TimePoint, nanoseconds> NextSegmentStartingPos(const std::vector<std::unique_ptr<FormatFMP4Track>>& tracks) {
  nanoseconds newest{0};
  for (const auto& t : tracks) {
    if (!t->nextSample) continue;
    newest = std::max(newest, TicksToDuration(t->nextSample->dts, t->clockRate));
  }
  nanoseconds oldest = newest;
  TimePoint ntp{};
  for (const auto& t : tracks) {
    if (!t->nextSample) continue;
    const nanoseconds d = TicksToDuration(t->nextSample->dts, t->clockRate);
    // The `<=` lets the newest sample itself supply the wall-clock time when no other qualifies.
    if (newest - d <= std::chrono::seconds(1) && d <= oldest) {
      oldest = d;
      ntp = t->nextSample->ntp;
    }
  }
  return {ntp, oldest};
}

common::Status FormatFMP4Part::Write(const FormatFMP4Track& track, const fmp4::Sample& sample, nanoseconds dts) {
  // An oversized part is an error, not a reason to begin a new part.
  if (size + sample.Payload.size() > maxPartSize) return common::Fail("reached maximum part size");
  size += sample.Payload.size();

  fmp4::PartTrack* pt = nullptr;
  for (auto& [t, candidate] : partTracks) {
    if (t == &track) pt = &candidate;
  }
  if (pt == nullptr) {
    fmp4::PartTrack n;
    n.ID = track.id;
    // Relative to the segment, in track ticks: 0.5 s after the start at 48000 Hz is 24000. Only
    // the first sample needs it; durations place the rest.
    n.BaseTime = static_cast<uint64_t>(DurationToTicks(dts - segmentStartDTS, track.clockRate));
    partTracks.emplace_back(&track, std::move(n));
    pt = &partTracks.back().second;
  }
  pt->Samples.push_back(sample);
  endDTS = std::max(endDTS, dts + TicksToDuration(sample.Duration, track.clockRate));
  return common::Ok();
}

common::Status FormatFMP4Segment::Write(const FormatFMP4Track& track, const fmp4::Sample& sample, nanoseconds dts) {
  endDTS = std::max(endDTS, dts + TicksToDuration(sample.Duration, track.clockRate));
  if (curPart_) {
    // Checked before adding, so a part may overrun: with 1 s parts and 40 ms frames of one track,
    // the 26th frame opens a new part.
    if (curPart_->endDTS - curPart_->startDTS < f.ri.partDuration) return curPart_->Write(track, sample, dts);
    auto st = CloseCurPart();
    // CloseCurPart moves the samples out, so the part must go even on failure, or Close would
    // write it again emptied.
    curPart_.reset();
    if (!st) return st;
  }
  curPart_.emplace();
  curPart_->maxPartSize = f.ri.maxPartSize;
  curPart_->segmentStartDTS = startDTS;
  curPart_->number = nextPartNumber_++;
  curPart_->startDTS = dts;
  curPart_->endDTS = dts;
  return curPart_->Write(track, sample, dts);
}

common::Status FormatFMP4Segment::CloseCurPart() {
  fmp4::Part part;
  part.SequenceNumber = curPart_->number;
  for (auto& [t, pt] : curPart_->partTracks) part.Tracks.push_back(std::move(pt));
  pelkora::seekablebuffer::Buffer buf;
  if (auto st = part.Marshal(buf); !st) return st;

  if (!fi_.IsOpen()) {
    // A new file gets its init and first part in one write: a process killed
    // right after the file appears leaves either nothing or a file that plays.
    std::string path = SegmentPath(f.ri, startNTP);
    auto fi = CreateSegmentFile(f.ri, path);
    if (!fi) return common::Fail(fi.error());
    auto head = MarshalInit(f, number, startDTS, startNTP);
    if (!head) {
      fi->Close();
      return common::Fail(head.error());
    }
    const size_t init_size = head->size();
    head->insert(head->end(), buf.Bytes().begin(), buf.Bytes().end());
    if (auto st = fi->WriteAt(*head, 0); !st) {
      fi->Close();
      return st;
    }
    // Adopted only after the write succeeded: an open `fi_` means that the init is on disk, which
    // Close relies on.
    path_ = std::move(path);
    fi_ = std::move(*fi);
    offset_ = init_size + buf.Len();
    return common::Ok();
  }

  if (auto st = fi_.WriteAt(buf.Bytes(), offset_); !st) return st;
  offset_ += buf.Len();
  return common::Ok();
}

common::Status FormatFMP4Segment::Close() {
  common::Status part_err = common::Ok();
  if (curPart_) {
    part_err = CloseCurPart();
    curPart_.reset();
  }
  // No part was ever written, so there is no duration to patch and no segment to report.
  if (!fi_.IsOpen()) return part_err;

  f.ri.Log(logger::Level::Debug, "closing segment %s", path_);
  const nanoseconds duration = endDTS - startDTS;
  auto dur_err = WriteDuration(fi_, duration);
  fi_.Close();
  // Reported after the file is closed, even if the last part or the duration failed.
  f.ri.onSegmentComplete(path_, duration);
  if (!part_err) return part_err;
  return dur_err;
}

common::Result<common::Bytes> MarshalInit(const FormatFMP4& f, uint64_t segment_number, nanoseconds start_dts,
                                          TimePoint start_ntp) {
  fmp4::Init init;
  for (const auto& t : f.tracks) {
    fmp4::InitTrack it;
    it.ID = t->id;
    it.TimeScale = t->clockRate;
    // Read when the first part is written, so codec changes up to then are included.
    it.Codec = t->codec;
    init.Tracks.push_back(std::move(it));
  }
  auto info = std::make_shared<recordstore::Rlxi>();
  info->StreamID = f.ri.streamID;
  info->SegmentNumber = segment_number;
  info->DTS = start_dts.count();
  info->NTP = std::chrono::duration_cast<nanoseconds>(start_ntp.time_since_epoch()).count();
  init.UserData.push_back(std::move(info));
  pelkora::seekablebuffer::Buffer buf;
  if (auto st = init.Marshal(buf); !st) return common::Fail(st.error());
  return buf.Take();
}

// Patches the duration in place by walking ftyp, moov and mvhd. With a 32-byte ftyp, mvhd is at 40
// and the duration at 40 + 8 + 16 = 64.
common::Status WriteDuration(platform::PositionedFile& f, nanoseconds d) {
  std::array<uint8_t, 8> h{};
  auto read = [&](uint64_t offset) -> common::Status {
    auto n = f.ReadAt(h, offset);
    if (!n) return common::Fail(n.error());
    if (*n != h.size()) return common::Fail("unexpected EOF");
    return common::Ok();
  };
  if (auto st = read(0); !st) return st;
  if (std::memcmp(&h[4], "ftyp", 4) != 0) return common::Fail("ftyp box not found");
  const uint64_t ftyp_size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
  if (auto st = read(ftyp_size); !st) return st;
  if (std::memcmp(&h[4], "moov", 4) != 0) return common::Fail("moov box not found");
  // The movie header is the first box inside moov; its version-0 body holds
  // version and flags, creation and modification times, the timescale and
  // then the 32-bit duration.
  const uint64_t mvhd = ftyp_size + 8;
  if (auto st = read(mvhd); !st) return st;
  if (std::memcmp(&h[4], "mvhd", 4) != 0) return common::Fail("mvhd box not found");
  if (auto st = read(mvhd + 8); !st) return st;
  // Version 1 has 64-bit times, which would shift the duration field.
  if (h[0] != 0) return common::Fail("unsupported box version");
  // Milliseconds, so the movie timescale must be 1000; 2.5 s is stored as 2500, big-endian.
  const auto ms = static_cast<uint32_t>(d.count() / 1'000'000);
  const std::array<uint8_t, 4> v = {static_cast<uint8_t>(ms >> 24), static_cast<uint8_t>(ms >> 16),
                                    static_cast<uint8_t>(ms >> 8), static_cast<uint8_t>(ms)};
  return f.WriteAt(v, mvhd + 8 + 16);
}

FormatFMP4::~FormatFMP4() = default;

FormatFMP4Track& FormatFMP4::AddTrack(uint32_t clock_rate, mp4codecs::Codec codec) {
  // IDs count from 1. Tracks are held by pointer, so the returned reference and the parts' track
  // pointers survive growth of the vector.
  tracks.push_back(
      std::make_unique<FormatFMP4Track>(*this, static_cast<int>(tracks.size()) + 1, clock_rate, std::move(codec)));
  return *tracks.back();
}

bool FormatFMP4::Initialize() {
  std::vector<TrackCallback> callbacks;
  const auto& medias = ri.stream->OrigDesc->Medias;
  for (size_t mi = 0; mi < medias.size(); ++mi) {
    for (size_t fi = 0; fi < medias[mi]->Formats.size(); ++fi) {
      auto cb = NewFMP4TrackCallback(*this, mi, fi, medias[mi]->Formats[fi]);
      // A format that yields no callback is left out; the others are still recorded.
      if (cb) callbacks.push_back({medias[mi], medias[mi]->Formats[fi], std::move(cb)});
    }
  }
  return RegisterTracks(ri, std::move(callbacks));
}

// Samples still held back by the tracks are not written, as their durations are unknown. A second
// call does nothing.
void FormatFMP4::Close() {
  if (currentSegment == nullptr) return;
  auto st = currentSegment->Close();
  currentSegment.reset();
  if (!st) ri.Log(logger::Level::Error, "%s", st.error().Message());
}

}  // namespace velm::recorder
