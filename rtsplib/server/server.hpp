// The RTSP server of the library.
//
// The program fills the public settings, starts the server and later closes
// it; everything the server decides for the program it asks of `Handler`
// (handler.hpp):
//
//   rivelka::Server s;
//   s.Runtime = &runtime;
//   s.RTSPAddress = ":8554";
//   s.UDPRTPAddress = ":8000";
//   s.UDPRTCPAddress = ":8001";
//   s.Handler.OnDescribe = ...;
//   if (auto ok = s.Start(); !ok) ...       // nothing stays open on error
//   ...
//   s.Close();                               // or co_await s.AsyncClose()
//
// `Start` replaces zero settings with their defaults (the replaced values
// stay visible), checks them, opens the TCP (or TLS) listener and the UDP
// pair and starts the server's task, which keeps the tables of connections
// (`ServerConn`) and sessions (`ServerSession`) and the pool of multicast
// addresses. `Close` ends every connection and session and returns once
// all of them, and every task of the server, have ended.
//
// Listening on an address whose host is "0.0.0.0" listens on IPv4 only.
// The multicast pool hands out the addresses of `MulticastIPRange` in turn,
// wrapping around at its end, and never checks whether an address is still
// in use by another stream: a range smaller than the number of streams that
// have multicast readers at the same time (a /32, in the extreme) puts
// several streams on one group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/auth/verify_method.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/server/handler.hpp"

namespace common {
class Actor;
class Runtime;
}  // namespace common

namespace rivelka {

namespace detail {
class ReportScheduler;
class ServerUDPListener;
struct ServerTestAccess;
}  // namespace detail

class Server {
 public:
  // Host and port of the TCP listener; required.
  std::string RTSPAddress;
  // Host and port of the UDP RTP and RTCP listeners; together they enable
  // UDP unicast transport.
  std::string UDPRTPAddress;
  std::string UDPRTCPAddress;
  // IPv4 network (CIDR) from which multicast groups are drawn; with the two
  // ports it enables UDP multicast transport. Groups are handed out in turn
  // without checking whether another stream still uses one: a range with
  // fewer addresses than streams that have multicast readers at once (a
  // /32 at the extreme) puts several streams on one group.
  std::string MulticastIPRange;
  int MulticastRTPPort = 0;
  int MulticastRTCPPort = 0;
  // Read deadline of a connection that receives interleaved media while
  // recording; limit of UDP silence of a recording session. Default 10 s.
  std::chrono::nanoseconds ReadTimeout{0};
  // Deadline of every write. Default 10 s.
  std::chrono::nanoseconds WriteTimeout{0};
  // Read deadline of an idle connection; idle limit of a session. Default
  // 60 s.
  std::chrono::nanoseconds IdleTimeout{0};
  // When set, the TCP listener speaks TLS (RTSPS).
  std::shared_ptr<boost::asio::ssl::context> TLSConfig;
  // When not 0, the receive buffer requested for every UDP socket.
  int UDPReadBufferSize = 0;
  // Size of every write queue; a power of two. Default 256.
  int WriteQueueSize = 0;
  // Largest RTP or RTCP packet sent, at most 1472. Default 1472.
  int MaxPacketSize = 0;
  // No RTCP sender report leaves the server.
  bool DisableRTCPSenderReports = false;
  // Accepted and offered authentication methods, in this order. Default
  // Basic, then Digest with MD5.
  std::vector<auth::VerifyMethod> AuthMethods;
  ServerHandler Handler;
  // Opens the TCP listener; default conn::ListenTCP.
  conn::ListenFunc Listen;
  // Opens every UDP socket; default multicast::ListenUDP.
  multicast::ListenPacketFunc ListenPacket;
  // With TLSConfig, opens the TLS listener itself; otherwise the listener of
  // Listen is wrapped in TLS.
  conn::TLSListenFunc TLSListen;
  // Where the server's tasks run; required.
  common::Runtime* Runtime = nullptr;

  Server();
  // Closes a started server.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fills the defaults, checks the settings, opens the listeners and starts
  // the server's task. After an error nothing stays open. Called once.
  [[nodiscard]] common::Status Start();
  // Ends the server and waits until every connection, session and task has
  // ended. Blocking form for threads outside the runtime's pool; tasks use
  // AsyncClose. Idempotent: once a close has finished, another one (and the
  // destructor) returns at once, on any thread.
  void Close();
  common::Task<void> AsyncClose();
  // Waits until the server has ended (closed, or its listener failed) and
  // returns why: ErrClientTerminated after Close.
  [[nodiscard]] common::Status Wait();
  [[nodiscard]] common::Task<common::Status> AsyncWait();
  // Start, then Wait, then Close.
  [[nodiscard]] common::Status StartAndWait();
  // The TCP (or TLS) listener of a started server.
  [[nodiscard]] conn::Listener* NetListener() const noexcept { return tcp_listener_.get(); }

  // ---- For the connections, sessions and streams of the server ----

  // The wall clock of the server (absolute times of packets and RTP-Info),
  // and the clock of its timers and time-outs; tests replace both.
  [[nodiscard]] std::chrono::system_clock::time_point TimeNow() const { return time_now_(); }
  [[nodiscard]] common::Clock& Clock() const noexcept { return *clock_; }
  [[nodiscard]] bool Started() const noexcept { return started_; }
  [[nodiscard]] detail::ServerUDPListener* UDPRTPListener() const noexcept { return udp_rtp_listener_.get(); }
  [[nodiscard]] detail::ServerUDPListener* UDPRTCPListener() const noexcept { return udp_rtcp_listener_.get(); }
  [[nodiscard]] std::chrono::nanoseconds SenderReportPeriod() const noexcept { return sender_report_period_; }
  [[nodiscard]] std::chrono::nanoseconds ReceiverReportPeriod() const noexcept { return receiver_report_period_; }
  [[nodiscard]] std::chrono::nanoseconds CheckStreamPeriod() const noexcept { return check_stream_period_; }
  // The settings as the engines of connections and sessions see them,
  // fixed by Start.
  [[nodiscard]] const detail::ServerEngineSettings& EngineSettings() const noexcept { return engine_settings_; }
  // The one timer of the RTCP reports of every session, created with the
  // first use; null once the server has been closed.
  [[nodiscard]] detail::ReportScheduler* Reports();
  // The server's wait group, which counts the tasks of its connections and
  // sessions. A task that ends takes a reference before it calls Done, so
  // that the group outlives that call even when the server is destroyed as
  // soon as the count reaches zero.
  [[nodiscard]] std::shared_ptr<common::WaitGroup> Tasks() const noexcept { return wg_; }

  // The session with this id, checked against the connection's address, or
  // (with `create`) a new one. Fails with ErrServerSessionNotFound,
  // ErrServerCannotUseSessionCreatedByOtherIP or, once the server has
  // ended, ErrClientTerminated.
  [[nodiscard]] common::Task<common::Result<std::shared_ptr<ServerSession>>> FindOrCreateSession(
      std::shared_ptr<ServerConn> sc, std::string id, bool create);
  // The next address of the multicast pool; ErrClientTerminated once the
  // server has ended.
  [[nodiscard]] common::Task<common::Result<boost::asio::ip::address_v4>> GetMulticastIP();
  // The same, at once.
  [[nodiscard]] common::Result<boost::asio::ip::address_v4> TakeMulticastIP();
  // A connection or session that ended leaves the tables. Never blocks.
  void ConnClosed(std::shared_ptr<ServerConn> sc);
  void SessionClosed(std::shared_ptr<ServerSession> ss);

 private:
  friend struct detail::ServerTestAccess;

  [[nodiscard]] common::Status StartInner();
  void CloseUDPListeners();
  // Ends the server with this reason (the first one given wins).
  void Stop(common::Error reason);
  common::Task<void> Run();
  common::Task<void> AcceptLoop();
  // On the server's strand. A new connection is examined for tunnels
  // first (tunnel.cpp).
  void NewConn(std::unique_ptr<conn::NetConn> nc);
  class ExaminingConn;
  struct HTTPGetHalf;
  // On the server's strand: a connection over `nc` in the table, started
  // unless `start` is false.
  std::shared_ptr<ServerConn> StartConn(std::unique_ptr<conn::NetConn> nc, Tunnel tunnel, bool start = true);
  void EndHTTPGetHalves();
  [[nodiscard]] common::Result<std::shared_ptr<ServerSession>> DoFindOrCreateSession(
      const std::shared_ptr<ServerConn>& sc, const std::string& id, bool create);

  // Internal settings, replaced by tests.
  std::function<std::chrono::system_clock::time_point()> time_now_;
  common::Clock* clock_;
  std::function<void(std::string_view)> log_;  // failures the server survives
  std::chrono::nanoseconds sender_report_period_;
  std::chrono::nanoseconds receiver_report_period_;
  std::chrono::nanoseconds check_stream_period_;

  detail::ServerEngineSettings engine_settings_;
  bool started_ = false;
  // Set once a close has finished: a later one (the destructor's, which may
  // run on a pool thread when a stream held the last reference) has nothing
  // to wait for.
  std::atomic<bool> closed_{false};
  std::unique_ptr<common::Actor> actor_;
  std::shared_ptr<common::WaitGroup> wg_ = std::make_shared<common::WaitGroup>();
  common::Signal stop_;
  std::mutex close_mutex_;
  std::optional<common::Error> close_error_;  // guarded by close_mutex_

  std::unique_ptr<conn::Listener> tcp_listener_;
  std::unique_ptr<detail::ServerUDPListener> udp_rtp_listener_;
  std::unique_ptr<detail::ServerUDPListener> udp_rtcp_listener_;
  uint32_t multicast_ip_ = 0;  // the network
  uint32_t multicast_mask_ = 0;

  // The server's strand.
  bool ended_ = false;
  std::set<std::shared_ptr<ServerConn>> conns_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  // GET halves of HTTP tunnels waiting for their POST half, by cookie.
  std::map<std::string, std::shared_ptr<HTTPGetHalf>> http_gets_;

  std::mutex multicast_mutex_;
  uint32_t multicast_next_ip_ = 0;  // guarded by multicast_mutex_
  std::unique_ptr<boost::asio::steady_timer> backoff_timer_;

  std::mutex reports_mutex_;
  std::unique_ptr<detail::ReportScheduler> reports_;  // guarded by reports_mutex_
  bool reports_closed_ = false;                       // guarded by reports_mutex_
  [[nodiscard]] std::unique_ptr<detail::ReportScheduler> TakeReports();
};

// Splits an address into host and port and reads the port (at most 16
// bits); the error of either step is returned.
[[nodiscard]] common::Result<int> ExtractPort(std::string_view address);

namespace detail {
// IP equality where an IPv4 address equals its IPv4-mapped IPv6 form; the
// zones must be equal too.
[[nodiscard]] bool SameIPAndZone(const conn::TCPEndpoint& a, const conn::TCPEndpoint& b);
}  // namespace detail

}  // namespace rivelka
