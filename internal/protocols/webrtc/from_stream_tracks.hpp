// Inside FromStream (from_stream.hpp): the choice of each track and the
// unit callbacks, apart from the records they feed, so that tests drive
// them with units of their own and see every packet.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/protocols/webrtc/codecs.hpp"
#include "internal/stream/reader.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::protocols::webrtc::fromstream {

// The largest RTP payload of every packetised track.
inline constexpr int kPayloadMaxSize = 1188;

// Where a callback sends packets: OutboundTrack::WriteRTPWithNTP, whose
// error is ignored. The packets of one call share `ntp`, their absolute
// time, and leave together (one sendmmsg for a video unit).
using WritePacketFunc = std::function<void(std::span<rivelka::rtp::Packet> pkts, rivelka::ntp::Time ntp)>;

// A chosen format and what it becomes.
struct Choice {
  std::shared_ptr<rivelka::description::Media> Media;
  std::shared_ptr<rivelka::format::Format> Format;
  CodecCapability Caps;
  // Makes the unit callback of the track, with packetisers of its own;
  // fails with a packetiser's initialisation error.
  std::function<common::Result<stream::OnDataFunc>(WritePacketFunc write)> MakeCallback;
};

// The video track of `desc`: nothing when no format of a kind it sends.
[[nodiscard]] std::optional<Choice> chooseVideo(const rivelka::description::Session& desc);
// The audio track of `desc`: nothing when no format of a kind it sends;
// fails when the first kind found cannot be carried.
[[nodiscard]] common::Result<std::optional<Choice>> chooseAudio(const rivelka::description::Session& desc);

// The UUID of the user-data-unregistered SEI messages that one drone
// maker's cameras write.
inline constexpr std::array<uint8_t, 16> kDroneSEIUUID = {0x81, 0x6D, 0x38, 0x4E, 0x99, 0x8C, 0x11, 0xEA,
                                                          0xB2, 0x94, 0x02, 0xFC, 0xDC, 0x4E, 0x74, 0x12};

// Whether an SEI NAL unit (header byte included) holds a user-data-
// unregistered message with `uuid`; read in place through its
// emulation-prevention bytes, no for anything cut short.
[[nodiscard]] bool h264SEIHasUserDataUnregisteredUUID(common::ByteView nalu, const std::array<uint8_t, 16>& uuid);

// A duration of `ticks` of a `clock_rate` clock, as whole seconds plus the
// remainder's share.
[[nodiscard]] std::chrono::nanoseconds ticksToDuration(int64_t ticks, int64_t clock_rate);

}  // namespace velm::protocols::webrtc::fromstream
