// Inside the stream: the decode times of a format whose pictures are
// reordered (H.264, H.265), worked out once for all the readers of the
// format.
//
// Units carry presentation times only; a decode time is derived from them
// and from the picture order of each access unit by an extractor that
// learns, as it goes, how many pictures the encoder holds back. What it
// gives depends on the unit it started at, so readers that started at
// different random-access units may get different times for the same unit.
// The stream therefore keeps one run of the extractor per start point: a
// reader added to the stream waits for the next random-access unit and
// joins the run that starts there (the readers waiting then all join the
// same one). A run that refuses a unit ends; its readers wait for the next
// random-access unit again. Runs whose extractors have reached the same
// state give the same times from there on, and merge: readers that joined a
// long-running stream at different times soon share one run.
//
//   DecodeTimes dt(DecodeTimes::Codec::H264);
//   std::vector<uint32_t> runs(readers, DecodeTimes::waiting);  // one per reader
//   dt.Extract(nalus, pts, random_access, runs);  // joins waiting readers
//   ... reader i reads dt.Result(runs[i]) ...
//   dt.Settle(runs);                              // ends, merges, drops runs
//
// One writer thread at a time; the readers' run numbers change only in
// Extract and Settle (and by the caller, under the stream's write lock,
// when readers come and go).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"
#include "medialib/codecs/h265/dts_extractor.hpp"

namespace velm::stream {

class DecodeTimes {
 public:
  enum class Codec { H264, H265 };
  // The run number of a reader that waits for a random-access unit.
  static constexpr uint32_t waiting = UINT32_MAX;

  // What a run made of the last unit.
  struct Result {
    std::optional<int64_t> DTS;
    // Why there is no DTS when the run refused the unit.
    std::optional<common::Error> Err;
  };

  explicit DecodeTimes(Codec codec) : codec_(codec) {}

  // The unit's decode time in every run (its NAL units in decode order, its
  // presentation time). At a random-access unit the waiting readers (those
  // of `runs` at `waiting`) join a run that starts there. An H.264 access
  // unit without a picture has no decode time, and changes no run.
  void Extract(std::span<const common::ByteView> au, int64_t pts, bool random_access, std::span<uint32_t> runs);

  // The result of run `run` for the last unit.
  [[nodiscard]] const Result& ResultOf(uint32_t run) const { return runs_[run].result; }
  // Runs there are.
  [[nodiscard]] size_t Runs() const noexcept { return runs_.size(); }

  // After the readers have their results: the readers of a run that refused
  // the unit wait again, runs in the same state merge, runs without readers
  // go. The readers' run numbers are changed to match.
  void Settle(std::span<uint32_t> runs);

 private:
  using Extractor = std::variant<pelkora::h264::DTSExtractor, pelkora::h265::DTSExtractor>;
  struct Run {
    Extractor extractor;
    Result result;
    bool ended = false;
  };

  [[nodiscard]] bool HasPicture(std::span<const common::ByteView> au) const;

  Codec codec_;
  std::vector<Run> runs_;
  // Settle's room, kept from unit to unit.
  std::vector<uint32_t> target_;
  std::vector<uint32_t> readers_;
};

}  // namespace velm::stream
