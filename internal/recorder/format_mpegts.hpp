// The MPEG-TS container format of a run.
//
// One MPEG-TS writer serves the whole run. Its output goes through a 1 MiB
// buffer into a redirecting writer whose target is the current segment; a
// segment creates its file when the first bytes reach it. A segment switch
// only flushes the buffer into the old file and points the redirecting
// writer at the new segment, so the transport stream (tables, continuity
// counters, clock references, PIDs) runs on unbroken across the files of a
// run. Data reaches the disk when the buffer fills, at flushes at least
// `PartDuration` of decode time apart, and when a segment closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/io.hpp"
#include "internal/recorder/instance.hpp"
#include "medialib/formats/mpegts/writer.hpp"

namespace velm::recorder {

// A buffer of fixed capacity in front of a writer. The first error of the
// writer is kept and fails every later write and flush.
class BufferedWriter final : public common::Writer {
 public:
  BufferedWriter(common::Writer& w, size_t size) : w_(w), size_(size) { buf_.reserve(size); }

  [[nodiscard]] common::Status Write(common::ByteView data) override;
  [[nodiscard]] common::Status Flush();
  [[nodiscard]] size_t Buffered() const noexcept { return buf_.size(); }
  // Whether a write of the target failed (and was reported) before.
  [[nodiscard]] bool Failed() const noexcept { return err_.has_value(); }

 private:
  common::Writer& w_;  // not owned
  size_t size_;
  common::Bytes buf_;
  std::optional<common::Error> err_;
};

// Passes writes to its current target.
class DynamicWriter final : public common::Writer {
 public:
  common::Writer* w = nullptr;  // not owned

  [[nodiscard]] common::Status Write(common::ByteView data) override { return w->Write(data); }
};

class FormatMPEGTS;

class FormatMPEGTSSegment final : public common::Writer {
 public:
  FormatMPEGTSSegment(FormatMPEGTS& f, std::chrono::nanoseconds start_dts, TimePoint start_ntp);

  [[nodiscard]] common::Status Write(common::ByteView data) override;
  // Flushes the buffer into the file (creating it when bytes were pending),
  // closes the file and calls the completion hook.
  [[nodiscard]] common::Status Close();

  std::chrono::nanoseconds startDTS{0};
  TimePoint startNTP{};
  std::chrono::nanoseconds lastFlush{0};
  std::chrono::nanoseconds lastDTS{0};

 private:
  FormatMPEGTS& f_;  // owner
  std::string path_;
  platform::PositionedFile fi_;
  uint64_t offset_ = 0;
};

class FormatMPEGTSTrack {
 public:
  FormatMPEGTSTrack(FormatMPEGTS& f, std::shared_ptr<pelkora::mpegts::codecs::Codec> codec);

  // Applies the segment rules, then runs `write_op`, which puts the unit
  // into the MPEG-TS writer.
  template <typename F>
  [[nodiscard]] common::Status Write(std::chrono::nanoseconds dts, TimePoint ntp, bool random_access, F&& write_op);

  std::shared_ptr<pelkora::mpegts::Track> track;

 private:
  [[nodiscard]] common::Status Prepare(std::chrono::nanoseconds dts, TimePoint ntp, bool random_access);

  FormatMPEGTS& f_;  // owner
  DriftCheck drift_;
};

class FormatMPEGTS final : public Format {
 public:
  // A write costs about the same whatever its size: the buffer holds more
  // than `PartDuration` (1 s by default) of a feed of up to 8 Mbit/s, so such
  // a feed is written once per flush, fewer writes than ffmpeg's segment
  // muxer makes (256 KiB at a time).
  static constexpr size_t kBufferSize = 1024 * 1024;

  explicit FormatMPEGTS(RecorderInstance& ri) : ri(ri) {}
  ~FormatMPEGTS() override;

  [[nodiscard]] bool Initialize() override;
  void Close() override;

  RecorderInstance& ri;  // the run; not owned
  DynamicWriter dw;
  std::unique_ptr<BufferedWriter> bw;
  pelkora::mpegts::Writer mw;
  bool hasVideo = false;
  std::unique_ptr<FormatMPEGTSSegment> currentSegment;

 private:
  std::vector<std::unique_ptr<FormatMPEGTSTrack>> tracks_;
  // Units are written into a closed-over view list to avoid an allocation
  // per unit.
  std::vector<common::ByteView> views_;
};

template <typename F>
common::Status FormatMPEGTSTrack::Write(std::chrono::nanoseconds dts, TimePoint ntp, bool random_access,
                                        F&& write_op) {
  if (auto st = Prepare(dts, ntp, random_access); !st) return st;
  return write_op();
}

}  // namespace velm::recorder
