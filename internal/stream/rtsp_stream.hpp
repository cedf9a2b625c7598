// What a stream needs of the RTSP servers: the per-path fan-out to playing
// RTSP sessions.
//
// An RTSP (or RTSPS) server serves the readers of a path itself, not through
// `Reader`s: for each stream it keeps one server stream that marshals (and,
// for RTSPS, encrypts) every RTP packet once for all its sessions. The stream
// creates it when the server first asks (`RTSPStream`, `RTSPSStream`), feeds
// it every packet of every unit, tells it when parameter sets change, and
// closes it with itself.
//
//   class MyServer : public stream::RTSPServer {
//     common::Result<std::unique_ptr<stream::RTSPServerStream>> NewServerStream(
//         std::shared_ptr<const rivelka::description::Session> desc) override;
//   };
//   auto ss = path_stream->RTSPStream(my_server);   // the same object on every call
//
// The RTSP server implements both interfaces; the stream knows nothing else
// of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::stream {

class RTSPServerStream {
 public:
  virtual ~RTSPServerStream() = default;

  // Sends one RTP packet of `media` (a media of the description given to
  // `NewServerStream`) to every playing session; the format is found by the
  // packet's payload type. Called from the stream's writer tasks, several of
  // them at once for different formats. Fails once closed ("stream is
  // closed"); the stream logs the error and goes on.
  [[nodiscard]] virtual common::Status WritePacketRTPWithNTP(const rivelka::description::Media& media,
                                                             const rivelka::rtp::Packet& pkt,
                                                             std::chrono::system_clock::time_point ntp) = 0;
  // The packets of one unit of `media`, in order, so that a server may hand
  // them to each session at once. The first failure is returned after the
  // other packets were tried. The default writes them one by one.
  [[nodiscard]] virtual common::Status WritePacketsRTPWithNTP(const rivelka::description::Media& media,
                                                              const std::vector<rivelka::rtp::Packet>& pkts,
                                                              std::chrono::system_clock::time_point ntp) {
    common::Status first = common::Ok();
    for (const auto& p : pkts) {
      if (auto st = WritePacketRTPWithNTP(media, p, ntp); !st && first) first = std::move(st);
    }
    return first;
  }

  // The parameter sets of the description's formats changed: later DESCRIBE
  // answers must carry the new ones. Called while the stream holds the lock
  // of its outgoing description, so the formats can be read consistently.
  virtual void ReloadDesc() = 0;

  // Bytes sent to all sessions so far.
  [[nodiscard]] virtual uint64_t OutboundBytes() const = 0;

  // Ends every session reading from it. Called once, by the stream's Close.
  virtual void Close() = 0;
};

class RTSPServer {
 public:
  virtual ~RTSPServer() = default;

  // A new, initialised server stream for `desc`, the stream's outgoing
  // description, which it keeps and reads when answering DESCRIBE (the
  // formats' parameter sets are read under their own locks). Called under
  // the stream's write lock, so no packet is written meanwhile. Fails, for
  // example, with "server not present or not initialized".
  [[nodiscard]] virtual common::Result<std::unique_ptr<RTSPServerStream>> NewServerStream(
      std::shared_ptr<const rivelka::description::Session> desc) = 0;
};

}  // namespace velm::stream
