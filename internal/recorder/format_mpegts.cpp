/*
 * Records a stream as a series of MPEG-TS files. Initialize creates a track and a callback for
 * each format it can record, and the callbacks hand timed units to the muxer `mw`. Muxed bytes go
 * through the buffer `bw` and then `dw`, which points at the current segment; that segment creates
 * its file when the first bytes arrive. Before a unit is muxed, Prepare decides whether it stays
 * in the current segment or begins a new one. The tracks share the segment, the buffer and the
 * list of views, so units have to be handled one at a time.
 */
#include "internal/recorder/format_mpegts.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/overloaded.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::recorder {

namespace mpegts = pelkora::mpegts;
namespace rf = rivelka::format;
using std::chrono::nanoseconds;

namespace {

// A timestamp at `rate` converted to 90 kHz: whole seconds plus remainder.
int64_t To90k(int64_t ts, int64_t rate) { return (ts / rate) * 90000 + (ts % rate) * 90000 / rate; }

// The views of a list payload, reusing `views`.
std::span<const common::ByteView> Views(const std::vector<common::SharedBytes>& list,
                                        std::vector<common::ByteView>& views) {
  // Clearing keeps the allocated capacity for the next unit. The returned span is valid only until
  // the next call with the same vector, so it has to be used up within the current callback.
  views.clear();
  for (const auto& b : list) views.push_back(b.View());
  return views;
}

// The audio specific configuration of layer 0 of program 0, when present.
const pelkora::mpeg4audio::AudioSpecificConfig* LATMConfig(const rf::MPEG4AudioLATM& f) {
  if (f.StreamMuxConfig == nullptr || f.StreamMuxConfig->Programs.empty() ||
      f.StreamMuxConfig->Programs[0].Layers.empty() || !f.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig) {
    return nullptr;
  }
  // Points into the format's own configuration, so it must not be kept longer than that; the
  // caller copies the value.
  return &*f.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig;
}

}  // namespace

common::Status BufferedWriter::Write(common::ByteView data) {
  // The first error is kept and returned for every later call, so nothing is appended to the
  // output after a gap.
  if (err_) return common::Fail(*err_);
  // With a size of 100 and 80 bytes buffered, a write of 60 puts 20 in the buffer, flushes 100 and
  // keeps 40. A write of 250 also adds 20 and flushes, and then sends the remaining 230 directly.
  // Data that fits exactly stays buffered until the next write or flush.
  while (data.size() > size_ - buf_.size()) {
    if (buf_.empty()) {
      // Nothing buffered: a large write goes straight through.
      if (auto st = w_.Write(data); !st) {
        err_ = st.error();
        return st;
      }
      return common::Ok();
    }
    const size_t n = size_ - buf_.size();
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (auto st = Flush(); !st) return st;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return common::Ok();
}

common::Status BufferedWriter::Flush() {
  if (err_) return common::Fail(*err_);
  // An empty buffer causes no write at all, so flushing a segment that received nothing doesn't
  // create its file.
  if (buf_.empty()) return common::Ok();
  if (auto st = w_.Write(buf_); !st) {
    err_ = st.error();
    return st;
  }
  // Reached only after a successful write. On failure the bytes stay in the buffer, but the stored
  // error prevents them from being written again.
  buf_.clear();
  return common::Ok();
}

FormatMPEGTSSegment::FormatMPEGTSSegment(FormatMPEGTS& f, nanoseconds start_dts, TimePoint start_ntp)
    : startDTS(start_dts), startNTP(start_ntp), lastFlush(start_dts), lastDTS(start_dts), f_(f) {}

common::Status FormatMPEGTSSegment::Write(common::ByteView data) {
  // The file is created with the first bytes, not with the segment, so a segment that gets no data
  // leaves no file. Its name still comes from the segment's start time.
  if (!fi_.IsOpen()) {
    std::string path = SegmentPath(f_.ri, startNTP);
    auto fi = CreateSegmentFile(f_.ri, path);
    if (!fi) return common::Fail(fi.error());
    // The path is stored only once the file exists, so Close never reports a path that could not
    // be created.
    path_ = std::move(path);
    fi_ = std::move(*fi);
  }
  if (auto st = fi_.WriteAt(data, offset_); !st) return st;
  // The offset advances only after a successful write and is where the next one begins.
  offset_ += data.size();
  return common::Ok();
}

common::Status FormatMPEGTSSegment::Close() {
  // The flush comes first, while the buffer's output still leads to this segment. It can also be
  // what creates the file, which is why IsOpen is asked afterwards.
  auto err = f_.bw->Flush();
  if (fi_.IsOpen()) {
    f_.ri.Log(logger::Level::Debug, "closing segment %s", path_);
    fi_.Close();
    // A file that was opened is closed and reported even if the flush failed; the error is
    // returned after that. The duration passed on is the distance from the first to the last
    // decode time.
    f_.ri.onSegmentComplete(path_, lastDTS - startDTS);
  }
  return err;
}

FormatMPEGTSTrack::FormatMPEGTSTrack(FormatMPEGTS& f, std::shared_ptr<mpegts::codecs::Codec> codec) : f_(f) {
  track = std::make_shared<mpegts::Track>();
  track->Codec = std::move(codec);
}

// Has to run before the unit is muxed, because it determines which file the bytes go to. `dts` is
// a duration, which makes tracks with different clock rates comparable.
common::Status FormatMPEGTSTrack::Prepare(nanoseconds dts, TimePoint ntp, bool random_access) {
  const bool is_video = track->Codec->IsVideo();
  // Set by the first video unit that arrives, not by the list of tracks. Until then audio may
  // start new segments; afterwards only video can.
  if (is_video) f_.hasVideo = true;
  if (auto st = drift_.Check(dts, ntp); !st) return st;

  if (f_.currentSegment != nullptr) {
    auto& seg = *f_.currentSegment;
    // The segment goes on unless the unit is allowed to cut, is a random-access point, and the
    // duration has been reached. With a duration of 60 s and a start at 10 s, a key frame at 69 s
    // stays, one at 71 s begins a new segment, and audio at 71 s stays if there is video.
    if ((f_.hasVideo && !is_video) || !random_access || (dts - seg.startDTS) < f_.ri.segmentDuration) {
      // The flush happens before the current unit is muxed, so it writes out the units before it.
      // This limits how much time can sit in the buffer to about one part duration, as long as
      // units keep coming.
      if (dts - seg.lastFlush >= f_.ri.partDuration) {
        if (auto st = f_.bw->Flush(); !st) return st;
        seg.lastFlush = dts;
      }
      seg.lastDTS = dts;
      return common::Ok();
    }
    // The old segment is extended to the start of the new one, so the reported durations join
    // without a gap.
    seg.lastDTS = dts;
    auto st = seg.Close();
    // Dropped even when closing failed, so FormatMPEGTS::Close won't close the same segment a
    // second time. The error is returned only after that.
    f_.currentSegment.reset();
    if (!st) return st;
  }

  f_.currentSegment = std::make_unique<FormatMPEGTSSegment>(f_, dts, ntp);
  // Redirects the buffer's output. The old segment was flushed when it closed, so none of its
  // bytes end up in the new file.
  f_.dw.w = f_.currentSegment.get();
  f_.currentSegment->lastDTS = dts;
  return common::Ok();
}

FormatMPEGTS::~FormatMPEGTS() = default;

// The order matters: the callbacks create the tracks, registration comes next, and the muxer is
// set up last, when its output and track list are complete. The callbacks capture `this`, so the
// object must not move afterwards.
bool FormatMPEGTS::Initialize() {
  std::vector<TrackCallback> callbacks;
  auto add_track = [&](std::shared_ptr<mpegts::codecs::Codec> codec) -> FormatMPEGTSTrack& {
    // Tracks are allocated one by one, so the references held by callbacks stay valid when the
    // vector grows.
    tracks_.push_back(std::make_unique<FormatMPEGTSTrack>(*this, std::move(codec)));
    return *tracks_.back();
  };

  // H.264 and H.265: access units at the decode times the stream worked
  // out, from the recording's first random-access unit.
  auto h26x = [this, &add_track]<typename P>(std::shared_ptr<mpegts::codecs::Codec> codec) -> stream::OnDataFunc {
    auto& t = add_track(std::move(codec));
    return [this, &t](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
      const auto* p = std::get_if<P>(&u.Payload);
      if (p == nullptr || p->Nil()) return common::Ok();
      // A timing error is returned, while a unit without a decode time is skipped quietly.
      if (info.DTSError != nullptr) return common::Fail(*info.DTSError);
      if (!info.DTS) return common::Ok();
      auto au = Views(*p->Value, views_);
      const int64_t dts = *info.DTS;
      // Segments are timed by decode time, here converted from 90 kHz ticks, while the muxer gets
      // PTS and DTS as raw ticks. The lambda runs within this call, so it may borrow `au` and
      // `dts`.
      return t.Write(TicksToDuration(dts, 90000), u.NTP, info.RandomAccess, [&] {
        if constexpr (std::is_same_v<P, unit::PayloadH264>) {
          return mw.WriteH264(*t.track, u.PTS, dts, au);
        } else {
          return mw.WriteH265(*t.track, u.PTS, dts, au);
        }
      });
    };
  };
  // MPEG-4 Visual and MPEG-1/2 video: frames in presentation order only.
  auto mpeg_video = [this, &add_track]<typename P, bool MPEG4>(std::shared_ptr<mpegts::codecs::Codec> codec) {
    auto& t = add_track(std::move(codec));
    struct State {
      bool first = true;
      int64_t lastPTS = 0;
    };
    return stream::OnDataFunc([this, &t, st = std::make_shared<State>()](
                                  const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
      const auto* p = std::get_if<P>(&u.Payload);
      if (p == nullptr || p->Nil()) return common::Ok();
      const common::ByteView frame = *p->Value;
      // PTS is also used as decode time, so it must not go backwards: 3000, 9000, 6000 fails at
      // the third frame. Equal timestamps pass, and the first frame has nothing to be compared
      // with.
      if (!st->first && u.PTS < st->lastPTS) {
        return common::Fail(MPEG4 ? "MPEG-4 Video streams with B-frames are not supported (yet)"
                                  : "MPEG-1/2 Video streams with B-frames are not supported (yet)");
      }
      st->first = false;
      st->lastPTS = u.PTS;
      return t.Write(TicksToDuration(u.PTS, 90000), u.NTP, info.RandomAccess, [&] {
        return MPEG4 ? mw.WriteMPEG4Video(*t.track, u.PTS, frame) : mw.WriteMPEG1Video(*t.track, u.PTS, frame);
      });
    });
  };

  // A null callback: the format is not recorded.
  auto callback_for = [&](const rf::Format& format) {
    return rf::Visit(
        format,
        common::Overloaded{[&](const rf::H264&) {
                             return h26x.operator()<unit::PayloadH264>(std::make_shared<mpegts::codecs::H264>());
                           },
                           [&](const rf::H265&) {
                             return h26x.operator()<unit::PayloadH265>(std::make_shared<mpegts::codecs::H265>());
                           },
                           [&](const rf::MPEG4Video&) {
                             return mpeg_video.operator()<unit::PayloadMPEG4Video, true>(
                                 std::make_shared<mpegts::codecs::MPEG4Video>());
                           },
                           [&](const rf::MPEG1Video&) {
                             return mpeg_video.operator()<unit::PayloadMPEG1Video, false>(
                                 std::make_shared<mpegts::codecs::MPEG1Video>());
                           },
                           [&](const rf::Opus&) -> stream::OnDataFunc {
                             auto codec = std::make_shared<mpegts::codecs::Opus>();
                             codec->Desc = std::make_shared<mpegts::substructs::OpusAudioDescriptor>();
                             codec->Desc->ChannelConfigCode = 2;
                             auto& t = add_track(std::move(codec));
                             return [this, &t](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadOpus>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               auto packets = Views(*p->Value, views_);
                               // Every Opus unit counts as a random-access point, so a recording
                               // without video can be cut at any of them. To90k turns 48960 ticks
                               // at 48 kHz into 90000 for the whole second plus 1800, so 91800.
                               return t.Write(TicksToDuration(u.PTS, 48000), u.NTP, true,
                                              [&] { return mw.WriteOpus(*t.track, To90k(u.PTS, 48000), packets); });
                             };
                           },
                           [&](const rf::KLV&) -> stream::OnDataFunc {
                             auto codec = std::make_shared<mpegts::codecs::KLV>();
                             codec->Synchronous = true;
                             auto& t = add_track(std::move(codec));
                             return [this, &t](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadKLV>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               return t.Write(TicksToDuration(u.PTS, 90000), u.NTP, true,
                                              [&] { return mw.WriteKLV(*t.track, u.PTS, *p->Value); });
                             };
                           },
                           [&](const rf::MPEG4Audio& fa) -> stream::OnDataFunc {
                             // A format without configuration has no clock rate: not recorded.
                             const int rate = fa.ClockRate();
                             // The rate is used as a divisor in To90k, so zero must not get
                             // through. The test comes before add_track, and a refused format
                             // leaves no track in the muxer.
                             if (fa.Config == nullptr || rate <= 0) return nullptr;
                             auto codec = std::make_shared<mpegts::codecs::MPEG4Audio>();
                             codec->Config = *fa.Config;
                             auto& t = add_track(std::move(codec));
                             return [this, &t, rate](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadMPEG4Audio>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               auto aus = Views(*p->Value, views_);
                               return t.Write(TicksToDuration(u.PTS, rate), u.NTP, true,
                                              [&] { return mw.WriteMPEG4Audio(*t.track, To90k(u.PTS, rate), aus); });
                             };
                           },
                           [&](const rf::MPEG4AudioLATM& fl) -> stream::OnDataFunc {
                             const int rate = fl.ClockRate();
                             const auto* conf = LATMConfig(fl);
                             if (fl.CPresent || conf == nullptr || rate <= 0) return nullptr;
                             auto codec = std::make_shared<mpegts::codecs::MPEG4Audio>();
                             codec->Config = *conf;
                             auto& t = add_track(std::move(codec));
                             // Capturing the shared configuration keeps it alive for the callback,
                             // which needs it to parse each unit.
                             return [this, &t, rate, smc = fl.StreamMuxConfig](
                                        const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadMPEG4AudioLATM>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               pelkora::mpeg4audio::AudioMuxElement ame;
                               ame.StreamMuxConfig = smc;
                               if (auto st = ame.Unmarshal(*p->Value); !st) return st;
                               if (ame.Payloads.empty() || ame.Payloads[0].empty() || ame.Payloads[0][0].empty()) {
                                 return common::Fail("audio mux element holds no payload of layer 0 of program 0");
                               }
                               // This view borrows from `ame`, which lives until the callback
                               // returns and so outlasts the write below.
                               const common::ByteView payload = ame.Payloads[0][0][0];
                               return t.Write(TicksToDuration(u.PTS, rate), u.NTP, true, [&] {
                                 return mw.WriteMPEG4Audio(*t.track, To90k(u.PTS, rate),
                                                           std::span<const common::ByteView>(&payload, 1));
                               });
                             };
                           },
                           [&](const rf::MPEG1Audio&) -> stream::OnDataFunc {
                             auto& t = add_track(std::make_shared<mpegts::codecs::MPEG1Audio>());
                             return [this, &t](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadMPEG1Audio>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               auto frames = Views(*p->Value, views_);
                               return t.Write(TicksToDuration(u.PTS, 90000), u.NTP, true,
                                              [&] { return mw.WriteMPEG1Audio(*t.track, u.PTS, frames); });
                             };
                           },
                           [&](const rf::AC3& fc) -> stream::OnDataFunc {
                             const int rate = fc.ClockRate();
                             if (rate <= 0) return nullptr;
                             auto& t = add_track(std::make_shared<mpegts::codecs::AC3>());
                             return [this, &t, rate](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
                               const auto* p = std::get_if<unit::PayloadAC3>(&u.Payload);
                               if (p == nullptr || p->Nil()) return common::Ok();
                               // The segment is chosen once for the whole unit, so its frames are
                               // not split between two files.
                               return t.Write(TicksToDuration(u.PTS, rate), u.NTP, true, [&]() -> common::Status {
                                 for (size_t i = 0; i < p->Value->size(); ++i) {
                                   // Frames are 1536 samples apart. The sum is converted, not each
                                   // step, so rounding does not build up: at 48 kHz the second
                                   // frame is 2880 ticks of 90 kHz after the first.
                                   const int64_t pts = u.PTS + 1536 * static_cast<int64_t>(i);
                                   if (auto st = mw.WriteAC3(*t.track, To90k(pts, rate), (*p->Value)[i]); !st)
                                     return st;
                                 }
                                 return common::Ok();
                               });
                             };
                           },
                           [](const rf::Format&) -> stream::OnDataFunc { return nullptr; }});
  };

  for (const auto& media : ri.stream->OrigDesc->Medias) {
    for (const auto& format : media->Formats) {
      // Formats with a null callback are left out here, so only those that have a track are
      // registered.
      if (auto cb = callback_for(*format)) callbacks.push_back({media, format, std::move(cb)});
    }
  }

  if (!RegisterTracks(ri, std::move(callbacks))) return false;

  // The buffer has to exist before the muxer is initialized, since `mw.W` refers to it. It is not
  // created when registration fails.
  bw = std::make_unique<BufferedWriter>(dw, kBufferSize);
  mw.W = bw.get();
  // The muxer shares the very track objects that the callbacks pass to its write methods.
  for (const auto& t : tracks_) mw.Tracks.push_back(t->track);
  if (auto st = mw.Initialize(); !st) {
    // Not expected for the kinds above.
    ri.Log(logger::Level::Error, "%s", st.error().Message());
  }
  return true;
}

void FormatMPEGTS::Close() {
  // Without a segment there is nothing to finish. This also covers a failed Initialize, where `bw`
  // was never created and must not be used.
  if (currentSegment == nullptr) return;
  // An error the run already ended with is not reported again.
  const bool failed_before = bw->Failed();
  // Closing flushes the buffer, which returns a stored error again. That is why the earlier state
  // has to be read before this call.
  auto st = currentSegment->Close();
  currentSegment.reset();
  if (!st && !failed_before) ri.Log(logger::Level::Error, "%s", st.error().Message());
}

}  // namespace velm::recorder
