#include "rtsplib/base/interleaved_frame.hpp"

#include <cstring>

#include "rtsplib/base/parser.hpp"

namespace rivelka::base {

common::Status InterleavedFrame::Unmarshal(common::BufferedReader& br) {
  InterleavedFrameParser p;
  if (auto ok = RunParser(br, p); !ok) return ok;
  *this = std::move(p.Frame());
  return common::Ok();
}

size_t InterleavedFrame::MarshalTo(std::span<uint8_t> buf) const {
  buf[0] = InterleavedFrameMagicByte;
  buf[1] = static_cast<uint8_t>(Channel);
  buf[2] = static_cast<uint8_t>(Payload.size() >> 8);
  buf[3] = static_cast<uint8_t>(Payload.size());
  if (!Payload.empty()) std::memcpy(buf.data() + 4, Payload.data(), Payload.size());
  return Payload.size() + 4;
}

common::Bytes InterleavedFrame::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

}  // namespace rivelka::base
