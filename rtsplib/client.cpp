/*
 * Turns the public calls of the client into work for one shared core. Start completes and checks
 * the settings, then creates the core from a copy of them. Until then a request or packet write
 * fails with ErrClientTerminated, and the other calls give an empty answer or do nothing. Requests
 * are packed into a call record, submitted to the core and awaited, while packet writes, receivers
 * and statistics go to the core directly. StartRecording chains start, announce, setup and record,
 * and closes the client when a step after the start fails.
 */
#include "rtsplib/client.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/max_packet_size.hpp"

namespace rivelka {
namespace {

// A power of two has a single bit set, so clearing its lowest bit leaves zero: 256 & 255 is 0, but
// 96 & 95 is 64. The first test keeps out zero, which would pass the second.
bool PowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

// The system's resolver, for the source names of SETUP answers.
common::Result<std::string> ResolveIP(std::string_view network, std::string_view host) {
  (void)network;
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::resolver resolver(ctx);
  boost::system::error_code ec;
  // The synchronous form needs no running context, so the local one is never run; the calling
  // thread waits until the lookup ends.
  auto results = resolver.resolve(std::string(host), "", ec);
  if (ec) return common::Fail(common::Sprintf("lookup %s: %s", host, ec.message()));
  // The first entry wins, so the loop body runs at most once; an empty list falls through to the
  // error below.
  for (const auto& r : results) return r.endpoint().address().to_string();
  return common::Fail(common::Sprintf("lookup %s: no such host", host));
}

}  // namespace

Client::Client() = default;

// This is the blocking close. After a completed AsyncClose it returns at once, so a client owned
// by a task should be closed that way before it is destroyed.
Client::~Client() { Close(); }

// Settings are filled in and checked from top to bottom, so a failed start may leave some defaults
// written. core_ then stays null, and later requests fail as terminated.
common::Status Client::Start() {
  if (Runtime == nullptr) return common::Fail("Runtime is required");
  if (ReadTimeout.count() == 0) ReadTimeout = std::chrono::seconds(10);
  if (WriteTimeout.count() == 0) WriteTimeout = std::chrono::seconds(10);
  if (InitialUDPReadTimeout.count() == 0) InitialUDPReadTimeout = std::chrono::seconds(3);
  // Zero has to be taken out first: it stands for the default, yet PowerOfTwo(0) is false and
  // would reject it.
  if (WriteQueueSize == 0) {
    WriteQueueSize = 256;
  } else if (!PowerOfTwo(WriteQueueSize)) {
    return common::Fail("WriteQueueSize must be a power of two");
  }
  if (MaxPacketSize == 0) {
    MaxPacketSize = kMaxPacketSize;
  } else if (MaxPacketSize > kMaxPacketSize) {
    return common::Fail(common::Sprintf("MaxPacketSize must be less than %d", kMaxPacketSize));
  }
  if (UserAgent.empty()) UserAgent = "rivelka";
  // The default applies only when both ends are zero; a range with one zero end is passed on as
  // given.
  if (UDPSourcePortRange[0] == 0 && UDPSourcePortRange[1] == 0) UDPSourcePortRange = {10000, 65535};
  // The default dialer and the default UDP opener take their executor from Runtime, which is why
  // the null check comes before everything else.
  if (!DialContext) DialContext = detail::DefaultClientDial(Runtime->Context().get_executor());
  if (!ListenPacket) ListenPacket = multicast::ListenUDP(Runtime->Context().get_executor());
  if (!ResolveIPAddr) ResolveIPAddr = ResolveIP;
  if (!OnTransportSwitch) OnTransportSwitch = [](const common::Error& e) { detail::LogDefault(e.Message()); };
  if (!OnPacketsLost) {
    OnPacketsLost = [](uint64_t n) {
      detail::LogDefault(common::Sprintf("%d RTP %s lost", n, n == 1 ? "packet" : "packets"));
    };
  }
  if (!OnDecodeError) OnDecodeError = [](const common::Error& e) { detail::LogDefault(e.Message()); };

  // The core gets its own copy of the settings, defaults included. Changing a public field after
  // this point has no effect on the running client, and a redirect followed by the core does not
  // show in Scheme and Host here.
  core_ = std::make_shared<detail::ClientCore>(
      static_cast<const ClientConf&>(*this), clock_ != nullptr ? *clock_ : common::SteadyClock(),
      receiver_report_period_.count() != 0 ? receiver_report_period_ : std::chrono::seconds(5));
  // Needs the shared pointer made above, because the core takes a shared reference to itself for
  // its task.
  core_->Start();
  return common::Ok();
}

void Client::Close() {
  if (core_) core_->Close();
}

common::Task<void> Client::AsyncClose() {
  if (core_) co_await core_->AsyncClose();
}

common::Status Client::Wait() {
  if (!core_) return common::Fail(liberrors::ErrClientTerminated{});
  return core_->Wait();
}

common::Task<common::Status> Client::AsyncWait() {
  if (!core_) co_return common::Fail(liberrors::ErrClientTerminated{});
  co_return co_await core_->AsyncWait();
}

namespace {

// Runs a call on the client's task; the error when it failed.
common::Task<std::shared_ptr<detail::ClientCall>> Run(std::shared_ptr<detail::ClientCore> core,
                                                       std::shared_ptr<detail::ClientCall> call) {
  // Putting the error in the call gives the callers a single place to look, whether the client was
  // never started or the core failed the request.
  if (!core) {
    call->Error = common::Error(liberrors::ErrClientTerminated{});
    co_return call;
  }
  co_await core->Submit(call);
  co_return call;
}

// Run leaves either an error or a response in the call, so the response is dereferenced only after
// the error has been ruled out.
common::Task<common::Result<base::Response>> ResponseOf(std::shared_ptr<detail::ClientCore> core,
                                                        std::shared_ptr<detail::ClientCall> call) {
  call = co_await Run(core, std::move(call));
  if (call->Error) co_return common::Fail(*call->Error);
  co_return std::move(*call->Response);
}

}  // namespace

common::Task<common::Result<base::Response>> Client::Options(base::URL u) {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Options;
  call->URL = std::move(u);
  co_return co_await ResponseOf(core_, std::move(call));
}

common::Task<common::Result<ClientDescribeAnswer>> Client::Describe(base::URL u) {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Describe;
  call->URL = std::move(u);
  // Awaits the call directly, not through ResponseOf, because the session has to be taken out of
  // it along with the response.
  call = co_await Run(core_, std::move(call));
  if (call->Error) co_return common::Fail(*call->Error);
  co_return ClientDescribeAnswer{std::move(call->Session), std::move(*call->Response)};
}

common::Task<common::Result<base::Response>> Client::Setup(std::optional<base::URL> base_url,
                                                           std::shared_ptr<description::Media> media, int rtp_port,
                                                           int rtcp_port) {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Setup;
  call->BaseURL = std::move(base_url);
  call->Media = std::move(media);
  call->RTPPort = rtp_port;
  call->RTCPPort = rtcp_port;
  co_return co_await ResponseOf(core_, std::move(call));
}

common::Task<common::Status> Client::SetupAll(std::optional<base::URL> base_url,
                                              std::vector<std::shared_ptr<description::Media>> medias) {
  for (auto& m : medias) {
    // One SETUP completes before the next begins. Medias set up before a failure stay set up;
    // nothing is undone here.
    auto r = co_await Setup(base_url, m, 0, 0);
    if (!r) co_return common::Fail(r.error());
  }
  co_return common::Ok();
}

common::Task<common::Result<base::Response>> Client::Play(std::optional<headers::Range> range) {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Play;
  call->Range = std::move(range);
  co_return co_await ResponseOf(core_, std::move(call));
}

common::Task<common::Result<base::Response>> Client::Pause() {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Pause;
  co_return co_await ResponseOf(core_, std::move(call));
}

common::Task<common::Result<base::Response>> Client::Announce(base::URL u, std::shared_ptr<description::Session> desc) {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Announce;
  call->URL = std::move(u);
  call->Desc = std::move(desc);
  co_return co_await ResponseOf(core_, std::move(call));
}

common::Task<common::Result<std::optional<base::Response>>> Client::Record() {
  auto call = std::make_shared<detail::ClientCall>();
  call->Operation = detail::ClientCall::Op::Record;
  auto r = co_await ResponseOf(core_, std::move(call));
  if (!r) co_return common::Fail(r.error());
  // The server's answer is dropped, so success is an engaged result that holds an empty optional.
  co_return std::optional<base::Response>();
}

common::Task<common::Status> Client::StartRecording(std::string address, std::shared_ptr<description::Session> desc) {
  auto u = base::ParseURL(address);
  if (!u) co_return common::Fail(u.error());
  // Scheme and Host must be set before Start, which copies them into the core.
  Scheme = u->Scheme;
  Host = u->Host;
  if (auto ok = Start(); !ok) co_return common::Fail(ok.error());
  // From here on errors are collected and not returned at once, so that each of them passes
  // through the close at the end.
  std::optional<common::Error> failed;
  // ANNOUNCE makes this URL the base URL of the session; the SETUP requests below must give an
  // equal one or the core refuses them.
  auto announced = co_await Announce(*u, desc);
  if (!announced) failed = announced.error();
  if (!failed) {
    // Named first: g++ 12 frees a temporary converted into an awaited
    // call's argument too early.
    const std::optional<base::URL> base_url = *u;
    for (const auto& m : desc->Medias) {
      auto r = co_await Setup(base_url, m, 0, 0);
      if (!r) {
        failed = r.error();
        break;
      }
    }
  }
  if (!failed) {
    auto r = co_await Record();
    if (!r) failed = r.error();
  }
  if (failed) {
    // Awaits the close, since the blocking Close would hold up the thread that runs this
    // coroutine. The first error is what the caller gets.
    co_await AsyncClose();
    co_return common::Fail(std::move(*failed));
  }
  co_return common::Ok();
}

common::Status Client::WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt) {
  // Wall-clock time, not the steady clock of the timers, because the packet is tied to an absolute
  // time.
  return WritePacketRTPWithNTP(media, pkt, common::SystemClock().WallNow());
}

common::Status Client::WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt,
                                             ntp::Time ntp) {
  if (!core_) return common::Fail(liberrors::ErrClientTerminated{});
  return core_->WritePacketRTP(media, pkt, ntp);
}

void Client::OnPacketRTPAny(ClientOnPacketRTPAnyFunc cb) {
  if (core_) core_->SetOnPacketRTPAny(cb);
}

void Client::OnPacketRTCPAny(ClientOnPacketRTCPAnyFunc cb) {
  if (core_) core_->SetOnPacketRTCPAny(cb);
}

void Client::OnPacketRTP(const std::shared_ptr<description::Media>& media, const std::shared_ptr<format::Format>& forma,
                         ClientOnPacketRTPFunc cb) {
  if (core_) core_->SetOnPacketRTP(media, forma, std::move(cb));
}

void Client::OnPacketRTCP(const std::shared_ptr<description::Media>& media, ClientOnPacketRTCPFunc cb) {
  if (core_) core_->SetOnPacketRTCP(media, std::move(cb));
}

common::Status Client::WritePacketRTCP(const std::shared_ptr<description::Media>& media, const rtcp::Packet& pkt) {
  if (!core_) return common::Fail(liberrors::ErrClientTerminated{});
  return core_->WritePacketRTCP(media, pkt);
}

std::optional<int64_t> Client::PacketPTS(const std::shared_ptr<description::Media>& media,
                                         const rtp::Packet& pkt) const {
  if (!core_) return std::nullopt;
  return core_->PacketPTS(media, pkt);
}

std::optional<ntp::Time> Client::PacketNTP(const std::shared_ptr<description::Media>& media,
                                           const rtp::Packet& pkt) const {
  if (!core_) return std::nullopt;
  return core_->PacketNTP(media, pkt);
}

ClientTransport Client::Transport() const {
  // Before the start only the configured tunnel is known, and no session transport.
  if (!core_) return ClientTransport{ConnTransport{Tunnel}, std::nullopt};
  return core_->Transport();
}

ClientStats Client::Stats() const {
  if (!core_) return ClientStats{};
  return core_->Stats();
}

std::shared_ptr<conn::SocketConn> Client::NetConn() const {
  if (!core_) return nullptr;
  return core_->NetConn();
}

}  // namespace rivelka
