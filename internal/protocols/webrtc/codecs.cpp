#include "internal/protocols/webrtc/codecs.hpp"

#include <array>

#include "common/format.hpp"
#include "internal/protocols/webrtc/outbound_track.hpp"

namespace velm::protocols::webrtc {

namespace {

using webrtclib::jsep::MediaKind;

const std::array<IncomingCodec, 22> kIncomingVideo = {{
    {{"video/AV1", 90000, 0, "profile=1", {}}, 96},
    {{"video/AV1", 90000, 0, "", {}}, 97},
    {{"video/VP9", 90000, 0, "profile-id=3", {}}, 98},
    {{"video/VP9", 90000, 0, "profile-id=2", {}}, 99},
    {{"video/VP9", 90000, 0, "profile-id=1", {}}, 100},
    {{"video/VP9", 90000, 0, "profile-id=0", {}}, 101},
    {{"video/VP8", 90000, 0, "", {}}, 102},
    {{"video/H265", 90000, 0, "level-id=93;profile-id=2;tier-flag=0;tx-mode=SRST", {}}, 103},
    {{"video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST", {}}, 104},
    {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", {}}, 105},
    {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}}, 106},
    // Retransmission (RFC 4588), one for each payload type above.
    {{"video/rtx", 90000, 0, "apt=96", {}}, 107},
    {{"video/rtx", 90000, 0, "apt=97", {}}, 108},
    {{"video/rtx", 90000, 0, "apt=98", {}}, 109},
    {{"video/rtx", 90000, 0, "apt=99", {}}, 110},
    {{"video/rtx", 90000, 0, "apt=100", {}}, 123},
    {{"video/rtx", 90000, 0, "apt=101", {}}, 124},
    {{"video/rtx", 90000, 0, "apt=102", {}}, 125},
    {{"video/rtx", 90000, 0, "apt=103", {}}, 126},
    {{"video/rtx", 90000, 0, "apt=104", {}}, 127},
    {{"video/rtx", 90000, 0, "apt=105", {}}, 35},
    {{"video/rtx", 90000, 0, "apt=106", {}}, 36},
}};

const std::array<IncomingCodec, 15> kIncomingAudio = {{
    {{"audio/multiopus", 48000, 3, "channel_mapping=0,2,1;num_streams=2;coupled_streams=1", {}}, 112},
    {{"audio/multiopus", 48000, 4, "channel_mapping=0,1,2,3;num_streams=2;coupled_streams=2", {}}, 113},
    {{"audio/multiopus", 48000, 5, "channel_mapping=0,4,1,2,3;num_streams=3;coupled_streams=2", {}}, 114},
    {{"audio/multiopus", 48000, 6, "channel_mapping=0,4,1,2,3,5;num_streams=4;coupled_streams=2", {}}, 115},
    {{"audio/multiopus", 48000, 7, "channel_mapping=0,4,1,2,3,5,6;num_streams=4;coupled_streams=4", {}}, 116},
    {{"audio/multiopus", 48000, 8, "channel_mapping=0,6,1,4,5,2,3,7;num_streams=5;coupled_streams=4", {}}, 117},
    {{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", {}}, 111},
    {{"audio/G722", 8000, 0, "", {}}, 9},
    {{"audio/PCMU", 8000, 2, "", {}}, 118},
    {{"audio/PCMA", 8000, 2, "", {}}, 119},
    {{"audio/PCMU", 8000, 0, "", {}}, 0},
    {{"audio/PCMA", 8000, 0, "", {}}, 8},
    {{"audio/L16", 8000, 2, "", {}}, 120},
    {{"audio/L16", 16000, 2, "", {}}, 121},
    {{"audio/L16", 48000, 2, "", {}}, 122},
}};

webrtclib::jsep::Codec ToCodec(const CodecCapability& c, uint8_t pt) {
  return {c.MimeType, c.ClockRate, c.Channels, c.SDPFmtpLine, pt};
}

}  // namespace

std::string CodecCapability::String() const {
  std::string fb = "[";
  for (size_t i = 0; i < RTCPFeedback.size(); ++i) {
    if (i != 0) fb += ' ';
    fb += RTCPFeedback[i];
  }
  fb += ']';
  return common::Sprintf("{MimeType:%s ClockRate:%d Channels:%d SDPFmtpLine:%s RTCPFeedback:%s}", MimeType, ClockRate,
                         Channels, SDPFmtpLine, fb);
}

std::span<const IncomingCodec> incomingVideoCodecs() { return kIncomingVideo; }
std::span<const IncomingCodec> incomingAudioCodecs() { return kIncomingAudio; }

bool isVideoMimeType(std::string_view mime) { return mime.substr(0, mime.find('/')) == "video"; }

common::Status registerIncomingCodecs(webrtclib::jsep::CodecRegistry& reg) {
  for (const auto& c : kIncomingVideo)
    COMMON_RETURN_IF_ERROR(reg.RegisterCodec(MediaKind::Video, ToCodec(c.Caps, c.PayloadType)));
  for (const auto& c : kIncomingAudio)
    COMMON_RETURN_IF_ERROR(reg.RegisterCodec(MediaKind::Audio, ToCodec(c.Caps, c.PayloadType)));
  return common::Ok();
}

common::Status registerOutgoingCodecs(webrtclib::jsep::CodecRegistry& reg,
                                      std::vector<std::shared_ptr<OutboundTrack>>& tracks) {
  bool has_video = false;
  bool has_audio = false;
  for (const auto& t : tracks) (isVideoMimeType(t->Caps.MimeType) ? has_video : has_audio) = true;
  if (!has_audio) {
    auto filler = std::make_shared<OutboundTrack>();
    filler->Caps = {"audio/PCMU", 8000, 0, "", {}};
    tracks.push_back(std::move(filler));
  }
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& caps = tracks[i]->Caps;
    const MediaKind kind = isVideoMimeType(caps.MimeType) ? MediaKind::Video : MediaKind::Audio;
    COMMON_RETURN_IF_ERROR(reg.RegisterCodec(kind, ToCodec(caps, static_cast<uint8_t>(96 + i))));
  }
  // Payload types are unique across the bundled sections (RFC 8843 section
  // 9.1): the placeholder, which never carries packets, takes the first one
  // after the tracks'.
  if (!has_video) {
    COMMON_RETURN_IF_ERROR(
        reg.RegisterCodec(MediaKind::Video, {"video/VP8", 90000, 0, "", static_cast<uint8_t>(96 + tracks.size())}));
  }
  return common::Ok();
}

void registerInterceptors(webrtclib::jsep::CodecRegistry& reg) {
  webrtclib::jsep::RegisterDefaultFeedbackAndExtensions(reg);
}

}  // namespace velm::protocols::webrtc
