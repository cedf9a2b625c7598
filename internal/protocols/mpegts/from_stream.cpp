/*
 * Turns the units of a stream into one MPEG-TS output. FromStream maps each format to a track and
 * a callback, registers the callbacks with the stream's reader, and then initializes the one
 * MPEG-TS writer with the collected tracks, so no callback may run before it returns successfully.
 * A callback skips units without a payload it can use, sets a new write deadline, writes, and
 * flushes at the end, so that a unit does not wait in the buffer for the next one. The buffered
 * writer, the connection and the clock are held by plain pointers and must outlive the callbacks.
 */
#include "internal/protocols/mpegts/from_stream.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/overloaded.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/track.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::protocols::mpegts {

namespace {

namespace fmt = rivelka::format;
namespace ts = pelkora::mpegts;
using common::ByteView;
using common::SharedBytes;
using TrackPtr = std::shared_ptr<ts::Track>;

// What every callback of one FromStream call shares. The callbacks run one
// at a time in the reader's task, so nothing here is locked.
struct Shared {
  // Gets its output and tracks at the end of FromStream, when the callbacks already hold this
  // object.
  ts::Writer writer;
  BufferedWriter* bw = nullptr;      // not owned
  WriteDeadliner* sconn = nullptr;   // not owned
  common::Clock* clock = nullptr;    // not owned
  std::chrono::nanoseconds write_timeout{0};

  // The error of the connection's deadline is of no use here: a write that
  // cannot be bounded fails or ends by itself.
  void SetDeadline() const { (void)sconn->SetWriteDeadline(clock->Now() + write_timeout); }
};

// Views of a unit's byte strings, in a vector that a callback reuses.
void Views(const std::vector<SharedBytes>& list, std::vector<ByteView>& out) {
  // Clearing keeps the capacity, so a reused vector seldom allocates. The views point into the
  // unit's own bytes and are of use only while the unit lives.
  out.clear();
  out.reserve(list.size());
  for (const auto& b : list) out.push_back(b.View());
}

// Rescales to the 90 kHz clock of MPEG-TS: 960 ticks at 48000 become 1800. The rate is the
// divisor, so Map turns away formats whose rate is not positive before it builds a callback that
// calls this.
int64_t To90k(int64_t pts, int clock_rate) { return MultiplyAndDivide(pts, 90000, clock_rate); }

// H.264 and H.265: access units at the decode times the stream worked out,
// from the reader's first random-access unit. A unit the stream could not
// time ends the reader with the reason.
template <typename P>
stream::OnDataFunc H26xCallback(std::shared_ptr<Shared> sh, TrackPtr track) {
  // The vector sits behind a pointer because the lambda's call operator is const and could not
  // change a vector captured by value.
  return [sh = std::move(sh), track = std::move(track), au = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    // Tested before DTS: a failed unit without a decode time would otherwise be skipped silently
    // instead of ending the reader.
    if (info.DTSError != nullptr) return common::Fail(*info.DTSError);
    if (!info.DTS) return common::Ok();
    const auto* list = unit::PayloadList<P>(u);
    if (list == nullptr) return common::Ok();
    Views(*list, *au);
    // The time runs from here, so each unit gets the whole timeout for its writes and the flush.
    sh->SetDeadline();
    if constexpr (std::is_same_v<P, unit::PayloadH264>) {
      COMMON_RETURN_IF_ERROR(sh->writer.WriteH264(*track, u.PTS, *info.DTS, *au));
    } else {
      COMMON_RETURN_IF_ERROR(sh->writer.WriteH265(*track, u.PTS, *info.DTS, *au));
    }
    return sh->bw->Flush();
  };
}

// MPEG-4 Video and MPEG-1/2 Video: frames in presentation order only.
template <typename P, bool MPEG4>
stream::OnDataFunc MPEGxVideoCallback(std::shared_ptr<Shared> sh, TrackPtr track) {
  // Lives as long as the callback and carries the last time from one unit to the next.
  struct State {
    bool first_received = false;
    int64_t last_pts = 0;
  };
  return [sh = std::move(sh), track = std::move(track), st = std::make_shared<State>()](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const SharedBytes* frame = unit::PayloadBytes<P>(u);
    if (frame == nullptr) return common::Ok();
    // The first unit has nothing to be compared with. Without the flag, a first PTS of -3000 would
    // be taken as a step back from the initial 0.
    if (!st->first_received) {
      st->first_received = true;
    } else if (u.PTS < st->last_pts) {
      // A PTS that goes back means frames in decode order, and the writes below take no decode
      // time to express that. Times of 0, 9000, 3000 fail at the third unit; two equal times pass.
      return common::Fail(MPEG4 ? "MPEG-4 Video streams with B-frames are not supported (yet)"
                                : "MPEG-1/2 Video streams with B-frames are not supported (yet)");
    }
    st->last_pts = u.PTS;
    sh->SetDeadline();
    if constexpr (MPEG4) {
      COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG4Video(*track, u.PTS, frame->View()));
    } else {
      COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG1Video(*track, u.PTS, frame->View()));
    }
    return sh->bw->Flush();
  };
}

stream::OnDataFunc OpusCallback(std::shared_ptr<Shared> sh, TrackPtr track, int clock_rate) {
  return [sh = std::move(sh), track = std::move(track), clock_rate, views = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* list = unit::PayloadList<unit::PayloadOpus>(u);
    if (list == nullptr) return common::Ok();
    Views(*list, *views);
    sh->SetDeadline();
    // All packets of the unit go out in one write, under the unit's PTS.
    COMMON_RETURN_IF_ERROR(sh->writer.WriteOpus(*track, To90k(u.PTS, clock_rate), *views));
    return sh->bw->Flush();
  };
}

stream::OnDataFunc MPEG4AudioCallback(std::shared_ptr<Shared> sh, TrackPtr track, int clock_rate) {
  return [sh = std::move(sh), track = std::move(track), clock_rate, views = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* list = unit::PayloadList<unit::PayloadMPEG4Audio>(u);
    if (list == nullptr) return common::Ok();
    Views(*list, *views);
    sh->SetDeadline();
    COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG4Audio(*track, To90k(u.PTS, clock_rate), *views));
    return sh->bw->Flush();
  };
}

// Writes LATM elements that always have their configuration in band. A null `out_of_band` says
// that they carry it already; otherwise each element is decoded with the given configuration and
// encoded again with it inside.
stream::OnDataFunc LATMCallback(std::shared_ptr<Shared> sh, TrackPtr track, int clock_rate,
                                std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> out_of_band) {
  return [sh = std::move(sh), track = std::move(track), clock_rate, smc = std::move(out_of_band)](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const SharedBytes* element = unit::PayloadBytes<unit::PayloadMPEG4AudioLATM>(u);
    if (element == nullptr) return common::Ok();
    if (smc == nullptr) {
      // The configuration travels in band already: the element goes out as
      // it is.
      sh->SetDeadline();
      const ByteView el = element->View();
      COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG4AudioLATM(*track, To90k(u.PTS, clock_rate), {&el, 1}));
      return sh->bw->Flush();
    }
    // Out of band: every element written carries the configuration, so that
    // a receiver can start anywhere.
    pelkora::mpeg4audio::AudioMuxElement in;
    // The incoming element has no configuration of its own, so the decoder is given the one from
    // the description.
    in.MuxConfigPresent = false;
    in.StreamMuxConfig = smc;
    COMMON_RETURN_IF_ERROR(in.Unmarshal(element->View()));
    pelkora::mpeg4audio::AudioMuxElement out;
    out.MuxConfigPresent = true;
    // With true, the element would refer to the configuration of an earlier one, and a receiver
    // that joins here could not decode it.
    out.UseSameStreamMux = false;
    out.StreamMuxConfig = smc;
    out.Payloads = std::move(in.Payloads);
    auto encoded = out.Marshal();
    if (!encoded) return common::Fail(std::move(encoded.error()));
    // Set after the encoding, so that only the writing counts against the timeout.
    sh->SetDeadline();
    // A view into `encoded`, which has to live until the write returns.
    const ByteView el(*encoded);
    COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG4AudioLATM(*track, To90k(u.PTS, clock_rate), {&el, 1}));
    return sh->bw->Flush();
  };
}

stream::OnDataFunc MPEG1AudioCallback(std::shared_ptr<Shared> sh, TrackPtr track) {
  return [sh = std::move(sh), track = std::move(track), views = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* list = unit::PayloadList<unit::PayloadMPEG1Audio>(u);
    if (list == nullptr) return common::Ok();
    Views(*list, *views);
    sh->SetDeadline();
    // The PTS goes out unscaled, taken as 90 kHz already; Map therefore asks no clock rate of this
    // format.
    COMMON_RETURN_IF_ERROR(sh->writer.WriteMPEG1Audio(*track, u.PTS, *views));
    return sh->bw->Flush();
  };
}

stream::OnDataFunc AC3Callback(std::shared_ptr<Shared> sh, TrackPtr track, int clock_rate) {
  return [sh = std::move(sh), track = std::move(track), clock_rate](const unit::Unit& u,
                                                                    const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* frames = unit::PayloadList<unit::PayloadAC3>(u);
    if (frames == nullptr) return common::Ok();
    // Each frame is written with a time of its own. The offset is added in the format's clock and
    // then rescaled, so rounding does not add up from frame to frame: at 48000, three frames of a
    // unit at 0 get 0, 2880 and 5760.
    for (size_t i = 0; i < frames->size(); ++i) {
      // 1536 samples per AC-3 frame.
      const int64_t pts = u.PTS + static_cast<int64_t>(i) * 1536;
      // Renewed for each frame, since any of these writes may fill the buffer and reach the
      // connection.
      sh->SetDeadline();
      COMMON_RETURN_IF_ERROR(sh->writer.WriteAC3(*track, To90k(pts, clock_rate), (*frames)[i].View()));
    }
    return sh->bw->Flush();
  };
}

stream::OnDataFunc KLVCallback(std::shared_ptr<Shared> sh, TrackPtr track) {
  return
      [sh = std::move(sh), track = std::move(track)](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
        if (u.NilPayload()) return common::Ok();
        const SharedBytes* klv = unit::PayloadBytes<unit::PayloadKLV>(u);
        if (klv == nullptr) return common::Ok();
        sh->SetDeadline();
        COMMON_RETURN_IF_ERROR(sh->writer.WriteKLV(*track, u.PTS, klv->View()));
        return sh->bw->Flush();
      };
}

// Sets the codec alone; the other fields of the track keep their defaults.
TrackPtr NewTrack(std::shared_ptr<ts::codecs::Codec> codec) {
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::move(codec);
  return t;
}

// The track and callback of a format, or nothing for a format that MPEG-TS
// does not carry (or that cannot be timed).
struct Mapping {
  TrackPtr track;
  stream::OnDataFunc callback;
};

std::optional<Mapping> Map(const std::shared_ptr<fmt::Format>& f, const std::shared_ptr<Shared>& sh) {
  // Timestamps of the audio kinds are rescaled from the format's clock
  // rate, which must be known.
  const int clock_rate = f->ClockRate();
  // For the formats that need no clock rate. The mapping and the callback get the same track
  // object, so the callback writes to the very track that the MPEG-TS writer is given.
  auto map = [&sh](std::shared_ptr<ts::codecs::Codec> codec, auto callback) -> std::optional<Mapping> {
    auto t = NewTrack(std::move(codec));
    return Mapping{t, callback(sh, t)};
  };
  // Overload resolution prefers the exact type to the base class, so the last lambda gets only the
  // formats not named before it.
  return fmt::Visit(
      *f,
      common::Overloaded{
          [&](const fmt::H265&) { return map(std::make_shared<ts::codecs::H265>(), &H26xCallback<unit::PayloadH265>); },
          [&](const fmt::H264&) { return map(std::make_shared<ts::codecs::H264>(), &H26xCallback<unit::PayloadH264>); },
          [&](const fmt::MPEG4Video&) {
            return map(std::make_shared<ts::codecs::MPEG4Video>(), &MPEGxVideoCallback<unit::PayloadMPEG4Video, true>);
          },
          [&](const fmt::MPEG1Video&) {
            return map(std::make_shared<ts::codecs::MPEG1Video>(), &MPEGxVideoCallback<unit::PayloadMPEG1Video, false>);
          },
          [&](const fmt::Opus& opus) -> std::optional<Mapping> {
            if (clock_rate <= 0) return std::nullopt;
            auto codec = std::make_shared<ts::codecs::Opus>();
            auto desc = std::make_shared<ts::substructs::OpusAudioDescriptor>();
            // Keeps the low 8 bits of the channel count: stereo gives code 2.
            desc->ChannelConfigCode = static_cast<uint8_t>(opus.ChannelCount & 0xFF);
            codec->Desc = std::move(desc);
            auto t = NewTrack(std::move(codec));
            return Mapping{t, OpusCallback(sh, t, clock_rate)};
          },
          [&](const fmt::MPEG4Audio& aac) -> std::optional<Mapping> {
            // The track needs a configuration up front, so a format without one is skipped like
            // one without a clock rate.
            if (clock_rate <= 0 || aac.Config == nullptr) return std::nullopt;
            auto codec = std::make_shared<ts::codecs::MPEG4Audio>();
            codec->Config = *aac.Config;
            auto t = NewTrack(std::move(codec));
            return Mapping{t, MPEG4AudioCallback(sh, t, clock_rate)};
          },
          [&](const fmt::MPEG4AudioLATM& latm) -> std::optional<Mapping> {
            if (clock_rate <= 0) return std::nullopt;
            // With the configuration neither in band nor in the description, there is none to put
            // into the elements.
            if (!latm.CPresent && latm.StreamMuxConfig == nullptr) return std::nullopt;
            auto t = NewTrack(std::make_shared<ts::codecs::MPEG4AudioLATM>());
            // In-band elements pass null even if the format also holds a configuration, which
            // makes the callback forward them untouched.
            return Mapping{t, LATMCallback(sh, t, clock_rate, latm.CPresent ? nullptr : latm.StreamMuxConfig)};
          },
          [&](const fmt::MPEG1Audio&) { return map(std::make_shared<ts::codecs::MPEG1Audio>(), &MPEG1AudioCallback); },
          [&](const fmt::AC3&) -> std::optional<Mapping> {
            if (clock_rate <= 0) return std::nullopt;
            // Sample rate and channel count stay 0: the PMT entry is the same for
            // every AC-3 stream of two channels or fewer.
            auto t = NewTrack(std::make_shared<ts::codecs::AC3>());
            return Mapping{t, AC3Callback(sh, t, clock_rate)};
          },
          [&](const fmt::KLV&) {
            auto codec = std::make_shared<ts::codecs::KLV>();
            // Synchronous KLV is carried with timestamps, which KLVCallback supplies from the
            // unit's PTS.
            codec->Synchronous = true;
            return map(std::move(codec), &KLVCallback);
          },
          // Not carried by MPEG-TS.
          [](const fmt::Format&) -> std::optional<Mapping> { return std::nullopt; }});
}

}  // namespace

common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& r, BufferedWriter& bw,
                          WriteDeadliner& sconn, std::chrono::nanoseconds write_timeout, common::Clock& clock) {
  // Shared ownership, because the callbacks go on using it after this function has returned.
  auto sh = std::make_shared<Shared>();
  sh->bw = &bw;
  sh->sconn = &sconn;
  sh->clock = &clock;
  sh->write_timeout = write_timeout;

  std::vector<TrackPtr> tracks;
  std::vector<std::pair<int, std::string>> skipped;
  int position = 0;
  for (const auto& media : desc.Medias) {
    for (const auto& format : media->Formats) {
      // Counted before any format is passed over, from 1 and across all medias, so that the number
      // in a warning is the format's place in the description: with two medias of one format each,
      // the second is track 2.
      ++position;
      if (format == nullptr) continue;
      auto m = Map(format, sh);
      if (!m) {
        skipped.emplace_back(position, formatlabel::FormatToLabel(*format));
        continue;
      }
      // Tracks are collected in the order of the description; skipped formats leave no gap in the
      // list.
      tracks.push_back(m->track);
      r.OnData(media, format, std::move(m->callback));
    }
  }

  // Comes before the warnings, so a description with nothing to carry gives this one error and no
  // line per track. No callback has been registered in that case.
  if (tracks.empty()) return common::Fail(errNoSupportedCodecs);

  if (r.Parent != nullptr) {
    for (const auto& [pos, label] : skipped) {
      r.Parent->Log(logger::Level::Warn, "skipping track %d (%s)", pos, label);
    }
  }

  // Output goes through the buffered writer, the same one the callbacks flush.
  sh->writer.W = &bw;
  sh->writer.Tracks = std::move(tracks);
  // Comes last, since the writer needs both its output and the full list of tracks.
  return sh->writer.Initialize();
}

}  // namespace velm::protocols::mpegts
