// Enhanced RTMP audio and video messages.
//
//   byte 0     audio: 0x90 | packet type; video: 0x80 | frame type << 4 | packet type
//   bytes 1-4  FourCC
//   then       the packet type's data (configuration, frames, ...)
//
// A one-track multitrack message puts the wrapped packet type in byte 1, the
// FourCC in bytes 2-5 and the track id in byte 6; the wrapped record's data
// follows from byte 7. Records read their data as a slice of the received
// body in both forms.
#include "common/format.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/message/wire.hpp"

namespace marvoth::message {

using namespace wire;

namespace {

// A body taken apart: byte 0, the FourCC and the data after them. Size() is
// the length of the body in its direct form (5 + data).
struct Parts {
  uint8_t cs = 0;
  Duration ts{0};
  uint32_t msid = 0;
  // Holds the frame type of video messages. In a multitrack message this is the wrapper's byte 0,
  // which carries the frame type for the wrapped record.
  uint8_t byte0 = 0;
  FourCC fourCC = 0;
  common::SharedBytes data;
  // Lets the Read functions apply one set of length limits to both forms. A multitrack body of 12
  // bytes has 5 bytes of data after byte 7, so Size() is 10, as if the record had come directly.
  [[nodiscard]] size_t Size() const { return 5 + data.size(); }
};

// Does no length check: the caller must have made sure that the body reaches dataAt. The direct
// form uses 1 and 5, the multitrack form 2 and 7.
Parts Split(const rawmessage::Message& m, size_t fourCCAt, size_t dataAt) {
  return Parts{m.ChunkStreamID, m.Timestamp, m.MessageStreamID, m.Body[0], BE32(m.Body, fourCCAt),
               m.Body.Slice(dataAt)};
}

// Read for AudioExSequenceStart relies on this list: after the check, its default branch can only
// mean MP4A. A code added here needs its own case there, or its data is parsed as an MPEG-4 audio
// configuration.
bool IsAudioFourCC(FourCC f) {
  return f == FourCCOpus || f == FourCCAC3 || f == FourCCMP4A || f == FourCCMP3 || f == FourCCFLAC;
}
// As with audio, the default branch of Read for VideoExSequenceStart takes what remains of this
// list to be AVC.
bool IsVideoFourCC(FourCC f) { return f == FourCCAV1 || f == FourCCVP9 || f == FourCCHEVC || f == FourCCAVC; }

common::Status UnsupportedFourCC(FourCC f) { return common::Fail(common::Sprintf("unsupported fourCC: %v", f)); }

const char* const notEnoughBytes = "not enough bytes";

// A raw message whose body is head followed by a payload passed by reference.
rawmessage::Message Build(uint8_t cs, Duration ts, Type t, uint32_t msid, common::Bytes head,
                          common::SharedBytes payload = {}) {
  rawmessage::Message m{cs, ts, t, msid, std::move(payload), {}};
  // With no payload the head itself becomes the body and Head stays empty. Code that takes a built
  // message apart, such as From5 and VideoExMultitrack::Marshal, must therefore look for the
  // leading bytes in either place.
  if (m.Body.empty()) {
    m.Body = common::SharedBytes(std::move(head));
  } else {
    m.Head = common::SharedBytes(std::move(head));
  }
  return m;
}

// Gives the five bytes that open every direct message. Multitrack depends on this length when it
// moves the FourCC and the packet type.
common::Bytes Head(uint8_t byte0, FourCC f) {
  common::Bytes b{byte0};
  Put32(b, f);
  return b;
}

// A key frame gives 0x90 | t, any other frame 0xA0 | t. The packet type must fit in the lower four
// bits, or it would alter the frame type.
uint8_t VideoByte0(VideoExType t, bool key) { return static_cast<uint8_t>(0x80 | ((key ? 1 : 2) << 4) | t); }

// --- reading from parts ---

common::Status Read(AudioExSequenceStart& r, const Parts& p) {
  // The timestamp is not taken over here, and Marshal writes a zero time for this record.
  r.ChunkStreamID = p.cs;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsAudioFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  switch (p.fourCC) {
    case FourCCOpus: {
      // The header's channel mapping table refers to the body, which the
      // reference keeps alive.
      auto holder = std::make_shared<std::pair<pelkora::opus::IDHeader, common::SharedBytes>>();
      // The bytes go into the holder before parsing, so that the header refers to the holder's
      // data and not to the caller's short-lived Parts.
      holder->second = p.data;
      if (auto ok = holder->first.Unmarshal(holder->second); !ok) {
        return common::Fail(common::Errorf("invalid Opus ID header: %w", ok.error()));
      }
      // The reference points at the header but shares ownership of the whole pair, so the bytes
      // live as long as any copy of it.
      r.OpusConfig = OpusConfigRef(holder, &holder->first);
      return common::Ok();
    }
    case FourCCAC3:
    case FourCCMP3:
      // AC-3 and MP3 have no configuration data here, so any byte after the FourCC is an error.
      if (!p.data.empty()) return common::Fail("unexpected size");
      return common::Ok();
    case FourCCFLAC: {
      auto c = std::make_shared<pelkora::flac::StreamInfo>();
      if (auto ok = c->Unmarshal(p.data); !ok) {
        return common::Fail(common::Errorf("invalid FLAC STREAMINFO: %w", ok.error()));
      }
      r.FlacConfig = std::move(c);
      return common::Ok();
    }
    default: {
      auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
      if (auto ok = c->Unmarshal(p.data); !ok) {
        return common::Fail(common::Errorf("invalid MPEG-4 audio config: %w", ok.error()));
      }
      r.AACConfig = std::move(c);
      return common::Ok();
    }
  }
}

common::Status Read(AudioExCodedFrames& r, const Parts& p) {
  // The direct path has checked this already. The multitrack path has not: its 7-byte minimum
  // allows a record with no data, where Size() is 5.
  if (p.Size() < 6) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.DTS = p.ts;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsAudioFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  r.Payload = p.data;
  return common::Ok();
}

common::Status Read(AudioExSequenceEnd& r, const Parts& p) {
  // Zero bytes of data are required, which is a body of 5 bytes directly or 7 bytes inside a
  // multitrack message.
  if (p.Size() != 5) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsAudioFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  return common::Ok();
}

common::Status Read(AudioExMultichannelConfig& r, const Parts& p) {
  // Guards the reads of d[0] and d[1] below. A multitrack body must have 9 bytes to pass.
  if (p.Size() < 7) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsAudioFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  const common::ByteView d = p.data;
  r.AudioChannelOrder = d[0];
  r.ChannelCount = d[1];
  switch (r.AudioChannelOrder) {
    case AudioExChannelOrderUnspecified:
      if (p.Size() != 7) return common::Fail("invalid AudioExMultichannelConfig size");
      return common::Ok();
    case AudioExChannelOrderNative:
      // Five leading bytes, the order, the count and four bytes of flags make 11. The exact size
      // also guards the read of the flags.
      if (p.Size() != 11) return common::Fail("invalid AudioExMultichannelConfig size");
      r.AudioChannelFlags = BE32(d, 2);
      return common::Ok();
    case AudioExChannelOrderCustom:
      if (p.Size() != 8) return common::Fail("invalid AudioExMultichannelConfig size");
      r.AudioChannelMapping = d[2];
      return common::Ok();
    default:
      return common::Fail(common::Sprintf("invalid AudioChannelOrder: %v", r.AudioChannelOrder));
  }
}

// Picks the configuration parser by FourCC and stores the result only after it has parsed. H264
// and H265 configurations must also pass the parameter finders, so one with several parameter sets
// of a kind is refused although it parses.
common::Status Read(VideoExSequenceStart& r, const Parts& p) {
  r.ChunkStreamID = p.cs;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsVideoFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  switch (p.fourCC) {
    case FourCCAV1: {
      auto c = std::make_shared<pelkora::mp4::Av1C>();
      if (auto ok = c->UnmarshalPayload(p.data); !ok) {
        return common::Fail(common::Errorf("invalid AV1 configuration: %w", ok.error()));
      }
      r.AV1Config = std::move(c);
      return common::Ok();
    }
    case FourCCVP9: {
      auto c = std::make_shared<pelkora::mp4::VpcC>();
      if (auto ok = c->UnmarshalPayload(p.data); !ok) {
        return common::Fail(common::Errorf("invalid VP9 configuration: %w", ok.error()));
      }
      r.VP9Config = std::move(c);
      return common::Ok();
    }
    case FourCCHEVC: {
      auto c = std::make_shared<pelkora::mp4::HvcC>();
      if (auto ok = c->UnmarshalPayload(p.data); !ok) {
        return common::Fail(common::Errorf("invalid H265 configuration: %w", ok.error()));
      }
      common::ByteView vps;
      common::ByteView sps;
      common::ByteView pps;
      if (auto ok = h265FindParams(*c, vps, sps, pps); !ok) {
        return common::Fail(common::Errorf("unable to parse H265 config: %w", ok.error()));
      }
      r.HEVCConfig = std::move(c);
      return common::Ok();
    }
    default: {
      auto c = std::make_shared<pelkora::mp4::AvcC>();
      if (auto ok = c->UnmarshalPayload(p.data); !ok) {
        return common::Fail(common::Errorf("invalid H264 configuration: %w", ok.error()));
      }
      common::ByteView sps;
      common::ByteView pps;
      if (auto ok = h264FindParams(*c, sps, pps); !ok) {
        return common::Fail(common::Errorf("unable to parse H264 config: %w", ok.error()));
      }
      r.AVCConfig = std::move(c);
      return common::Ok();
    }
  }
}

common::Status Read(VideoExCodedFrames& r, const Parts& p) {
  if (p.Size() < 6) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.DTS = p.ts;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  // The mask drops the 0x80 flag of the enhanced form: 0x91 >> 4 is 9, and 9 & 7 is 1, a key
  // frame. 0xA1 gives 2, which is not.
  r.IsKeyFrame = ((p.byte0 >> 4) & 0x07) == 1;
  if (!IsVideoFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  // These two codecs have a 3-byte time offset before the payload. Five leading bytes, the offset
  // and one byte of payload make 9, the least that passes.
  if (p.fourCC == FourCCAVC || p.fourCC == FourCCHEVC) {
    if (p.Size() <= 8) return common::Fail(notEnoughBytes);
    r.PTSDelta = Signed24ms(p.data, 0);
    r.Payload = p.data.Slice(3);
    return common::Ok();
  }
  // The other codecs carry no offset, so their payload starts right after the FourCC.
  r.PTSDelta = Duration{0};
  r.Payload = p.data;
  return common::Ok();
}

// Differs from VideoExCodedFrames in that no codec has a time offset here: the payload starts at
// the first byte of data for AVC and HEVC too.
common::Status Read(VideoExFramesX& r, const Parts& p) {
  if (p.Size() < 6) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.DTS = p.ts;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  r.IsKeyFrame = ((p.byte0 >> 4) & 0x07) == 1;
  if (!IsVideoFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  r.Payload = p.data;
  return common::Ok();
}

common::Status Read(VideoExSequenceEnd& r, const Parts& p) {
  if (p.Size() != 5) return common::Fail(notEnoughBytes);
  r.ChunkStreamID = p.cs;
  r.MessageStreamID = p.msid;
  r.FourCC = p.fourCC;
  if (!IsVideoFourCC(p.fourCC)) return UnsupportedFourCC(p.fourCC);
  return common::Ok();
}

// --- writing ---

// The body of a record from its byte 5 on, split as the record's raw message
// holds it.
struct Tail {
  // Bytes left over from the record's head, such as a time offset. Empty when the head was exactly
  // five bytes or the message had only a body.
  common::Bytes head;
  common::SharedBytes body;
};

// Drops the five leading bytes from where Build put them. If they are in Head, the body passes on
// whole; otherwise they open the body, which must then hold at least five bytes.
Tail From5(const rawmessage::Message& m) {
  Tail t;
  if (m.Head.size() >= 5) {
    t.head.assign(m.Head.begin() + 5, m.Head.end());
    t.body = m.Body;
  } else {
    t.body = m.Body.Slice(5);
  }
  return t;
}

// Rewraps a message in direct form. The bytes [byte 0, FourCC, data] become [byte0, packet type,
// FourCC, trackID, data]. The upper four bits of byte 1 stay zero, and w must hold the five
// leading bytes.
rawmessage::Message Multitrack(uint8_t byte0, const rawmessage::Message& w, uint8_t trackID, Type type) {
  // Collects the leading bytes from Head and Body together. An AVC frame has an 8-byte head, so
  // the surplus is cut off again by the resize.
  const common::Bytes joined5 = [&] {
    common::Bytes b(w.Head.begin(), w.Head.end());
    b.insert(b.end(), w.Body.begin(), w.Body.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(w.Body.size(), 5)));
    b.resize(5);
    return b;
  }();
  // Only the packet type is kept from the wrapped byte 0: 0x91 gives 1. The flag and frame type
  // bits must go, since the multitrack type is read from the upper four bits.
  common::Bytes head{byte0, static_cast<uint8_t>(joined5[0] & 0x0F)};
  head.insert(head.end(), joined5.begin() + 1, joined5.begin() + 5);
  head.push_back(trackID);
  Tail t = From5(w);
  head.insert(head.end(), t.head.begin(), t.head.end());
  // When the record has no data, as at the end of a sequence, Build turns the seven leading bytes
  // into the body.
  return Build(w.ChunkStreamID, w.Timestamp, type, w.MessageStreamID, std::move(head), std::move(t.body));
}

}  // namespace

// --- audio records ---

common::Status AudioExSequenceStart::Unmarshal(const rawmessage::Message& m) {
  // Split reads bytes 1 to 4, so this check has to come first.
  if (m.Body.size() < 5) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

// Writes the leading bytes and the configuration into one buffer. Opus, FLAC and MP4A need their
// configuration set and fail without it.
common::Result<rawmessage::Message> AudioExSequenceStart::Marshal() const {
  common::Bytes head = Head(0x90 | AudioExTypeSequenceStart, FourCC);
  switch (FourCC) {
    case FourCCOpus: {
      if (!OpusConfig) return common::Fail("Opus configuration not provided");
      PutBytes(head, OpusConfig->Marshal());
      break;
    }
    case FourCCFLAC: {
      if (!FlacConfig) return common::Fail("FLAC configuration not provided");
      auto c = FlacConfig->Marshal();
      if (!c) return common::Fail(c.error());
      PutBytes(head, *c);
      break;
    }
    case FourCCMP4A: {
      if (!AACConfig) return common::Fail("MPEG-4 audio configuration not provided");
      auto c = AACConfig->Marshal();
      if (!c) return common::Fail(c.error());
      PutBytes(head, *c);
      break;
    }
    // AC-3 and MP3 end up here and give a body of just five bytes, which is what Read demands of
    // them.
    default:
      break;
  }
  return Build(ChunkStreamID, {}, TypeAudio, MessageStreamID, std::move(head));
}

common::Status AudioExCodedFrames::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 6) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> AudioExCodedFrames::Marshal() const {
  return Build(ChunkStreamID, DTS, TypeAudio, MessageStreamID, Head(0x90 | AudioExTypeCodedFrames, FourCC), Payload);
}

common::Status AudioExSequenceEnd::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() != 5) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> AudioExSequenceEnd::Marshal() const {
  return Build(ChunkStreamID, {}, TypeAudio, MessageStreamID, Head(0x90 | AudioExTypeSequenceEnd, FourCC));
}

common::Status AudioExMultichannelConfig::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 7) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> AudioExMultichannelConfig::Marshal() const {
  common::Bytes head = Head(0x90 | AudioExTypeMultichannelConfig, FourCC);
  head.push_back(AudioChannelOrder);
  head.push_back(ChannelCount);
  // The order alone decides which field follows the count, and so the length that Read checks: 11
  // bytes for native, 8 for custom, 7 for unspecified.
  if (AudioChannelOrder == AudioExChannelOrderNative) Put32(head, AudioChannelFlags);
  if (AudioChannelOrder == AudioExChannelOrderCustom) head.push_back(AudioChannelMapping);
  return Build(ChunkStreamID, {}, TypeAudio, MessageStreamID, std::move(head));
}

common::Status AudioExMultitrack::Unmarshal(const rawmessage::Message& m) {
  // Covers bytes 0 to 6, up to the track id. Whether the wrapped record has enough data is left to
  // its Read function.
  if (m.Body.size() < 7) return common::Fail(notEnoughBytes);
  MultitrackType = m.Body[1] >> 4;
  if (MultitrackType != AudioExMultitrackTypeOneTrack) {
    return common::Fail(common::Sprintf("unsupported multitrack type: %v", MultitrackType));
  }
  TrackID = m.Body[6];
  // The FourCC and the data stand one and two bytes later than in the direct form.
  const Parts p = Split(m, 2, 7);
  // Fills a fresh record and moves it into Wrapped only on success, so a failed read leaves the
  // earlier Wrapped in place. TrackID and MultitrackType have already changed by then.
  const auto read = [&](auto rec) -> common::Status {
    if (auto ok = Read(rec, p); !ok) return ok;
    Wrapped = std::move(rec);
    return common::Ok();
  };
  switch (m.Body[1] & 0x0F) {
    case AudioExTypeSequenceStart: return read(AudioExSequenceStart{});
    case AudioExTypeCodedFrames: return read(AudioExCodedFrames{});
    case AudioExTypeSequenceEnd: return read(AudioExSequenceEnd{});
    case AudioExTypeMultichannelConfig: return read(AudioExMultichannelConfig{});
    default: return common::Fail(common::Sprintf("unsupported audio multitrack packet type: %v", m.Body[1] & 0x0F));
  }
}

// The wrapped record first marshals itself in direct form, and the result is then rearranged. An
// error of the wrapped record, such as a configuration that is not set, is passed on unchanged.
common::Result<rawmessage::Message> AudioExMultitrack::Marshal() const {
  auto w = std::visit([](const auto& r) { return r.Marshal(); }, Wrapped);
  if (!w) return w;
  return Multitrack(0x90 | AudioExTypeMultitrack, *w, TrackID, TypeAudio);
}

// --- video records ---

common::Status VideoExSequenceStart::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 5) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> VideoExSequenceStart::Marshal() const {
  // A sequence start is always marked as a key frame, so byte 0 is 0x90 | packet type.
  common::Bytes head = Head(VideoByte0(VideoExTypeSequenceStart, true), FourCC);
  // Each case leaves its outcome here, and the one check after the switch keeps a failed
  // configuration from being sent.
  common::Status ok = common::Ok();
  switch (FourCC) {
    case FourCCAV1:
      ok = AV1Config ? AV1Config->MarshalPayload(head) : common::Fail("AV1 configuration not provided");
      break;
    case FourCCVP9:
      ok = VP9Config ? VP9Config->MarshalPayload(head) : common::Fail("VP9 configuration not provided");
      break;
    case FourCCHEVC:
      ok = HEVCConfig ? HEVCConfig->MarshalPayload(head) : common::Fail("H265 configuration not provided");
      break;
    case FourCCAVC:
      ok = AVCConfig ? AVCConfig->MarshalPayload(head) : common::Fail("H264 configuration not provided");
      break;
    default:
      break;
  }
  if (!ok) return common::Fail(ok.error());
  return Build(ChunkStreamID, {}, TypeVideo, MessageStreamID, std::move(head));
}

common::Status VideoExCodedFrames::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 6) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> VideoExCodedFrames::Marshal() const {
  common::Bytes head = Head(VideoByte0(VideoExTypeCodedFrames, IsKeyFrame), FourCC);
  // Must match Read, which expects the offset for just these two codecs. For AV1 and VP9, PTSDelta
  // is not written and reads back as zero.
  if (FourCC == FourCCAVC || FourCC == FourCCHEVC) PutSigned24ms(head, PTSDelta);
  return Build(ChunkStreamID, DTS, TypeVideo, MessageStreamID, std::move(head), Payload);
}

common::Status VideoExFramesX::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 6) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> VideoExFramesX::Marshal() const {
  // PTSDelta has no place in this packet type, so frames that need a time offset have to go out as
  // VideoExCodedFrames.
  return Build(ChunkStreamID, DTS, TypeVideo, MessageStreamID, Head(VideoByte0(VideoExTypeFramesX, IsKeyFrame), FourCC),
               Payload);
}

common::Status VideoExSequenceEnd::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() != 5) return common::Fail(notEnoughBytes);
  return Read(*this, Split(m, 1, 5));
}

common::Result<rawmessage::Message> VideoExSequenceEnd::Marshal() const {
  return Build(ChunkStreamID, {}, TypeVideo, MessageStreamID, Head(VideoByte0(VideoExTypeSequenceEnd, false), FourCC));
}

common::Status VideoExMetadata::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 6) return common::Fail("invalid body size");
  ChunkStreamID = m.ChunkStreamID;
  DTS = m.Timestamp;
  MessageStreamID = m.MessageStreamID;
  FourCC = BE32(m.Body, 1);
  // This list is narrower than IsVideoFourCC: AVC is refused here.
  if (FourCC != FourCCAV1 && FourCC != FourCCVP9 && FourCC != FourCCHEVC) return UnsupportedFourCC(FourCC);
  auto d = amf0::Unmarshal(common::ByteView(m.Body).subspan(5));
  if (!d) return common::Fail(d.error());
  Payload = std::move(*d);
  return common::Ok();
}

common::Result<rawmessage::Message> VideoExMetadata::Marshal() const {
  // The size is asked for first, so a payload that cannot be encoded fails before the buffer is
  // built.
  auto size = Payload.MarshalSize();
  if (!size) return common::Fail(size.error());
  common::Bytes body = Head(VideoByte0(VideoExTypeMetadata, false), FourCC);
  const size_t at = body.size();
  // Makes room behind the five leading bytes. For a payload of 20 bytes the body grows to 25, and
  // MarshalTo fills positions 5 to 24.
  body.resize(at + *size);
  Payload.MarshalTo(std::span<uint8_t>(body).subspan(at));
  return Build(ChunkStreamID, DTS, TypeVideo, MessageStreamID, std::move(body));
}

common::Status VideoExMultitrack::Unmarshal(const rawmessage::Message& m) {
  if (m.Body.size() < 7) return common::Fail(notEnoughBytes);
  MultitrackType = m.Body[1] >> 4;
  if (MultitrackType != VideoExMultitrackTypeOneTrack) {
    return common::Fail(common::Sprintf("unsupported multitrack type: %v", MultitrackType));
  }
  TrackID = m.Body[6];
  const Parts p = Split(m, 2, 7);
  // Works as in AudioExMultitrack: Wrapped is replaced only once the new record has been read in
  // full.
  const auto read = [&](auto rec) -> common::Status {
    if (auto ok = Read(rec, p); !ok) return ok;
    Wrapped = std::move(rec);
    return common::Ok();
  };
  // Each record type in this switch needs a Read function that works on Parts. VideoExMetadata has
  // none and is refused as a wrapped type.
  switch (m.Body[1] & 0x0F) {
    case VideoExTypeSequenceStart: return read(VideoExSequenceStart{});
    case VideoExTypeCodedFrames: return read(VideoExCodedFrames{});
    case VideoExTypeSequenceEnd: return read(VideoExSequenceEnd{});
    case VideoExTypeFramesX: return read(VideoExFramesX{});
    default: return common::Fail(common::Sprintf("unsupported video multitrack packet type: %v", m.Body[1] & 0x0F));
  }
}

common::Result<rawmessage::Message> VideoExMultitrack::Marshal() const {
  auto w = std::visit([](const auto& r) { return r.Marshal(); }, Wrapped);
  if (!w) return w;
  // The frame type of the wrapped record stands in byte 0 of the wrapper.
  const uint8_t first = w->Head.empty() ? w->Body[0] : w->Head[0];
  // Only the lower four bits are exchanged. A wrapped key frame starting with 0x91 gives 0x90 |
  // VideoExTypeMultitrack, and Multitrack moves its packet type 1 to byte 1.
  return Multitrack(static_cast<uint8_t>((first & 0xF0) | VideoExTypeMultitrack), *w, TrackID, TypeVideo);
}

}  // namespace marvoth::message
