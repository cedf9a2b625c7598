/*
 * Turns the tracks of an RTMP reader into media descriptions for a stream and hooks up the
 * callbacks that feed it. For each track with a supported codec, ToStream builds a format, wraps
 * it with a media in a Target, puts the media in the result and registers a callback that owns the
 * Target. Later, each callback packs its data into a unit payload and Target::Write passes it to
 * the sub-stream. The link between the two phases is `slot`, a pointer to the caller's sub-stream
 * pointer: the callbacks are registered before that pointer has to be set, and look it up at each
 * write.
 */
#include "internal/protocols/rtmp/to_stream.hpp"

#include <string>
#include <utility>
#include <variant>

#include "common/encoding.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"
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

namespace fmt = rivelka::format;
namespace desc = rivelka::description;
using common::SharedBytes;
using marvoth::Duration;

// Where the callbacks of one track write.
struct Target {
  std::shared_ptr<desc::Media> media;
  std::shared_ptr<fmt::Format> format;
  // Points at the caller's variable, not at a sub-stream, so the variable has to outlive every
  // callback that holds this target.
  stream::SubStream** slot = nullptr;
  // Ticks per second of the unit times. It has to agree with the clock of `format`: at 48000, a
  // pts of 20 ms becomes 960 ticks.
  int64_t clock_rate = 90000;

  void Write(Duration pts, unit::Payload p) const {
    // Read anew at each call: while the caller's pointer is null the data is dropped silently, and
    // the callbacks still report success to the reader.
    stream::SubStream* sub = *slot;
    if (sub == nullptr) return;
    unit::Unit u;
    u.PTS = DurationToTicks(pts, clock_rate);
    u.Payload = std::move(p);
    sub->WriteUnit(*media, *format, std::move(u));
  }
};

Target NewTarget(std::string type, std::shared_ptr<fmt::Format> f, stream::SubStream** slot, int64_t clock_rate) {
  Target t;
  t.media = std::make_shared<desc::Media>();
  t.media->Type = std::move(type);
  // Copied here and moved on the next line, so media and target share one format object. In the
  // other order the media would get a null format.
  t.media->Formats.push_back(f);
  t.format = std::move(f);
  t.slot = slot;
  t.clock_rate = clock_rate;
  return t;
}

// For codecs whose data arrives as one buffer. `make` is a plain function pointer, so only lambdas
// without captures can be passed. The closure owns the target, which keeps media and format alive
// as long as the reader holds the callback.
marvoth::OnDataBytesFunc BytesCallback(Target t, unit::Payload (*make)(SharedBytes)) {
  return [t = std::move(t), make](Duration pts, SharedBytes data) -> common::Status {
    t.Write(pts, make(std::move(data)));
    return common::Ok();
  };
}

// Shared by H.264 and H.265, which differ only in the payload type. The second duration is left
// unnamed and ignored: only the pts goes into the unit. An empty access unit is accepted without
// writing anything.
marvoth::OnDataH26xFunc H26xCallback(Target t, bool h265) {
  return [t = std::move(t), h265](Duration pts, Duration, std::vector<SharedBytes> au) -> common::Status {
    if (au.empty()) return common::Ok();
    if (h265) {
      t.Write(pts, unit::PayloadH265(std::move(au)));
    } else {
      t.Write(pts, unit::PayloadH264(std::move(au)));
    }
    return common::Ok();
  };
}

}  // namespace

// A track that matches no branch, or lacks a parameter its branch needs, gets neither media nor
// callback and the others go on. The medias keep the order of the reader's tracks.
common::Result<std::vector<std::shared_ptr<desc::Media>>> ToStream(marvoth::Reader& reader,
                                                                  stream::SubStream** slot) {
  std::vector<std::shared_ptr<desc::Media>> medias;
  for (const auto& track : reader.Tracks()) {
    const auto& c = track->Codec;
    if (std::holds_alternative<marvoth::codecs::AV1>(c)) {
      auto f = std::make_shared<fmt::AV1>();
      // 96 is the first dynamic RTP payload type. Several tracks can use it at once, since each
      // has a media of its own.
      f->PayloadTyp = 96;
      auto t = NewTarget("video", f, slot, 90000);
      // Has to come before the target is moved into the callback, which would leave `t.media`
      // null. The other branches keep the same order.
      medias.push_back(t.media);
      reader.OnDataAV1(track, [t = std::move(t)](Duration pts, std::vector<common::Bytes> obus) -> common::Status {
        std::vector<SharedBytes> list;
        list.reserve(obus.size());
        for (auto& o : obus) list.emplace_back(std::move(o));
        t.Write(pts, unit::PayloadAV1(std::move(list)));
        return common::Ok();
      });
    } else if (std::holds_alternative<marvoth::codecs::VP9>(c)) {
      auto f = std::make_shared<fmt::VP9>();
      f->PayloadTyp = 96;
      auto t = NewTarget("video", f, slot, 90000);
      medias.push_back(t.media);
      reader.OnDataVP9(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                         return unit::PayloadVP9(std::move(b));
                       }));
    } else if (const auto* h265 = std::get_if<marvoth::codecs::H265>(&c)) {
      auto f = std::make_shared<fmt::H265>();
      f->PayloadTyp = 96;
      f->SafeSetParams(SharedBytes::Copy(h265->VPS), SharedBytes::Copy(h265->SPS), SharedBytes::Copy(h265->PPS));
      auto t = NewTarget("video", f, slot, 90000);
      medias.push_back(t.media);
      reader.OnDataH265(track, H26xCallback(std::move(t), true));
    } else if (const auto* h264 = std::get_if<marvoth::codecs::H264>(&c)) {
      auto f = std::make_shared<fmt::H264>();
      f->PayloadTyp = 96;
      f->PacketizationMode = 1;
      f->SafeSetParams(SharedBytes::Copy(h264->SPS), SharedBytes::Copy(h264->PPS));
      auto t = NewTarget("video", f, slot, 90000);
      medias.push_back(t.media);
      reader.OnDataH264(track, H26xCallback(std::move(t), false));
    } else if (const auto* opus = std::get_if<marvoth::codecs::Opus>(&c)) {
      auto f = std::make_shared<fmt::Opus>();
      f->PayloadTyp = 96;
      // Without an ID header the track is taken as stereo.
      f->ChannelCount = opus->IDHeader ? opus->IDHeader->ChannelCount : 2;
      // RTP carries Opus with a 48 kHz clock whatever the rate of the source audio.
      auto t = NewTarget("audio", f, slot, 48000);
      medias.push_back(t.media);
      reader.OnDataOpus(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                          // The buffer is one packet, while the payload is a list of them: hence a
                          // list of one.
                          return unit::PayloadOpus(std::vector<SharedBytes>{std::move(b)});
                        }));
    } else if (const auto* flac = std::get_if<marvoth::codecs::FLAC>(&c)) {
      if (!flac->StreamInfo) continue;
      auto body = flac->StreamInfo->Marshal();
      // Unlike missing stream info, which only skips the track, stream info that can't be
      // marshalled fails the whole call.
      if (!body) return common::Fail(std::move(body.error()));
      const int rate = static_cast<int>(flac->StreamInfo->SampleRate);
      if (rate <= 0) continue;
      auto f = std::make_shared<fmt::Generic>();
      f->PayloadTyp = 96;
      // FLAC goes through the generic format, so its description is spelled out by hand: a 44100
      // Hz track gets "flac/44100", a clock rate of 44100 and its stream info as hex text.
      f->RTPMa = "flac/" + std::to_string(rate);
      f->ClockRat = rate;
      f->FMT["streaminfo"] = common::HexEncode(*body);
      auto t = NewTarget("application", f, slot, rate);
      medias.push_back(t.media);
      reader.OnDataFLAC(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                          return unit::PayloadFLAC(std::move(b));
                        }));
    } else if (const auto* aac = std::get_if<marvoth::codecs::MPEG4Audio>(&c)) {
      // The sample rate becomes the clock rate below, so a track without a positive one can't be
      // timed and is skipped.
      if (!aac->Config || aac->Config->SampleRate <= 0) continue;
      auto f = std::make_shared<fmt::MPEG4Audio>();
      f->PayloadTyp = 96;
      f->Config = aac->Config;
      // 13 bits of size and 3 of index make a 16-bit header per access unit, which allows sizes up
      // to 8191 bytes.
      f->SizeLength = 13;
      f->IndexLength = 3;
      f->IndexDeltaLength = 3;
      auto t = NewTarget("audio", f, slot, aac->Config->SampleRate);
      medias.push_back(t.media);
      reader.OnDataMPEG4Audio(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                                return unit::PayloadMPEG4Audio(std::vector<SharedBytes>{std::move(b)});
                              }));
    } else if (std::holds_alternative<marvoth::codecs::MPEG1Audio>(c)) {
      auto f = std::make_shared<fmt::MPEG1Audio>();
      // MPEG-1 audio uses a 90 kHz RTP clock, not its sample rate, so no rate is checked here.
      auto t = NewTarget("audio", f, slot, 90000);
      medias.push_back(t.media);
      reader.OnDataMPEG1Audio(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                                return unit::PayloadMPEG1Audio(std::vector<SharedBytes>{std::move(b)});
                              }));
    } else if (const auto* ac3 = std::get_if<marvoth::codecs::AC3>(&c)) {
      if (ac3->SampleRate <= 0) continue;
      auto f = std::make_shared<fmt::AC3>();
      f->PayloadTyp = 96;
      f->SampleRate = ac3->SampleRate;
      f->ChannelCount = ac3->ChannelCount;
      auto t = NewTarget("audio", f, slot, ac3->SampleRate);
      medias.push_back(t.media);
      reader.OnDataAC3(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                         return unit::PayloadAC3(std::vector<SharedBytes>{std::move(b)});
                       }));
    } else if (const auto* g711 = std::get_if<marvoth::codecs::G711>(&c)) {
      auto f = std::make_shared<fmt::G711>();
      f->MULaw = g711->MULaw;
      f->SampleRate = 8000;
      f->ChannelCount = g711->ChannelCount;
      // The static payload types 0 (mu-law) and 8 (A-law) stand for mono at 8000 Hz. Any other
      // channel count needs a dynamic type: stereo mu-law gets 96.
      f->PayloadTyp = g711->ChannelCount == 1 ? (g711->MULaw ? 0 : 8) : 96;
      auto t = NewTarget("audio", f, slot, 8000);
      medias.push_back(t.media);
      reader.OnDataG711(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                          return unit::PayloadG711(std::move(b));
                        }));
    } else if (const auto* lpcm = std::get_if<marvoth::codecs::LPCM>(&c)) {
      if (lpcm->SampleRate <= 0) continue;
      auto f = std::make_shared<fmt::LPCM>();
      f->PayloadTyp = 96;
      f->BitDepth = lpcm->BitDepth;
      f->SampleRate = lpcm->SampleRate;
      f->ChannelCount = lpcm->ChannelCount;
      auto t = NewTarget("audio", f, slot, lpcm->SampleRate);
      medias.push_back(t.media);
      reader.OnDataLPCM(track, BytesCallback(std::move(t), [](SharedBytes b) -> unit::Payload {
                          return unit::PayloadLPCM(std::move(b));
                        }));
    }
  }
  // Also reached when the reader has tracks but every one of them was skipped.
  if (medias.empty()) return common::Fail(common::Error(ErrNoSupportedCodecs));
  return medias;
}

}  // namespace velm::protocols::rtmp
