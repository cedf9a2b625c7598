#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"

namespace rivelka::format::rtpsimpleaudio {

common::Status Encoder::Init() {
  if (auto st = InitDefaults(); !st) return st;
  next_sequence_number_ = *InitialSequenceNumber;
  return common::Ok();
}

common::Result<rtp::Packet> Encoder::Encode(const common::SharedBytes& frame) {
  rtp::Packet pkt = NewPacket(PayloadType, false, frame);
  next_sequence_number_ = static_cast<uint16_t>(pkt.SequenceNumber + 1);
  return pkt;
}

}  // namespace rivelka::format::rtpsimpleaudio
