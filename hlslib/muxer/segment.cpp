// Segments, parts and gaps of the muxer's streams, their stored files and
// the table of served names.
#include <algorithm>
#include <numeric>

#include "common/format.hpp"
#include "hlslib/muxer/internal.hpp"
#include "medialib/formats/fmp4/part.hpp"

namespace sundrel {

// The id keeps names apart within a stream: prefix "p", stream "video1" and id 7 give
// "p_video1_seg7.mp4", or "p_video1_seg7.ts" for MPEG-TS.
std::string SegmentPath(const std::string& prefix, const std::string& stream_id, uint64_t id, bool mpegts) {
  return prefix + "_" + stream_id + "_seg" + std::to_string(id) + (mpegts ? ".ts" : ".mp4");
}

std::string PartPath(const std::string& prefix, const std::string& stream_id, uint64_t id) {
  return prefix + "_" + stream_id + "_part" + std::to_string(id) + ".mp4";
}

std::string InitFilePath(const std::string& prefix, const std::string& stream_id) {
  return prefix + "_" + stream_id + "_init.mp4";
}

// Gathers small writes so that the buffer never holds more than kSize bytes. When new data would
// not fit, the older bytes are flushed first, which keeps the output in order; data of kSize or
// more then goes straight to the writer without being copied.
common::Status BufferedPartWriter::Write(common::ByteView data) {
  if (buf_.size() + data.size() > kSize) {
    if (auto ok = Flush(); !ok) return ok;
    if (data.size() >= kSize) {
      auto n = w_.Write(data);
      if (!n) return common::Fail(n.error());
      return common::Ok();
    }
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return common::Ok();
}

common::Status BufferedPartWriter::Flush() {
  if (buf_.empty()) return common::Ok();
  auto n = w_.Write(buf_);
  if (!n) return common::Fail(n.error());
  // Reached only after a successful write, so a failed flush keeps the bytes in the buffer.
  buf_.clear();
  return common::Ok();
}

// Needs the segment's File to be open already, as the part's storage is taken from it.
void MuxerPart::Initialize() { StoragePart = Segment->File->NewPart(); }

common::Status MuxerPart::WriteSample(MuxerTrack& track, const AugmentedSample& sample) {
  const uint64_t n = sample.Sample.Payload.size();
  // The total is shared by all parts of the segment and checked before anything changes, so a
  // refused sample leaves part and track as they were.
  if (Segment->PayloadSize + n > SegmentMaxSize) return common::Fail("reached maximum segment size");
  Segment->PayloadSize += n;
  if (track.FMP4Samples.empty()) track.FMP4StartDTS = sample.DTS;
  // With several tracks only a sync sample of the leading track counts; a sync sample in a lone
  // track is enough.
  if (!sample.Sample.IsNonSyncSample && (track.IsLeading || StreamTracks.size() == 1)) IsIndependent = true;
  track.FMP4Samples.push_back(sample.Sample);
  return common::Ok();
}

common::Status MuxerPart::Finalize(Duration nextDTS) {
  pelkora::fmp4::Part part;
  part.SequenceNumber = static_cast<uint32_t>(ID);
  for (size_t i = 0; i < StreamTracks.size(); ++i) {
    MuxerTrack& t = *StreamTracks[i];
    if (t.FMP4Samples.empty()) continue;
    pelkora::fmp4::PartTrack pt;
    // The ID follows the track's position in the stream, not in this part: if track 0 has no
    // samples, track 1 is still written with ID 2.
    pt.ID = static_cast<int>(i) + 1;
    pt.BaseTime = static_cast<uint64_t>(t.FMP4StartDTS);
    pt.Samples = std::move(t.FMP4Samples);
    // A moved-from vector has no guaranteed content. WriteSample relies on it being empty to take
    // a new start DTS for the next part.
    t.FMP4Samples.clear();
    part.Tracks.push_back(std::move(pt));
  }
  if (auto ok = part.Marshal(StoragePart->Writer()); !ok) return ok;
  EndDTS = nextDTS;
  return common::Ok();
}

common::Status MuxerFileSegment::OpenFile() {
  auto f = Factory->NewFile(Path);
  if (!f) return common::Fail(f.error());
  File = std::move(*f);
  return common::Ok();
}

common::Status MuxerSegmentMPEGTS::Initialize() {
  if (auto ok = OpenFile(); !ok) return ok;
  Part = File->NewPart();
  Buffered = std::make_unique<BufferedPartWriter>(Part->Writer());
  return common::Ok();
}

// Buffered bytes must reach the part before the file is finalized. The buffer is dropped even if
// the flush fails, and then neither the file is finalized nor EndDTS set.
common::Status MuxerSegmentMPEGTS::Finalize(Duration end) {
  if (Buffered) {
    auto ok = Buffered->Flush();
    Buffered.reset();
    if (!ok) return ok;
  }
  File->Finalize();
  EndDTS = end;
  return common::Ok();
}

namespace {

uint64_t SizeOf(std::span<const common::ByteView> units) {
  return std::accumulate(units.begin(), units.end(), uint64_t{0},
                         [](uint64_t s, const common::ByteView& u) { return s + u.size(); });
}

}  // namespace

common::Status MuxerSegmentMPEGTS::WriteH264(MuxerTrack& track, int64_t pts, int64_t dts,
                                             std::span<const common::ByteView> au) {
  const uint64_t n = SizeOf(au);
  if (PayloadSize + n > SegmentMaxSize) return common::Fail("reached maximum segment size");
  PayloadSize += n;
  return Writer->WriteH264(*track.MPEGTSTrack, pts, dts, au);
}

common::Status MuxerSegmentMPEGTS::WriteMPEG4Audio(MuxerTrack& track, int64_t pts,
                                                   std::span<const common::ByteView> aus) {
  const uint64_t n = SizeOf(aus);
  if (PayloadSize + n > SegmentMaxSize) return common::Fail("reached maximum segment size");
  PayloadSize += n;
  // Audio timestamps run on counted samples, following the incoming ones only
  // when they drift apart by more than the tolerance.
  const int rate = track.Track->ClockRate;
  // Converts nanoseconds to ticks of the track's clock: at 48000 Hz, 100 ms would be 4800 ticks.
  const int64_t tolerance = MultiplyAndDivide(rate, kMPEGTSAACPTSDriftTolerance.count(), 1000000000);
  if (!track.MPEGTSAACPTSInitialized || track.MPEGTSAACPTS - pts > tolerance || pts - track.MPEGTSAACPTS > tolerance) {
    track.MPEGTSAACPTS = pts;
    track.MPEGTSAACPTSInitialized = true;
  }
  // Rescales the counted time, not the incoming pts, to the 90 kHz MPEG-TS clock: 1024 samples at
  // 48000 Hz become 1920 ticks.
  auto ok = Writer->WriteMPEG4Audio(*track.MPEGTSTrack, MultiplyAndDivide(track.MPEGTSAACPTS, 90000, rate), aus);
  // Each access unit counts as 1024 samples, so three move the clock by 3072, even when the write
  // failed.
  track.MPEGTSAACPTS += 1024 * static_cast<int64_t>(aus.size());
  return ok;
}

common::Status MuxerSegmentMPEGTS::WriteKLV(MuxerTrack& track, int64_t pts, common::ByteView data) {
  if (PayloadSize + data.size() > SegmentMaxSize) return common::Fail("reached maximum segment size");
  PayloadSize += data.size();
  return Writer->WriteKLV(*track.MPEGTSTrack, pts, data);
}

// Nothing is flushed here, since each MuxerPart marshals its samples into storage in its own
// Finalize.
common::Status MuxerSegmentFMP4::Finalize(Duration end) {
  File->Finalize();
  EndDTS = end;
  return common::Ok();
}

void MuxerServer::RegisterPath(const std::string& name, Handler h) {
  std::unique_lock lock(mutex_);
  // Registering a name again replaces its handler.
  handlers_[name] = std::move(h);
}

void MuxerServer::UnregisterPath(const std::string& name) {
  std::unique_lock lock(mutex_);
  handlers_.erase(name);
}

// Returns a copy, so the caller can run the handler after the lock is released, even if the name
// is unregistered meanwhile. An unknown name gives an empty Handler.
Handler MuxerServer::Lookup(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = handlers_.find(name);
  return it == handlers_.end() ? Handler() : it->second;
}

bool MuxerServer::Has(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return handlers_.contains(name);
}

}  // namespace sundrel
