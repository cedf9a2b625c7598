/*
 * Turns the formats of a stream into RTMP tracks for one player, each with a reader callback that
 * makes wire frames out of units. FromStream picks the formats the peer takes, builds their
 * callbacks round one shared PlayerQueue, initialises the writer, and only then registers the
 * callbacks, since they ask the writer for track ids. For each unit a callback works out the frame
 * times, asks the queue's Admit for leave, gets the prepared message through the process-wide
 * frame cache, and passes it to Send. A callback's error also reaches the owner through the
 * queue's on_end, when one is set.
 */
#include "internal/protocols/rtmp/from_stream.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/overloaded.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/protocols/rtmp/shared_frames.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::protocols::rtmp {

namespace {

namespace asio = boost::asio;
namespace fmt = rivelka::format;
namespace desc = rivelka::description;
namespace codecs = marvoth::codecs;
using common::ByteView;
using common::SharedBytes;
using marvoth::Duration;
using marvoth::TrackRef;

using FrameKind = marvoth::Writer::FrameKind;
using PreparedRef = std::shared_ptr<const marvoth::rawmessage::Prepared>;

// The messages of the frames lately sent, shared by every player of the
// process. 128 frames at most, each kept at most 250 ms after it was built:
// far more than the players of a stream that keep up take to send it
// (they ask for it at about the same time), and with one 4 Mbit/s stream
// about a quarter of a megabyte.
SharedFrames& FrameCache() {
  // Eight times sixteen gives the 128 frames. The cache is built on the first call, which the
  // language makes safe against several threads arriving at once.
  static SharedFrames cache(8, 16, std::chrono::milliseconds(250));
  return cache;
}

// The build callbacks passed in capture their caller's locals by reference, so they must have run,
// or been dropped, by the time Get returns.
template <typename Build>
common::Result<PreparedRef> SharedFrame(const SharedFrames::Key& k, std::span<const SharedBytes> src, Build&& build) {
  return FrameCache().Get(k, src, SharedFrames::Clock::now(), std::forward<Build>(build));
}

// The NAL units of a unit without empty ones, which carry nothing and
// which the framing could not express.
std::vector<SharedBytes> NonEmpty(const std::vector<SharedBytes>& list) {
  std::vector<SharedBytes> out;
  out.reserve(list.size());
  for (const auto& n : list) {
    if (!n.empty()) out.push_back(n);
  }
  return out;
}

// A reader callback that also tells the sender's owner when it fails (one
// function object: no second one around it).
template <typename F>
stream::OnDataFunc EndingOnFailure(std::shared_ptr<PlayerQueue> sh, F f) {
  // Whether on_end is set is looked at here, once, when the callback is built. The queue's on_end
  // must therefore be filled in before any callback is made; FromStream does so before it walks
  // the formats.
  if (!sh->on_end) return f;
  return [sh = std::move(sh), f = std::move(f)](const unit::Unit& u,
                                                const stream::UnitInfo& info) mutable -> common::Status {
    auto st = f(u, info);
    // The owner is told first, then the same error goes back to the reader.
    if (!st) sh->on_end();
    return st;
  };
}

// The decode times of one H.264 or H.265 track for one player.
struct H26xState {
  // The decode time last given to a unit, after any correction, in 90 kHz ticks. It stays empty
  // until the first unit that has a DTS and a non-empty NAL unit.
  std::optional<int64_t> last_dts;
  // The track's id in the writer, known once the writer is initialised.
  std::optional<uint8_t> track_id;
};

// The state sits behind a shared pointer, so copies of the callback go on from the same last
// decode time. The track id cannot be looked up here, because the callback is built before the
// writer is initialised; it is asked for at the first admitted unit.
stream::OnDataFunc H26xCallback(std::shared_ptr<PlayerQueue> sh, TrackRef track, bool h265) {
  auto f = [sh, track = std::move(track), h265, st = std::make_shared<H26xState>()](
               const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    // Before the player's first random-access unit, units without a picture
    // and units the stream could not time are passed over.
    if (!info.DTS) return common::Ok();
    // The payload type looked for depends on the codec; a unit without such a payload gives null
    // and is passed over without an error.
    const auto* list = h265 ? unit::PayloadList<unit::PayloadH265>(u) : unit::PayloadList<unit::PayloadH264>(u);
    if (list == nullptr) return common::Ok();
    // The unit's own list unless it holds empty NAL units (no copy per
    // player in the usual case).
    std::vector<SharedBytes> filtered;
    const std::vector<SharedBytes>* nalus = list;
    if (std::any_of(list->begin(), list->end(), [](const SharedBytes& n) { return n.empty(); })) {
      filtered = NonEmpty(*list);
      nalus = &filtered;
    }
    const auto& au = *nalus;
    // A unit made only of empty NAL units ends here, before it can move the last decode time.
    if (au.empty()) return common::Ok();

    int64_t d = *info.DTS;
    // Keeps decode times strictly rising. With a last time of 9000, a unit that also says 9000, or
    // 8990, gets 9001.
    if (st->last_dts && d <= *st->last_dts) d = *st->last_dts + 1;
    // Stored before Admit is asked, so a unit that is then turned away still counts for the times
    // of the units after it.
    st->last_dts = d;
    // A frame may not be shown before it is decoded: if the DTS was raised from 9000 to 9001 and
    // the PTS is 9000, the PTS becomes 9001 too.
    const int64_t pts = std::max(u.PTS, d);

    // Admit has three outcomes: an error ends the callback with a failure, false drops the unit
    // quietly, true lets it go on. It is asked before any framing, so a dropped unit costs no
    // encoding.
    auto admit = sh->Admit(true, info.RandomAccess);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    const Duration pts_ns = TicksToWireTime(pts, 90000);
    const Duration dts_ns = TicksToWireTime(d, 90000);
    const bool key = info.RandomAccess;
    const FrameKind kind = h265 ? FrameKind::H265AVCC : FrameKind::H264AVCC;
    if (!st->track_id) st->track_id = sh->writer->TrackID(track);
    // The key names everything besides the payload that goes into Prepare: kind, track id, random
    // access and both times. The AVCC form is made inside the build function, so it costs nothing
    // when that is not called.
    auto p = SharedFrame({kind, *st->track_id, key, pts_ns, dts_ns}, au,
                         [&] { return sh->Prepare(kind, track, pts_ns, dts_ns, marvoth::EncodeAVCC(au), key); });
    if (!p) return common::Fail(std::move(p.error()));
    return sh->Send(std::move(*p), true);
  };
  return EndingOnFailure(std::move(sh), std::move(f));
}

// A callback of a codec whose frames are sent one by one, each at a time
// derived from the unit's.
using Frames = std::vector<std::pair<Duration, SharedBytes>>;
using FramesOf = std::function<common::Status(const unit::Unit&, Frames&)>;

// Joins a codec's FramesOf, which splits a unit into timed frames, with the admission and sending
// that are the same for all these codecs. The list and the track id live in the callback itself,
// which is why it is mutable.
stream::OnDataFunc FramesCallback(std::shared_ptr<PlayerQueue> sh, TrackRef track, bool video, FramesOf frames,
                                  FrameKind kind) {
  auto f = [sh, track = std::move(track), video, frames = std::move(frames), kind, out = Frames(),
            id = std::optional<uint8_t>()](const unit::Unit& u,
                                           const stream::UnitInfo& info) mutable -> common::Status {
    if (u.NilPayload()) return common::Ok();
    // The list is the callback's own (callbacks of one reader run one at a
    // time): its room is kept from unit to unit.
    out.clear();
    // Splitting comes before admission, so a unit that cannot be parsed fails the callback even if
    // the queue would have dropped it, and a unit that yields no frames never reaches Admit.
    if (auto st = frames(u, out); !st) return st;
    if (out.empty()) return common::Ok();
    // One decision covers the whole unit: its frames are all let in or all dropped.
    auto admit = sh->Admit(video, info.RandomAccess);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    // The track's id is fixed once the writer is initialised.
    if (!id) id = sh->writer->TrackID(track);
    for (const auto& f : out) {
      const Duration pts = f.first;
      const SharedBytes& data = f.second;
      // The same time serves as presentation and decode time, as these frames are sent in the
      // order they are shown.
      auto p = SharedFrame({kind, *id, false, pts, pts}, std::span<const SharedBytes>(&data, 1),
                           [&] { return sh->Prepare(kind, track, pts, pts, data, false); });
      if (!p) return common::Fail(std::move(p.error()));
      // A failure stops the loop; frames of the unit already handed to Send are not taken back.
      if (auto st = sh->Send(std::move(*p), video); !st) return st;
    }
    // Lets go of the frames now instead of at the next unit. The clearing at the start is still
    // needed, for the returns above that leave entries in the list.
    out.clear();
    return common::Ok();
  };
  return EndingOnFailure(std::move(sh), std::move(f));
}

// Sends a whole temporal unit as one frame, unlike the list codecs, with its PTS for both times.
stream::OnDataFunc AV1Callback(std::shared_ptr<PlayerQueue> sh, TrackRef track) {
  auto f = [sh, track = std::move(track)](const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    const auto* list = unit::PayloadList<unit::PayloadAV1>(u);
    if (list == nullptr) return common::Ok();
    auto tu = NonEmpty(*list);
    if (tu.empty()) return common::Ok();
    const bool key = info.RandomAccess;
    auto admit = sh->Admit(true, key);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    const Duration pts = TicksToWireTime(u.PTS, 90000);
    auto p = SharedFrame({FrameKind::AV1, sh->writer->TrackID(track), key, pts, pts}, tu,
                         [&]() -> common::Result<PreparedRef> {
                           // Encoding can fail here, unlike the AVCC framing, so the build
                           // function returns a result, and its error comes out of SharedFrame and
                           // fails the callback.
                           auto form = marvoth::EncodeAV1(tu);
                           if (!form) return common::Fail(std::move(form.error()));
                           return sh->Prepare(FrameKind::AV1, track, pts, pts, std::move(*form), key);
                         });
    if (!p) return common::Fail(std::move(p.error()));
    return sh->Send(std::move(*p), true);
  };
  return EndingOnFailure(std::move(sh), std::move(f));
}

// One frame at the unit's time.
FramesOf Single(int64_t rate, const SharedBytes* (*get)(const unit::Unit&)) {
  // A missing or empty payload adds no frame and is no error, so FramesCallback passes over the
  // unit.
  return [rate, get](const unit::Unit& u, Frames& out) -> common::Status {
    const SharedBytes* b = get(u);
    if (b == nullptr || b->empty()) return common::Ok();
    out.emplace_back(TicksToWireTime(u.PTS, rate), *b);
    return common::Ok();
  };
}

// Frames of a list, the i-th later by i times a fixed count of samples.
template <typename P>
FramesOf Spaced(int64_t rate, int64_t samples) {
  // The unit's PTS has to count in samples at this rate, because the sample offsets are added to
  // it directly. For AC-3 at 48000 Hz with a PTS of 96000, the third frame lies at 96000 + 2 *
  // 1536 = 99072, or 2064 ms.
  return [rate, samples](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = unit::PayloadList<P>(u);
    if (list == nullptr) return common::Ok();
    int64_t i = 0;
    for (const auto& f : *list) {
      if (!f.empty()) out.emplace_back(TicksToWireTime(u.PTS + i * samples, rate), f);
      // Counted for empty frames too, so a gap in the list does not pull the later frames forward
      // in time.
      ++i;
    }
    return common::Ok();
  };
}

// Opus packets may differ in length, so each one's own duration moves the time on. At 48 kHz two
// 20 ms packets in a unit with PTS 48000 lie at 48000 and 48960, which is 1000 and 1020 ms.
FramesOf OpusFrames() {
  return [](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = unit::PayloadList<unit::PayloadOpus>(u);
    if (list == nullptr) return common::Ok();
    int64_t pts = u.PTS;
    for (const auto& p : *list) {
      out.emplace_back(TicksToWireTime(pts, 48000), p);
      pts += pelkora::opus::PacketDuration2(p);
    }
    return common::Ok();
  };
}

// Takes the spacing from each frame's own header, on a 90 kHz clock, as sample count and rate can
// differ between streams.
FramesOf MPEG1AudioFrames() {
  return [](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = unit::PayloadList<unit::PayloadMPEG1Audio>(u);
    if (list == nullptr) return common::Ok();
    int64_t pts = u.PTS;
    for (const auto& f : *list) {
      pelkora::mpeg1audio::FrameHeader h;
      // One unreadable header fails the whole unit before any of its frames is sent.
      if (auto st = h.Unmarshal(f); !st) return st;
      out.emplace_back(TicksToWireTime(pts, 90000), f);
      // A frame of 1152 samples at 44100 Hz lasts 1152 * 90000 / 44100 = 2351 ticks, the fraction
      // cut off. The loss cannot build up over time, since each unit starts again from its own
      // PTS.
      pts += int64_t{h.SampleCount()} * 90000 / h.SampleRate;
    }
    return common::Ok();
  };
}

// Unpacks the LATM element so that its audio goes out as a plain MPEG-4 Audio frame. Only the
// first payload at each level is sent.
FramesOf LATMFrames(std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> smc, int64_t rate) {
  return [smc = std::move(smc), rate](const unit::Unit& u, Frames& out) -> common::Status {
    const SharedBytes* element = unit::PayloadBytes<unit::PayloadMPEG4AudioLATM>(u);
    if (element == nullptr) return common::Ok();
    pelkora::mpeg4audio::AudioMuxElement ame;
    // The configuration travels outside the elements (FromStream takes only formats without
    // CPresent), so it has to be supplied before parsing.
    ame.StreamMuxConfig = smc;
    if (auto st = ame.Unmarshal(*element); !st) return st;
    // An element without payload for the first layer carries nothing to
    // send.
    if (ame.Payloads.empty() || ame.Payloads[0].empty() || ame.Payloads[0][0].empty() ||
        ame.Payloads[0][0][0].empty()) {
      return common::Ok();
    }
    out.emplace_back(TicksToWireTime(u.PTS, rate), SharedBytes(std::move(ame.Payloads[0][0][0])));
    return common::Ok();
  };
}

// Compares exactly, upper and lower case included, and passes over entries that are not strings.
// An empty list gives false, which leaves out all codecs that need announcing.
bool Announced(const marvoth::amf0::StrictArray& list, std::string_view fourcc) {
  for (const auto& v : list) {
    const auto* s = std::get_if<std::string>(&static_cast<const marvoth::amf0::ValueVariant&>(v));
    if (s != nullptr && *s == fourcc) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed: std::tolower has undefined behaviour for negative values,
  // which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The four sample rates that RTMP's classic audio header can express.
bool LPCMRate(int r) { return r == 5512 || r == 11025 || r == 22050 || r == 44100; }

// The format at the same position of the other description, when it has
// the same type.
template <typename F>
std::shared_ptr<const F> Counterpart(const desc::Session& out, size_t mi, size_t fi) {
  // The positions come from the original description, and the other one may be shorter, hence the
  // bounds checks. Null also comes back when the format there has another type.
  if (mi >= out.Medias.size() || fi >= out.Medias[mi]->Formats.size()) return nullptr;
  return fmt::As<F>(out.Medias[mi]->Formats[fi]);
}

}  // namespace

// The parameters are taken by value, so they live in the coroutine's frame across its suspensions.
// OrigDesc must be set; OutDesc, Clock, Queue and the reader's Parent may be null.
common::Task<common::Result<std::shared_ptr<marvoth::Writer>>> FromStream(FromStreamParams p) {
  const auto& orig = *p.OrigDesc;
  const auto& outd = p.OutDesc ? *p.OutDesc : orig;
  // A peer that announced no FourCC codecs gets at most one H.264 track and one classic audio
  // track. With an announcement these limits fall away.
  const bool classic = p.FourCCs.empty();

  auto sh = std::make_shared<PlayerQueue>(co_await asio::this_coro::executor,
                                          p.Clock != nullptr ? *p.Clock : common::SteadyClock());
  sh->writer = std::make_shared<marvoth::Writer>();
  sh->writer->Conn = p.Conn;
  sh->keep_alive = p.KeepAlive;
  sh->set_deadline = p.SetWriteDeadline;
  sh->write_timeout = p.WriteTimeout;
  sh->hold = p.AudioHold;
  sh->video_hold = p.VideoHold;
  sh->on_end = p.OnEnd;

  struct Chosen {
    std::shared_ptr<desc::Media> media;
    std::shared_ptr<fmt::Format> format;
    stream::OnDataFunc callback;
  };
  std::vector<Chosen> chosen;
  std::vector<std::pair<int, std::shared_ptr<fmt::Format>>> skipped;
  bool have_video = false;
  bool have_audio = false;
  // Counts every format of every media from 1, skipped ones included, so the number in the log
  // matches the position in the description.
  int number = 0;

  for (size_t mi = 0; mi < orig.Medias.size(); ++mi) {
    const auto& media = orig.Medias[mi];
    for (size_t fi = 0; fi < media->Formats.size(); ++fi) {
      const auto& f = media->Formats[fi];
      ++number;
      auto track = std::make_shared<marvoth::Track>();
      // Left empty by the visitor when the format is not taken; that emptiness is the test for
      // skipping it.
      stream::OnDataFunc cb;
      const bool legacy_video_ok = !classic || !have_video;
      const bool legacy_audio_ok = !classic || !have_audio;
      bool legacy_video = false;
      bool legacy_audio = false;

      // The track and callback of the format, when the peer takes it.
      auto chosen_ok = fmt::Visit(
          *f,
          common::Overloaded{
              [&](const fmt::AV1&) -> common::Status {
                if (Announced(p.FourCCs, "av01")) {
                  track->Codec = codecs::AV1{};
                  cb = AV1Callback(sh, track);
                }
                return {};
              },
              [&](const fmt::VP9&) -> common::Status {
                if (Announced(p.FourCCs, "vp09")) {
                  track->Codec = codecs::VP9{};
                  cb = FramesCallback(sh, track, true, Single(90000, &unit::PayloadBytes<unit::PayloadVP9>),
                                      FrameKind::VP9);
                }
                return {};
              },
              [&](const fmt::H265&) -> common::Status {
                if (Announced(p.FourCCs, "hvc1")) {
                  codecs::H265 c;
                  // Parameter sets come from the outgoing description. Without a counterpart there
                  // the track is still taken, only with empty parameter sets.
                  if (auto o = Counterpart<fmt::H265>(outd, mi, fi)) {
                    auto [vps, sps, pps] = o->SafeParams();
                    if (vps) c.VPS.assign(vps->begin(), vps->end());
                    if (sps) c.SPS.assign(sps->begin(), sps->end());
                    if (pps) c.PPS.assign(pps->begin(), pps->end());
                  }
                  track->Codec = std::move(c);
                  cb = H26xCallback(sh, track, true);
                }
                return {};
              },
              [&](const fmt::H264&) -> common::Status {
                // H.264 needs no announcement, only that a classic peer has no video track yet.
                if (legacy_video_ok) {
                  codecs::H264 c;
                  if (auto o = Counterpart<fmt::H264>(outd, mi, fi)) {
                    auto [sps, pps] = o->SafeParams();
                    if (sps) c.SPS.assign(sps->begin(), sps->end());
                    if (pps) c.PPS.assign(pps->begin(), pps->end());
                  }
                  track->Codec = std::move(c);
                  cb = H26xCallback(sh, track, false);
                  legacy_video = true;
                }
                return {};
              },
              [&](const fmt::Opus& opus) -> common::Status {
                if (Announced(p.FourCCs, "Opus")) {
                  auto h = std::make_shared<pelkora::opus::IDHeader>();
                  h->Version = 1;
                  h->ChannelCount = static_cast<uint8_t>(opus.ChannelCount);
                  h->PreSkip = 3840;
                  track->Codec = codecs::Opus{std::move(h)};
                  cb = FramesCallback(sh, track, false, OpusFrames(), FrameKind::Opus);
                }
                return {};
              },
              [&](const fmt::Generic& gen) -> common::Status {
                // FLAC arrives as a generic format, known by its RTP map: "FLAC/48000/2" matches
                // once lowered. The rate must be positive because the frame times are worked out
                // from it.
                if (Lower(gen.RTPMa).starts_with("flac/") && Announced(p.FourCCs, "fLaC") && gen.ClockRat > 0) {
                  auto it = gen.FMT.find("streaminfo");
                  auto body = common::HexDecode(it != gen.FMT.end() ? it->second : "");
                  // Stream info that cannot be decoded or parsed fails the whole setup; the track
                  // is not merely skipped.
                  if (!body) return common::Fail(std::move(body.error()));
                  auto si = std::make_shared<pelkora::flac::StreamInfo>();
                  COMMON_RETURN_IF_ERROR(si->Unmarshal(*body));
                  track->Codec = codecs::FLAC{std::move(si)};
                  cb = FramesCallback(sh, track, false, Single(gen.ClockRat, &unit::PayloadBytes<unit::PayloadFLAC>),
                                      FrameKind::FLAC);
                }
                return {};
              },
              [&](const fmt::AC3& ac3) -> common::Status {
                if (Announced(p.FourCCs, "ac-3") && ac3.SampleRate > 0) {
                  track->Codec = codecs::AC3{ac3.SampleRate, ac3.ChannelCount};
                  // An AC-3 frame holds 1536 samples.
                  cb = FramesCallback(sh, track, false, Spaced<unit::PayloadAC3>(ac3.SampleRate, 1536), FrameKind::AC3);
                }
                return {};
              },
              [&](const fmt::MPEG4Audio& aac) -> common::Status {
                if (legacy_audio_ok && aac.Config && aac.Config->SampleRate > 0) {
                  track->Codec = codecs::MPEG4Audio{aac.Config};
                  // Access units are spaced 1024 samples apart: at 48000 Hz the second lies about
                  // 21.3 ms after the first.
                  cb = FramesCallback(sh, track, false, Spaced<unit::PayloadMPEG4Audio>(aac.Config->SampleRate, 1024),
                                      FrameKind::MPEG4Audio);
                  legacy_audio = true;
                }
                return {};
              },
              [&](const fmt::MPEG4AudioLATM& latm) -> common::Status {
                const auto& smc = latm.StreamMuxConfig;
                // The order of these tests matters: each makes sure that what the next one reads
                // exists, down to the configuration dereferenced below.
                if (legacy_audio_ok && !latm.CPresent && smc && !smc->Programs.empty() &&
                    !smc->Programs[0].Layers.empty() && smc->Programs[0].Layers[0].AudioSpecificConfig &&
                    smc->Programs[0].Layers[0].AudioSpecificConfig->SampleRate > 0) {
                  const auto& asc = *smc->Programs[0].Layers[0].AudioSpecificConfig;
                  // The track gets its own copy of the first layer's configuration, while the
                  // frame splitter keeps the whole StreamMuxConfig for parsing.
                  track->Codec = codecs::MPEG4Audio{std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(asc)};
                  cb = FramesCallback(sh, track, false, LATMFrames(smc, asc.SampleRate), FrameKind::MPEG4Audio);
                  legacy_audio = true;
                }
                return {};
              },
              [&](const fmt::MPEG1Audio&) -> common::Status {
                if (legacy_audio_ok) {
                  track->Codec = codecs::MPEG1Audio{};
                  cb = FramesCallback(sh, track, false, MPEG1AudioFrames(), FrameKind::MPEG1Audio);
                  legacy_audio = true;
                }
                return {};
              },
              [&](const fmt::G711& g711) -> common::Status {
                // Other sample rates are skipped, and the fixed 8000 below relies on that.
                if (legacy_audio_ok && g711.SampleRate == 8000) {
                  track->Codec = codecs::G711{g711.MULaw, g711.ChannelCount};
                  cb = FramesCallback(sh, track, false, Single(8000, &unit::PayloadBytes<unit::PayloadG711>),
                                      FrameKind::G711);
                  legacy_audio = true;
                }
                return {};
              },
              [&](const fmt::LPCM& lpcm) -> common::Status {
                // RTMP labels samples as 8- or 16-bit only: other depths cannot
                // be sent.
                if (legacy_audio_ok && (lpcm.ChannelCount == 1 || lpcm.ChannelCount == 2) &&
                    LPCMRate(lpcm.SampleRate) && (lpcm.BitDepth == 8 || lpcm.BitDepth == 16)) {
                  track->Codec = codecs::LPCM{lpcm.BitDepth, lpcm.SampleRate, lpcm.ChannelCount};
                  cb = FramesCallback(sh, track, false, Single(lpcm.SampleRate, &unit::PayloadBytes<unit::PayloadLPCM>),
                                      FrameKind::LPCM);
                  legacy_audio = true;
                }
                return {};
              },
              [](const fmt::Format&) -> common::Status { return {}; }});
      if (!chosen_ok) co_return common::Fail(std::move(chosen_ok.error()));

      if (!cb) {
        skipped.emplace_back(number, f);
        continue;
      }
      // Only the classic codecs set these flags. With two H.264 formats and a classic peer, the
      // first sets have_video, so the second gets no callback and lands in the skipped list.
      have_video = have_video || legacy_video;
      have_audio = have_audio || legacy_audio;
      if (codecs::IsVideo(track->Codec)) {
        sh->has_video = true;
      } else {
        sh->has_audio = true;
      }
      // This must be the same track object that the callback holds, since the callback asks the
      // writer for its id by that pointer.
      sh->writer->Tracks.push_back(track);
      chosen.push_back({media, f, std::move(cb)});
    }
  }

  // Returns before the writer is initialised and before the queue is started, so there is nothing
  // to stop.
  if (chosen.empty()) co_return common::Fail(common::Error(ErrNoSupportedCodecs));

  // The end of the connection ends the flushing task too (the writer's
  // reading task ends on the connection's strand).
  sh->writer->OwnerReads = p.OwnerReads;
  // A weak pointer, because the queue holds the writer and the writer holds this function: a
  // strong one would close a cycle and neither would be freed. With OwnerReads set, OnEnd is not
  // called from here, though a failing callback still calls it through the queue.
  sh->writer->OnDone = [w = std::weak_ptr<PlayerQueue>(sh), end = p.OwnerReads ? std::function<void()>() : p.OnEnd] {
    // Locking keeps the queue, and the writer it holds, alive while the rest of this function
    // runs.
    auto s = w.lock();
    if (s) s->Stop();
    if (end) end();
    // The sender holds the writer, whose reading task runs this: it goes
    // later, on the strand, not in here.
    if (s) PlayerQueue::LetGo(std::move(s));
  };
  // Needs the complete track list, and fixes the track ids that the callbacks look up later.
  if (auto st = co_await sh->writer->Initialize(); !st) co_return common::Fail(std::move(st.error()));
  // Set only after Initialize has succeeded, so the initialisation itself runs with the flag as it
  // was.
  sh->writer->Deferred = true;
  sh->Start();
  if (p.Queue != nullptr) *p.Queue = sh;

  p.Reader->RingSlots = readerRingSlots;
  // The callbacks queue on the connection and write only what the socket
  // takes at once.
  p.Reader->NeverBlocks = true;
  // Registered last, when the writer is initialised and the queue started. Each callback holds the
  // queue, so the reader keeps it alive.
  for (auto& c : chosen) {
    p.Reader->OnData(c.media, c.format, std::move(c.callback));
  }
  if (p.Reader->Parent != nullptr) {
    // Reached only when at least one format was taken and the writer came up; when every format is
    // refused, the error alone reports it.
    for (const auto& [n, f] : skipped) {
      p.Reader->Parent->Log(logger::Level::Warn, "skipping track %d (%s)", n, formatlabel::FormatToLabel(*f));
    }
  }
  co_return sh->writer;
}

}  // namespace velm::protocols::rtmp
