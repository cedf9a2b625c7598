/*
 * Turns the inbound tracks of a peer connection into medias and gives each track a callback that
 * writes its packets into a stream. ToStream maps all codecs before it sets a callback, so an
 * unsupported one leaves the tracks untouched. It then builds one PacketPath per track; these
 * share a time decoder and, with absolute timestamps, a counter of skipped packets. A packet
 * passes through the payload type rewrite, time decoding, the absolute time lookup and the
 * sub-stream check, and each of the last three can drop it.
 */
#include "internal/protocols/webrtc/to_stream.hpp"

#include <strings.h>

#include <string_view>
#include <utility>

#include "internal/protocols/webrtc/codecs.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/webrtc/to_stream_tracks.hpp"
#include "internal/stream/stream.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::protocols::webrtc {

namespace tostream {

namespace {

namespace fmt = rivelka::format;
namespace desc = rivelka::description;

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first, so strncasecmp stays within both views, which need not end in a
  // null byte.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

template <typename F>
std::shared_ptr<F> WithPayloadType(uint8_t pt) {
  auto f = std::make_shared<F>();
  f->PayloadTyp = pt;
  return f;
}

std::shared_ptr<fmt::Format> G711(const webrtclib::jsep::Codec& c, bool mulaw) {
  const int channels = c.Channels == 0 ? 1 : c.Channels;
  auto f = std::make_shared<fmt::G711>();
  // The static RTP payload types 0 (mu-law) and 8 (A-law) stand for one channel at 8000 Hz, so
  // stereo has to take the dynamic 96.
  f->PayloadTyp = channels == 1 ? (mulaw ? 0 : 8) : 96;
  f->MULaw = mulaw;
  f->SampleRate = 8000;
  f->ChannelCount = channels;
  return f;
}

}  // namespace

common::Result<std::shared_ptr<desc::Media>> mediaOfCodec(const webrtclib::jsep::Codec& c) {
  const std::string_view mime = c.MimeType;
  std::shared_ptr<fmt::Format> f;
  desc::MediaType type(desc::MediaTypeVideo);
  if (EqualFold(mime, "video/AV1")) {
    f = WithPayloadType<fmt::AV1>(96);
  } else if (EqualFold(mime, "video/VP9")) {
    f = WithPayloadType<fmt::VP9>(96);
  } else if (EqualFold(mime, "video/VP8")) {
    f = WithPayloadType<fmt::VP8>(96);
  } else if (EqualFold(mime, "video/H265")) {
    f = WithPayloadType<fmt::H265>(96);
  } else if (EqualFold(mime, "video/H264")) {
    auto h264 = WithPayloadType<fmt::H264>(96);
    h264->PacketizationMode = 1;
    f = std::move(h264);
  } else {
    // Any name not matched above lands here, even "video/foo"; the audio type set for it is never
    // used, because the last branch fails.
    type = desc::MediaTypeAudio;
    if (EqualFold(mime, "audio/multiopus")) {
      auto opus = WithPayloadType<fmt::Opus>(96);
      opus->ChannelCount = c.Channels;
      f = std::move(opus);
    } else if (EqualFold(mime, "audio/opus")) {
      auto opus = WithPayloadType<fmt::Opus>(96);
      // The rtpmap of Opus says two channels even for mono, so the fmtp decides: a codec with
      // Channels 2 and no stereo=1 gives 1.
      opus->ChannelCount = c.Fmtp.find("stereo=1") != std::string::npos ? 2 : 1;
      f = std::move(opus);
    } else if (EqualFold(mime, "audio/G722")) {
      f = std::make_shared<fmt::G722>();
    } else if (EqualFold(mime, "audio/PCMU")) {
      f = G711(c, true);
    } else if (EqualFold(mime, "audio/PCMA")) {
      f = G711(c, false);
    } else if (EqualFold(mime, "audio/L16")) {
      auto lpcm = WithPayloadType<fmt::LPCM>(96);
      lpcm->BitDepth = 16;
      lpcm->SampleRate = static_cast<int>(c.ClockRate);
      // An rtpmap without a channel count means one (RFC 4566 section 6).
      lpcm->ChannelCount = c.Channels == 0 ? 1 : c.Channels;
      f = std::move(lpcm);
    } else {
      const CodecCapability caps{c.MimeType, c.ClockRate, c.Channels, c.Fmtp, {}};
      return common::Fail(common::Sprintf("unsupported codec: %s", caps.String()));
    }
  }
  auto m = std::make_shared<desc::Media>();
  m->Type = std::move(type);
  m->Formats.push_back(std::move(f));
  return m;
}

std::shared_ptr<counterdumper::Dumper> skippedCounter(common::Runtime& runtime, logger::Writer& log,
                                                      common::Clock& clock) {
  auto d = std::make_shared<counterdumper::Dumper>(runtime, clock);
  // The callback holds the log by reference, so the log must outlive the dumper.
  d->OnReport = [&log](uint64_t n) {
    log.Log(logger::Level::Warn, "%d RTP %s received without absolute time, skipped", n, n == 1 ? "packet" : "packets");
  };
  d->Start();
  return d;
}

PacketPath::PacketPath(Settings s)
    : s_(std::move(s)),
      payload_type_(s_.Media->Formats[0]->PayloadType()),
      state_(s_.UseAbsoluteTimestamp ? NTPState::Waiting : NTPState::NotUsed) {}

// On success the packet is moved into the unit, so the caller must not use its contents
// afterwards; a dropped packet keeps them, apart from the new payload type.
void PacketPath::operator()(rivelka::rtp::Packet& pkt) {
  pkt.PayloadType = payload_type_;
  const auto pts = s_.Decoder->Decode(*s_.Track, pkt);
  if (!pts) return;

  rivelka::ntp::Time ntp{};
  // Decoding ran before this check, so the shared decoder also sees the packets that are skipped
  // here.
  if (state_ != NTPState::NotUsed) {
    const auto t = s_.PacketNTP(pkt);
    if (!t) {
      // Before the peer's first sender report: counted, not logged one by
      // one (a peer that sends none would fill the log for ever).
      if (s_.Skipped) s_.Skipped->Increase();
      return;
    }
    // Found does not end the lookup: each later packet asks again, and one without a time is still
    // counted and dropped.
    state_ = NTPState::Found;
    ntp = *t;
  }

  // Read anew for each packet, since the caller fills the pointer in only after ToStream has
  // returned; while it is null, packets are dropped without being counted.
  stream::SubStream* sub = *s_.SubStream;
  if (sub == nullptr) return;
  unit::Unit u;
  u.PTS = *pts;
  u.NTP = ntp;
  u.RTPPackets.push_back(std::move(pkt));
  sub->WriteUnit(*s_.Media, *s_.Media->Formats[0], std::move(u));
}

}  // namespace tostream

common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(PeerConnection& pc,
                                                                                   const conf::Path& path,
                                                                                   stream::SubStream* const* sub_stream,
                                                                                   logger::Writer& log) {
  const auto& tracks = pc.InboundTracks();
  std::vector<std::shared_ptr<rivelka::description::Media>> medias;
  for (const auto& t : tracks) {
    auto m = tostream::mediaOfCodec(t->Codec());
    if (!m) return common::Fail(std::move(m.error()));
    medias.push_back(std::move(*m));
  }
  if (medias.empty()) return common::Fail(errNoSupportedCodecsTo);

  auto decoder = std::make_shared<rivelka::rtptime::GlobalDecoder>();
  decoder->Initialize();
  // Stays null without absolute timestamps; PacketPath checks it before counting.
  std::shared_ptr<counterdumper::Dumper> skipped;
  if (path.UseAbsoluteTimestamp) {
    skipped = tostream::skippedCounter(*pc.Runtime, log);
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    // A raw pointer, because the callback is stored in the track itself: a shared one captured
    // there would keep the track alive for ever.
    InboundTrack* t = tracks[i].get();
    tostream::PacketPath::Settings s;
    s.Decoder = decoder;
    s.Track = t;
    s.PacketNTP = [t](const rivelka::rtp::Packet& pkt) { return t->PacketNTP(pkt); };
    s.UseAbsoluteTimestamp = path.UseAbsoluteTimestamp;
    s.Media = medias[i];
    s.SubStream = sub_stream;
    s.Skipped = skipped;
    t->OnPacketRTP = tostream::PacketPath(std::move(s));
    // The track stops the counter with its own when the connection ends.
    t->CallbackCounter = skipped;
  }
  return medias;
}

}  // namespace velm::protocols::webrtc
