// Classic audio and video messages: the FLV tag headers.
#include "common/format.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/message/wire.hpp"

namespace marvoth::message {

using namespace wire;

// Turns classic audio and video messages into records and back. Unmarshal takes over the ids and
// the timestamp, reads codec and packet type from the leading bytes, and then either keeps the
// rest as a slice of the body or parses it as a codec configuration. Marshal writes the same
// leading bytes; a frame's payload stays apart as the body, while a configuration goes into the
// buffer of the leading bytes. A record can be partly filled when Unmarshal fails. The two
// parameter finders, which the enhanced messages use too, accept a configuration only with exactly
// one non-empty parameter set of each kind.
common::Status h264FindParams(const pelkora::mp4::AvcC& c, common::ByteView& sps, common::ByteView& pps) {
  if (c.SequenceParameterSets.size() > 1 || c.PictureParameterSets.size() > 1) {
    return common::Fail("multiple H264 parameters are not supported");
  }
  if (c.SequenceParameterSets.empty() || c.PictureParameterSets.empty() || c.SequenceParameterSets[0].empty() ||
      c.PictureParameterSets[0].empty()) {
    return common::Fail("H264 parameters not provided");
  }
  sps = c.SequenceParameterSets[0];
  pps = c.PictureParameterSets[0];
  return common::Ok();
}

// Needs one array each of types 32 (VPS), 33 (SPS) and 34 (PPS), in any order, each with one
// non-empty unit. Unlike the H264 finder, it may have written some of the views before it fails,
// so use them only on success.
common::Status h265FindParams(const pelkora::mp4::HvcC& c, common::ByteView& vps, common::ByteView& sps,
                              common::ByteView& pps) {
  bool haveVPS = false;
  bool haveSPS = false;
  bool havePPS = false;
  for (const auto& a : c.NaluArrays) {
    // Other unit types, such as SEI (39), are passed over before the count check, so two SEI units
    // in one array do no harm.
    if (a.NaluType != 32 && a.NaluType != 33 && a.NaluType != 34) continue;
    if (a.Nalus.size() != 1) return common::Fail("multiple H265 parameters are not supported");
    if (a.Nalus[0].empty()) return common::Fail("H265 parameter not provided");
    switch (a.NaluType) {
      case 32:
        if (haveVPS) return common::Fail("multiple H265 VPS are not supported");
        vps = a.Nalus[0];
        haveVPS = true;
        break;
      case 33:
        if (haveSPS) return common::Fail("multiple H265 SPS are not supported");
        sps = a.Nalus[0];
        haveSPS = true;
        break;
      default:
        if (havePPS) return common::Fail("multiple H265 PPS are not supported");
        pps = a.Nalus[0];
        havePPS = true;
        break;
    }
  }
  if (!haveVPS || !haveSPS || !havePPS) return common::Fail("H265 parameters not provided");
  return common::Ok();
}

// --- Audio ---

common::Status Audio::Unmarshal(const rawmessage::Message& m) {
  ChunkStreamID = m.ChunkStreamID;
  DTS = m.Timestamp;
  MessageStreamID = m.MessageStreamID;
  const common::ByteView b = m.Body;
  // An empty body is accepted and leaves the codec fields as they were. Marshal has the
  // counterpart: codec 0 gives an empty body.
  if (b.empty()) return common::Ok();
  if (b.size() < 2) return common::Fail("invalid body size");
  // Byte 0 packs four fields: 0xAF gives codec 10, rate 3, depth 1 and stereo.
  Codec = b[0] >> 4;
  switch (Codec) {
    case CodecMPEG1Audio:
    case CodecLPCM:
    case CodecPCMA:
    case CodecPCMU:
    case CodecMPEG4Audio:
      break;
    default:
      return common::Fail(common::Sprintf("unsupported audio codec: %d", Codec));
  }
  Rate = (b[0] >> 2) & 0x03;
  Depth = (b[0] >> 1) & 0x01;
  IsStereo = (b[0] & 0x01) != 0;
  if (Codec != CodecMPEG4Audio) {
    // Only MPEG-4 audio has a type byte, so for the other codecs the payload starts at byte 1.
    AU = m.Body.Slice(1);
    return common::Ok();
  }
  AACType = b[1];
  if (AACType > AudioAACTypeAU) return common::Fail(common::Sprintf("unsupported audio message type: %d", AACType));
  if (AACType == AudioAACTypeConfig) {
    // A configuration message of just two bytes is valid and leaves AACConfig untouched.
    if (b.size() > 2) {
      auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
      if (auto ok = c->Unmarshal(b.subspan(2)); !ok) {
        return common::Fail(common::Errorf("unable to parse MPEG4 audio config: %w", ok.error()));
      }
      AACConfig = std::move(c);
    }
    return common::Ok();
  }
  if (b.size() < 3) return common::Fail("invalid body size");
  AU = m.Body.Slice(2);
  return common::Ok();
}

common::Result<rawmessage::Message> Audio::Marshal() const {
  rawmessage::Message m{ChunkStreamID, DTS, TypeAudio, MessageStreamID, {}, {}};
  if (Codec == 0) return m;
  common::Bytes head{static_cast<uint8_t>((Codec << 4) | (Rate << 2) | (Depth << 1) | (IsStereo ? 1 : 0))};
  if (Codec == CodecMPEG4Audio) {
    head.push_back(AACType);
    if (AACType == AudioAACTypeConfig) {
      // Without a configuration the body is the two leading bytes, which Unmarshal accepts.
      if (AACConfig) {
        auto c = AACConfig->Marshal();
        if (!c) return common::Fail(c.error());
        PutBytes(head, *c);
      }
      m.Body = common::SharedBytes(std::move(head));
      return m;
    }
  }
  m.Head = common::SharedBytes(std::move(head));
  m.Body = AU;
  return m;
}

// --- Video ---

common::Status Video::Unmarshal(const rawmessage::Message& m) {
  ChunkStreamID = m.ChunkStreamID;
  DTS = m.Timestamp;
  MessageStreamID = m.MessageStreamID;
  const common::ByteView b = m.Body;
  if (b.size() < 2) return common::Fail("invalid body size");
  // The upper four bits hold the frame type: 0x17 is a key frame, 0x27 an inter frame. Values
  // without a case, such as 3, are folded into inter frame, so Marshal does not restore them.
  switch (b[0] >> 4) {
    case VideoFrameTypeKeyFrame:
      FrameType = VideoFrameTypeKeyFrame;
      IsKeyFrame = true;
      break;
    case VideoFrameTypeCommand:
      FrameType = VideoFrameTypeCommand;
      break;
    default:
      FrameType = VideoFrameTypeInterFrame;
      break;
  }
  // A command has neither codec nor packet type. It must return before byte 1 is read as a packet
  // type.
  if (FrameType == VideoFrameTypeCommand) {
    Command = b[1];
    if (Command > VideoCommandEndSeek) return common::Fail(common::Sprintf("unsupported video command: %d", Command));
    return common::Ok();
  }
  Codec = b[0] & 0x0F;
  if (Codec != CodecH264 && Codec != CodecH265) {
    return common::Fail(common::Sprintf("unsupported video codec: %d", Codec));
  }
  // Bytes 2 to 4 hold the time offset for every packet type, so even an end of sequence needs five
  // bytes.
  if (b.size() < 5) return common::Fail("invalid body size");
  PacketType = b[1];
  if (PacketType > VideoPacketTypeEOS) {
    return common::Fail(common::Sprintf("unsupported video message type: %d", PacketType));
  }
  Type = PacketType;
  // The offset is in milliseconds: 00 00 28 gives 40 ms.
  PTSDelta = Signed24ms(b, 2);
  switch (PacketType) {
    case VideoPacketTypeAU:
      if (b.size() <= 5) return common::Fail("invalid body size");
      AU = m.Body.Slice(5);
      return common::Ok();
    case VideoPacketTypeEOS:
      return common::Ok();
    default:
      break;
  }
  if (Codec == CodecH264) {
    // H264 may come without configuration data, and AVCConfig then stays as it was. H265 has no
    // such exception.
    if (b.size() == 5) return common::Ok();
    auto c = std::make_shared<pelkora::mp4::AvcC>();
    if (auto ok = c->UnmarshalPayload(b.subspan(5)); !ok) {
      return common::Fail(common::Errorf("unable to parse H264 config: %w", ok.error()));
    }
    common::ByteView sps;
    common::ByteView pps;
    // The call only checks the configuration; the views are not used afterwards.
    if (auto ok = h264FindParams(*c, sps, pps); !ok) {
      return common::Fail(common::Errorf("unable to parse H264 config: %w", ok.error()));
    }
    AVCConfig = std::move(c);
    return common::Ok();
  }
  auto c = std::make_shared<pelkora::mp4::HvcC>();
  if (auto ok = c->UnmarshalPayload(b.subspan(5)); !ok) {
    return common::Fail(common::Errorf("unable to parse H265 config: %w", ok.error()));
  }
  common::ByteView vps;
  common::ByteView sps;
  common::ByteView pps;
  if (auto ok = h265FindParams(*c, vps, sps, pps); !ok) {
    return common::Fail(common::Errorf("unable to parse H265 config: %w", ok.error()));
  }
  HEVCConfig = std::move(c);
  return common::Ok();
}

common::Result<rawmessage::Message> Video::Marshal() const {
  rawmessage::Message m{ChunkStreamID, DTS, TypeVideo, MessageStreamID, {}, {}};
  VideoFrameType frameType = FrameType;
  // A record with no frame type set gets it from IsKeyFrame.
  if (frameType == 0) frameType = IsKeyFrame ? VideoFrameTypeKeyFrame : VideoFrameTypeInterFrame;
  if (frameType == VideoFrameTypeCommand) {
    // 0x50 is frame type 5 (command) in the upper four bits, with a zero codec.
    m.Body = common::SharedBytes(common::Bytes{0x50, Command});
    return m;
  }
  // Unmarshal sets both fields to the same value; here a non-zero Type wins over PacketType.
  const VideoPacketType packetType = Type != 0 ? Type : PacketType;
  common::Bytes head{static_cast<uint8_t>((frameType << 4) | Codec), packetType};
  PutSigned24ms(head, PTSDelta);
  if (packetType == VideoPacketTypeAU) {
    m.Head = common::SharedBytes(std::move(head));
    m.Body = AU;
    return m;
  }
  if (packetType == VideoPacketTypeConfig && Codec == CodecH264 && AVCConfig) {
    if (auto ok = AVCConfig->MarshalPayload(head); !ok) return common::Fail(ok.error());
  } else if (packetType == VideoPacketTypeConfig && Codec == CodecH265) {
    if (!HEVCConfig) return common::Fail("HEVC configuration not provided");
    if (auto ok = HEVCConfig->MarshalPayload(head); !ok) return common::Fail(ok.error());
  }
  m.Body = common::SharedBytes(std::move(head));
  return m;
}

}  // namespace marvoth::message
