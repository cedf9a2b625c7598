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

// A visitor for std::visit, which needs an overload for each codec a track can hold. It passes on
// the parameters as they stand when the init file is made.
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
  // 1.5 s gives 2 and -1.5 s gives -2. Negative values are negated first because integer division
  // truncates towards zero.
  const int64_t ns = d.count();
  return ns >= 0 ? (ns + 500000000) / 1000000000 : -((-ns + 500000000) / 1000000000);
}

// Whole milliseconds, rounded up.
Duration CeilMilliseconds(Duration d) {
  // For durations from zero up: 33,333,333 ns becomes 34 ms, and an exact 200 ms stays as it is.
  const int64_t ms = 1000000;
  return Duration(((d.count() + ms - 1) / ms) * ms);
}

}  // namespace

bool MuxerStream::IsVideo() const {
  return std::any_of(Tracks.begin(), Tracks.end(),
                     [](const MuxerTrack* t) { return codecs::IsVideo(t->Track->Codec); });
}

const char* MuxerStream::FMP4ContentType() const { return IsVideo() ? "video/mp4" : "audio/mp4"; }

common::Status MuxerStream::Initialize() {
  // Through this pointer the segmenter learns whether the init file exists and parameters may
  // still be captured.
  for (auto* t : Tracks) t->Stream = this;
  if (Variant == MuxerVariant::MPEGTS) {
    MPEGTSWriter = std::make_unique<pelkora::mpegts::Writer>();
    // One writer serves all segments of the stream: it writes to MPEGTSOutput, whose Target is
    // moved to each new segment.
    MPEGTSWriter->W = &MPEGTSOutput;
    for (auto* t : Tracks) MPEGTSWriter->Tracks.push_back(t->MPEGTSTrack);
    if (auto ok = MPEGTSWriter->Initialize(); !ok) return ok;
  }
  Owner->Server.RegisterPath(ID + "_stream.m3u8", MediaPlaylistHandler(*Owner, *this));
  return common::Ok();
}

// Opens a segment, and for fMP4 its first part, under the current IDs, which the rotations advance
// before they call it. The members are set only once the segment's Initialize has succeeded.
common::Status MuxerStream::NewSegment(Duration startDTS, NTP startNTP) {
  if (Variant == MuxerVariant::MPEGTS) {
    auto seg = std::make_shared<MuxerSegmentMPEGTS>();
    seg->SegmentMaxSize = Owner->Owner->SegmentMaxSize;
    seg->Prefix = Owner->Prefix;
    seg->Factory = Owner->Factory.get();
    seg->StreamID = ID;
    seg->Writer = MPEGTSWriter.get();
    seg->ID = NextSegmentID;
    seg->StartNTP = startNTP;
    seg->StartDTS = startDTS;
    seg->Path = SegmentPath(Owner->Prefix, ID, NextSegmentID, true);
    if (auto ok = seg->Initialize(); !ok) return ok;
    // This is a raw pointer into the segment, so RotateSegments clears it when the segment ends.
    MPEGTSOutput.Target = seg->Buffered.get();
    NextSegment = std::move(seg);
    return common::Ok();
  }
  auto seg = std::make_shared<MuxerSegmentFMP4>();
  seg->Prefix = Owner->Prefix;
  seg->Factory = Owner->Factory.get();
  seg->StreamID = ID;
  seg->ID = NextSegmentID;
  seg->StartNTP = startNTP;
  seg->StartDTS = startDTS;
  seg->Path = SegmentPath(Owner->Prefix, ID, NextSegmentID, false);
  if (auto ok = seg->Initialize(); !ok) return ok;
  auto part = std::make_shared<MuxerPart>();
  part->SegmentMaxSize = Owner->Owner->SegmentMaxSize;
  part->StreamID = ID;
  part->StreamTracks = Tracks;
  // Moving the shared pointer below does not move the segment itself, so this raw pointer stays
  // valid while the segment lives.
  part->Segment = seg.get();
  part->StartDTS = startDTS;
  part->Prefix = Owner->Prefix;
  part->ID = NextPartID;
  part->Path = PartPath(Owner->Prefix, ID, NextPartID);
  part->Initialize();
  NextSegment = std::move(seg);
  NextPart = std::move(part);
  return common::Ok();
}

common::Status MuxerStream::CreateFirstSegment(Duration nextDTS, NTP nextNTP) { return NewSegment(nextDTS, nextNTP); }

// Ends the part in progress at nextDTS. createNew is false at the end of a segment, where
// NewSegment makes the next part once the new segment exists.
common::Status MuxerStream::RotateParts(Duration nextDTS, bool createNew) {
  // Advanced first, since the next part and the path announced for it below both use the new ID.
  ++NextPartID;
  std::shared_ptr<MuxerPart> part = std::move(NextPart);
  NextPart.reset();
  if (auto ok = part->Finalize(nextDTS); !ok) return ok;

  if (createNew) {
    // Made before the finished part is announced: adding a part completes
    // the previous one in storage, whose readers then share its bytes.
    auto next = std::make_shared<MuxerPart>();
    next->SegmentMaxSize = part->SegmentMaxSize;
    next->StreamID = ID;
    next->StreamTracks = Tracks;
    next->Segment = part->Segment;
    next->StartDTS = nextDTS;
    next->Prefix = Owner->Prefix;
    next->ID = NextPartID;
    next->Path = PartPath(Owner->Prefix, ID, NextPartID);
    next->Initialize();
    NextPart = std::move(next);
  }

  if (Variant == MuxerVariant::LowLatency) {
    part->Segment->Parts.push_back(part);
    Owner->Server.RegisterPath(part->Path, PartHandler(*this, part));
    const std::string next_name = PartPath(Owner->Prefix, ID, NextPartID);
    // The coming part's path is registered before that part is finished, so a request for it can
    // arrive early. The next rotation registers the same path again with PartHandler.
    Owner->Server.RegisterPath(next_name, NextPartHandler(*Owner, *this, NextPartID, next_name));
  }

  if (IsLeading) {
    Duration longest{0};
    const auto consider = [&](const MuxerSegment& s) {
      if (const auto* f = dynamic_cast<const MuxerSegmentFMP4*>(&s)) {
        for (const auto& p : f->Parts) longest = std::max(longest, p->GetDuration());
      }
    };
    for (const auto& s : Segments) consider(*s);
    if (NextSegment) consider(*NextSegment);
    const Duration target = CeilMilliseconds(longest);
    // Zero means no target yet, so the first value gives no warning. Unlike the segment target,
    // this one can also shrink once longer parts leave the list.
    if (PartTargetDuration != Duration(0) && target != PartTargetDuration) {
      Owner->EncodeWarning(common::Errorf(
          "part duration changed from %v to %v - this will cause an error in iOS clients", PartTargetDuration, target));
    }
    PartTargetDuration = target;
  }
  return common::Ok();
}

// Ends the last part, finalizes and publishes the segment, drops an old entry, makes the init file
// if needed, and only then opens the next segment. An error after the segment was taken out leaves
// NextSegment empty.
common::Status MuxerStream::RotateSegments(Duration nextDTS, NTP nextNTP) {
  if (Variant != MuxerVariant::MPEGTS) {
    if (auto ok = RotateParts(nextDTS, false); !ok) return ok;
  }
  ++NextSegmentID;
  std::shared_ptr<MuxerSegment> seg = std::move(NextSegment);
  NextSegment.reset();
  if (Variant == MuxerVariant::MPEGTS) MPEGTSOutput.Target = nullptr;
  // The segment is in neither NextSegment nor Segments at this point, so the stream's Close would
  // not reach it; it is closed here instead.
  if (auto ok = seg->Finalize(nextDTS); !ok) {
    seg->Close();
    return ok;
  }

  if (Variant == MuxerVariant::LowLatency && Segments.empty()) {
    for (uint64_t i = 0; i < kLowLatencyFirstSegmentID; ++i)
      Segments.push_back(std::make_shared<MuxerGap>(seg->GetDuration()));
  }
  Segments.push_back(seg);
  Owner->Server.RegisterPath(seg->Path, SegmentHandler(*this, seg));

  // At most one entry leaves per rotation: with a count of 3 and no gaps, the fourth segment
  // pushes out the first, along with the paths of its parts.
  if (Segments.size() > static_cast<size_t>(Owner->Owner->SegmentCount)) {
    std::shared_ptr<MuxerSegment> old = std::move(Segments.front());
    Segments.pop_front();
    if (const auto* f = dynamic_cast<const MuxerSegmentFMP4*>(old.get())) {
      for (const auto& p : f->Parts) Owner->Server.UnregisterPath(p->Path);
    }
    old->Close();
    if (!old->Path.empty()) Owner->Server.UnregisterPath(old->Path);
    ++SegmentDeleteCount;
  }

  // Made once the first segment is complete, so that parameters captured up to then are included.
  // Setting the flag then stops further capture.
  if (Variant != MuxerVariant::MPEGTS && !InitFilePresent) {
    if (auto ok = GenerateAndCacheInitFile(); !ok) return ok;
    InitFilePresent = true;
  }

  if (auto ok = NewSegment(nextDTS, nextNTP); !ok) return ok;

  if (IsLeading) {
    int64_t target = 0;
    // The target only grows: segments of 1.4 s and 1.6 s round to 1 and 2, giving 2, and shorter
    // ones later leave it there.
    for (const auto& s : Segments) target = std::max(target, RoundSeconds(s->GetDuration()));
    if (TargetDuration == 0) {
      TargetDuration = target;
    } else if (target > TargetDuration) {
      Owner->EncodeWarning(
          common::Errorf("segment duration changed from %ds to %ds - this will cause an error in iOS clients",
                         TargetDuration, target));
      TargetDuration = target;
    }
  }
  return common::Ok();
}

common::Status MuxerStream::GenerateAndCacheInitFile() {
  pelkora::fmp4::Init init;
  for (size_t i = 0; i < Tracks.size(); ++i) {
    pelkora::fmp4::InitTrack it;
    // Track IDs count from 1 in the order of Tracks.
    it.ID = static_cast<int>(i) + 1;
    it.TimeScale = static_cast<uint32_t>(Tracks[i]->Track->ClockRate);
    it.Codec = std::visit(ToFMP4{}, Tracks[i]->Track->Codec);
    init.Tracks.push_back(std::move(it));
  }
  pelkora::seekablebuffer::Buffer buf;
  if (auto ok = init.Marshal(buf); !ok) return ok;
  InitFile = common::SharedBytes(buf.Take());

  const std::string Name = InitFilePath(Owner->Prefix, ID);
  const std::string& dir = Owner->Owner->Directory;
  if (!dir.empty() && Variant != MuxerVariant::LowLatency) {
    if (auto ok = WriteDirectoryFile(dir, Name, InitFile); !ok) return ok;
  }
  // Registered last, so a failed marshal or directory write leaves no path to the file.
  Owner->Server.RegisterPath(Name, InitHandler(*this, InitFile));
  return common::Ok();
}

void MuxerStream::Close() {
  Closed = true;
  for (const auto& s : Segments) s->Close();
  // As in a rotation, the part is finalized before the segment it belongs to. Neither result is
  // used, and nothing more is announced.
  if (NextPart) {
    (void)NextPart->Finalize(Duration(0));
    NextPart.reset();
  }
  if (NextSegment) {
    (void)NextSegment->Finalize(Duration(0));
    NextSegment->Close();
  }
}

common::Status WriteDirectoryFile(const std::string& dir, const std::string& name, common::ByteView data) {
  // Under a temporary name moved into place: a reader of the folder never
  // sees half a file.
  return velm::platform::ReplaceFile(dir + "/" + name, data, 0644);
}

}  // namespace sundrel
