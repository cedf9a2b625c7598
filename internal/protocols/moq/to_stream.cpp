/*
 * Turns a catalog into media descriptions and, for each track, a callback that makes units from
 * the subgroups received. Map chooses the media type, the format and the payload converter by the
 * codec string; ToStream puts the format in a Media and captures all of it in the callback. The
 * callbacks share one cell and look up its SubStream on each call, so it may be set after ToStream
 * returns; while it is null, valid objects are checked and then dropped.
 */
#include "internal/protocols/moq/to_stream.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/format.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::moq {

namespace {

namespace fmt = rivelka::format;
namespace desc = rivelka::description;
using common::SharedBytes;

// The first of RTP's dynamic payload types. Each Media made here has a single format, so the same
// number can serve them all.
constexpr uint8_t kPayloadType = 96;

// The content of a unit made from an object payload.
using PayloadFunc = common::Result<unit::Payload> (*)(const SharedBytes& payload);

common::Result<unit::Payload> AV1Payload(const SharedBytes& p) {
  pelkora::av1::Bitstream bs;
  COMMON_RETURN_IF_ERROR(bs.Unmarshal(p));
  std::vector<SharedBytes> obus;
  obus.reserve(bs.OBUs.size());
  for (auto& o : bs.OBUs) obus.emplace_back(std::move(o));
  return unit::Payload(unit::PayloadAV1(std::move(obus)));
}

// Serves H.264 and H.265 alike, as both arrive as NAL units with a length in front; P only selects
// the unit's payload type.
template <typename P>
common::Result<unit::Payload> NALUPayload(const SharedBytes& p) {
  auto views = pelkora::h264::AVCC::Unmarshal(p);
  if (!views) return common::Fail(std::move(views.error()));
  std::vector<SharedBytes> nalus;
  nalus.reserve(views->size());
  // Ties each view to the shared buffer of p, so that the unit can outlive this call.
  for (const auto& v : *views) nalus.push_back(p.Sub(v));
  return unit::Payload(P(std::move(nalus)));
}

// For codecs whose object payload is one whole frame, passed on without parsing.
template <typename P>
common::Result<unit::Payload> FramePayload(const SharedBytes& p) {
  return unit::Payload(P(p));
}

// For audio, where the unit's payload is a list: the object becomes its only element.
template <typename P>
common::Result<unit::Payload> OnePayload(const SharedBytes& p) {
  return unit::Payload(P(std::vector<SharedBytes>{p}));
}

struct Mapped {
  std::string_view MediaType;
  std::shared_ptr<fmt::Format> Format;
  PayloadFunc Payload;
};

// Codec strings may go on with profile and level, as in "avc3.64001f", so only their start is
// compared. "vp8" and "opus" are matched whole in Map.
bool HasPrefix(std::string_view codec, std::string_view prefix) { return codec.starts_with(prefix); }

// The first match wins. "avc1" and "hvc1" match no branch and end in the unsupported codec error.
common::Result<Mapped> Map(const catalog::Track& t) {
  const std::string_view codec = t.Codec;
  if (HasPrefix(codec, "av01")) {
    auto f = std::make_shared<fmt::AV1>();
    f->PayloadTyp = kPayloadType;
    return Mapped{desc::MediaTypeVideo, f, AV1Payload};
  }
  if (HasPrefix(codec, "vp09")) {
    auto f = std::make_shared<fmt::VP9>();
    f->PayloadTyp = kPayloadType;
    return Mapped{desc::MediaTypeVideo, f, FramePayload<unit::PayloadVP9>};
  }
  if (codec == "vp8") {
    auto f = std::make_shared<fmt::VP8>();
    f->PayloadTyp = kPayloadType;
    return Mapped{desc::MediaTypeVideo, f, FramePayload<unit::PayloadVP8>};
  }
  if (HasPrefix(codec, "avc3")) {
    auto f = std::make_shared<fmt::H264>();
    f->PayloadTyp = kPayloadType;
    // In RTP's H.264 format, mode 1 lets a NAL unit be split over several packets.
    f->PacketizationMode = 1;
    return Mapped{desc::MediaTypeVideo, f, NALUPayload<unit::PayloadH264>};
  }
  if (HasPrefix(codec, "hev1")) {
    auto f = std::make_shared<fmt::H265>();
    f->PayloadTyp = kPayloadType;
    return Mapped{desc::MediaTypeVideo, f, NALUPayload<unit::PayloadH265>};
  }
  if (codec == "opus") {
    if (t.Channels < 0 || t.Channels > 8) return common::Fail(common::Sprintf("invalid channels: %d", t.Channels));
    auto f = std::make_shared<fmt::Opus>();
    f->PayloadTyp = kPayloadType;
    // A channel count of 0 passes the check above and becomes stereo; 1 to 8 are kept.
    f->ChannelCount = t.Channels == 0 ? 2 : static_cast<int>(t.Channels);
    return Mapped{desc::MediaTypeAudio, f, OnePayload<unit::PayloadOpus>};
  }
  if (HasPrefix(codec, "mp4a")) {
    // A rate of 0 would give a format of clock rate 0, which readers that
    // rescale times divide by.
    if (t.Samplerate <= 0 || t.Samplerate > INT32_MAX) {
      return common::Fail(common::Sprintf("invalid samplerate: %d", t.Samplerate));
    }
    // The value is used as an MPEG-4 channel configuration, where 1 to 6 equal the number of
    // channels and 7 means eight. The count is therefore looked up from it below.
    if (t.Channels < 1 || t.Channels > 7) return common::Fail(common::Sprintf("invalid channels: %d", t.Channels));
    pelkora::mpeg4audio::AudioSpecificConfig config;
    config.Type = pelkora::mpeg4audio::ObjectType::AACLC;
    config.SampleRate = static_cast<int>(t.Samplerate);
    config.ChannelConfig = static_cast<uint8_t>(t.Channels);
    config.ChannelCount = pelkora::mpeg4audio::detail::ChannelCountOf(config.ChannelConfig);
    // A rate that the configuration cannot carry (24 bits at most).
    if (!config.Marshal()) return common::Fail(common::Sprintf("invalid samplerate: %d", t.Samplerate));
    auto f = std::make_shared<fmt::MPEG4Audio>();
    f->PayloadTyp = kPayloadType;
    // The format gets its own constant copy, so config has to be complete by now.
    f->Config = std::make_shared<const pelkora::mpeg4audio::AudioSpecificConfig>(config);
    // 13 bits of size and 3 of index make the 16-bit access unit header of RTP's AAC-hbr mode,
    // which allows units of up to 8191 bytes.
    f->SizeLength = 13;
    f->IndexLength = 3;
    f->IndexDeltaLength = 3;
    return Mapped{desc::MediaTypeAudio, f, OnePayload<unit::PayloadMPEG4Audio>};
  }
  return common::Fail(common::Sprintf("unsupported codec: %s", t.Codec));
}

}  // namespace

// cell must not be null, since the callbacks dereference it without a check.
common::Result<ReceivedBroadcast> ToStream(const catalog::Catalog& c, std::shared_ptr<SubStreamCell> cell) {
  ReceivedBroadcast r;
  for (size_t i = 0; i < c.Tracks.size(); ++i) {
    auto m = Map(c.Tracks[i]);
    // One track that cannot be mapped fails the whole catalog; no partial result is returned.
    if (!m) return common::Fail(std::move(m.error()));
    auto media = std::make_shared<desc::Media>();
    media->Type = std::string(m->MediaType);
    media->Formats = {m->Format};
    r.Medias.push_back(media);
    // Keys count from 1: Tracks[0] is served by Writes[1]. The captured shared pointers keep the
    // media and format alive, and they are the same objects that Medias describes.
    r.Writes[i + 1] = [cell, media, format = m->Format,
                       payload = m->Payload](const subgroup::SubGroup& sg) -> common::Status {
      if (sg.Objects.empty()) return common::Fail("timestamp property is required");
      const subgroup::Object& o = sg.Objects.front();
      const auto pts = property::FindTimestamp(o.Properties);
      if (!pts) return common::Fail("timestamp property is required");
      // Converted before the SubStream is looked at, so a malformed payload is an error even when
      // nobody takes the unit.
      auto content = payload(o.Payload);
      if (!content) return common::Fail(std::move(content.error()));
      if (cell->SubStream == nullptr) return common::Ok();
      unit::Unit u;
      // The property's value is used as it is, without rescaling.
      u.PTS = *pts;
      u.Payload = std::move(*content);
      cell->SubStream->WriteUnit(*media, *format, std::move(u));
      return common::Ok();
    };
  }
  return r;
}

}  // namespace velm::protocols::moq
