// The plain-RTP source: a path fed with RTP packets that a sender pushes
// without any signalling, as datagrams to a UDP port or a multicast group
// ("udp+rtp://host:port", with "?source=" and "?interface=") or as writes
// on a Unix socket ("unix+rtp:///run/feed.sock", one packet per write).
// The path's "rtpSDP" describes the media, formats and payload types.
//
//   rtp::Source s;
//   s.ReadTimeout = 10s; s.Parent = &parent; s.Runtime = &runtime;
//   auto err = co_await s.Run({ctx, "udp+rtp://0.0.0.0:5004", path_conf, reload});
//
// The path becomes ready with the whole description at the first packet
// that reads as RTP, whatever its payload type. Each packet of a payload
// type that the description names becomes one unit, with its presentation
// time, of its medium and format; others are dropped. Lost packets (a
// forward jump of the sequence number) and undecodable datagrams are
// counted and logged at warning level at most once a second; before the
// path is ready an undecodable datagram ends the run. A datagram longer
// than the 1500 bytes of a packet is undecodable: it is never cut down and
// read as a shorter packet.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "internal/staticsources/handler.hpp"
#include "internal/staticsources/mpegts/source.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka {
namespace description {
struct Media;
struct Session;
}  // namespace description
namespace format {
class Format;
}
namespace rtptime {
class GlobalDecoder;
}
}  // namespace rivelka

namespace velm::staticsources::rtp {

// The largest packet read; a longer datagram is a decode error.
inline constexpr size_t MaxPacketSize = 1500;

// What becomes of the packets of one pull, free of sockets: the formats of
// the description by payload type, their receivers (which count lost
// packets) and the presentation times. One reader at a time.
class PacketHandler {
 public:
  struct Written {
    std::shared_ptr<rivelka::description::Media> Media;
    std::shared_ptr<rivelka::format::Format> Format;
    unit::Unit Unit;
  };
  struct Output {
    uint64_t Lost = 0;        // packets newly found lost
    std::vector<Written> Units;  // one per packet that has a presentation time
  };

  explicit PacketHandler(std::shared_ptr<rivelka::description::Session> session);
  ~PacketHandler();
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // One datagram as one RTP packet. A datagram longer than MaxPacketSize
  // fails without being read.
  [[nodiscard]] static common::Result<rivelka::rtp::Packet> Parse(common::ByteView datagram);

  // The units of a packet that arrived at `now`; nothing for a payload type
  // that the description does not name.
  [[nodiscard]] Output Process(rivelka::rtp::Packet pkt, std::chrono::steady_clock::time_point now);

 private:
  struct Format;
  std::vector<std::unique_ptr<Format>> formats_;
  std::array<Format*, 256> by_type_{};
  std::unique_ptr<rivelka::rtptime::GlobalDecoder> decoder_;
};

using SourceParent = staticsources::mpegts::SourceParent;
using RunParams = staticsources::mpegts::RunParams;
using staticsources::mpegts::ErrTerminated;

class Source final : public logger::Writer {
 public:
  // Set by the handler before Run.
  bool DumpPackets = false;
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(10);
  uint64_t UDPReadBufferSize = 0;  // 0 keeps the system's default
  SourceParent* Parent = nullptr;  // not owned
  common::Runtime* Runtime = nullptr;  // runs the once-a-second reports
  common::Clock* Clock = &common::SteadyClock();  // of the reports

  // Runs until a read fails (that error) or params.Context is set
  // (ErrTerminated). Never from two tasks at once.
  [[nodiscard]] common::Task<common::Status> Run(RunParams params);

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const { return {"rtpSource", ""}; }

  // Lines go to the parent behind "[RTP source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;
};

// The source as a client of the static-source handler ("udp+rtp://",
// "unix+rtp://").
using Client = staticsources::mpegts::HandlerClient<rtp::Source>;

// The factory of the handler's RTP kind:
//   factories[staticsources::Kind::RTP] = rtp::Factory(runtime);
[[nodiscard]] staticsources::SourceFactory Factory(common::Runtime& runtime);

}  // namespace velm::staticsources::rtp
