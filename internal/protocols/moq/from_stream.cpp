/*
 * Builds a catalog and its setup functions from a stream description. FromStream walks the
 * formats, asks MapperOf for a mapper by kind, and gets back the codec-specific catalog fields
 * together with a maker of unit callbacks. The setup function it stores runs that maker each time
 * a reader is hooked up, so state such as the key-frame wait is never shared between readers. At
 * run time a unit goes from the reader into its callback, which reshapes the payload into pieces
 * and passes them to Write, the common exit to the caller's write function.
 */
#include "internal/protocols/moq/from_stream.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/encoding.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "medialib/codecs/av1/obu.hpp"
#include "medialib/codecs/flac/stream_info.hpp"
#include "medialib/codecs/g711/g711.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::moq {

namespace {

namespace fmt = rivelka::format;
using common::ByteView;
using common::SharedBytes;
using Nalus = std::vector<SharedBytes>;

// Samples of an MPEG-4 audio access unit.
constexpr int64_t kSamplesPerAccessUnit = 1024;

// Hands a payload on, unless it is empty (which the wire could carry only
// as an end-of-group marker).
common::Status Write(const WriteDataFunc& write, ObjectPayload payload, int64_t pts, bool random_access = true) {
  // One piece with bytes is enough to send the whole list. An empty list of NAL units gives no
  // pieces and is dropped, while a single NAL unit without bytes still goes out, because its
  // prefix 00 00 00 00 is a piece of 4 bytes.
  for (const auto& p : payload) {
    if (!p.empty()) return write(std::move(payload), pts, random_access);
  }
  return common::Ok();
}

// NAL units each after its length as 4 bytes big-endian: the prefixes live
// in one small buffer of the unit, the NAL units are the unit's own.
ObjectPayload LengthPrefixed(const Nalus& nalus) {
  // Sized up front, so every prefix has a fixed place at 4 * i. NAL units of 3 and 2 bytes give 00
  // 00 00 03 00 00 00 02, from which the loop below cuts one slice per unit.
  common::Bytes prefixes(4 * nalus.size());
  for (size_t i = 0; i < nalus.size(); ++i) {
    const auto len = static_cast<uint32_t>(nalus[i].size());
    prefixes[4 * i] = static_cast<uint8_t>(len >> 24);
    prefixes[4 * i + 1] = static_cast<uint8_t>(len >> 16);
    prefixes[4 * i + 2] = static_cast<uint8_t>(len >> 8);
    prefixes[4 * i + 3] = static_cast<uint8_t>(len);
  }
  const SharedBytes shared(std::move(prefixes));
  ObjectPayload out;
  out.reserve(2 * nalus.size());
  for (size_t i = 0; i < nalus.size(); ++i) {
    out.push_back(shared.Slice(4 * i, 4));
    out.push_back(nalus[i]);
  }
  return out;
}

// The low-overhead bitstream of a temporal unit: an OBU without a size
// field gets a header with the has-size flag and its size (LEB128) before
// its body; one that has a size field goes as it is.
common::Result<ObjectPayload> LowOverhead(const Nalus& obus) {
  // Works in three passes: measure and check, write the new heads into one buffer, then put heads
  // and bodies together. The buffer has to be complete before it becomes shared, as the slices
  // point into it.
  size_t extra = 0;
  for (const auto& obu : obus) {
    pelkora::av1::OBUHeader h;
    // The later passes read obu[0] without a check of their own, so an OBU has to get through this
    // parse first. One that does not parse fails the whole temporal unit.
    COMMON_RETURN_IF_ERROR(h.Unmarshal(obu));
    if (h.HasSize) continue;
    if (obu.size() - 1 > std::numeric_limits<uint32_t>::max()) {
      return common::Fail("OBU size does not fit in 32 bits");
    }
    // One byte for the header and the rest for the size, which counts what follows the first byte.
    // For 08 00 00 the size is 2 and takes one byte, so this adds 2 and the head becomes 0A 02.
    extra += 1 + pelkora::av1::LEB128{static_cast<uint32_t>(obu.size() - 1)}.MarshalSize();
  }
  common::Bytes heads(extra);
  std::vector<std::pair<size_t, size_t>> spans;  // per OBU without size: its head in `heads`
  size_t n = 0;
  for (const auto& obu : obus) {
    // Bit 0x02 is the has-size flag that the first pass read as HasSize. The two tests must agree,
    // or the heads would not match the length computed for the buffer.
    if ((obu[0] & 0x02) != 0) continue;
    const size_t start = n;
    heads[n++] = obu[0] | 0x02;
    n += pelkora::av1::LEB128{static_cast<uint32_t>(obu.size() - 1)}.MarshalTo(std::span<uint8_t>(heads).subspan(n));
    spans.emplace_back(start, n - start);
  }
  const SharedBytes shared(std::move(heads));
  ObjectPayload out;
  out.reserve(2 * obus.size());
  // Moves on only for OBUs that got a new head, in the order in which the previous loop recorded
  // them.
  size_t next = 0;
  for (const auto& obu : obus) {
    if ((obu[0] & 0x02) != 0) {
      out.push_back(obu);
      continue;
    }
    const auto [start, len] = spans[next++];
    out.push_back(shared.Slice(start, len));
    // An OBU of a single byte has no body: 10 goes out as just 12 00, without an empty piece after
    // it.
    if (obu.size() > 1) out.push_back(obu.Slice(1));
  }
  return out;
}

// A video callback: units wait for the first where decoding can start (as
// the stream found it), then every unit goes out as `payload` makes it.
template <typename Content, typename MakePayload>
stream::OnDataFunc Video(WriteDataFunc write, Content content, MakePayload payload) {
  // The lambda is mutable because it keeps `started` between units. That flag belongs to this one
  // callback, so two readers of the same track start independently.
  return [write = std::move(write), content, payload, started = false](
             const unit::Unit& u, const stream::UnitInfo& info) mutable -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* c = content(u);
    if (c == nullptr) return common::Ok();
    if (!started) {
      // Dropped units are not reported as errors, and the reader goes on. Once started, units that
      // are not random access pass too, with the flag telling the writer which is which.
      if (!info.RandomAccess) return common::Ok();
      started = true;
    }
    auto p = payload(*c);
    // Of the payload makers used here, LowOverhead is the one that can fail; Frame and AVCC always
    // give a result.
    if (!p) return common::Fail(std::move(p.error()));
    return Write(write, std::move(*p), u.PTS, info.RandomAccess);
  };
}

// ListOf and BytesOf give Video one way to get at the content, whether a unit holds a list of
// buffers or a single one. A null result makes Video skip the unit.
template <typename P>
const Nalus* ListOf(const unit::Unit& u) {
  return unit::PayloadList<P>(u);
}
template <typename P>
const SharedBytes* BytesOf(const unit::Unit& u) {
  return unit::PayloadBytes<P>(u);
}

// Both wrap their value in a Result only to share the signature of LowOverhead.
common::Result<ObjectPayload> Frame(const SharedBytes& f) { return ObjectPayload{f}; }
common::Result<ObjectPayload> AVCC(const Nalus& n) { return LengthPrefixed(n); }

// Packets or access units, one object each, each at the unit's time plus
// the durations of those before it.
template <typename P, typename Duration>
stream::OnDataFunc EachOf(WriteDataFunc write, Duration duration) {
  return [write = std::move(write), duration](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* list = unit::PayloadList<P>(u);
    if (list == nullptr) return common::Ok();
    // With 1024 samples per item, a unit at 1000 with three access units gives objects at 1000,
    // 2024 and 3048.
    int64_t pts = u.PTS;
    for (const auto& item : *list) {
      // An empty item is left out by Write without an error, and the loop goes on to the next one.
      // A real error returns at once, leaving the rest of the unit unsent.
      COMMON_RETURN_IF_ERROR(Write(write, {item}, pts));
      pts += duration(item);
    }
    return common::Ok();
  };
}

int64_t AccessUnitDuration(const SharedBytes&) { return kSamplesPerAccessUnit; }

// At 48 kHz, the clock rate of Opus.
int64_t OpusDuration(const SharedBytes& packet) { return pelkora::opus::PacketDuration2(packet); }

stream::OnDataFunc FLACCallback(WriteDataFunc write) {
  return [write = std::move(write)](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* frame = unit::PayloadBytes<unit::PayloadFLAC>(u);
    if (frame == nullptr) return common::Ok();
    return Write(write, {*frame}, u.PTS);
  };
}

// Big-endian samples of `sample_size` bytes turned little-endian; bytes
// after the last whole sample stay 0.
stream::OnDataFunc LPCMCallback(WriteDataFunc write, size_t sample_size) {
  return [write = std::move(write), sample_size](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* samples = unit::PayloadBytes<unit::PayloadLPCM>(u);
    if (samples == nullptr) return common::Ok();
    common::Bytes out(samples->size(), 0);
    // `sample_size` divides here and so must be at least 1, which MapLPCM sees to. Seven bytes of
    // 16-bit samples give 7 / 2 * 2 = 6, so the seventh byte is not copied.
    const size_t whole = samples->size() / sample_size * sample_size;
    for (size_t i = 0; i < whole; i += sample_size) {
      // Reverses into a buffer of its own, since the unit's bytes are shared and must stay as they
      // are. For 24 bits, 01 02 03 becomes 03 02 01; for 8 bits this is a plain copy.
      std::reverse_copy(samples->data() + i, samples->data() + i + sample_size, out.data() + i);
    }
    return Write(write, {SharedBytes(std::move(out))}, u.PTS);
  };
}

stream::OnDataFunc G711Callback(WriteDataFunc write, bool mulaw) {
  return [write = std::move(write), mulaw](const unit::Unit& u, const stream::UnitInfo&) -> common::Status {
    if (u.NilPayload()) return common::Ok();
    const auto* codes = unit::PayloadBytes<unit::PayloadG711>(u);
    if (codes == nullptr) return common::Ok();
    const auto& table = mulaw ? pelkora::g711::MulawDecodeTable : pelkora::g711::AlawDecodeTable;
    // Each code byte becomes one sample of two bytes, so 160 codes make 320 bytes. The number of
    // samples stays the same, and the unit's time needs no change.
    common::Bytes out(2 * codes->size());
    for (size_t i = 0; i < codes->size(); ++i) {
      // Going through an unsigned type keeps the two's complement bits for the shift below: -2 is
      // FFFE and goes out as FE FF.
      const auto v = static_cast<uint16_t>(table[(*codes)[i]]);
      out[2 * i] = static_cast<uint8_t>(v);
      out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    return Write(write, {SharedBytes(std::move(out))}, u.PTS);
  };
}

// A format's track: its catalog fields and the maker of its callback.
struct Mapping {
  // Holds what depends on the codec. Name, packaging and the live flag are filled in by
  // FromStream, which alone knows the track's index.
  catalog::Track Track;
  // A maker rather than a finished callback, because each setup needs a fresh one around its own
  // write function.
  std::function<stream::OnDataFunc(WriteDataFunc)> Callback;
};

using MapResult = common::Result<std::optional<Mapping>>;

Mapping VideoTrack(std::string codec, std::function<stream::OnDataFunc(WriteDataFunc)> callback) {
  Mapping m;
  m.Track.Codec = std::move(codec);
  m.Callback = std::move(callback);
  return m;
}

// Starts from VideoTrack, which sets just the codec and the callback, and adds the two fields that
// a video track leaves at their defaults.
Mapping AudioTrack(std::string codec, int64_t rate, int64_t channels,
                   std::function<stream::OnDataFunc(WriteDataFunc)> callback) {
  Mapping m = VideoTrack(std::move(codec), std::move(callback));
  m.Track.Samplerate = rate;
  m.Track.Channels = channels;
  return m;
}

MapResult MapH264(const fmt::Format&) {
  return VideoTrack("avc3.640028",
                    [](WriteDataFunc w) { return Video(std::move(w), ListOf<unit::PayloadH264>, AVCC); });
}

MapResult MapH265(const fmt::Format&) {
  return VideoTrack("hev1.1.6.L93.B0",
                    [](WriteDataFunc w) { return Video(std::move(w), ListOf<unit::PayloadH265>, AVCC); });
}

MapResult MapAV1(const fmt::Format&) {
  return VideoTrack("av01.0.04M.08",
                    [](WriteDataFunc w) { return Video(std::move(w), ListOf<unit::PayloadAV1>, LowOverhead); });
}

MapResult MapVP9(const fmt::Format&) {
  return VideoTrack("vp09.00.10.08",
                    [](WriteDataFunc w) { return Video(std::move(w), BytesOf<unit::PayloadVP9>, Frame); });
}

MapResult MapVP8(const fmt::Format&) {
  return VideoTrack("vp8", [](WriteDataFunc w) { return Video(std::move(w), BytesOf<unit::PayloadVP8>, Frame); });
}

MapResult MapOpus(const fmt::Format& f) {
  // The cast is unchecked here and in the other mappers. It holds because MapperOf pairs each
  // mapper with the kind of its own format class.
  const auto& opus = static_cast<const fmt::Opus&>(f);
  return AudioTrack("opus", 48000, opus.ChannelCount,
                    [](WriteDataFunc w) { return EachOf<unit::PayloadOpus>(std::move(w), OpusDuration); });
}

MapResult MapMPEG4Audio(const fmt::Format& f) {
  const auto& aac = static_cast<const fmt::MPEG4Audio&>(f);
  // An empty optional means "skip this format", unlike a failure, which would end the whole
  // broadcast.
  if (aac.Config == nullptr) return std::nullopt;
  auto config = aac.Config->Marshal();
  if (!config) return common::Fail(std::move(config.error()));
  // The channels field carries the channel configuration, not a count: configuration 7 is written
  // as 7, although it stands for 8 channels.
  Mapping m = AudioTrack("mp4a.40.2", aac.Config->SampleRate, aac.Config->ChannelConfig, [](WriteDataFunc w) {
    return EachOf<unit::PayloadMPEG4Audio>(std::move(w), AccessUnitDuration);
  });
  m.Track.InitData = common::Base64Encode(*config);
  return m;
}

MapResult MapGeneric(const fmt::Format& f) {
  const auto& g = static_cast<const fmt::Generic&>(f);
  std::string rtpmap = g.RTPMa;
  // The match ignores case, so "FLAC/44100/2" is taken as well as "flac/44100/2". The lambda takes
  // unsigned char because std::tolower is undefined for negative values.
  std::transform(rtpmap.begin(), rtpmap.end(), rtpmap.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!rtpmap.starts_with("flac/")) return std::nullopt;
  const auto it = g.FMT.find("streaminfo");
  // Once the rtpmap says FLAC, a missing parameter is not a reason to skip: it takes the same path
  // through decoding and parsing and ends as an error.
  auto raw = common::HexDecode(it != g.FMT.end() ? it->second : std::string());
  if (!raw) return common::Fail(std::move(raw.error()));
  pelkora::flac::StreamInfo si;
  // Parsing supplies the rate and channels and also checks the bytes, which then go into the
  // catalog as they were received.
  COMMON_RETURN_IF_ERROR(si.Unmarshal(*raw));
  Mapping m = AudioTrack("flac", si.SampleRate, si.ChannelCount, FLACCallback);
  m.Track.InitData = common::Base64Encode(*raw);
  return m;
}

MapResult MapLPCM(const fmt::Format& f) {
  const auto& l = static_cast<const fmt::LPCM&>(f);
  const char* codec = l.BitDepth == 8    ? "pcm-u8"
                      : l.BitDepth == 16 ? "pcm-s16"
                      : l.BitDepth == 24 ? "pcm-s24"
                                         : "pcm-s32";
  // Whole bytes per sample: 24 / 8 = 3. The two max calls turn a zero or negative depth into 1, so
  // that LPCMCallback never divides by 0.
  const size_t sample_size = std::max<size_t>(1, static_cast<size_t>(std::max(l.BitDepth, 0)) / 8);
  return AudioTrack(codec, l.SampleRate, l.ChannelCount,
                    [sample_size](WriteDataFunc w) { return LPCMCallback(std::move(w), sample_size); });
}

MapResult MapG711(const fmt::Format& f) {
  const auto& g = static_cast<const fmt::G711&>(f);
  // The law is captured by value, so the callback does not refer back to the format.
  return AudioTrack("pcm-s16", g.SampleRate, g.ChannelCount,
                    [mulaw = g.MULaw](WriteDataFunc w) { return G711Callback(std::move(w), mulaw); });
}

// The maker of the track of a format of this kind; null for the kinds a
// broadcast does not carry.
using Mapper = MapResult (*)(const fmt::Format&);
Mapper MapperOf(fmt::Kind kind) {
  // There is no default label, which lets a compiler warn when a new kind is missing from the
  // list. The return after the switch covers values outside the enumeration.
  switch (kind) {
    case fmt::Kind::H264: return MapH264;
    case fmt::Kind::H265: return MapH265;
    case fmt::Kind::AV1: return MapAV1;
    case fmt::Kind::VP9: return MapVP9;
    case fmt::Kind::VP8: return MapVP8;
    case fmt::Kind::Opus: return MapOpus;
    case fmt::Kind::MPEG4Audio: return MapMPEG4Audio;
    case fmt::Kind::Generic: return MapGeneric;
    case fmt::Kind::LPCM: return MapLPCM;
    case fmt::Kind::G711: return MapG711;
    case fmt::Kind::AC3:
    case fmt::Kind::G722:
    case fmt::Kind::G726:
    case fmt::Kind::KLV:
    case fmt::Kind::MJPEG:
    case fmt::Kind::MPEG1Audio:
    case fmt::Kind::MPEG1Video:
    case fmt::Kind::MPEG4AudioLATM:
    case fmt::Kind::MPEG4Video:
    case fmt::Kind::MPEGTS:
    case fmt::Kind::Speex:
    case fmt::Kind::Vorbis: return nullptr;
  }
  return nullptr;
}

}  // namespace

common::Result<Broadcast> FromStream(const rivelka::description::Session& desc) {
  Broadcast b;
  b.Catalog.Version = 1;
  for (const auto& media : desc.Medias) {
    if (media == nullptr) continue;
    for (const auto& format : media->Formats) {
      if (format == nullptr) continue;
      const fmt::Format& f = *format;
      const Mapper map = MapperOf(f.Kind());
      if (map == nullptr) continue;
      auto mapping = map(f);
      // One format that fails to map fails the whole broadcast; tracks already gathered are
      // discarded.
      if (!mapping) return common::Fail(std::move(mapping.error()));
      if (!*mapping) continue;
      catalog::Track t = std::move((*mapping)->Track);
      // Taken before the push, so the size is this track's index. Skipped formats use up no
      // number: if the second of three is skipped, the others are "0" and "1".
      t.Name = std::to_string(b.Catalog.Tracks.size());
      t.Packaging = "loc";
      t.IsLive = true;
      b.Catalog.Tracks.push_back(std::move(t));
      // Pushed right after the track, with no way out in between, which keeps the two vectors
      // parallel.
      b.Setups.push_back(
          [media, format, make = std::move((*mapping)->Callback)](stream::Reader& r, WriteDataFunc write) {
            r.OnData(media, format, make(std::move(write)));
          });
    }
  }
  return b;
}

}  // namespace velm::protocols::moq
