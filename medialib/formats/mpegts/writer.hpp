// The MPEG-TS writer: access units of a fixed set of tracks in, one
// single-program transport stream out, one PES per write.
//
//   common::BytesWriter sink;
//   Writer w;
//   w.W = &sink;
//   w.Tracks = {video, audio};           // PID 0: assigned from 256 on
//   if (auto ok = w.Initialize(); !ok) { ... }
//   w.WriteH264(*video, pts, dts, au);    // 90 kHz timestamps
//   w.WriteMPEG4Audio(*audio, pts, {aac_au});
//
// The writer frames each codec's payload (Annex B with access-unit
// delimiters, ADTS, LOAS, Opus access units, metadata access-unit cells),
// sets the random-access flags and timestamps, and sends PCRs on the leading
// track: the track of the first successful write, whose PID becomes the
// PMT's PCR PID for good. Its PES carry a PCR on the first write, then every
// third, and for video on every random-access unit too; the PCR runs 100 ms
// (9000 ticks) ahead of the unit's DTS or PTS. Timestamps are written modulo
// 2^33.
//
// W may be switched to another sink between writes (a segmenter does so at
// each segment); counters run on across sinks. A write error leaves the
// stream unusable. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/muxer.hpp"
#include "medialib/formats/mpegts/track.hpp"

namespace pelkora::mpegts {

class Writer {
 public:
  common::Writer* W = nullptr;  // the output; not owned
  std::vector<std::shared_ptr<Track>> Tracks;

  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Assigns PIDs to tracks that have none and declares every track in the
  // PMT. Errors: "unsupported codec", the muxer's refusal of a PID.
  [[nodiscard]] common::Status Initialize();

  // Writes PAT and PMT at once and returns the bytes written. Before any
  // write the PCR PID is the first track's.
  [[nodiscard]] common::Result<size_t> WriteTables();

  // Each write below puts out one PES of the given track, which must be one
  // of Tracks.

  // An access unit in decode order; an access-unit delimiter is put in front
  // unless it starts with one. Fails with "invalid access unit" for an empty
  // unit or one holding an empty NAL unit.
  [[nodiscard]] common::Status WriteH264(Track& track, int64_t pts, int64_t dts, std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteH265(Track& track, int64_t pts, int64_t dts, std::span<const common::ByteView> au);
  [[nodiscard]] common::Status WriteMPEG4Video(Track& track, int64_t pts, common::ByteView frame);
  [[nodiscard]] common::Status WriteMPEG1Video(Track& track, int64_t pts, common::ByteView frame);
  [[nodiscard]] common::Status WriteOpus(Track& track, int64_t pts, std::span<const common::ByteView> packets);
  // The track's codec must be MPEG4Audio (else "track codec is not MPEG-4 audio").
  [[nodiscard]] common::Status WriteMPEG4Audio(Track& track, int64_t pts, std::span<const common::ByteView> aus);
  [[nodiscard]] common::Status WriteMPEG4AudioLATM(Track& track, int64_t pts,
                                                   std::span<const common::ByteView> elements);
  // Fails with "only MPEG-1 audio is supported" when the first frame of the
  // track is an MPEG-2 low-sampling-frequency frame.
  [[nodiscard]] common::Status WriteMPEG1Audio(Track& track, int64_t pts, std::span<const common::ByteView> frames);
  [[nodiscard]] common::Status WriteAC3(Track& track, int64_t pts, common::ByteView frame);
  [[nodiscard]] common::Status WriteEAC3(Track& track, int64_t pts, common::ByteView frame);
  // The track's codec must be KLV (else "track codec is not KLV"); an
  // asynchronous unit goes out without a timestamp and pts is not used.
  [[nodiscard]] common::Status WriteKLV(Track& track, int64_t pts, common::ByteView unit);
  [[nodiscard]] common::Status WriteDVBSubtitle(Track& track, int64_t pts, common::ByteView data);

 private:
  // Forwards to whatever W is at the time of the write.
  class Sink : public common::Writer {
   public:
    explicit Sink(const mpegts::Writer& owner) : owner_(owner) {}
    [[nodiscard]] common::Status Write(common::ByteView data) override;

   private:
    const mpegts::Writer& owner_;  // back-reference, not owned
  };

  // The payload is `payload`, or the pieces when there are any.
  [[nodiscard]] common::Status WriteVideo(Track& track, int64_t pts, int64_t dts, bool random_access,
                                          common::ByteView payload, std::span<const common::ByteView> pieces = {});
  // An access unit in Annex B framing, gathered from its NAL units.
  [[nodiscard]] common::Status WriteAnnexB(Track& track, int64_t pts, int64_t dts, bool random_access,
                                           std::span<const common::ByteView> nalus);
  [[nodiscard]] common::Status WriteAudio(Track& track, int64_t pts, common::ByteView payload);
  [[nodiscard]] common::Status WriteData(Track& track, bool has_pts, int64_t pts, uint8_t stream_id,
                                         common::ByteView payload);
  // Chooses the leading track on the first write.
  void ChooseLeadingTrack(Track& track);
  // Whether this PES of the track carries a PCR; counts the leading track's PES.
  bool TakePCR(const Track& track, bool random_access);
  [[nodiscard]] common::Status WritePES(MuxerData d);

  Sink sink_{*this};
  std::unique_ptr<Muxer> mux_;
  std::vector<common::ByteView> pieces_;  // kept for its capacity
  uint16_t nextPID_ = 256;
  int pcrCounter_ = 0;
  bool leadingTrackChosen_ = false;
};

// Wraps a unit into metadata access-unit cells of at most 65,535 bytes each.
[[nodiscard]] common::Result<common::Bytes> WriteMetadataAUWrapper(common::ByteView unit);

}  // namespace pelkora::mpegts
