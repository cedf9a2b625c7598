#include "internal/protocols/hls/from_stream.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::protocols::hls {

namespace {

namespace fmt = rivelka::format;
namespace codecs = sundrel::codecs;
using common::ByteView;
using common::SharedBytes;
using rivelka::description::Media;
using rivelka::description::Session;
using TrackPtr = std::shared_ptr<sundrel::Track>;

common::Status Wrap(common::Status st) {
  if (st) return st;
  return common::Fail(common::Errorf("muxer error: %w", std::move(st.error())));
}

// The callback of a kind whose payload is a list of byte strings (access
// units, OBUs, packets), handed to `write` as views.
template <typename P, typename Write>
stream::OnDataFunc ListCallback(sundrel::Muxer* m, TrackPtr track, Write write) {
  return [m, track = std::move(track), write, views = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* list = unit::PayloadList<P>(u);
    if (list == nullptr) return common::Ok();
    views->assign(list->begin(), list->end());
    return Wrap((m->*write)(*track, u.NTP, u.PTS, *views));
  };
}

// H.264 and H.265: access units with the decode times the stream worked
// out, from the reader's first random-access unit. A unit the stream could
// not time ends the reader.
template <typename P, typename Write>
stream::OnDataFunc H26xCallback(sundrel::Muxer* m, TrackPtr track, Write write) {
  return [m, track = std::move(track), write, views = std::make_shared<std::vector<ByteView>>()](
             const unit::Unit& u, const stream::UnitInfo& info) -> common::Status {
    if (info.DTSError != nullptr) {
      return Wrap(common::Fail(common::Errorf("unable to extract DTS: %w", *info.DTSError)));
    }
    const auto* list = unit::PayloadList<P>(u);
    if (list == nullptr) return common::Ok();
    views->assign(list->begin(), list->end());
    // A unit without decode time is not written, but its parameter sets
    // are taken.
    return Wrap((m->*write)(*track, u.NTP, u.PTS, info.DTS, *views));
  };
}

// The same for a kind whose payload is one byte string.
template <typename P, typename Write>
stream::OnDataFunc BytesCallback(sundrel::Muxer* m, TrackPtr track, Write write) {
  return [m, track = std::move(track), write](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const SharedBytes* b = unit::PayloadBytes<P>(u);
    if (b == nullptr) return common::Ok();
    return Wrap((m->*write)(*track, u.NTP, u.PTS, b->View()));
  };
}

// An LATM element carries the access unit of the first layer of the first
// program of its first subframe. An element that does not parse, or holds
// no such payload, ends the reader.
stream::OnDataFunc LATMCallback(sundrel::Muxer* m, TrackPtr track,
                                std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> smc) {
  return [m, track = std::move(track), smc = std::move(smc)](const unit::Unit& u,
                                                             const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const SharedBytes* element = unit::PayloadBytes<unit::PayloadMPEG4AudioLATM>(u);
    if (element == nullptr) return common::Ok();
    pelkora::mpeg4audio::AudioMuxElement ame;
    ame.MuxConfigPresent = false;
    ame.StreamMuxConfig = smc;
    COMMON_RETURN_IF_ERROR(ame.Unmarshal(element->View()));
    if (ame.Payloads.empty() || ame.Payloads[0].empty() || ame.Payloads[0][0].empty()) {
      return common::Fail("audio mux element has no payload");
    }
    const ByteView au(ame.Payloads[0][0][0]);
    return m->WriteMPEG4Audio(*track, u.NTP, u.PTS, {&au, 1});
  };
}

TrackPtr NewTrack(codecs::Codec codec, int clock_rate) {
  auto t = std::make_shared<sundrel::Track>();
  t->Codec = std::move(codec);
  t->ClockRate = clock_rate;
  return t;
}

common::Bytes ToBytes(const std::optional<SharedBytes>& b) {
  if (!b) return {};
  const ByteView v = b->View();
  return {v.begin(), v.end()};
}

bool IsFLAC(const fmt::Format& f) {
  if (f.Kind() != fmt::Kind::Generic) return false;
  std::string rtpmap = f.RTPMap();
  std::transform(rtpmap.begin(), rtpmap.end(), rtpmap.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return rtpmap.starts_with("flac/");
}

// The configuration of the first layer of the first program.
const pelkora::mpeg4audio::AudioSpecificConfig* LATMConfig(const fmt::MPEG4AudioLATM& f) {
  if (f.StreamMuxConfig == nullptr || f.StreamMuxConfig->Programs.empty() ||
      f.StreamMuxConfig->Programs[0].Layers.empty() || !f.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig) {
    return nullptr;
  }
  return &*f.StreamMuxConfig->Programs[0].Layers[0].AudioSpecificConfig;
}

// The format at the same position of the outgoing description, when it is
// of the same kind.
template <typename F>
const F* Twin(const Session& out_desc, size_t media, size_t format) {
  if (media >= out_desc.Medias.size() || out_desc.Medias[media] == nullptr) return nullptr;
  const auto& formats = out_desc.Medias[media]->Formats;
  if (format >= formats.size()) return nullptr;
  return formats[format] != nullptr ? fmt::As<F>(*formats[format]) : nullptr;
}

struct Position {
  size_t media;
  size_t format;
};

// The first format of kind F, in description order.
template <typename F>
std::optional<Position> FindFirst(const Session& desc) {
  for (size_t i = 0; i < desc.Medias.size(); ++i) {
    if (desc.Medias[i] == nullptr) continue;
    const auto& formats = desc.Medias[i]->Formats;
    for (size_t j = 0; j < formats.size(); ++j) {
      if (formats[j] != nullptr && formats[j]->Kind() == F::kind) return Position{i, j};
    }
  }
  return std::nullopt;
}

class Builder {
 public:
  Builder(const Session& orig, const Session& out, stream::Reader& r, sundrel::Muxer& m)
      : orig_(orig), out_(out), r_(r), m_(m), mpegts_(m.Variant == sundrel::MuxerVariant::MPEGTS) {}

  common::Status Run() {
    Video();
    COMMON_RETURN_IF_ERROR(Audio());
    if (mpegts_) Data();
    if (m_.Tracks.empty()) return common::Fail(ErrNoSupportedCodecs);
    LogSkipped();
    return common::Ok();
  }

 private:
  void Add(Position p, TrackPtr track, stream::OnDataFunc cb) {
    m_.Tracks.push_back(std::move(track));
    const auto& media = orig_.Medias[p.media];
    r_.OnData(media, media->Formats[p.format], std::move(cb));
  }

  void Video() {
    if (!mpegts_) {
      if (auto p = FindFirst<fmt::AV1>(orig_)) {
        auto t = NewTrack(codecs::AV1{}, 90000);
        Add(*p, t, ListCallback<unit::PayloadAV1>(&m_, t, &sundrel::Muxer::WriteAV1));
        return;
      }
      if (auto p = FindFirst<fmt::VP9>(orig_)) {
        auto t = NewTrack(codecs::VP9{}, 90000);
        Add(*p, t, BytesCallback<unit::PayloadVP9>(&m_, t, &sundrel::Muxer::WriteVP9));
        return;
      }
      if (auto p = FindFirst<fmt::H265>(orig_)) {
        codecs::H265 c;
        if (const auto* twin = Twin<fmt::H265>(out_, p->media, p->format)) {
          auto [vps, sps, pps] = twin->SafeParams();
          c.VPS = ToBytes(vps);
          c.SPS = ToBytes(sps);
          c.PPS = ToBytes(pps);
        }
        auto t = NewTrack(std::move(c), 90000);
        Add(*p, t, H26xCallback<unit::PayloadH265>(&m_, t, &sundrel::Muxer::WriteH265));
        return;
      }
    }
    if (auto p = FindFirst<fmt::H264>(orig_)) {
      codecs::H264 c;
      if (const auto* twin = Twin<fmt::H264>(out_, p->media, p->format)) {
        auto [sps, pps] = twin->SafeParams();
        c.SPS = ToBytes(sps);
        c.PPS = ToBytes(pps);
      }
      auto t = NewTrack(std::move(c), 90000);
      Add(*p, t, H26xCallback<unit::PayloadH264>(&m_, t, &sundrel::Muxer::WriteH264));
    }
  }

  common::Status Audio() {
    bool mpeg4_taken = false;
    for (size_t i = 0; i < orig_.Medias.size(); ++i) {
      if (orig_.Medias[i] == nullptr) continue;
      const auto& formats = orig_.Medias[i]->Formats;
      for (size_t j = 0; j < formats.size(); ++j) {
        if (formats[j] == nullptr) continue;
        const Position p{i, j};
        COMMON_RETURN_IF_ERROR(fmt::Visit(
            *formats[j],
            common::Overloaded{[&](const fmt::MPEG4AudioLATM& latm) -> common::Status {
                                 if (latm.CPresent || (mpegts_ && mpeg4_taken)) return {};
                                 const auto* config = LATMConfig(latm);
                                 if (config == nullptr || config->SampleRate <= 0) return {};
                                 auto t = NewTrack(codecs::MPEG4Audio{*config}, config->SampleRate);
                                 Add(p, t, LATMCallback(&m_, t, latm.StreamMuxConfig));
                                 mpeg4_taken = true;
                                 return {};
                               },
                               [&](const fmt::Opus& opus) -> common::Status {
                                 if (mpegts_) return {};
                                 auto t = NewTrack(codecs::Opus{opus.ChannelCount}, 48000);
                                 Add(p, t, ListCallback<unit::PayloadOpus>(&m_, t, &sundrel::Muxer::WriteOpus));
                                 return {};
                               },
                               [&](const fmt::MPEG4Audio& aac) -> common::Status {
                                 if (aac.Config == nullptr || aac.Config->SampleRate <= 0 || (mpegts_ && mpeg4_taken))
                                   return {};
                                 auto t = NewTrack(codecs::MPEG4Audio{*aac.Config}, aac.Config->SampleRate);
                                 Add(p, t,
                                     ListCallback<unit::PayloadMPEG4Audio>(&m_, t, &sundrel::Muxer::WriteMPEG4Audio));
                                 mpeg4_taken = true;
                                 return {};
                               },
                               [&](const fmt::Generic& g) -> common::Status {
                                 if (mpegts_ || !IsFLAC(g)) return {};
                                 const auto params = g.FMTP();
                                 const auto it = params.find("streaminfo");
                                 auto raw = common::HexDecode(it != params.end() ? it->second : std::string_view());
                                 if (!raw) return common::Fail(std::move(raw.error()));
                                 codecs::FLAC c;
                                 COMMON_RETURN_IF_ERROR(c.StreamInfo.Unmarshal(*raw));
                                 auto t = NewTrack(std::move(c), g.ClockRate());
                                 Add(p, t, BytesCallback<unit::PayloadFLAC>(&m_, t, &sundrel::Muxer::WriteFLAC));
                                 return {};
                               },
                               [](const fmt::Format&) -> common::Status { return {}; }}));
      }
    }
    return common::Ok();
  }

  void Data() {
    for (size_t i = 0; i < orig_.Medias.size(); ++i) {
      if (orig_.Medias[i] == nullptr) continue;
      const auto& formats = orig_.Medias[i]->Formats;
      for (size_t j = 0; j < formats.size(); ++j) {
        if (formats[j] == nullptr || formats[j]->Kind() != fmt::Kind::KLV) continue;
        auto t = NewTrack(codecs::KLV{.Synchronous = true}, 90000);
        Add({i, j}, t, BytesCallback<unit::PayloadKLV>(&m_, t, &sundrel::Muxer::WriteKLV));
      }
    }
  }

  void LogSkipped() {
    const auto taken = r_.Formats();
    int n = 0;
    for (const auto& media : orig_.Medias) {
      if (media == nullptr) continue;
      for (const auto& f : media->Formats) {
        ++n;
        if (f == nullptr || std::find(taken.begin(), taken.end(), f) != taken.end()) continue;
        if (r_.Parent != nullptr) {
          r_.Parent->Log(logger::Level::Warn, "skipping track %d (%s)", n, formatlabel::FormatToLabel(*f));
        }
      }
    }
  }

  const Session& orig_;
  const Session& out_;
  stream::Reader& r_;
  sundrel::Muxer& m_;
  const bool mpegts_;
};

}  // namespace

common::Status FromStream(const Session& orig_desc, const Session& out_desc, stream::Reader& r,
                          sundrel::Muxer& muxer) {
  return Builder(orig_desc, out_desc, r, muxer).Run();
}

}  // namespace velm::protocols::hls
