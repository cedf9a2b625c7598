/*
 * Decides whether an offered codec matches a registered one, and builds the lists of codecs, RTCP
 * feedback and header extensions for audio and video. FindMatch walks the codecs of one kind and
 * asks CodecsMatch, which compares MIME type, clock rate and channels before it reads format
 * parameters through FmtpParameter. Each kind has its own lists, but payload types are shared
 * between them, so registering a codec checks both. IncomingCodecs fills a fresh registry, and the
 * order it registers in is the order FindMatch searches.
 */
#include "webrtclib/jsep/codec.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace webrtclib::jsep {

namespace {

// Folds ASCII letters only, independent of the locale. Passing both end iterators makes strings of
// different length unequal instead of reading past the shorter one.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Strips spaces and tabs by narrowing the view, without copying. A string of blanks ends up empty,
// which the empty checks before front() and back() allow for.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// H.264 profiles told apart by profile_idc and the constraint flags of
// profile-iop (H.264 section A.2, RFC 6184 section 8.1). Levels do not
// matter for matching: the parameter sets say which level is sent.
enum class H264Profile : uint8_t {
  Unknown,
  ConstrainedBaseline,
  Baseline,
  Main,
  Extended,
  ConstrainedHigh,
  High,
  Other
};

// What two H.264 codecs are compared by. The raw idc is kept beside the profile so that two
// different values that both map to Other do not count as equal.
struct H264Id {
  H264Profile profile = H264Profile::Unknown;
  uint8_t idc = 0;
  friend bool operator==(const H264Id&, const H264Id&) = default;
};

// Reads profile-level-id as six hex digits: idc, constraint flags, level. For "42e01f" v is
// 0x42e01f, so idc is 0x42 and iop is 0xe0, while the level byte 0x1f is dropped. A wrong length
// or a non-hex digit gives the default id with profile Unknown, which CodecsMatch rejects.
H264Id ParseH264Profile(std::string_view fmtp) {
  // Without the parameter, Baseline at level 1 is meant (RFC 6184 section 8.1).
  std::string_view plid = FmtpParameter(fmtp, "profile-level-id").value_or("42000a");
  uint32_t v = 0;
  if (plid.size() != 6) return {};
  auto [end, ec] = std::from_chars(plid.data(), plid.data() + plid.size(), v, 16);
  // from_chars stops at the first character it cannot use and still reports success, so "42e0zz"
  // is caught by the end pointer, not by ec.
  if (ec != std::errc() || end != plid.data() + plid.size()) return {};
  const auto idc = static_cast<uint8_t>(v >> 16);
  const auto iop = static_cast<uint8_t>(v >> 8);
  const bool set0 = (iop & 0x80) != 0;
  const bool set1 = (iop & 0x40) != 0;
  switch (idc) {
    // The flags decide between profiles that share an idc: 0xe0 has the 0x40 bit set and gives
    // ConstrainedBaseline, 0x00 gives Baseline.
    case 0x42: return {set1 ? H264Profile::ConstrainedBaseline : H264Profile::Baseline, idc};
    case 0x4d: return {set0 ? H264Profile::ConstrainedBaseline : H264Profile::Main, idc};
    case 0x58:
      if (set0 && set1) return {H264Profile::ConstrainedBaseline, idc};
      return {set0 ? H264Profile::Baseline : H264Profile::Extended, idc};
    // Both bits of 0x0c must be set: "640c1f" is ConstrainedHigh, "64001f" is High.
    case 0x64: return {(iop & 0x0c) == 0x0c ? H264Profile::ConstrainedHigh : H264Profile::High, idc};
    default: return {H264Profile::Other, idc};
  }
}

// Compares one fmtp parameter, a missing one taking `fallback`.
bool SameParameter(const Codec& a, const Codec& b, std::string_view name, std::string_view fallback) {
  // The values are compared as text, case included, after FmtpParameter has trimmed them.
  return FmtpParameter(a.Fmtp, name).value_or(fallback) == FmtpParameter(b.Fmtp, name).value_or(fallback);
}

}  // namespace

std::string_view String(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

// The view points into MimeType and is valid only while that string is unchanged. "audio/opus"
// gives "opus"; without a slash the result is empty, which RegisterCodec refuses.
std::string_view Codec::Name() const {
  auto slash = MimeType.find('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(MimeType).substr(slash + 1);
}

// Cuts one part off the front per turn and returns at the first name that matches, so a repeated
// parameter yields its first value. The result is a view into the caller's fmtp and must not
// outlive it.
std::optional<std::string_view> FmtpParameter(std::string_view fmtp, std::string_view name) {
  while (!fmtp.empty()) {
    auto semi = fmtp.find(';');
    // Without a semicolon semi is npos, and substr then takes the whole remainder as the last
    // part.
    std::string_view part = Trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    auto eq = part.find('=');
    // A part without "=", such as a bare "apt" or the empty part after a trailing semicolon,
    // counts as absent.
    if (eq == std::string_view::npos) continue;
    if (EqualFold(Trim(part.substr(0, eq)), name)) return Trim(part.substr(eq + 1));
  }
  return std::nullopt;
}

bool CodecsMatch(MediaKind kind, const Codec& offered, const Codec& registered) {
  if (!EqualFold(offered.MimeType, registered.MimeType) || offered.ClockRate != registered.ClockRate) return false;
  // Absent and explicit mono compare equal for audio: 0 becomes 1 on both sides. For video the
  // counts are compared as they are.
  auto channels = [kind](uint16_t c) { return kind == MediaKind::Audio && c == 0 ? uint16_t{1} : c; };
  if (channels(offered.Channels) != channels(registered.Channels)) return false;
  // The MIME types are already known to be equal here, so the registered name stands for both.
  const std::string_view name = registered.Name();
  // Two unreadable profile ids are equal to each other, hence the separate test for Unknown.
  // Without it, "zzzzzz" would match "zzzzzz".
  if (EqualFold(name, "H264")) {
    return ParseH264Profile(offered.Fmtp) == ParseH264Profile(registered.Fmtp) &&
           ParseH264Profile(offered.Fmtp).profile != H264Profile::Unknown &&
           SameParameter(offered, registered, "packetization-mode", "0");
  }
  if (EqualFold(name, "VP9")) return SameParameter(offered, registered, "profile-id", "0");
  if (EqualFold(name, "H265")) return SameParameter(offered, registered, "profile-id", "1");
  if (EqualFold(name, "AV1")) return SameParameter(offered, registered, "profile", "0");
  return true;
}

// The checks run before the list is touched, so a refused codec leaves the registry unchanged. The
// first failing check picks the message.
common::Status CodecRegistry::RegisterCodec(MediaKind kind, Codec codec) {
  if (codec.PayloadType > 127 || (codec.PayloadType >= 72 && codec.PayloadType <= 76)) {
    return common::Fail(fmt::format("invalid payload type {}", codec.PayloadType));
  }
  if (Taken(codec.PayloadType)) {
    return common::Fail(fmt::format("payload type {} already registered", codec.PayloadType));
  }
  if (codec.Name().empty() || codec.ClockRate == 0) {
    return common::Fail(fmt::format("invalid codec \"{}\"", codec.MimeType));
  }
  Of(kind).codecs.push_back(std::move(codec));
  return common::Ok();
}

void CodecRegistry::RegisterFeedback(MediaKind kind, Feedback fb) {
  auto& list = Of(kind).feedback;
  if (std::find(list.begin(), list.end(), fb) == list.end()) list.push_back(std::move(fb));
}

void CodecRegistry::RegisterHeaderExtension(MediaKind kind, std::string uri) {
  auto& list = Of(kind).extensions;
  if (std::find(list.begin(), list.end(), uri) == list.end()) list.push_back(std::move(uri));
}

const std::vector<Codec>& CodecRegistry::Codecs(MediaKind kind) const { return Of(kind).codecs; }
const std::vector<Feedback>& CodecRegistry::Feedbacks(MediaKind kind) const { return Of(kind).feedback; }
const std::vector<std::string>& CodecRegistry::HeaderExtensions(MediaKind kind) const { return Of(kind).extensions; }

// The pointer refers to an element of the registry's vector. Registering another codec of that
// kind may reallocate the vector and leave it dangling, as does destroying the registry.
const Codec* CodecRegistry::FindMatch(MediaKind kind, const Codec& offered) const {
  for (const Codec& c : Of(kind).codecs) {
    // Retransmission entries differ by their "apt" value, which CodecsMatch does not look at, so
    // any offered rtx would otherwise match the first one registered.
    if (!EqualFold(c.Name(), "rtx") && CodecsMatch(kind, offered, c)) return &c;
  }
  return nullptr;
}

bool CodecRegistry::HasRtx(MediaKind kind, uint32_t clock_rate) const {
  const auto& list = Of(kind).codecs;
  return std::any_of(list.begin(), list.end(),
                     [&](const Codec& c) { return EqualFold(c.Name(), "rtx") && c.ClockRate == clock_rate; });
}

// Looks through both kinds, so a payload type used for video cannot be registered again for audio.
bool CodecRegistry::Taken(uint8_t pt) const {
  auto has = [pt](const PerKind& k) {
    return std::any_of(k.codecs.begin(), k.codecs.end(), [pt](const Codec& c) { return c.PayloadType == pt; });
  };
  return has(audio_) || has(video_);
}

// Repeated calls add nothing, since both register functions skip entries already in the list. The
// lists keep the order of these calls.
void RegisterDefaultFeedbackAndExtensions(CodecRegistry& reg) {
  reg.RegisterFeedback(MediaKind::Video, "nack");
  reg.RegisterFeedback(MediaKind::Video, "nack pli");
  reg.RegisterHeaderExtension(MediaKind::Video, std::string(ExtMid));
  reg.RegisterHeaderExtension(MediaKind::Video, std::string(ExtRtpStreamID));
  reg.RegisterHeaderExtension(MediaKind::Video, std::string(ExtRepairedRtpStreamID));
  for (MediaKind k : {MediaKind::Video, MediaKind::Audio}) {
    reg.RegisterFeedback(k, "transport-cc");
    reg.RegisterHeaderExtension(k, std::string(ExtTransportCC));
  }
  reg.RegisterHeaderExtension(MediaKind::Audio, std::string(ExtMid));
}

CodecRegistry IncomingCodecs() {
  CodecRegistry reg;
  const Codec video[] = {
      {"video/AV1", 90000, 0, "profile=1", 96},
      {"video/AV1", 90000, 0, "", 97},
      {"video/VP9", 90000, 0, "profile-id=3", 98},
      {"video/VP9", 90000, 0, "profile-id=2", 99},
      {"video/VP9", 90000, 0, "profile-id=1", 100},
      {"video/VP9", 90000, 0, "profile-id=0", 101},
      {"video/VP8", 90000, 0, "", 102},
      {"video/H265", 90000, 0, "level-id=93;profile-id=2;tier-flag=0;tx-mode=SRST", 103},
      {"video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", 104},
      {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 105},
      {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 106},
  };
  // Paired with the video list by position: entry i repairs payload type 96 + i, so 107 carries
  // "apt=96" and 36 carries "apt=106". The video list must therefore run upwards from 96 without
  // gaps, and both lists must have the same length.
  const uint8_t rtx[] = {107, 108, 109, 110, 123, 124, 125, 126, 127, 35, 36};
  // The status is discarded, so a codec whose payload type is already taken would be left out
  // without an error. Payload types must stay unique across the video, rtx and audio lists.
  for (const Codec& c : video) (void)reg.RegisterCodec(MediaKind::Video, c);
  for (size_t i = 0; i < std::size(rtx); ++i) {
    (void)reg.RegisterCodec(MediaKind::Video, {"video/rtx", 90000, 0, fmt::format("apt={}", 96 + i), rtx[i]});
  }
  // In the multiopus entries channel_mapping has one number per channel, so it must change
  // together with the channel count.
  const Codec audio[] = {
      {"audio/multiopus", 48000, 3, "channel_mapping=0,2,1;num_streams=2;coupled_streams=1", 112},
      {"audio/multiopus", 48000, 4, "channel_mapping=0,1,2,3;num_streams=2;coupled_streams=2", 113},
      {"audio/multiopus", 48000, 5, "channel_mapping=0,4,1,2,3;num_streams=3;coupled_streams=2", 114},
      {"audio/multiopus", 48000, 6, "channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2", 115},
      {"audio/multiopus", 48000, 7, "channel_mapping=0,4,1,2,3,5,6;num_streams=4;coupled_streams=4", 116},
      {"audio/multiopus", 48000, 8, "channel_mapping=0,6,1,4,5,2,3,7;num_streams=5;coupled_streams=4", 117},
      {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", 111},
      {"audio/G722", 8000, 0, "", 9},
      {"audio/PCMU", 8000, 2, "", 118},
      {"audio/PCMA", 8000, 2, "", 119},
      {"audio/PCMU", 8000, 0, "", 0},
      {"audio/PCMA", 8000, 0, "", 8},
      {"audio/L16", 8000, 2, "", 120},
      {"audio/L16", 16000, 2, "", 121},
      {"audio/L16", 48000, 2, "", 122},
  };
  for (const Codec& c : audio) (void)reg.RegisterCodec(MediaKind::Audio, c);
  RegisterDefaultFeedbackAndExtensions(reg);
  return reg;
}

}  // namespace webrtclib::jsep
