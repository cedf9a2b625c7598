// What a stream hands its RTP form to besides its readers: consumers that
// take the packets of every unit, in the outgoing description's terms, as
// the stream completed them.
//
// A fan-out that serves many clients of its own from one set of packets
// (the per-path stream of a server that marshals every packet once for all
// its sessions) is such a consumer, not one `Reader` per client. Its maker,
// the server, asks the stream for it (`PacketConsumerOf`); the stream makes
// it on the first call, one per maker, writes every unit's packets to it
// before the unit goes into any reader's queue, tells it when parameter
// sets change, adds what it sent to the stream's outbound bytes, and closes
// it with itself.
//
//   class MyServer : public stream::PacketConsumerMaker {
//     common::Result<std::unique_ptr<stream::PacketConsumer>> NewPacketConsumer(
//         std::shared_ptr<const rivelka::description::Session> desc) override;
//   };
//   auto c = path_stream->PacketConsumerOf(my_server);   // the same object on every call
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::stream {

class PacketConsumer {
 public:
  virtual ~PacketConsumer() = default;

  // What the stream's log calls it: "error writing packet to <name>: ...".
  [[nodiscard]] virtual std::string_view Name() const = 0;

  // The packets of one unit of `media` (a media of the description given
  // to NewPacketConsumer), in order; the format is found by each packet's
  // payload type. Called from the stream's writer tasks, several of them at
  // once for different formats, under the stream's read lock. A failure is
  // logged by the stream, which goes on.
  [[nodiscard]] virtual common::Status WritePackets(const rivelka::description::Media& media,
                                                    const std::vector<rivelka::rtp::Packet>& pkts,
                                                    std::chrono::system_clock::time_point ntp) = 0;

  // The parameter sets of the description's formats changed: what the
  // consumer derives from the description must be read again. Called while
  // the stream holds the lock of its outgoing description, so the formats
  // can be read consistently.
  virtual void ReloadDesc() = 0;

  // Bytes sent to the consumer's clients so far.
  [[nodiscard]] virtual uint64_t OutboundBytes() const = 0;

  // Ends every client of the consumer. Called once, by the stream's Close.
  virtual void Close() = 0;
};

class PacketConsumerMaker {
 public:
  virtual ~PacketConsumerMaker() = default;

  // A new, ready consumer for `desc`, the stream's outgoing description,
  // which it may keep and read (the formats' parameter sets under their
  // own locks). Called under the stream's write lock, so no packet is
  // written meanwhile. An error is handed to the caller of
  // PacketConsumerOf.
  [[nodiscard]] virtual common::Result<std::unique_ptr<PacketConsumer>> NewPacketConsumer(
      std::shared_ptr<const rivelka::description::Session> desc) = 0;
};

}  // namespace velm::stream
