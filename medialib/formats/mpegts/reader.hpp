// The MPEG-TS reader: one program's tracks out of a transport stream, each
// PES handed to the callback of its track, split into the units of its codec.
//
//   Reader r;
//   r.R = &input;
//   if (auto ok = r.Initialize(); !ok) { ... }    // reads ahead to the PMT
//   for (const auto& track : r.Tracks()) {
//     if (track->Codec->Kind() == codecs::Kind::H264) {
//       r.OnDataH264(*track, [](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
//         ...
//         return common::Ok();
//       });
//     }
//   }
//   r.OnDecodeError([](const common::Error& err) { log(err); });
//   for (;;) {
//     if (auto ok = r.Read(); !ok) break;   // ErrEOF at the end of the input
//   }
//
// `Initialize` reads until the first PMT, makes one track per entry (codecs
// it does not know become `codecs::Unsupported`), reads on to the first PES
// of AAC, AC-3 and E-AC-3 tracks for their parameters, then starts over from
// the first byte of the input, which it kept (at most 1 MiB: beyond it fails
// with "max recorded size exceeded"). A later PMT, or another program's,
// changes nothing.
//
// Each `Read` handles one demultiplexed item and calls at most one callback,
// synchronously. Timestamps are the PES's 90 kHz values as carried (33 bits;
// see TimeDecoder); asynchronous KLV, which has none, gets the PTS of the
// last PES header seen on any PID, and is dropped before one was seen.
// The byte strings handed to a callback are slices of a buffer made for that
// PES alone: the callback may keep them.
//
// Damaged input never fails `Read`: lost sync ("skipped %d bytes"), packets
// and tables that do not parse, PES on undeclared PIDs, PES without PTS and
// PES whose payload does not split into units are reported through the
// decode-error callback, and the PES concerned is dropped whole. `Read`
// returns ErrEOF once the input has ended and every PES still being
// assembled was delivered, the input's own error when it fails, and the
// error of a callback unchanged. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/track.hpp"

namespace pelkora::rewindablereader {
class Reader;
}

namespace pelkora::mpegts {

namespace detail {
class PreDemuxer;
class RobustDemuxer;
}  // namespace detail

using ReaderOnDecodeErrorFunc = std::function<void(const common::Error& err)>;
using ReaderOnDataH264Func =
    std::function<common::Status(int64_t pts, int64_t dts, std::span<const common::SharedBytes> au)>;
using ReaderOnDataH265Func =
    std::function<common::Status(int64_t pts, int64_t dts, std::span<const common::SharedBytes> au)>;
using ReaderOnDataMPEGxVideoFunc = std::function<common::Status(int64_t pts, const common::SharedBytes& frame)>;
using ReaderOnDataMPEG4VideoFunc = std::function<common::Status(int64_t pts, const common::SharedBytes& frame)>;
using ReaderOnDataMPEG1VideoFunc = std::function<common::Status(int64_t pts, const common::SharedBytes& frame)>;
using ReaderOnDataOpusFunc = std::function<common::Status(int64_t pts, std::span<const common::SharedBytes> packets)>;
using ReaderOnDataMPEG4AudioFunc = std::function<common::Status(int64_t pts, std::span<const common::SharedBytes> aus)>;
using ReaderOnDataMPEG4AudioLATMFunc =
    std::function<common::Status(int64_t pts, std::span<const common::SharedBytes> elements)>;
using ReaderOnDataMPEG1AudioFunc =
    std::function<common::Status(int64_t pts, std::span<const common::SharedBytes> frames)>;
using ReaderOnDataAC3Func = std::function<common::Status(int64_t pts, const common::SharedBytes& frame)>;
using ReaderOnDataEAC3Func = std::function<common::Status(int64_t pts, const common::SharedBytes& frame)>;
using ReaderOnDataKLVFunc = std::function<common::Status(int64_t pts, const common::SharedBytes& unit)>;
using ReaderOnDataDVBSubtitleFunc = std::function<common::Status(int64_t pts, const common::SharedBytes& data)>;

class Reader {
 public:
  common::Reader* R = nullptr;  // the input; not owned

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads ahead to the PMT (and to the first PES of tracks that need it)
  // and builds the tracks. Errors: ErrEOF when the input ends first, the
  // input's own error, "max recorded size exceeded", "unable to decode
  // ADTS: %w", "invalid AC-3 frame: %w", "invalid E-AC-3 frame: %w",
  // "invalid Opus audio descriptor: %w". The reader is unusable after one.
  // Callbacks registered before are dropped.
  [[nodiscard]] common::Status Initialize();

  // The tracks in PMT order, Unsupported ones included.
  [[nodiscard]] const std::vector<std::shared_ptr<Track>>& Tracks() const { return tracks_; }

  // Replaces the decode-error callback (a no-op until then).
  void OnDecodeError(ReaderOnDecodeErrorFunc cb);

  // Each registers the callback of a track, replacing an earlier one. Units
  // are checked and split as follows; a failing check goes to the
  // decode-error callback and the PES is dropped:
  // - H.264, H.265: Annex B, without a leading access-unit delimiter
  //   ("empty access unit" when nothing else is left);
  // - MPEG-1/2 and MPEG-4 video (OnDataMPEGxVideo serves both): the payload
  //   ("empty frame");
  // - audio: the PTS must equal the DTS ("PTS is not equal to DTS"); Opus
  //   access units, ADTS frames ("invalid ADTS: %w"), LOAS AudioMuxElements,
  //   MPEG-1 audio frames (which must fill the payload exactly), one AC-3
  //   frame that fills the payload ("unexpected frame size: got %d,
  //   expected %d"), one E-AC-3 payload;
  // - KLV: a synchronous track's metadata access-unit cells joined into one
  //   unit, else the payload ("empty KLV payload"); a track of another codec
  //   is read as asynchronous KLV;
  // - DVB subtitles: the payload ("empty payload").
  void OnDataH264(const Track& track, ReaderOnDataH264Func cb);
  void OnDataH265(const Track& track, ReaderOnDataH265Func cb);
  void OnDataMPEGxVideo(const Track& track, ReaderOnDataMPEGxVideoFunc cb);
  void OnDataMPEG4Video(const Track& track, ReaderOnDataMPEG4VideoFunc cb);
  void OnDataMPEG1Video(const Track& track, ReaderOnDataMPEG1VideoFunc cb);
  void OnDataOpus(const Track& track, ReaderOnDataOpusFunc cb);
  void OnDataMPEG4Audio(const Track& track, ReaderOnDataMPEG4AudioFunc cb);
  void OnDataMPEG4AudioLATM(const Track& track, ReaderOnDataMPEG4AudioLATMFunc cb);
  void OnDataMPEG1Audio(const Track& track, ReaderOnDataMPEG1AudioFunc cb);
  void OnDataAC3(const Track& track, ReaderOnDataAC3Func cb);
  void OnDataEAC3(const Track& track, ReaderOnDataEAC3Func cb);
  void OnDataKLV(const Track& track, ReaderOnDataKLVFunc cb);
  void OnDataDVBSubtitle(const Track& track, ReaderOnDataDVBSubtitleFunc cb);

  // Handles at most one demultiplexed item.
  [[nodiscard]] common::Status Read();

 private:
  // Checks and splits one PES payload and calls the user's callback.
  using OnDataFunc = std::function<common::Status(int64_t pts, int64_t dts, const common::SharedBytes& payload)>;

  // Reports a failed check of a PES and drops it.
  common::Status Drop(const common::Error& err);
  void SetOnData(const Track& track, OnDataFunc fn);

  std::unique_ptr<rewindablereader::Reader> rr_;
  std::unique_ptr<detail::PreDemuxer> preDem_;
  std::unique_ptr<detail::RobustDemuxer> dem_;
  std::vector<std::shared_ptr<Track>> tracks_;
  std::map<uint16_t, std::shared_ptr<Track>> tracksByPID_;
  ReaderOnDecodeErrorFunc onDecodeError_;
  std::map<uint16_t, OnDataFunc> onData_;
};

// Joins the cells of a metadata access-unit wrapper (ISO/IEC 13818-1
// 2.12.4) into one unit. Errors: those of the cells, "unexpected sequence
// number: %d, expected %d", "unexpected cell_fragment_indication %v",
// "unread bytes detected".
[[nodiscard]] common::Result<common::SharedBytes> ReadMetadataAUWrapper(const common::SharedBytes& payload);

}  // namespace pelkora::mpegts
