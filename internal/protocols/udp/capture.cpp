/*
 * Wraps a UDP socket so that its traffic is also recorded, with the socket's own address as one
 * end of each record. Reads and writes go to the inner socket first and are recorded once they
 * succeed; datagrams read through the raw handle come in by Received. CaptureListenPacket puts
 * this wrapper around each socket that a listen function opens.
 */
#include "internal/protocols/udp/capture.hpp"

#include "internal/packetdumper/packetdumper.hpp"

namespace velm::protocols::udp {

namespace mc = rivelka::multicast;

// local_ is asked of conn_ because the parameter conn is already moved from; this relies on conn_
// being declared first.
CapturedConn::CapturedConn(std::unique_ptr<mc::Conn> conn, std::unique_ptr<packetdumper::PacketConn> capture)
    : conn_(std::move(conn)), capture_(std::move(capture)), local_(conn_->LocalAddr()) {}

CapturedConn::~CapturedConn() { (void)Close(); }

common::Status CapturedConn::Close() {
  auto st = conn_->Close();
  capture_->Close();
  return st;
}

common::Task<common::Result<mc::ReadResult>> CapturedConn::ReadFrom(std::span<uint8_t> buf) {
  auto r = co_await conn_->ReadFrom(buf);
  if (r) Received(common::ByteView(buf.data(), r->N), r->From);
  co_return r;
}

common::Result<size_t> CapturedConn::WriteTo(common::ByteView data, const mc::UDPEndpoint& to) {
  auto r = conn_->WriteTo(data, to);
  if (r) capture_->Record(data, local_, to);
  return r;
}

void CapturedConn::Received(common::ByteView data, const mc::UDPEndpoint& from) {
  if (!data.empty()) capture_->Record(data, from, local_);
}

mc::ListenPacketFunc CaptureListenPacket(mc::ListenPacketFunc plain, std::string prefix,
                                         std::function<void(CapturedConn&)> opened) {
  return [plain = std::move(plain), prefix = std::move(prefix), opened = std::move(opened)](
             std::string_view network, std::string_view address) -> common::Result<std::unique_ptr<mc::Conn>> {
    auto c = plain(network, address);
    if (!c) return c;
    auto cap = packetdumper::PacketConn::Make(prefix);
    if (!cap) {
      (void)(*c)->Close();
      return common::Fail(std::move(cap.error()));
    }
    auto captured = std::make_unique<CapturedConn>(std::move(*c), std::move(*cap));
    // The reference lives only as long as the Conn returned below, so a callback that stores it
    // depends on that owner.
    if (opened) opened(*captured);
    return std::unique_ptr<mc::Conn>(std::move(captured));
  };
}

}  // namespace velm::protocols::udp
