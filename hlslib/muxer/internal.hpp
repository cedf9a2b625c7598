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
  int64_t dts = 0;
  NTP ntp;
};

struct MuxerTrack {
  std::shared_ptr<Track> track;
  MuxerVariant variant = MuxerVariant::Unset;
  MuxerStream* stream = nullptr;  // not owned: the stream that holds this track
  int index = 0;                  // position in the muxer's Tracks
  bool isLeading = false;
  bool firstRandomAccessReceived = false;

  // MPEG-TS.
  std::shared_ptr<pelkora::mpegts::Track> mpegtsTrack;
  int64_t mpegtsAACPTS = 0;
  bool mpegtsAACPTSInitialized = false;

  // fMP4: the one sample held back until the next one gives its duration,
  // the samples of the part in progress and the DTS of the first of them.
  std::optional<AugmentedSample> fmp4NextSample;
  std::vector<pelkora::fmp4::Sample> fmp4Samples;
  int64_t fmp4StartDTS = 0;
};

// A part of a low-latency (or, as a whole segment, plain fMP4) segment.
class MuxerPart {
 public:
  uint64_t segmentMaxSize = 0;
  std::string streamID;
  std::vector<MuxerTrack*> streamTracks;
  MuxerSegmentFMP4* segment = nullptr;  // not owned: the segment this part belongs to
  Duration startDTS{0};
  std::string prefix;
  uint64_t id = 0;
  std::shared_ptr<storage::Part> storagePart;
  std::string path;
  bool isIndependent = false;
  Duration endDTS{0};

  // Creates the part's storage in its segment's file.
  void Initialize();
  // "reached maximum segment size" when the segment would grow beyond the
  // limit; nothing changes then.
  [[nodiscard]] common::Status WriteSample(MuxerTrack& track, const AugmentedSample& sample);
  // Writes the fragment of the samples collected so far into storage.
  [[nodiscard]] common::Status Finalize(Duration nextDTS);
  [[nodiscard]] Duration GetDuration() const { return endDTS - startDTS; }
};

// A kept entry of a stream: a segment or a gap.
class MuxerSegment {
 public:
  virtual ~MuxerSegment() = default;
  // Removes the stored data.
  virtual void Close() = 0;
  [[nodiscard]] virtual common::Status Finalize(Duration endDTS) = 0;
  [[nodiscard]] virtual Duration GetDuration() const = 0;
  [[nodiscard]] virtual const std::string& GetPath() const = 0;
  [[nodiscard]] virtual uint64_t GetSize() const = 0;
  [[nodiscard]] virtual common::Result<std::unique_ptr<storage::ReadCloser>> Reader() = 0;
  // Of a segment, not a gap.
  [[nodiscard]] virtual NTP GetStartNTP() const { return {}; }
  [[nodiscard]] virtual Duration GetStartDTS() const { return Duration(0); }
  [[nodiscard]] virtual uint64_t GetID() const { return 0; }
};

class MuxerGap final : public MuxerSegment {
 public:
  explicit MuxerGap(Duration d) : duration_(d) {}
  void Close() override {}
  common::Status Finalize(Duration) override { return common::Ok(); }
  Duration GetDuration() const override { return duration_; }
  const std::string& GetPath() const override { return path_; }
  uint64_t GetSize() const override { return 0; }
  common::Result<std::unique_ptr<storage::ReadCloser>> Reader() override { return common::Fail("unimplemented"); }

 private:
  Duration duration_;
  std::string path_;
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
  common::Writer* target = nullptr;  // not owned
  common::Status Write(common::ByteView data) override {
    if (target == nullptr) return common::Fail("no segment to write into");
    return target->Write(data);
  }
};

class MuxerSegmentMPEGTS final : public MuxerSegment {
 public:
  uint64_t segmentMaxSize = 0;
  std::string prefix;
  storage::Factory* factory = nullptr;  // not owned
  std::string streamID;
  pelkora::mpegts::Writer* writer = nullptr;  // not owned: the stream's
  uint64_t id = 0;
  NTP startNTP;
  Duration startDTS{0};
  std::shared_ptr<storage::File> file;
  std::shared_ptr<storage::Part> part;
  std::unique_ptr<BufferedPartWriter> bw;
  uint64_t size = 0;
  std::string path;
  Duration endDTS{0};

  [[nodiscard]] common::Status Initialize();
  void Close() override { file->Remove(); }
  common::Status Finalize(Duration end) override;
  Duration GetDuration() const override { return endDTS - startDTS; }
  const std::string& GetPath() const override { return path; }
  uint64_t GetSize() const override { return file->Size(); }
  common::Result<std::unique_ptr<storage::ReadCloser>> Reader() override { return file->Reader(); }
  NTP GetStartNTP() const override { return startNTP; }
  Duration GetStartDTS() const override { return startDTS; }
  uint64_t GetID() const override { return id; }

  [[nodiscard]] common::Status WriteH264(MuxerTrack& track, int64_t pts, int64_t dts,
                                         std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteMPEG4Audio(MuxerTrack& track, int64_t pts, std::span<const common::ByteView> aus);
  [[nodiscard]] common::Status WriteKLV(MuxerTrack& track, int64_t pts, common::ByteView data);
};

class MuxerSegmentFMP4 final : public MuxerSegment {
 public:
  std::string prefix;
  storage::Factory* factory = nullptr;  // not owned
  std::string streamID;
  uint64_t id = 0;
  NTP startNTP;
  Duration startDTS{0};
  std::string path;
  std::shared_ptr<storage::File> file;
  uint64_t size = 0;  // payload bytes so far
  std::vector<std::shared_ptr<MuxerPart>> parts;  // finished parts (low latency)
  Duration endDTS{0};

  [[nodiscard]] common::Status Initialize();
  void Close() override { file->Remove(); }
  common::Status Finalize(Duration end) override;
  Duration GetDuration() const override { return endDTS - startDTS; }
  const std::string& GetPath() const override { return path; }
  uint64_t GetSize() const override { return file->Size(); }
  common::Result<std::unique_ptr<storage::ReadCloser>> Reader() override { return file->Reader(); }
  NTP GetStartNTP() const override { return startNTP; }
  Duration GetStartDTS() const override { return startDTS; }
  uint64_t GetID() const override { return id; }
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
  Muxer::State* muxer = nullptr;  // not owned: the muxer's state, which owns this stream
  MuxerVariant variant = MuxerVariant::Unset;
  std::vector<MuxerTrack*> tracks;  // not owned: the muxer's
  std::string id;
  bool isLeading = false;
  bool isRendition = false;
  std::string name;
  std::string language;
  bool isDefault = false;
  uint64_t nextSegmentID = 0;
  uint64_t nextPartID = 0;

  // MPEG-TS.
  SwitchableWriter switchableWriter;
  std::unique_ptr<pelkora::mpegts::Writer> mpegtsWriter;

  std::deque<std::shared_ptr<MuxerSegment>> segments;  // kept entries, oldest first
  std::shared_ptr<MuxerSegment> nextSegment;           // in progress
  std::shared_ptr<MuxerPart> nextPart;                 // in progress (fMP4)
  bool initFilePresent = false;
  common::SharedBytes initFile;
  uint64_t segmentDeleteCount = 0;
  bool closed = false;
  int64_t targetDuration = 0;  // seconds
  Duration partTargetDuration{0};

  [[nodiscard]] common::Status Initialize();
  [[nodiscard]] bool IsVideo() const;
  // "video/mp4" or "audio/mp4".
  [[nodiscard]] const char* FMP4ContentType() const;

  [[nodiscard]] MuxerSegmentMPEGTS* SegmentMPEGTS() const {
    return static_cast<MuxerSegmentMPEGTS*>(nextSegment.get());
  }
  [[nodiscard]] MuxerSegmentFMP4* SegmentFMP4() const { return static_cast<MuxerSegmentFMP4*>(nextSegment.get()); }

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
// progress, the next one starting at `dts` (and `ntp`).
struct MuxerCut {
  enum class Kind { None, FirstSegment, Segments, Parts };
  Kind kind = Kind::None;
  Duration dts{0};
  NTP ntp;
};

// A unit for the MPEG-TS segment in progress.
struct MuxerTSUnit {
  enum class Kind { H264, MPEG4Audio, KLV };
  Kind kind = Kind::H264;
  int64_t pts = 0;
  int64_t dts = 0;                          // H.264
  std::span<const common::ByteView> units;  // H.264 and MPEG-4 audio: the caller's, valid during the write
  common::ByteView data;                    // KLV
};

// One step of a write, in the muxer's order: the cut before, the write into
// the segment or part in progress (an fMP4 sample of the track, an MPEG-TS
// unit, or nothing), the cut after.
struct MuxerStep {
  MuxerCut before;
  std::variant<std::monostate, AugmentedSample, MuxerTSUnit> write;
  MuxerCut after;
};

// What a unit makes: its steps, then the error that stopped the segmenter
// (the steps before it still apply).
struct MuxerPlan {
  std::vector<MuxerStep> steps;
  common::Status status = common::Ok();
};

// Decides where segments and parts end and turns units into fMP4 samples or
// MPEG-TS units; runs on the writing task. It calls nothing of the muxer:
// each write gives a plan, which the muxer carries out (State::Apply), and
// the segmenter keeps its own account of the cuts it decided (whether the
// first segment began, where the segment and part in progress start).
class MuxerSegmenter {
 public:
  MuxerVariant variant = MuxerVariant::Unset;
  Duration segmentMinDuration{0};
  Duration partMinDuration{0};

  // fMP4, low latency: the part duration in use.
  std::set<int64_t> fmp4SampleDurations;
  Duration fmp4AdjustedPartDuration{0};
  bool fmp4FreezeAdjustedPartDuration = false;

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
  [[nodiscard]] MuxerCut Cut(MuxerCut::Kind kind, Duration dts, NTP ntp);

  bool started_ = false;  // the first segment was decided
  Duration segment_start_dts_{0};
  Duration part_start_dts_{0};
};

// The part duration that whole samples of every seen duration fill well:
// from min up in steps of 5 ms, the first c with c ≥ s and
// c > ⌈c / s⌉ × s × 85 / 100 for every s; at least 5 s when none fits below.
[[nodiscard]] Duration FindCompatiblePartDuration(Duration min, const std::set<int64_t>& durations);

struct Muxer::State {
  Muxer* muxer = nullptr;  // not owned: the muxer whose settings these are
  std::mutex mutex;        // see the banner
  Broadcast changed;       // after every rotation and at Close
  std::vector<std::unique_ptr<MuxerTrack>> tracks;
  std::unordered_map<const Track*, MuxerTrack*> trackByRecord;
  std::vector<std::unique_ptr<MuxerStream>> streams;
  MuxerStream* leadingStream = nullptr;
  std::string prefix;
  std::unique_ptr<storage::Factory> factory;
  MuxerSegmenter segmenter;
  MuxerServer server;
  bool closed = false;

  // Carries out the plan of a write of track t: its cuts on every stream,
  // its writes into t's stream; answers the first error, or the plan's.
  [[nodiscard]] common::Status Apply(MuxerTrack& t, MuxerPlan plan);
  [[nodiscard]] common::Status ApplyCut(const MuxerCut& cut);
  [[nodiscard]] common::Status CreateFirstSegment(Duration nextDTS, NTP nextNTP);
  [[nodiscard]] common::Status RotateParts(Duration nextDTS);
  [[nodiscard]] common::Status RotateSegments(Duration nextDTS, NTP nextNTP);

  void EncodeWarning(const common::Error& e) const { muxer->OnEncodeError(e); }
};

}  // namespace sundrel
