/*
 * Splits one VP9 frame into RTP payloads, each a descriptor followed by a slice of the frame. Init
 * has to succeed before Encode, which relies on the picture ID and the defaults set there. Encode
 * reads the frame header before it changes any state, then reuses one descriptor for all packets
 * of the frame.
 */
#include "rtsplib/format/rtpvp9/encoder.hpp"

#include <algorithm>
#include <cstring>

#include "medialib/codecs/vp9/header.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

namespace rivelka::format::rtpvp9 {

common::Status Encoder::Init() {
  if (auto st = InitDefaults(); !st) return st;
  if (!InitialPictureID) {
    auto v = rtppayload::RandUint32();
    if (!v) return common::Fail(std::move(v.error()));
    InitialPictureID = static_cast<uint16_t>(*v);
  }
  picture_id_ = *InitialPictureID & 0x7FFF;
  return common::Ok();
}

common::Result<std::vector<rtp::Packet>> Encoder::Encode(common::ByteView frame) {
  pelkora::vp9::Header h;
  if (auto st = h.Unmarshal(frame); !st) return common::Fail(std::move(st.error()));
  // A header that shows an earlier frame again has neither frame type nor
  // size: it is no key frame.
  const bool key = !h.ShowExistingFrame && !h.NonKeyFrame;

  PayloadDescriptor d;
  d.I = true;
  d.M = true;
  d.PictureID = picture_id_;
  d.P = !key;
  d.Z = true;

  std::vector<rtp::Packet> out;
  for (size_t offset = 0; offset < frame.size();) {
    d.B = offset == 0;
    // The structure left from the first packet must go before the next one is sized, or its 8
    // bytes would be sent again.
    d.SS.reset();
    if (key && d.B) {
      PayloadDescriptor_ScalabilityStructure ss;
      ss.Y = true;
      ss.Width = {static_cast<uint16_t>(h.Width())};
      ss.Height = {static_cast<uint16_t>(h.Height())};
      ss.G = true;
      ss.PictureGroups = {{0, true, {1}}};
      d.SS = std::move(ss);
    }
    const size_t desc = d.MarshalSize();
    // The floor of desc + 1 keeps len at 1 or more, so the subtraction cannot wrap and the loop
    // ends. At 1450, a 2000-byte key frame gives 1450 - 11 = 1439, then the remaining 561.
    const size_t len = std::min(std::max<size_t>(MaxPayload(), desc + 1) - desc, frame.size() - offset);
    d.E = offset + len == frame.size();

    common::Bytes payload(desc + len);
    d.MarshalTo(payload);
    std::memcpy(payload.data() + desc, frame.data() + offset, len);
    out.push_back(NewPacket(PayloadType, d.E, common::SharedBytes(std::move(payload))));
    offset += len;
  }
  picture_id_ = (picture_id_ + 1) & 0x7FFF;
  return out;
}

}  // namespace rivelka::format::rtpvp9
