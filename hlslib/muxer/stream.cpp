// The streams of the muxer: segments in progress, part and segment
// rotations, kept entries and target durations, init files, closing.
#include <algorithm>

#include "common/format.hpp"
#include "hlslib/muxer/handlers.hpp"
#include "hlslib/muxer/internal.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "platform/positioned_file.hpp"

namespace sundrel {
namespace {

namespace mp4c = pelkora::mp4::codecs;

struct ToFMP4 {
  mp4c::Codec operator()(const codecs::AV1& c) const { return mp4c::AV1{c.SequenceHeader}; }
  mp4c::Codec operator()(const codecs::FLAC& c) const { return mp4c::FLAC{c.StreamInfo}; }
  mp4c::Codec operator()(const codecs::H264& c) const { return mp4c::H264{c.SPS, c.PPS}; }
  mp4c::Codec operator()(const codecs::H265& c) const { return mp4c::H265{c.VPS, c.SPS, c.PPS}; }
  // Refused at Start for the fMP4 variants; never reached.
  mp4c::Codec operator()(const codecs::KLV&) const { return mp4c::H264{}; }
  mp4c::Codec operator()(const codecs::MPEG4Audio& c) const { return mp4c::MPEG4Audio{c.Config}; }
  mp4c::Codec operator()(const codecs::Opus& c) const { return mp4c::Opus{c.ChannelCount}; }
  mp4c::Codec operator()(const codecs::VP9& c) const {
    return mp4c::VP9{c.Width, c.Height, c.Profile, c.BitDepth, c.ChromaSubsampling, c.ColorRange};
  }
};

// Seconds, halves away from zero.
int64_t RoundSeconds(Duration d) {
  const int64_t ns = d.count();
  return ns >= 0 ? (ns + 500000000) / 1000000000 : -((-ns + 500000000) / 1000000000);
}

// Whole milliseconds, rounded up.
Duration CeilMilliseconds(Duration d) {
  const int64_t ms = 1000000;
  return Duration(((d.count() + ms - 1) / ms) * ms);
}

}  // namespace

bool MuxerStream::IsVideo() const {
  return std::any_of(tracks.begin(), tracks.end(), [](const MuxerTrack* t) { return codecs::IsVideo(t->track->Codec); });
}

const char* MuxerStream::FMP4ContentType() const { return IsVideo() ? "video/mp4" : "audio/mp4"; }

common::Status MuxerStream::Initialize() {
  for (auto* t : tracks) t->stream = this;
  if (variant == MuxerVariant::MPEGTS) {
    mpegtsWriter = std::make_unique<pelkora::mpegts::Writer>();
    mpegtsWriter->W = &switchableWriter;
    for (auto* t : tracks) mpegtsWriter->Tracks.push_back(t->mpegtsTrack);
    if (auto ok = mpegtsWriter->Initialize(); !ok) return ok;
  }
  muxer->server.RegisterPath(id + "_stream.m3u8", MediaPlaylistHandler(*muxer, *this));
  return common::Ok();
}

common::Status MuxerStream::NewSegment(Duration startDTS, NTP startNTP) {
  if (variant == MuxerVariant::MPEGTS) {
    auto seg = std::make_shared<MuxerSegmentMPEGTS>();
    seg->segmentMaxSize = muxer->muxer->SegmentMaxSize;
    seg->prefix = muxer->prefix;
    seg->factory = muxer->factory.get();
    seg->streamID = id;
    seg->writer = mpegtsWriter.get();
    seg->id = nextSegmentID;
    seg->startNTP = startNTP;
    seg->startDTS = startDTS;
    seg->path = SegmentPath(muxer->prefix, id, nextSegmentID, true);
    if (auto ok = seg->Initialize(); !ok) return ok;
    switchableWriter.target = seg->bw.get();
    nextSegment = std::move(seg);
    return common::Ok();
  }
  auto seg = std::make_shared<MuxerSegmentFMP4>();
  seg->prefix = muxer->prefix;
  seg->factory = muxer->factory.get();
  seg->streamID = id;
  seg->id = nextSegmentID;
  seg->startNTP = startNTP;
  seg->startDTS = startDTS;
  seg->path = SegmentPath(muxer->prefix, id, nextSegmentID, false);
  if (auto ok = seg->Initialize(); !ok) return ok;
  auto part = std::make_shared<MuxerPart>();
  part->segmentMaxSize = muxer->muxer->SegmentMaxSize;
  part->streamID = id;
  part->streamTracks = tracks;
  part->segment = seg.get();
  part->startDTS = startDTS;
  part->prefix = muxer->prefix;
  part->id = nextPartID;
  part->path = PartPath(muxer->prefix, id, nextPartID);
  part->Initialize();
  nextSegment = std::move(seg);
  nextPart = std::move(part);
  return common::Ok();
}

common::Status MuxerStream::CreateFirstSegment(Duration nextDTS, NTP nextNTP) { return NewSegment(nextDTS, nextNTP); }

common::Status MuxerStream::RotateParts(Duration nextDTS, bool createNew) {
  ++nextPartID;
  std::shared_ptr<MuxerPart> part = std::move(nextPart);
  nextPart.reset();
  if (auto ok = part->Finalize(nextDTS); !ok) return ok;

  if (createNew) {
    // Made before the finished part is announced: adding a part completes
    // the previous one in storage, whose readers then share its bytes.
    auto next = std::make_shared<MuxerPart>();
    next->segmentMaxSize = part->segmentMaxSize;
    next->streamID = id;
    next->streamTracks = tracks;
    next->segment = part->segment;
    next->startDTS = nextDTS;
    next->prefix = muxer->prefix;
    next->id = nextPartID;
    next->path = PartPath(muxer->prefix, id, nextPartID);
    next->Initialize();
    nextPart = std::move(next);
  }

  if (variant == MuxerVariant::LowLatency) {
    part->segment->parts.push_back(part);
    muxer->server.RegisterPath(part->path, PartHandler(*this, part));
    const std::string next_name = PartPath(muxer->prefix, id, nextPartID);
    muxer->server.RegisterPath(next_name, NextPartHandler(*muxer, *this, nextPartID, next_name));
  }

  if (isLeading) {
    Duration longest{0};
    const auto consider = [&](const MuxerSegment& s) {
      if (const auto* f = dynamic_cast<const MuxerSegmentFMP4*>(&s)) {
        for (const auto& p : f->parts) longest = std::max(longest, p->GetDuration());
      }
    };
    for (const auto& s : segments) consider(*s);
    if (nextSegment) consider(*nextSegment);
    const Duration target = CeilMilliseconds(longest);
    if (partTargetDuration != Duration(0) && target != partTargetDuration) {
      muxer->EncodeWarning(common::Errorf("part duration changed from %v to %v - this will cause an error in iOS clients",
                                          partTargetDuration, target));
    }
    partTargetDuration = target;
  }
  return common::Ok();
}

common::Status MuxerStream::RotateSegments(Duration nextDTS, NTP nextNTP) {
  if (variant != MuxerVariant::MPEGTS) {
    if (auto ok = RotateParts(nextDTS, false); !ok) return ok;
  }
  ++nextSegmentID;
  std::shared_ptr<MuxerSegment> seg = std::move(nextSegment);
  nextSegment.reset();
  if (variant == MuxerVariant::MPEGTS) switchableWriter.target = nullptr;
  if (auto ok = seg->Finalize(nextDTS); !ok) {
    seg->Close();
    return ok;
  }

  if (variant == MuxerVariant::LowLatency && segments.empty()) {
    for (uint64_t i = 0; i < kLowLatencyFirstSegmentID; ++i) segments.push_back(std::make_shared<MuxerGap>(seg->GetDuration()));
  }
  segments.push_back(seg);
  muxer->server.RegisterPath(seg->GetPath(), SegmentHandler(*this, seg));

  if (segments.size() > static_cast<size_t>(muxer->muxer->SegmentCount)) {
    std::shared_ptr<MuxerSegment> old = std::move(segments.front());
    segments.pop_front();
    if (const auto* f = dynamic_cast<const MuxerSegmentFMP4*>(old.get())) {
      for (const auto& p : f->parts) muxer->server.UnregisterPath(p->path);
    }
    old->Close();
    if (!old->GetPath().empty()) muxer->server.UnregisterPath(old->GetPath());
    ++segmentDeleteCount;
  }

  if (variant != MuxerVariant::MPEGTS && !initFilePresent) {
    if (auto ok = GenerateAndCacheInitFile(); !ok) return ok;
    initFilePresent = true;
  }

  if (auto ok = NewSegment(nextDTS, nextNTP); !ok) return ok;

  if (isLeading) {
    int64_t target = 0;
    for (const auto& s : segments) target = std::max(target, RoundSeconds(s->GetDuration()));
    if (targetDuration == 0) {
      targetDuration = target;
    } else if (target > targetDuration) {
      muxer->EncodeWarning(common::Errorf(
          "segment duration changed from %ds to %ds - this will cause an error in iOS clients", targetDuration, target));
      targetDuration = target;
    }
  }
  return common::Ok();
}

common::Status MuxerStream::GenerateAndCacheInitFile() {
  pelkora::fmp4::Init init;
  for (size_t i = 0; i < tracks.size(); ++i) {
    pelkora::fmp4::InitTrack it;
    it.ID = static_cast<int>(i) + 1;
    it.TimeScale = static_cast<uint32_t>(tracks[i]->track->ClockRate);
    it.Codec = std::visit(ToFMP4{}, tracks[i]->track->Codec);
    init.Tracks.push_back(std::move(it));
  }
  pelkora::seekablebuffer::Buffer buf;
  if (auto ok = init.Marshal(buf); !ok) return ok;
  initFile = common::SharedBytes(buf.Take());

  const std::string name = InitFilePath(muxer->prefix, id);
  const std::string& dir = muxer->muxer->Directory;
  if (!dir.empty() && variant != MuxerVariant::LowLatency) {
    if (auto ok = WriteDirectoryFile(dir, name, initFile); !ok) return ok;
  }
  muxer->server.RegisterPath(name, InitHandler(*this, initFile));
  return common::Ok();
}

void MuxerStream::Close() {
  closed = true;
  for (const auto& s : segments) s->Close();
  if (nextPart) {
    (void)nextPart->Finalize(Duration(0));
    nextPart.reset();
  }
  if (nextSegment) {
    (void)nextSegment->Finalize(Duration(0));
    nextSegment->Close();
  }
}

common::Status WriteDirectoryFile(const std::string& dir, const std::string& name, common::ByteView data) {
  // Under a temporary name moved into place: a reader of the folder never
  // sees half a file.
  return velm::platform::ReplaceFile(dir + "/" + name, data, 0644);
}

}  // namespace sundrel
