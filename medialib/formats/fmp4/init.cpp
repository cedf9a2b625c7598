/*
 * Writes an fMP4 initialization segment from a list of tracks and reads one back. The writer nests
 * boxes by hand: every box that is started needs its EndBox, innermost first, and the first error
 * ends the write. The reader is a state machine called for the boxes of a walk; it accepts the
 * boxes it knows only in the expected state and passes the sample description to a separate reader
 * until that one reports ErrReadEnded. A track is appended when its trak opens, then completed or
 * removed when its sample description is over.
 */
#include "medialib/formats/fmp4/init.hpp"

#include <optional>

#include "common/format.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/codec_boxes_reader.hpp"
#include "medialib/formats/mp4/codec_boxes_writer.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/mp4/writer.hpp"

namespace pelkora::fmp4 {
namespace {

using mp4::BoxType;
using mp4::ContainerBox;

// Bitrates of a track without its own: a typical video rate, and the rate
// that the AAC encoders of common players declare.
constexpr uint32_t DefaultVideoBitrate = 1000000;
constexpr uint32_t DefaultAudioBitrate = 128825;

common::Status WriteTrack(mp4::Writer& w, const InitTrack& track) {
  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("trak")));

  mp4::CodecInfo info;
  // The same record gives tkhd its picture size and goes to WriteCodecBoxes, so it must be filled
  // before either.
  COMMON_RETURN_IF_ERROR(info.Fill(track.Codec));
  const bool video = mp4::codecs::IsVideo(track.Codec);

  mp4::Tkhd tkhd;
  tkhd.Flags = 3;  // track enabled, in movie
  tkhd.TrackID = static_cast<uint32_t>(track.ID);
  if (video) {
    // Track dimensions are 16.16 fixed point: 1920 is stored as 1920 << 16 = 0x07800000.
    tkhd.Width = static_cast<uint32_t>(info.frameWidth) << 16;
    tkhd.Height = static_cast<uint32_t>(info.frameHeight) << 16;
  } else {
    tkhd.AlternateGroup = 1;
    // Volume is 8.8 fixed point, so 0x0100 is 1.0, full volume.
    tkhd.Volume = 0x0100;
  }
  COMMON_RETURN_IF_ERROR(w.WriteBox(tkhd));

  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("mdia")));
  mp4::Mdhd mdhd;
  mdhd.Timescale = track.TimeScale;  // language "und" by default
  COMMON_RETURN_IF_ERROR(w.WriteBox(mdhd));
  mp4::Hdlr hdlr;
  hdlr.HandlerType = video ? BoxType("vide") : BoxType("soun");
  hdlr.Name = video ? "VideoHandler" : "SoundHandler";
  COMMON_RETURN_IF_ERROR(w.WriteBox(hdlr));

  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("minf")));
  if (video) {
    mp4::Vmhd vmhd;
    vmhd.Flags = 1;
    COMMON_RETURN_IF_ERROR(w.WriteBox(vmhd));
  } else {
    COMMON_RETURN_IF_ERROR(w.WriteBox(mp4::Smhd()));
  }
  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("dinf")));
  mp4::Dref dref;
  // Must equal the number of entries written inside dref, here the single url box.
  dref.EntryCount = 1;
  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(dref));
  mp4::Url url;
  url.Flags = 1;  // the media is in this file
  COMMON_RETURN_IF_ERROR(w.WriteBox(url));
  COMMON_RETURN_IF_ERROR(w.EndBox());  // dref
  COMMON_RETURN_IF_ERROR(w.EndBox());  // dinf

  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("stbl")));
  mp4::Stsd stsd;
  stsd.EntryCount = 1;
  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(stsd));
  const uint32_t fallback = video ? DefaultVideoBitrate : DefaultAudioBitrate;
  // Each rate falls back on its own: an audio track with an average of 96000 and no maximum is
  // written with 96000 and 128825.
  const uint32_t avg = track.AvgBitrate != 0 ? track.AvgBitrate : fallback;
  const uint32_t max = track.MaxBitrate != 0 ? track.MaxBitrate : fallback;
  // Leaves the sample entry box open, so the btrt box below becomes its child; the first EndBox
  // after it closes the entry.
  COMMON_RETURN_IF_ERROR(mp4::WriteCodecBoxes(w, track.Codec, track.ID, info, avg, max));
  mp4::Btrt btrt;
  btrt.MaxBitrate = max;
  btrt.AvgBitrate = avg;
  COMMON_RETURN_IF_ERROR(w.WriteBox(btrt));
  COMMON_RETURN_IF_ERROR(w.EndBox());  // sample entry
  COMMON_RETURN_IF_ERROR(w.EndBox());  // stsd
  // The sample tables stay empty because the samples are described in the fragments, but the
  // format still requires the boxes.
  COMMON_RETURN_IF_ERROR(w.WriteBox(mp4::Stts()));
  COMMON_RETURN_IF_ERROR(w.WriteBox(mp4::Stsc()));
  COMMON_RETURN_IF_ERROR(w.WriteBox(mp4::Stsz()));
  COMMON_RETURN_IF_ERROR(w.WriteBox(mp4::Stco()));
  COMMON_RETURN_IF_ERROR(w.EndBox());  // stbl

  COMMON_RETURN_IF_ERROR(w.EndBox());  // minf
  COMMON_RETURN_IF_ERROR(w.EndBox());  // mdia
  COMMON_RETURN_IF_ERROR(w.EndBox());  // trak
  return common::Ok();
}

// States of the reader's walk.
enum class ReadState {
  BeforeFtyp,    // 0
  WaitingMoov,   // 1: ftyp seen
  WaitingMvhd,   // 2: inside moov
  WaitingTrak,   // 3: trak or udta expected
  InUdta,        // 4
  WaitingTkhd,   // 5: inside trak
  WaitingMdhd,   // 6: mdia or mdhd expected
  WaitingStsd,   // 7: minf, stbl or stsd expected
  InStsd,        // 8: the sample-entry reader is active
};

// Fills the referenced Init while the boxes are walked, so the Init must outlive the reader. The
// state is not reset, which makes one instance good for one Run.
class InitReader {
 public:
  explicit InitReader(Init& init) : init_(init) {}

  common::Status Run(mp4::ReadSeeker& r) {
    if (auto ok = mp4::ReadBoxStructure(r, [this](mp4::ReadHandle& h) { return Handle(h); }); !ok) return ok;
    if (state_ == ReadState::InStsd) {
      // The source ended inside the sample description: no box after it will
      // tell the sample-entry reader that it is over, so tell it here.
      auto ended = codec_reader_->End();
      // ErrReadEnded is the normal finish here; any other result goes back to the caller.
      if (!ended.error().Is(mp4::ErrReadEnded)) return ended;
      EndTrack();
    }
    // These are the two states in which a source may end: between tracks, or inside a udta that
    // came last. Any other state means that it stopped before mvhd was seen or in the middle of a
    // track.
    if (state_ != ReadState::WaitingTrak && state_ != ReadState::InUdta) return common::Fail("parse error");
    // Also reached when EndTrack has removed every track for lack of a codec.
    if (init_.Tracks.empty()) return common::Fail("no tracks found");
    return common::Ok();
  }

 private:
  common::Status Handle(mp4::ReadHandle& h) {
    if (state_ == ReadState::InUdta) {
      // With moov at depth 1 and udta at 2, the children of udta are at 3 or deeper. A shallower
      // box means that udta is over, and the same call goes on to handle that box below.
      if (h.Depth() >= 3) {
        auto box = h.ReadPayload();
        if (!box) return common::Fail(box.error());
        init_.UserData.push_back(std::shared_ptr<mp4::Box>(std::move(*box)));
        return common::Ok();
      }
      state_ = ReadState::WaitingTrak;
    }

    if (state_ == ReadState::InStsd) {
      auto ok = codec_reader_->Read(h);
      // ErrReadEnded says that this box is not part of the sample description. The track is closed
      // and the box falls through to the checks below; returning here would lose it, for example
      // when it is the next trak.
      if (ok || !ok.error().Is(mp4::ErrReadEnded)) return ok;
      EndTrack();
    }

    const BoxType t = h.Type();
    if (!t.IsPrintable()) return common::Ok();
    // Turns a repeated or misplaced box into an error: a second moov after mvhd gives "unexpected
    // box 'moov'".
    const auto expect = [&](ReadState want) -> common::Status {
      if (state_ != want) return common::Fail(common::Errorf("unexpected box '%v'", t));
      return common::Ok();
    };

    if (t == BoxType("ftyp")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::BeforeFtyp));
      state_ = ReadState::WaitingMoov;
      return common::Ok();
    }
    if (t == BoxType("moov")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingMoov));
      state_ = ReadState::WaitingMvhd;
      return h.Expand();
    }
    if (t == BoxType("mvhd")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingMvhd));
      state_ = ReadState::WaitingTrak;
      return common::Ok();
    }
    if (t == BoxType("trak")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingTrak));
      // Appended before its contents are read, because the tkhd and mdhd steps and EndTrack work
      // on the last track.
      init_.Tracks.emplace_back();
      state_ = ReadState::WaitingTkhd;
      return h.Expand();
    }
    if (t == BoxType("udta")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingTrak));
      state_ = ReadState::InUdta;
      return h.Expand();
    }
    if (t == BoxType("tkhd")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingTkhd));
      mp4::Tkhd tkhd;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(tkhd));
      init_.Tracks.back().ID = static_cast<int>(tkhd.TrackID);
      state_ = ReadState::WaitingMdhd;
      return common::Ok();
    }
    if (t == BoxType("mdia")) {
      // The state stays as it is, since mdia is only a container and mdhd is expected in the same
      // state. minf and stbl below work alike.
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingMdhd));
      return h.Expand();
    }
    if (t == BoxType("mdhd")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingMdhd));
      mp4::Mdhd mdhd;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(mdhd));
      // Track times count in units of 1/Timescale seconds, so zero has no meaning.
      if (mdhd.Timescale == 0) return common::Fail("invalid timescale");
      init_.Tracks.back().TimeScale = mdhd.Timescale;
      state_ = ReadState::WaitingStsd;
      return common::Ok();
    }
    if (t == BoxType("minf") || t == BoxType("stbl")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingStsd));
      return h.Expand();
    }
    if (t == BoxType("stsd")) {
      COMMON_RETURN_IF_ERROR(expect(ReadState::WaitingStsd));
      codec_reader_.emplace();
      state_ = ReadState::InStsd;
      return h.Expand();
    }
    // Other boxes, such as hdlr, stts or mvex, are passed over without being expanded, whatever
    // the state.
    return common::Ok();
  }

  // The sample-entry reader has finished: the current track takes its codec,
  // or goes when it has none (a closed-caption track).
  void EndTrack() {
    if (codec_reader_->Codec) {
      // The codec is copied out before the reset below destroys the reader that holds it.
      init_.Tracks.back().Codec = *codec_reader_->Codec;
    } else {
      init_.Tracks.pop_back();
    }
    codec_reader_.reset();
    // The rest of the trak needs no state of its own: its remaining boxes are skipped as unknown
    // until the next trak or udta.
    state_ = ReadState::WaitingTrak;
  }

  Init& init_;
  ReadState state_ = ReadState::BeforeFtyp;
  // Holds a value only while the state is InStsd; each stsd gets a new reader.
  std::optional<mp4::CodecBoxesReader> codec_reader_;
};

}  // namespace

common::Status Init::Marshal(mp4::WriteSeeker& sink) const {
  mp4::Writer w(sink);

  mp4::Ftyp ftyp;
  ftyp.MajorBrand = "mp42";
  ftyp.MinorVersion = 1;
  ftyp.CompatibleBrands = {"mp41", "mp42", "isom", "hlsf"};
  COMMON_RETURN_IF_ERROR(w.WriteBox(ftyp));

  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("moov")));
  mp4::Mvhd mvhd;
  mvhd.Timescale = 1000;
  // All ones means that no next ID is promised, so whoever adds a track must search for a free
  // one.
  mvhd.NextTrackID = 0xFFFFFFFF;
  COMMON_RETURN_IF_ERROR(w.WriteBox(mvhd));

  for (const auto& track : Tracks) COMMON_RETURN_IF_ERROR(WriteTrack(w, track));

  COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("mvex")));
  // Every track needs a trex, which holds the defaults its fragments build on. Description indexes
  // start at 1, so 1 is the single entry written in stsd.
  for (const auto& track : Tracks) {
    mp4::Trex trex;
    trex.TrackID = static_cast<uint32_t>(track.ID);
    trex.DefaultSampleDescriptionIndex = 1;
    COMMON_RETURN_IF_ERROR(w.WriteBox(trex));
  }
  COMMON_RETURN_IF_ERROR(w.EndBox());  // mvex

  if (!UserData.empty()) {
    COMMON_RETURN_IF_ERROR(w.WriteBoxStart(ContainerBox("udta")));
    for (const auto& box : UserData) {
      // A null entry is reported instead of dereferenced; by then the boxes before it have already
      // been written to the sink.
      if (!box) return common::Fail("user data box is missing");
      COMMON_RETURN_IF_ERROR(w.WriteBox(*box));
    }
    COMMON_RETURN_IF_ERROR(w.EndBox());  // udta
  }

  COMMON_RETURN_IF_ERROR(w.EndBox());  // moov
  return common::Ok();
}

common::Status Init::Unmarshal(mp4::ReadSeeker& r) { return InitReader(*this).Run(r); }

}  // namespace pelkora::fmp4
