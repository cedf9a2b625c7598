/*
 * Adapts the per-codec RTP packetisers and depacketisers to the two interfaces of the stream, so
 * that its users need not know which codec they handle. The two factory functions visit the
 * concrete format, let it create its own coder and wrap that in a template adapter which fixes the
 * payload kind. When receiving, a packet goes through Decode, and the unit it completes becomes a
 * typed payload; when sending, the adapter checks the kind of the payload before its content
 * reaches the packetiser. Encoders are created, given the stream's settings and initialised again
 * before they are wrapped. Opus and FLAC have encoders of their own because the generic adapter
 * does not fit them.
 */
#include "internal/stream/rtp_coders.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "common/format.hpp"
#include "common/overloaded.hpp"
#include "medialib/codecs/opus/packet_duration.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"
#include "rtsplib/format/rtpac3/encoder.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"
#include "rtsplib/format/rtpfragmented/encoder.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"
#include "rtsplib/format/rtpklv/encoder.hpp"
#include "rtsplib/format/rtplpcm/decoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"
#include "rtsplib/format/rtpmjpeg/encoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtpmpeg1video/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"
#include "rtsplib/format/rtpvp8/decoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"
#include "rtsplib/format/visit.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
using rivelka::rtp::Packet;

// ---- decoders ----

// The payload kind `Kind` holding what a depacketiser handed out: a list, a
// byte string, or (Opus) one packet as a list of one.
template <typename Kind, typename T>
Kind MakePayload(T&& content) {
  // The choice is made at compile time from the payload kind and the decoder's result type. A
  // single byte string for a list kind is wrapped, so one Opus packet gives a list of size 1,
  // while a result that is already a list takes the other branch unchanged.
  if constexpr (std::is_base_of_v<unit::ListPayload, Kind> &&
                std::is_same_v<std::decay_t<T>, common::SharedBytes>) {
    return Kind(std::vector<common::SharedBytes>{std::forward<T>(content)});
  } else {
    return Kind(std::forward<T>(content));
  }
}

// A depacketiser of type Dec whose units become payloads of kind Kind;
// `nothing_yet` are its package's sentinels for "no unit complete yet".
template <typename Dec, typename Kind>
class DecoderOf final : public RTPDecoder {
 public:
  // The list holds pointers, and copying it into the vector does not copy the error kinds behind
  // them, so these must outlive the decoder. The factory passes addresses of namespace-level
  // constants.
  DecoderOf(std::unique_ptr<Dec> dec, std::initializer_list<const common::ErrorKind*> nothing_yet)
      : dec_(std::move(dec)), nothing_yet_(nothing_yet) {}

  common::Result<Decoded> Decode(const Packet& pkt) override {
    auto r = dec_->Decode(pkt);
    if (!r) {
      // A sentinel means that the packet was accepted but no unit is ready, so the result is a
      // success with an empty payload and the packet's own timestamp. With an empty list, as for
      // Opus, G711 and LPCM, the loop does nothing and each error is passed on.
      for (const common::ErrorKind* k : nothing_yet_) {
        if (r.error().Is(*k)) return Decoded{{}, pkt.Timestamp};
      }
      return common::Fail(std::move(r.error()));
    }
    uint32_t timestamp = pkt.Timestamp;
    // This has to be read after Decode, because the H.264 decoder may finish an earlier unit on a
    // later packet. If a packet stamped 6000 completes the unit stamped 3000, the payload must be
    // reported with 3000. The other decoders keep the timestamp of the packet just given.
    if constexpr (std::is_same_v<Dec, fmt::rtph264::Decoder>) timestamp = dec_->Timestamp();
    return Decoded{MakePayload<Kind>(std::move(*r)), timestamp};
  }

 private:
  std::unique_ptr<Dec> dec_;
  std::vector<const common::ErrorKind*> nothing_yet_;
};

// Kind is named by the caller, while the decoder type is deduced from the unique_ptr that
// CreateDecoder returns. A new format therefore needs just its payload kind and the sentinels of
// its own package.
template <typename Kind, typename F>
common::Result<std::unique_ptr<RTPDecoder>> Decoder(const F& f,
                                                   std::initializer_list<const common::ErrorKind*> nothing_yet) {
  auto d = f.CreateDecoder();
  if (!d) return common::Fail(std::move(d.error()));
  using Dec = typename std::decay_t<decltype(*d)>::element_type;
  return std::unique_ptr<RTPDecoder>(std::make_unique<DecoderOf<Dec, Kind>>(std::move(*d), nothing_yet));
}

// ---- encoders ----

// A packetiser of type Enc for payloads of kind Kind.
template <typename Enc, typename Kind>
class EncoderOf final : public RTPEncoder {
 public:
  explicit EncoderOf(std::unique_ptr<Enc> enc) : enc_(std::move(enc)) {}

  common::Result<std::vector<Packet>> Encode(const unit::Payload& payload) override {
    const Kind* k = std::get_if<Kind>(&payload);
    // get_if gives null when the variant holds another kind, including the empty state. The Nil
    // test has to come before Value is dereferenced below.
    if (k == nullptr || k->Nil()) return common::Fail("payload of unexpected kind");
    return enc_->Encode(*k->Value);
  }

 private:
  std::unique_ptr<Enc> enc_;
};

// Opus: one packet per Opus packet, each stamped with its offset inside the
// unit; the numbering is that of the simple audio packetiser.
class OpusEncoder final : public RTPEncoder {
 public:
  explicit OpusEncoder(std::unique_ptr<fmt::rtpsimpleaudio::Encoder> enc) : enc_(std::move(enc)) {}

  // The simple audio packetiser handles one buffer at a time, so this loops over the unit and sets
  // the marker and timestamp itself. If one packet fails, the whole call fails and the packets
  // already collected are dropped.
  common::Result<std::vector<Packet>> Encode(const unit::Payload& payload) override {
    const auto* k = std::get_if<unit::PayloadOpus>(&payload);
    if (k == nullptr || k->Nil()) return common::Fail("payload of unexpected kind");
    std::vector<Packet> out;
    out.reserve(k->Value->size());
    // Running sum of the durations of the packets before the current one. Three packets of 20 ms,
    // each 960 samples at 48 kHz, are stamped 0, 960 and 1920. It starts at zero on each call, so
    // the offsets are relative to the unit and not to the stream.
    int64_t offset = 0;
    for (const common::SharedBytes& p : *k->Value) {
      auto pkt = enc_->Encode(p);
      if (!pkt) return common::Fail(std::move(pkt.error()));
      // Overrides whatever marker the simple audio packetiser chose, so no Opus packet leaves here
      // with the bit set.
      pkt->Marker = false;
      pkt->Timestamp = static_cast<uint32_t>(offset);
      // Added after stamping, so that a packet carries its start and not its end.
      offset += OpusPacketDuration(p);
      out.push_back(std::move(*pkt));
    }
    return out;
  }

 private:
  std::unique_ptr<fmt::rtpsimpleaudio::Encoder> enc_;
};

// FLAC has no RTP payload format: its units reach readers as payloads only.
class EmptyEncoder final : public RTPEncoder {
 public:
  // Returns success with no packets and does not look at the payload, so unlike the other encoders
  // it cannot fail on a wrong kind.
  common::Result<std::vector<Packet>> Encode(const unit::Payload&) override { return std::vector<Packet>{}; }
};

// An empty optional means that the value the encoder already has is kept.
struct EncoderSettings {
  int max_payload_size;
  std::optional<uint32_t> ssrc;
  std::optional<uint16_t> initial_sequence_number;
};

// The format's packetiser with the stream's settings applied: the format
// sets it up from its own fields; the stream's size, SSRC and sequence
// number then replace the package defaults and it is initialised again.
template <typename F>
auto Configured(const F& f, const EncoderSettings& s) -> decltype(f.CreateEncoder()) {
  // The function's return type is that of CreateEncoder, so a creation error can be returned as it
  // is and the concrete encoder type stays visible to the callers.
  auto e = f.CreateEncoder();
  if (!e) return e;
  auto& enc = **e;
  enc.PayloadMaxSize = s.max_payload_size;
  // The test is for presence and not for a nonzero value, so an SSRC or sequence number of 0 is
  // applied like any other.
  if (s.ssrc) enc.SSRC = s.ssrc;
  if (s.initial_sequence_number) enc.InitialSequenceNumber = s.initial_sequence_number;
  // The condition is resolved at compile time, so encoders without an InitialPictureID field still
  // compile with this template.
  if constexpr (std::is_same_v<F, fmt::VP9>) enc.InitialPictureID = VP9InitialPictureID;
  // Init must follow the assignments above, since the encoder was first set up without them.
  if (auto st = enc.Init(); !st) return common::Fail(std::move(st.error()));
  return e;
}

// Counterpart of Decoder: it deduces the packetiser type from the configured encoder and hides it
// behind the interface.
template <typename Kind, typename F>
common::Result<std::unique_ptr<RTPEncoder>> Encoder(const F& f, const EncoderSettings& s) {
  auto e = Configured(f, s);
  if (!e) return common::Fail(std::move(e.error()));
  using Enc = typename std::decay_t<decltype(*e)>::element_type;
  return std::unique_ptr<RTPEncoder>(std::make_unique<EncoderOf<Enc, Kind>>(std::move(*e)));
}

// Go's %T of a format record: "*format.G722".
std::string FormatTypeName(const fmt::Format& f) {
  std::string name = common::fmtdetail::Demangle(typeid(f));
  const auto last = name.rfind("::");
  if (last != std::string::npos) {
    // Searching from just before the last separator finds the one in front of the innermost
    // namespace. For "rivelka::format::G722" the separators are at 7 and 15, so the pieces are
    // "format" and "G722", joined by a dot. With a single separator the name is taken from its
    // beginning.
    const auto before = name.rfind("::", last - 1);
    const size_t start = before == std::string::npos ? 0 : before + 2;
    name = name.substr(start, last - start) + "." + name.substr(last + 2);
  }
  return "*" + name;
}

// The error carries the kind as well as the text, so callers can test for it without comparing
// messages.
common::Result<std::unique_ptr<RTPEncoder>> NotAvailable(const fmt::Format& format) {
  return common::Fail(common::Error(
      ErrRTPEncoderNotAvailable, common::Sprintf("RTP encoder not available for format %s", FormatTypeName(format))));
}

bool IsFLAC(const fmt::Generic& g) {
  // A string shorter than five characters is taken whole and simply does not match. "FLAC/48000/2"
  // gives "flac/"; the slash is part of the comparison, so a longer encoding name that merely
  // starts with "flac" is rejected.
  std::string lower = g.RTPMa.substr(0, 5);
  // Taking unsigned char matters, because tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "flac/";
}

}  // namespace

common::Result<std::unique_ptr<RTPDecoder>> NewRTPDecoder(const fmt::Format& format) {
  using namespace unit;
  using Made = common::Result<std::unique_ptr<RTPDecoder>>;
  // Overload resolution prefers the lambda for the exact format type, and the one taking the base
  // class catches the rest. That last case is a success holding a null pointer, so callers have to
  // check the pointer as well as the result.
  return fmt::Visit(
      format, common::Overloaded{
                  [](const fmt::H264& f) -> Made {
                    // The sentinels must come from the same package as the decoder. One from
                    // another package would not match, and an ordinary incomplete unit would then
                    // be reported as an error.
                    return Decoder<PayloadH264>(
                        f, {&fmt::rtph264::ErrMorePacketsNeeded, &fmt::rtph264::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::H265& f) -> Made {
                    return Decoder<PayloadH265>(
                        f, {&fmt::rtph265::ErrMorePacketsNeeded, &fmt::rtph265::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::AV1& f) -> Made {
                    return Decoder<PayloadAV1>(
                        f, {&fmt::rtpav1::ErrMorePacketsNeeded, &fmt::rtpav1::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::VP8& f) -> Made {
                    return Decoder<PayloadVP8>(
                        f, {&fmt::rtpvp8::ErrMorePacketsNeeded, &fmt::rtpvp8::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::VP9& f) -> Made {
                    return Decoder<PayloadVP9>(
                        f, {&fmt::rtpvp9::ErrMorePacketsNeeded, &fmt::rtpvp9::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::MPEG4Video& f) -> Made {
                    // This decoder and the one for MPEG-4 audio LATM share the fragmented package,
                    // and a single sentinel is listed for both.
                    return Decoder<PayloadMPEG4Video>(f, {&fmt::rtpfragmented::ErrMorePacketsNeeded});
                  },
                  [](const fmt::MPEG1Video& f) -> Made {
                    return Decoder<PayloadMPEG1Video>(f, {&fmt::rtpmpeg1video::ErrMorePacketsNeeded,
                                                          &fmt::rtpmpeg1video::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::MJPEG& f) -> Made {
                    return Decoder<PayloadMJPEG>(
                        f, {&fmt::rtpmjpeg::ErrMorePacketsNeeded, &fmt::rtpmjpeg::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::Opus& f) -> Made { return Decoder<PayloadOpus>(f, {}); },
                  [](const fmt::MPEG4Audio& f) -> Made {
                    return Decoder<PayloadMPEG4Audio>(f, {&fmt::rtpmpeg4audio::ErrMorePacketsNeeded});
                  },
                  [](const fmt::MPEG4AudioLATM& f) -> Made {
                    return Decoder<PayloadMPEG4AudioLATM>(f, {&fmt::rtpfragmented::ErrMorePacketsNeeded});
                  },
                  [](const fmt::MPEG1Audio& f) -> Made {
                    return Decoder<PayloadMPEG1Audio>(f, {&fmt::rtpmpeg1audio::ErrMorePacketsNeeded,
                                                          &fmt::rtpmpeg1audio::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::AC3& f) -> Made {
                    return Decoder<PayloadAC3>(
                        f, {&fmt::rtpac3::ErrMorePacketsNeeded, &fmt::rtpac3::ErrNonStartingPacketAndNoPrevious});
                  },
                  [](const fmt::G711& f) -> Made { return Decoder<PayloadG711>(f, {}); },
                  [](const fmt::LPCM& f) -> Made { return Decoder<PayloadLPCM>(f, {}); },
                  [](const fmt::KLV& f) -> Made {
                    return Decoder<PayloadKLV>(
                        f, {&fmt::rtpklv::ErrMorePacketsNeeded, &fmt::rtpklv::ErrNonStartingPacketAndNoPrevious});
                  },
                  // Their units carry RTP packets only.
                  [](const fmt::Format&) -> Made { return std::unique_ptr<RTPDecoder>(); }});
}

common::Result<std::unique_ptr<RTPEncoder>> NewRTPEncoder(const fmt::Format& format, int max_payload_size,
                                                          std::optional<uint32_t> ssrc,
                                                          std::optional<uint16_t> initial_sequence_number) {
  using namespace unit;
  using Made = common::Result<std::unique_ptr<RTPEncoder>>;
  // The lambdas capture this local by reference, which holds because Visit calls the chosen one
  // before this function returns.
  const EncoderSettings s{max_payload_size, ssrc, initial_sequence_number};
  return fmt::Visit(
      format,
      common::Overloaded{[&s](const fmt::H264& f) -> Made { return Encoder<PayloadH264>(f, s); },
                         [&s](const fmt::H265& f) -> Made { return Encoder<PayloadH265>(f, s); },
                         [&s](const fmt::AV1& f) -> Made { return Encoder<PayloadAV1>(f, s); },
                         [&s](const fmt::VP8& f) -> Made { return Encoder<PayloadVP8>(f, s); },
                         [&s](const fmt::VP9& f) -> Made { return Encoder<PayloadVP9>(f, s); },
                         [&s](const fmt::MPEG4Video& f) -> Made { return Encoder<PayloadMPEG4Video>(f, s); },
                         [&s](const fmt::MPEG1Video& f) -> Made { return Encoder<PayloadMPEG1Video>(f, s); },
                         [&s](const fmt::MJPEG& f) -> Made { return Encoder<PayloadMJPEG>(f, s); },
                         [&s](const fmt::Opus& f) -> Made {
                           // Opus calls Configured directly instead of going through Encoder,
                           // which would wrap the packetiser in the generic adapter and hand it
                           // the whole list at once.
                           auto e = Configured(f, s);
                           if (!e) return common::Fail(std::move(e.error()));
                           return std::unique_ptr<RTPEncoder>(std::make_unique<OpusEncoder>(std::move(*e)));
                         },
                         [&s](const fmt::MPEG4Audio& f) -> Made { return Encoder<PayloadMPEG4Audio>(f, s); },
                         [&s](const fmt::MPEG4AudioLATM& f) -> Made { return Encoder<PayloadMPEG4AudioLATM>(f, s); },
                         [&s](const fmt::MPEG1Audio& f) -> Made { return Encoder<PayloadMPEG1Audio>(f, s); },
                         [&s](const fmt::AC3& f) -> Made { return Encoder<PayloadAC3>(f, s); },
                         [&s](const fmt::G711& f) -> Made { return Encoder<PayloadG711>(f, s); },
                         [&s](const fmt::LPCM& f) -> Made { return Encoder<PayloadLPCM>(f, s); },
                         [&s](const fmt::KLV& f) -> Made { return Encoder<PayloadKLV>(f, s); },
                         [&format](const fmt::Generic& f) -> Made {
                           // FLAC is recognised by its rtpmap because it arrives as a generic
                           // format and has no type of its own here; other generic formats get the
                           // error.
                           if (IsFLAC(f)) return std::unique_ptr<RTPEncoder>(std::make_unique<EmptyEncoder>());
                           return NotAvailable(format);
                         },
                         [](const fmt::Format& f) -> Made { return NotAvailable(f); }});
}

// OpusEncoder adds these values up as timestamp offsets, so the result must stay in RTP clock
// units.
int64_t OpusPacketDuration(common::ByteView packet) { return pelkora::opus::PacketDuration2(packet); }

}  // namespace velm::stream
