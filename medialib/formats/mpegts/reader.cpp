/*
 * Turns a transport stream into per-track callbacks, in two passes over the same input. Initialize
 * reads ahead through a rewindable reader to find the PMT and build the tracks, then rewinds and
 * creates the demuxers that Read uses from the first byte on. Read takes one item, works out its
 * timestamps and looks up the handler stored for its PID. The OnData methods store those handlers,
 * each wrapping the user's callback with the checks and splitting its codec needs. Handlers report
 * bad payloads through Drop, which lets reading go on, whereas an error from the user's callback
 * is returned from Read.
 */
#include "medialib/formats/mpegts/reader.hpp"

#include "common/format.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "medialib/codecs/eac3/sync_info.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"
#include "medialib/formats/mpegts/robust_demuxer.hpp"
#include "medialib/formats/mpegts/substructs/metadata.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"
#include "medialib/rewindablereader/reader.hpp"

namespace pelkora::mpegts {
namespace {

// Compared with the whole first byte of a NAL unit, not just with its type bits.
constexpr uint8_t H264DelimiterHeader = 0x09;  // forbidden bit 0, nal_ref_idc 0, type 9
// H.265 keeps the type in bits 1 to 6 of this byte: 35 << 1 = 0x46.
constexpr uint8_t H265DelimiterHeader = 0x46;  // type 35 (AUD_NUT), first header byte

// The NAL units of an Annex B payload as slices of it, a leading access-unit
// delimiter left out.
common::Result<std::vector<common::SharedBytes>> SplitAccessUnit(const common::SharedBytes& payload,
                                                                 uint8_t delimiter) {
  auto nalus = h264::AnnexB::Unmarshal(payload);
  if (!nalus) return common::Fail(nalus.error());
  size_t first = 0;
  // Only the first NAL unit is tested; a delimiter further on is passed through. The emptiness
  // checks must come before the byte is read.
  if (!nalus->empty() && !(*nalus)[0].empty() && (*nalus)[0][0] == delimiter) first = 1;
  // Holds both for a payload without NAL units (0 == 0) and for one with a lone delimiter (1 ==
  // 1), so callbacks get at least one unit.
  if (first == nalus->size()) return common::Fail("empty access unit");
  std::vector<common::SharedBytes> au;
  au.reserve(nalus->size() - first);
  // Sub turns a view into the payload into a slice that shares its buffer, so the units outlive
  // this call without being copied.
  for (size_t i = first; i < nalus->size(); ++i) au.push_back(payload.Sub((*nalus)[i]));
  return au;
}

// Read sets dts to pts when a PES carries only a PTS, so for audio this arises only when both are
// present and differ.
common::Error PTSNotEqualDTS() { return common::Error("PTS is not equal to DTS"); }

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares the types
// behind the unique_ptr members, and destroying those needs the complete types.
Reader::Reader() = default;
Reader::~Reader() = default;

// Can be called again: state from an earlier run is cleared first. If it fails, tracks_ stays
// empty and dem_ null, so Read then answers "reader is not initialized".
common::Status Reader::Initialize() {
  if (R == nullptr) return common::Fail("reader has no input");
  rr_ = std::make_unique<rewindablereader::Reader>();
  rr_->R = R;
  tracks_.clear();
  tracksByPID_.clear();
  onDecodeError_ = nullptr;
  onData_.clear();
  preDem_.reset();
  dem_.reset();

  // Problems met while reading ahead are not reported: the replay meets
  // them again and reports them to the callback registered by then.
  detail::PreDemuxer pre;
  // These demuxers serve the read-ahead alone. They pull through rr_, which records what passes so
  // that it can be replayed.
  pre.R = rr_.get();
  detail::RobustDemuxer dem(pre);

  PMTData pmt;
  for (;;) {
    auto d = dem.NextData();
    // The input ending before a PMT was seen comes out here as well.
    if (!d) return common::Fail(d.error());
    if (d->PMT) {
      pmt = std::move(*d->PMT);
      break;
    }
  }

  std::vector<std::shared_ptr<Track>> tracks;
  for (const auto& es : pmt.ElementaryStreams) {
    auto track = std::make_shared<Track>();
    // The track gets the same demuxer so that it can read on for its codec parameters, continuing
    // where the previous track stopped.
    if (auto ok = track->Unmarshal(dem, es); !ok) return ok;
    tracks.push_back(std::move(track));
  }
  // Published only once every track was built, so a failure halfway leaves no partial list.
  tracks_ = std::move(tracks);
  // emplace does not overwrite: if two PMT entries share a PID, both are listed in tracks_ but the
  // first one is used for lookups.
  for (const auto& t : tracks_) tracksByPID_.emplace(t->PID, t);

  // The replay needs new demuxers, since the local ones hold state from further on in the stream.
  // preDem_ must exist before dem_, which is constructed on a reference to it.
  rr_->Rewind();
  preDem_ = std::make_unique<detail::PreDemuxer>();
  preDem_->R = rr_.get();
  dem_ = std::make_unique<detail::RobustDemuxer>(*preDem_);
  return common::Ok();
}

void Reader::OnDecodeError(ReaderOnDecodeErrorFunc cb) {
  // Three copies are kept: this one for Drop, the other two for problems the demuxers find
  // themselves. Replacing the callback has to update all of them.
  onDecodeError_ = std::move(cb);
  if (preDem_) preDem_->OnDecodeError = onDecodeError_;
  if (dem_) dem_->OnDecodeError = onDecodeError_;
}

common::Status Reader::Drop(const common::Error& err) {
  // Returning Ok is what keeps damaged input from ending the caller's read loop; handlers simply
  // return the result of Drop.
  if (onDecodeError_) onDecodeError_(err);
  return common::Ok();
}

// Keyed by PID, so the Track need not outlive the call. The codec is not compared with the kind of
// callback. The handlers capture this, which stays valid because Reader cannot be copied or moved.
void Reader::SetOnData(const Track& track, OnDataFunc fn) { onData_[track.PID] = std::move(fn); }

common::Status Reader::Read() {
  if (!dem_) return common::Fail("reader is not initialized");
  auto d = dem_->NextData();
  if (!d) return common::Fail(d.error());
  if (!d->PES) return common::Ok();  // PAT, PMT

  const auto track = tracksByPID_.find(d->PID);
  if (track == tracksByPID_.end()) {
    return Drop(common::Errorf("received data from undeclared track with PID %d", d->PID));
  }

  int64_t pts = 0;
  int64_t dts = 0;
  // Codec may be null, hence the test before the cast. Only asynchronous KLV takes its time from
  // elsewhere; everything else must carry a PTS of its own.
  const auto* klv = track->second->Codec ? codecs::As<codecs::KLV>(*track->second->Codec) : nullptr;
  if (klv != nullptr && !klv->Synchronous) {
    // Dropped without a report: there is no PTS yet to borrow. On this path dts stays 0, which the
    // KLV handlers ignore.
    if (!d->LastPTS) return common::Ok();
    pts = *d->LastPTS;
  } else {
    const auto& o = d->PES->Header.OptionalHeader;
    // The optional header can be absent altogether, so it is tested before its indicator is read.
    if (!o || (o->PTSDTSIndicator != PTSDTSIndicatorOnlyPTS && o->PTSDTSIndicator != PTSDTSIndicatorBoth)) {
      return Drop(common::Error("PTS is missing"));
    }
    pts = o->PTS;
    dts = o->PTSDTSIndicator == PTSDTSIndicatorBoth ? o->DTS : pts;
  }

  // Looked up after the timestamp checks, so a missing PTS is reported even for a track nobody
  // registered a callback for.
  const auto cb = onData_.find(d->PID);
  if (cb == onData_.end()) return common::Ok();
  return cb->second(pts, dts, d->PES->Payload);
}

void Reader::OnDataH264(const Track& track, ReaderOnDataH264Func cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    auto au = SplitAccessUnit(payload, H264DelimiterHeader);
    if (!au) return Drop(au.error());
    return cb(pts, dts, *au);
  });
}

void Reader::OnDataH265(const Track& track, ReaderOnDataH265Func cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    auto au = SplitAccessUnit(payload, H265DelimiterHeader);
    if (!au) return Drop(au.error());
    return cb(pts, dts, *au);
  });
}

void Reader::OnDataMPEGxVideo(const Track& track, ReaderOnDataMPEGxVideoFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t, const common::SharedBytes& payload) {
    // The frame is handed over unparsed; being non-empty is the only condition. The MPEG-4 and
    // MPEG-1 variants below share this handler.
    if (payload.empty()) return Drop(common::Error("empty frame"));
    return cb(pts, payload);
  });
}

void Reader::OnDataMPEG4Video(const Track& track, ReaderOnDataMPEG4VideoFunc cb) {
  OnDataMPEGxVideo(track, std::move(cb));
}

void Reader::OnDataMPEG1Video(const Track& track, ReaderOnDataMPEG1VideoFunc cb) {
  OnDataMPEGxVideo(track, std::move(cb));
}

void Reader::OnDataOpus(const Track& track, ReaderOnDataOpusFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    std::vector<common::SharedBytes> packets;
    // Each round consumes one access unit, control header included, and keeps only its packet. The
    // callback runs after the loop, so one bad unit discards the packets already collected from
    // this PES.
    for (common::ByteView rest = payload; !rest.empty();) {
      substructs::OpusAccessUnit au;
      auto n = au.Unmarshal(rest);
      if (!n) return Drop(n.error());
      packets.push_back(payload.Sub(au.Packet));
      rest = rest.subspan(*n);
    }
    return cb(pts, packets);
  });
}

void Reader::OnDataMPEG4Audio(const Track& track, ReaderOnDataMPEG4AudioFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    mpeg4audio::ADTSPackets pkts;
    if (auto ok = pkts.Unmarshal(payload); !ok) return Drop(common::Errorf("invalid ADTS: %w", ok.error()));
    std::vector<common::SharedBytes> aus;
    aus.reserve(pkts.size());
    // p.AU is a view into the payload, as Sub requires; the slices share its buffer.
    for (const auto& p : pkts) aus.push_back(payload.Sub(p.AU));
    return cb(pts, aus);
  });
}

void Reader::OnDataMPEG4AudioLATM(const Track& track, ReaderOnDataMPEG4AudioLATMFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    mpeg4audio::AudioSyncStream s;
    // The payload is parsed as a whole before anything is delivered, so an error leaves no
    // elements to pass on.
    if (auto ok = s.Unmarshal(payload); !ok) return Drop(ok.error());
    std::vector<common::SharedBytes> elements;
    elements.reserve(s.AudioMuxElements.size());
    for (const auto& el : s.AudioMuxElements) elements.push_back(payload.Sub(el));
    return cb(pts, elements);
  });
}

void Reader::OnDataMPEG1Audio(const Track& track, ReaderOnDataMPEG1AudioFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    std::vector<common::SharedBytes> frames;
    for (common::ByteView rest = payload; !rest.empty();) {
      mpeg1audio::FrameHeader h;
      if (auto ok = h.Unmarshal(rest); !ok) return Drop(ok.error());
      const auto len = static_cast<size_t>(h.FrameLen());
      // A zero length would make the loop spin forever, and a length beyond the rest would make
      // first() overrun. With 576-byte frames, a payload of 1152 bytes gives two frames; one of
      // 1000 fails on the second, with 424 left, and the first is not delivered either.
      if (len == 0 || rest.size() < len) return Drop(common::Error("buffer is too short"));
      frames.push_back(payload.Sub(rest.first(len)));
      rest = rest.subspan(len);
    }
    return cb(pts, frames);
  });
}

// A PES may hold several (E-)AC-3 frames (ffmpeg packs small ones three to a
// PES): each is delivered on its own, timed by the frames before it.
void Reader::OnDataAC3(const Track& track, ReaderOnDataAC3Func cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    // Unlike the handlers that collect a list, this one calls back inside the loop: frames ahead
    // of a damaged one have already been delivered when Drop is reached.
    for (size_t offset = 0; offset < payload.size();) {
      const common::SharedBytes rest = payload.Slice(offset);
      ac3::SyncInfo si;
      if (auto ok = si.Unmarshal(rest); !ok) return Drop(ok.error());
      const auto size = static_cast<size_t>(si.FrameSize());
      // The size test keeps the loop advancing and the slice in range; the rate test protects the
      // division below.
      if (size == 0 || size > rest.size() || si.SampleRate() == 0) {
        return Drop(common::Errorf("unexpected frame size: got %d, expected %d", rest.size(), si.FrameSize()));
      }
      // An error from the callback leaves at once, and the remaining frames of the PES are not
      // offered.
      if (auto ok = cb(pts, rest.Slice(0, size)); !ok) return ok;
      // At 48000 Hz a frame lasts 138240000 / 48000 = 2880 ticks. At 44100 Hz the result is cut to
      // 3134, but the rounding does not build up across PES packets, as each starts from its own
      // PTS.
      pts += int64_t{1536} * 90000 / si.SampleRate();  // 6 blocks of 256 samples
      offset += size;
    }
    return common::Ok();
  });
}

void Reader::OnDataEAC3(const Track& track, ReaderOnDataEAC3Func cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t dts, const common::SharedBytes& payload) {
    if (pts != dts) return Drop(PTSNotEqualDTS());
    for (size_t offset = 0; offset < payload.size();) {
      const common::SharedBytes rest = payload.Slice(offset);
      eac3::SyncInfo si;
      if (auto ok = si.Unmarshal(rest); !ok) return Drop(ok.error());
      // The field holds the frame size in 16-bit words minus one: 383 means 768 bytes. The result
      // is at least 2, so no test for zero is needed here.
      const size_t size = (size_t{si.Frmsiz} + 1) * 2;
      if (size > rest.size() || si.SampleRate() == 0) {
        return Drop(common::Errorf("unexpected frame size: got %d, expected %d", rest.size(), size));
      }
      if (auto ok = cb(pts, rest.Slice(0, size)); !ok) return ok;
      // Audio blocks of 256 samples: 1, 2, 3 or 6 (always 6 at the reduced rates).
      static constexpr int64_t kBlocks[4] = {1, 2, 3, 6};
      // Fscod 3 marks the reduced rates, for which the block count is fixed and the code is not
      // consulted. Otherwise code 1, for example, means 2 blocks, and 512 samples at 48000 Hz
      // advance pts by 960. The mask keeps the index inside the table.
      const int64_t blocks = si.Fscod == 3 ? 6 : kBlocks[si.Numblkscod & 3];
      pts += blocks * 256 * 90000 / si.SampleRate();
      offset += size;
    }
    return common::Ok();
  });
}

void Reader::OnDataKLV(const Track& track, ReaderOnDataKLVFunc cb) {
  // The choice is made once, at registration, from the track passed in; the stored handler does
  // not look at the codec again.
  const auto* klv = track.Codec ? codecs::As<codecs::KLV>(*track.Codec) : nullptr;
  if (klv != nullptr && klv->Synchronous) {
    SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t, const common::SharedBytes& payload) {
      auto unit = ReadMetadataAUWrapper(payload);
      // Any fault in the cells drops the whole unit; no partly joined unit reaches the callback.
      if (!unit) return Drop(unit.error());
      return cb(pts, *unit);
    });
    return;
  }
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t, const common::SharedBytes& payload) {
    if (payload.empty()) return Drop(common::Error("empty KLV payload"));
    return cb(pts, payload);
  });
}

void Reader::OnDataDVBSubtitle(const Track& track, ReaderOnDataDVBSubtitleFunc cb) {
  SetOnData(track, [this, cb = std::move(cb)](int64_t pts, int64_t, const common::SharedBytes& payload) {
    if (payload.empty()) return Drop(common::Error("empty payload"));
    return cb(pts, payload);
  });
}

// A unit in a single cell is returned as a slice of the payload without copying; one spread over
// several cells is joined in a new buffer. Cells numbered 0, 1, 2 with indications 2, 0, 1 form
// one unit of three parts.
common::Result<common::SharedBytes> ReadMetadataAUWrapper(const common::SharedBytes& payload) {
  const common::ByteView buf = payload;
  substructs::MetadataAUCell cell;
  auto n = cell.Unmarshal(buf);
  if (!n) return common::Fail(n.error());
  if (cell.SequenceNumber != 0) {
    return common::Fail(common::Errorf("unexpected sequence number: %d, expected %d", int{cell.SequenceNumber}, 0));
  }
  switch (cell.CellFragmentIndication) {
    case 3:  // a complete unit
      // The unit must fill the payload exactly; bytes after it are an error rather than ignored.
      if (*n != buf.size()) return common::Fail("unread bytes detected");
      return payload.Sub(cell.AUCellData);
    case 2:  // the first cell of several
      break;
    default:
      return common::Fail(
          common::Errorf("unexpected cell_fragment_indication %v", int{cell.CellFragmentIndication}));
  }

  common::Bytes unit(cell.AUCellData.begin(), cell.AUCellData.end());
  // pos counts whole cells, headers included, whereas unit grows only by their data.
  size_t pos = *n;
  for (int expected = 1;; ++expected) {
    substructs::MetadataAUCell next;
    auto m = next.Unmarshal(buf.subspan(pos));
    if (!m) return common::Fail(m.error());
    // Checked before the data is appended, so a lost, repeated or reordered cell fails the unit
    // instead of corrupting it.
    if (int{next.SequenceNumber} != expected) {
      return common::Fail(
          common::Errorf("unexpected sequence number: %d, expected %d", int{next.SequenceNumber}, expected));
    }
    unit.insert(unit.end(), next.AUCellData.begin(), next.AUCellData.end());
    pos += *m;
    switch (next.CellFragmentIndication) {
      case 0:  // a middle cell
        // Applies to the for loop, not the switch, so expected is incremented for the next cell.
        continue;
      case 1:  // the last cell
        if (pos != buf.size()) return common::Fail("unread bytes detected");
        return common::SharedBytes(std::move(unit));
      // Indications 2 and 3 would start a new unit before this one has ended, so they are refused
      // here.
      default:
        return common::Fail(
            common::Errorf("unexpected cell_fragment_indication %v", int{next.CellFragmentIndication}));
    }
  }
}

}  // namespace pelkora::mpegts
