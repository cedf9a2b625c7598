// Media formats: what one RTP payload of a media carries.
//
// A `Format` names the codec of a payload type, its codec parameters and its
// RTP clock rate. Every protocol of the server describes a track with one.
// Formats are created in two ways:
//
//   - by the factory `Unmarshal`, from one payload-type token of an SDP media
//     together with that media's rtpmap and fmtp attributes (RTSP, RTP
//     sources);
//   - directly by protocol code with their fields set:
//
//       auto h264 = std::make_shared<format::H264>();
//       h264->PayloadTyp = 96;
//       h264->PacketizationMode = 1;
//       h264->SafeSetParams(sps, pps);
//
// A format is the identity of a track. It is held by `std::shared_ptr` and
// compared, hashed and used as a map key by pointer: two formats with equal
// settings are two tracks. `Clone()` makes a new track with the same field
// values (a shallow copy: byte strings and configuration records are shared,
// never modified in place). After creation a format does not change, except
// the parameter sets of `H264` and `H265` and the configuration of
// `MPEG4Video`, which are read and replaced only through their `SafeParams`
// and `SafeSetParams`, under the format's lock.
//
// The RTP encoders and decoders of the payload formats are created by typed
// `CreateEncoder`/`CreateDecoder` operations of the concrete formats; they
// join each format together with its payload-format package (rtph264, ...).
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format {

// fmtp parameters: keys as written by the format (lower-cased when read), in
// ascending byte order. An empty map means that no fmtp line is written.
using FMTPMap = std::map<std::string, std::string>;

// What the factory hands to a new format. The fields are described where the
// factory fills them (format.cpp).
struct UnmarshalContext {
  std::string MediaType;  // of the m= line, as written ("video", "application", ...)
  uint8_t PayloadType = 0;
  std::string Clock;   // rtpmap text after its first "/" ("90000", "48000/2"), or empty
  std::string Codec;   // rtpmap text before its first "/", lower-cased, or empty
  std::string RTPMap;  // rtpmap value after the payload type, trimmed
  FMTPMap FMTP;        // decoded fmtp parameters, keys lower-cased; empty when none
};

class Format;

// The closed set of format kinds, one per concrete format type. Code that
// treats kinds differently switches on `Format::Kind()` (the compiler names
// any kind a switch leaves out) and reaches the concrete type with `As`.
enum class Kind : uint8_t {
  AC3,
  AV1,
  G711,
  G722,
  G726,
  Generic,
  H264,
  H265,
  KLV,
  LPCM,
  MJPEG,
  MPEG1Audio,
  MPEG1Video,
  MPEG4Audio,
  MPEG4AudioLATM,
  MPEG4Video,
  MPEGTS,
  Opus,
  Speex,
  Vorbis,
  VP8,
  VP9,
};

namespace detail {
// Lets the factory call the private reader of a format.
struct FormatAccess {
  static common::Status Unmarshal(Format& f, const UnmarshalContext& ctx);
};
}  // namespace detail

class Format {
 public:
  virtual ~Format() = default;
  Format& operator=(const Format&) = delete;

  // The concrete type's kind.
  [[nodiscard]] format::Kind Kind() const noexcept { return kind_; }

  // RTP clock rate in Hz; 0 means unknown (only `Generic` gives 0).
  [[nodiscard]] virtual int ClockRate() const = 0;

  // Fixed display name of the codec ("H264", "MPEG-4 Audio", "Generic", ...).
  [[nodiscard]] virtual std::string_view Codec() const = 0;

  // The fmtp parameters that a session description writes for this format;
  // empty when no fmtp line is written.
  [[nodiscard]] virtual FMTPMap FMTP() const = 0;

  // Whether the RTP timestamp of a packet with this payload is also its
  // decode time. Only such packets anchor timing (RTP time decoder, jitter,
  // sender reports). True for every format except H.264 and H.265, where it
  // holds for packets that carry or begin a random-access picture or a
  // parameter set. Reads only the first bytes of the payload; never
  // allocates.
  [[nodiscard]] virtual bool PTSEqualsDTS(common::ByteView payload) const = 0;

  [[nodiscard]] virtual uint8_t PayloadType() const = 0;

  // The rtpmap value without the payload type ("H264/90000",
  // "opus/48000/2"); empty when no rtpmap line is written.
  [[nodiscard]] virtual std::string RTPMap() const = 0;

  // A new format with the same field values: a new track identity. Byte
  // strings and configuration records are shared; the lock is not copied.
  [[nodiscard]] std::shared_ptr<Format> Clone() const { return CloneFormat(); }

 protected:
  explicit Format(format::Kind kind) noexcept : kind_(kind) {}
  Format(const Format&) = default;

  [[nodiscard]] virtual std::shared_ptr<Format> CloneFormat() const = 0;

 private:
  friend struct detail::FormatAccess;

  format::Kind kind_;

  // Fills a new, empty format from what the factory found. Called once.
  [[nodiscard]] virtual common::Status unmarshal(const UnmarshalContext& ctx) = 0;
};

// The common base of the concrete formats: the kind (`Self::kind`) and a
// `Clone()` that returns the concrete type.
template <typename Self>
class FormatOf : public Format {
 public:
  [[nodiscard]] std::shared_ptr<Self> Clone() const {
    return std::make_shared<Self>(static_cast<const Self&>(*this));
  }

 protected:
  FormatOf() noexcept : Format(Self::kind) {}
  FormatOf(const FormatOf&) = default;

 private:
  [[nodiscard]] std::shared_ptr<Format> CloneFormat() const final { return Clone(); }
};

// The format as its concrete type F, or null when it is of another kind.
template <typename F>
[[nodiscard]] const F* As(const Format& f) noexcept {
  return f.Kind() == F::kind ? static_cast<const F*>(&f) : nullptr;
}
template <typename F>
[[nodiscard]] F* As(Format& f) noexcept {
  return f.Kind() == F::kind ? static_cast<F*>(&f) : nullptr;
}
template <typename F>
[[nodiscard]] std::shared_ptr<F> As(const std::shared_ptr<Format>& f) noexcept {
  return f != nullptr && f->Kind() == F::kind ? std::static_pointer_cast<F>(f) : nullptr;
}

// One attribute of a media description: for the line "a=rtpmap:96 H264/90000"
// the key is "rtpmap" and the value "96 H264/90000". Views into the caller's
// text.
struct AttributeView {
  std::string_view Key;
  std::string_view Value;
};

// The factory: turns one payload-type token of an SDP media (its m= line's
// media type and attributes in order) into a format. `token` is a format
// token of the m= line ("96", or the form "smart/1/90000" that some cameras
// write, which stands for the payload type of the media's rtpmap).
//
// Fails when the token is not a number from 0 to 255, when the chosen
// format rejects its rtpmap or fmtp, and for a generic payload whose clock
// rate cannot be found.
[[nodiscard]] common::Result<std::shared_ptr<Format>> Unmarshal(std::string_view media_type,
                                                                std::span<const AttributeView> attributes,
                                                                std::string_view token);

// The same for any list of attribute records with `Key` and `Value` text
// fields (such as the attributes of an SDP media description).
template <typename Range>
  requires(!std::convertible_to<const Range&, std::span<const AttributeView>>) && requires(const Range& r) {
    { std::string_view(std::begin(r)->Key) };
    { std::string_view(std::begin(r)->Value) };
  }
[[nodiscard]] common::Result<std::shared_ptr<Format>> Unmarshal(std::string_view media_type, const Range& attributes,
                                                                std::string_view token) {
  std::vector<AttributeView> views;
  for (const auto& a : attributes) views.push_back({a.Key, a.Value});
  return Unmarshal(media_type, std::span<const AttributeView>(views), token);
}

}  // namespace rivelka::format
