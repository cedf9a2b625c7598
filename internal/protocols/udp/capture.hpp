// Packet captures of UDP sockets opened through a listen function: every
// datagram that the socket receives or sends is written to a pcapng file
// of the packet dumper ("dumpPackets").
//
//   l.ListenPacket = udp::CaptureListenPacket(mc::ListenUDP(ex), "rtsp_source_packet_conn");
//
// A reader that takes datagrams from the socket's handle itself (the
// blocking `Listener`) reports them with `Received`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "rtsplib/multicast/conn.hpp"

namespace velm::packetdumper {
class PacketConn;
}

namespace velm::protocols::udp {

class CapturedConn final : public rivelka::multicast::Conn {
 public:
  CapturedConn(std::unique_ptr<rivelka::multicast::Conn> conn, std::unique_ptr<packetdumper::PacketConn> capture);
  ~CapturedConn() override;

  // Closes the socket, then writes what was recorded and closes the file.
  common::Status Close() override;
  [[nodiscard]] rivelka::multicast::UDPEndpoint LocalAddr() const override { return local_; }
  common::Task<common::Result<rivelka::multicast::ReadResult>> ReadFrom(std::span<uint8_t> buf) override;
  common::Status SetReadBuffer(int bytes) override { return conn_->SetReadBuffer(bytes); }
  int NativeHandle() override { return conn_->NativeHandle(); }
  common::Result<size_t> WriteTo(common::ByteView data, const rivelka::multicast::UDPEndpoint& to) override;
  [[nodiscard]] bool RecordsWrites() const override { return true; }

  // A datagram read from NativeHandle by the owner; nothing for an empty
  // one.
  void Received(common::ByteView data, const rivelka::multicast::UDPEndpoint& from);

 private:
  std::unique_ptr<rivelka::multicast::Conn> conn_;
  std::unique_ptr<packetdumper::PacketConn> capture_;
  // Bound when it was opened: the socket's address in every record, also
  // after a close.
  rivelka::multicast::UDPEndpoint local_;
};

// Opens each socket through `plain` and wraps it in a capture whose file
// name begins with `prefix`. When the capture cannot start, the socket is
// closed and the listen fails with the capture's error. `opened`, when set,
// is told of each captured socket.
[[nodiscard]] rivelka::multicast::ListenPacketFunc CaptureListenPacket(
    rivelka::multicast::ListenPacketFunc plain, std::string prefix,
    std::function<void(CapturedConn&)> opened = {});

}  // namespace velm::protocols::udp
