#include "webrtclib/dtls/demux.hpp"

#include <gtest/gtest.h>

namespace webrtclib::dtls {
namespace {

TEST(Demux, FirstBytes) {
  struct Case {
    common::Bytes datagram;
    PacketKind want;
  };
  const Case cases[] = {
      {{}, PacketKind::Unknown},
      {{0x00, 0x01}, PacketKind::STUN},  // binding request
      {{0x03}, PacketKind::STUN},
      {{0x04}, PacketKind::Unknown},
      {{0x10}, PacketKind::ZRTP},
      {{0x16, 0xfe, 0xfd}, PacketKind::DTLS},  // handshake record
      {{0x17, 0xfe, 0xfd}, PacketKind::DTLS},  // application data
      {{0x3f}, PacketKind::DTLS},
      {{0x40, 0x00}, PacketKind::TURNChannel},
      {{0x4f}, PacketKind::TURNChannel},
      {{0x50}, PacketKind::Unknown},
      {{0x80, 0x60}, PacketKind::RTP},   // payload type 96
      {{0x80, 0xe0}, PacketKind::RTP},   // 96 with the marker
      {{0x80, 0xbf}, PacketKind::RTP},   // 63 with the marker
      {{0x80, 0xc0}, PacketKind::RTCP},  // 192: FIR
      {{0x81, 0xc8}, PacketKind::RTCP},  // 200: sender report
      {{0x8f, 0xcd}, PacketKind::RTCP},  // 205: transport feedback
      {{0x80, 0xdf}, PacketKind::RTCP},  // 223
      {{0xbf, 0xc9}, PacketKind::RTCP},
      {{0x80}, PacketKind::Unknown},  // too short to tell
      {{0xc0, 0xc8}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.datagram), c.want) << (c.datagram.empty() ? -1 : c.datagram[0]);
  }
}

}  // namespace
}  // namespace webrtclib::dtls
