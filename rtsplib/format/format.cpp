/*
 * Turns one payload-type token of an SDP media and that media's attributes into a filled format
 * object. The token is first resolved to a number, that number selects the rtpmap and fmtp text,
 * and the rtpmap is split into codec name and clock. The codec table is tried first, then the
 * static payload types, and Generic takes what is left. The chosen object starts empty and reads
 * its own settings from the context, so a codec's reader can still reject the input. Nothing is
 * kept between calls.
 */
#include "rtsplib/format/format.hpp"

#include <array>

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/smart.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/text.hpp"
#include "rtsplib/format/vorbis.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {

// The reader is a private virtual of Format; this friend struct is how the free factory function
// reaches it.
common::Status detail::FormatAccess::Unmarshal(Format& f, const UnmarshalContext& ctx) { return f.unmarshal(ctx); }

namespace {

using Factory = std::shared_ptr<Format> (*)();

template <typename T>
std::shared_ptr<Format> Make() {
  return std::make_shared<T>();
}

// Both ends are included: 96 and 127 are dynamic, 95 is not.
bool IsDynamic(uint8_t pt) { return pt >= 96 && pt <= 127; }

// Says which payload types a codec row accepts. Dynamic means 96 to 127, DynamicOr35 adds 35, and
// Any skips the check, so such a row can win over a static type.
enum class PT { Dynamic, DynamicOr35, Any };

// The codec table: the lower-cased encoding name of the rtpmap, the clock
// text it needs ("" for any) and the payload types it is taken with.
struct CodecRow {
  std::string_view Name;
  // Compared as whole text: "90000" does not accept "90000/1".
  std::string_view Clock;
  PT Types;
  Factory New;
};
// Names must be lower case, because the codec is lowered before the lookup. No name occurs twice,
// so the order of rows does not affect the result.
constexpr std::array kCodecs{
    CodecRow{"av1", "90000", PT::Dynamic, &Make<AV1>},
    CodecRow{"vp9", "90000", PT::Dynamic, &Make<VP9>},
    CodecRow{"vp8", "90000", PT::Dynamic, &Make<VP8>},
    CodecRow{"h265", "90000", PT::Dynamic, &Make<H265>},
    CodecRow{"h264", "90000", PT::DynamicOr35, &Make<H264>},
    CodecRow{"mp4v-es", "90000", PT::Dynamic, &Make<MPEG4Video>},
    CodecRow{"opus", "", PT::Any, &Make<Opus>},
    CodecRow{"multiopus", "", PT::Dynamic, &Make<Opus>},
    CodecRow{"vorbis", "", PT::Dynamic, &Make<Vorbis>},
    CodecRow{"mpeg4-generic", "", PT::Dynamic, &Make<MPEG4Audio>},
    CodecRow{"mp4a-latm", "", PT::Dynamic, &Make<MPEG4AudioLATM>},
    CodecRow{"ac3", "", PT::Dynamic, &Make<AC3>},
    CodecRow{"speex", "", PT::Dynamic, &Make<Speex>},
    CodecRow{"g726-16", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"g726-24", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"g726-32", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"g726-40", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"aal2-g726-16", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"aal2-g726-24", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"aal2-g726-32", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"aal2-g726-40", "8000", PT::Dynamic, &Make<G726>},
    CodecRow{"pcma", "", PT::Any, &Make<G711>},
    CodecRow{"pcmu", "", PT::Dynamic, &Make<G711>},
    CodecRow{"l8", "", PT::Any, &Make<LPCM>},
    CodecRow{"l16", "", PT::Any, &Make<LPCM>},
    CodecRow{"l24", "", PT::Dynamic, &Make<LPCM>},
    CodecRow{"smpte336m", "", PT::Dynamic, &Make<KLV>},
};

// The static payload types of RFC 3551 that have a format of their own.
std::shared_ptr<Format> ByStaticType(uint8_t pt) {
  // Also reached by named codecs that their row refused: "PCMU/8000" with type 0 fails the dynamic
  // check and becomes G711 here. The default keeps the result non-null, which the caller relies
  // on.
  switch (pt) {
    case 0: case 8: return Make<G711>();
    case 9: return Make<G722>();
    case 10: case 11: return Make<LPCM>();
    case 14: return Make<MPEG1Audio>();
    case 26: return Make<MJPEG>();
    case 32: return Make<MPEG1Video>();
    case 33: return Make<MPEGTS>();
    default: return Make<Generic>();
  }
}

std::shared_ptr<Format> Choose(std::string_view codec, std::string_view clock, uint8_t pt) {
  for (const auto& row : kCodecs) {
    if (row.Name != codec || (!row.Clock.empty() && row.Clock != clock)) continue;
    const bool type_ok = row.Types == PT::Any || IsDynamic(pt) || (row.Types == PT::DynamicOr35 && pt == 35);
    if (type_ok) return row.New();
  }
  return ByStaticType(pt);
}

// Some cameras write the format token as "smart/1/90000"; it stands for the
// payload type of the media's first rtpmap of the form "<digits> <name>/<digits>".
std::string_view ReplaceSmartPayloadType(std::string_view token, std::span<const AttributeView> attributes) {
  if (!detail::MatchSmartPayloadType(token)) return token;
  for (const auto& a : attributes) {
    if (a.Key != "rtpmap") continue;
    if (auto digits = detail::MatchSmartRTPMap(a.Value)) return *digits;
  }
  // The unchanged token is not a number, so the caller's parse fails with an error that quotes it.
  return token;
}

// The value of the first attribute `key` that concerns payload type `pt`:
// "<pt> <value>", or empty.
std::string_view GetFormatAttribute(std::span<const AttributeView> attributes, uint8_t pt, std::string_view key) {
  for (const auto& a : attributes) {
    if (a.Key != key) continue;
    // Cuts at the first blank after trimming the ends, so a second blank stays at the front of the
    // value.
    const auto cut = detail::CutAt(detail::TrimSpace(a.Value), ' ');
    if (!cut.After) continue;
    // A prefix that is not a number up to 255 skips the attribute instead of failing the whole
    // media.
    auto v = detail::ParseUint(cut.Before, 8);
    if (v && *v == pt) return *cut.After;
  }
  return {};
}

// fmtp parameters: "key=value" pieces separated by ";". Keys are
// lower-cased; values are kept exactly as written after the first "=".
FMTPMap DecodeFMTP(std::string_view value) {
  FMTPMap out;
  while (!value.empty()) {
    const auto cut = detail::CutAt(value, ';');
    // Without a further ";" the rest becomes empty, which ends the loop.
    value = cut.After.value_or(std::string_view{});
    std::string_view piece = cut.Before;
    const auto first = piece.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    // For "  a=1  " first is 2 and the last non-blank is 4, giving length 3 and "a=1".
    piece = piece.substr(first, piece.find_last_not_of(' ') - first + 1);
    const auto kv = detail::CutAt(piece, '=');
    if (!kv.After) continue;
    // Assignment lets a repeated key replace the earlier value.
    out[detail::ToLower(kv.Before)] = std::string(*kv.After);
  }
  return out;
}

}  // namespace

common::Result<std::shared_ptr<Format>> Unmarshal(std::string_view media_type, std::span<const AttributeView> attributes,
                                                  std::string_view token) {
  token = ReplaceSmartPayloadType(token, attributes);
  auto pt = detail::ParseUint(token, 8);
  if (!pt) return common::Fail(pt.error());

  UnmarshalContext ctx;
  ctx.MediaType = std::string(media_type);
  ctx.PayloadType = static_cast<uint8_t>(*pt);
  ctx.RTPMap = std::string(GetFormatAttribute(attributes, ctx.PayloadType, "rtpmap"));
  ctx.FMTP = DecodeFMTP(GetFormatAttribute(attributes, ctx.PayloadType, "fmtp"));
  // "opus/48000/2" gives codec "opus" and clock "48000/2". Without a "/" both stay empty, no table
  // row matches, and the payload type decides.
  if (const auto cut = detail::CutAt(ctx.RTPMap, '/'); cut.After) {
    ctx.Codec = detail::ToLower(cut.Before);
    ctx.Clock = std::string(*cut.After);
  }

  auto format = Choose(ctx.Codec, ctx.Clock, ctx.PayloadType);
  if (auto ok = detail::FormatAccess::Unmarshal(*format, ctx); !ok) return common::Fail(ok.error());
  return format;
}

}  // namespace rivelka::format
