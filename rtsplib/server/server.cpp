/*
 * Brings one RTSP server up and down and keeps its tables of connections and sessions. Start
 * checks the settings, opens the UDP sockets and then the TCP listener, and spawns two tasks on
 * one actor: AcceptLoop, which passes accepted connections to NewConn, and Run, which sleeps until
 * Stop and then closes listeners, connections and sessions. The tables and ended_ belong to the
 * actor's strand, so code running elsewhere reaches them through a post or an actor call. Close
 * and Wait rest on the wait group wg_, which counts both tasks and the queued table removals.
 */
#include "rtsplib/server/server.hpp"

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <charconv>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/max_packet_size.hpp"
#include "rtsplib/report_scheduler_driver.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/session.hpp"
#include "rtsplib/server/udp_listener.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;
using namespace std::chrono_literals;

// The longest pause between accepts after a failure that passes.
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 256 & 255 is 0, while 96
// & 95 is 64. Zero and negative values are refused first.
bool IsPowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// Parses "a.b.c.d/n" into the network address and the mask.
common::Status ParseCIDR(std::string_view text, uint32_t& ip, uint32_t& mask) {
  const size_t slash = text.find('/');
  const auto fail = [&] { return common::Fail(common::Sprintf("invalid CIDR address: %s", text)); };
  if (slash == std::string_view::npos) return fail();
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(std::string(text.substr(0, slash)), ec);
  if (ec) return fail();
  const std::string_view bits_text = text.substr(slash + 1);
  int bits = 0;
  const auto [end, perr] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // from_chars stops at the first character it can't use, so the end check is what rejects "24x";
  // a minus sign parses, hence the lower bound.
  if (bits_text.empty() || perr != std::errc() || end != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > 32) {
    return fail();
  }
  // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
  // shift by 8 gives 0xFFFFFF00.
  mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  // Host bits in the text are dropped, so ip is the network address even when the setting names a
  // host inside it.
  ip = addr.to_uint() & mask;
  return common::Ok();
}

// A socket that accepts both families reports an IPv4 peer in IPv4-mapped IPv6 form; unmapping
// lets the two forms compare equal.
asio::ip::address Unmap(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

namespace detail {

// Ports are left out of the comparison, so a client may come back to its session over a new TCP
// connection from the same host.
bool SameIPAndZone(const conn::TCPEndpoint& a, const conn::TCPEndpoint& b) {
  const auto x = Unmap(a.address());
  const auto y = Unmap(b.address());
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  return x.to_v6().to_bytes() == y.to_v6().to_bytes() && x.to_v6().scope_id() == y.to_v6().scope_id();
}

}  // namespace detail

namespace detail {

ServerOffers OffersOf(const ServerHandler& h) {
  ServerOffers o;
  o.Describe = static_cast<bool>(h.OnDescribe);
  o.Announce = static_cast<bool>(h.OnAnnounce);
  o.Setup = static_cast<bool>(h.OnSetup);
  o.Play = static_cast<bool>(h.OnPlay);
  o.Record = static_cast<bool>(h.OnRecord);
  o.Pause = static_cast<bool>(h.OnPause);
  o.GetParameter = static_cast<bool>(h.OnGetParameter);
  o.SetParameter = static_cast<bool>(h.OnSetParameter);
  return o;
}

}  // namespace detail

std::string PublicMethods(const ServerHandler& h) { return detail::PublicMethods(detail::OffersOf(h)); }

common::Result<int> ExtractPort(std::string_view address) {
  std::string host;
  std::string port;
  if (auto ok = conn::SplitHostPort(address, host, port); !ok) return common::Fail(ok.error());
  // Parsing into an unsigned makes from_chars refuse a minus sign, and the 65535 limit is checked
  // before the cast to int. Service names fail here too, since only digits are read; port 0
  // passes.
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535) {
    return common::Fail(common::Sprintf("invalid port %q", port));
  }
  return static_cast<int>(v);
}

// ---- Server -----------------------------------------------------------------

Server::Server()
    : time_now_([] { return std::chrono::system_clock::now(); }),
      clock_(&common::SteadyClock()),
      log_(detail::LogDefault),
      sender_report_period_(10s),
      receiver_report_period_(10s),
      check_stream_period_(1s) {}

Server::~Server() {
  if (started_) Close();
  // Covers a server that was never started but whose Reports was called; after a finished Close
  // there is nothing left to take.
  if (auto r = TakeReports()) r->Close();
}

detail::ReportScheduler* Server::Reports() {
  std::lock_guard lock(reports_mutex_);
  // reports_closed_ keeps a late caller from creating a second scheduler after TakeReports, which
  // nobody would close.
  if (!reports_ && !reports_closed_ && Runtime != nullptr) {
    reports_ = std::make_unique<detail::ReportScheduler>(Runtime->MakeStrand(), *clock_);
  }
  return reports_.get();
}

std::unique_ptr<detail::ReportScheduler> Server::TakeReports() {
  std::lock_guard lock(reports_mutex_);
  reports_closed_ = true;
  // Moving the scheduler out lets the caller close it without holding reports_mutex_, so a
  // concurrent Reports call gets null instead of waiting.
  return std::move(reports_);
}

common::Status Server::Start() {
  if (Runtime == nullptr) return common::Fail("Runtime not provided");
  if (ReadTimeout.count() == 0) ReadTimeout = 10s;
  if (WriteTimeout.count() == 0) WriteTimeout = 10s;
  if (IdleTimeout.count() == 0) IdleTimeout = 60s;
  if (WriteQueueSize == 0) {
    WriteQueueSize = 256;
  } else if (!IsPowerOfTwo(WriteQueueSize)) {
    return common::Fail(common::Sprintf("WriteQueueSize (%d) must be a power of two", WriteQueueSize));
  }
  if (MaxPacketSize == 0) {
    MaxPacketSize = kMaxPacketSize;
  } else if (MaxPacketSize > kMaxPacketSize) {
    return common::Fail(common::Sprintf("MaxPacketSize (%d) must be less than %d", MaxPacketSize, kMaxPacketSize));
  }
  if (AuthMethods.empty()) AuthMethods = {auth::VerifyMethodBasic, auth::VerifyMethodDigestMD5};
  if (!Listen) Listen = conn::ListenTCP(Runtime->Context().get_executor());
  if (!ListenPacket) ListenPacket = multicast::ListenUDP(Runtime->Context().get_executor());

  if (RTSPAddress.empty()) return common::Fail("RTSPAddress not provided");
  auto ok = StartInner();
  // StartInner may return with one or both UDP sockets already stored in the members; this one
  // place releases them for every failing path.
  if (!ok) CloseUDPListeners();
  return ok;
}

common::Status Server::StartInner() {
  if (UDPRTPAddress.empty() != UDPRTCPAddress.empty()) {
    return common::Fail("UDPRTPAddress and UDPRTCPAddress must be used together");
  }
  if (!UDPRTPAddress.empty()) {
    auto rtp_port = ExtractPort(UDPRTPAddress);
    if (!rtp_port) return common::Fail(rtp_port.error());
    auto rtcp_port = ExtractPort(UDPRTCPAddress);
    if (!rtcp_port) return common::Fail(rtcp_port.error());
    if (*rtp_port % 2 != 0) return common::Fail(common::Sprintf("RTP port (%d) must be even", *rtp_port));
    if (*rtcp_port != *rtp_port + 1) {
      return common::Fail(
          common::Sprintf("RTP (%d) and RTCP (%d) ports must be consecutive", *rtp_port, *rtcp_port));
    }
    for (auto* which : {&udp_rtp_listener_, &udp_rtcp_listener_}) {
      auto l = std::make_unique<detail::ServerUDPListener>();
      l->ReadBufferSize = UDPReadBufferSize;
      l->ListenPacket = ListenPacket;
      l->WriteTimeout = WriteTimeout;
      // The loop variable points at the member to fill, and comparing it with the RTP member picks
      // the matching address. A listener is stored only once it has been initialized.
      l->Address = which == &udp_rtp_listener_ ? UDPRTPAddress : UDPRTCPAddress;
      if (auto lok = l->Initialize(*Runtime); !lok) return lok;
      *which = std::move(l);
    }
  }

  const bool range = !MulticastIPRange.empty();
  // Any one of the three settings requires the other two; with none of them set, multicast stays
  // off and the block below is skipped.
  if ((range && (MulticastRTPPort == 0 || MulticastRTCPPort == 0)) ||
      (MulticastRTPPort != 0 && (MulticastRTCPPort == 0 || !range)) ||
      (MulticastRTCPPort != 0 && (MulticastRTPPort == 0 || !range))) {
    return common::Fail("MulticastIPRange, MulticastRTPPort and MulticastRTCPPort must be used together");
  }
  if (range) {
    if (MulticastRTPPort % 2 != 0) return common::Fail(common::Sprintf("RTP port (%d) must be even", MulticastRTPPort));
    if (MulticastRTCPPort != MulticastRTPPort + 1) {
      return common::Fail(common::Sprintf("multicast RTP (%d) and RTCP (%d) ports must be consecutive",
                                          MulticastRTPPort, MulticastRTCPPort));
    }
    if (auto cok = ParseCIDR(MulticastIPRange, multicast_ip_, multicast_mask_); !cok) return cok;
    // The cursor starts on the network address, but TakeMulticastIP advances before it returns, so
    // this address is handed out last in a round.
    multicast_next_ip_ = multicast_ip_;
  }

  actor_ = std::make_unique<common::Actor>(*Runtime);
  const std::string network = conn::RestrictNetwork("tcp", RTSPAddress);
  common::Result<std::unique_ptr<conn::Listener>> ln;
  // Three ways to listen: TLSListen does the TLS itself, Listen plus WrapTLS adds it on top, and
  // without TLSConfig the plain listener is used, even if TLSListen is set.
  if (TLSConfig && TLSListen) {
    ln = TLSListen(network, RTSPAddress, TLSConfig);
  } else {
    ln = Listen(network, RTSPAddress);
    if (ln && TLSConfig) ln = conn::WrapTLS(std::move(*ln), Runtime->Context().get_executor(), TLSConfig);
  }
  if (!ln) {
    // started_ is still false here, so a later Close would return early and not wind this actor
    // down.
    actor_.reset();
    return common::Fail(ln.error());
  }
  tcp_listener_ = std::move(*ln);
  // The timer shares the actor's strand, so the cancel in Run can't overlap AcceptLoop arming it.
  backoff_timer_ = std::make_unique<asio::steady_timer>(actor_->GetStrand());

  // The engine settings must be complete before the tasks are spawned, because connections may be
  // accepted from then on. The UDP ports are asked of the listeners, not taken from the address
  // texts.
  engine_settings_.ReadTimeout = ReadTimeout;
  engine_settings_.IdleTimeout = IdleTimeout;
  engine_settings_.CheckStreamPeriod = check_stream_period_;
  engine_settings_.WriteQueueSize = WriteQueueSize;
  engine_settings_.UDP = udp_rtp_listener_ != nullptr;
  if (engine_settings_.UDP) {
    engine_settings_.UDPRTPPort = udp_rtp_listener_->Port();
    engine_settings_.UDPRTCPPort = udp_rtcp_listener_->Port();
  }
  engine_settings_.MulticastIPRange = MulticastIPRange;
  engine_settings_.TLS = TLSConfig != nullptr;
  engine_settings_.AuthMethods = AuthMethods;

  started_ = true;
  // Counted before the spawns: otherwise a Close right after Start could find the count at zero
  // and return with both tasks still to run.
  wg_->Add(2);  // the server's task and the accept task
  actor_->Spawn([this]() -> common::Task<void> { co_await Run(); });
  actor_->Spawn([this]() -> common::Task<void> { co_await AcceptLoop(); });
  return common::Ok();
}

void Server::CloseUDPListeners() {
  if (udp_rtcp_listener_) udp_rtcp_listener_->Close();
  if (udp_rtp_listener_) udp_rtp_listener_->Close();
  udp_rtcp_listener_.reset();
  udp_rtp_listener_.reset();
}

void Server::Stop(common::Error reason) {
  {
    std::lock_guard lock(close_mutex_);
    // The reason is stored before the signal is set, so whoever wakes from stop_ or from the wait
    // group finds close_error_ filled.
    if (!close_error_) close_error_ = std::move(reason);
  }
  stop_.Set();
}

void Server::Close() {
  if (!started_ || closed_.load(std::memory_order_acquire)) return;
  Stop(liberrors::ErrClientTerminated{});
  // The order matters: the counted tasks finish first, as they still use the strand and the report
  // scheduler, then the actor closes, then the scheduler. closed_ is set last, so a true value
  // means that nothing is left to wait for.
  wg_->WaitBlocking();
  actor_->Close();
  if (auto r = TakeReports()) r->Close();
  closed_.store(true, std::memory_order_release);
}

common::Task<void> Server::AsyncClose() {
  if (!started_ || closed_.load(std::memory_order_acquire)) co_return;
  Stop(liberrors::ErrClientTerminated{});
  co_await wg_->Wait();
  co_await actor_->AsyncClose();
  if (auto r = TakeReports()) co_await r->AsyncClose();
  closed_.store(true, std::memory_order_release);
}

common::Status Server::Wait() {
  if (!started_) return common::Fail(liberrors::ErrClientTerminated{});
  wg_->WaitBlocking();
  std::lock_guard lock(close_mutex_);
  // A finished wait is reported as a failure even after an ordinary Close, so callers must look at
  // the error and not at success. The dereference holds because Run can't finish before Stop has
  // stored a reason.
  return common::Fail(*close_error_);
}

common::Task<common::Status> Server::AsyncWait() {
  if (!started_) co_return common::Fail(liberrors::ErrClientTerminated{});
  co_await wg_->Wait();
  std::lock_guard lock(close_mutex_);
  co_return common::Fail(*close_error_);
}

common::Status Server::StartAndWait() {
  if (auto ok = Start(); !ok) return ok;
  auto res = Wait();
  // Wait returns once the counted tasks are done, for instance after a listener failure, but only
  // Close shuts the actor and the report scheduler.
  Close();
  return res;
}

common::Task<void> Server::Run() {
  co_await stop_.Wait();
  // Set before the first close, so that AcceptLoop takes the resulting accept error as the end and
  // DoFindOrCreateSession adds no session behind the loops below.
  ended_ = true;
  tcp_listener_->Close();
  // Wakes AcceptLoop if it is pausing after a failed accept; its next Accept then fails on the
  // closed listener and the loop ends.
  backoff_timer_->cancel();
  if (udp_rtcp_listener_) co_await udp_rtcp_listener_->AsyncClose();
  if (udp_rtp_listener_) co_await udp_rtp_listener_->AsyncClose();
  EndHTTPGetHalves();
  // The tables can be iterated while their members close, because ConnClosed and SessionClosed
  // post their erasure to this strand and never erase inline.
  for (const auto& sc : conns_) sc->Close();
  for (const auto& [id, ss] : sessions_) ss->Close();
  auto wg = wg_;
  wg->Done();
}

common::Task<void> Server::AcceptLoop() {
  std::chrono::milliseconds delay{0};
  while (true) {
    auto nc = co_await tcp_listener_->Accept();
    if (nc) {
      delay = std::chrono::milliseconds(0);
      NewConn(std::move(*nc));
      continue;
    }
    if (ended_ || nc.error().Is(conn::ErrClosed)) break;
    if (!nc.error().Is(conn::ErrAcceptTemporary)) {
      // The listener can no longer be used: the server ends with the error.
      Stop(nc.error());
      break;
    }
    // Out of file descriptors or buffers for a while: accept again once some
    // are freed, without spinning on the pending connection.
    delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, kMaxAcceptDelay);
    log_(common::Sprintf("%s; retrying in %v", nc.error().Message(), delay));
    backoff_timer_->expires_after(delay);
    // as_tuple turns the cancellation into a plain result, so the coroutine goes on to the next
    // Accept instead of throwing.
    co_await backoff_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  auto wg = wg_;
  wg->Done();
}

// Both are counted in the wait group until they ran, so that Close never
// returns while one is still queued on the strand.
void Server::ConnClosed(std::shared_ptr<ServerConn> sc) {
  wg_->Add();
  // The handler owns a reference, so the connection stays alive at least until it has left the
  // table, even if the caller lets go of it at once.
  asio::post(actor_->GetStrand(), [this, wg = wg_, sc = std::move(sc)] {
    conns_.erase(sc);
    wg->Done();
  });
}

void Server::SessionClosed(std::shared_ptr<ServerSession> ss) {
  wg_->Add();
  asio::post(actor_->GetStrand(), [this, wg = wg_, ss = std::move(ss)] {
    auto it = sessions_.find(ss->SecretID());
    // The identity check keeps a session from removing an entry that holds a different session
    // under the same id.
    if (it != sessions_.end() && it->second == ss) sessions_.erase(it);
    wg->Done();
  });
}

common::Task<common::Result<std::shared_ptr<ServerSession>>> Server::FindOrCreateSession(
    std::shared_ptr<ServerConn> sc, std::string id, bool create) {
  // The lookup and the insertion run as one call on the server's strand, so two requests can't
  // interleave between them. The arguments are moved into the closure, which owns them while the
  // call is queued.
  auto fn = [this, sc = std::move(sc), id = std::move(id), create] { return DoFindOrCreateSession(sc, id, create); };
  co_return co_await actor_->Call(std::move(fn));
}

common::Result<std::shared_ptr<ServerSession>> Server::DoFindOrCreateSession(const std::shared_ptr<ServerConn>& sc,
                                                                            const std::string& id, bool create) {
  if (ended_) return common::Fail(liberrors::ErrClientTerminated{});
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    if (!detail::SameIPAndZone(sc->RemoteAddr(), it->second->Author()->RemoteAddr())) {
      return common::Fail(liberrors::ErrServerCannotUseSessionCreatedByOtherIP{});
    }
    return it->second;
  }
  if (!create) return common::Fail(liberrors::ErrServerSessionNotFound{});
  auto ss = std::make_shared<ServerSession>(this, sc);
  // A session enters the table only after Initialize succeeded; one that failed is dropped here
  // with its last local reference.
  if (auto ok = ss->Initialize(); !ok) return common::Fail(ok.error());
  sessions_[ss->SecretID()] = ss;
  return ss;
}

common::Result<asio::ip::address_v4> Server::TakeMulticastIP() {
  // Asks stop_ and not ended_, because this may run off the server's strand, where ended_ must not
  // be read.
  if (stop_.IsSet()) return common::Fail(liberrors::ErrClientTerminated{});
  std::lock_guard lock(multicast_mutex_);
  const uint32_t ip = multicast_next_ip_;
  // The network bits are kept and only the host bits count up, wrapping within the range. A /30
  // yields host parts 1, 2, 3, 0 and then 1 again; a /32 has no host bits and yields the same
  // address each time.
  const uint32_t next = (ip & multicast_mask_) | ((ip + 1) & ~multicast_mask_);
  multicast_next_ip_ = next;
  return asio::ip::address_v4(next);
}

common::Task<common::Result<asio::ip::address_v4>> Server::GetMulticastIP() { co_return TakeMulticastIP(); }

}  // namespace rivelka
