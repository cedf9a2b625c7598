#include "medialib/formats/fmp4/part.hpp"

#include <limits>
#include <optional>

#include "common/format.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/mp4/writer.hpp"

namespace pelkora::fmp4 {
namespace {

using mp4::BoxType;

// sample_is_non_sync_sample of the sample flags (ISO/IEC 14496-12 8.8.3.1).
constexpr uint32_t SampleIsNonSyncSample = 0x00010000;

// The track run of one track, its data offset still 0.
common::Result<mp4::Trun> MakeTrun(const PartTrack& track) {
  mp4::Trun trun;
  trun.Version = 1;
  trun.Flags = mp4::TrunDataOffsetPresent | mp4::TrunSampleDurationPresent | mp4::TrunSampleSizePresent;
  trun.Entries.reserve(track.Samples.size());
  for (const auto& s : track.Samples) {
    if (s.IsNonSyncSample) trun.Flags |= mp4::TrunSampleFlagsPresent;
    if (s.PTSOffset != 0) trun.Flags |= mp4::TrunSampleCompositionTimeOffsetPresent;
    if (s.Payload.size() > std::numeric_limits<uint32_t>::max()) return common::Fail("part is too big");
    mp4::TrunEntry e;
    e.SampleDuration = s.Duration;
    e.SampleSize = static_cast<uint32_t>(s.Payload.size());
    e.SampleFlags = s.IsNonSyncSample ? SampleIsNonSyncSample : 0;
    e.SampleCompositionTimeOffset = s.PTSOffset;
    trun.Entries.push_back(e);
  }
  return trun;
}

}  // namespace

common::Status Part::Marshal(mp4::WriteSeeker& sink) const {
  mp4::Writer w(sink);

  auto moof_offset = w.WriteBoxStart(mp4::ContainerBox("moof"));
  if (!moof_offset) return common::Fail(moof_offset.error());
  mp4::Mfhd mfhd;
  mfhd.SequenceNumber = SequenceNumber;
  COMMON_RETURN_IF_ERROR(w.WriteBox(mfhd));

  struct Run {
    mp4::Trun trun;
    int64_t offset = 0;      // of the trun box
    uint64_t data_start = 0; // of the track's first sample, within the mdat data
  };
  std::vector<Run> runs;
  runs.reserve(Tracks.size());
  uint64_t data_size = 0;
  for (const auto& track : Tracks) {
    COMMON_RETURN_IF_ERROR(w.WriteBoxStart(mp4::ContainerBox("traf")));
    mp4::Tfhd tfhd;
    tfhd.Flags = mp4::TfhdDefaultBaseIsMoof;
    tfhd.TrackID = static_cast<uint32_t>(track.ID);
    COMMON_RETURN_IF_ERROR(w.WriteBox(tfhd));
    mp4::Tfdt tfdt;
    tfdt.Version = 1;
    tfdt.BaseMediaDecodeTime = track.BaseTime;
    COMMON_RETURN_IF_ERROR(w.WriteBox(tfdt));
    auto trun = MakeTrun(track);
    if (!trun) return common::Fail(trun.error());
    auto trun_offset = w.WriteBox(*trun);
    if (!trun_offset) return common::Fail(trun_offset.error());
    COMMON_RETURN_IF_ERROR(w.EndBox());  // traf
    runs.push_back(Run{std::move(*trun), *trun_offset, data_size});
    for (const auto& s : track.Samples) data_size += s.Payload.size();
  }
  COMMON_RETURN_IF_ERROR(w.EndBox());  // moof

  auto mdat_offset = w.WriteBoxStart(mp4::ContainerBox("mdat"));
  if (!mdat_offset) return common::Fail(mdat_offset.error());
  // Every data offset counts from the moof's first byte and must fit the
  // signed 32-bit field; so must the mdat's size its own.
  const int64_t data_base = *mdat_offset + 8 - *moof_offset;
  if (data_size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max() - data_base)) {
    return common::Fail("part is too big");
  }
  for (const auto& track : Tracks) {
    for (const auto& s : track.Samples) COMMON_RETURN_IF_ERROR(w.Write(s.Payload));
  }
  COMMON_RETURN_IF_ERROR(w.EndBox());  // mdat

  for (auto& run : runs) {
    run.trun.DataOffset = static_cast<int32_t>(data_base + static_cast<int64_t>(run.data_start));
    COMMON_RETURN_IF_ERROR(w.RewriteBox(run.offset, run.trun));
  }
  return common::Ok();
}

namespace {

// States of the reader's walk.
enum class PartsState {
  WaitingMoof,  // 0
  WaitingMfhd,  // 1
  WaitingTraf,  // 2: traf or mdat expected
  InTraf,       // 3: tfhd, tfdt, trun, another traf or mdat expected
};

class PartsReader {
 public:
  PartsReader(Parts& parts, const common::SharedBytes& byts) : parts_(parts), byts_(byts) {}

  common::Status Run() {
    mp4::BytesReader src(byts_);
    if (auto ok = mp4::ReadBoxStructure(src, [this](mp4::ReadHandle& h) { return Handle(h); }); !ok) return ok;
    if (state_ != PartsState::WaitingMoof) return common::Fail("decode error");
    return common::Ok();
  }

 private:
  common::Status Handle(mp4::ReadHandle& h) {
    const BoxType t = h.Type();
    if (!t.IsPrintable() || !h.IsKnownType()) return common::Ok();

    if (t == BoxType("moof")) {
      if (state_ != PartsState::WaitingMoof) return common::Fail("unexpected moof");
      parts_.emplace_back();
      moof_offset_ = h.Info().Offset;
      state_ = PartsState::WaitingMfhd;
      return h.Expand();
    }
    if (t == BoxType("mfhd")) {
      if (state_ != PartsState::WaitingMfhd) return common::Fail("unexpected mfhd");
      mp4::Mfhd mfhd;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(mfhd));
      parts_.back().SequenceNumber = mfhd.SequenceNumber;
      state_ = PartsState::WaitingTraf;
      return common::Ok();
    }
    if (t == BoxType("traf")) {
      if (state_ != PartsState::WaitingTraf && state_ != PartsState::InTraf) {
        return common::Fail("unexpected traf");
      }
      COMMON_RETURN_IF_ERROR(CheckTrackComplete());
      parts_.back().Tracks.emplace_back();
      has_track_ = true;
      tfhd_.reset();
      tfdt_.reset();
      state_ = PartsState::InTraf;
      return h.Expand();
    }
    if (t == BoxType("tfhd")) {
      if (state_ != PartsState::InTraf || tfhd_) return common::Fail("unexpected tfhd");
      mp4::Tfhd tfhd;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(tfhd));
      CurrentTrack().ID = static_cast<int>(tfhd.TrackID);
      tfhd_ = tfhd;
      return common::Ok();
    }
    if (t == BoxType("tfdt")) {
      if (state_ != PartsState::InTraf || tfdt_) return common::Fail("unexpected tfdt");
      mp4::Tfdt tfdt;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(tfdt));
      // Versions other than 0 and 1 are not defined; their time reads as 0.
      CurrentTrack().BaseTime = tfdt.Version <= 1 ? tfdt.BaseMediaDecodeTime : 0;
      tfdt_ = tfdt;
      return common::Ok();
    }
    if (t == BoxType("trun")) {
      if (state_ != PartsState::InTraf || !tfhd_) return common::Fail("unexpected trun");
      return ReadTrun(h);
    }
    if (t == BoxType("mdat")) {
      if (state_ != PartsState::WaitingTraf && state_ != PartsState::InTraf) {
        return common::Fail("unexpected mdat");
      }
      COMMON_RETURN_IF_ERROR(CheckTrackComplete());
      state_ = PartsState::WaitingMoof;
      return common::Ok();
    }
    return common::Ok();
  }

  // The track before a new traf or an mdat, possibly the last one of the
  // previous fragment, must have had its tfhd and tfdt.
  common::Status CheckTrackComplete() const {
    if (has_track_ && (!tfhd_ || !tfdt_)) return common::Fail("parse error");
    return common::Ok();
  }

  // In state InTraf the current track is the last one of the last part.
  PartTrack& CurrentTrack() { return parts_.back().Tracks.back(); }

  common::Status ReadTrun(mp4::ReadHandle& h) {
    // The raw sample count is checked before the box is decoded: 8-byte
    // header, version and flags, then sample_count.
    const auto at = static_cast<size_t>(h.Info().Offset);
    if (at <= byts_.size() && byts_.size() - at >= 16) {
      const uint8_t* p = byts_.data() + at + 12;
      const uint32_t count = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
      if (count > MaxSamplesPerTrun) {
        return common::Fail(common::Sprintf("sample count (%d) exceeds maximum (%d)", count, MaxSamplesPerTrun));
      }
    }

    mp4::Trun trun;
    COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(trun));
    if (trun.Entries.empty()) return common::Ok();
    if ((trun.Flags & mp4::TrunDataOffsetPresent) == 0) return common::Fail("unsupported flags");

    const int64_t start = moof_offset_ + int64_t{trun.DataOffset};
    if (start < 0 || start > static_cast<int64_t>(byts_.size())) {
      return common::Fail("invalid data_offset / moof_offset");
    }
    auto pos = static_cast<size_t>(start);

    auto& samples = CurrentTrack().Samples;
    samples.reserve(samples.size() + trun.Entries.size());
    bool first = true;
    for (const auto& e : trun.Entries) {
      Sample s;
      s.Duration = (trun.Flags & mp4::TrunSampleDurationPresent) != 0 ? e.SampleDuration
                                                                      : tfhd_->DefaultSampleDuration;
      // Composition offsets are taken as signed in both versions.
      s.PTSOffset = static_cast<int32_t>(static_cast<uint32_t>(e.SampleCompositionTimeOffset));
      // Without per-sample flags, first_sample_flags stands for the first
      // sample's (8.8.8.1): writers mark a fragment's leading sync sample so
      // and give the rest non-sync defaults.
      uint32_t flags = tfhd_->DefaultSampleFlags;
      if ((trun.Flags & mp4::TrunSampleFlagsPresent) != 0) {
        flags = e.SampleFlags;
      } else if (first && (trun.Flags & mp4::TrunFirstSampleFlagsPresent) != 0) {
        flags = trun.FirstSampleFlags;
      }
      first = false;
      s.IsNonSyncSample = (flags & SampleIsNonSyncSample) != 0;
      const uint32_t size =
          (trun.Flags & mp4::TrunSampleSizePresent) != 0 ? e.SampleSize : tfhd_->DefaultSampleSize;
      // Honest segments never use a byte for two samples, so the samples of
      // all runs together fit in the segment; this bounds what a run that
      // points at bytes already used can make the list grow to.
      if (size == 0 || size > byts_.size() - pos || size > byts_.size() - claimed_) {
        return common::Fail("invalid sample size");
      }
      claimed_ += size;
      s.Payload = byts_.Slice(pos, size);
      pos += size;
      samples.push_back(std::move(s));
    }
    return common::Ok();
  }

  Parts& parts_;
  const common::SharedBytes& byts_;
  PartsState state_ = PartsState::WaitingMoof;
  int64_t moof_offset_ = 0;
  bool has_track_ = false;  // a traf was seen; it may belong to an earlier fragment
  std::optional<mp4::Tfhd> tfhd_;
  std::optional<mp4::Tfdt> tfdt_;
  size_t claimed_ = 0;  // bytes of byts taken by samples so far
};

}  // namespace

common::Status Parts::Unmarshal(const common::SharedBytes& byts) { return PartsReader(*this, byts).Run(); }

}  // namespace pelkora::fmp4
