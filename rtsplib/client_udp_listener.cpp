// The UDP sockets of the client's media.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/multicast/single_conn.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace rivelka::detail {
namespace {

namespace asio = common::asio;

constexpr size_t kReadBufferSize = UDPReadBufferSize;

asio::ip::address_v6 Mapped(const asio::ip::address& a) {
  if (a.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  return a.to_v6();
}

}  // namespace

ClientUDPListener::ClientUDPListener(ClientCore* c, std::string address)
    : c_(c), address_(std::move(address)), strand_(c->Runtime().MakeStrand()) {}

ClientUDPListener::~ClientUDPListener() {
  // The owner stops the task before; a socket that never ran is closed here.
  if (pc_) (void)pc_->Close();
}

common::Status ClientUDPListener::Initialize() {
  auto pc = c_->Conf.ListenPacket(conn::RestrictNetwork("udp", address_), address_);
  if (!pc) return common::Fail(pc.error());
  if (c_->Conf.UDPReadBufferSize != 0) {
    if (auto ok = readbuffer::SetReadBuffer(**pc, c_->Conf.UDPReadBufferSize); !ok) {
      (void)(*pc)->Close();
      return ok;
    }
  }
  pc_ = std::move(*pc);
  return common::Ok();
}

common::Status ClientUDPListener::InitializeMulticast(const multicast::Interface& intf) {
  auto pc = multicast::NewSingleConn(intf, address_, c_->Conf.ListenPacket);
  if (!pc) return common::Fail(pc.error());
  if (c_->Conf.UDPReadBufferSize != 0) {
    if (auto ok = readbuffer::SetReadBuffer(**pc, c_->Conf.UDPReadBufferSize); !ok) {
      (void)(*pc)->Close();
      return ok;
    }
  }
  pc_ = std::move(*pc);
  return common::Ok();
}

int ClientUDPListener::Port() const { return pc_ ? pc_->LocalAddr().port() : 0; }

void ClientUDPListener::Start() {
  if (running_ || !pc_) return;
  running_ = true;
  stop_ = false;
  done_ = std::make_shared<common::Signal>();
  cancel_ = std::make_unique<asio::cancellation_signal>();
  auto done = done_;
  asio::co_spawn(strand_, Run(),
                 asio::bind_cancellation_slot(cancel_->slot(),
                                              asio::bind_executor(strand_, [done](std::exception_ptr) { done->Set(); })));
}

common::Task<void> ClientUDPListener::Stop() {
  if (!running_) co_return;
  auto done = done_;
  // On the task's strand: the flag ends a task that has not reached its
  // read yet, the signal a read in progress.
  asio::dispatch(strand_, [this, done] {
    stop_ = true;
    if (!done->IsSet()) cancel_->emit(asio::cancellation_type::terminal);
  });
  co_await done->Wait();
  running_ = false;
}

common::Task<void> ClientUDPListener::Close() {
  co_await Stop();
  if (pc_) {
    (void)pc_->Close();
    pc_.reset();
  }
}

common::Task<void> ClientUDPListener::Run() {
  common::Bytes buf(kReadBufferSize);
  while (!stop_) {
    auto r = co_await pc_->ReadFrom({buf.data(), buf.size()});
    if (!r || stop_) break;
    if (!ReadIP || Mapped(r->From.address()) != *ReadIP) continue;
    if (c_->Conf.AnyPortEnable && ReadPort == 0) {
      ReadPort = r->From.port();
    } else if (r->From.port() != ReadPort) {
      continue;
    }
    LastPacketTime.store(ClientSeconds(c_->Clock().Now()), std::memory_order_relaxed);
    const bool kept = ReadFunc && ReadFunc(buf, r->N);
    if (kept || buf.size() != kReadBufferSize) buf = common::Bytes(kReadBufferSize);
  }
}

common::Status ClientUDPListener::Write(common::ByteView data) {
  if (!pc_ || !WriteAddr) return common::Fail("no destination");
  multicast::UDPEndpoint to = *WriteAddr;
  // A dual-stack socket reaches IPv4 peers at their mapped address.
  if (to.address().is_v4() && pc_->LocalAddr().address().is_v6()) to.address(Mapped(to.address()));
  auto n = pc_->WriteTo(data, to);
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Result<std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>>
CreateClientMulticastListenerPair(ClientCore* c, const multicast::Interface& intf, const asio::ip::address& group,
                                  int rtp_port, int rtcp_port) {
  using Pair = std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>;
  auto open = [&](int port) -> common::Result<std::unique_ptr<ClientUDPListener>> {
    auto l = std::make_unique<ClientUDPListener>(c, group.to_string() + ":" + std::to_string(port));
    if (auto ok = l->InitializeMulticast(intf); !ok) return common::Fail(ok.error());
    return l;
  };
  auto rtp = open(rtp_port);
  if (!rtp) return common::Fail(rtp.error());
  auto rtcp = open(rtcp_port);
  if (!rtcp) return common::Fail(rtcp.error());
  return Pair(std::move(*rtp), std::move(*rtcp));
}

common::Result<multicast::Interface> InterfaceOfAddress(const asio::ip::address& local) {
  auto all = multicast::Interfaces();
  if (!all) return common::Fail(all.error());
  for (const auto& intf : *all) {
    auto addrs = multicast::InterfaceAddrs(intf);
    if (!addrs) continue;  // an interface whose addresses cannot be read
    for (const auto& a : *addrs) {
      if (Mapped(a) == Mapped(local)) return intf;
    }
  }
  return common::Fail(common::Sprintf("no interface found for IP %s", local.to_string()));
}

common::Result<std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>>
CreateClientUDPListenerPair(ClientCore* c, const std::string& rtp_address, const std::string& rtcp_address) {
  using Pair = std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>;
  auto open = [c](std::string address) -> common::Result<std::unique_ptr<ClientUDPListener>> {
    auto l = std::make_unique<ClientUDPListener>(c, std::move(address));
    if (auto ok = l->Initialize(); !ok) return common::Fail(ok.error());
    return l;
  };

  if (rtp_address == ":0") {
    const int low = c->Conf.UDPSourcePortRange[0];
    const int high = c->Conf.UDPSourcePortRange[1];
    auto pairs = ClientPortRange(low, high);
    if (!pairs) return common::Fail(pairs.error());
    const int offset = static_cast<int>(common::RandomBelow(static_cast<uint32_t>(pairs->Count)));
    for (int i = 0; i < pairs->Count; ++i) {
      const int port = pairs->RTPPortAt(offset, i);
      auto rtp = open(":" + std::to_string(port));
      if (!rtp) continue;
      auto rtcp = open(":" + std::to_string(port + 1));
      if (!rtcp) continue;  // the RTP socket closes with its listener
      return Pair(std::move(*rtp), std::move(*rtcp));
    }
    return common::Fail(common::Sprintf("could not find two consecutive UDP ports in range %d-%d", low, high));
  }

  auto rtp = open(rtp_address);
  if (!rtp) return common::Fail(rtp.error());
  auto rtcp = open(rtcp_address);
  if (!rtcp) return common::Fail(rtcp.error());
  return Pair(std::move(*rtp), std::move(*rtcp));
}

}  // namespace rivelka::detail
