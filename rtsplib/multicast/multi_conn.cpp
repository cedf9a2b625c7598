/*
 * Opens one receiving socket, joins it to the group on the interfaces that accept it, opens one
 * sender per joined interface, and wraps them all in a single Conn. Reads, the local address, the
 * buffer size and the handle go to the receiver, while writes fan out over the senders. Until the
 * wrapper is built at the very end, the factory function owns the sockets and closes them itself
 * on each failure path.
 */
#include "rtsplib/multicast/multi_conn.hpp"

#include <optional>
#include <vector>

namespace rivelka::multicast {
namespace {

class MultiConn final : public Conn {
 public:
  MultiConn(UDPEndpoint addr, std::unique_ptr<Conn> read_conn, std::vector<std::unique_ptr<Conn>> write_conns)
      : addr_(std::move(addr)), read_conn_(std::move(read_conn)), write_conns_(std::move(write_conns)) {}

  common::Status Close() override {
    for (auto& c : write_conns_) (void)c->Close();
    (void)read_conn_->Close();
    return common::Ok();
  }
  UDPEndpoint LocalAddr() const override { return read_conn_->LocalAddr(); }
  common::Task<common::Result<ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    return read_conn_->ReadFrom(buf);
  }
  common::Status SetReadBuffer(int bytes) override { return read_conn_->SetReadBuffer(bytes); }
  int NativeHandle() override { return read_conn_->NativeHandle(); }

  common::Result<size_t> WriteTo(common::ByteView data, const UDPEndpoint& to) override {
    size_t n = 0;
    std::optional<common::Error> first;
    for (auto& c : write_conns_) {
      auto r = c->WriteTo(data, to);
      if (r) {
        n = *r;
      } else {
        n = 0;
        // Later failures do not replace the first error, and once there is one the count in `n` is
        // not returned.
        if (!first) first = r.error();
      }
    }
    if (first) return common::Fail(*first);
    return n;
  }

 private:
  UDPEndpoint addr_;  // the group
  std::unique_ptr<Conn> read_conn_;
  std::vector<std::unique_ptr<Conn>> write_conns_;  // one per joined interface; none when read-only
};

}  // namespace

common::Result<std::unique_ptr<Conn>> NewMultiConn(std::string_view address, bool read_only,
                                                   const ListenPacketFunc& listen_packet) {
  auto group = detail::ResolveUDP4(address);
  if (!group) return common::Fail(group.error());
  const std::string listen_address = detail::ListenAddress(*group);
  auto read_conn = listen_packet("udp4", listen_address);
  if (!read_conn) return common::Fail(read_conn.error());

  auto interfaces = Interfaces();
  if (!interfaces) {
    (void)(*read_conn)->Close();
    return common::Fail(interfaces.error());
  }
  std::vector<Interface> enabled;
  for (const auto& intf : *interfaces) {
    if (!intf.Multicast) continue;
    // Memberships add up on the one receiving socket, so a single read covers every joined
    // interface. Only interfaces that accepted the join get a sender below.
    if (detail::JoinGroup((*read_conn)->NativeHandle(), *group, intf.Index)) enabled.push_back(intf);
  }
  if (enabled.empty()) {
    (void)(*read_conn)->Close();
    return common::Fail("no multicast-capable interfaces found");
  }

  std::vector<std::unique_ptr<Conn>> write_conns;
  // Closes what is open so far: if the third sender cannot be opened, the two before it and the
  // receiver.
  auto close_all = [&] {
    for (auto& c : write_conns) (void)c->Close();
    (void)(*read_conn)->Close();
  };
  if (!read_only) {
    for (const auto& intf : enabled) {
      auto c = listen_packet("udp4", listen_address);
      if (!c) {
        close_all();
        return common::Fail(c.error());
      }
      // Stored before its options are set, so that `close_all` also reaches this socket when one
      // of them fails.
      write_conns.push_back(std::move(*c));
      const int fd = write_conns.back()->NativeHandle();
      common::Status ok = detail::SetMulticastInterface(fd, intf.Index);
      if (ok) ok = detail::SetMulticastTTL(fd, MulticastTTL);
      if (!ok) {
        close_all();
        return common::Fail(ok.error());
      }
    }
  }
  return std::unique_ptr<Conn>(std::make_unique<MultiConn>(*group, std::move(*read_conn), std::move(write_conns)));
}

}  // namespace rivelka::multicast
