// Inside ToStream (to_stream.hpp): the format of a codec and the path of a
// track's packets, apart from the connection, so that tests feed them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "webrtclib/jsep/codec.hpp"

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::webrtc::tostream {

// The media of a received codec, with its one format; "unsupported codec:
// %+v" when no row of the table matches its MIME type.
[[nodiscard]] common::Result<std::shared_ptr<rivelka::description::Media>> mediaOfCodec(
    const webrtclib::jsep::Codec& codec);

// The counter of packets dropped for want of an absolute time, started:
// once a second what it counted is logged at warning level through `log`
// (which outlives it).
[[nodiscard]] std::shared_ptr<counterdumper::Dumper> skippedCounter(common::Runtime& runtime, logger::Writer& log,
                                                                    common::Clock& clock = common::SteadyClock());

// Where a track's absolute times come from.
enum class NTPState : uint8_t {
  NotUsed,  // not from the peer: the stream gives its own
  Waiting,  // from the peer's sender reports, none yet
  Found,    // from the peer's sender reports
};

// The path of one track's packets into the stream, called on the track's
// reading thread.
class PacketPath {
 public:
  struct Settings {
    std::shared_ptr<rivelka::rtptime::GlobalDecoder> Decoder;     // shared by the tracks
    const rivelka::rtptime::GlobalDecoderTrack* Track = nullptr;  // not owned
    // The absolute time of a packet from the peer's last sender report.
    std::function<std::optional<rivelka::ntp::Time>(const rivelka::rtp::Packet&)> PacketNTP;
    bool UseAbsoluteTimestamp = false;
    std::shared_ptr<rivelka::description::Media> Media;
    stream::SubStream* const* SubStream = nullptr;  // not owned
    // Counts the packets dropped while waiting for an absolute time.
    std::shared_ptr<counterdumper::Dumper> Skipped;
  };

  explicit PacketPath(Settings s);

  // Writes the packet, moved into a unit, or drops it (no time yet).
  void operator()(rivelka::rtp::Packet& pkt);

  [[nodiscard]] NTPState State() const { return state_; }

 private:
  Settings s_;
  uint8_t payload_type_;
  NTPState state_;
};

}  // namespace velm::protocols::webrtc::tostream
