#include "internal/stream/offline_sub_stream.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "common/sync.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/stream/offline_clips.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/stream_format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
namespace mp4codecs = pelkora::mp4::codecs;
using rivelka::description::Media;
using rivelka::description::Session;

// ---- files ----

// A progressive MP4 file read from disk; the loaders of its samples read
// from the open file.
class MP4File final : public pelkora::mp4::ReadSeeker {
 public:
  ~MP4File() override {
    if (f_ != nullptr) std::fclose(f_);
  }

  static common::Result<std::unique_ptr<MP4File>> Open(const std::string& path) {
    std::unique_ptr<MP4File> file(new MP4File());
    file->f_ = std::fopen(path.c_str(), "rb");
    if (file->f_ == nullptr) return common::Fail(common::Sprintf("open %s: no such file or directory", path));
    if (auto st = file->P.Unmarshal(*file); !st) return common::Fail(std::move(st.error()));
    return file;
  }

  common::Result<size_t> Read(std::span<uint8_t> p) override {
    const size_t n = std::fread(p.data(), 1, p.size(), f_);
    if (n == 0 && std::ferror(f_) != 0) return common::Fail("read error");
    return n;
  }

  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    const int w = whence == pelkora::mp4::SeekEnd ? SEEK_END : whence == pelkora::mp4::SeekCurrent ? SEEK_CUR : SEEK_SET;
    if (fseeko(f_, offset, w) != 0) return common::Fail("seek error");
    return static_cast<int64_t>(ftello(f_));
  }

  pelkora::pmp4::Presentation P;

 private:
  MP4File() = default;
  std::FILE* f_ = nullptr;
};

// A built-in clip, read from memory.
struct Clip {
  explicit Clip(common::ByteView data) : reader(data) {}
  pelkora::mp4::BytesReader reader;
  pelkora::pmp4::Presentation P;
};

std::shared_ptr<Media> NewMedia(std::string_view type, std::shared_ptr<fmt::Format> f) {
  auto m = std::make_shared<Media>();
  m->Type = std::string(type);
  m->Formats.push_back(std::move(f));
  return m;
}

std::optional<common::SharedBytes> Shared(const common::Bytes& b) { return common::SharedBytes::Copy(b); }

std::shared_ptr<fmt::MPEG4Audio> AAC(const pelkora::mpeg4audio::AudioSpecificConfig& config) {
  auto f = std::make_shared<fmt::MPEG4Audio>();
  f->PayloadTyp = 96;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  f->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(config);
  return f;
}

// The medias of a file's tracks, in the file's order; tracks of codecs
// without a place in the offline description give none.
std::vector<std::shared_ptr<Media>> MediasFromFile(const pelkora::pmp4::Presentation& p) {
  std::vector<std::shared_ptr<Media>> medias;
  for (const auto& t : p.Tracks) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, mp4codecs::AV1>) {
            auto f = std::make_shared<fmt::AV1>();
            f->PayloadTyp = 96;
            medias.push_back(NewMedia("video", f));
          } else if constexpr (std::is_same_v<C, mp4codecs::VP9>) {
            auto f = std::make_shared<fmt::VP9>();
            f->PayloadTyp = 96;
            medias.push_back(NewMedia("video", f));
          } else if constexpr (std::is_same_v<C, mp4codecs::H264>) {
            auto f = std::make_shared<fmt::H264>();
            f->PayloadTyp = 96;
            f->PacketizationMode = 1;
            f->SafeSetParams(Shared(c.SPS), Shared(c.PPS));
            medias.push_back(NewMedia("video", f));
          } else if constexpr (std::is_same_v<C, mp4codecs::H265>) {
            auto f = std::make_shared<fmt::H265>();
            f->PayloadTyp = 96;
            f->SafeSetParams(Shared(c.VPS), Shared(c.SPS), Shared(c.PPS));
            medias.push_back(NewMedia("video", f));
          } else if constexpr (std::is_same_v<C, mp4codecs::MPEG4Audio>) {
            pelkora::mpeg4audio::AudioSpecificConfig config;
            config.Type = c.Config.Type;
            config.SampleRate = c.Config.SampleRate;
            config.ChannelConfig = c.Config.ChannelConfig;
            config.ChannelCount = c.Config.ChannelCount;
            medias.push_back(NewMedia("audio", AAC(config)));
          } else if constexpr (std::is_same_v<C, mp4codecs::Opus>) {
            auto f = std::make_shared<fmt::Opus>();
            f->PayloadTyp = 96;
            f->ChannelCount = c.ChannelCount;
            medias.push_back(NewMedia("audio", f));
          } else if constexpr (std::is_same_v<C, mp4codecs::LPCM>) {
            auto f = std::make_shared<fmt::LPCM>();
            f->PayloadTyp = 96;
            f->BitDepth = c.BitDepth;
            f->SampleRate = c.SampleRate;
            f->ChannelCount = c.ChannelCount;
            medias.push_back(NewMedia("audio", f));
          }
        },
        t.Codec);
  }
  return medias;
}

common::SharedBytes Copy(common::ByteView b) { return common::SharedBytes::Copy(b); }

// The medias of configured tracks, in the configured order.
std::vector<std::shared_ptr<Media>> MediasFromTracks(const std::vector<conf::AlwaysAvailableTrack>& tracks) {
  std::vector<std::shared_ptr<Media>> medias;
  for (const auto& t : tracks) {
    const std::string& codec = t.Codec.Value;
    const int rate = static_cast<int>(t.SampleRate);
    const int channels = static_cast<int>(t.ChannelCount);
    if (codec == "AV1") {
      auto f = std::make_shared<fmt::AV1>();
      f->PayloadTyp = 96;
      medias.push_back(NewMedia("video", f));
    } else if (codec == "VP9") {
      auto f = std::make_shared<fmt::VP9>();
      f->PayloadTyp = 96;
      medias.push_back(NewMedia("video", f));
    } else if (codec == "H264") {
      auto f = std::make_shared<fmt::H264>();
      f->PayloadTyp = 96;
      f->PacketizationMode = 1;
      f->SafeSetParams(Copy(clips::OfflineH264SPS()), Copy(clips::OfflineH264PPS()));
      medias.push_back(NewMedia("video", f));
    } else if (codec == "H265") {
      auto f = std::make_shared<fmt::H265>();
      f->PayloadTyp = 96;
      f->SafeSetParams(Copy(clips::OfflineH265VPS()), Copy(clips::OfflineH265SPS()), Copy(clips::OfflineH265PPS()));
      medias.push_back(NewMedia("video", f));
    } else if (codec == "MPEG4Audio") {
      pelkora::mpeg4audio::AudioSpecificConfig config;
      config.Type = pelkora::mpeg4audio::ObjectType(2);  // AAC LC
      config.SampleRate = rate;
      config.ChannelConfig = static_cast<uint8_t>(channels);
      config.ChannelCount = channels;
      medias.push_back(NewMedia("audio", AAC(config)));
    } else if (codec == "Opus") {
      auto f = std::make_shared<fmt::Opus>();
      f->PayloadTyp = 96;
      f->ChannelCount = 2;
      medias.push_back(NewMedia("audio", f));
    } else if (codec == "G711") {
      auto f = std::make_shared<fmt::G711>();
      f->MULaw = t.MULaw;
      f->SampleRate = rate;
      f->ChannelCount = channels;
      f->PayloadTyp = channels == 1 ? (t.MULaw ? 0 : 8) : 96;
      medias.push_back(NewMedia("audio", f));
    } else if (codec == "LPCM") {
      auto f = std::make_shared<fmt::LPCM>();
      f->PayloadTyp = 96;
      f->BitDepth = 16;
      f->SampleRate = rate;
      f->ChannelCount = channels;
      medias.push_back(NewMedia("audio", f));
    }
  }
  return medias;
}

// ---- compatibility ----

std::string G711Text(const fmt::G711& f) {
  return common::Sprintf("MULaw=%v, sampleRate=%d, channelCount=%d", f.MULaw, f.SampleRate, f.ChannelCount);
}

std::string LPCMText(const fmt::LPCM& f) {
  return common::Sprintf("bitDepth=%d, sampleRate=%d, channelCount=%d", f.BitDepth, f.SampleRate, f.ChannelCount);
}

std::string AACText(const fmt::MPEG4Audio& f) {
  if (f.Config == nullptr) return "type=0, sampleRate=0, channelCount=0";
  return common::Sprintf("type=%d, sampleRate=%d, channelCount=%d", static_cast<int>(f.Config->Type),
                         f.Config->SampleRate, f.Config->ChannelConfig);
}

bool SameAAC(const fmt::MPEG4Audio& a, const fmt::MPEG4Audio& b) {
  if (a.Config == nullptr || b.Config == nullptr) return a.Config == b.Config;
  return *a.Config == *b.Config;
}

}  // namespace

common::Status MediasAreCompatible(const Session& expected, const Session& offered) {
  bool same = expected.Medias.size() == offered.Medias.size();
  for (size_t i = 0; same && i < expected.Medias.size(); ++i) {
    const auto& e = expected.Medias[i]->Formats;
    const auto& o = offered.Medias[i]->Formats;
    same = e.size() == o.size();
    for (size_t j = 0; same && j < e.size(); ++j) {
      const fmt::Format& ef = *e[j];
      const fmt::Format& of = *o[j];
      same = ef.Kind() == of.Kind();
    }
  }
  if (!same) {
    return common::Fail(common::Errorf("wants to publish %v, but stream expects %v",
                                       formatlabel::MediasToLabels(offered.Medias),
                                       formatlabel::MediasToLabels(expected.Medias)));
  }
  for (size_t i = 0; i < expected.Medias.size(); ++i) {
    for (size_t j = 0; j < expected.Medias[i]->Formats.size(); ++j) {
      const fmt::Format& o = *offered.Medias[i]->Formats[j];
      // The offered format is of the same kind.
      auto st = fmt::Visit(
          *expected.Medias[i]->Formats[j],
          common::Overloaded{
              [&o](const fmt::G711& e) -> common::Status {
                const auto& g = static_cast<const fmt::G711&>(o);
                if (e.MULaw == g.MULaw && e.SampleRate == g.SampleRate && e.ChannelCount == g.ChannelCount) return {};
                return common::Fail(common::Errorf("G711 configuration does not match, is %s, but stream expects %s",
                                                   G711Text(g), G711Text(e)));
              },
              [&o](const fmt::LPCM& e) -> common::Status {
                const auto& l = static_cast<const fmt::LPCM&>(o);
                if (e.BitDepth == l.BitDepth && e.SampleRate == l.SampleRate && e.ChannelCount == l.ChannelCount)
                  return {};
                return common::Fail(common::Errorf("LPCM configuration does not match, is %s, but stream expects %s",
                                                   LPCMText(l), LPCMText(e)));
              },
              [&o](const fmt::MPEG4Audio& e) -> common::Status {
                const auto& a = static_cast<const fmt::MPEG4Audio&>(o);
                if (SameAAC(e, a)) return {};
                return common::Fail(common::Errorf(
                    "MPEG-4 audio configuration does not match, is %s, but stream expects %s", AACText(a), AACText(e)));
              },
              [](const fmt::Format&) -> common::Status { return {}; }});
      if (!st) return st;
    }
  }
  return common::Ok();
}

common::Result<std::shared_ptr<Session>> BuildOfflineDesc(const Stream& s) {
  auto desc = std::make_shared<Session>();
  if (!s.AlwaysAvailableFile.empty()) {
    auto file = MP4File::Open(s.AlwaysAvailableFile);
    if (!file) return common::Fail(std::move(file.error()));
    desc->Medias = MediasFromFile((*file)->P);
  } else {
    desc->Medias = MediasFromTracks(s.AlwaysAvailableTracks);
  }
  return desc;
}

// ---- the offline content ----

namespace {

using Clock = std::chrono::steady_clock;

// Whole and remainder apart, so that large values do not overflow.
int64_t Rescale(int64_t v, int64_t from, int64_t to) { return (v / from) * to + (v % from) * to / from; }

Clock::duration Ticks(int64_t v, int64_t rate) {
  return std::chrono::duration_cast<Clock::duration>(TicksToDuration(v, rate));
}

// Samples of stored little-endian LPCM as the RTP payload carries them
// (big-endian).
common::SharedBytes ToBigEndian(const common::SharedBytes& in, int bit_depth) {
  const size_t width = static_cast<size_t>(bit_depth / 8);
  if (width <= 1) return in;
  common::Bytes out(in.begin(), in.end());
  for (size_t i = 0; i + width <= out.size(); i += width) std::reverse(out.begin() + i, out.begin() + i + width);
  return common::SharedBytes(std::move(out));
}

class OfflineSubStreamImpl final : public OfflineSubStream {
 public:
  explicit OfflineSubStreamImpl(Stream& s) : stream_(s), actor_(*s.Runtime) {}

  common::Status Initialize() {
    sub_.Stream = &stream_;
    sub_.InDesc = OfflineDesc(stream_);
    // The stream's own may change while this content plays.
    file_ = stream_.AlwaysAvailableFile;
    sub_.UseRTPPackets = false;
    if (auto st = sub_.Initialize(); !st) return st;
    size_t pos = 0;
    for (const auto& m : sub_.InDesc->Medias) {
      for (const auto& f : m->Formats) {
        auto t = std::make_unique<Track>(actor_.GetStrand());
        t->pos = pos++;
        t->media = m;
        t->format = f;
        Track* track = tracks_.emplace_back(std::move(t)).get();
        running_.Add();
        actor_.Spawn([this, track]() -> common::Task<> { co_await Run(*track); });
      }
    }
    return common::Ok();
  }

  common::Task<void> Close(bool wait_last_sample) override {
    auto stop = [this, wait_last_sample] {
      stopping_ = true;
      wait_last_sample_ = wait_last_sample;
      if (!wait_last_sample) {
        for (auto& t : tracks_) t->timer.cancel();
      }
    };
    (void)co_await actor_.Call(std::move(stop));
    co_await running_.Wait();
    co_await actor_.AsyncClose();
  }

 private:
  struct Track {
    explicit Track(const common::Strand& strand) : timer(strand) {}
    size_t pos = 0;
    std::shared_ptr<Media> media;
    std::shared_ptr<fmt::Format> format;
    boost::asio::steady_timer timer;
  };

  // Waits until `due`; false once the content is to stop (at once, or at
  // `due` when the last sample is to keep its full duration).
  common::Task<bool> Sleep(Track& t, Clock::time_point due) {
    if (stopping_ && !wait_last_sample_) co_return false;
    t.timer.expires_at(due);
    (void)co_await t.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !stopping_;
  }

  void Write(Track& t, int64_t pts, unit::Payload payload) {
    unit::Unit u;
    u.PTS = pts;
    u.Payload = std::move(payload);
    sub_.WriteUnit(*t.media, *t.format, std::move(u));
  }

  void Fail(const common::Error& err) {
    stream_.Parent->Log(logger::Level::Error, "unable to play the offline content: %v", err);
  }

  common::Task<void> Run(Track& t) {
    struct Done {
      common::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{running_};

    if (!file_.empty()) {
      auto file = MP4File::Open(file_);
      if (!file) {
        Fail(file.error());
        co_return;
      }
      co_await RunFile(t, (*file)->P, t.pos);
      co_return;
    }

    const fmt::Format& f = *t.format;
    std::optional<common::ByteView> clip;
    switch (f.Kind()) {
      case fmt::Kind::H264: clip = clips::OfflineH264(); break;
      case fmt::Kind::H265: clip = clips::OfflineH265(); break;
      case fmt::Kind::VP9: clip = clips::OfflineVP9(); break;
      case fmt::Kind::AV1: clip = clips::OfflineAV1(); break;
      default: break;
    }
    if (clip) {
      Clip c(*clip);
      if (auto st = c.P.Unmarshal(c.reader); !st) {
        Fail(st.error());
        co_return;
      }
      co_await RunFile(t, c.P, 0);
      co_return;
    }
    co_await RunGenerated(t);
  }

  // Silence: one unit every 100 ms (AAC: every n access units of 1024
  // samples, n = rate / 1024 / 10).
  common::Task<void> RunGenerated(Track& t) {
    const fmt::Format& f = *t.format;
    // The silent unit of the kind and the ticks it lasts (none: no unit).
    using Silence = std::pair<unit::Payload, int64_t>;
    auto [payload, step] = fmt::Visit(
        f, common::Overloaded{
               [](const fmt::Opus&) -> Silence {
                 // Five 20 ms frames of silence (RFC 6716: TOC 0xF8, CELT fullband).
                 const common::SharedBytes frame = common::SharedBytes(common::Bytes{0xF8, 0xFF, 0xFE});
                 return {unit::PayloadOpus(std::vector<common::SharedBytes>(5, frame)), 4800};
               },
               [](const fmt::G711& g) -> Silence {
                 const int64_t n = g.SampleRate / 10;
                 return {unit::PayloadG711(common::SharedBytes(common::Bytes(static_cast<size_t>(n * g.ChannelCount),
                                                                             g.MULaw ? uint8_t{0xFF} : uint8_t{0xD5}))),
                         n};
               },
               [](const fmt::LPCM& l) -> Silence {
                 const int64_t n = l.SampleRate / 10;
                 return {unit::PayloadLPCM(common::SharedBytes(
                             common::Bytes(static_cast<size_t>(n * l.ChannelCount * (l.BitDepth / 8)), 0))),
                         n};
               },
               [](const fmt::MPEG4Audio& a) -> Silence {
                 const int rate = a.Config != nullptr ? a.Config->SampleRate : 0;
                 const int64_t n = std::max<int64_t>(1, rate / 1024 / 10);
                 // Silent AAC LC frames: mono, and any other channel configuration.
                 const bool mono = a.Config != nullptr && a.Config->ChannelConfig == 1;
                 const common::SharedBytes frame = common::SharedBytes(
                     mono ? common::Bytes{0x01, 0x18, 0x20, 0x07} : common::Bytes{0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C});
                 return {unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(static_cast<size_t>(n), frame)),
                         n * 1024};
               },
               [](const fmt::Format&) -> Silence {
                 return {unit::Payload{}, 0};
               }});
    if (step == 0) co_return;
    const int64_t rate = f.ClockRate();
    if (step <= 0 || rate <= 0) co_return;
    const auto start = Clock::now();
    for (int64_t pts = 0;; pts += step) {
      Write(t, pts, payload);
      if (!co_await Sleep(t, start + Ticks(pts + step, rate))) co_return;
    }
  }

  // Plays track `index` of a presentation in a loop, PTS growing from loop to
  // loop; the edit-list offset is not applied.
  common::Task<void> RunFile(Track& t, pelkora::pmp4::Presentation& p, size_t index) {
    if (index >= p.Tracks.size() || p.Tracks[index].Samples.empty() || p.Tracks[index].TimeScale == 0) co_return;
    auto& track = p.Tracks[index];
    const int64_t timescale = track.TimeScale;
    const int64_t rate = t.format->ClockRate();
    const auto* lpcm = std::get_if<mp4codecs::LPCM>(&track.Codec);
    const auto start = Clock::now();
    int64_t dts = 0;
    while (true) {
      const int64_t loop_start = dts;
      for (const auto& sample : track.Samples) {
        auto data = sample.GetPayload();
        if (!data) {
          Fail(data.error());
          co_return;
        }
        auto payload = Payload(track.Codec, *data, lpcm);
        if (!payload) {
          Fail(payload.error());
          co_return;
        }
        Write(t, Rescale(dts + sample.PTSOffset, timescale, rate), std::move(*payload));
        dts += sample.Duration;
        if (!co_await Sleep(t, start + Ticks(dts, timescale))) co_return;
      }
      if (dts == loop_start) co_return;  // samples without duration would never end
    }
  }

  static common::Result<unit::Payload> Payload(const mp4codecs::Codec& codec, const common::SharedBytes& data,
                                               const mp4codecs::LPCM* lpcm) {
    if (std::holds_alternative<mp4codecs::H264>(codec) || std::holds_alternative<mp4codecs::H265>(codec)) {
      auto nalus = pelkora::h264::AVCC::Unmarshal(data);
      if (!nalus) return common::Fail(std::move(nalus.error()));
      std::vector<common::SharedBytes> list;
      list.reserve(nalus->size());
      for (auto n : *nalus) list.push_back(data.Sub(n));
      if (std::holds_alternative<mp4codecs::H264>(codec)) return unit::Payload(unit::PayloadH264(std::move(list)));
      return unit::Payload(unit::PayloadH265(std::move(list)));
    }
    if (std::holds_alternative<mp4codecs::AV1>(codec)) {
      pelkora::av1::Bitstream bs;
      if (auto st = bs.Unmarshal(data); !st) return common::Fail(std::move(st.error()));
      std::vector<common::SharedBytes> obus;
      obus.reserve(bs.OBUs.size());
      for (auto& o : bs.OBUs) obus.emplace_back(std::move(o));
      return unit::Payload(unit::PayloadAV1(std::move(obus)));
    }
    if (std::holds_alternative<mp4codecs::VP9>(codec)) return unit::Payload(unit::PayloadVP9(data));
    if (lpcm != nullptr) {
      return unit::Payload(unit::PayloadLPCM(lpcm->LittleEndian ? ToBigEndian(data, lpcm->BitDepth) : data));
    }
    if (std::holds_alternative<mp4codecs::MPEG4Audio>(codec)) return unit::Payload(unit::PayloadMPEG4Audio({data}));
    if (std::holds_alternative<mp4codecs::Opus>(codec)) return unit::Payload(unit::PayloadOpus({data}));
    return common::Fail("unsupported codec");
  }

  Stream& stream_;
  std::string file_;
  SubStream sub_;
  common::Actor actor_;
  std::vector<std::unique_ptr<Track>> tracks_;
  common::WaitGroup running_;
  // On the actor's strand.
  bool stopping_ = false;
  bool wait_last_sample_ = false;
};

}  // namespace

const std::shared_ptr<Session>& OfflineSubStream::OfflineDesc(const Stream& s) { return s.offline_desc_; }

common::Result<std::unique_ptr<OfflineSubStream>> OfflineSubStream::Start(Stream& s) {
  auto o = std::make_unique<OfflineSubStreamImpl>(s);
  if (auto st = o->Initialize(); !st) return common::Fail(std::move(st.error()));
  return std::unique_ptr<OfflineSubStream>(std::move(o));
}

}  // namespace velm::stream
