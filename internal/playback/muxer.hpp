// The outputs of playback: a time range of recorded samples becomes one
// fragmented MP4 stream (written while the segments are read, about one
// second per track held) or one progressive MP4 file (sample references
// collected, payloads read from the segments only while the file is written).
//
//   playback::MuxerFMP4 m(&response);
//   m.writeInit(init);
//   m.setTrack(1);
//   m.writeSample(dts, ptsOffset, nonSync, size, loader);   // per sample
//   m.writeFinalDTS(end_dts);                               // after each run
//   auto ok = m.flush();          // ErrNoSegmentsFound when the range held nothing
//
// Times are ticks of the current track's timescale relative to the start of
// the output; samples before 0 are the pre-roll back to a key frame.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/sample.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace velm::playback {

// Yields a sample's payload: exactly its size in bytes, or an error.
using PayloadReader = std::function<common::Result<common::SharedBytes>()>;

class Muxer {
 public:
  virtual ~Muxer() = default;
  [[nodiscard]] virtual common::Status flush() = 0;
  virtual void setTrack(int id) = 0;
  virtual void writeFinalDTS(int64_t dts) = 0;
  virtual void writeInit(const pelkora::fmp4::Init& init) = 0;
  [[nodiscard]] virtual common::Status writeSample(int64_t dts, int32_t ptsOffset, bool isNonSyncSample,
                                                   uint32_t payloadSize, const PayloadReader& getPayload) = 0;
};

// Fragmented MP4: the initialisation part before the first fragment, then
// one fragment whenever a track has collected a second of samples. When the
// first sample at the start is not a key frame, the output begins with the
// samples since the key frame before it, in their own durations, and every
// track's times move by their length.
class MuxerFMP4 final : public Muxer {
 public:
  explicit MuxerFMP4(common::Writer* w) : w_(w) {}

  common::Status flush() override { return flushFragment(true); }
  void setTrack(int id) override;
  void writeFinalDTS(int64_t dts) override;
  void writeInit(const pelkora::fmp4::Init& init) override;
  common::Status writeSample(int64_t dts, int32_t ptsOffset, bool isNonSyncSample, uint32_t payloadSize,
                             const PayloadReader& getPayload) override;

 private:
  struct Track {
    int id = 0;
    uint32_t timeScale = 0;
    int64_t firstDTS = -1;  // of the first sample at or after the start
    int64_t lastDTS = 0;
    int64_t startDTS = 0;   // of samples[0]
    std::vector<pelkora::fmp4::Sample> samples;
  };

  [[nodiscard]] common::Status flushFragment(bool final);

  common::Writer* w_;
  std::optional<pelkora::fmp4::Init> init_;  // none once written
  bool initWritten_ = false;
  uint32_t nextSequenceNumber_ = 0;
  // Added to every time of the output, set at the first fragment: the
  // length of its pre-roll.
  std::optional<int64_t> shiftNs_;
  std::vector<Track> tracks_;
  Track* curTrack_ = nullptr;
  pelkora::seekablebuffer::Buffer outBuf_;
};

// Progressive MP4, written by flush. Every sample keeps its own
// composition offset, key frames included.
class MuxerMP4 final : public Muxer {
 public:
  explicit MuxerMP4(common::Writer* w) : w_(w) {}

  common::Status flush() override;
  void setTrack(int id) override;
  void writeFinalDTS(int64_t dts) override;
  void writeInit(const pelkora::fmp4::Init& init) override;
  common::Status writeSample(int64_t dts, int32_t ptsOffset, bool isNonSyncSample, uint32_t payloadSize,
                             const PayloadReader& getPayload) override;

 private:
  struct Track {
    pelkora::pmp4::Track track;
    int64_t lastDTS = 0;
  };

  common::Writer* w_;
  std::vector<Track> tracks_;
  Track* curTrack_ = nullptr;
};

}  // namespace velm::playback
