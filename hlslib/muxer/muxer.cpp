/*
 * Turns a list of tracks and settings into running HLS output. Start completes and checks the
 * settings, builds tracks, streams and the table of served names in a local state, and publishes
 * that state once the whole build has succeeded. A write then looks up the muxer's record of its
 * track, lets the segmenter turn the unit into a plan, and applies the plan's cuts and writes in
 * order. Cuts change the streams under the state's mutex and wake waiting requests afterwards;
 * sample writes run without it. Before a successful Start, writes fail, while Handle and Close do
 * nothing.
 */
#include "hlslib/muxer/muxer.hpp"

#include <algorithm>
#include <cstdio>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "hlslib/muxer/handlers.hpp"
#include "hlslib/muxer/internal.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "platform/positioned_file.hpp"

namespace sundrel {
namespace {

// The default for OnEncodeError: the text on standard error after the local
// date and time.
void LogToStderr(const common::Error& e) {
  std::string stamp;
  common::LocalTime::In(common::SystemClock().WallNow()).AppendDateTime(stamp, '/', ' ');
  std::fprintf(stderr, "%s %s\n", stamp.c_str(), e.String().c_str());
}

// For MPEG-4 audio and FLAC the clock must equal the sample rate, so one tick is one sample: at
// 44100 Hz, 1024 samples move the PTS by 1024. Opus is fixed at 48000; video and KLV fall through
// to 90000.
int RequiredClockRate(const codecs::Codec& c) {
  if (const auto* a = std::get_if<codecs::MPEG4Audio>(&c)) return a->Config.SampleRate;
  if (const auto* f = std::get_if<codecs::FLAC>(&c)) return static_cast<int>(f->StreamInfo.SampleRate);
  if (std::holds_alternative<codecs::Opus>(c)) return 48000;
  return 90000;
}

bool IsKLV(const codecs::Codec& c) { return std::holds_alternative<codecs::KLV>(c); }

// Codec stays unset for a codec other than these three. Start calls this for the MPEG-TS variant
// only and after CheckTracks, which has refused the others by then.
std::shared_ptr<pelkora::mpegts::Track> MPEGTSTrack(const codecs::Codec& c) {
  auto t = std::make_shared<pelkora::mpegts::Track>();
  if (std::holds_alternative<codecs::H264>(c)) {
    t->Codec = std::make_shared<pelkora::mpegts::codecs::H264>();
  } else if (const auto* a = std::get_if<codecs::MPEG4Audio>(&c)) {
    auto codec = std::make_shared<pelkora::mpegts::codecs::MPEG4Audio>();
    codec->Config = a->Config;
    t->Codec = codec;
  } else if (const auto* k = std::get_if<codecs::KLV>(&c)) {
    auto codec = std::make_shared<pelkora::mpegts::codecs::KLV>();
    codec->Synchronous = k->Synchronous;
    t->Codec = codec;
  }
  return t;
}

// Expects the defaults to be filled in already: a SegmentCount still at 0 would fail the minimum
// at the end.
common::Status CheckTracks(const Muxer& m) {
  if (m.Tracks.empty()) return common::Fail("at least one track must be provided");
  for (size_t i = 0; i < m.Tracks.size(); ++i) {
    const int want = RequiredClockRate(m.Tracks[i]->Codec);
    // An Opus track declared at 44100 as the first track fails with "track 0 requires clock rate
    // 48000, but is 44100".
    if (m.Tracks[i]->ClockRate != want) {
      return common::Fail(
          common::Sprintf("track %d requires clock rate %d, but is %d", i, want, m.Tracks[i]->ClockRate));
    }
  }
  bool has_video = false;
  bool has_audio = false;
  bool has_klv = false;
  for (const auto& t : m.Tracks) {
    const bool video = codecs::IsVideo(t->Codec);
    const bool klv = IsKLV(t->Codec);
    if (m.Variant == MuxerVariant::MPEGTS) {
      // The count is tested before the codec, so a second video track is reported as one too many
      // even if it is not H264. KLV tracks pass here in any number.
      if (video) {
        if (has_video) return common::Fail("the MPEG-TS variant of HLS supports a single video track only");
        if (!std::holds_alternative<codecs::H264>(t->Codec)) {
          return common::Fail("the MPEG-TS variant of HLS supports H264 video only");
        }
      } else if (!klv) {
        if (has_audio) return common::Fail("the MPEG-TS variant of HLS supports a single audio track only");
        if (!std::holds_alternative<codecs::MPEG4Audio>(t->Codec)) {
          return common::Fail("the MPEG-TS variant of HLS supports MPEG-4 Audio only");
        }
      }
    } else {
      // Audio tracks are not limited in the fMP4 variants, since each gets a stream of its own.
      if (video && has_video) return common::Fail("only one video track is currently supported");
      if (klv) return common::Fail("KLV tracks are only supported with the MPEG-TS muxer variant");
    }
    has_video = has_video || video;
    has_audio = has_audio || (!video && !klv);
    has_klv = has_klv || klv;
  }
  // A KLV track cannot be the leading track, so without this check Start would find none and index
  // past the end of Tracks.
  if (m.Variant == MuxerVariant::MPEGTS && !has_video && !has_audio && has_klv) {
    return common::Fail("KLV tracks require at least one video or audio track to drive segment creation");
  }
  // A default flag on a video track is not counted, just as Start ignores it when it picks the
  // default rendition.
  const auto defaults = std::count_if(m.Tracks.begin(), m.Tracks.end(), [](const std::shared_ptr<Track>& t) {
    return !codecs::IsVideo(t->Codec) && t->IsDefault;
  });
  if (defaults > 1) return common::Fail("multiple default audio tracks are not supported");
  if (m.Variant == MuxerVariant::LowLatency) {
    if (m.SegmentCount < 7) return common::Fail("Low-Latency HLS requires at least 7 segments");
  } else if (m.SegmentCount < 3) {
    return common::Fail("the minimum number of HLS segments is 3");
  }
  return common::Ok();
}

}  // namespace

Muxer::Muxer() = default;
Muxer::~Muxer() = default;

common::Status Muxer::Start() {
  // Zero, Unset or an empty callback means "not chosen" and is replaced in the public fields
  // themselves, which later calls such as Close and WriteKLV read again. An explicit zero
  // therefore cannot be asked for.
  if (Variant == MuxerVariant::Unset) Variant = MuxerVariant::LowLatency;
  if (SegmentCount == 0) SegmentCount = 7;
  if (SegmentMinDuration == Duration(0)) SegmentMinDuration = std::chrono::seconds(1);
  if (PartMinDuration == Duration(0)) PartMinDuration = std::chrono::milliseconds(200);
  if (SegmentMaxSize == 0) SegmentMaxSize = 50 * 1024 * 1024;
  if (!OnEncodeError) OnEncodeError = LogToStderr;

  if (auto ok = CheckTracks(*this); !ok) return ok;

  // Built aside and moved into state_ at the very end: a failure on the way destroys it and leaves
  // state_ as it was.
  auto st = std::make_unique<State>();
  st->Owner = this;
  st->Segmenter.Variant = Variant;
  st->Segmenter.SegmentMinDuration = SegmentMinDuration;
  st->Segmenter.PartMinDuration = PartMinDuration;

  // The leading track: the first video track, else the first that is not KLV.
  size_t leading = Tracks.size();
  // leading == Tracks.size() stands for "none yet" and ends both loops at the first match. KLV,
  // audio, video gives 2; KLV, audio finds nothing here and gives 1 in the second loop.
  for (size_t i = 0; i < Tracks.size() && leading == Tracks.size(); ++i) {
    if (codecs::IsVideo(Tracks[i]->Codec)) leading = i;
  }
  for (size_t i = 0; i < Tracks.size() && leading == Tracks.size(); ++i) {
    if (!IsKLV(Tracks[i]->Codec)) leading = i;
  }

  for (size_t i = 0; i < Tracks.size(); ++i) {
    auto t = std::make_unique<MuxerTrack>();
    t->Track = Tracks[i];
    t->Variant = Variant;
    t->Index = static_cast<int>(i);
    t->IsLeading = i == leading;
    if (Variant == MuxerVariant::MPEGTS) t->MPEGTSTrack = MPEGTSTrack(Tracks[i]->Codec);
    // Keyed by address, so a write must pass the very Track object listed in Tracks; an equal copy
    // is refused. The shared pointer in t->Track keeps that object alive, so its address cannot be
    // reused meanwhile.
    st->TrackByRecord[Tracks[i].get()] = t.get();
    // Held by pointer, so the raw pointers in TrackByRecord and in the streams stay valid while
    // this vector grows.
    st->Tracks.push_back(std::move(t));
  }

  // The handler is given a reference to the state. That stays good after the move into state_,
  // because only the owning pointer moves and the object keeps its address.
  st->Server.RegisterPath("index.m3u8", MultivariantHandler(*st));
  st->Prefix = common::RandomHex(6);
  st->Factory = Directory.empty() ? storage::NewFactoryRAM() : storage::NewFactoryDisk(Directory);

  const uint64_t first_id = Variant == MuxerVariant::LowLatency ? kLowLatencyFirstSegmentID : 0;
  const auto new_stream = [&](std::string id, bool is_leading) {
    auto s = std::make_unique<MuxerStream>();
    s->Owner = st.get();
    s->Variant = Variant;
    s->ID = std::move(id);
    s->IsLeading = is_leading;
    s->NextSegmentID = first_id;
    return s;
  };
  // MPEG-TS carries the tracks interleaved in one stream, which leads whatever its tracks are.
  if (Variant == MuxerVariant::MPEGTS) {
    auto s = new_stream("main", true);
    for (auto& t : st->Tracks) s->Tracks.push_back(t.get());
    st->Streams.push_back(std::move(s));
  } else {
    const bool leading_is_video = codecs::IsVideo(Tracks[leading]->Codec);
    const bool any_default = std::any_of(Tracks.begin(), Tracks.end(), [](const std::shared_ptr<Track>& t) {
      return !codecs::IsVideo(t->Codec) && t->IsDefault;
    });
    bool first_rendition = true;
    for (auto& t : st->Tracks) {
      const bool video = codecs::IsVideo(t->Track->Codec);
      // Numbered by position in Tracks from 1, not per kind: a video track followed by an audio
      // track gives "video1" and "audio2".
      auto s = new_stream((video ? "video" : "audio") + std::to_string(t->Index + 1), t->IsLeading);
      s->Tracks.push_back(t.get());
      // A leading video is never a rendition, and a lone audio track is not one either. With two
      // audio tracks and no video both are, the leading one included, so that a player can choose
      // between them.
      s->IsRendition = !t->IsLeading || (!leading_is_video && Tracks.size() > 1);
      if (s->IsRendition) {
        // When no audio track is marked as default, the first rendition becomes it; otherwise the
        // flags are followed as given.
        s->IsDefault = any_default ? t->Track->IsDefault : first_rendition;
        first_rendition = false;
        s->Name = t->Track->Name.empty() ? s->ID : t->Track->Name;
        s->Language = t->Track->Language;
      }
      st->Streams.push_back(std::move(s));
    }
  }
  for (auto& s : st->Streams) {
    if (auto ok = s->Initialize(); !ok) return ok;
  }
  // One stream has the flag: "main", or the one made for the leading track. Rotations start with
  // it because the others copy its target durations.
  for (auto& s : st->Streams) {
    if (s->IsLeading) {
      st->LeadingStream = s.get();
      break;
    }
  }
  state_ = std::move(st);
  return common::Ok();
}

// A repeated call returns at the Closed check and neither closes the streams nor removes files
// again.
void Muxer::Close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->Mutex);
    if (state_->Closed) return;
    state_->Closed = true;
    for (auto& s : state_->Streams) s->Close();
  }
  // Signalled after the lock is released, so that a woken request can take the mutex at once and
  // find the closed flags set.
  state_->Changed.NotifyAll();
  // The playlists and init files written to Directory go too, so that no
  // playlist of an ended stream is left to be read and the folder is empty
  // once the segments are gone.
  if (!Directory.empty() && Variant != MuxerVariant::LowLatency) {
    // Low latency is left out because RotateSegments saves no playlists for it. Results are
    // ignored, as a file may never have been written, for instance when no segment was finished.
    for (const auto& s : state_->Streams) {
      (void)velm::platform::RemoveFile(Directory + "/" + s->ID + "_stream.m3u8");
      (void)velm::platform::RemoveFile(Directory + "/" + InitFilePath(state_->Prefix, s->ID));
    }
    (void)velm::platform::RemoveFile(Directory + "/index.m3u8");
  }
}

namespace {

// Returns the muxer's own record of the caller's track. The codec test keeps a unit of one format
// from reaching a track of another.
template <typename Codec>
common::Result<MuxerTrack*> Find(Muxer::State* st, const Track& track) {
  if (st == nullptr) return common::Fail("muxer not started");
  auto it = st->TrackByRecord.find(&track);
  if (it == st->TrackByRecord.end()) return common::Fail("track does not belong to the muxer");
  if (!std::holds_alternative<Codec>(track.Codec)) return common::Fail("track has another codec");
  return it->second;
}

}  // namespace

// The plan is complete before Apply begins. The segmenter keeps running state and takes no lock,
// so writes, of whichever track, must come one at a time and in order; the other write methods
// follow the same pattern.
common::Status Muxer::WriteAV1(const Track& track, NTP ntp, int64_t pts, std::span<const common::ByteView> tu) {
  auto t = Find<codecs::AV1>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteAV1(**t, ntp, pts, tu));
}

common::Status Muxer::WriteVP9(const Track& track, NTP ntp, int64_t pts, common::ByteView frame) {
  auto t = Find<codecs::VP9>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteVP9(**t, ntp, pts, frame));
}

common::Status Muxer::WriteH265(const Track& track, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                std::span<const common::ByteView> au) {
  auto t = Find<codecs::H265>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteH265(**t, ntp, pts, dts, au));
}

common::Status Muxer::WriteH264(const Track& track, NTP ntp, int64_t pts, std::optional<int64_t> dts,
                                std::span<const common::ByteView> au) {
  auto t = Find<codecs::H264>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteH264(**t, ntp, pts, dts, au));
}

common::Status Muxer::WriteOpus(const Track& track, NTP ntp, int64_t pts, std::span<const common::ByteView> packets) {
  auto t = Find<codecs::Opus>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteOpus(**t, ntp, pts, packets));
}

common::Status Muxer::WriteMPEG4Audio(const Track& track, NTP ntp, int64_t pts,
                                      std::span<const common::ByteView> aus) {
  auto t = Find<codecs::MPEG4Audio>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteMPEG4Audio(**t, ntp, pts, aus));
}

common::Status Muxer::WriteFLAC(const Track& track, NTP ntp, int64_t pts, common::ByteView frame) {
  auto t = Find<codecs::FLAC>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteFLAC(**t, ntp, pts, frame));
}

common::Status Muxer::WriteKLV(const Track& track, NTP ntp, int64_t pts, common::ByteView data) {
  // Tested before Find, so a muxer of another variant gives this message even when it was not
  // started.
  if (Variant != MuxerVariant::MPEGTS) return common::Fail("WriteKLV is only supported with the MPEG-TS muxer variant");
  if (!IsKLV(track.Codec)) return common::Fail("WriteKLV called with a non-KLV track");
  auto t = Find<codecs::KLV>(state_.get(), track);
  if (!t) return common::Fail(t.error());
  return state_->Apply(**t, state_->Segmenter.WriteKLV(**t, ntp, pts, data));
}

common::Task<void> Muxer::Handle(Request& request, Response& response) {
  if (!state_) co_return;
  const std::string_view path = request.Path();
  // Only the last path element counts: "/live/cam/index.m3u8" and "index.m3u8" both look up
  // "index.m3u8". An unknown name leaves the response untouched.
  const size_t slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  // Looked up under the table's lock, called outside it: a handler may wait.
  Handler h = state_->Server.Lookup(name);
  // h is a copy that lives as long as this coroutine, so what the handler captured outlasts the
  // removal of its name from the table while it waits.
  if (h) co_await h(request, response);
}

// Stops at the first error and drops the later steps; what was already applied is not undone. The
// plan's own status comes last, so that the steps decided before the segmenter failed still take
// effect.
common::Status Muxer::State::Apply(MuxerTrack& t, MuxerPlan plan) {
  for (MuxerStep& step : plan.Steps) {
    if (auto ok = ApplyCut(step.Before); !ok) return ok;
    common::Status written = common::Ok();
    // A step may hold no write at all; then written stays Ok and only its cuts count.
    if (auto* sample = std::get_if<AugmentedSample>(&step.Write)) {
      // NextPart exists only once a first segment was created, so that cut must come in this
      // step's Before or earlier.
      written = t.Stream->NextPart->WriteSample(t, *sample);
    } else if (const auto* unit = std::get_if<MuxerTSUnit>(&step.Write)) {
      // SegmentMPEGTS casts without checking, which holds because MPEG-TS units belong in the
      // plans of that variant only.
      MuxerSegmentMPEGTS& seg = *t.Stream->SegmentMPEGTS();
      switch (unit->Kind) {
        case MuxerTSUnitKind::H264: written = seg.WriteH264(t, unit->PTS, unit->DTS, unit->Units); break;
        case MuxerTSUnitKind::MPEG4Audio: written = seg.WriteMPEG4Audio(t, unit->PTS, unit->Units); break;
        case MuxerTSUnitKind::KLV: written = seg.WriteKLV(t, unit->PTS, unit->Data); break;
      }
    }
    if (!written) return written;
    if (auto ok = ApplyCut(step.After); !ok) return ok;
  }
  return plan.Status;
}

common::Status Muxer::State::ApplyCut(const MuxerCut& cut) {
  switch (cut.Kind) {
    case MuxerCutKind::None: return common::Ok();
    case MuxerCutKind::FirstSegment: return CreateFirstSegment(cut.DTS, cut.NTPTime);
    case MuxerCutKind::Segments: return RotateSegments(cut.DTS, cut.NTPTime);
    case MuxerCutKind::Parts: return RotateParts(cut.DTS);
  }
  return common::Ok();
}

// Sends no signal, as no segment or part has been finished that a request could be waiting for.
common::Status Muxer::State::CreateFirstSegment(Duration nextDTS, NTP nextNTP) {
  std::lock_guard lock(Mutex);
  for (auto& s : Streams) {
    if (auto ok = s->CreateFirstSegment(nextDTS, nextNTP); !ok) return ok;
  }
  return common::Ok();
}

common::Status Muxer::State::RotateParts(Duration nextDTS) {
  common::Status st = common::Ok();
  {
    std::lock_guard lock(Mutex);
    // The leading stream goes first because its part target duration, which the loop copies, may
    // change here. The copy keeps the playlists of the streams in agreement.
    st = LeadingStream->RotateParts(nextDTS, true);
    for (auto& s : Streams) {
      if (!st) break;
      if (s.get() == LeadingStream) continue;
      st = s->RotateParts(nextDTS, true);
      s->PartTargetDuration = LeadingStream->PartTargetDuration;
    }
  }
  // After the lock is released, and only if every stream was rotated.
  if (st) Changed.NotifyAll();
  return st;
}

common::Status Muxer::State::RotateSegments(Duration nextDTS, NTP nextNTP) {
  common::Status st = common::Ok();
  {
    std::lock_guard lock(Mutex);
    st = LeadingStream->RotateSegments(nextDTS, nextNTP);
    for (auto& s : Streams) {
      if (!st) break;
      if (s.get() == LeadingStream) continue;
      st = s->RotateSegments(nextDTS, nextNTP);
      s->TargetDuration = LeadingStream->TargetDuration;
      s->PartTargetDuration = LeadingStream->PartTargetDuration;
    }
    // Comes after the loop so that the saved playlists see the rotated streams and the copied
    // durations, and inside the lock that generating them needs. A failed save becomes the result
    // of the rotation.
    if (st && !Owner->Directory.empty() && Owner->Variant != MuxerVariant::LowLatency) st = SavePlaylists(*this);
  }
  if (st) Changed.NotifyAll();
  return st;
}

}  // namespace sundrel
