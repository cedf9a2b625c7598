// The reader of progressive MP4 files.
//
// One walk over the box tree, in file order, accepting only the layout of a
// plain progressive file: one moov whose tracks each carry a complete sample
// table. The mdat may come before or after the moov and is never read here.

#include <limits>
#include <optional>

#include "common/format.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace pelkora::pmp4 {
namespace {

__extension__ using int128 = __int128;

enum class readState {
  waitingFtyp,
  waitingMoov,
  waitingMvhd,
  waitingTrak,
  waitingMdia,
  waitingElst,
  waitingTkhd,
  waitingMdhd,
  waitingStsd,
  readingCodec,
  waitingStts,
  waitingSampleTables,
};

common::Error unexpected(mp4::BoxType t) { return common::Error(common::Sprintf("unexpected box '%v'", t)); }

// Loads one payload. It checks the payload against the end of the source
// before allocating, so that a size in a hostile header costs no memory.
struct payloadLoader {
  mp4::ReadSeeker* src;
  uint64_t pos;
  uint32_t size;

  common::Result<common::SharedBytes> operator()() const {
    auto end = src->Seek(0, mp4::SeekEnd);
    if (!end) return common::Fail(end.error());
    const auto length = static_cast<uint64_t>(*end);
    if (pos >= length) return common::Fail(common::ErrEOF);
    if (size > length - pos) return common::Fail(mp4::ErrUnexpectedEOF);
    if (auto p = src->Seek(static_cast<int64_t>(pos), mp4::SeekStart); !p) return common::Fail(p.error());
    common::Bytes buf(size);
    if (auto ok = mp4::ReadFull(*src, buf); !ok) return common::Fail(ok.error());
    return common::SharedBytes(std::move(buf));
  }
};

class reader {
 public:
  reader(Presentation& p, mp4::ReadSeeker& src) : p_(p), src_(src) {}

  common::Status run() {
    auto ok = mp4::ReadBoxStructure(src_, [this](mp4::ReadHandle& h) { return handle(h); });
    if (!ok) return ok;
    if (!(state_ == readState::waitingTrak || (state_ == readState::waitingSampleTables && stcoReceived_))) {
      return common::Fail("parse error");
    }
    commitTrack();
    if (p_.Tracks.empty()) return common::Fail("no tracks found");
    return common::Ok();
  }

 private:
  common::Status handle(mp4::ReadHandle& h);
  common::Status readMdhd(mp4::ReadHandle& h);
  common::Status readStts(mp4::ReadHandle& h);
  common::Status readStss(mp4::ReadHandle& h);
  common::Status readCtts(mp4::ReadHandle& h);
  common::Status readStsc(mp4::ReadHandle& h);
  common::Status readStsz(mp4::ReadHandle& h);
  common::Status readChunkOffsets(const std::vector<uint64_t>& offsets);
  common::Result<int32_t> timeOffset(uint64_t sampleDuration) const;

  // Moves the finished track into the presentation, unless its sample
  // entry had no supported codec.
  void commitTrack() {
    if (cur_ && !curDetached_) {
      totalSamples_ += cur_->Samples.size();
      p_.Tracks.push_back(std::move(*cur_));
    }
    cur_.reset();
  }

  Presentation& p_;
  mp4::ReadSeeker& src_;
  readState state_ = readState::waitingFtyp;
  uint32_t movieTimeScale_ = 0;
  uint64_t totalSamples_ = 0;  // of the tracks already committed

  std::optional<Track> cur_;
  bool curDetached_ = false;
  std::vector<mp4::ElstEntry> curEdits_;
  std::vector<uint32_t> curChunks_;  // sample count of each chunk
  uint64_t curSamplesInChunks_ = 0;
  std::vector<uint32_t> curSampleSizes_;
  bool stszReceived_ = false;
  bool stcoReceived_ = false;
  uint64_t trackDuration_ = 0;
  bool trackDurationV1_ = false;
  std::optional<mp4::CodecBoxesReader> codecReader_;
};

common::Status reader::handle(mp4::ReadHandle& h) {
  if (state_ == readState::readingCodec) {
    auto ok = codecReader_->Read(h);
    if (ok) return ok;
    if (!ok.error().Is(mp4::ErrReadEnded)) return ok;
    if (codecReader_->Codec) {
      cur_->Codec = std::move(*codecReader_->Codec);
    } else {
      curDetached_ = true;  // no codec that the system supports
    }
    codecReader_.reset();
    state_ = readState::waitingStts;
  }

  const mp4::BoxType t = h.Type();
  if (!t.IsPrintable()) return common::Ok();
  const auto is = [&](const char(&name)[5]) { return t == mp4::BoxType(name); };
  const auto in = [&](readState s) { return state_ == s; };

  if (is("ftyp")) {
    if (!in(readState::waitingFtyp)) return common::Fail(unexpected(t));
    state_ = readState::waitingMoov;
    return common::Ok();
  }
  if (is("moov")) {
    if (!in(readState::waitingMoov)) return common::Fail(unexpected(t));
    state_ = readState::waitingMvhd;
    return h.Expand();
  }
  if (is("mvhd")) {
    if (!in(readState::waitingMvhd)) return common::Fail(unexpected(t));
    mp4::Mvhd mvhd;
    if (auto ok = h.ReadPayloadInto(mvhd); !ok) return ok;
    movieTimeScale_ = mvhd.Timescale;  // of the edit lists
    state_ = readState::waitingTrak;
    return common::Ok();
  }
  if (is("trak")) {
    if (!(in(readState::waitingTrak) || (in(readState::waitingSampleTables) && stcoReceived_))) {
      return common::Fail(unexpected(t));
    }
    commitTrack();
    cur_.emplace();
    curDetached_ = false;
    curEdits_.clear();
    curChunks_.clear();
    curSamplesInChunks_ = 0;
    curSampleSizes_.clear();
    stszReceived_ = false;
    stcoReceived_ = false;
    trackDuration_ = 0;
    trackDurationV1_ = false;
    state_ = readState::waitingTkhd;
    return h.Expand();
  }
  if (is("tkhd")) {
    if (!in(readState::waitingTkhd)) return common::Fail(unexpected(t));
    mp4::Tkhd tkhd;
    if (auto ok = h.ReadPayloadInto(tkhd); !ok) return ok;
    cur_->ID = static_cast<int>(tkhd.TrackID);
    state_ = readState::waitingMdia;
    return common::Ok();
  }
  if (is("edts")) {
    if (!in(readState::waitingMdia)) return common::Fail(unexpected(t));
    state_ = readState::waitingElst;
    return h.Expand();
  }
  if (is("elst")) {
    if (!in(readState::waitingElst)) return common::Fail(unexpected(t));
    mp4::Elst elst;
    if (auto ok = h.ReadPayloadInto(elst); !ok) return ok;
    curEdits_ = std::move(elst.Entries);
    state_ = readState::waitingMdhd;
    return common::Ok();
  }
  if (is("mdia")) {
    if (!(in(readState::waitingMdia) || in(readState::waitingMdhd))) return common::Fail(unexpected(t));
    state_ = readState::waitingMdhd;
    return h.Expand();
  }
  if (is("mdhd")) {
    if (!in(readState::waitingMdhd)) return common::Fail(unexpected(t));
    if (auto ok = readMdhd(h); !ok) return ok;
    state_ = readState::waitingStsd;
    return common::Ok();
  }
  if (is("minf") || is("stbl")) {
    if (!in(readState::waitingStsd)) return common::Fail(unexpected(t));
    return h.Expand();
  }
  if (is("stsd")) {
    if (!in(readState::waitingStsd)) return common::Fail(unexpected(t));
    codecReader_.emplace();
    state_ = readState::readingCodec;
    return h.Expand();
  }
  if (is("stts")) {
    if (!in(readState::waitingStts)) return common::Fail(unexpected(t));
    if (auto ok = readStts(h); !ok) return ok;
    state_ = readState::waitingSampleTables;
    return common::Ok();
  }
  if (is("stss")) {
    if (!in(readState::waitingSampleTables)) return common::Fail(unexpected(t));
    return readStss(h);
  }
  if (is("ctts")) {
    if (!in(readState::waitingSampleTables)) return common::Fail(unexpected(t));
    return readCtts(h);
  }
  if (is("stsc")) {
    if (!in(readState::waitingSampleTables)) return common::Fail(unexpected(t));
    return readStsc(h);
  }
  if (is("stsz")) {
    if (!in(readState::waitingSampleTables) || stszReceived_) return common::Fail(unexpected(t));
    return readStsz(h);
  }
  // Chunk offsets in 32 or 64 bits: files whose payloads pass 4 GiB need
  // the latter.
  if (is("stco")) {
    if (!in(readState::waitingSampleTables) || !stszReceived_ || stcoReceived_) return common::Fail(unexpected(t));
    mp4::Stco stco;
    if (auto ok = h.ReadPayloadInto(stco); !ok) return ok;
    return readChunkOffsets(std::vector<uint64_t>(stco.ChunkOffsets.begin(), stco.ChunkOffsets.end()));
  }
  if (is("co64")) {
    if (!in(readState::waitingSampleTables) || !stszReceived_ || stcoReceived_) return common::Fail(unexpected(t));
    mp4::Co64 co64;
    if (auto ok = h.ReadPayloadInto(co64); !ok) return ok;
    return readChunkOffsets(co64.ChunkOffsets);
  }
  if (is("mvex")) return common::Fail("fragmented MP4 files are not supported");
  return common::Ok();  // hdlr, vmhd, smhd, dinf, mdat, free, udta, ...
}

common::Status reader::readMdhd(mp4::ReadHandle& h) {
  mp4::Mdhd mdhd;
  if (auto ok = h.ReadPayloadInto(mdhd); !ok) return ok;
  if (mdhd.Timescale == 0) return common::Fail("invalid timescale");
  cur_->TimeScale = mdhd.Timescale;
  trackDuration_ = mdhd.Version <= 1 ? mdhd.Duration : 0;
  trackDurationV1_ = mdhd.Version == 1;
  return common::Ok();
}

// TimeOffset of the current track, from the edit list: empty edits delay
// the track, and the media time of the first real edit is the part of the
// media that is not presented (encoder delay, audio priming, or the time
// before a reordered first sample). A media duration longer than the
// samples gives the delay exactly, in the track's time scale, instead of the
// empty edits' movie time scale (the writer of this package counts a late
// track's delay into its media duration).
common::Result<int32_t> reader::timeOffset(uint64_t sampleDuration) const {
  int128 empty = 0;  // in the movie time scale
  int64_t mediaTime = 0;
  for (const auto& e : curEdits_) {
    if (e.MediaTime == -1) {
      empty += e.SegmentDuration;
      continue;
    }
    mediaTime = e.MediaTime;
    break;
  }
  if (mediaTime < 0) return common::Fail("invalid elst");

  int128 delay = 0;
  if (trackDuration_ > sampleDuration) {
    if (trackDurationV1_ && trackDuration_ >= (uint64_t{1} << 63)) return common::Fail("invalid duration");
    delay = trackDuration_ - sampleDuration;
  } else if (movieTimeScale_ != 0) {
    delay = empty * cur_->TimeScale / movieTimeScale_;
  }
  const int128 offset = delay - mediaTime;
  if (offset > std::numeric_limits<int32_t>::max() || offset < std::numeric_limits<int32_t>::min()) {
    return common::Fail("invalid duration");
  }
  return static_cast<int32_t>(offset);
}

common::Status reader::readStts(mp4::ReadHandle& h) {
  mp4::Stts stts;
  if (auto ok = h.ReadPayloadInto(stts); !ok) return ok;
  auto& samples = cur_->Samples;
  uint64_t sum = 0;
  for (const auto& e : stts.Entries) {
    if (samples.size() + e.SampleCount > MaxSamples) return common::Fail("max samples reached");
    if (totalSamples_ + samples.size() + e.SampleCount > MaxPresentationSamples) {
      return common::Fail("max samples reached");
    }
    Sample s;
    s.Duration = e.SampleDelta;
    samples.insert(samples.end(), e.SampleCount, s);
    sum += uint64_t{e.SampleDelta} * e.SampleCount;
  }
  auto offset = timeOffset(sum);
  if (!offset) return common::Fail(offset.error());
  cur_->TimeOffset = *offset;
  return common::Ok();
}

common::Status reader::readStss(mp4::ReadHandle& h) {
  mp4::Stss stss;
  if (auto ok = h.ReadPayloadInto(stss); !ok) return ok;
  auto& samples = cur_->Samples;
  for (auto& s : samples) s.IsNonSyncSample = true;
  for (uint32_t n : stss.SampleNumbers) {
    if (n == 0 || n > samples.size()) return common::Fail("invalid stss");
    samples[n - 1].IsNonSyncSample = false;
  }
  return common::Ok();
}

common::Status reader::readCtts(mp4::ReadHandle& h) {
  mp4::Ctts ctts;
  if (auto ok = h.ReadPayloadInto(ctts); !ok) return ok;
  auto& samples = cur_->Samples;
  size_t i = 0;
  for (const auto& e : ctts.Entries) {
    if (e.SampleCount > samples.size() - i) return common::Fail("invalid ctts");
    int32_t offset = 0;
    if (ctts.Version == 0) {
      offset = static_cast<int32_t>(static_cast<uint32_t>(e.SampleOffset));
    } else if (ctts.Version == 1) {
      offset = static_cast<int32_t>(e.SampleOffset);
    }
    for (uint32_t k = 0; k < e.SampleCount; ++k) samples[i++].PTSOffset = offset;
  }
  return common::Ok();
}

common::Status reader::readStsc(mp4::ReadHandle& h) {
  mp4::Stsc stsc;
  if (auto ok = h.ReadPayloadInto(stsc); !ok) return ok;
  const uint64_t sampleCount = cur_->Samples.size();
  for (size_t i = 0; i < stsc.Entries.size(); ++i) {
    const auto& e = stsc.Entries[i];
    if (e.SamplesPerChunk == 0) return common::Fail("invalid stsc");
    uint64_t chunks = 0;
    if (i + 1 < stsc.Entries.size()) {
      chunks = static_cast<uint32_t>(stsc.Entries[i + 1].FirstChunk - e.FirstChunk);
    } else {
      const uint64_t remaining = sampleCount - std::min(sampleCount, curSamplesInChunks_);
      if (remaining % e.SamplesPerChunk != 0) return common::Fail("invalid stsc");
      chunks = remaining / e.SamplesPerChunk;
    }
    if (curChunks_.size() + chunks > MaxChunks) return common::Fail("invalid stsc");
    for (uint64_t c = 0; c < chunks; ++c) {
      curSamplesInChunks_ += e.SamplesPerChunk;
      if (curSamplesInChunks_ > sampleCount) return common::Fail("invalid stsc");
      curChunks_.push_back(e.SamplesPerChunk);
    }
  }
  return common::Ok();
}

common::Status reader::readStsz(mp4::ReadHandle& h) {
  mp4::Stsz stsz;
  if (auto ok = h.ReadPayloadInto(stsz); !ok) return ok;
  if (stsz.SampleCount != cur_->Samples.size()) return common::Fail("invalid stsz");
  if (stsz.SampleSize != 0) {
    curSampleSizes_.assign(stsz.SampleCount, stsz.SampleSize);
  } else {
    curSampleSizes_ = std::move(stsz.EntrySizes);
  }
  stszReceived_ = true;
  return common::Ok();
}

// Gives every sample its size and a loader at its position: the samples of
// each chunk lie back to back from the chunk's offset. The chunks must cover
// exactly the samples of the track, so that none is left without a loader.
common::Status reader::readChunkOffsets(const std::vector<uint64_t>& offsets) {
  if (offsets.size() != curChunks_.size()) return common::Fail("invalid stco");
  auto& samples = cur_->Samples;
  if (curSamplesInChunks_ != samples.size()) return common::Fail("invalid stsc");
  size_t i = 0;
  for (size_t c = 0; c < curChunks_.size(); ++c) {
    uint64_t pos = offsets[c];
    for (uint32_t k = 0; k < curChunks_[c]; ++k, ++i) {
      const uint32_t size = curSampleSizes_[i];
      if (size == 0) return common::Fail("invalid sample size");
      samples[i].PayloadSize = size;
      samples[i].GetPayload = payloadLoader{&src_, pos, size};
      pos += size;
    }
  }
  stcoReceived_ = true;
  return common::Ok();
}

}  // namespace

common::Status Presentation::Unmarshal(mp4::ReadSeeker& r) {
  reader rd(*this, r);
  return rd.run();
}

}  // namespace pelkora::pmp4
