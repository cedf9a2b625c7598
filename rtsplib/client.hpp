// The RTSP client of the library: one connection to a server and at most one
// session on it, which reads a stream (OPTIONS, DESCRIBE, SETUP of each
// wanted media, PLAY).
//
// The program fills the public settings, starts the client, then runs the
// requests one after the other; each is a coroutine that completes with the
// outcome:
//
//   rivelka::Client c;
//   c.Runtime = &runtime;
//   c.Scheme = u.Scheme;
//   c.Host = u.Host;
//   if (auto ok = c.Start(); !ok) ...              // no network activity yet
//   auto d = co_await c.Describe(u);               // opens the connection
//   if (!d) ...
//   if (auto ok = co_await c.SetupAll(d->Session->BaseURL, d->Session->Medias); !ok) ...
//   c.OnPacketRTPAny([&](auto& media, auto& format, const rtp::Packet& pkt) {
//     auto pts = c.PacketPTS(media, pkt);          // from the receiver's task
//   });
//   if (auto r = co_await c.Play(std::nullopt); !r) ...
//   auto why = co_await c.AsyncWait();             // the error that ended the client
//   co_await c.AsyncClose();                       // or c.Close() off the pool
//
// One task of the client owns the connection and the session: requests are
// handed to it and run one at a time, in the order it takes them; while a
// request waits for its answer the task still answers the server's own
// requests. Packets travel outside that task: received ones through the
// connection's reading task (TCP) or each media's socket task (UDP), which
// call the installed receivers; the receivers must not block.
//
// The client ends once: after Close (with ErrClientTerminated), when the
// server closes the connection or sends what cannot be read, when a request
// got no answer within ReadTimeout, when no media arrives for ReadTimeout
// while playing (ErrClientUDPTimeout, ErrClientTCPTimeout), or when a write
// fails. From then on every request gives that error, and Wait returns it.
// Errors of a request that the client survives (a bad status, a failed
// check of a SETUP answer, a failed connection attempt) fail that request
// only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/client_engine.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/headers/range.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/server/handler.hpp"
#include "rtsplib/stats.hpp"

namespace common {
class Clock;
class Runtime;
}  // namespace common

namespace boost::asio::ssl {
class context;
}

namespace rivelka {

namespace description {
struct Media;
struct Session;
}  // namespace description
namespace format {
class Format;
}
namespace conn {
class SocketConn;
}

namespace detail {
class ClientCore;
struct ClientTestAccess;
}  // namespace detail

using ClientOnRequestFunc = std::function<void(const base::Request&)>;
// Sees each request of the client just before it is written, and may add to
// it (a header that only the program knows, such as "Scale" of PLAY).
using ClientOnOutgoingRequestFunc = std::function<void(base::Request&)>;
using ClientOnResponseFunc = std::function<void(const base::Response&)>;
using ClientOnTransportSwitchFunc = std::function<void(const common::Error&)>;
using ClientOnPacketsLostFunc = std::function<void(uint64_t lost)>;
using ClientOnDecodeErrorFunc = std::function<void(const common::Error&)>;

// Opens the stream to the server: `network` is "tcp", `address` "host:port".
// A dial ends early with operation_aborted when the client gives up on it
// (Close, or the ReadTimeout of the attempt).
using ClientDialFunc = std::function<common::Task<common::Result<std::unique_ptr<conn::NetConn>>>(
    std::string_view network, std::string_view address)>;

// Resolves a host name for `network` "ip" to an address.
using ClientResolveFunc =
    std::function<common::Result<std::string>(std::string_view network, std::string_view host)>;

// Receivers of packets: of one format, of one media, or of every set-up one.
using ClientOnPacketRTPFunc = std::function<void(const rtp::Packet&)>;
using ClientOnPacketRTCPFunc = std::function<void(const rtcp::Packet&)>;
using ClientOnPacketRTPAnyFunc = std::function<void(const std::shared_ptr<description::Media>&,
                                                    const std::shared_ptr<format::Format>&, const rtp::Packet&)>;
using ClientOnPacketRTCPAnyFunc =
    std::function<void(const std::shared_ptr<description::Media>&, const rtcp::Packet&)>;

// The transports in use: the tunnel of the connection and, after the first
// SETUP, the media transport of the session.
struct ClientTransport {
  ConnTransport Conn;
  std::optional<SessionTransport> Session;
};

// What a DESCRIBE gives: the description (its BaseURL set to the URL that
// the SETUP requests of its medias use) and the server's answer.
struct ClientDescribeAnswer {
  std::shared_ptr<description::Session> Session;
  base::Response Response;
};

// The settings of a client, read by Start. Zero values take the defaults
// given beside them.
struct ClientConf {
  // "rtsp" (TCP) or "rtsps" (TLS); any other scheme fails the first request
  // with ErrClientUnsupportedScheme.
  std::string Scheme;
  // "host" or "host:port"; the port defaults to 554 for "rtsp" and 322 for
  // "rtsps".
  std::string Host;
  // Time-out of the connection attempt, of each answer, and of the
  // inactivity checks while playing. Default 10 s.
  std::chrono::nanoseconds ReadTimeout{0};
  // Deadline of every write on the connection. Default 10 s.
  std::chrono::nanoseconds WriteTimeout{0};
  // TLS client settings for "rtsps"; absent: the system's trusted
  // certificates, checked against the host name.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig;
  // How RTSP is carried: TunnelNone (plain TCP or TLS), TunnelHTTP (a GET and
  // POST pair, client_tunnel_driver.hpp) or TunnelWebSocket; the tunnels run over
  // TLS with "rtsps". Media then travels interleaved in the tunnel.
  rivelka::Tunnel Tunnel = TunnelNone;
  // Absent: the transport is chosen per session. Present: the only one.
  std::optional<rivelka::Protocol> Protocol;
  // Accept UDP packets from any port of the server's address (servers that
  // do not tell their ports, or send from others).
  bool AnyPortEnable = false;
  // Delay of the first inactivity check after PLAY over UDP. Default 3 s.
  std::chrono::nanoseconds InitialUDPReadTimeout{0};
  // Receive buffer of the UDP sockets; 0 leaves the system's default.
  int UDPReadBufferSize = 0;
  // Length of the write queue with a back channel; a power of two. Default
  // 256.
  int WriteQueueSize = 0;
  // Largest RTP or RTCP packet, at most 1472. Default 1472.
  int MaxPacketSize = 0;
  // "User-Agent" of every request. Default "rivelka".
  std::string UserAgent;
  // No RTCP sender report leaves the client.
  bool DisableRTCPSenderReports = false;
  // Ask for ONVIF back channels in DESCRIBE and allow their SETUP.
  bool RequestBackChannels = false;
  // Local ports from which UDP pairs are drawn. Default 10000 to 65535
  // (when both are 0).
  std::array<uint16_t, 2> UDPSourcePortRange{0, 0};
  // Opens the TCP connection. Default: the system's resolver and a TCP
  // socket.
  ClientDialFunc DialContext;
  // Opens every UDP socket. Default: multicast::ListenUDP.
  multicast::ListenPacketFunc ListenPacket;
  // Resolves a host name given as source of a SETUP answer. Default: the
  // system's resolver.
  ClientResolveFunc ResolveIPAddr;
  // With "rtsps", opens the TLS connection itself (instead of DialContext
  // and the TLS layer of TLSConfig).
  ClientDialFunc DialTLSContext;
  // Each request just before it is written (which it may change), each
  // response read, each request of the server and each answer to it.
  ClientOnOutgoingRequestFunc OnRequest;
  ClientOnResponseFunc OnResponse;
  ClientOnRequestFunc OnServerRequest;
  ClientOnResponseFunc OnServerResponse;
  // The reason when the client changes transport. Default: one line on
  // standard error.
  ClientOnTransportSwitchFunc OnTransportSwitch;
  // RTP packets found lost. Default: "%d RTP packet(s) lost" on standard
  // error.
  ClientOnPacketsLostFunc OnPacketsLost;
  // Received packets that do not decode. Default: the error's text on
  // standard error.
  ClientOnDecodeErrorFunc OnDecodeError;
  // Where the client's tasks run; required.
  common::Runtime* Runtime = nullptr;
};

class Client : public ClientConf {
 public:
  Client();
  // Closes a started client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills the zero settings with their defaults (the filled values stay
  // visible), checks them ("WriteQueueSize must be a power of two",
  // "MaxPacketSize must be less than 1472", a missing Runtime) and starts the
  // client's task. No network activity. Called once.
  [[nodiscard]] common::Status Start();
  // Ends the client: a session is torn down (without waiting for the
  // answer) and the connection closed; returns once every task of the client
  // has ended. Blocking form for threads outside the runtime's pool; tasks
  // use AsyncClose. Idempotent.
  void Close();
  common::Task<void> AsyncClose();
  // Waits until the client has ended and returns why.
  [[nodiscard]] common::Status Wait();
  [[nodiscard]] common::Task<common::Status> AsyncWait();

  // OPTIONS. A 404 is no error (some servers do not know OPTIONS); any other
  // status than 200 fails with ErrClientBadStatusCode.
  [[nodiscard]] common::Task<common::Result<base::Response>> Options(base::URL u);
  // DESCRIBE, following redirects (at most 10 in a row). Any status other
  // than 200 fails with ErrClientBadStatusCode.
  [[nodiscard]] common::Task<common::Result<ClientDescribeAnswer>> Describe(base::URL u);
  // SETUP of one media against the description's base URL. Local ports 0
  // and 0 let the client draw a pair from UDPSourcePortRange.
  [[nodiscard]] common::Task<common::Result<base::Response>> Setup(std::optional<base::URL> base_url,
                                                                   std::shared_ptr<description::Media> media,
                                                                   int rtp_port = 0, int rtcp_port = 0);
  // Setup of each media in order, with ports 0 and 0; stops at the first
  // error.
  [[nodiscard]] common::Task<common::Status> SetupAll(std::optional<base::URL> base_url,
                                                      std::vector<std::shared_ptr<description::Media>> medias);
  // PLAY from the given range, or from normal play time 0.
  [[nodiscard]] common::Task<common::Result<base::Response>> Play(std::optional<headers::Range> range);
  // PAUSE; PLAY resumes.
  [[nodiscard]] common::Task<common::Result<base::Response>> Pause();

  // Publishing. ANNOUNCE of the description, which is changed in place: each
  // media gets the control "trackID=N" (N its index) and the plain profile,
  // and each format a local SSRC that SETUP and the packets then use. Any
  // status other than 200 fails with ErrClientBadStatusCode.
  [[nodiscard]] common::Task<common::Result<base::Response>> Announce(base::URL u,
                                                                      std::shared_ptr<description::Session> desc);
  // RECORD; on success the response is absent.
  [[nodiscard]] common::Task<common::Result<std::optional<base::Response>>> Record();
  // Parses the address, sets Scheme and Host, starts the client and runs
  // ANNOUNCE, SETUP of every media with the address as base URL, and
  // RECORD; on any failure the client is closed.
  [[nodiscard]] common::Task<common::Status> StartRecording(std::string address,
                                                            std::shared_ptr<description::Session> desc);
  // Queues an RTP packet of a set-up media that sends, with its absolute
  // time (the current time for WritePacketRTP). The packet's SSRC becomes
  // the format's local one. Fails with the client's end error once it has
  // ended, ErrClientWriteQueueFull, "packet is too big", or
  // ErrClientRTPPacketUnknownPayloadType. Outside RECORD nothing is sent.
  [[nodiscard]] common::Status WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt);
  [[nodiscard]] common::Status WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                     rtp::Packet& pkt, ntp::Time ntp);

  // Receivers: installed after SETUP and before PLAY. A media or format
  // that is not set up is ignored.
  void OnPacketRTPAny(ClientOnPacketRTPAnyFunc cb);
  void OnPacketRTCPAny(ClientOnPacketRTCPAnyFunc cb);
  void OnPacketRTP(const std::shared_ptr<description::Media>& media, const std::shared_ptr<format::Format>& forma,
                   ClientOnPacketRTPFunc cb);
  void OnPacketRTCP(const std::shared_ptr<description::Media>& media, ClientOnPacketRTCPFunc cb);

  // Queues an RTCP packet of a set-up media for the server. Fails with the
  // client's end error once it has ended, with the RTCP writer's error,
  // "packet is too big", or ErrClientWriteQueueFull. Outside PLAY nothing is
  // sent and nothing fails.
  [[nodiscard]] common::Status WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                               const rtcp::Packet& pkt);

  // The presentation time of a received packet in its format's clock rate,
  // on an origin shared by every media of the client; nothing until the
  // format had a packet that anchors timing, or outside PLAY. Called from
  // the receivers.
  [[nodiscard]] std::optional<int64_t> PacketPTS(const std::shared_ptr<description::Media>& media,
                                                 const rtp::Packet& pkt) const;
  // The absolute time of a received packet, from the server's RTCP sender
  // reports; nothing before the first report of its format.
  [[nodiscard]] std::optional<ntp::Time> PacketNTP(const std::shared_ptr<description::Media>& media,
                                                   const rtp::Packet& pkt) const;

  // Any thread.
  [[nodiscard]] ClientTransport Transport() const;
  [[nodiscard]] ClientStats Stats() const;
  // The connection to the server, absent when not connected.
  [[nodiscard]] std::shared_ptr<conn::SocketConn> NetConn() const;

 private:
  friend struct detail::ClientTestAccess;

  // Replaced by tests before Start: the clock of every timer and receive
  // time, and the period of receiver reports.
  common::Clock* clock_ = nullptr;
  std::chrono::nanoseconds receiver_report_period_{0};

  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace rivelka
