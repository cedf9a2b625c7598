/*
 * Adapts recorder::Recorder to the path's Recorder interface: the factory rejects a missing
 * stream, fills a new recorder from the settings and initializes it, and Close later awaits its
 * AsyncClose.
 */
#include "internal/core/path_recorder.hpp"

#include <memory>
#include <utility>

#include "internal/recorder/recorder.hpp"
#include "internal/stream/stream.hpp"

namespace velm::core {

namespace {

class PathRecorder final : public Recorder {
 public:
  PathRecorder(common::Runtime& runtime, std::shared_ptr<stream::Stream> s) : stream_(std::move(s)), rec_(runtime) {}

  common::Task<void> Close() override { co_await rec_.AsyncClose(); }

  recorder::Recorder& Get() { return rec_; }

 private:
  std::shared_ptr<stream::Stream> stream_;  // outlives rec_
  recorder::Recorder rec_;
};

}  // namespace

RecorderFactory PathRecorderFactory(common::Runtime& runtime) {
  // The returned factory keeps this pointer, so the runtime must outlive it.
  common::Runtime* rt = &runtime;
  return [rt](RecorderParams p) -> common::Result<std::unique_ptr<Recorder>> {
    if (p.Stream == nullptr) return common::Fail("path has no stream");
    // Copies the stream pointer rather than moving it, because p.Stream is read again below.
    auto pr = std::make_unique<PathRecorder>(*rt, p.Stream);
    recorder::Recorder& r = pr->Get();
    r.PathFormat = std::move(p.PathFormat);
    r.Format = p.Format.String();
    r.PartDuration = p.PartDuration.Nanoseconds();
    r.MaxPartSize = static_cast<uint64_t>(p.MaxPartSize);
    r.SegmentDuration = p.SegmentDuration.Nanoseconds();
    r.PathName = std::move(p.PathName);
    // Non-owning; stream_ in the same PathRecorder keeps the stream alive.
    r.Stream = p.Stream.get();
    r.OnSegmentCreate = std::move(p.OnSegmentCreate);
    r.OnSegmentComplete = std::move(p.OnSegmentComplete);
    r.Parent = p.Parent;
    // Must follow the assignments above, so that it sees the settings.
    r.Initialize();
    return std::unique_ptr<Recorder>(std::move(pr));
  };
}

}  // namespace velm::core
