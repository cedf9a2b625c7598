// The muxer's inner parts (muxer.hpp has the public surface): tracks and
// streams, the segments, parts and gaps a stream keeps, the segmenter that
// cuts them, and the table of served names. Used by the muxer's own files
// only.
//
// Locking: the muxer's mutex guards everything a request handler reads (the
// kept entries, the IDs, the segment and part in progress, the target
// durations, the closed flags). Rotations take it; unit and sample writes
// into the segment in progress run on the writing task without it. The table
// of served names has its own read-write lock and handlers run outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/timescale.hpp"
#include "hlslib/broadcast.hpp"
#include "hlslib/muxer/http.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "hlslib/storage/storage.hpp"
#include "medialib/formats/fmp4/sample.hpp"
#include "medialib/formats/mpegts/track.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace sundrel {

using Duration = std::chrono::nanoseconds;

using common::MultiplyAndDivide;

// A timestamp of a track's clock as a duration.
[[nodiscard]] constexpr Duration TimestampToDuration(int64_t v, int clock_rate) {
  return Duration(MultiplyAndDivide(v, 1000000000, clock_rate));
}

// The first segment of a low-latency stream has this ID; the seven IDs below
// it belong to the gap entries.
inline constexpr uint64_t kLowLatencyFirstSegmentID = 7;

// fMP4 samples are moved 10 s forward, so that a DTS a little before 0 (B
// frames, audio priming) still fits the unsigned base times.
inline constexpr int64_t kFMP4StartDTSSeconds = 10;

// MPEG-TS audio runs on counted samples while the incoming PTS stays within
// this of the count.
inline constexpr Duration kMPEGTSAACPTSDriftTolerance = std::chrono::milliseconds(500);

class Muxer;
class MuxerStream;
class MuxerSegmentFMP4;
class MuxerSegmentMPEGTS;

// An fMP4 sample with its decode time (track clock) and wall-clock time.
struct AugmentedSample {
  pelkora::fmp4::Sample Sample;
  int64_t DTS = 0;
  NTP NTPTime;
};

struct MuxerTrack {
  std::shared_ptr<sundrel::Track> Track;
  MuxerVariant Variant = MuxerVariant::Unset;
  MuxerStream* Stream = nullptr;  // not owned: the stream that holds this track
  int Index = 0;                  // position in the muxer's Tracks
  bool IsLeading = false;
  bool FirstRandomAccessReceived = false;

  // MPEG-TS.
  std::shared_ptr<pelkora::mpegts::Track> MPEGTSTrack;
  int64_t MPEGTSAACPTS = 0;
  bool MPEGTSAACPTSInitialized = false;

  // fMP4: the one sample held back until the next one gives its duration,
  // the samples of the part in progress and the DTS of the first of them.
  std::optional<AugmentedSample> FMP4NextSample;
  std::vector<pelkora::fmp4::Sample> FMP4Samples;
  int64_t FMP4StartDTS = 0;
};

// A part of a low-latency (or, as a whole segment, plain fMP4) segment.
class MuxerPart {
 public:
  uint64_t SegmentMaxSize = 0;
  std::string StreamID;
  std::vector<MuxerTrack*> StreamTracks;
  MuxerSegmentFMP4* Segment = nullptr;  // not owned: the segment this part belongs to
  Duration StartDTS{0};
  std::string Prefix;
  uint64_t ID = 0;
  std::shared_ptr<storage::Part> StoragePart;
  std::string Path;
  bool IsIndependent = false;
  Duration EndDTS{0};

  // Creates the part's storage in its segment's file.
  void Initialize();
  // "reached maximum segment size" when the segment would grow beyond the
  // limit; nothing changes then.
  [[nodiscard]] common::Status WriteSample(MuxerTrack& track, const AugmentedSample& sample);
  // Writes the fragment of the samples collected so far into storage.
  [[nodiscard]] common::Status Finalize(Duration nextDTS);
  [[nodiscard]] Duration GetDuration() const { return EndDTS - StartDTS; }
};

// A kept entry of a stream: a segment or a gap. A gap has a duration (from
// a StartDTS of 0 to its EndDTS) and nothing else: no ID, path or data.
class MuxerSegment {
 public:
  uint64_t ID = 0;
  NTP StartNTP;
  Duration StartDTS{0};
  Duration EndDTS{0};
  std::string Path;  // the name it is served as

  virtual ~MuxerSegment() = default;
  // Removes the stored data.
  virtual void Close() {}
  // Ends the segment at `end`.
  [[nodiscard]] virtual common::Status Finalize(Duration end) = 0;
  [[nodiscard]] Duration GetDuration() const { return EndDTS - StartDTS; }
  [[nodiscard]] virtual uint64_t Size() const { return 0; }
  [[nodiscard]] virtual common::Result<std::unique_ptr<storage::ReadCloser>> Reader() {
    return common::Fail("unimplemented");
  }
};

class MuxerGap final : public MuxerSegment {
 public:
  explicit MuxerGap(Duration d) { EndDTS = d; }
  common::Status Finalize(Duration) override { return common::Ok(); }
};

// What the stored segments of both formats share: their file in storage.
class MuxerFileSegment : public MuxerSegment {
 public:
  std::string Prefix;
  storage::Factory* Factory = nullptr;  // not owned
  std::string StreamID;
  std::shared_ptr<storage::File> File;
  uint64_t PayloadSize = 0;  // bytes of units or samples so far, against the size limit

  void Close() override { File->Remove(); }
  uint64_t Size() const override { return File->Size(); }
  common::Result<std::unique_ptr<storage::ReadCloser>> Reader() override { return File->Reader(); }

 protected:
  // Opens the file at Path.
  [[nodiscard]] common::Status OpenFile();
};

// A common::Writer with a 4096-byte buffer in front of a storage part.
class BufferedPartWriter final : public common::Writer {
 public:
  explicit BufferedPartWriter(pelkora::mp4::WriteSeeker& w) : w_(w) { buf_.reserve(kSize); }
  common::Status Write(common::ByteView data) override;
  [[nodiscard]] common::Status Flush();

 private:
  static constexpr size_t kSize = 4096;
  pelkora::mp4::WriteSeeker& w_;  // not owned: the part's writer
  common::Bytes buf_;
};

// The MPEG-TS writer's output, pointed at the segment in progress.
class SwitchableWriter final : public common::Writer {
 public:
  common::Writer* Target = nullptr;  // not owned
  common::Status Write(common::ByteView data) override {
    if (Target == nullptr) return common::Fail("no segment to write into");
    return Target->Write(data);
  }
};

class MuxerSegmentMPEGTS final : public MuxerFileSegment {
 public:
  uint64_t SegmentMaxSize = 0;
  pelkora::mpegts::Writer* Writer = nullptr;  // not owned: the stream's
  std::shared_ptr<storage::Part> Part;
  std::unique_ptr<BufferedPartWriter> Buffered;  // in front of Part until Finalize

  [[nodiscard]] common::Status Initialize();
  common::Status Finalize(Duration end) override;

  [[nodiscard]] common::Status WriteH264(MuxerTrack& track, int64_t pts, int64_t dts,
                                         std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteMPEG4Audio(MuxerTrack& track, int64_t pts, std::span<const common::ByteView> aus);
  [[nodiscard]] common::Status WriteKLV(MuxerTrack& track, int64_t pts, common::ByteView data);
};

class MuxerSegmentFMP4 final : public MuxerFileSegment {
 public:
  std::vector<std::shared_ptr<MuxerPart>> Parts;  // finished parts (low latency)

  [[nodiscard]] common::Status Initialize() { return OpenFile(); }
  common::Status Finalize(Duration end) override;
};

// The file names of a stream.
[[nodiscard]] std::string SegmentPath(const std::string& prefix, const std::string& stream_id, uint64_t id,
                                      bool mpegts);
[[nodiscard]] std::string PartPath(const std::string& prefix, const std::string& stream_id, uint64_t id);
[[nodiscard]] std::string InitFilePath(const std::string& prefix, const std::string& stream_id);

// The names the muxer serves and their handlers.
class MuxerServer {
 public:
  void RegisterPath(const std::string& name, Handler h);
  void UnregisterPath(const std::string& name);
  // The handler of a name, or an empty one.
  [[nodiscard]] Handler Lookup(const std::string& name) const;
  [[nodiscard]] bool Has(const std::string& name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Handler> handlers_;
};

// One media playlist: a stream of one track (fMP4) or of all (MPEG-TS).
class MuxerStream {
 public:
  Muxer::State* Owner = nullptr;  // not owned: the muxer's state, which owns this stream
  MuxerVariant Variant = MuxerVariant::Unset;
  std::vector<MuxerTrack*> Tracks;  // not owned: the muxer's
  std::string ID;
  bool IsLeading = false;
  bool IsRendition = false;
  std::string Name;
  std::string Language;
  bool IsDefault = false;
  uint64_t NextSegmentID = 0;
  uint64_t NextPartID = 0;

  // MPEG-TS.
  SwitchableWriter MPEGTSOutput;
  std::unique_ptr<pelkora::mpegts::Writer> MPEGTSWriter;

  std::deque<std::shared_ptr<MuxerSegment>> Segments;  // kept entries, oldest first
  std::shared_ptr<MuxerSegment> NextSegment;           // in progress
  std::shared_ptr<MuxerPart> NextPart;                 // in progress (fMP4)
  bool InitFilePresent = false;
  common::SharedBytes InitFile;
  uint64_t SegmentDeleteCount = 0;
  bool Closed = false;
  int64_t TargetDuration = 0;  // seconds
  Duration PartTargetDuration{0};

  [[nodiscard]] common::Status Initialize();
  [[nodiscard]] bool IsVideo() const;
  // "video/mp4" or "audio/mp4".
  [[nodiscard]] const char* FMP4ContentType() const;

  [[nodiscard]] MuxerSegmentMPEGTS* SegmentMPEGTS() const {
    return static_cast<MuxerSegmentMPEGTS*>(NextSegment.get());
  }
  [[nodiscard]] MuxerSegmentFMP4* SegmentFMP4() const { return static_cast<MuxerSegmentFMP4*>(NextSegment.get()); }

  [[nodiscard]] common::Status CreateFirstSegment(Duration nextDTS, NTP nextNTP);
  [[nodiscard]] common::Status RotateParts(Duration nextDTS, bool createNew);
  [[nodiscard]] common::Status RotateSegments(Duration nextDTS, NTP nextNTP);
  void Close();

 private:
  [[nodiscard]] common::Status NewSegment(Duration startDTS, NTP startNTP);
  [[nodiscard]] common::Status GenerateAndCacheInitFile();
};

// A decision of the segmenter, which the muxer applies to every stream: the
// first segment, or the end of the segment (and part) or of the part in
// progress, the next one starting at `DTS` (and `NTPTime`).
enum class MuxerCutKind { None, FirstSegment, Segments, Parts };
struct MuxerCut {
  MuxerCutKind Kind = MuxerCutKind::None;
  Duration DTS{0};
  NTP NTPTime;
};

// A unit for the MPEG-TS segment in progress.
enum class MuxerTSUnitKind { H264, MPEG4Audio, KLV };
struct MuxerTSUnit {
  MuxerTSUnitKind Kind = MuxerTSUnitKind::H264;
  int64_t PTS = 0;
  int64_t DTS = 0;                          // H.264
  std::span<const common::ByteView> Units;  // H.264 and MPEG-4 audio: the caller's, valid during the write
  common::ByteView Data;                    // KLV
};

// One step of a write, in the muxer's order: the cut before, the write into
// the segment or part in progress (an fMP4 sample of the track, an MPEG-TS
// unit, or nothing), the cut after.
struct MuxerStep {
  MuxerCut Before;
  std::variant<std::monostate, AugmentedSample, MuxerTSUnit> Write;
  MuxerCut After;
};

// What a unit makes: its steps, then the error that stopped the segmenter
// (the steps before it still apply).
struct MuxerPlan {
  std::vector<MuxerStep> Steps;
  common::Status Status = common::Ok();
};

// Decides where segments and parts end and turns units into fMP4 samples or
// MPEG-TS units; runs on the writing task. It calls nothing of the muxer:
// each write gives a plan, which the muxer carries out (State::Apply), and
// the segmenter keeps its own account of the cuts it decided (whether the
// first segment began, where the segment and part in progress start).
class MuxerSegmenter {
 public:
  MuxerVariant Variant = MuxerVariant::Unset;
  Duration SegmentMinDuration{0};
  Duration PartMinDuration{0};

  [[nodiscard]] MuxerPlan WriteAV1(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const common::ByteView> tu);
  [[nodiscard]] MuxerPlan WriteVP9(MuxerTrack& t, NTP ntp, int64_t pts, common::ByteView frame);
  [[nodiscard]] MuxerPlan WriteH265(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                    std::span<const common::ByteView> au);
  [[nodiscard]] MuxerPlan WriteH264(MuxerTrack& t, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                    std::span<const common::ByteView> au);
  [[nodiscard]] MuxerPlan WriteOpus(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const common::ByteView> packets);
  [[nodiscard]] MuxerPlan WriteMPEG4Audio(MuxerTrack& t, NTP ntp, int64_t pts, std::span<const common::ByteView> aus);
  [[nodiscard]] MuxerPlan WriteKLV(MuxerTrack& t, NTP ntp, int64_t pts, common::ByteView data);
  [[nodiscard]] MuxerPlan WriteFLAC(MuxerTrack& t, NTP ntp, int64_t pts, common::ByteView frame);

 private:
  // Adds the step of one fMP4 sample (none while the sample is held back or
  // dropped); fails for a sample that cannot be placed.
  [[nodiscard]] common::Status FMP4WriteSample(MuxerPlan& plan, MuxerTrack& t, bool randomAccess,
                                               AugmentedSample sample);
  void FMP4AdjustPartDuration(Duration d);
  // Decides a cut and notes where the segment and part in progress start.
  [[nodiscard]] MuxerCut Cut(MuxerCutKind kind, Duration dts, NTP ntp);

  // fMP4, low latency: the part duration in use.
  std::set<int64_t> fmp4_sample_durations_;
  Duration fmp4_adjusted_part_duration_{0};
  bool fmp4_freeze_adjusted_part_duration_ = false;

  bool started_ = false;  // the first segment was decided
  Duration segment_start_dts_{0};
  Duration part_start_dts_{0};
};

// The part duration that whole samples of every seen duration fill well:
// from min up in steps of 5 ms, the first c with c ≥ s and
// c > ⌈c / s⌉ × s × 85 / 100 for every s; at least 5 s when none fits below.
[[nodiscard]] Duration FindCompatiblePartDuration(Duration min, const std::set<int64_t>& durations);

struct Muxer::State {
  Muxer* Owner = nullptr;  // not owned: the muxer whose settings these are
  std::mutex Mutex;        // see the banner
  Broadcast Changed;       // after every rotation and at Close
  std::vector<std::unique_ptr<MuxerTrack>> Tracks;
  std::unordered_map<const sundrel::Track*, MuxerTrack*> TrackByRecord;
  std::vector<std::unique_ptr<MuxerStream>> Streams;
  MuxerStream* LeadingStream = nullptr;
  std::string Prefix;
  std::unique_ptr<storage::Factory> Factory;
  MuxerSegmenter Segmenter;
  MuxerServer Server;
  bool Closed = false;

  // Carries out the plan of a write of track t: its cuts on every stream,
  // its writes into t's stream; answers the first error, or the plan's.
  [[nodiscard]] common::Status Apply(MuxerTrack& t, MuxerPlan plan);
  [[nodiscard]] common::Status ApplyCut(const MuxerCut& cut);
  [[nodiscard]] common::Status CreateFirstSegment(Duration nextDTS, NTP nextNTP);
  [[nodiscard]] common::Status RotateParts(Duration nextDTS);
  [[nodiscard]] common::Status RotateSegments(Duration nextDTS, NTP nextNTP);

  void EncodeWarning(const common::Error& e) const { Owner->OnEncodeError(e); }
};

}  // namespace sundrel
