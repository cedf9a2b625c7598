// Inside the stream: the state of each media and format of OrigDesc, and
// the write pipeline of one format.
//
// A `StreamFormat` lives as long as its stream, across every change of
// writer: its RTP encoder, once made, keeps SSRC, sequence numbers and RTP
// time running without a break. It completes each unit once for all the
// readers of the format: besides the unit itself, whether decoding can
// start there and its decode time (UnitInfo), in the readers' decode-time
// runs for H.264 and H.265. Its state is not locked: one writer task
// writes one format at a time, under the read lock of the stream's mutex;
// the reader registrations change only under the write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/timescale.hpp"
#include "internal/ntpestimator/ntpestimator.hpp"
#include "internal/stream/decode_times.hpp"
#include "internal/stream/fanout.hpp"
#include "internal/stream/rtp_coders.hpp"
#include "internal/stream/unit_remuxers.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::stream {

class Stream;

class StreamFormat {
 public:
  StreamFormat(Stream& stream, std::shared_ptr<rivelka::format::Format> orig_format,
               const rivelka::description::Media& out_media);

  [[nodiscard]] const std::shared_ptr<rivelka::format::Format>& OrigFormat() const { return orig_format_; }
  [[nodiscard]] const std::shared_ptr<rivelka::format::Format>& OutFormat() const { return out_format_; }

  // The writer needs an encoder and none exists yet: makes one with a random
  // SSRC, sequence number and RTP time offset.
  [[nodiscard]] bool HasEncoder() const { return rtp_encoder_ != nullptr; }
  [[nodiscard]] bool ForceRemux() const { return force_remux_; }
  [[nodiscard]] common::Status CreateEncoder();
  // Makes the encoder of a stream that takes on offline content while a
  // writer's packets pass unchanged: it continues their SSRC, numbering and
  // RTP time, so that readers see no break. Without packets passed yet, or
  // with an encoder already there, as CreateEncoder.
  [[nodiscard]] common::Status ContinueWithEncoder();
  // From now on every unit gets an NTP time estimated from the server's
  // clock (a stream that takes on offline content, which has none), running
  // on from the writer's own times.
  void EstimateNTP();

  // Completes one unit written through `decoder` (none when the writer hands
  // payloads) and hands it on; a failure drops it and counts it. The
  // caller has a common::WakeBatch open on this thread.
  void WriteUnit(RTPDecoder* decoder, unit::Unit u);

  // Reader registrations (under the stream's write lock).
  void AddReader(ReaderState* r, const OnDataFunc* callback);
  void RemoveReader(ReaderState* r);

  // The offset added to every PTS of an always-available stream.
  void SetPTSOffset(int64_t offset) { pts_offset_ = offset; }
  // Of a stream not (yet) always available: the largest PTS written, as a
  // duration; nothing before the first unit.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> LastTime() const;

 private:
  [[nodiscard]] common::Status Complete(RTPDecoder* decoder, unit::Unit& u);

  // Fills what the stream works out of the unit for its readers.
  void FillInfos(SharedUnit& shared);
  // The reader's share of them.
  [[nodiscard]] const UnitInfo* InfoOf(const SharedUnit& shared, size_t reader) const;

  struct OnData {
    ReaderState* reader;
    const OnDataFunc* callback;
  };

  Stream& stream_;
  std::shared_ptr<rivelka::format::Format> orig_format_;
  std::shared_ptr<rivelka::format::Format> out_format_;
  const rivelka::description::Media& out_media_;
  int clock_rate_ = 0;
  bool force_remux_ = false;
  int64_t pts_offset_ = 0;
  std::optional<int64_t> last_pts_;
  FormatUpdater format_updater_;
  UnitRemuxer unit_remuxer_;
  std::unique_ptr<RTPEncoder> rtp_encoder_;
  uint32_t rtp_time_offset_ = 0;
  // The last packets passed unchanged: SSRC, sequence number of the last
  // one, and the offset of their RTP time to the PTS.
  struct Passed {
    uint32_t ssrc = 0;
    uint16_t sequence_number = 0;
    uint32_t time_offset = 0;
  };
  std::optional<Passed> passed_;
  std::optional<ntpestimator::Estimator> ntp_estimator_;
  // Without an estimator: the PTS and NTP time of the last unit, where an
  // estimator made later takes up the writer's times.
  std::optional<std::pair<int64_t, std::chrono::system_clock::time_point>> last_ntp_;
  std::vector<OnData> on_datas_;
  // The units that readers let go, freed by the writer (see UnitReturns).
  std::shared_ptr<UnitReturns> returns_ = std::make_shared<UnitReturns>();
  // Of a format whose pictures are reordered: the decode-time runs, and the
  // run of each reader (by its place in on_datas_).
  std::unique_ptr<DecodeTimes> decode_times_;
  std::vector<uint32_t> runs_;
  // Whether the readers read one UnitInfo per run of the last unit.
  bool by_run_ = false;
  std::vector<common::ByteView> views_;  // room for each unit's views
};

class StreamMedia {
 public:
  StreamMedia(Stream& stream, std::shared_ptr<rivelka::description::Media> orig_media);

  [[nodiscard]] const std::shared_ptr<rivelka::description::Media>& OrigMedia() const { return orig_media_; }
  [[nodiscard]] const std::shared_ptr<rivelka::description::Media>& OutMedia() const { return out_media_; }
  [[nodiscard]] const std::vector<std::unique_ptr<StreamFormat>>& Formats() const { return formats_; }
  // The state of a format of OrigMedia, or nullptr.
  [[nodiscard]] StreamFormat* Find(const rivelka::format::Format* orig_format) const;

 private:
  std::shared_ptr<rivelka::description::Media> orig_media_;
  std::shared_ptr<rivelka::description::Media> out_media_;
  std::vector<std::unique_ptr<StreamFormat>> formats_;
};

// A duration of `ticks` at `clock_rate`; none for a format without a clock.
[[nodiscard]] constexpr std::chrono::nanoseconds TicksToDuration(int64_t ticks, int64_t clock_rate) {
  return clock_rate <= 0 ? std::chrono::nanoseconds(0) : common::TicksToDuration(ticks, clock_rate);
}
using common::DurationToTicks;
using common::DurationToTicksRoundedUp;

}  // namespace velm::stream
