/*
 * Receives and sends through one socket tied to one interface, with a Conn that forwards each call
 * to the socket it owns. The factory function resolves the group, opens the socket, sets its
 * multicast options and only then wraps it.
 */
#include "rtsplib/multicast/single_conn.hpp"

namespace rivelka::multicast {
namespace {

class SingleConn final : public Conn {
 public:
  SingleConn(UDPEndpoint addr, std::unique_ptr<Conn> conn) : addr_(std::move(addr)), conn_(std::move(conn)) {}

  common::Status Close() override { return conn_->Close(); }
  UDPEndpoint LocalAddr() const override { return conn_->LocalAddr(); }
  common::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override { return conn_->ReadFrom(buf); }
  common::Status SetReadBuffer(int bytes) override { return conn_->SetReadBuffer(bytes); }
  int NativeHandle() override { return conn_->NativeHandle(); }
  common::Result<size_t> WriteTo(common::ByteView data, const UDPEndpoint& to) override {
    return conn_->WriteTo(data, to);
  }

 private:
  UDPEndpoint addr_;  // the group
  std::unique_ptr<Conn> conn_;
};

}  // namespace

common::Result<std::unique_ptr<Conn>> NewSingleConn(const Interface& intf, std::string_view address,
                                                    const ListenPacketFunc& listen_packet) {
  auto group = detail::ResolveUDP4(address);
  if (!group) return common::Fail(group.error());
  auto conn = listen_packet("udp4", detail::ListenAddress(*group));
  if (!conn) return common::Fail(conn.error());

  const int fd = (*conn)->NativeHandle();
  // `ok` carries the first failure through the chain: when the join fails, the two later options
  // are not tried and the join's error is the one reported.
  common::Status ok = detail::JoinGroup(fd, *group, intf.Index);
  if (ok) ok = detail::SetMulticastInterface(fd, intf.Index);
  if (ok) ok = detail::SetMulticastTTL(fd, MulticastTTL);
  if (!ok) {
    (void)(*conn)->Close();
    // The result of Close is dropped, so the caller sees why the setup failed.
    return common::Fail(ok.error());
  }
  return std::unique_ptr<Conn>(std::make_unique<SingleConn>(*group, std::move(*conn)));
}

}  // namespace rivelka::multicast
