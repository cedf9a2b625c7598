// Segments, parts and gaps of the muxer's streams, their stored files and
// the table of served names.
#include <algorithm>
#include <numeric>

#include "common/format.hpp"
#include "hlslib/muxer/internal.hpp"
#include "medialib/formats/fmp4/part.hpp"

namespace sundrel {

std::string SegmentPath(const std::string& prefix, const std::string& stream_id, uint64_t id, bool mpegts) {
  return prefix + "_" + stream_id + "_seg" + std::to_string(id) + (mpegts ? ".ts" : ".mp4");
}

std::string PartPath(const std::string& prefix, const std::string& stream_id, uint64_t id) {
  return prefix + "_" + stream_id + "_part" + std::to_string(id) + ".mp4";
}

std::string InitFilePath(const std::string& prefix, const std::string& stream_id) {
  return prefix + "_" + stream_id + "_init.mp4";
}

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
  buf_.clear();
  return common::Ok();
}

void MuxerPart::Initialize() { storagePart = segment->file->NewPart(); }

common::Status MuxerPart::WriteSample(MuxerTrack& track, const AugmentedSample& sample) {
  const uint64_t n = sample.Sample.Payload.size();
  if (segment->size + n > segmentMaxSize) return common::Fail("reached maximum segment size");
  segment->size += n;
  if (track.fmp4Samples.empty()) track.fmp4StartDTS = sample.dts;
  if (!sample.Sample.IsNonSyncSample && (track.isLeading || streamTracks.size() == 1)) isIndependent = true;
  track.fmp4Samples.push_back(sample.Sample);
  return common::Ok();
}

common::Status MuxerPart::Finalize(Duration nextDTS) {
  pelkora::fmp4::Part part;
  part.SequenceNumber = static_cast<uint32_t>(id);
  for (size_t i = 0; i < streamTracks.size(); ++i) {
    MuxerTrack& t = *streamTracks[i];
    if (t.fmp4Samples.empty()) continue;
    pelkora::fmp4::PartTrack pt;
    pt.ID = static_cast<int>(i) + 1;
    pt.BaseTime = static_cast<uint64_t>(t.fmp4StartDTS);
    pt.Samples = std::move(t.fmp4Samples);
    t.fmp4Samples.clear();
    part.Tracks.push_back(std::move(pt));
  }
  if (auto ok = part.Marshal(storagePart->Writer()); !ok) return ok;
  endDTS = nextDTS;
  return common::Ok();
}

common::Status MuxerSegmentMPEGTS::Initialize() {
  auto f = factory->NewFile(path);
  if (!f) return common::Fail(f.error());
  file = std::move(*f);
  part = file->NewPart();
  bw = std::make_unique<BufferedPartWriter>(part->Writer());
  return common::Ok();
}

common::Status MuxerSegmentMPEGTS::Finalize(Duration end) {
  if (bw) {
    auto ok = bw->Flush();
    bw.reset();
    if (!ok) return ok;
  }
  file->Finalize();
  endDTS = end;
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
  if (size + n > segmentMaxSize) return common::Fail("reached maximum segment size");
  size += n;
  return writer->WriteH264(*track.mpegtsTrack, pts, dts, au);
}

common::Status MuxerSegmentMPEGTS::WriteMPEG4Audio(MuxerTrack& track, int64_t pts,
                                                   std::span<const common::ByteView> aus) {
  const uint64_t n = SizeOf(aus);
  if (size + n > segmentMaxSize) return common::Fail("reached maximum segment size");
  size += n;
  // Audio timestamps run on counted samples, following the incoming ones only
  // when they drift apart by more than the tolerance.
  const int rate = track.track->ClockRate;
  const int64_t tolerance = MultiplyAndDivide(rate, kMPEGTSAACPTSDriftTolerance.count(), 1000000000);
  if (!track.mpegtsAACPTSInitialized || track.mpegtsAACPTS - pts > tolerance || pts - track.mpegtsAACPTS > tolerance) {
    track.mpegtsAACPTS = pts;
    track.mpegtsAACPTSInitialized = true;
  }
  auto ok = writer->WriteMPEG4Audio(*track.mpegtsTrack, MultiplyAndDivide(track.mpegtsAACPTS, 90000, rate), aus);
  track.mpegtsAACPTS += 1024 * static_cast<int64_t>(aus.size());
  return ok;
}

common::Status MuxerSegmentMPEGTS::WriteKLV(MuxerTrack& track, int64_t pts, common::ByteView data) {
  if (size + data.size() > segmentMaxSize) return common::Fail("reached maximum segment size");
  size += data.size();
  return writer->WriteKLV(*track.mpegtsTrack, pts, data);
}

common::Status MuxerSegmentFMP4::Initialize() {
  auto f = factory->NewFile(path);
  if (!f) return common::Fail(f.error());
  file = std::move(*f);
  return common::Ok();
}

common::Status MuxerSegmentFMP4::Finalize(Duration end) {
  file->Finalize();
  endDTS = end;
  return common::Ok();
}

void MuxerServer::RegisterPath(const std::string& name, Handler h) {
  std::unique_lock lock(mutex_);
  handlers_[name] = std::move(h);
}

void MuxerServer::UnregisterPath(const std::string& name) {
  std::unique_lock lock(mutex_);
  handlers_.erase(name);
}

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
