#include "rtsplib/format/rtpmpeg1video/rtpmpeg1video.hpp"

#include <array>
#include <cstring>

namespace rivelka::format::rtpmpeg1video {

common::Status ValidateFrame(common::ByteView frame) {
  static constexpr std::array<uint8_t, 3> kStartCode = {0, 0, 1};
  size_t pos = 0;
  while (true) {
    if (frame.size() - pos < 4) return common::Fail("frame is too short");
    const size_t from = pos + 4;
    const void* hit = memmem(frame.data() + from, frame.size() - from, kStartCode.data(), kStartCode.size());
    if (hit == nullptr) return common::Ok();
    pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - frame.data());
  }
}

}  // namespace rivelka::format::rtpmpeg1video
