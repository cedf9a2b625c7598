#include "internal/protocols/rtmp/from_stream.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/encoding.hpp"
#include "common/actor.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/dts_extractor.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/dts_extractor.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp9.hpp"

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

// The frames of one peer on their way to its connection. Callbacks of the
// stream reader hand frames over from the reader's task into the peer's
// queue (references to the shared payloads, nothing copied); one task on
// the connection's strand drains it: it queues the chunks of every frame
// waiting and sends them in one gathered write, under one write deadline.
class Sender : public std::enable_shared_from_this<Sender> {
 public:
  asio::any_io_executor ex;
  std::shared_ptr<marvoth::Writer> writer;
  std::shared_ptr<void> keep_alive;
  std::function<void(std::chrono::steady_clock::time_point)> set_deadline;
  std::chrono::nanoseconds write_timeout{};
  bool has_video = false;

  using Op = std::function<common::Task<common::Status>(marvoth::Writer&)>;

  // Whether a frame may be queued now: false while the peer is too far
  // behind, and afterwards until a random-access unit of video (any frame
  // when there is no video) restarts the flow. The error of an earlier
  // write is returned.
  common::Result<bool> Admit(bool video, bool random_access) {
    std::lock_guard lock(mutex_);
    if (err_) return common::Fail(*err_);
    if (queued_ >= maxQueuedFrames) {
      dropping_ = true;
      return false;
    }
    if (dropping_) {
      if (queued_ > maxQueuedFrames / 2) return false;
      if (has_video && !(video && random_access)) return false;
      dropping_ = false;
    }
    // With video, the peer starts with it: audio before the first video
    // frame would make players (GStreamer's FLV demuxer) settle on audio
    // alone.
    if (video) {
      video_started_ = true;
    } else if (has_video && !video_started_) {
      return false;
    }
    return true;
  }

  void Send(Op op) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(op));
      ++queued_;
      if (draining_) return;
      draining_ = true;
    }
    asio::co_spawn(ex, Drain(shared_from_this()), [self = shared_from_this()](const std::exception_ptr& e) {
      if (!e) return;
      std::lock_guard lock(self->mutex_);
      if (!self->err_) self->err_ = common::Error(common::ErrTerminated);
      self->pending_.clear();
      self->queued_ = 0;
      self->draining_ = false;
    });
  }

 private:
  static common::Task<void> Drain(std::shared_ptr<Sender> self) {
    std::vector<Op> batch;
    size_t sent = 0;
    while (true) {
      {
        std::lock_guard lock(self->mutex_);
        self->queued_ -= sent;
        if (self->err_ || self->pending_.empty()) {
          self->pending_.clear();
          self->queued_ = 0;
          self->draining_ = false;
          co_return;
        }
        batch.swap(self->pending_);
      }
      common::Status st = common::Ok();
      for (auto& op : batch) {
        st = co_await op(*self->writer);
        if (!st) break;
      }
      if (st) {
        self->set_deadline(std::chrono::steady_clock::now() + self->write_timeout);
        st = co_await self->writer->Conn->Flush();
      }
      if (!st) {
        std::lock_guard lock(self->mutex_);
        if (!self->err_) self->err_ = st.error();
      }
      sent = batch.size();
      batch.clear();
      // A burst may have grown the queue: its room goes back.
      if (batch.capacity() > keptCapacity) batch = {};
    }
  }

  static constexpr size_t keptCapacity = 64;

  std::mutex mutex_;
  std::vector<Op> pending_;
  size_t queued_ = 0;  // frames handed over and not yet sent
  bool draining_ = false;
  bool dropping_ = false;
  bool video_started_ = false;
  std::optional<common::Error> err_;
};

template <typename P>
const std::vector<SharedBytes>* ListOf(const unit::Unit& u) {
  const auto* p = std::get_if<P>(&u.Payload);
  return p != nullptr && p->Value ? &*p->Value : nullptr;
}

template <typename P>
const SharedBytes* BytesOf(const unit::Unit& u) {
  const auto* p = std::get_if<P>(&u.Payload);
  return p != nullptr && p->Value ? &*p->Value : nullptr;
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

std::vector<ByteView> Views(const std::vector<SharedBytes>& list) {
  return {list.begin(), list.end()};
}

// The sent forms of the video units lately sent (the length-prefixed form of
// H.264 and H.265 access units, the OBU sequence of AV1 temporal units),
// shared by every player of the process: a unit reaches all readers of its
// stream as one object, so its form is built by the first player that sends
// it. An entry holds the unit's buffers, so that no other unit can show the
// same buffers while it lives. One cache per form.
template <typename Encode>
class SharedForm {
 public:
  static common::Result<SharedBytes> Of(const std::vector<SharedBytes>& unit) {
    static SharedForm cache;
    return cache.Get(unit);
  }

 private:
  static constexpr size_t capacity = 64;

  struct Entry {
    std::vector<SharedBytes> unit;
    SharedBytes form;
  };

  static bool Same(const std::vector<SharedBytes>& a, const std::vector<SharedBytes>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].data() != b[i].data() || a[i].size() != b[i].size()) return false;
    }
    return true;
  }

  common::Result<SharedBytes> Get(const std::vector<SharedBytes>& unit) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (Same(e.unit, unit)) return e.form;
      }
    }
    common::Result<SharedBytes> form = Encode{}(unit);
    if (!form) return form;
    std::lock_guard lock(mutex_);
    // Another player may have built it meanwhile: its form is the one sent.
    for (const auto& e : entries_) {
      if (Same(e.unit, unit)) return e.form;
    }
    if (entries_.size() == capacity) entries_.pop_front();
    entries_.push_back({unit, *form});
    return form;
  }

  std::mutex mutex_;
  std::deque<Entry> entries_;
};

struct EncodeAVCC {
  common::Result<SharedBytes> operator()(const std::vector<SharedBytes>& au) const { return marvoth::EncodeAVCC(au); }
};
struct EncodeAV1 {
  common::Result<SharedBytes> operator()(const std::vector<SharedBytes>& tu) const { return marvoth::EncodeAV1(tu); }
};
using SharedAVCC = SharedForm<EncodeAVCC>;
using SharedAV1 = SharedForm<EncodeAV1>;

// The decode times of one H.264 or H.265 track.
struct H26xState {
  std::optional<pelkora::h264::DTSExtractor> h264;
  std::optional<pelkora::h265::DTSExtractor> h265;
  std::optional<int64_t> last_dts;
};

stream::OnDataFunc H26xCallback(std::shared_ptr<Sender> sh, TrackRef track, bool h265) {
  return [sh = std::move(sh), track = std::move(track), h265,
          st = std::make_shared<H26xState>()](const unit::Unit& u) -> common::Status {
    const auto* list = h265 ? ListOf<unit::PayloadH265>(u) : ListOf<unit::PayloadH264>(u);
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
    if (au.empty()) return common::Ok();
    const auto views = Views(au);

    bool random_access = false;
    bool slice = false;
    for (const auto& n : views) {
      if (h265) {
        const int type = (n[0] >> 1) & 0x3F;
        random_access = random_access || (type >= 19 && type <= 21);
      } else {
        const int type = n[0] & 0x1F;
        random_access = random_access || type == 5;
        slice = slice || type == 1 || type == 5;
      }
    }

    common::Result<int64_t> dts = common::Fail("no extractor");
    if (h265) {
      if (!st->h265) {
        if (!random_access) return common::Ok();
        st->h265.emplace();
        st->h265->Initialize();
      }
      dts = st->h265->Extract(views, u.PTS);
      if (!dts) {
        st->h265.reset();
        return common::Ok();
      }
    } else {
      if (!st->h264) {
        if (!random_access) return common::Ok();
        st->h264.emplace();
        st->h264->Initialize();
      }
      if (!slice) return common::Ok();
      dts = st->h264->Extract(views, u.PTS);
      if (!dts) {
        st->h264.reset();
        return common::Ok();
      }
    }

    int64_t d = *dts;
    if (st->last_dts && d <= *st->last_dts) d = *st->last_dts + 1;
    st->last_dts = d;
    const int64_t pts = std::max(u.PTS, d);

    auto admit = sh->Admit(true, random_access);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    const Duration pts_ns = TicksToWireTime(pts, 90000);
    const Duration dts_ns = TicksToWireTime(d, 90000);
    const bool key = h265 ? pelkora::h265::IsRandomAccess(views) : pelkora::h264::IsRandomAccess(views);
    auto form = SharedAVCC::Of(au);
    if (!form) return common::Fail(std::move(form.error()));
    sh->Send([track, pts_ns, dts_ns, avcc = std::move(*form), key, h265](marvoth::Writer& w) {
      return h265 ? w.WriteH265AVCC(track, pts_ns, dts_ns, avcc, key)
                  : w.WriteH264AVCC(track, pts_ns, dts_ns, avcc, key);
    });
    return common::Ok();
  };
}

// A callback of a codec whose frames are sent one by one, each at a time
// derived from the unit's.
using Frames = std::vector<std::pair<Duration, SharedBytes>>;
using FramesOf = std::function<common::Status(const unit::Unit&, Frames&)>;
using WriteFrame = common::Task<common::Status> (marvoth::Writer::*)(TrackRef, Duration, SharedBytes);

common::Task<common::Status> WriteFrames(marvoth::Writer& w, TrackRef track, Frames frames, WriteFrame write) {
  for (auto& [pts, data] : frames) {
    if (auto st = co_await (w.*write)(track, pts, std::move(data)); !st) co_return st;
  }
  co_return common::Ok();
}

stream::OnDataFunc FramesCallback(std::shared_ptr<Sender> sh, TrackRef track, bool video, FramesOf frames,
                                  WriteFrame write) {
  return [sh = std::move(sh), track = std::move(track), video, frames = std::move(frames),
          write](const unit::Unit& u) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    Frames out;
    if (auto st = frames(u, out); !st) return st;
    if (out.empty()) return common::Ok();
    auto admit = sh->Admit(video, true);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    sh->Send([track, out = std::move(out), write](marvoth::Writer& w) { return WriteFrames(w, track, out, write); });
    return common::Ok();
  };
}

stream::OnDataFunc AV1Callback(std::shared_ptr<Sender> sh, TrackRef track) {
  return [sh = std::move(sh), track = std::move(track)](const unit::Unit& u) -> common::Status {
    const auto* list = ListOf<unit::PayloadAV1>(u);
    if (list == nullptr) return common::Ok();
    auto tu = NonEmpty(*list);
    if (tu.empty()) return common::Ok();
    auto admit = sh->Admit(true, true);
    if (!admit) return common::Fail(std::move(admit.error()));
    if (!*admit) return common::Ok();
    auto form = SharedAV1::Of(tu);
    if (!form) return common::Fail(std::move(form.error()));
    const bool key = pelkora::av1::IsRandomAccess2(tu);
    const Duration pts = TicksToWireTime(u.PTS, 90000);
    sh->Send([track, pts, bitstream = std::move(*form), key](marvoth::Writer& w) {
      return w.WriteAV1Encoded(track, pts, bitstream, key);
    });
    return common::Ok();
  };
}

// One frame at the unit's time.
FramesOf Single(int64_t rate, const SharedBytes* (*get)(const unit::Unit&)) {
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
  return [rate, samples](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = ListOf<P>(u);
    if (list == nullptr) return common::Ok();
    int64_t i = 0;
    for (const auto& f : *list) {
      if (!f.empty()) out.emplace_back(TicksToWireTime(u.PTS + i * samples, rate), f);
      ++i;
    }
    return common::Ok();
  };
}

FramesOf OpusFrames() {
  return [](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = ListOf<unit::PayloadOpus>(u);
    if (list == nullptr) return common::Ok();
    int64_t pts = u.PTS;
    for (const auto& p : *list) {
      out.emplace_back(TicksToWireTime(pts, 48000), p);
      pts += pelkora::opus::PacketDuration2(p);
    }
    return common::Ok();
  };
}

FramesOf MPEG1AudioFrames() {
  return [](const unit::Unit& u, Frames& out) -> common::Status {
    const auto* list = ListOf<unit::PayloadMPEG1Audio>(u);
    if (list == nullptr) return common::Ok();
    int64_t pts = u.PTS;
    for (const auto& f : *list) {
      pelkora::mpeg1audio::FrameHeader h;
      if (auto st = h.Unmarshal(f); !st) return st;
      out.emplace_back(TicksToWireTime(pts, 90000), f);
      pts += int64_t{h.SampleCount()} * 90000 / h.SampleRate;
    }
    return common::Ok();
  };
}

FramesOf LATMFrames(std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> smc, int64_t rate) {
  return [smc = std::move(smc), rate](const unit::Unit& u, Frames& out) -> common::Status {
    const SharedBytes* element = BytesOf<unit::PayloadMPEG4AudioLATM>(u);
    if (element == nullptr) return common::Ok();
    pelkora::mpeg4audio::AudioMuxElement ame;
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

bool Announced(const marvoth::amf0::StrictArray& list, std::string_view fourcc) {
  for (const auto& v : list) {
    const auto* s = std::get_if<std::string>(&static_cast<const marvoth::amf0::ValueVariant&>(v));
    if (s != nullptr && *s == fourcc) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool LPCMRate(int r) { return r == 5512 || r == 11025 || r == 22050 || r == 44100; }

// The format at the same position of the other description, when it has
// the same type.
template <typename F>
std::shared_ptr<const F> Counterpart(const desc::Session& out, size_t mi, size_t fi) {
  if (mi >= out.Medias.size() || fi >= out.Medias[mi]->Formats.size()) return nullptr;
  return std::dynamic_pointer_cast<const F>(out.Medias[mi]->Formats[fi]);
}

}  // namespace

common::Task<common::Result<std::shared_ptr<marvoth::Writer>>> FromStream(FromStreamParams p) {
  const auto& orig = *p.OrigDesc;
  const auto& outd = p.OutDesc ? *p.OutDesc : orig;
  const bool classic = p.FourCCs.empty();

  auto sh = std::make_shared<Sender>();
  sh->ex = co_await asio::this_coro::executor;
  sh->writer = std::make_shared<marvoth::Writer>();
  sh->writer->Conn = p.Conn;
  sh->keep_alive = p.KeepAlive;
  sh->set_deadline = p.SetWriteDeadline;
  sh->write_timeout = p.WriteTimeout;

  struct Chosen {
    std::shared_ptr<desc::Media> media;
    std::shared_ptr<fmt::Format> format;
    stream::OnDataFunc callback;
  };
  std::vector<Chosen> chosen;
  std::vector<std::pair<int, std::shared_ptr<fmt::Format>>> skipped;
  bool have_video = false;
  bool have_audio = false;
  int number = 0;

  for (size_t mi = 0; mi < orig.Medias.size(); ++mi) {
    const auto& media = orig.Medias[mi];
    for (size_t fi = 0; fi < media->Formats.size(); ++fi) {
      const auto& f = media->Formats[fi];
      ++number;
      auto track = std::make_shared<marvoth::Track>();
      stream::OnDataFunc cb;
      const bool legacy_video_ok = !classic || !have_video;
      const bool legacy_audio_ok = !classic || !have_audio;
      bool legacy_video = false;
      bool legacy_audio = false;

      if (std::dynamic_pointer_cast<fmt::AV1>(f)) {
        if (Announced(p.FourCCs, "av01")) {
          track->Codec = codecs::AV1{};
          cb = AV1Callback(sh, track);
        }
      } else if (std::dynamic_pointer_cast<fmt::VP9>(f)) {
        if (Announced(p.FourCCs, "vp09")) {
          track->Codec = codecs::VP9{};
          cb = FramesCallback(sh, track, true, Single(90000, &BytesOf<unit::PayloadVP9>),
                              &marvoth::Writer::WriteVP9);
        }
      } else if (std::dynamic_pointer_cast<fmt::H265>(f)) {
        if (Announced(p.FourCCs, "hvc1")) {
          codecs::H265 c;
          if (auto o = Counterpart<fmt::H265>(outd, mi, fi)) {
            auto [vps, sps, pps] = o->SafeParams();
            if (vps) c.VPS.assign(vps->begin(), vps->end());
            if (sps) c.SPS.assign(sps->begin(), sps->end());
            if (pps) c.PPS.assign(pps->begin(), pps->end());
          }
          track->Codec = std::move(c);
          cb = H26xCallback(sh, track, true);
        }
      } else if (std::dynamic_pointer_cast<fmt::H264>(f)) {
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
      } else if (auto opus = std::dynamic_pointer_cast<fmt::Opus>(f)) {
        if (Announced(p.FourCCs, "Opus")) {
          auto h = std::make_shared<pelkora::opus::IDHeader>();
          h->Version = 1;
          h->ChannelCount = static_cast<uint8_t>(opus->ChannelCount);
          h->PreSkip = 3840;
          track->Codec = codecs::Opus{std::move(h)};
          cb = FramesCallback(sh, track, false, OpusFrames(), &marvoth::Writer::WriteOpus);
        }
      } else if (auto gen = std::dynamic_pointer_cast<fmt::Generic>(f)) {
        if (Lower(gen->RTPMa).starts_with("flac/") && Announced(p.FourCCs, "fLaC") &&
            gen->ClockRat > 0) {
          auto it = gen->FMT.find("streaminfo");
          auto body = common::HexDecode(it != gen->FMT.end() ? it->second : "");
          if (!body) co_return common::Fail(std::move(body.error()));
          auto si = std::make_shared<pelkora::flac::StreamInfo>();
          if (auto st = si->Unmarshal(*body); !st) co_return common::Fail(std::move(st.error()));
          track->Codec = codecs::FLAC{std::move(si)};
          cb = FramesCallback(sh, track, false, Single(gen->ClockRat, &BytesOf<unit::PayloadFLAC>),
                              &marvoth::Writer::WriteFLAC);
        }
      } else if (auto ac3 = std::dynamic_pointer_cast<fmt::AC3>(f)) {
        if (Announced(p.FourCCs, "ac-3") && ac3->SampleRate > 0) {
          track->Codec = codecs::AC3{ac3->SampleRate, ac3->ChannelCount};
          cb = FramesCallback(sh, track, false, Spaced<unit::PayloadAC3>(ac3->SampleRate, 1536),
                              &marvoth::Writer::WriteAC3);
        }
      } else if (auto aac = std::dynamic_pointer_cast<fmt::MPEG4Audio>(f)) {
        if (legacy_audio_ok && aac->Config && aac->Config->SampleRate > 0) {
          track->Codec = codecs::MPEG4Audio{aac->Config};
          cb = FramesCallback(sh, track, false, Spaced<unit::PayloadMPEG4Audio>(aac->Config->SampleRate, 1024),
                              &marvoth::Writer::WriteMPEG4Audio);
          legacy_audio = true;
        }
      } else if (auto latm = std::dynamic_pointer_cast<fmt::MPEG4AudioLATM>(f)) {
        const auto& smc = latm->StreamMuxConfig;
        if (legacy_audio_ok && !latm->CPresent && smc && !smc->Programs.empty() &&
            !smc->Programs[0].Layers.empty() && smc->Programs[0].Layers[0].AudioSpecificConfig &&
            smc->Programs[0].Layers[0].AudioSpecificConfig->SampleRate > 0) {
          const auto& asc = *smc->Programs[0].Layers[0].AudioSpecificConfig;
          track->Codec = codecs::MPEG4Audio{std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(asc)};
          cb = FramesCallback(sh, track, false, LATMFrames(smc, asc.SampleRate), &marvoth::Writer::WriteMPEG4Audio);
          legacy_audio = true;
        }
      } else if (std::dynamic_pointer_cast<fmt::MPEG1Audio>(f)) {
        if (legacy_audio_ok) {
          track->Codec = codecs::MPEG1Audio{};
          cb = FramesCallback(sh, track, false, MPEG1AudioFrames(), &marvoth::Writer::WriteMPEG1Audio);
          legacy_audio = true;
        }
      } else if (auto g711 = std::dynamic_pointer_cast<fmt::G711>(f)) {
        if (legacy_audio_ok && g711->SampleRate == 8000) {
          track->Codec = codecs::G711{g711->MULaw, g711->ChannelCount};
          cb = FramesCallback(sh, track, false, Single(8000, &BytesOf<unit::PayloadG711>),
                              &marvoth::Writer::WriteG711);
          legacy_audio = true;
        }
      } else if (auto lpcm = std::dynamic_pointer_cast<fmt::LPCM>(f)) {
        // RTMP labels samples as 8- or 16-bit only: other depths cannot be
        // sent.
        if (legacy_audio_ok && (lpcm->ChannelCount == 1 || lpcm->ChannelCount == 2) &&
            LPCMRate(lpcm->SampleRate) && (lpcm->BitDepth == 8 || lpcm->BitDepth == 16)) {
          track->Codec = codecs::LPCM{lpcm->BitDepth, lpcm->SampleRate, lpcm->ChannelCount};
          cb = FramesCallback(sh, track, false, Single(lpcm->SampleRate, &BytesOf<unit::PayloadLPCM>),
                              &marvoth::Writer::WriteLPCM);
          legacy_audio = true;
        }
      }

      if (!cb) {
        skipped.emplace_back(number, f);
        continue;
      }
      have_video = have_video || legacy_video;
      have_audio = have_audio || legacy_audio;
      if (codecs::IsVideo(track->Codec)) sh->has_video = true;
      sh->writer->Tracks.push_back(track);
      chosen.push_back({media, f, std::move(cb)});
    }
  }

  if (chosen.empty()) co_return common::Fail(common::Error(ErrNoSupportedCodecs));

  sh->writer->OnDone = p.OnEnd;
  if (auto st = co_await sh->writer->Initialize(); !st) co_return common::Fail(std::move(st.error()));
  sh->writer->Deferred = true;

  for (auto& c : chosen) {
    if (p.OnEnd) {
      c.callback = [cb = std::move(c.callback), end = p.OnEnd](const unit::Unit& u) -> common::Status {
        auto st = cb(u);
        if (!st) end();
        return st;
      };
    }
    p.Reader->OnData(c.media, c.format, std::move(c.callback));
  }
  if (p.Reader->Parent != nullptr) {
    for (const auto& [n, f] : skipped) {
      p.Reader->Parent->Log(logger::Level::Warn, "skipping track %d (%s)", n, formatlabel::FormatToLabel(*f));
    }
  }
  co_return sh->writer;
}

}  // namespace velm::protocols::rtmp
